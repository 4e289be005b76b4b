// The greedy MTP decode cycle: one speculative decode step of one greedy request over a
// standard (trimmable) target cache, with the draft of a Qwen-style or GLM head.
//
// A cycle verifies the pending draft with one forward over the window [primary, draft...],
// keeps the longest prefix equal to the target's argmax, commits it with the target's own token,
// trims the target cache past the first rejected position, folds the committed rows into the
// head cache and drafts the next proposal from the last committed hidden row. The emitted
// tokens are exactly those plain greedy decode steps would give.
//
//   MtpCycleState s = MtpCycleState::for_head(weights);
//   std::vector<uint32_t> out = run_mtp_greedy_cycle(weights, config, cache, s, last_token);
//
// Generation thread only; the state belongs to one request.
#pragma once

#include <cstdint>
#include <vector>

#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/speculation/mtp_telemetry.h"
#include "model/weights/model_weights.h"

namespace zo::model {

struct MtpCycleState {
  MlxKVCache head_cache{1};
  std::uint64_t head_committed = 0;    // head-cache positions that hold committed rows
  std::vector<std::uint32_t> pending;  // the draft the next cycle verifies
  std::size_t depth = 0;               // draft depth (the head's max depth)
  float min_confidence = 0.0f;         // the draft-confidence gate (ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE)
  MtpTelemetry telemetry;

  // The head's depth (0, no drafting, without a Qwen-style or GLM head) and the gate's minimum.
  static MtpCycleState for_head(const ModelWeights& weights);
};

// One cycle from the last committed token `primary` (whose keys and values are not in `cache`
// yet). Returns the emitted tokens (1 to depth + 1); `cache` ends that many positions longer.
std::vector<std::uint32_t> run_mtp_greedy_cycle(const ModelWeights& weights, const ModelConfig& config,
                                                MlxKVCache& cache, MtpCycleState& state, std::uint32_t primary);

}  // namespace zo::model
