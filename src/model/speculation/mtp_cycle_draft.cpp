// The draft phase of an MTP cycle: taking the pending proposal, planning how the target judges
// it, and after the verify folding the committed rows into the head cache and drafting the next
// proposal (head steps, n-gram tokens stacked in front, skip mode).
#include "model/speculation/mtp_cycle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/check.h"
#include "base/env.h"
#include "base/log.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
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

namespace {

// The draft-confidence gate as it resolves now for the next draft (the state's fixed gate when it
// has one), with its source; the model's zero-gate default counts only for a Qwen-style head.
MtpGate current_gate(const MtpCycleState& s, float temperature, bool model_zero_gate) {
  if (s.min_confidence) return MtpGate{MtpGateSource::kEnvExplicit, *s.min_confidence};
  const std::optional<float> forced = mtp_optimistic_draft_min_confidence_override();
  return resolve_mtp_gate_from_env(s.adaptive_gate.adaptive_threshold(), forced.has_value(), model_zero_gate,
                                   temperature, forced.value_or(0.0f));
}

// The draft-side temperature of a proposal without its own: the Qwen-style head's recommended
// one; the GLM head's when the draft mode samples or the gate resolved now (without the model's
// zero-gate default) is at most 0; the family head's own rule for the thinking state `thinking`;
// a model whose drafts come from no head of its own (an attached assistant) takes the request's
// temperature `request_temperature` when it is positive.
float head_fallback_temperature(const ModelWeights& weights, const MtpCycleState& s, float request_temperature,
                                bool thinking) {
  if (weights.mtp)
    return weights.mtp->draft_sampling.temperature > 0.0f ? weights.mtp->draft_sampling.temperature : 1.0f;
  if (const GlmMtpWeights* glm = glm_mtp_head(weights)) {
    const float t = glm->sampler_hints.temperature;
    if (t > 0.0f && (mtp_draft_mode_from_env() == MtpDraftMode::kStochastic ||
                     current_gate(s, request_temperature, false).threshold <= 0.0f)) {
      return t;
    }
    return 1.0f;
  }
  if (const families::DraftHeadHooks* own = s.family_head) {
    return own->draft_temperature(mtp_draft_mode_from_env(), request_temperature, thinking);
  }
  if (request_temperature > 0.0f) return request_temperature;
  return 1.0f;
}

// The draft-confidence gate for the next draft, stored (x1000, clamped to [0, 1]) with its source.
float resolve_next_gate(MtpCycleState& s, float temperature) {
  const MtpGate g = current_gate(s, temperature, s.qwen_head && s.model_zero_gate);
  s.gate_source = g.source;
  const float c = std::clamp(g.threshold, 0.0f, 1.0f);
  s.gate_x1000 = static_cast<std::uint32_t>(std::lround(c * 1000.0f));
  return c;
}

// One head step from `hidden` with `token`, returning the hidden the next step takes: the
// Qwen-style head's normed output, the GLM and family heads' raw ones.
MlxArray head_step(const ModelWeights& weights, const ModelConfig& config, MtpCycleState& s, const MlxArray& hidden,
                   std::uint32_t token) {
  MlxArray ids = forward::token_ids_array(std::span<const std::uint32_t>(&token, 1));
  if (weights.mtp) {
    MtpKvStep kv = MtpKvStep::on_cache(s.head_cache);
    MlxArray out = mtp_head_forward_inner(*weights.mtp, hidden, ids, weights, kv, config, nullptr);
    return mlx_sys::fast::rms_norm(out, &weights.mtp->norm, config.rms_norm_eps);
  }
  if (const families::DraftHeadHooks* own = s.family_head) return own->step(weights, config, hidden, ids, s.head_cache);
  return glm_mtp_head_forward(*glm_mtp_head(weights), hidden, ids, weights, s.head_cache, config);
}

// Drafts the next proposal from the last committed row and token (which the first head step
// folds) at the chosen depth; after n-gram tokens the head first steps over them and continues
// the draft behind them.
void draft_next(const ModelWeights& weights, const ModelConfig& config, MtpCycleState& s, const MlxArray& last_row,
                std::uint32_t last_token, float temperature, bool thinking, MtpNgramProposal ngram) {
  const float min_confidence = resolve_next_gate(s, temperature);
  const std::size_t g = ngram.tokens.size();
  const std::size_t depth = static_cast<std::size_t>(s.chosen_depth) - std::min<std::size_t>(g, s.chosen_depth);
  // A Qwen-style head of a hybrid model drafts without a gate asynchronously: the next verify
  // takes the draft as device arrays and reads it back with its own results.
  if (g == 0 && weights.mtp && config.linear_attention && mtp_async_drafting() && mtp_lazy_verify_available() &&
      min_confidence <= 0.0f && !s.skip_state && mtp_draft_mode_from_env() == MtpDraftMode::kGreedy) {
    if (auto lazy = mtp_draft_tokens_greedy_async(weights, config, last_row, last_token, s.head_cache, depth)) {
      s.head_committed = saturating_add_u64(s.head_committed, lazy->size());
      s.pending = PendingMtpProposal{};
      s.pending.sources.assign(lazy->size(), DraftSource::Mtp);
      s.pending.lazy_tokens = std::move(lazy);
      add_capped_u32(s.async_drafts, 1);
      return;
    }
  }
  MlxArray hidden = last_row;
  std::uint32_t token = last_token;
  for (std::size_t i = 0; i < g; ++i) {
    hidden = head_step(weights, config, s, hidden, token);
    token = ngram.tokens[i];
  }
  MtpDraftOutput d;
  float next_temperature = 1.0f;
  if (weights.mtp) {
    d = mtp_draft_tokens_gated(weights, config, hidden, token, s.head_cache, depth, min_confidence);
    next_temperature =
        qwen_mtp_draft_log_prob_temperature_from_env(weights.mtp->draft_sampling.temperature, min_confidence);
  } else if (glm_mtp_head(weights)) {
    d = glm_mtp_draft_tokens_gated(weights, config, hidden, token, s.head_cache, depth, min_confidence);
    next_temperature = head_fallback_temperature(weights, s, temperature, thinking);
  } else if (const families::DraftHeadHooks* own = s.family_head) {
    // A family head's drafts carry the temperature their log-probabilities were computed at.
    if (own->draft_temperature == nullptr) ZO_FATAL_TEXT("deepseek nextn implies next-draft temperature");
    next_temperature = own->draft_temperature(mtp_draft_mode_from_env(), temperature, thinking);
    d = own->draft(weights, config, hidden, token, s.head_cache, depth, min_confidence, next_temperature);
  }
  // Every position the draft appended (the head's steps over the n-gram tokens and the kept
  // draft) counts; the next cycle rolls back those of the rejected drafts.
  s.head_committed = saturating_add_u64(s.head_committed, g + d.advanced);
  PendingMtpProposal& p = s.pending;
  const std::size_t t = d.tokens.size();
  p.tokens = std::move(ngram.tokens);
  p.tokens.insert(p.tokens.end(), d.tokens.begin(), d.tokens.end());
  p.sources.assign(g, DraftSource::Ngram);
  p.sources.resize(g + t, g > 0 ? DraftSource::StackedMtp : DraftSource::Mtp);
  p.logprobs = std::move(ngram.log_probs);
  if (g == 0 || !d.log_probs.empty()) p.logprobs.insert(p.logprobs.end(), d.log_probs.begin(), d.log_probs.end());
  p.distributions = std::move(d.distributions);
  p.lazy_tokens.reset();
  p.has_next_draft_temperature = !p.logprobs.empty();
  p.next_draft_temperature = p.has_next_draft_temperature ? next_temperature : 1.0f;
  p.ngram_policy = g > 0 ? ngram.policy : std::nullopt;
  if (g > 0 && t > 0) {
    add_capped_u32(s.telemetry.ngram_hybrid_tail_steps, 1);
    add_capped_u32(s.telemetry.ngram_hybrid_tail_tokens, t);
  }
}

// An n-gram-only proposal: the head drafts nothing this cycle. Its head cache either stays, its
// positions shifted past the n-gram tokens, or is dropped to be rebuilt by the next drafts.
void propose_ngram_only(MtpCycleState& s, MtpNgramProposal ngram, float temperature, bool cache_preserved) {
  PendingMtpProposal& p = s.pending;
  const std::size_t g = ngram.tokens.size();
  if (cache_preserved) {
    s.head_cache.set_position_offset(s.head_cache.position_offset() + g);
  } else {
    s.head_cache = new_mtp_draft_cache(s.head_cache_layers);
    s.head_committed = 0;
  }
  p.tokens = std::move(ngram.tokens);
  p.sources.assign(g, DraftSource::Ngram);
  p.logprobs = std::move(ngram.log_probs);
  p.distributions.clear();
  p.lazy_tokens.reset();
  p.has_next_draft_temperature = !p.logprobs.empty();
  p.next_draft_temperature = temperature;
  p.ngram_policy = ngram.policy;
  add_capped_u32(s.telemetry.ngram_skipped_mtp_steps, 1);
  add_capped_u32(s.telemetry.ngram_skipped_mtp_tokens, g);
}

}  // namespace

