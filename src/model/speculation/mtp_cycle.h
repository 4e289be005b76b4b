// The MTP decode cycle: one speculative decode step of one request, with the draft of a
// Qwen-style, GLM or DeepSeek V4 head. A standard cache is verified in place and trimmed back; a
// cache with linear-attention states is verified on a clone that is adopted, after a partial
// acceptance with its recurrent states replayed over the committed rows. A DeepSeek V4 cache is
// never trimmed: greedy drafts are checked by sequential trunk steps, sampled ones on a clone
// that is adopted when everything was accepted (else the committed rows run again).
//
// The draft may begin with tokens of the request's n-gram table (n-gram stacking), which the
// head continues. A cycle verifies the pending draft with one forward over the window [primary, draft...] and
// keeps its longest acceptable prefix: for a greedy request the prefix equal to the target's
// argmax, for a sampled request the prefix the exact acceptance test keeps (each point-mass
// draft token with the target's filtered probability of it, the first rejection replaced by a
// draw from the residual distribution), so the emitted tokens follow the request's sampling
// distribution exactly. The accepted prefix is committed with one token of the target's own,
// the target cache is trimmed past the first rejected position, the committed rows are folded
// into the head cache, and the controllers choose the next depth (adaptive depth, cost model),
// the draft-confidence gate and whether MTP goes on for the request (minimum remaining tokens,
// bypass, parking, profitability) before the next proposal is drafted from the last committed
// hidden row.
//
//   MtpCycleState s = MtpCycleState::for_head(weights);
//   s.start_request({.max_output_tokens = 256, .temperature = 0.7f});
//   std::vector<uint32_t> out = run_mtp_decode(weights, config, cache, s, last_token, request);
//
// Generation thread only; the state belongs to one request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/sampling/sampling_params.h"
#include "model/speculation/mtp_ngram_stacking.h"
#include "model/speculation/mtp_request_state.h"
#include "model/weights/model_weights.h"

namespace zo::model::families {
struct AttachedDrafter;
struct DraftHeadHooks;
}  // namespace zo::model::families

namespace zo::model {

// What a request start tells the cycle's controllers.
struct MtpCycleRequestStart {
  std::uint32_t max_output_tokens = 0;
  float temperature = 0.0f;
  // The runner's and the request's conditions of the profitability gate hold: MTP decoding under
  // the exact profile or a relaxed verification, a linear-attention model, the MTP state kept, an
  // LM head without quantisation scales, and a greedy request.
  bool profitability_eligible = false;
};

struct MtpCycleState : MtpRequestState {
  MlxKVCache head_cache{1};           // replaced by new_mtp_draft_cache when a request starts
  std::size_t head_cache_layers = 1;  // the trunk's layers + 1 for a DeepSeek V4 head
  std::uint64_t head_committed = 0;   // head-cache positions that hold committed rows
  std::size_t depth_limit = 0;        // the head's max depth (the runner's draft depth limit)
  // Gemma 4: a request drafts one token per cycle (FamilyTraits::single_token_mtp_drafts).
  bool single_token_family = false;
  bool qwen_head = false;           // Qwen-style head (else GLM)
  bool qwen_linear_family = false;  // a family with the Qwen hybrid's direct gated-delta routes
  // A family's own head (families/family_hooks.h), found once when the state is made for the
  // model's weights; null for the other heads and an attached assistant.
  const families::DraftHeadHooks* family_head = nullptr;
  bool model_zero_gate = false;  // the model's MTP policy asks for a zero confidence gate
  // The cost-model depth controller may run for the model: it measures a linear-attention model,
  // where plain decoding and verification cost differently per depth (true without a config).
  bool cost_depth_runner_flag = true;
  // Fixes the draft-confidence gate instead of resolving it per draft (tests).
  std::optional<float> min_confidence;
  // The last resolved draft-confidence gate (x1000) and its source.
  std::uint32_t gate_x1000 = 0;
  MtpGateSource gate_source = MtpGateSource::kBuiltIn;
  MtpNgramStackState ngram_stack;
  // The attached drafter that drafts instead of a head, through its family's hooks (none: the
  // model's head), and its counters of the request.
  std::shared_ptr<const families::AttachedDrafter> drafter;
  DrafterCounters drafter_counters;
  bool assistant_cycle_guard = false;  // sticky: a draft continued a committed cycle
  // Cycles whose draft stayed on the device into the verify, drafts made asynchronously, and
  // drafts made by the refold of the committed rows.
  std::uint32_t lazy_verify_cycles = 0, async_drafts = 0, refold_drafts = 0;
  // Skip mode (ZO_MLX_MTP_SKIP_STATE, read when the state is made for a head): a cycle that
  // prepares no draft keeps its verify's last row, and the next cycle drafts from it at depth at
  // least 1. Cycles that drafted so, and those whose kept argmax was not their primary token.
  bool skip_state = false;
  std::uint32_t skip_state_cycles = 0, skip_state_mismatches = 0;

