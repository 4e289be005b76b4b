// The pieces one MTP cycle shares between its phases (draft, verify, commit) and the cycle
// state's controllers: the cycle's operands, the proposal it verifies, the verify's results and
// the small counters every phase updates. Internal to the cycle's files in speculation/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/sampling/gpu_sampler.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {

using Clock = std::chrono::steady_clock;

std::uint32_t saturating_us(Clock::time_point since);

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b);

void add_capped_u32(std::uint32_t& counter, std::uint64_t by);

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b);

// Row r of a post-norm hidden tensor [1, T, width] as [1, 1, width].
MlxArray slice_post_norm_hidden(const MlxArray& post_norm, int32_t r, int32_t width);

// One plain greedy decode step with `primary` on a clone of the cache, timed from its start to
// the read-back of its token; the request's own cache is untouched.
std::uint32_t measure_mtp_direct_probe(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                                       std::uint32_t primary);

// Longest draft whose verify opens the linear prefix capture for a rollback by replay: 3, or the
// throughput depth (ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH) when throughput MTP is on and that
// depth is 4 or more.
std::size_t mtp_linear_capture_depth();

// Asynchronous drafting (ZO_MLX_MTP_ASYNC_DRAFT, on under throughput MTP) and what the lazy
// drafts need from the verify: exact projections or a rollback by projected replay.
bool mtp_async_drafting();

bool mtp_lazy_verify_available();

// A draft of the head alone, within the depth limit.
bool pure_mtp_draft(std::span<const DraftSource> sources, std::size_t depth_limit);

// Records the cycle's route kind and acceptance kind, counting switches after the first.
void note_kinds(MtpCycleState& s, std::uint8_t route_kind, std::uint8_t acceptance_kind);

// Automatic optimism of a Qwen-style head: on once the head's measured acceptance reaches 99 %
// over enough samples, off again while it is below the deactivation threshold.
void update_auto_optimism(MtpCycleState& s);

// The process-wide stacking settings with the runner's facts of this state.
MtpNgramStackSettings stack_settings_for(const MtpCycleState& s, const ModelConfig& config, bool stacking_off);

// The operands every phase of one cycle reads: the model, the request and what they fix for the
// cycle.
struct CycleContext {
  const ModelWeights& weights;
  const ModelConfig& config;
  const MtpCycleRequest& request;
  bool sampled = false;
  bool hybrid = false;                                    // linear-attention layers
  const families::DraftHeadHooks* family_head = nullptr;  // a family's own head, verified on its trunk
  bool head_drafts = false;                               // a Qwen-style or GLM head drafts (skip mode)
  std::uint32_t vocab = 0;
  float target_temperature = 0.0f;
  int32_t hidden_width = 0;  // a family head's rows may be wider than the hidden size
};

// The proposal a cycle verifies. An asynchronous draft of a greedy request may stay on the device
// into the hybrid verify (`lazy`); its tokens are placeholders until the verify reads them back.
struct TakenProposal {
  PendingMtpProposal p;
  std::optional<std::vector<MlxArray>> lazy;
  bool skip_primary = false;  // drafted in skip mode: the primary token was emitted already
};

// Takes the pending proposal and the verify rows the previous cycle kept.
//
// Skip mode: the previous cycle prepared no draft and kept the last row of its verify. Its
// argmax (for a greedy request) is the token that cycle emitted, which is this cycle's primary
// token; the head drafts from the kept hidden row with the primary token now, and the cycle
// verifies that draft behind it. The primary token itself was emitted already and is not
// emitted again.
TakenProposal take_pending_proposal(const CycleContext& c, MtpCycleState& s, std::uint32_t primary);

// A device draft stays on the device only into a greedy hybrid verify that can read it back;
// otherwise it is read back now.
void settle_lazy_draft(const CycleContext& c, const MtpCycleState& s, TakenProposal& t, bool optimistic_switch);

// How the target judges the draft of k tokens.
struct CycleAcceptance {
  float draft_temperature = 1.0f;
  bool probability_everywhere = false;
  bool delta = false;  // a greedy draft without distributions: a point mass
  bool optimistic = false;
  bool auto_only = false;  // optimistic by automatic optimism only
  std::vector<float> log_probs;
  std::vector<std::uint8_t> kinds;  // the draft sources, one per token
};