// The process-wide stacking settings with the runner's facts of this state.
MtpNgramStackSettings stack_settings_for(const MtpCycleState& s, const ModelConfig& config, bool stacking_off) {
  MtpNgramStackSettings out = MtpNgramStackSettings::from_env();
  out.runner_max_depth = s.request_depth_limit();
  out.linear_attention = config.linear_attention.has_value();
  out.runner_stacking_off = stacking_off;
  return out;
}

namespace {

void read_lazy_draft(TakenProposal& t) {
  t.p.tokens = mtp_lazy_draft_extract(*t.lazy, t.lazy->size());
  t.lazy.reset();
}

}  // namespace

// Takes the pending proposal and the verify rows the previous cycle kept.
//
// Skip mode: the previous cycle prepared no draft and kept the last row of its verify. Its
// argmax (for a greedy request) is the token that cycle emitted, which is this cycle's primary
// token; the head drafts from the kept hidden row with the primary token now, as the previous
// cycle's next draft would have, and the cycle verifies that draft behind it. The primary token
// itself was emitted already and is not emitted again.
TakenProposal take_pending_proposal(const CycleContext& c, MtpCycleState& s, std::uint32_t primary) {
  TakenProposal t;
  t.p = std::move(s.pending);
  std::optional<MlxArray> carried_hidden = std::move(s.carried_hidden);
  std::optional<MlxArray> carried_argmax = std::move(s.carried_argmax);
  clear_pending_mtp_proposal(s);  // also releases the carried verify outputs
  if (s.skip_state && carried_hidden && t.p.empty() && c.head_drafts && !s.mtp_off) {
    std::uint32_t derived = primary;
    if (!c.sampled && carried_argmax) {
      mlx_sys::eval({&*carried_argmax});
      derived = carried_argmax->first_u32_unchecked();
    }
    add_capped_u32(s.skip_state_cycles, 1);
    if (derived != primary) add_capped_u32(s.skip_state_mismatches, 1);
    if (s.head_cache.seq_len() == s.head_committed) {
      const std::uint64_t depth = s.chosen_depth;
      s.chosen_depth = std::max<std::uint64_t>(depth, 1);
      draft_next(c.weights, c.config, s, *carried_hidden, primary, c.target_temperature, c.request.inside_thinking,
                 MtpNgramProposal{});
      s.chosen_depth = depth;
      t.p = std::move(s.pending);
      clear_pending_mtp_proposal(s);
      t.skip_primary = true;
    }
  }
  carried_hidden.reset();
  carried_argmax.reset();
  t.lazy = std::move(t.p.lazy_tokens);
  t.p.lazy_tokens.reset();
  return t;
}