  // The head's depth (0, no drafting, without a Qwen-style, GLM or DeepSeek V4 head; a DeepSeek
  // V4 head's depth needs `config`); the controllers armed for a request without limits.
  static MtpCycleState for_head(const ModelWeights& weights, const ModelConfig* config = nullptr);
  // The same for drafting with an attached drafter (its depth is the depth limit).
  static MtpCycleState for_drafter(std::shared_ptr<const families::AttachedDrafter> drafter,
                                   const ModelConfig* config = nullptr);
  // Resets everything for a new generation: empty head cache and proposal, controllers armed.
  void start_request(const MtpCycleRequestStart& start);
  // The most a request drafts per cycle: the depth limit with the fixed depth and the family's
  // cap applied (mtp_request_depth_limit).
  std::size_t request_depth_limit() const;
  // Discards the pending proposal and empties the head cache (speculation abandoned for a step).
  void reset_head();
};

// The draft head's cache: `layers` layers (one, or the trunk's layers + 1 for a DeepSeek V4 head),
// on a private pool of 16-token blocks (at most ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS, else 8192)
// when ZO_MLX_FA_KV_BLOCK_POOL is on, else without a pool.
MlxKVCache new_mtp_draft_cache(std::size_t layers);

// The request side of one cycle.
struct MtpCycleRequest {
  const SamplingParams* params = nullptr;  // null or temperature <= 0: greedy
  SamplingRng* rng = nullptr;              // required for sampled requests
  SamplingBuffers* buffers = nullptr;      // required for sampled requests
  // Tokens generated so far and the output budget, when known.
  std::optional<std::uint32_t> generated, max_output_tokens;
  // N-gram stacking: the request's table (none: no stacking, nothing observed), its last
  // committed tokens before this cycle, its thinking state and the model's thinking tokens.
  NgramTable* ngram_table = nullptr;
  std::span<const std::uint32_t> committed_tail;
  bool inside_thinking = false;
  std::optional<std::uint32_t> think_start, think_end;
  // The request's workload hints for the stacking safety mode: a tool call or JSON output is
  // expected.
  bool tool_call_hint = false, json_output_hint = false;
  // The stacking settings (none: the process-wide ones, stacking off for the runner when
  // `stacking_off`).
  const MtpNgramStackSettings* stacking = nullptr;
  bool stacking_off = false;
  // The request's generated tokens so far (the Gemma 4 assistant's cycle guard and early phase).
  std::span<const std::uint32_t> history;
};

// Whether a row may decode by MTP cycles (the "MTP allowance"): always under `optimistic` (the
// optimistic modes of a Qwen-style head); otherwise when it is unpenalised, has no minimum
// probability, the draft mode is not stochastic, and it is greedy (temperature at or below 0) or,
// without a target-softmax top-k, its top-p is at least 1 or its top-k is set.
bool mtp_row_allowed(const SamplingParams& params, bool optimistic, bool target_softmax_top_k);

// The steps of a cycle that every draft source shares (the Gemma 4 assistant's cycle too).
// Direct probes: at most one plain step with `primary` on a clone of `cache`, timed for the cost
// controller when it asks, else for the profitability gate when it asks.
void run_mtp_direct_probes(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                           MtpCycleState& state, std::uint32_t primary);
// The depth of the next cycle after a cycle that verified a draft with these tags, of which
// `agreed` leading tokens the target agreed with: the adaptive rule (with the per-depth counts of
// the telemetry for the conservative rule when `conservative_stats`), then the cost controller
// (whose parking switches MTP off), and the count of consecutive missed cycles.
void choose_mtp_next_depth(MtpCycleState& state, std::span<const DraftSource> sources, std::size_t agreed,
                           bool early_phase, bool conservative_stats = false);
// The early phase of a request drafted by an attached assistant, where a draft of which half or
// less was accepted sets the next depth to 0: the target cache holds fewer than 512 positions
// and the committed history fewer than 24 tokens.
constexpr bool assistant_early_phase(bool assistant, std::uint64_t cache_positions, std::size_t history_tokens) {
  return assistant && cache_positions < 512 && history_tokens < 24;
}
// Whether a family head's draft (DeepSeek V4's next-token head) is checked by sequential greedy
// trunk steps on the request's cache: a greedy request without repetition penalty or no-repeat
// n-gram size under the default model acceptance; every other request verifies on a clone.
constexpr bool family_head_verifies_sequentially(bool sampled, bool penalized, bool default_model_acceptance) {
  return !sampled && !penalized && default_model_acceptance;
}
// After a cycle that emitted `emitted` tokens: too few tokens left in the budget, then an
// acceptance below the bypass threshold, switch MTP off for the request.
void apply_mtp_remaining_and_bypass(MtpCycleState& state, const MtpCycleRequest& request, std::size_t emitted);
// The profitability gate's round accounting of the cycle's wall time (which may switch MTP off),
// then the gate's and the cost controller's snapshots into the telemetry.
void account_mtp_cycle_profitability(MtpCycleState& state, std::uint32_t wall_us, std::size_t emitted);

// One cycle from the last committed token `primary` (whose keys and values are not in `cache`
// yet). Returns the emitted tokens (1 to depth + 1); `cache` ends that many positions longer.
std::vector<std::uint32_t> run_mtp_decode(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                          MtpCycleState& state, std::uint32_t primary,
                                          const MtpCycleRequest& request = {});

// The line written to standard error, with ZO_MLX_MTP_DEBUG_FINAL_SUMMARY set, by the cycle that
// reaches the request's output budget: "ZO_MTP_FINAL steps=... drafted=... ...\n".
std::string mtp_final_summary_line(const MtpTelemetry& telemetry);

// How many window verifies on the clone of a linear-attention model's cache (a draft read back,
// no compiled whole-model verify) ran on this thread through the greedy window forward (the greedy
// tokens from the LM head's own logits) and through the plain one (float32 soft-capped logits
// whose argmax the cycle takes), how many of this thread's verifies counted greedy acceptance
// on the device, and how many rebound the live cache's attention layers to the clone's
// (ZO_MLX_MTP_REBIND_VERIFY_FA), and how many clones opened the linear prefix capture for a
// rollback by replay. Greedy windows verified in place (every model's optimistic
// cycles, and those of models without linear-attention layers) are counted by forward too. A
// clone adopted as the live cache is counted as evaluated at the adoption or left lazy
// (ZO_MLX_MTP_LAZY_ADOPT_STATE, or throughput MTP). An optimistic window of a sampling request
// that projected only its last row is counted too.
struct HybridVerifyForwardCounts {
  std::uint64_t greedy = 0, plain = 0, device_accepts = 0, rebinds = 0, captures = 0;
  std::uint64_t in_place_greedy = 0, in_place_plain = 0;
  std::uint64_t evaluated_adoptions = 0, lazy_adoptions = 0;
  std::uint64_t last_row = 0;  // optimistic windows that projected only their last row
};
HybridVerifyForwardCounts hybrid_verify_forward_counts_on_this_thread();

// The greedy cycle (a request without sampling settings or limits).
inline std::vector<std::uint32_t> run_mtp_greedy_cycle(const ModelWeights& weights, const ModelConfig& config,
                                                       MlxKVCache& cache, MtpCycleState& state, std::uint32_t primary) {
  return run_mtp_decode(weights, config, cache, state, primary);
}

}  // namespace zo::model
