// The vision sidecar: a pack may carry its vision tower in "vision.safetensors" beside a
// provenance manifest "zoquant_vision_sidecar_manifest.json" (size, SHA-256, tensor count,
// source). The sidecar is accepted only when the file matches its manifest; its tensors then
// join the loaded tensor map, the main weight files winning name clashes.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

inline constexpr const char* kVisionSidecarFile = "vision.safetensors";
inline constexpr const char* kVisionSidecarManifestFile = "zoquant_vision_sidecar_manifest.json";

// SHA-256 of the file's bytes as 64 lower-case hex digits, or the I/O error.
base::Result<std::string, base::OsError> file_sha256_hex(const std::filesystem::path& path);

// The sidecar step (the caller checks ZO_MLX_SKIP_VISION_SIDECAR). Neither file present: no
// change. Any mismatch: "invalid ZOQuant vision sidecar" and the map is left unchanged.
// Returns the number of sidecar tensors merged.
LoadResult<size_t> load_vision_sidecar(const std::filesystem::path& root, LoadedTensors& tensors);

}  // namespace zo::model