// Draft temperature and acceptance mode, then optimism: a pure head draft of a Qwen-style head is
// committed whole, without rejection, when ZO_MLX_MTP_OPTIMISTIC is on or automatic optimism is
// active for the request. The target's own token after the draft is still computed.
CycleAcceptance plan_acceptance(const CycleContext& c, MtpCycleState& s, TakenProposal& t, std::size_t k,
                                bool optimistic_switch);

// What the verify left behind.
struct VerifyOutcome {
  std::size_t n = 0;  // accepted drafts
  // An optimistic cycle accepts everything; it still counts the leading drafts the target would
  // have kept (what automatic optimism reports and steers the depth by) and the drafts equal to
  // the target's greedy token.
  std::size_t matched_prefix = 0, matched = 0;
  std::vector<std::uint32_t> emitted;
  std::optional<MlxArray> window_hidden;               // the window's hidden rows (head-cache fold)
  std::optional<MlxArray> carry_logits, carry_argmax;  // the verify's row n (skip mode)
  bool greedy_rows = true;                             // the target's greedy token of every row was computed
  MlxArray next_hidden;                                // the last committed position's row (next draft)
};

// A family head's greedy drafts are checked by sequential trunk steps on the request's cache,
// which then holds exactly the committed tokens.
VerifyOutcome verify_family_head_sequentially(const CycleContext& c, MlxKVCache& cache, std::uint32_t primary,
                                              std::span<const std::uint32_t> draft, MtpCycleTimings& timings);

// The cache a window verifies on: a clone of the request's cache for a model with linear-attention
// layers (a recurrent state cannot be trimmed; an optimistic cycle commits the whole window, so it
// verifies in place) and for a model with a family head (its trunk's cache is never trimmed back
// past a rejected draft); else none, the cache itself.
struct VerifyClone {
  std::optional<MlxKVCache> cache;
  bool capture = false;  // the clone captures the linear prefix for a rollback by replay
  bool rebound = false;  // the live cache's attention layers are copies of the clone's
};

// The verify's rows: logits [k + 1, vocab], the argmax of every row, and for a sampled request the
// lazy target probabilities.
struct VerifyRows {
  MlxArray logits;
  MlxArray argmax;
  std::optional<LazyTargetProbs> target;
  // Greedy acceptance counted on the device: [n, the greedy token of row n] (u32).
  std::optional<MlxArray> device_accept;
  // The last-row variant of an optimistic window: logits [1, vocab] of the window's last row
  // only, so no greedy token of the draft rows.
  bool last_row = false;
};

// How many drafts the target keeps, its own token at position n, and for a sampled point-mass
// draft rejected at n the correction drawn from the residual distribution.
struct WindowVerdict {
  std::size_t n = 0;
  std::size_t matched_prefix = 0, matched = 0;
  MlxArray host_argmax;                    // the argmax of every row, read back (not with device acceptance)
  std::optional<std::uint32_t> candidate;  // the greedy token of row n, from device acceptance
  std::optional<std::uint32_t> correction;
};

WindowVerdict accept_window(const CycleContext& c, MtpCycleState& s, const CycleAcceptance& a, const VerifyRows& rows,
                            std::span<const std::uint32_t> draft, MtpCycleTimings& timings);

// Commits the window, then rolls back past the first rejected position. A hybrid window verified
// on a clone without the linear prefix capture, with ZO_MLX_MTP_LINEAR_EXACT_REPLAY on, is decided
// again by greedy re-decoding of its accepted prefix on the live cache, which may lower w.n and
// gives w.candidate (the correction of a sampled draft rejected further on is then dropped).
void commit_verified_window(const CycleContext& c, MlxKVCache& cache, VerifyClone& clone,
                            std::span<const std::uint32_t> window, std::uint64_t committed, WindowVerdict& w,
                            MtpCycleTimings& timings);

