#include "model/families/gemma4/gemma4_assistant_cycle.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/verify_window.h"
#include "model/hardware/activation_dtype.h"
#include "model/speculation/mtp_controllers.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

using AssistantClock = std::chrono::steady_clock;

std::uint32_t assistant_us_since(AssistantClock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(AssistantClock::now() - since).count();
  return us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

void add_sat(std::uint32_t& counter, std::uint64_t by) {
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{counter} + by, UINT32_MAX));
}

// One plain greedy step: `token` at the cache's length, committed, its successor read back; with
// `post_norm`, the step's post-norm hidden row [1, 1, hidden] is evaluated with it and kept there.
std::uint32_t assistant_plain_step(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                   std::uint32_t token, std::optional<MlxArray>* post_norm = nullptr) {
  forward::WindowForward wf = forward::forward_all_positions_with_post_norm_greedy(
      config, weights, std::span<const std::uint32_t>(&token, 1), cache, cache.seq_len());
  cache.advance(1);
  MlxArray next = ops::astype(ops::argmax(ops::reshape(wf.logits, {1, -1})), MlxDtype::Uint32);
  std::vector<const MlxArray*> refs = cache.collect_eval_refs();
  refs.push_back(&next);
  if (post_norm != nullptr) refs.push_back(&wf.post_norm);
  mlx_sys::eval(refs);
  if (post_norm != nullptr) *post_norm = std::move(wf.post_norm);
  return next.first_u32_unchecked();
}

// A zero hidden row [1, 1, hidden] in the model's activation type.
MlxArray zero_hidden(const ModelConfig& config) {
  return ops::zeros({1, 1, static_cast<int32_t>(config.hidden_size)},
                    hardware::activation_dtype_for_family(config.traits_ignoring_case()));
}

// Records the route kind (greedy) and the acceptance kind of the cycle; the request's first
// kinds are kept in its telemetry, and a later cycle of another kind counts a switch. A proposal
// with draft distributions, or the stochastic draft mode, is judged as a sampled draft (kind 2),
// else as a point mass (kind 1).
void note_greedy_kinds(MtpCycleState& s, bool had_distributions) {
  const std::uint8_t acceptance = had_distributions || mtp_draft_mode_from_env() == MtpDraftMode::kStochastic ? 2 : 1;
  s.route_kind = 1;
  s.telemetry.note_kinds(1, acceptance);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> gemma4_assistant_sensitive_f32_band(const ModelConfig& config,
                                                                                           std::uint64_t committed,
                                                                                           std::size_t window) {
  if (config.expert_count != 0 || committed + window < 512 || !fastpath::dense_long_mt_bf16_fold_enabled_env() ||
      fastpath::dense_long_mt_f32_range_scope().has_value() ||
      !fastpath::gemma4_assistant_mtp_sensitive_f32_enabled()) {
    return std::nullopt;
  }
  const std::uint64_t layers = config.layer_count;
  const std::uint64_t start = 7 * layers / 12;
  const std::uint64_t count = std::max<std::uint64_t>(1, std::min<std::uint64_t>(layers - start, (layers + 5) / 6));
  return std::make_pair(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count));
}

bool draft_continues_committed_cycle(std::span<const std::uint32_t> tail, std::span<const std::uint32_t> draft) {
  if (draft.empty()) return false;
  const std::size_t len = tail.size();
  for (std::size_t p = 1; p <= 16 && 2 * p <= len; ++p) {
    if (std::equal(tail.end() - static_cast<std::ptrdiff_t>(p), tail.end(),
                   tail.end() - static_cast<std::ptrdiff_t>(2 * p)) &&
        draft[0] == tail[len - p]) {
      return true;
    }
  }
  return false;
}

std::vector<std::uint32_t> gemma4_assistant_guard_tail(std::span<const std::uint32_t> history, std::uint32_t last) {
  const bool ends_with_last = !history.empty() && history.back() == last;
  const std::size_t take = std::min<std::size_t>(history.size(), ends_with_last ? 33 : 32);
  std::vector<std::uint32_t> tail(history.end() - static_cast<std::ptrdiff_t>(take), history.end());
  if (!ends_with_last) tail.push_back(last);
  return tail;
}

