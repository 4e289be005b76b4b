/*
 * Turns the mode, an optional ready-made plan and a memory figure into a stream plan or an empty
 * optional, which is a success and not an error. decide_stream_plan infers a plan from the tensor
 * specs only when none was handed in. drop_plan_when_resident_fits works on a plan already chosen
 * and can only clear it.
 */
#include "model/expert_stream/stream_decision.h"

#include <limits>

namespace zo::model {

bool memory_says_stream(std::optional<uint64_t> memory, uint64_t estimate) {
  if (!memory) return estimate != 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Clamped, since a wrapped sum would be small and make a huge estimate look resident. A 100 GiB
  // estimate needs 148 GiB: exactly that much stays resident, one byte less streams.
  const uint64_t need = estimate > max - kResidentHeadroomBytes ? max : estimate + kResidentHeadroomBytes;
  return *memory < need;
}

base::Result<std::optional<ExpertStreamManifest>, ExpertStreamError> decide_stream_plan(
    StreamExpertsMode mode, std::optional<ExpertStreamManifest> file_plan, std::optional<uint64_t> memory,
    std::span<const core::NativeTensorSpec> specs, uint32_t experts_per_tok) {
  using Plan = std::optional<ExpertStreamManifest>;
  switch (mode) {
    case StreamExpertsMode::Off:
      if (file_plan && file_plan->required) {
        return base::err(ExpertStreamError::pack_requires_streaming(file_plan->estimated_full_resident_bytes));
      }
      return Plan();
    case StreamExpertsMode::On: {
      if (file_plan) return file_plan;
      ZO_TRY(ExpertStreamManifest inferred, infer_layer_stack_manifest(specs, experts_per_tok));
      return Plan(std::move(inferred));
    }
    case StreamExpertsMode::Auto: {
      if (file_plan) {
        if (file_plan->required || memory_says_stream(memory, file_plan->estimated_full_resident_bytes)) {
          return file_plan;
        }
        return Plan();
      }
      // Kept as a Result, without ZO_TRY, so that ManifestMissing can become an empty plan below.
      auto inferred = infer_layer_stack_manifest(specs, experts_per_tok);
      if (!inferred.ok()) {
        if (inferred.error().kind == ExpertStreamError::Kind::ManifestMissing) return Plan();
        return base::err(std::move(inferred).error());
      }
      if (inferred->required || memory_says_stream(memory, inferred->estimated_full_resident_bytes)) {
        return Plan(std::move(inferred).value());
      }
      return Plan();
    }
  }
  return Plan();
}

void drop_plan_when_resident_fits(StreamExpertsMode mode, std::optional<ExpertStreamManifest>& plan,
                                  const ResidentFitAfterMemoryTest& fits) {
  // The empty test must come first because plan->required reads through the optional.
  if (!plan || mode != StreamExpertsMode::Auto || plan->required || !fits) return;
  if (fits(plan->estimated_full_resident_bytes, plan->required)) plan.reset();
}

}  // namespace zo::model
