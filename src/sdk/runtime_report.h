// RuntimeReport: what a session runs on (backend, tier, capabilities, host, Metal toolchain,
// the native model or delegated runtime behind it), and its JSON form.
//
// JSON keys are the field names in declaration order; absent optional fields are left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sdk/backend.h"
#include "sdk/host.h"

namespace zo::sdk {

// The defaults claim nothing: the flags are false and the levels Unsupported, so code that builds
// a report has to switch on what the backend really offers.
struct CapabilityReport {
  bool text_generation = false;
  bool token_streaming = false;
  bool deterministic_mode = false;
  bool prefix_reuse = false;
  CapabilityLevel long_context_validation = CapabilityLevel::Unsupported;
  CapabilityLevel benchmark_metrics = CapabilityLevel::Unsupported;
  CapabilityLevel image_input = CapabilityLevel::Unsupported;
  CapabilityLevel delegated_readiness = CapabilityLevel::Unsupported;
  CapabilityLevel provider_extensions = CapabilityLevel::Unsupported;
  friend bool operator==(const CapabilityReport&, const CapabilityReport&) = default;
};

struct ToolStatusReport {
  bool available = false;
  // Can be empty while available is true, when the tool ran successfully but printed no usable
  // version text. Test available, not this member, to learn whether the tool works.
  std::optional<std::string> version;
  friend bool operator==(const ToolStatusReport&, const ToolStatusReport&) = default;
};

struct MetalToolchainReport {
  // Stored, not computed on access: runtime_metal_toolchain_report derives it from metal and
  // metallib. Code that changes those records by hand must set it again.
  bool fully_available = false;
  ToolStatusReport metal;
  ToolStatusReport metallib;
  ToolStatusReport metal_ar;
  friend bool operator==(const MetalToolchainReport&, const MetalToolchainReport&) = default;
};

struct NativeRuntimeReport {
  std::string runner = "metal_bringup";
  // Absent means the source is not stated, and the JSON then has the runner only.
  std::optional<NativeArtifactsSource> artifacts_source;
  friend bool operator==(const NativeRuntimeReport&, const NativeRuntimeReport&) = default;
};

struct SourceQuantizationReport {
  std::string format;
  // Maps a tensor type's name to its count. The ordered map makes both comparison and JSON output
  // independent of insertion order.
  std::map<std::string, std::uint64_t> tensor_type_counts;
  std::uint32_t quantized_tensor_count = 0;
  bool contains_quantized_tensors = false;
  friend bool operator==(const SourceQuantizationReport&, const SourceQuantizationReport&) = default;
};

// Default-constructed, this is "not ready", which the JSON writes out. The quiet case that is left
// out needs ready set to true and both lists empty.
struct NativeModelRuntimeStatus {
  bool ready = false;
  std::vector<std::string> blockers;
  std::vector<std::string> notes;
  friend bool operator==(const NativeModelRuntimeStatus&, const NativeModelRuntimeStatus&) = default;
};

struct NativeModelReport {
  NativeArtifactsSource artifacts_source = NativeArtifactsSource::ExplicitConfig;
  std::string model_family;
  std::string tensor_format = "safetensors";
  // Engaged only for a model that carries a source-quantisation block, so its absence differs from
  // a block whose counts are zero.
  std::optional<SourceQuantizationReport> source_quantization;
  NativeModelRuntimeStatus runtime_status;
  std::uint32_t layer_count = 0;
  std::uint32_t tensor_count = 0;
  bool tie_word_embeddings = false;
  bool is_moe = false;
  bool is_hybrid_attention = false;
  // This and the next two are optional because 0 would otherwise be ambiguous: absent drops the
  // key, while an engaged 0 is written as 0.
  std::optional<std::uint32_t> hybrid_full_attention_interval;
  std::optional<std::uint32_t> mla_kv_latent_dim;
  std::optional<std::uint32_t> moe_active_experts;
  bool bindings_prepared = false;
  bool buffers_bound = false;
  std::uint32_t buffer_count = 0;
  std::uint64_t buffer_bytes = 0;
  std::uint32_t source_quantized_binding_count = 0;
  std::uint32_t source_q4_k_binding_count = 0;
  std::uint32_t source_q5_k_binding_count = 0;
  std::uint32_t source_q6_k_binding_count = 0;
  std::uint32_t source_q8_0_binding_count = 0;
  friend bool operator==(const NativeModelReport&, const NativeModelReport&) = default;
};

// The values index a table of names in the JSON writer, so keep the numbering contiguous from 0
// and change both together.
enum class DelegatedReadiness : std::uint8_t { Configured, Ready, Degraded };

// Carries the authority part alone, with no member for a scheme, path or credentials, and it is
// copied into the JSON as it stands.
struct RedactedEndpoint {
  std::string authority;
  friend bool operator==(const RedactedEndpoint&, const RedactedEndpoint&) = default;
};

struct DelegatedRuntimeReport {
  std::string provider;
  std::string upstream_model_id;
  std::optional<std::string> runtime_profile;
  DelegatedReadiness readiness = DelegatedReadiness::Configured;
  RedactedEndpoint endpoint;
  std::optional<std::string> upstream_version;
  std::optional<std::string> execution_backend;
  friend bool operator==(const DelegatedRuntimeReport&, const DelegatedRuntimeReport&) = default;
};

// The aggregate that a session keeps and copies into its streams and responses. Defaulted equality
// compares the nested reports too, so a member added to one of them joins the comparison without
// further work.
struct RuntimeReport {
  SelectedBackend selected_backend = SelectedBackend::Mlx;
  SupportTier support_tier = SupportTier::MlxPreview;
  ResolutionPolicy resolution_policy = ResolutionPolicy::MlxOnly;
  CapabilityReport capabilities;
  std::optional<std::string> fallback_reason;
  HostReport host;
  MetalToolchainReport metal_toolchain;
  std::optional<NativeRuntimeReport> mlx_runtime;
  // The session fills this in after the configuration has produced the rest of the report, and
  // reads model_family from it to recognise embedding models.
  std::optional<NativeModelReport> mlx_model;
  std::optional<DelegatedRuntimeReport> delegated_runtime;
  friend bool operator==(const RuntimeReport&, const RuntimeReport&) = default;
};

// The Metal tools' records ("metal", "metallib", "metal-ar"), each probed once per process
// through xcrun under each candidate developer directory.
ToolStatusReport cached_tool_status(const std::string& tool);
// The probe itself, uncached.
ToolStatusReport probe_tool_status(const std::string& tool);
// The first call in a process may block while the tools are probed; later calls copy the cached
// records.
MetalToolchainReport runtime_metal_toolchain_report();

base::json::Value to_json(const HostReport& r);
base::json::Value to_json(const CapabilityReport& r);
base::json::Value to_json(const MetalToolchainReport& r);
base::json::Value to_json(const NativeModelReport& r);
base::json::Value to_json(const DelegatedRuntimeReport& r);
// Needs the overloads above for its nested reports, and writes the last three members only when
// they are engaged.
base::json::Value to_json(const RuntimeReport& r);

}  // namespace zo::sdk