// A device draft stays on the device only into a greedy hybrid verify that can read it back;
// otherwise it is read back now.
void settle_lazy_draft(const CycleContext& c, const MtpCycleState& s, TakenProposal& t, bool optimistic_switch) {
  if (t.lazy) {
    t.p.sources.assign(t.lazy->size(), DraftSource::Mtp);
    t.p.tokens.assign(t.lazy->size(), 0);
    const bool keep = mtp_async_drafting() && c.hybrid && mtp_lazy_verify_available() && !c.sampled &&
                      !optimistic_switch && !s.mtp_off;
    if (!keep) read_lazy_draft(t);
  }
  t.p.sources.resize(t.p.tokens.size(), DraftSource::Mtp);
}

// Draft temperature and acceptance mode, then optimism: a pure head draft of a Qwen-style head is
// committed whole, without rejection, when ZO_MLX_MTP_OPTIMISTIC is on or automatic optimism is
// active for the request. The target's own token after the draft is still computed.
CycleAcceptance plan_acceptance(const CycleContext& c, MtpCycleState& s, TakenProposal& t, std::size_t k,
                                bool optimistic_switch) {
  const PendingMtpProposal& p = t.p;
  CycleAcceptance a;
  a.draft_temperature = p.has_next_draft_temperature
                            ? p.next_draft_temperature
                            : head_fallback_temperature(c.weights, s, c.target_temperature, c.request.inside_thinking);
  a.probability_everywhere = c.sampled || mtp_model_acceptance_mode() == MtpModelAcceptanceMode::kSampling;
  a.delta = p.distributions.empty() && mtp_draft_mode_from_env() == MtpDraftMode::kGreedy;

  const bool auto_switch = mtp_auto_optimistic_enabled_from_env();
  if (auto_switch && s.qwen_head && k > 0) update_auto_optimism(s);
  bool head_tokens_only = true;
  for (DraftSource src : p.sources) {
    head_tokens_only = head_tokens_only && (src == DraftSource::Mtp || src == DraftSource::StackedMtp);
  }
  a.optimistic = s.qwen_head && k > 0 && head_tokens_only && (optimistic_switch || s.auto_optimistic != 0);
  a.auto_only = a.optimistic && !optimistic_switch;
  if (t.lazy && a.optimistic) read_lazy_draft(t);  // an optimistic cycle verifies known tokens in place
  if (t.lazy) add_capped_u32(s.lazy_verify_cycles, 1);
  note_kinds(s, s.qwen_head && (optimistic_switch || auto_switch) ? 3 : c.sampled ? 2 : 1, a.delta ? 1 : 2);
  if (a.optimistic) {
    add_capped_u32(s.telemetry.optimistic_steps, 1);
    if (a.auto_only) add_capped_u32(s.telemetry.auto_optimistic_steps, 1);
  }
  a.log_probs = a.delta ? std::vector<float>(k, 0.0f) : p.logprobs;
  a.kinds.resize(k);
  for (std::size_t j = 0; j < k; ++j) a.kinds[j] = static_cast<std::uint8_t>(p.sources[j]);
  return a;
}

