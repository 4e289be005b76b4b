// Gemma 4's groups in every step's route decisions (families::StepTelemetryHooks): the MoE layer
// profile (ZO_MLX_GEMMA4_MOE_PROFILE) and the assistant drafter's pairing status and counters.
// Both go out whatever model the step ran; a model without Gemma 4 layers or an assistant
// reports the drafter group at 0 and no profile.
#pragma once

#include <vector>

#include "core/engine/route_metadata.h"
#include "model/execution/step_telemetry.h"
#include "model/families/gemma4/gemma4_profile.h"

namespace zo::model::families {

// The MoE profile group of `profile`: its five counters, then the attention, dense, router,
// expert and post stage times; empty when the record collected nothing (enabled 0).
std::vector<core::RouteDecision> gemma4_moe_profile_decisions(const Gemma4MoeProfileSnapshot& profile);
// The group of the record take_gemma4_moe_profile_snapshot takes.
std::vector<core::RouteDecision> take_gemma4_moe_profile_decisions();

// The assistant group: the seven pairing status keys, the eight counter keys (the accept rate
// accepted x 1000 / drafted, the product capped at 2^32 - 1, 0 with nothing drafted), and the
// three coalesced-verify keys when the step verified a group.
std::vector<core::RouteDecision> gemma4_assistant_decisions(const DrafterStepFacts& facts);

}  // namespace zo::model::families
