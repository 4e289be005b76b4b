/*
 * Offers two levels of reset for a request's MTP state. The lighter one drops the draft and the
 * carried verify outputs but leaves controllers, counters and telemetry running. The full one
 * rebuilds everything from defaults, saving just the workspace buffers, then arms the controllers
 * in dependency order.
 */
#include "model/speculation/mtp_request_state.h"

#include "model/fastpath/switches.h"

namespace zo::model {

void MtpTargetProbWorkspace::clear() {
  gather_indices.clear();
  target_probs.clear();
  candidates.clear();
  kept.clear();
}

void clear_pending_mtp_proposal(MtpRequestState& state) {
  PendingMtpProposal& p = state.pending;
  p.tokens.clear();
  // An engaged optional holding zero arrays would still make empty() return false, so it is
  // disengaged, not merely emptied.
  p.lazy_tokens.reset();
  p.logprobs.clear();
  p.distributions.clear();
  p.sources.clear();
  p.has_next_draft_temperature = false;
  p.next_draft_temperature = 1.0f;
  p.ngram_policy.reset();
  state.carried_logits.reset();
  state.carried_argmax.reset();
  state.carried_hidden.reset();
}

void reset_mtp_request_state(MtpRequestState& state, const MtpRequestStart& start) {
  MtpTargetProbWorkspace workspace = std::move(state.target_probs);  // keep its capacity
  workspace.clear();
  state = MtpRequestState{};
  state.target_probs = std::move(workspace);
  const bool throughput = fastpath::qwen_linear_throughput_mtp_enabled();
  // A fixed depth, a missing Qwen head or a cleared runner flag is each enough to make this false.
  const bool cost_enabled = start.cost_depth_runner_flag && start.qwen_head_loaded && !start.fixed_depth_set;
  state.cost_depth =
      MtpCostDepthController::for_request(mtp_cost_depth_config_from_env(), start.runner_depth_limit, throughput,
                                          fastpath::qwen_linear_throughput_mtp_depth(), cost_enabled);
  MtpProfitabilityArming arming = start.profitability;
  // Reads the controller built just above, so cost_depth must be armed first; the caller's value
  // is overwritten.
  arming.cost_depth_enabled = state.cost_depth.config.enabled;
  arming.optimistic = mtp_optimistic_from_env() || mtp_auto_optimistic_enabled_from_env();
  arming.bypass_threshold = mtp_bypass_threshold();
  arming.min_remaining_tokens = mtp_min_remaining_tokens();
  state.profitability = MtpProfitabilityState::for_request(mtp_profitability_config_from_env(), arming);
  state.adaptive_gate = MtpAdaptiveGateState::for_request(
      effective_speculation_profile(), adaptive_gate_enabled_from_env(), start.temperature, gate_min(), gate_max());
}

}  // namespace zo::model
