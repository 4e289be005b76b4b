// The two JSON documents of a Metal kernel build directory: the kernel manifest kept in the
// source tree ("zo.metal.kernel_manifest.v1") and build_report.json written by the kernel build
// command ("zo.metal.build_report.v1"). Readers ignore unknown keys at every level; a missing
// required key, a repeated key, a wrong type, an out-of-range number or an unknown enumeration
// spelling makes the document unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zo::core {

enum class MetalKernelTier : std::uint8_t { Required, Deferred, Optional };

enum class MetalBuildStatus : std::uint8_t {
  Unknown,
  Compiled,
  SkippedToolchainUnavailable,
  SkippedNotReady,
  FailedCompile,
};

// "SkippedNotReady" and so on: how a status is named in messages.
std::string_view metal_build_status_name(MetalBuildStatus status);

struct MetalKernelSpec {
  std::string name;
  MetalKernelTier tier = MetalKernelTier::Required;
  std::string purpose;
  friend bool operator==(const MetalKernelSpec&, const MetalKernelSpec&) = default;
};

struct MetalKernelManifest {
  std::string schema_version;
  std::string mlx_target;
  std::string metal_language_standard;
  std::string library_name;
  std::uint32_t default_block_size_tokens = 0;
  std::vector<std::uint32_t> supported_block_size_tokens;
  std::string source_file;
  std::vector<std::string> toolchain_requirements;
  std::string build_gate;
  std::vector<MetalKernelSpec> kernels;
};

struct MetalBuildOutputs {
  std::optional<std::string> air;
  std::optional<std::string> metalar;
  std::optional<std::string> metallib;
  std::optional<std::string> air_sha256;
  std::optional<std::string> metalar_sha256;
  std::optional<std::string> metallib_sha256;
};

struct MetalBuildHostReport {
  std::string os;
  std::string arch;
  std::optional<std::string> detected_soc;
  bool supported_mlx_runtime = false;
  bool unsupported_host_override_active = false;
};

struct MetalBuildToolStatus {
  bool available = false;
  std::optional<std::string> version;
};

struct MetalBuildToolchainReport {
  bool fully_available = false;
  MetalBuildToolStatus metal;
  MetalBuildToolStatus metallib;
  MetalBuildToolStatus metal_ar;
};

struct MetalBuildDoctorReport {
  std::string status;
  bool bringup_allowed = false;
  bool mlx_runtime_ready = false;
  bool metal_toolchain_fully_available = false;
  MetalBuildHostReport host;
  MetalBuildToolchainReport metal_toolchain;
};

struct MetalBuildReport {
  std::string schema_version;
  std::string manifest_path;
  std::string source_file;
  std::string mlx_target;
  std::string metal_language_standard;
  std::string library_name;
  std::uint32_t default_block_size_tokens = 0;
  std::vector<std::uint32_t> supported_block_size_tokens;
  std::vector<std::string> toolchain_requirements;
  MetalBuildDoctorReport doctor;
  std::vector<MetalKernelSpec> kernels;
  std::string source_sha256;
  MetalBuildOutputs outputs;
  std::vector<std::vector<std::string>> compile_commands;
  MetalBuildStatus status = MetalBuildStatus::Unknown;
  std::optional<std::string> reason;
};

}  // namespace zo::core
