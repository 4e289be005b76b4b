// The model-directory section of the doctor report: whether a directory holds what the native
// runtime needs (config.json, model-manifest.json, safetensors weights), what its configuration
// says about model type and quantisation, its ZOQuant metadata, and how the loader would treat
// its mixture-of-experts weights (resident or streamed) with a resident-memory estimate.
//
// Loads no weights. Never fails: every problem is an entry of `issues`, and the status follows
// from that list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/zoquant_report.h"

namespace zo::bench {

enum class DoctorModelArtifactsStatus : std::uint8_t { NotSelected, Ready, NotReady };

struct DoctorQuantizationHint {
  std::string mode = "affine";
  std::uint32_t group_size = 64;
  std::optional<std::uint32_t> bits;
};

struct DoctorResidentEstimate {
  std::uint64_t assumed_kv_pool_tokens = 16384;
  std::uint64_t assumed_prefill_chunk = 2048;
  std::optional<std::uint64_t> kv_pool_bytes;
  std::uint64_t full_resident_footprint_bytes = 0;
};

struct DoctorExpertStreamReport {
  bool enabled = false;
  bool required = false;
  std::uint64_t resident_bytes = 0;
  std::uint64_t max_layer_bytes = 0;
  std::uint64_t cached_layers = 0;
  std::string mode;             // "off", "auto", "on"
  std::string source;           // "zo_expert_stream.json" or "native_tensor_roles"
  std::string decision_reason;  // see decide_doctor_expert_stream
  std::uint64_t full_resident_bytes = 0;
  std::optional<std::uint64_t> unified_memory_bytes;
  std::uint64_t auto_headroom_bytes = 51539607552ull;
  DoctorResidentEstimate resident_estimate;
};

struct DoctorModelArtifactsReport {
  bool selected = false;
  DoctorModelArtifactsStatus status = DoctorModelArtifactsStatus::NotSelected;
  std::optional<std::string> path;
  bool exists = false;
  bool is_dir = false;
  bool config_present = false;
  bool manifest_present = false;
  bool safetensors_present = false;
  std::optional<std::string> model_type;
  std::optional<DoctorQuantizationHint> quantization;
  std::optional<DoctorZoquantReport> zoquant;
  std::optional<DoctorExpertStreamReport> expert_stream;
  std::vector<std::string> issues;
};

// "not_selected", "ready", "not_ready"; and the text report's words.
std::string_view doctor_model_artifacts_status_word(DoctorModelArtifactsStatus status);
std::string_view doctor_model_artifacts_status_text(DoctorModelArtifactsStatus status);

DoctorModelArtifactsReport doctor_model_artifacts_report(const std::optional<std::filesystem::path>& dir);

// The quantisation hint of one configuration block (any JSON value).
DoctorQuantizationHint doctor_quantization_hint(const base::json::Value& block);

// The streaming decision for a plan: `enabled` and `decision_reason`, without the memory-policy
// override. `mode` is "off", "auto" or "on".
struct DoctorStreamDecision {
  bool enabled = false;
  std::string reason;
};
DoctorStreamDecision decide_doctor_expert_stream(std::string_view mode, bool required,
                                                 std::uint64_t full_resident_bytes,
                                                 std::optional<std::uint64_t> unified_memory);

// F + F/8 + (KV + 512 MiB, or 768 MiB when the KV size is unknown), saturating.
std::uint64_t doctor_resident_footprint_bytes(std::uint64_t full_resident_bytes, std::optional<std::uint64_t> kv_bytes);

base::json::Value to_json(const DoctorModelArtifactsReport& report);

}  // namespace zo::bench
