// The MTP members of a request's runner state: the pending proposal that the next MTP cycle
// verifies, the carried verify outputs, the per-request controllers and counters, and the
// target-probability workspace the acceptance test fills. Plain records with their
// reset/clear operations; the MTP cycle that reads and writes them lives with the MTP drafters.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mlx_sys/array.h"
#include "model/sampling/token_distribution.h"
#include "model/speculation/mtp_controllers.h"
#include "model/speculation/mtp_telemetry.h"
#include "model/speculation/ngram_table.h"

namespace zo::model {

// The draft the next MTP cycle verifies.
struct PendingMtpProposal {
  std::vector<std::uint32_t> tokens;
  std::vector<float> logprobs;                   // one per token, or empty
  std::vector<TokenDistribution> distributions;  // possibly empty
  std::vector<DraftSource> sources;              // one per token
  // Unevaluated one-element u32 arrays, one per draft token, from asynchronous drafting.
  std::optional<std::vector<mlx_sys::MlxArray>> lazy_tokens;
  bool has_next_draft_temperature = false;
  float next_draft_temperature = 1.0f;           // 1.0 while the flag is clear
  std::optional<NgramDraftPolicy> ngram_policy;  // policy of the draft's n-gram part

  bool empty() const { return tokens.empty() && !lazy_tokens.has_value(); }
};

// Buffers the acceptance test extracts target probabilities into, reused across cycles.
struct MtpTargetProbWorkspace {
  std::vector<std::uint32_t> gather_indices;                // flat j * V + draft[j]
  std::vector<float> target_probs;                          // one per draft position
  std::vector<std::pair<std::uint32_t, float>> candidates;  // (token, probability) scratch
  std::vector<std::pair<std::uint32_t, float>> kept;

  // Empties every list, keeping capacity.
  void clear();
};

struct MtpRequestState {
  PendingMtpProposal pending;
  // Verify outputs carried to the next cycle: a logits row, its argmax, a post-norm hidden row.
  std::optional<mlx_sys::MlxArray> carried_logits, carried_argmax, carried_hidden;
  std::optional<std::uint32_t> precomputed_primary_token;
  std::uint8_t mtp_off = 0;  // once set, the remaining decode steps are plain steps
  std::uint64_t chosen_depth = 0;
  std::uint32_t consecutive_missed_cycles = 0;
  std::uint32_t decode_steps_since_depth_call = 0;
  std::uint8_t route_kind = 0;
  std::uint8_t auto_optimistic = 0;  // automatic optimism is active for the request
  MtpCostDepthController cost_depth;
  MtpProfitabilityState profitability;
  MtpAdaptiveGateState adaptive_gate;
  MtpTargetProbWorkspace target_probs;
  MtpTelemetry telemetry;
};

// Discards the pending proposal: no draft tokens, lazy arrays freed, log-probabilities,
// distributions and tags emptied, the temperature flag cleared, no n-gram policy, and the three
// carried verify outputs freed.
void clear_pending_mtp_proposal(MtpRequestState& state);

// What a request start needs to arm the controllers.
struct MtpRequestStart {
  std::size_t runner_depth_limit = 0;
  bool cost_depth_runner_flag = false;  // the runner's own enable flag for the cost controller
  bool qwen_head_loaded = false;
  bool fixed_depth_set = false;
  // The request's side of arming; cost_depth_enabled, optimistic, bypass_threshold and
  // min_remaining_tokens are filled in from the process-wide settings.
  MtpProfitabilityArming profitability;
  float temperature = 0.0f;
};

// Resets every member for a new generation: empty proposal, counters and telemetry zeroed,
// cost controller, profitability gate and adaptive gate armed from the process-wide settings.
void reset_mtp_request_state(MtpRequestState& state, const MtpRequestStart& start);

}  // namespace zo::model
