// Which decode items may join batched decode work, and the helpers of the row-exact coalesced
// group.
//
// A row-exact group runs the direct decode pipelines of several greedy requests side by side:
// every row still builds its own single-row graph over its own cache, so its tokens are bit
// for bit those it gives alone, but the group reads all rows' in-flight tokens with one
// evaluation and issues all rows' next steps with one asynchronous evaluation, so the device
// is waited for once per group instead of once per request. The group itself is
// MlxExecutionRunner::run_row_exact_coalesced_group (mlx_execution_runner.h).
//
//   BatchedEligibility rule{.mtp_active = false, .sampling = false, .gpu_topk = true};
//   if (batched_item_eligible(rule, item.input_tokens.size(), true, ctx, false)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine/runner.h"
#include "mlx_sys/array.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/kv/batched_decode_session.h"

namespace zo::model {

// The facts the eligibility rule reads besides the item: whether an MTP policy is active for
// the runner, and the two sampling switches (sampled rows in batched decode; device top-k).
struct BatchedEligibility {
  bool mtp_active = false;
  bool sampling = false;  // ZO_MLX_BATCHED_DECODE_SAMPLING, default off
  bool gpu_topk = true;   // ZO_MLX_DECODE_SAMPLING_GPU_TOPK, default on
};

// Whether a step item may take part in batched decode work: a single-token decode item of a
// request past its first token, without thinking budgets, that decodes greedily (sampled rows
// only when the sampling switch admits them).
bool batched_item_eligible(const BatchedEligibility& rule, std::size_t input_tokens, bool decode,
                           const core::RunnerRequestContext* ctx, bool mtp_bypass);

// The road a greedy row of a group takes, as the single-row decode would pick it.
enum class RowExactMode : std::uint8_t {
  kRequestDisabled = 0,  // drafting off for the request: plain pipeline step
  kLinearFallback = 1,   // drafting off after empty drafts: pipeline step, table observed, re-probe
  kPlainDirect = 2,      // drafting off for the runner: plain pipeline step
  kCooldown = 4,         // drafting cooling down: pipeline step, table observed
  kNgramDrain = 5,       // drafting due: the in-flight token is read, nothing new is issued
};
RowExactMode row_exact_mode(const ExecutionModel& model, const RequestState& state);

// The share of `total` that member `i` of `k` gets: total / k, plus one for the first
// total % k members. REQUIRES: i < k.
std::uint32_t share_of(std::uint32_t total, std::size_t k, std::size_t i);

}  // namespace zo::model