// The emitted tokens: the accepted drafts, then the target's own token at position n.
std::vector<std::uint32_t> emit_verified_tokens(const CycleContext& c, MtpCycleState& s, const CycleAcceptance& a,
                                                const VerifyRows& rows, const WindowVerdict& w,
                                                std::span<const std::uint32_t> draft, MtpCycleTimings& timings);

// Whether a hybrid window verifies inside the target-verify scope: the relaxed target verify is
// wanted (ZO_MLX_MTP_RELAXED_TARGET_VERIFY or throughput MTP) and projected replay is available.
bool hybrid_target_verify_scope();

// One forward over the window [primary, draft...]; for a sampled request the lazy target
// probabilities are evaluated together with the cache.
//
// A model with linear-attention layers verifies on a clone of its cache; its projections run
// exactly (row by row as single steps do) unless ZO_MLX_QWEN_LINEAR_MTP_EXACT says otherwise, so
// that a rollback by replay gives the states of decoding the committed tokens one by one.
VerifyOutcome verify_by_window_forward(const CycleContext& c, MlxKVCache& cache, MtpCycleState& s,
                                       const CycleAcceptance& a, TakenProposal& t, std::span<std::uint32_t> window,
                                       MtpCycleTimings& timings);

// The head cache follows the committed positions after the verify of `verified` (K tokens), of
// which n were accepted and `agreed` count for the depth controllers. After a pure head draft of a
// Qwen-style head on a hybrid model with the accepted-history refold on (or throughput MTP) the
// committed rows are folded in: for a greedy request, together with the next draft in one
// asynchronous call (the refold) at the depth the controllers will choose, previewed on copies;
// otherwise, or when the refold declines, the n accepted rows in one batched pass through a
// scratch cache. Any other cycle only rolls the head cache back by the K - n rejected drafts.
// True when the refold drafted the next proposal.
bool fold_head_cache(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& verified,
                     const VerifyOutcome& o, std::size_t agreed, MtpCycleTimings& timings);

// The depth that choose_mtp_next_depth would give after this cycle, computed without changing
// any state: outside the early phase, with the per-depth counts of the telemetry raised by this
// cycle as the conservative statistics, and the cost controller run on a copy.
std::size_t preview_mtp_next_depth(const MtpCycleState& s, std::span<const DraftSource> sources, std::size_t agreed,
                                   std::size_t accepted);

// Telemetry of the cycle, the n-gram part's feedback, then the emitted tokens are observed.
// Returns how many n-gram tokens the verified draft held.
std::size_t record_cycle_feedback(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& p,
                                  const CycleAcceptance& a, const VerifyOutcome& o,
                                  const MtpNgramStackSettings& stacking, const MtpCycleTimings& timings);

// The controllers after the verify: the depth for the next cycle (from the drafts the target
// agreed with when the cycle was optimistic only by automatic optimism; in the early phase of an
// assistant's request, by the target cache's `cache_positions` after the verify), the adaptive
// confidence gate, then the minimum remaining tokens and the acceptance bypass.
void steer_next_cycle(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& p, const CycleAcceptance& a,
                      const VerifyOutcome& o, bool qwen_hybrid, std::uint64_t cache_positions);

// The thinking state after the emitted tokens.
bool thinking_after(const MtpCycleRequest& request, std::span<const std::uint32_t> emitted);

// The next draft, unless MTP is off for the request or the refold drafted it already: n-gram
// tokens that may open it, then the head (or the attached assistant) drafts from the last
// committed row at the chosen depth.
void prepare_next_proposal(const CycleContext& c, const MlxKVCache& cache, MtpCycleState& s, const VerifyOutcome& o,
                           const MtpNgramStackSettings& stacking, bool refolded, MtpCycleTimings& timings);

// Skip mode: a cycle that prepared no draft keeps its verify's last logits row, its argmax and its
// hidden row for the next cycle (not with exact replay).
void keep_verify_row_for_skip(const CycleContext& c, MtpCycleState& s, VerifyOutcome& o);

// Counts one adoption of a verified clone on this thread (HybridVerifyForwardCounts): its state
// evaluated at once, or left for the next forward (`lazy`).
void count_clone_adoption(bool lazy);

}  // namespace zo::model