namespace {

// The n-gram tokens that may open the next draft (none without the request's table).
MtpNgramProposal propose_stacked_ngram(const CycleContext& c, MtpCycleState& s, const MtpNgramStackSettings& stacking,
                                       std::span<const std::uint32_t> emitted, bool thinking,
                                       MtpCycleTimings& timings) {
  MtpNgramProposal ngram;
  if (c.request.ngram_table != nullptr) {
    MtpNgramStackInputs in;
    in.table = c.request.ngram_table;
    in.committed_tail = c.request.committed_tail;
    in.emitted = emitted;
    in.thinking = thinking;
    in.model_has_thinking_tokens = c.request.think_start.has_value() || c.request.think_end.has_value();
    in.chosen_depth = static_cast<std::size_t>(s.chosen_depth);
    in.tool_call = c.request.tool_call_hint;
    in.json_output = c.request.json_output_hint;
    ngram = propose_mtp_ngram(s.ngram_stack, s.telemetry, stacking, in);
    timings.ngram_lookup_us = ngram.lookup_us;
  }
  return ngram;
}

// Rows [0, rows) of the window hidden [1, K + 1, width].
MlxArray window_rows(const CycleContext& c, const MlxArray& window_hidden, std::size_t rows) {
  return ops::slice(window_hidden, {0, 0, 0}, {1, static_cast<int32_t>(rows), c.hidden_width}, {1, 1, 1});
}

// The refold of the committed rows with the next draft in one asynchronous call: a greedy request,
// the batched fold and asynchronous drafting on, lazy verification available, skip mode off,
// greedy drafting, and no confidence gate (by default, or for the previous draft).
bool refold_applies(const CycleContext& c, const MtpCycleState& s) {
  return !c.sampled && (fastpath::mtp_batched_committed_fold_env() || fastpath::qwen_linear_throughput_mtp_enabled()) &&
         mtp_async_drafting() && mtp_lazy_verify_available() && !s.skip_state &&
         mtp_draft_mode_from_env() == MtpDraftMode::kGreedy &&
         (mtp_draft_min_confidence_from_env() == 0.0f || s.gate_x1000 == 0);
}

// Batched warm-up: the head cache is trimmed to `keep`, then the n accepted drafts with the window
// rows before them are folded in one pass into a one-layer scratch cache, whose keys and values
// are appended to the head cache. A refused trim, or a head length other than `keep` after it,
// skips the fold: the head cache lags behind.
void warm_head_cache_batched(const CycleContext& c, MtpCycleState& s, const VerifyOutcome& o, std::uint64_t keep) {
  const std::size_t n = o.n;
  if (s.head_cache.trim_to(keep) && s.head_cache.seq_len() == keep && n > 0) {
    MlxKVCache scratch = new_mtp_draft_cache(1);
    const std::uint64_t base = saturating_add_u64(keep, s.head_cache.position_offset());
    mtp_warmup_cache_kv_batched(*c.weights.mtp, window_rows(c, *o.window_hidden, n),
                                std::span<const std::uint32_t>(o.emitted).first(n), c.weights, scratch, c.config,
                                static_cast<std::size_t>(base));
    if (const std::optional<KvPair> kv = scratch.logical_layer_kv(0)) {
      (void)s.head_cache.append_with_retained_window(0, kv->k, kv->v, false, 0);
      s.head_cache.advance(n);
    }
  }
  s.head_committed = s.head_cache.seq_len();
}

}  // namespace

