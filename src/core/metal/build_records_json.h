// JSON binding of the Metal build documents (see build_records.h).
#pragma once

#include <array>
#include <tuple>
#include <utility>

#include "base/json_bind.h"
#include "core/metal/build_records.h"

namespace zo::base::json {

// Pairs each tier with its spelling in the JSON documents, which is lower case and not the
// enumerator's name.
template <>
struct EnumSpec<zo::core::MetalKernelTier> {
  using E = zo::core::MetalKernelTier;
  static constexpr std::string_view kName = "MetalKernelTier";
  // The array size is written out: a new tier needs a row and a larger size. More rows than the
  // size do not compile, while fewer would leave trailing entries with an empty spelling.
  static constexpr std::array<std::pair<std::string_view, E>, 3> kVariants = {{
      {"required", E::Required},
      {"deferred", E::Deferred},
      {"optional", E::Optional},
  }};
};

// These snake_case spellings belong to the documents; messages use metal_build_status_name, which
// gives "SkippedNotReady" for "skipped_not_ready".
template <>
struct EnumSpec<zo::core::MetalBuildStatus> {
  using E = zo::core::MetalBuildStatus;
  static constexpr std::string_view kName = "MetalBuildStatus";
  // "unknown" is a spelling the binding knows, so a report holding it is turned down later, by
  // validate_build_report_shape, and not as an unknown enumeration value.
  static constexpr std::array<std::pair<std::string_view, E>, 5> kVariants = {{
      {"unknown", E::Unknown},
      {"compiled", E::Compiled},
      {"skipped_toolchain_unavailable", E::SkippedToolchainUnavailable},
      {"skipped_not_ready", E::SkippedNotReady},
      {"failed_compile", E::FailedCompile},
  }};
};

// Used by both documents: the manifest and the build report each hold a kernels list of this
// record, which lets validate_assets compare the two lists directly.
template <>
struct RecordSpec<zo::core::MetalKernelSpec> {
  using R = zo::core::MetalKernelSpec;
  static constexpr std::string_view kName = "MetalKernelSpec";
  // Each entry ties a JSON key to a struct member. A member added to the struct is not bound until
  // it gets an entry here.
  static constexpr auto kFields =
      std::tuple{field("name", &R::name), field("tier", &R::tier), field("purpose", &R::purpose)};
};

template <>
struct RecordSpec<zo::core::MetalKernelManifest> {
  using R = zo::core::MetalKernelManifest;
  static constexpr std::string_view kName = "MetalKernelManifest";
  // Binding checks keys and types only. The values the runtime accepts for these fields are
  // checked by validate_phase1_manifest.
  static constexpr auto kFields = std::tuple{
      field("schema_version", &R::schema_version),
      field("mlx_target", &R::mlx_target),
      field("metal_language_standard", &R::metal_language_standard),
      field("library_name", &R::library_name),
      field("default_block_size_tokens", &R::default_block_size_tokens),
      field("supported_block_size_tokens", &R::supported_block_size_tokens),
      field("source_file", &R::source_file),
      field("toolchain_requirements", &R::toolchain_requirements),
      field("build_gate", &R::build_gate),
      field("kernels", &R::kernels),
  };
};

// All six members are optional in the struct, because which ones must be present depends on the
// build status: validate_compiled_outputs demands them, and validate_non_compiled_outputs refuses
// any of them.
template <>
struct RecordSpec<zo::core::MetalBuildOutputs> {
  using R = zo::core::MetalBuildOutputs;
  static constexpr std::string_view kName = "MetalBuildOutputs";
  static constexpr auto kFields = std::tuple{
      field("air", &R::air),
      field("metalar", &R::metalar),
      field("metallib", &R::metallib),
      field("air_sha256", &R::air_sha256),
      field("metalar_sha256", &R::metalar_sha256),
      field("metallib_sha256", &R::metallib_sha256),
  };
};

template <>
struct RecordSpec<zo::core::MetalBuildHostReport> {
  using R = zo::core::MetalBuildHostReport;
  static constexpr std::string_view kName = "MetalBuildHostReport";
  // The two flags carry kDefault and start as false in the struct; os and arch carry no such mark.
  static constexpr auto kFields = std::tuple{
      field("os", &R::os),
      field("arch", &R::arch),
      field("detected_soc", &R::detected_soc),
      field("supported_mlx_runtime", &R::supported_mlx_runtime, kDefault),
      field("unsupported_host_override_active", &R::unsupported_host_override_active, kDefault),
  };
};

// Shared by the three tools of the toolchain record below.
template <>
struct RecordSpec<zo::core::MetalBuildToolStatus> {
  using R = zo::core::MetalBuildToolStatus;
  static constexpr std::string_view kName = "MetalBuildToolStatus";
  static constexpr auto kFields =
      std::tuple{field("available", &R::available, kDefault), field("version", &R::version)};
};

template <>
struct RecordSpec<zo::core::MetalBuildToolchainReport> {
  using R = zo::core::MetalBuildToolchainReport;
  static constexpr std::string_view kName = "MetalBuildToolchainReport";
  // Every field here carries kDefault, the nested tool records included, so their starting values
  // come from the member initializers in build_records.h.
  static constexpr auto kFields = std::tuple{
      field("fully_available", &R::fully_available, kDefault),
      field("metal", &R::metal, kDefault),
      field("metallib", &R::metallib, kDefault),
      field("metal_ar", &R::metal_ar, kDefault),
  };
};

template <>
struct RecordSpec<zo::core::MetalBuildDoctorReport> {
  using R = zo::core::MetalBuildDoctorReport;
  static constexpr std::string_view kName = "MetalBuildDoctorReport";
  // Unlike the flags of the host and toolchain records, the three flags here are bound without
  // kDefault. host and metal_toolchain are records themselves, bound by the specializations above;
  // a specialization has to be declared before the first use that would instantiate it.
  static constexpr auto kFields = std::tuple{
      field("status", &R::status),
      field("bringup_allowed", &R::bringup_allowed),
      field("mlx_runtime_ready", &R::mlx_runtime_ready),
      field("metal_toolchain_fully_available", &R::metal_toolchain_fully_available),
      field("host", &R::host),
      field("metal_toolchain", &R::metal_toolchain),
  };
};

template <>
struct RecordSpec<zo::core::MetalBuildReport> {
  using R = zo::core::MetalBuildReport;
  static constexpr std::string_view kName = "MetalBuildReport";
  // The fields from mlx_target to toolchain_requirements, and kernels, repeat manifest fields
  // under the same keys, and validate_assets requires them to be equal. A key renamed here has to
  // be renamed in the manifest record too if the documents are to stay parallel.
  static constexpr auto kFields = std::tuple{
      field("schema_version", &R::schema_version),
      field("manifest_path", &R::manifest_path),
      field("source_file", &R::source_file),
      field("mlx_target", &R::mlx_target),
      field("metal_language_standard", &R::metal_language_standard),
      field("library_name", &R::library_name),
      field("default_block_size_tokens", &R::default_block_size_tokens),
      field("supported_block_size_tokens", &R::supported_block_size_tokens),
      field("toolchain_requirements", &R::toolchain_requirements),
      field("doctor", &R::doctor),
      field("kernels", &R::kernels),
      field("source_sha256", &R::source_sha256),
      field("outputs", &R::outputs),
      field("compile_commands", &R::compile_commands),
      field("status", &R::status),
      field("reason", &R::reason),
  };
};

}  // namespace zo::base::json
