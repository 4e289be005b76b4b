// Loading and validating a Metal kernel build directory: the build report, the kernel manifest
// it names (the fixed phase-1 contract: target, language standard, library, KV block size,
// toolchain and kernel inventory by tier), the Metal source with its declared kernels and
// digest, and the outputs against the build status. Every check runs in a fixed order and the
// first failure decides the error. Stateless; files are read afresh on every call.
//
//   auto assets = MetalKernelAssets::from_build_dir("build/metal");
//   if (!assets.ok()) log(assets.error().to_string());
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/metal/build_records.h"
#include "core/metal/metal_error.h"

namespace zo::core {

template <class T>
using MetalResult = base::Result<T, MetalRuntimeError>;

struct MetalKernelAssets {
  std::filesystem::path build_dir;       // exactly as given
  std::filesystem::path workspace_root;  // parent of the manifest's metal/ directory; may be empty
  MetalKernelManifest manifest;
  MetalBuildReport build_report;
  std::filesystem::path source_path;  // workspace_root joined with the manifest's source_file

  static MetalResult<MetalKernelAssets> from_build_dir(const std::filesystem::path& build_dir);
};

MetalResult<MetalKernelManifest> read_kernel_manifest(const std::filesystem::path& path);
MetalResult<MetalBuildReport> read_build_report(const std::filesystem::path& path);

MetalResult<void> validate_build_report_shape(const MetalBuildReport& report);
// Ok, or the failure message (the caller wraps it as a manifest or report error).
base::Result<void> validate_phase1_block_size_policy(std::uint32_t default_block_size,
                                                     const std::vector<std::uint32_t>& supported);
MetalResult<void> validate_phase1_manifest(const MetalKernelManifest& manifest);
MetalResult<std::filesystem::path> workspace_root_from_manifest_path(const std::filesystem::path& manifest_path);
// Whether two paths name the same components, as the manifest checks compare them: repeated
// separators, a trailing separator and interior "." components do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
MetalResult<void> validate_assets(const MetalKernelManifest& manifest, const MetalBuildReport& report,
                                  const std::filesystem::path& source_path,
                                  const std::filesystem::path& expected_manifest_path);
MetalResult<void> validate_source_kernel_entry_points(const std::vector<MetalKernelSpec>& kernels,
                                                      const std::filesystem::path& source_path);
// Names declared as `kernel void name(` outside comments, sorted.
std::set<std::string> extract_declared_kernel_names(std::string_view source);
MetalResult<void> validate_compiled_outputs(const MetalBuildOutputs& outputs);
MetalResult<void> validate_non_compiled_outputs(const MetalBuildReport& report);
// The whole file; MissingBuildArtifact when it has zero bytes.
MetalResult<std::string> read_non_empty_file(const std::filesystem::path& path);
MetalResult<std::string> file_sha256(const std::filesystem::path& path);

// The built-in phase-1 kernel lists.
const std::vector<std::string_view>& phase1_required_metal_kernels();
const std::vector<std::string_view>& phase1_deferred_metal_kernels();
const std::vector<std::string_view>& phase1_optional_metal_kernels();

}  // namespace zo::core