std::vector<std::uint32_t> gemma4_assistant_sequential_verify(const ModelWeights& weights, const ModelConfig& config,
                                                              MlxKVCache& cache, std::uint32_t primary,
                                                              std::span<const std::uint32_t> draft) {
  std::vector<std::uint32_t> out;
  out.push_back(assistant_plain_step(weights, config, cache, primary));
  for (std::size_t k = 0; k < draft.size() && draft[k] == out.back(); ++k) {
    out.push_back(assistant_plain_step(weights, config, cache, out.back()));
  }
  return out;
}

std::uint32_t propose_gemma4_assistant_draft(const ModelWeights& weights, const ModelConfig& config,
                                             const MlxKVCache& cache, MtpCycleState& s, std::uint32_t last_token,
                                             const MlxArray& hidden, const MtpCycleRequest& request) {
  const auto t0 = AssistantClock::now();
  Gemma4AssistantDraftRequest r;
  r.cache = &cache;
  r.chosen_depth = s.chosen_depth;
  r.params = request.params;
  r.rng = request.rng;
  const auto& runtime = static_cast<const Gemma4AssistantMtpRuntime&>(*s.drafter);
  AssistantDraft d = gemma4_assistant_draft_token(runtime, {config, weights}, r, last_token, hidden);
  const std::uint32_t us = assistant_us_since(t0);
  clear_pending_mtp_proposal(s);
  PendingMtpProposal& p = s.pending;
  p.sources.assign(d.tokens.size(), DraftSource::Assistant);
  p.tokens = std::move(d.tokens);
  p.logprobs = std::move(d.log_probs);
  p.distributions = std::move(d.distributions);
  // The draft's log-probabilities are those of the request's own sampling distribution, so the
  // next acceptance compares them at the request's temperature (1.0 for a greedy request).
  const float temperature = request.params != nullptr ? request.params->temperature : 0.0f;
  p.has_next_draft_temperature = true;
  p.next_draft_temperature = temperature > 0.0f ? temperature : 1.0f;
  if (!p.tokens.empty()) {
    add_sat(s.drafter_counters.draft_tokens, p.tokens.size());
    add_sat(s.drafter_counters.draft_forward_wall_us, us);
  }
  return us;
}

void finish_gemma4_assistant_cycle(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                                   MtpCycleState& s, const Gemma4AssistantVerified& v, const MtpCycleRequest& request) {
  const std::size_t k = v.draft.size(), n = v.accepted;
  note_greedy_kinds(s, v.had_distributions);
  if (k > 0) s.telemetry.record_step(k, n, v.sources, false, 0, n);
  count_drafter_verify(s.drafter_counters, v.sources, n, v.forward_us, v.eval_us);
  if (request.ngram_table != nullptr) {
    for (std::uint32_t t : v.emitted) request.ngram_table->observe(t, false);
  }

  // Next depth (the early phase is short histories at short context), then whether drafting
  // goes on. A single row takes the cycle's shared rules (the cost controller, which may park,
  // the minimum remaining tokens and the bypass); a coalesced group's row takes the adaptive depth
  // alone and the bypass on the acceptance estimate.
  const bool early = assistant_early_phase(true, cache.seq_len(), request.history.size());
  if (v.coalesced) {
    MtpAdaptiveDepthInputs in = mtp_adaptive_depth_inputs(static_cast<std::size_t>(s.chosen_depth),
                                                          s.request_depth_limit(), k, n, s.consecutive_missed_cycles);
    in.early_phase = early;
    s.chosen_depth = mtp_next_adaptive_depth(in).depth;
    if (n > 0) {
      s.consecutive_missed_cycles = 0;
    } else {
      add_sat(s.consecutive_missed_cycles, 1);
    }
    const MtpTelemetry& tel = s.telemetry;
    if (tel.mtp_only_accept_rate_ewma_samples >= mtp_bypass_min_samples() &&
        tel.mtp_only_accept_rate_ewma < mtp_bypass_threshold()) {
      s.mtp_off = 1;
    }
  } else {
    choose_mtp_next_depth(s, v.sources.first(std::min(k, v.sources.size())), n, early);
    apply_mtp_remaining_and_bypass(s, request, v.emitted.size());
  }

  MtpCycleTimings timings;
  timings.verify_forward_us = v.forward_us;
  timings.verify_eval_us = v.eval_us;
  timings.accept_us = v.accept_us;
  timings.rollback_us = v.rollback_us;
  const auto t_tail = AssistantClock::now();
  timings.tail_sample_us = assistant_us_since(t_tail);
  if (s.mtp_off) {
    clear_pending_mtp_proposal(s);
  } else {
    timings.draft_us =
        propose_gemma4_assistant_draft(weights, config, cache, s, v.emitted.back(), v.next_hidden, request);
    timings.assistant_proposer_us = timings.draft_us;
  }
  // Profitability over the cycle's wall time (a single row's cycle only).
  if (!v.coalesced) {
    const auto wall =
        std::chrono::duration_cast<std::chrono::microseconds>(AssistantClock::now() - v.cycle_start).count();
    account_mtp_cycle_profitability(s,
                                    wall <= 0            ? 1
                                    : wall >= UINT32_MAX ? UINT32_MAX
                                                         : static_cast<std::uint32_t>(wall),
                                    v.emitted.size());
  }
  timings.verify_tokens = static_cast<std::uint32_t>(k + 1);
  timings.emitted_tokens = static_cast<std::uint32_t>(v.emitted.size());
  s.telemetry.record_timings(timings);
}

