// Validation of a parsed manifest against its model directory: the checks that decide whether a
// manifest that reads is acceptable for running. The first failed check is reported as one
// InvalidManifest error.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/manifest.h"

namespace zo::core {

// Changes nothing and writes no file.
base::Result<void, NativeModelError> validate_native_model_manifest(const std::filesystem::path& root_dir,
                                                                    const NativeModelManifest& manifest);

}  // namespace zo::core
