// The verify phase of an MTP cycle: one forward of the target over the window [primary,
// draft...] (on a clone of the cache where it cannot be trimmed, sequential trunk steps for a
// family head), its rows evaluated with the cache, and the direct probe that times a plain step.
#include "model/speculation/mtp_cycle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/layers/utils.h"
#include "model/linear_attention/replay.h"
#include "model/sampling/gpu_sampler.h"
#include "model/speculation/glm_mtp_head.h"
#include "model/speculation/mtp_acceptance.h"
#include "model/speculation/mtp_cycle_internal.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/speculation/qwen_compiled_verify.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {
namespace ops = mlx_sys::ops;

// One plain step of the direct decode pipeline with `primary` on a clone of the cache (the
// forward with the head's last-row logits, the cache advance and the argmax), timed from its
// start to the read-back of its token; the request's own cache is untouched. The step is the one
// start_direct_pipeline_capturing runs (logits mode 1), written out here on the weights. The
// thread's exact-projection scope is cleared for it, so ZO_MLX_QWEN_LINEAR_MTP_EXACT decides as
// for a plain decode step, and restored afterwards.
std::uint32_t measure_mtp_direct_probe(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                                       std::uint32_t primary) {
  MlxKVCache probe = cache.clone();
  std::vector<const MlxArray*> refs = probe.collect_eval_refs();
  if (!refs.empty()) mlx_sys::eval(refs);
  const fastpath::ScopedQwenLinearMtpExact plain(std::nullopt);
  const auto t0 = Clock::now();
  MlxArray logits = forward::forward_and_logits_mode(config, weights, std::span<const std::uint32_t>(&primary, 1),
                                                     probe, probe.seq_len(), forward::kLogitsModeGreedy);
  probe.advance(1);
  MlxArray token = ops::argmax(logits);
  mlx_sys::eval({&token});
  (void)token.first_u32_unchecked();
  return saturating_us(t0);
}

// A family head's greedy drafts are checked by sequential trunk steps on the request's cache,
// which then holds exactly the committed tokens.
VerifyOutcome verify_family_head_sequentially(const CycleContext& c, MlxKVCache& cache, std::uint32_t primary,
                                              std::span<const std::uint32_t> draft, MtpCycleTimings& timings) {
  VerifyOutcome o;
  auto t_forward = Clock::now();
  families::SequentialVerify v = c.family_head->verify_greedy(
      c.config, c.weights, cache, primary, draft, cache.seq_len(), static_cast<std::size_t>(c.hidden_width));
  timings.verify_forward_us = saturating_us(t_forward);
  o.n = v.accepted;
  o.emitted = std::move(v.tokens);
  o.next_hidden = std::move(v.next_hidden);
  return o;
}

std::size_t mtp_linear_capture_depth() {
  const std::uint64_t depth = fastpath::qwen_linear_throughput_mtp_depth();
  return fastpath::qwen_linear_throughput_mtp_enabled() && depth >= 4 ? static_cast<std::size_t>(depth) : 3;
}

