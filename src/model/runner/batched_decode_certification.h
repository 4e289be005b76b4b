// Batched-decode certification: batched decode is enabled for a model only when its directory
// carries `batched-decode-certification.json` evidence that this exact pack, on this engine,
// array-library version and GPU architecture, under this runtime contract and numerics
// environment, passed the fixed matrix of batched-decode scenarios. The check never fails; it
// yields a status byte (0 certified, 1..13 the reasons of certification_status_reason).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manifest/artifacts.h"

namespace zo::model {

inline constexpr std::string_view kCertificationFileName = "batched-decode-certification.json";
inline constexpr std::string_view kCertificationSchema = "zo.mlx.batched_decode_certification.v1";
inline constexpr std::string_view kCertificationRuntimeContract = "zo.mlx.batched_decode.runtime.v4";
inline constexpr std::string_view kEngineVersion = "7.7.0";

enum class BatchedDecodeCertificationStatus : std::uint8_t {
  Certified = 0,
  Missing = 1,
  Unreadable = 2,
  Invalid = 3,
  Failed = 4,
  ModelMismatch = 5,
  ArtifactIdentityUnavailable = 6,
  ArtifactMismatch = 7,
  EngineMismatch = 8,
  MlxMismatch = 9,
  DeviceMismatch = 10,
  RuntimeMismatch = 11,
  EnvironmentMismatch = 12,
  CoverageIncomplete = 13,
};

// "certification_missing" ... "certification_coverage_incomplete"; "" for Certified.
std::string_view certification_status_reason(BatchedDecodeCertificationStatus status);

struct BatchedDecodeCertificationScenario {
  std::uint32_t batch = 0;
  std::uint32_t prompt_len = 0;
  std::uint32_t gen_len = 0;
  std::uint64_t prompt_seed = 0;
  bool ragged = false;
  std::string sampling;
  bool passed = false;
};

struct BatchedDecodeCertificationContext {
  std::string model_family;
  std::string artifact_fingerprint_sha256;
  std::string engine_version;
  std::string mlx_version;
  std::string device_architecture;
  std::string runtime_contract;
  std::string numerics_env_sha256;
  std::vector<BatchedDecodeCertificationScenario> required;  // the eight rows, passed = true
};

// The digest of the ZO_MLX_/MLX_ variables (minus the four batched-decode switches), sorted by
// name then value: SHA-256 of "zo.mlx.batched_decode.numerics_env.v1\0" then "name=value\n"
// per pair.
std::string numerics_env_sha256_from_iter(std::vector<std::pair<std::string, std::string>> environment);
std::vector<std::pair<std::string, std::string>> process_environment();

// The eight required scenarios (gen_len 64, "greedy", passed true).
std::vector<BatchedDecodeCertificationScenario> required_certification_scenarios();

// The expected values. `batched_fingerprint` is the pack's fingerprint in the batched-decode
// domain (nullopt gives status 6); the library version and device architecture come from the
// array library (missing: 9, 10).
base::Result<BatchedDecodeCertificationContext, BatchedDecodeCertificationStatus> batched_decode_certification_context(
    const core::NativeModelArtifacts& artifacts, const std::optional<std::string>& batched_fingerprint,
    const std::vector<std::pair<std::string, std::string>>& environment);

// The device architecture text that the evidence's `device_architecture` must quote: the array
// library's architecture of GPU 0 (a host without a GPU answers with its CPU's own text), or the
// library's reason when it has none.
base::Result<std::string> certification_device_architecture();

// The whole check for the artefacts' root directory.
BatchedDecodeCertificationStatus validate_batched_decode_certification(
    const core::NativeModelArtifacts& artifacts, const std::optional<std::string>& batched_fingerprint,
    const std::vector<std::pair<std::string, std::string>>& environment);
// The evidence against a known context (steps after the context is built). Exposed for tests.
BatchedDecodeCertificationStatus validate_certification_text(std::string_view text,
                                                             const BatchedDecodeCertificationContext& context);

}  // namespace zo::model
