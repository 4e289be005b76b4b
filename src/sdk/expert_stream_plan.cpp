/*
 * Passes expert-streaming questions on to the model layer and converts the answers to the sdk's
 * own types; no streaming or fit rule is decided here. Manifests go through plan_of and errors
 * through failure_of, while plain numbers and booleans are returned unchanged. The static
 * assertions hold the two layers' file name and mode values together at build time.
 */
#include "sdk/expert_stream_plan.h"

#include <string_view>

#include "model/expert_stream/expert_stream_manifest.h"
#include "model/expert_stream/stream_mode.h"
#include "model/runner/session_residency.h"

namespace zo::sdk {
namespace {

// Wrapping the pointer in a string_view compares the characters rather than two addresses.
static_assert(std::string_view(kExpertStreamFileName) == model::kExpertStreamFileName);
// stream_experts_mode_checked converts the mode by number. If one side were reordered, Auto (1)
// could silently arrive as On, so a mismatch stops the build instead.
static_assert(static_cast<int>(StreamExpertsMode::Off) == static_cast<int>(model::StreamExpertsMode::Off) &&
              static_cast<int>(StreamExpertsMode::Auto) == static_cast<int>(model::StreamExpertsMode::Auto) &&
              static_cast<int>(StreamExpertsMode::On) == static_cast<int>(model::StreamExpertsMode::On));

// Only ManifestMissing survives as a flag; every other kind reaches the caller as text alone.
ExpertStreamFailure failure_of(const model::ExpertStreamError& e) {
  return {e.kind == model::ExpertStreamError::Kind::ManifestMissing, e.to_string()};
}

// The fields are filled by position and three of them are 64-bit byte counts, so this order must
// follow ExpertStreamPlan's declaration; a swap would still compile.
ExpertStreamPlan plan_of(const model::ExpertStreamManifest& m) {
  return {m.required, m.estimated_full_resident_bytes, m.estimated_resident_bytes, m.estimated_max_layer_expert_bytes};
}

}  // namespace

base::Result<std::optional<ExpertStreamPlan>, ExpertStreamFailure> read_expert_stream_plan(
    const std::filesystem::path& dir) {
  auto read = model::ExpertStreamManifest::read_from_dir(dir);
  if (!read.ok()) return base::err(failure_of(read.error()));
  // A directory without a plan is a success holding an empty optional, so the caller can tell it
  // from a file that failed to read.
  if (!*read) return std::optional<ExpertStreamPlan>();
  return std::optional<ExpertStreamPlan>(plan_of(**read));
}

base::Result<ExpertStreamPlan, ExpertStreamFailure> infer_expert_stream_plan(
    std::span<const core::NativeTensorSpec> tensors, std::uint32_t experts_per_tok) {
  // Unlike the directory read, inference has no empty success: it gives a plan or a failure.
  auto inferred = model::infer_layer_stack_manifest(tensors, experts_per_tok);
  if (!inferred.ok()) return base::err(failure_of(inferred.error()));
  return plan_of(*inferred);
}

// Builds the model layer's error only to render it, so the wording has a single source.
std::string pack_requires_streaming_text(std::uint64_t estimated_full_resident_bytes) {
  return model::ExpertStreamError::pack_requires_streaming(estimated_full_resident_bytes).to_string();
}

base::Result<StreamExpertsMode, ExpertStreamFailure> stream_experts_mode_checked() {
  auto mode = model::stream_experts_mode_checked();
  if (!mode.ok()) return base::err(failure_of(mode.error()));
  return static_cast<StreamExpertsMode>(*mode);
}

std::optional<std::uint64_t> unified_memory_bytes() { return model::unified_memory_bytes(); }

// Three neighbouring parameters share one integer type, so the compiler would not notice two of
// them exchanged in this call.
bool session_auto_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                                std::uint64_t prefill_chunk, std::uint64_t estimated_full_resident_bytes,
                                bool stream_required) {
  return model::session_auto_resident_fits(artifacts, kv_pool_tokens, prefill_chunk, estimated_full_resident_bytes,
                                           stream_required);
}

// Takes no prefill chunk, so this answer cannot vary with the chunk size as the automatic rule's
// may.
bool host_memory_resident_fits(const core::NativeModelArtifacts& artifacts, std::uint64_t kv_pool_tokens,
                               std::uint64_t estimated_full_resident_bytes, bool stream_required) {
  return model::host_memory_resident_fits(artifacts, kv_pool_tokens, estimated_full_resident_bytes, stream_required);
}

}  // namespace zo::sdk