namespace {

thread_local HybridVerifyForwardCounts t_hybrid_verify_forwards;

// The clone captures the linear prefix for a rollback by replay when the draft is short enough,
// exact replay was not asked for, and the replay can rebuild the states of one-by-one decoding:
// projected replay is available or the verify runs exact projections.
VerifyClone open_verify_clone(const CycleContext& c, const MlxKVCache& cache, bool optimistic, std::size_t k,
                              MtpCycleTimings& timings) {
  VerifyClone v;
  if ((c.hybrid && !optimistic) || c.family_head != nullptr) {
    const auto t_clone = Clock::now();
    v.cache.emplace(cache.clone());
    v.capture = c.hybrid && k >= 1 && k <= mtp_linear_capture_depth() && !fastpath::mtp_linear_exact_replay_enabled() &&
                (fastpath::mtp_linear_projected_replay_enabled() || fastpath::qwen_linear_mtp_exact_active());
    if (v.capture) {
      v.cache->begin_linear_prefix_capture();
      ++t_hybrid_verify_forwards.captures;
    }
    timings.clone_us = saturating_us(t_clone);
  }
  return v;
}

// The forward over the window at `committed`: a family head's trunk rows, or the target
// verify of a hybrid window (which may run as one compiled closure), or the plain window forward.
// A draft still on the device enters as its arrays behind the primary token.

forward::WindowForward forward_verify_window(const CycleContext& c, MlxKVCache& target_cache, bool on_clone,
                                             std::uint64_t committed, std::span<const std::uint32_t> window,
                                             std::uint32_t primary, const std::optional<std::vector<MlxArray>>& lazy,
                                             std::size_t k, bool last_row, MtpCycleTimings& timings) {
  if (c.family_head != nullptr)
    return c.family_head->verify_window(c.config, c.weights, window, target_cache, committed);
  // An optimistic window of a sampling request commits every draft and samples after the last
  // one: only the last row's logits are needed.
  if (last_row) {
    ++t_hybrid_verify_forwards.last_row;
    return forward::forward_all_positions_post_norm_last_lm_head(c.config, c.weights, window, target_cache, committed);
  }
  std::optional<forward::WholeVerifyResult> whole;
  std::optional<MlxArray> lazy_ids;
  if (lazy) {
    const MlxArray first = forward::token_ids_array(std::span<const std::uint32_t>(&primary, 1));
    std::vector<const MlxArray*> parts{&first};
    for (const MlxArray& a : *lazy) parts.push_back(&a);
    lazy_ids = ops::concatenate(parts, 0);
  }
  if (c.hybrid) {
    whole = forward::try_whole_compiled_qwen_verify(
        c.config, c.weights, lazy_ids ? *lazy_ids : forward::token_ids_array(window), k + 1, target_cache, committed);
    if (whole) {
      timings.whole_verify_compile_hit = 1;
    } else if (fastpath::mtp_whole_verify_compile_enabled()) {
      timings.whole_verify_compile_fallback = 1;
    }
  }
  if (whole) return forward::WindowForward{std::move(whole->logits), std::move(whole->post_norm)};
  if (lazy_ids) {
    return forward::forward_all_positions_with_post_norm_ids(c.config, c.weights, *lazy_ids, target_cache, committed,
                                                             true);
  }
  bool greedy = !c.sampled;
  if (c.hybrid && on_clone) {
    // A linear-attention model's clone takes the greedy forward only when asked to, for an
    // unpenalised greedy request; otherwise the plain forward's float32 logits, whose argmax the
    // cycle takes.
    const bool penalized = c.request.params != nullptr && c.request.params->penalized();
    greedy = greedy && !penalized && fastpath::mtp_native_greedy_verify_logits_enabled();
    ++(greedy ? t_hybrid_verify_forwards.greedy : t_hybrid_verify_forwards.plain);
  } else if (greedy) {
    // A window verified in place takes the plain forward too when its float32 logits keep the
    // greedy forward's argmax: a dense model whose logits are neither rescaled nor soft-capped
    // (the cast is exact). An expert model keeps the greedy forward, which holds a multi-token
    // window's expert rows to one-token arithmetic; a rescaled or capped model keeps it since
    // the float32 cap can merge near-equal logits into ties that plain decoding's argmax over
    // the uncapped logits does not see; and so does a family trunk's window.
    greedy = c.config.expert_count > 0 || layers::final_logits_transformed(c.config) ||
             families::family_modules_of(c.weights).trunk(c.config) != nullptr;
    ++(greedy ? t_hybrid_verify_forwards.in_place_greedy : t_hybrid_verify_forwards.in_place_plain);
  }
  return greedy ? forward::forward_all_positions_with_post_norm_greedy(c.config, c.weights, window, target_cache,
                                                                       committed)
                : forward::forward_all_positions_with_post_norm(c.config, c.weights, window, target_cache, committed);
}

// The length n of the prefix where the k draft tokens (u32 [k], read back or still on the device)
// equal the greedy tokens, and the greedy token of row n, as one two-element u32 array: the
// running sum of the matches equals j + 1 exactly along the matching prefix, so counting those
// positions gives n.
MlxArray device_greedy_acceptance(const MlxArray& argmax, const MlxArray& draft, std::size_t draft_len) {
  const auto k = static_cast<int32_t>(draft_len);
  const MlxArray head = ops::slice(argmax, {0}, {k}, {1});
  const MlxArray matches = ops::astype(ops::equal(head, ops::reshape(draft, {k})), mlx_sys::MlxDtype::Int32);
  const MlxArray run = ops::cumsum(matches, 0);
  const MlxArray steps = ops::arange(1, k + 1, 1, mlx_sys::MlxDtype::Int32);
  const MlxArray n = ops::sum_axis(ops::astype(ops::equal(run, steps), mlx_sys::MlxDtype::Int32), 0, true);
  const MlxArray token = ops::take(argmax, n, 0);
  const MlxArray n_u32 = ops::astype(n, mlx_sys::MlxDtype::Uint32);
  return ops::concatenate({&n_u32, &token}, 0);
}

// Greedy acceptance is counted on the device when asked for, for a greedy head draft (every token
// the head's) verified on a clone that captures the linear prefix; only two numbers are read back.
bool device_greedy_accept_applies(const CycleContext& c, const CycleAcceptance& a, const PendingMtpProposal& p,
                                  const VerifyClone& clone, std::size_t k) {
  if (k == 0 || c.sampled || a.optimistic || !clone.capture || !fastpath::mtp_device_greedy_accept_enabled()) {
    return false;
  }
  for (DraftSource src : p.sources) {
    if (src != DraftSource::Mtp) return false;
  }
  return true;
}

// Evaluates the rows together with the cache (and a draft still on the device, which becomes the
// draft of the request).
void evaluate_verify(MlxKVCache& target_cache, forward::WindowForward& wf, VerifyRows& rows, TakenProposal& t,
                     std::span<std::uint32_t> window, MtpCycleTimings& timings) {
  auto t_eval = Clock::now();
  // The hidden rows by themselves first, on request: the next draft reads them before the rest.
  if (fastpath::mtp_split_verify_hidden_eval_env() || fastpath::qwen_linear_throughput_mtp_enabled()) {
    mlx_sys::eval({&wf.post_norm});
  }
  std::vector<const MlxArray*> refs = target_cache.collect_eval_refs();
  refs.push_back(rows.device_accept ? &*rows.device_accept : &rows.argmax);
  refs.push_back(&wf.post_norm);
  if (rows.target) rows.target->push_eval_targets(refs);
  if (t.lazy) {
    for (const MlxArray& a : *t.lazy) refs.push_back(&a);
  }
  mlx_sys::eval(refs);
  timings.verify_eval_us = saturating_us(t_eval);
  if (t.lazy) {
    std::vector<std::uint32_t>& draft = t.p.tokens;
    for (std::size_t j = 0; j + 1 < window.size(); ++j) draft[j] = window[j + 1] = (*t.lazy)[j].first_u32_unchecked();
    t.lazy.reset();
  }
}

// Under a rollback by projected replay with the relaxed target verify, the live cache's
// attention layers become copies of the verified clone's (ZO_MLX_MTP_REBIND_VERIFY_FA), when the
// two are laid out alike: the live cache then holds the verified attention rows too, and no
// longer holds the buffers the verify wrote into, so their writes are made in place when the
// verify is evaluated. An adopted clone replaces the live cache; a recomputed prefix writes its
// rows over the verified ones.
void rebind_verified_attention_layers(MlxKVCache& cache, VerifyClone& clone) {
  const bool armed = clone.capture && fastpath::mtp_linear_projected_replay_enabled();
  const bool relaxed = fastpath::mtp_relaxed_target_verify_env() || fastpath::qwen_linear_throughput_mtp_enabled();
  if (!armed || !relaxed || !fastpath::mtp_rebind_verify_fa_enabled()) return;
  clone.rebound = cache.copy_attention_layers_from(*clone.cache);
  if (clone.rebound) ++t_hybrid_verify_forwards.rebinds;
}

}  // namespace

