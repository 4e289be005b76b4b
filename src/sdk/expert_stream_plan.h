// The expert-streaming plan of a model directory and the rules that decide it, as the programs
// above the engine session see them: the plan file or the plan inferred from the tensors, the
// streaming mode switch, the host's unified memory and the resident-fit rule of a session. The
// artefact doctor reports with these what a load would decide, without loading.
//
//   auto plan = sdk::read_expert_stream_plan(dir);   // none without a plan file
//   if (plan.ok() && *plan && (*plan)->required) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "core/manifest/artifacts.h"

namespace zo::sdk {

// The plan file a pack may carry beside its manifest.
inline constexpr const char* kExpertStreamFileName = "zo_expert_stream.json";

// The ZO_STREAM_EXPERTS mode of model loads.
enum class StreamExpertsMode : std::uint8_t { Off = 0, Auto = 1, On = 2 };

// What a plan says of a pack's expert weights.
struct ExpertStreamPlan {
  bool required = false;  // the pack cannot be loaded resident
  std::uint64_t estimated_full_resident_bytes = 0;
  std::uint64_t estimated_resident_bytes = 0;  // what stays resident while experts stream
  std::uint64_t estimated_max_layer_expert_bytes = 0;
};

// An expert-streaming failure: its display text, and whether it is the inference's "no expert
// tensors to stream" (a dense pack).
struct ExpertStreamFailure {
  bool manifest_missing = false;
  std::string text;
};

// The plan file of `dir`: none without one; the failure of an unreadable or invalid file.
base::Result<std::optional<ExpertStreamPlan>, ExpertStreamFailure> read_expert_stream_plan(
    const std::filesystem::path& dir);
// The plan inferred from a manifest's tensors for `experts_per_tok` experts per token.
base::Result<ExpertStreamPlan, ExpertStreamFailure> infer_expert_stream_plan(
    std::span<const core::NativeTensorSpec> tensors, std::uint32_t experts_per_tok);
// The text of a load refused because the pack requires streaming and the switch is off.
std::string pack_requires_streaming_text(std::uint64_t estimated_full_resident_bytes);

// The mode ZO_STREAM_EXPERTS asks for, or the failure of a value it does not accept.
base::Result<StreamExpertsMode, ExpertStreamFailure> stream_experts_mode_checked();
// The host's unified memory in bytes, none where it cannot be read.
std::optional<std::uint64_t> unified_memory_bytes();

// Whether a session of these artefacts fits resident under the automatic rule of the audited
// default pack, and under the rule of a host without unified memory.
bool session_auto_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                                std::uint64_t prefill_chunk, std::uint64_t estimated_full_resident_bytes,
                                bool stream_required);
bool host_memory_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                               std::uint64_t estimated_full_resident_bytes, bool stream_required);

}  // namespace zo::sdk