bool fold_head_cache(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& verified,
                     const VerifyOutcome& o, std::size_t agreed, MtpCycleTimings& timings) {
  const std::size_t k = verified.tokens.size();
  const std::uint64_t len = s.head_cache.seq_len();
  // The head positions of the committed tokens before this cycle's draft: all but the K - 1
  // speculative steps of the draft (a pure draft has K >= 1).
  const bool fold = c.hybrid && pure_mtp_draft(verified.sources, s.request_depth_limit()) &&
                    (fastpath::mtp_refold_accepted_history_env() || fastpath::qwen_linear_throughput_mtp_enabled()) &&
                    c.weights.mtp != nullptr && s.qwen_head && o.window_hidden.has_value() && len + 1 >= k;
  if (fold) {
    const std::uint64_t keep = len + 1 - k;
    if (refold_applies(c, s)) {
      const auto t_refold = Clock::now();
      const std::size_t depth = preview_mtp_next_depth(s, verified.sources, agreed, o.n);
      auto next = mtp_refold_committed_draft_greedy_async(
          c.weights, c.config, window_rows(c, *o.window_hidden, o.n + 1), o.emitted, s.head_cache, keep, depth);
      if (next) {
        s.head_committed = s.head_cache.seq_len();
        s.pending = PendingMtpProposal{};
        s.pending.sources.assign(next->size(), DraftSource::Mtp);
        s.pending.lazy_tokens = std::move(next);
        add_capped_u32(s.refold_drafts, 1);
        timings.draft_us = saturating_us(t_refold);
        timings.mtp_proposer_us = timings.draft_us;
        return true;
      }
    }
    // The refold takes effect only when it folds. One that returns none (more committed rows than
    // its previewed depth can fold, or a refused trim) leaves the head cache untouched, so the
    // batched warm-up folds the committed rows instead. Left unfolded, the head cache would stay
    // behind the committed positions for the rest of the request: every later draft would run
    // the head at rotary positions that no longer match the target's, and its cache length would
    // no longer tell which positions it holds (the rollback arithmetic would trim wrong rows).
    warm_head_cache_batched(c, s, o, keep);
    return false;
  }
  if (o.n < k) {
    const std::uint64_t rejected = k - o.n;
    s.head_committed = s.head_committed > rejected ? s.head_committed - rejected : 0;
    if (s.head_cache.seq_len() > s.head_committed && !s.head_cache.trim_to(s.head_committed)) {
      ZO_WARN("zo_mlx::mtp", "MTP head cache trim refused; draft quality may degrade new_mtp_len={}", s.head_committed);
    }
  }
  return false;
}