bool hybrid_target_verify_scope() {
  const bool relaxed = fastpath::mtp_relaxed_target_verify_env() || fastpath::qwen_linear_throughput_mtp_enabled();
  return relaxed && fastpath::mtp_linear_projected_replay_enabled();
}

// One forward over the window [primary, draft...]; for a sampled request the lazy target
// probabilities are evaluated together with the cache.
//
// A model with linear-attention layers verifies on a clone of its cache; its projections run
// exactly (row by row as single steps do) unless ZO_MLX_QWEN_LINEAR_MTP_EXACT says otherwise, so
// that a rollback by replay gives the states of decoding the committed tokens one by one.
VerifyOutcome verify_by_window_forward(const CycleContext& c, MlxKVCache& cache, MtpCycleState& s,
                                       const CycleAcceptance& a, TakenProposal& t, std::span<std::uint32_t> window,
                                       MtpCycleTimings& timings) {
  const std::uint32_t primary = window.front();
  std::vector<std::uint32_t>& draft = t.p.tokens;
  const std::size_t k = draft.size();
  const std::uint64_t committed = cache.seq_len();
  // A hybrid window verifies with exact projections (row by row, as single decode steps run)
  // unless ZO_MLX_QWEN_LINEAR_MTP_EXACT turns them off, also under the relaxed target verify:
  // window products over all rows round differently from one-row products, which changes greedy
  // tokens and leaves states that one-by-one decoding does not give.
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact_scope;
  if (c.hybrid) exact_scope.emplace(fastpath::qwen_linear_mtp_exact_env_override().value_or(true));
  // The target-verify scope (with it the whole-window compiled verify, the fused verify routes
  // and the projection stashes of the linear-attention layers) is on for a hybrid window only
  // when the relaxed target verify is wanted and projected replay can rebuild the states it
  // leaves; it holds until the rollback is done.
  std::optional<fastpath::ScopedThreadFlag> target_verify;
  if (c.hybrid) target_verify.emplace(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, hybrid_target_verify_scope());
  VerifyClone clone = open_verify_clone(c, cache, a.optimistic, k, timings);
  MlxKVCache& target_cache = clone.cache ? *clone.cache : cache;

  // The last-row variant: an optimistic cycle of a sampling request, optimistic by
  // ZO_MLX_MTP_OPTIMISTIC (automatic optimism alone counts the drafts the target agrees with).
  const bool last_row = a.optimistic && !a.auto_only && c.sampled && !t.lazy && c.family_head == nullptr;
  auto t_forward = Clock::now();
  forward::WindowForward wf = forward_verify_window(c, target_cache, clone.cache.has_value(), committed, window,
                                                    primary, t.lazy, k, last_row, timings);
  const int32_t rows_n = last_row ? 1 : static_cast<int32_t>(k + 1);
  VerifyRows rows;
  rows.last_row = last_row;
  rows.logits = ops::reshape(wf.logits, {rows_n, -1});
  rows.argmax = ops::astype(ops::argmax(rows.logits), mlx_sys::MlxDtype::Uint32);
  if (device_greedy_accept_applies(c, a, t.p, clone, k)) {
    // A draft still on the device is compared as its arrays, read back with the verify.
    std::optional<MlxArray> lazy_draft;
    if (t.lazy) {
      std::vector<const MlxArray*> parts;
      for (const MlxArray& x : *t.lazy) parts.push_back(&x);
      lazy_draft = ops::concatenate(parts, 0);
    }
    rows.device_accept = device_greedy_acceptance(
        rows.argmax, lazy_draft ? *lazy_draft : forward::token_ids_array(std::span<const std::uint32_t>(draft)), k);
    ++t_hybrid_verify_forwards.device_accepts;
  }
  if (c.sampled && k > 0 && !a.optimistic) {
    // The request's workspace keeps its capacity from cycle to cycle unless switched off.
    if (!fastpath::decode_mtp_target_prob_workspace_enabled()) s.target_probs = MtpTargetProbWorkspace{};
    rows.target = compute_mtp_target_probs(rows.logits, draft, k, c.vocab, *c.request.params,
                                           mtp_target_softmax_topk_from_env(), s.target_probs);
  }
  timings.verify_forward_us = saturating_us(t_forward);
  rebind_verified_attention_layers(cache, clone);
  evaluate_verify(target_cache, wf, rows, t, window, timings);

  WindowVerdict w = accept_window(c, s, a, rows, draft, timings);
  commit_verified_window(c, cache, clone, window, committed, w, timings);
  VerifyOutcome o;
  o.n = w.n;
  o.matched_prefix = w.matched_prefix;
  o.matched = w.matched;
  o.emitted = emit_verified_tokens(c, s, a, rows, w, draft, timings);
  const int32_t row_n = static_cast<int32_t>(w.n);
  const int32_t logits_row = last_row ? 0 : row_n;
  o.greedy_rows = !last_row;
  o.carry_logits = rows_n == 1 ? rows.logits : ops::slice(rows.logits, {logits_row, 0}, {logits_row + 1, -1}, {1, 1});
  o.carry_argmax = ops::slice(rows.argmax, {logits_row}, {logits_row + 1}, {1});
  o.next_hidden = slice_post_norm_hidden(wf.post_norm, row_n, c.hidden_width);
  // The hybrid clone route keeps the window's hidden rows for the head-cache fold.
  if (c.hybrid && clone.cache) o.window_hidden = std::move(wf.post_norm);
  return o;
}

HybridVerifyForwardCounts hybrid_verify_forward_counts_on_this_thread() { return t_hybrid_verify_forwards; }

void count_clone_adoption(bool lazy) {
  ++(lazy ? t_hybrid_verify_forwards.lazy_adoptions : t_hybrid_verify_forwards.evaluated_adoptions);
}

}  // namespace zo::model