std::vector<std::uint32_t> run_gemma4_assistant_greedy_cycle(const ModelWeights& weights, const ModelConfig& config,
                                                             MlxKVCache& cache, MtpCycleState& s, std::uint32_t primary,
                                                             const MtpCycleRequest& request) {
  const bool oracle = fastpath::gemma4_assistant_mtp_sequential_oracle_enabled();
  const bool guard = fastpath::gemma4_assistant_mtp_cycle_guard_enabled();
  const bool experts = config.expert_count != 0;
  PendingMtpProposal p = std::move(s.pending);
  clear_pending_mtp_proposal(s);

  // Bootstrap: no draft yet; one plain step, then the first draft from a zero hidden state.
  // Only the sequential oracle and expert targets bootstrap this way: a dense target's cycle
  // without a pending proposal verifies the primary token alone as a one-row window below, as
  // every cycle without a pending draft does, and drafts from that row's hidden.
  // The step counts for the depth rule as a cycle without a draft, which gives a request whose
  // depth fell to 0 after a miss its full depth back; otherwise such a request, whose every later
  // cycle is a bootstrap, would never draft again.
  if (p.tokens.empty() && (oracle || experts)) {
    // An expert target below 512 positions (or with ZO_MLX_GEMMA4_MOE_LONG_MT) hands the assistant
    // the step's own hidden row; otherwise the first draft starts from a zero hidden state.
    const bool own_hidden = experts && !oracle && (cache.seq_len() < 512 || fastpath::gemma4_moe_long_mt_enabled());
    std::optional<MlxArray> hidden;
    const std::vector<std::uint32_t> emitted = {
        assistant_plain_step(weights, config, cache, primary, own_hidden ? &hidden : nullptr)};
    if (request.ngram_table != nullptr) request.ngram_table->observe(emitted.back(), false);
    s.chosen_depth =
        mtp_next_adaptive_depth(mtp_adaptive_depth_inputs(static_cast<std::size_t>(s.chosen_depth),
                                                          s.request_depth_limit(), 0, 0, s.consecutive_missed_cycles))
            .depth;
    MtpCycleTimings timings;
    timings.draft_us = propose_gemma4_assistant_draft(weights, config, cache, s, emitted.back(),
                                                      hidden ? *hidden : zero_hidden(config), request);
    timings.assistant_proposer_us = timings.draft_us;
    timings.verify_tokens = 1;
    timings.emitted_tokens = 1;
    s.telemetry.record_timings(timings);
    return emitted;
  }

  // Direct probes for the cost controller or the profitability gate, then the cycle clock.
  run_mtp_direct_probes(weights, config, cache, s, primary);
  const auto cycle_start = AssistantClock::now();

  const std::vector<std::uint32_t>& draft = p.tokens;
  const std::size_t k = draft.size();
  p.sources.resize(k, DraftSource::Assistant);
  bool loop = false;
  if (guard && !oracle) {
    loop = draft_continues_committed_cycle(gemma4_assistant_guard_tail(request.history, primary), draft);
    if (loop) s.assistant_cycle_guard = true;
    if (loop || s.assistant_cycle_guard) add_sat(s.telemetry.gemma_cycle_guard_steps, 1);
  }
  const bool early = fastpath::gemma4_assistant_mtp_early_gen_pure_direct_enabled() && request.history.size() < 32;
  const bool sequential =
      k == 0 ? (oracle || experts) : (oracle || early || (guard && (loop || s.assistant_cycle_guard)));

  Gemma4AssistantVerified v;
  v.draft = draft;
  v.sources = p.sources;
  v.had_distributions = !p.distributions.empty();
  v.cycle_start = cycle_start;
  if (sequential) {
    const auto t0 = AssistantClock::now();
    v.emitted = gemma4_assistant_sequential_verify(weights, config, cache, primary, draft);
    v.accepted = v.emitted.size() - 1;
    v.accept_us = assistant_us_since(t0);
    v.next_hidden = zero_hidden(config);
  } else {
    std::vector<std::uint32_t> window;
    window.reserve(k + 1);
    window.push_back(primary);
    window.insert(window.end(), draft.begin(), draft.end());
    const std::uint64_t committed = cache.seq_len();
    // At long context a dense target keeps the numerically sensitive band of its layers in
    // float32 for the window's attention, where the rest folds in the model's type.
    std::optional<fastpath::ScopedDenseLongMtF32Range> f32_band;
    if (const auto band = gemma4_assistant_sensitive_f32_band(config, committed, window.size())) {
      f32_band.emplace(band);
      add_sat(s.telemetry.gemma_sensitive_f32_steps, 1);
    }
    const auto t_forward = AssistantClock::now();
    forward::WindowForward wf =
        forward::forward_all_positions_with_post_norm_greedy(config, weights, window, cache, committed);
    cache.advance(k + 1);
    MlxArray argmax =
        ops::astype(ops::argmax(ops::reshape(wf.logits, {static_cast<int32_t>(k + 1), -1})), MlxDtype::Uint32);
    v.forward_us = assistant_us_since(t_forward);
    const auto t_eval = AssistantClock::now();
    std::vector<const MlxArray*> refs = cache.collect_eval_refs();
    refs.push_back(&argmax);
    refs.push_back(&wf.post_norm);
    mlx_sys::eval(refs);
    v.eval_us = assistant_us_since(t_eval);
    const auto t_accept = AssistantClock::now();
    MlxArray host = ops::contiguous(argmax);
    mlx_sys::eval({&host});
    std::span<const std::uint32_t> greedy = host.data_u32();
    std::size_t n = 0;
    while (n < k && draft[n] == greedy[n]) ++n;
    v.accepted = n;
    v.emitted.assign(draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(n));
    v.emitted.push_back(greedy[n]);
    v.accept_us = assistant_us_since(t_accept);
    const auto t_rollback = AssistantClock::now();
    if (n < k && !cache.trim_to(committed + n + 1)) {
      ZO_WARN("zo_mlx::mtp", "Gemma multi-token production trim refused committed_len={}", committed + n + 1);
    }
    v.rollback_us = assistant_us_since(t_rollback);
    f32_band.reset();
    const int32_t width = static_cast<int32_t>(config.hidden_size);
    v.next_hidden =
        ops::slice(wf.post_norm, {0, static_cast<int32_t>(n), 0}, {1, static_cast<int32_t>(n) + 1, width}, {1, 1, 1});
  }
  finish_gemma4_assistant_cycle(weights, config, cache, s, v, request);
  return v.emitted;
}

}  // namespace zo::model