void prepare_next_proposal(const CycleContext& c, const MlxKVCache& cache, MtpCycleState& s, const VerifyOutcome& o,
                           const MtpNgramStackSettings& stacking, bool refolded, MtpCycleTimings& timings) {
  if (s.mtp_off) {
    timings.draft_us = 0;
    timings.mtp_proposer_us = 0;
    return;
  }
  // The refold drafted the proposal already (its time is the cycle's draft time).
  if (refolded) return;
  auto t_draft = Clock::now();
  const bool head =
      s.request_depth_limit() > 0 && (c.weights.mtp || glm_mtp_head(c.weights) || c.family_head != nullptr);
  if (s.drafter) {
    timings.draft_us =
        s.drafter->hooks->propose(c.weights, c.config, cache, s, o.emitted.back(), o.next_hidden, c.request);
    timings.assistant_proposer_us = timings.draft_us;
    return;
  }
  const bool thinking = thinking_after(c.request, o.emitted);
  MtpNgramProposal ngram = propose_stacked_ngram(c, s, stacking, o.emitted, thinking, timings);
  const std::size_t g = ngram.tokens.size();
  const bool ngram_only = g > 0 && (g >= s.chosen_depth || !head);
  const bool drafting = head && !ngram_only && (s.chosen_depth > 0 || g > 0);
  if (drafting) {
    draft_next(c.weights, c.config, s, o.next_hidden, o.emitted.back(), c.target_temperature, thinking,
               std::move(ngram));
  } else if (ngram_only) {
    propose_ngram_only(s, std::move(ngram), head_fallback_temperature(c.weights, s, c.target_temperature, thinking),
                       stacking.ngram_cache_preserved);
  }
  timings.draft_us = saturating_us(t_draft);
  timings.mtp_proposer_us = drafting ? timings.draft_us : 0;
}

// Skip mode: a cycle that prepared no draft keeps its verify's last logits row, its argmax and its
// hidden row for the next cycle (not with exact replay).
void keep_verify_row_for_skip(const CycleContext& c, MtpCycleState& s, VerifyOutcome& o) {
  if (s.skip_state && !s.mtp_off && s.pending.empty() && c.head_drafts && o.carry_logits && o.carry_argmax &&
      !fastpath::mtp_linear_exact_replay_enabled()) {
    s.carried_logits = std::move(*o.carry_logits);
    s.carried_argmax = std::move(*o.carry_argmax);
    s.carried_hidden = o.next_hidden;
    mlx_sys::async_eval({&*s.carried_logits, &*s.carried_argmax, &*s.carried_hidden});
  }
}

}  // namespace zo::model
