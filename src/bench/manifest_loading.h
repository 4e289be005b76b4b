// Loading a scenario or replay manifest from its file and checking it against the command that
// runs it. Loading also makes the runtime block's one path field usable: a leading environment
// variable reference ($NAME or ${NAME}) in `mlx_model_artifacts_dir` is expanded, a relative
// value is taken from the manifest's own directory, and the result is normalised lexically.
//
//   ZO_TRY(BenchmarkManifest m, load_manifest(path));
//   ZO_RETURN_IF_ERROR(validate_manifest(m, ManifestClass::Scenario));
//
// Both read only the manifest file and the process environment and keep no state.
#pragma once

#include <filesystem>

#include "bench/cli_error.h"
#include "bench/manifest.h"

namespace zo::bench {

// Runtime "failed to read manifest {}: {}" when the file cannot be read as UTF-8 text; Contract
// "failed to parse manifest {} as JSON: {}", "manifest path references unset environment
// variable {}" and "manifest {} has no parent directory for relative path resolution".
CliResult<BenchmarkManifest> load_manifest(const std::filesystem::path& path);

// The class must be the command's ("manifest class mismatch: expected {}, got {}"); a replay
// needs events, a scenario a shape with a positive concurrency. Every failure is Contract.
CliResult<void> validate_manifest(const BenchmarkManifest& manifest, ManifestClass expected);

namespace path_utils {
// Folds "." and ".." components away without touching the file system: a ".." removes the name
// before it, is kept at the start of a relative path and dropped at the root.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);
}  // namespace path_utils

}  // namespace zo::bench
