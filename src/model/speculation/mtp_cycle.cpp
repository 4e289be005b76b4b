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
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/layers/utils.h"
#include "model/linear_attention/replay.h"
#include "model/sampling/gpu_sampler.h"
#include "model/speculation/glm_mtp_head.h"
#include "model/speculation/mtp_acceptance.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/speculation/qwen_compiled_verify.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t saturating_us(Clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  return us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, UINT32_MAX));
}

void add_capped_u32(std::uint32_t& counter, std::uint64_t by) { counter = saturating_add(counter, by); }

// Row r of a post-norm hidden tensor [1, T, width] as [1, 1, width].
MlxArray slice_post_norm_hidden(const MlxArray& post_norm, int32_t r, int32_t width) {
  return ops::slice(post_norm, {0, r, 0}, {1, r + 1, width}, {1, 1, 1});
}

// One plain greedy decode step with `primary` on a clone of the cache, timed from its start to
// the read-back of its token; the request's own cache is untouched.
std::uint32_t measure_mtp_direct_probe(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                                       std::uint32_t primary) {
  MlxKVCache probe = cache.clone();
  std::vector<const MlxArray*> refs = probe.collect_eval_refs();
  if (!refs.empty()) mlx_sys::eval(refs);
  const auto t0 = Clock::now();
  forward::WindowForward wf = forward::forward_all_positions_with_post_norm_greedy(
      config, weights, std::span<const std::uint32_t>(&primary, 1), probe, probe.seq_len());
  MlxArray token = ops::astype(ops::argmax(ops::reshape(wf.logits, {1, -1})), mlx_sys::MlxDtype::Uint32);
  mlx_sys::eval({&token});
  (void)token.first_u32_unchecked();
  return saturating_us(t0);
}

// Longest draft whose verify opens the linear prefix capture for a rollback by replay.
constexpr std::size_t kMtpLinearCaptureDepth = 3;

// Asynchronous drafting (ZO_MLX_MTP_ASYNC_DRAFT, on under throughput MTP) and what the lazy
// drafts need from the verify: exact projections or a rollback by projected replay.
bool mtp_async_drafting() { return fastpath::mtp_async_draft_env() || fastpath::qwen_linear_throughput_mtp_enabled(); }
bool mtp_lazy_verify_available() {
  return fastpath::qwen_linear_mtp_exact_active() || fastpath::mtp_linear_projected_replay_enabled();
}

// A draft of the head alone, within the depth limit.
bool pure_mtp_draft(std::span<const DraftSource> sources, std::size_t depth_limit) {
  bool pure = !sources.empty() && sources.size() - 1 < depth_limit;
  for (DraftSource src : sources) pure = pure && src == DraftSource::kMtp;
  return pure;
}

// The per-depth drafted and accepted counts the conservative depth rule reads.
MtpConservativeStats conservative_stats_of(const MtpTelemetry& t) {
  return MtpConservativeStats{t.drafted_depth0, t.accepted_depth0, t.drafted_depth1, t.accepted_depth1};
}

// Runs the committed window rows on the live cache again: the rollback that always works. The
// rows are written at the cache's length, over whatever its attention layers hold there (the
// verified rows of a rebound cache); a rebound cache then gives back the paged blocks past the
// committed rows.
void recompute_committed_prefix(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                std::span<const std::uint32_t> rows, bool rebound) {
  (void)forward::forward_all_positions_with_post_norm_greedy(config, weights, rows, cache, cache.seq_len());
  cache.advance(rows.size());
  if (rebound) cache.drop_rows_past_length();
  std::vector<const MlxArray*> refs = cache.collect_eval_refs();
  if (!refs.empty()) mlx_sys::eval(refs);
}

// Leaves `cache` holding the committed positions after a verify of `window` on its clone
// `verify` of which n drafts were accepted: the clone is adopted when everything was accepted,
// or after its linear-attention layers replayed the n + 1 committed rows from the stashes of the
// capture and its attention layers were trimmed; otherwise (no capture, a replay or trim that
// fails) the committed rows run again on the live cache, also when its attention layers were
// rebound to the clone's (`rebound`).
void rollback_linear(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache, MlxKVCache verify,
                     bool capture, bool rebound, std::span<const std::uint32_t> window, std::size_t n) {
  const std::size_t k = window.size() - 1;
  const std::uint64_t keep = cache.seq_len() + n + 1;
  bool adopt = n == k;
  if (!adopt && capture) {
    adopt = true;
    for (std::size_t il = 0; il < weights.layers.size() && adopt; ++il) {
      if (!weights.layers[il].linear_attention) continue;
      adopt =
          linear_attention::replay_linear_attention_mtp_prefix(config, weights.layers[il], cache, verify, il, n + 1);
    }
    adopt = adopt && verify.trim_to(keep);
  }
  if (adopt) {
    verify.clear_linear_prefix_checkpoint();
    std::vector<const MlxArray*> refs = verify.collect_eval_refs();
    if (!refs.empty()) mlx_sys::eval(refs);
    cache = std::move(verify);
    return;
  }
  // The live cache becomes the only holder of the buffers and blocks it shares with the clone
  // (all its attention layers after a rebind), so the recompute writes them in place.
  verify.reset();
  recompute_committed_prefix(weights, config, cache, window.first(n + 1), rebound);
}

// The draft-side temperature of a proposal without its own: the head's recommended one.
float head_fallback_temperature(const ModelWeights& weights, float min_confidence) {
  if (weights.mtp)
    return weights.mtp->draft_sampling.temperature > 0.0f ? weights.mtp->draft_sampling.temperature : 1.0f;
  if (const GlmMtpWeights* glm = glm_mtp_head(weights)) {
    const float t = glm->sampler_hints.temperature;
    if (t > 0.0f && (mtp_draft_mode() == MtpDraftMode::kStochastic || min_confidence <= 0.0f)) return t;
  }
  return 1.0f;
}

// Records the cycle's route kind and acceptance kind, counting switches after the first.
void note_kinds(MtpCycleState& s, std::uint8_t route_kind, std::uint8_t acceptance_kind) {
  s.route_kind = route_kind;
  s.telemetry.note_kinds(route_kind, acceptance_kind);
}

// Automatic optimism of a Qwen-style head: on once the head's measured acceptance reaches 99 %
// over enough samples, off again while it is below the deactivation threshold.
void update_auto_optimism(MtpCycleState& s) {
  const MtpTelemetry& t = s.telemetry;
  if (!s.auto_optimistic && t.mtp_only_accept_rate_ewma >= 0.99f &&
      t.mtp_only_accept_rate_ewma_samples >= mtp_auto_optimistic_min_samples()) {
    s.auto_optimistic = 1;
  }
  if (s.auto_optimistic && t.mtp_only_accept_rate_ewma < mtp_auto_optimistic_deactivate_threshold()) {
    s.auto_optimistic = 0;
  }
}

// Turns MTP off for the rest of the request: the proposal is discarded and the head cache
// released at once, since nothing drafts again for the request.
void switch_mtp_off(MtpCycleState& s) {
  s.mtp_off = 1;
  s.reset_head();
}

// Brings the head cache to the committed rows: the speculative positions of the last draft are
// trimmed, then the committed rows are folded in; with `keep_last` the last row is left to the
// next draft, whose first step folds it.
void fold_committed_rows(const ModelWeights& weights, const ModelConfig& config, MtpCycleState& s,
                         const MlxArray& post_norm, std::span<const std::uint32_t> tokens, bool keep_last) {
  const int32_t width = static_cast<int32_t>(config.hidden_size);
  if (s.head_cache.seq_len() > s.head_committed && !s.head_cache.trim_to(s.head_committed)) {
    ZO_WARN("zo_mlx::mtp", "MTP head cache trim refused; draft quality may degrade new_mtp_len={}", s.head_committed);
    s.head_committed = s.head_cache.seq_len();
  }
  const std::size_t rows = tokens.size() - (keep_last ? 1 : 0);
  if (rows == 0) return;
  if (weights.mtp) {
    MlxArray before = ops::slice(post_norm, {0, 0, 0}, {1, static_cast<int32_t>(rows), width}, {1, 1, 1});
    const std::uint64_t base = s.head_cache.seq_len() + s.head_cache.position_offset();
    (void)mtp_fold_committed_last_row(*weights.mtp, before, tokens.first(rows), weights, s.head_cache, config, base);
  } else if (glm_mtp_head(weights)) {
    for (std::size_t j = 0; j < rows; ++j) {
      MlxArray row = slice_post_norm_hidden(post_norm, static_cast<int32_t>(j), width);
      const std::uint32_t t = tokens[j];
      (void)glm_mtp_head_forward(*glm_mtp_head(weights), row,
                                 forward::token_ids_array(std::span<const std::uint32_t>(&t, 1)), weights, s.head_cache,
                                 config);
    }
  }
  s.head_committed = s.head_cache.seq_len();
}

// The draft-confidence gate for the next draft (the state's fixed gate when it has one).
float resolve_next_gate(MtpCycleState& s, float temperature) {
  float c = 0.0f;
  if (s.min_confidence) {
    s.gate_source = MtpGateSource::kEnvExplicit;
    c = *s.min_confidence;
  } else {
    const std::optional<float> forced = mtp_optimistic_draft_min_confidence_override();
    const MtpGate g =
        resolve_mtp_gate(s.adaptive_gate.adaptive_threshold(), forced.has_value(), s.qwen_head && s.model_zero_gate,
                         temperature, forced.value_or(0.0f), mtp_draft_min_confidence_explicit(),
                         effective_speculation_profile(), adaptive_gate_enabled_from_env());
    s.gate_source = g.source;
    c = g.threshold;
  }
  c = std::clamp(c, 0.0f, 1.0f);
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
      min_confidence <= 0.0f && !s.skip_state && mtp_draft_mode() == MtpDraftMode::kGreedy) {
    if (auto lazy = mtp_draft_tokens_greedy_async(weights, config, last_row, last_token, s.head_cache, depth)) {
      s.head_committed = std::min<std::uint64_t>(s.head_committed + 1, s.head_cache.seq_len());
      s.pending = PendingMtpProposal{};
      s.pending.sources.assign(lazy->size(), DraftSource::kMtp);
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
    next_temperature = head_fallback_temperature(weights, min_confidence);
  } else if (const families::DraftHeadHooks* own = s.family_head) {
    next_temperature = own->draft_temperature(mtp_draft_mode(), temperature, thinking);
    d = own->draft(weights, config, hidden, token, s.head_cache, depth, min_confidence, next_temperature);
  }
  // The first head step folded the last committed row (unless the gate cut the whole draft);
  // the rest are speculative.
  s.head_committed = std::min<std::uint64_t>(s.head_committed + 1, s.head_cache.seq_len());
  PendingMtpProposal& p = s.pending;
  const std::size_t t = d.tokens.size();
  p.tokens = std::move(ngram.tokens);
  p.tokens.insert(p.tokens.end(), d.tokens.begin(), d.tokens.end());
  p.sources.assign(g, DraftSource::kNgram);
  p.sources.resize(g + t, g > 0 ? DraftSource::kStackedMtp : DraftSource::kMtp);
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
// positions shifted past the n-gram tokens, or is dropped to be rebuilt from the next fold.
void propose_ngram_only(MtpCycleState& s, MtpNgramProposal ngram, float temperature, bool cache_preserved) {
  PendingMtpProposal& p = s.pending;
  const std::size_t g = ngram.tokens.size();
  if (cache_preserved) {
    s.head_cache.set_position_offset(s.head_cache.position_offset() + g);
  } else {
    s.head_cache = MlxKVCache(s.head_cache_layers);
    s.head_committed = 0;
  }
  p.tokens = std::move(ngram.tokens);
  p.sources.assign(g, DraftSource::kNgram);
  p.logprobs = std::move(ngram.log_probs);
  p.distributions.clear();
  p.lazy_tokens.reset();
  p.has_next_draft_temperature = !p.logprobs.empty();
  p.next_draft_temperature = temperature;
  p.ngram_policy = ngram.policy;
  add_capped_u32(s.telemetry.ngram_skipped_mtp_steps, 1);
  add_capped_u32(s.telemetry.ngram_skipped_mtp_tokens, g);
}

// The process-wide stacking settings with the runner's facts of this state.
MtpNgramStackSettings stack_settings_for(const MtpCycleState& s, const ModelConfig& config, bool stacking_off) {
  MtpNgramStackSettings out = MtpNgramStackSettings::from_env();
  out.runner_max_depth = s.depth_limit;
  out.linear_attention = config.linear_attention.has_value();
  out.runner_stacking_off = stacking_off;
  return out;
}

}  // namespace

MtpCycleState MtpCycleState::for_head(const ModelWeights& weights, const ModelConfig* config) {
  MtpCycleState s;
  if (weights.mtp) s.depth_limit = weights.mtp->max_depth;
  if (const GlmMtpWeights* glm = glm_mtp_head(weights)) s.depth_limit = glm->max_depth;
  s.family_head = families::family_modules_of(weights).draft_head(weights);
  if (const families::DraftHeadHooks* own = s.family_head) {
    s.head_cache_layers = own->head_cache_layers(weights);
    s.depth_limit = own->depth_limit(weights, config);
  }
  s.qwen_head = weights.mtp != nullptr && glm_mtp_head(weights) == nullptr;
  s.skip_state = mtp_skip_state_from_env();
  s.start_request({});
  return s;
}

MtpCycleState MtpCycleState::for_drafter(std::shared_ptr<const families::AttachedDrafter> drafter) {
  MtpCycleState s;
  s.depth_limit = drafter ? drafter->hooks->depth(*drafter) : 0;
  s.drafter = std::move(drafter);
  s.start_request({});
  return s;
}

void MtpCycleState::start_request(const MtpCycleRequestStart& start) {
  MtpRequestStart r;
  r.runner_depth_limit = depth_limit;
  r.cost_depth_runner_flag = cost_depth_runner_flag;
  r.qwen_head_loaded = qwen_head;
  r.fixed_depth_set = fastpath::mtp_fixed_draft_depth().has_value();
  r.profitability.runner_depth_limit = depth_limit;
  r.profitability.throughput_profitability =
      fastpath::mtp_profitability_throughput_enabled() && fastpath::qwen_linear_throughput_mtp_enabled();
  r.profitability.mtp_eligible = qwen_head;
  r.profitability.max_output_tokens = start.max_output_tokens;
  r.temperature = start.temperature;
  reset_mtp_request_state(*this, r);
  head_cache = MlxKVCache(head_cache_layers);
  head_committed = 0;
  gate_x1000 = 0;
  gate_source = MtpGateSource::kBuiltIn;
  ngram_stack = MtpNgramStackState{};
  assistant_counters = Gemma4AssistantCounters{};
  assistant_cycle_guard = false;
  // The attached drafter drafts at its full depth from the first proposal on.
  if (drafter) chosen_depth = depth_limit;
}

void MtpCycleState::reset_head() {
  clear_pending_mtp_proposal(*this);
  head_cache = MlxKVCache(head_cache_layers);
  head_committed = 0;
}

void run_mtp_direct_probes(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                           MtpCycleState& s, std::uint32_t primary) {
  if (!s.mtp_off && s.cost_depth.direct_probe_due()) {
    s.cost_depth.record_direct_probe(measure_mtp_direct_probe(weights, config, cache, primary));
  } else if (!s.mtp_off && s.profitability.direct_probe_due()) {
    s.profitability.record_direct_probe(measure_mtp_direct_probe(weights, config, cache, primary));
  }
}

void choose_mtp_next_depth(MtpCycleState& s, std::span<const DraftSource> sources, std::size_t agreed, bool early_phase,
                           bool conservative_stats) {
  const std::size_t k = sources.size();
  MtpAdaptiveDepthInputs depth_in = mtp_adaptive_depth_inputs(static_cast<std::size_t>(s.chosen_depth), s.depth_limit,
                                                              k, agreed, s.consecutive_missed_cycles);
  depth_in.early_phase = early_phase;
  if (conservative_stats) depth_in.conservative_stats = conservative_stats_of(s.telemetry);
  const MtpAdaptiveDepth adaptive = mtp_next_adaptive_depth(depth_in);
  if (adaptive.conservative_decision && !(s.cost_depth.config.enabled && s.cost_depth.max_depth > 0)) {
    add_capped_u32(s.telemetry.conservative_depth_decisions, 1);
  }
  const bool pure_mtp = pure_mtp_draft(sources, s.depth_limit);
  const std::size_t depth =
      mtp_cost_depth_cycle_depth(s.cost_depth, adaptive.depth, k, agreed, pure_mtp,
                                 s.decode_steps_since_depth_call == 1, depth_in.fixed_depth.has_value());
  s.decode_steps_since_depth_call = 0;
  if (s.cost_depth.parked) {
    switch_mtp_off(s);
  } else {
    s.chosen_depth = depth;
  }
  if (agreed > 0) {
    s.consecutive_missed_cycles = 0;
  } else if (k > 0) {
    add_capped_u32(s.consecutive_missed_cycles, 1);
  }
}

void apply_mtp_remaining_and_bypass(MtpCycleState& s, const MtpCycleRequest& request, std::size_t emitted) {
  const std::uint32_t min_remaining = mtp_min_remaining_tokens();
  if (!s.mtp_off && request.generated && request.max_output_tokens && min_remaining != 0) {
    const std::uint64_t done = std::uint64_t{*request.generated} + emitted;
    const std::uint64_t left = *request.max_output_tokens > done ? *request.max_output_tokens - done : 0;
    if (left < min_remaining) {
      add_capped_u32(s.telemetry.short_budget_bypass_steps, 1);
      const std::optional<NgramDraftPolicy> policy = s.pending.ngram_policy;
      switch_mtp_off(s);
      s.pending.ngram_policy = policy;
    }
  }
  const MtpTelemetry& tel = s.telemetry;
  if (!s.mtp_off && !(s.cost_depth.config.enabled && s.cost_depth.max_depth > 0) &&
      !fastpath::qwen_linear_throughput_mtp_enabled() && mtp_bypass_threshold() > 0.0f &&
      tel.mtp_only_accept_rate_ewma_samples >= mtp_bypass_min_samples() &&
      tel.mtp_only_accept_rate_ewma < mtp_bypass_threshold()) {
    switch_mtp_off(s);
  }
}

void account_mtp_cycle_profitability(MtpCycleState& s, std::uint32_t wall_us, std::size_t emitted) {
  if (!s.mtp_off && emitted > 0) {
    const std::uint32_t wall = std::max<std::uint32_t>(wall_us, 1);
    if (s.profitability.account_round(wall, static_cast<std::uint32_t>(std::min<std::size_t>(emitted, UINT32_MAX)))) {
      switch_mtp_off(s);
    }
  }
  s.profitability.snapshot_into(s.telemetry);
  s.cost_depth.snapshot_into(s.telemetry);
}

bool mtp_row_allowed(const SamplingParams& params, bool optimistic, bool target_softmax_top_k) {
  if (optimistic) return true;
  if (params.penalized() || params.min_p_active() || mtp_draft_mode() == MtpDraftMode::kStochastic) return false;
  if (params.temperature <= 0.0f) return true;
  return !target_softmax_top_k && (params.top_p >= 1.0f || params.top_k != 0);
}

namespace {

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

CycleContext cycle_context(const ModelWeights& weights, const ModelConfig& config, const MtpCycleState& s,
                           const MtpCycleRequest& request, bool sampled) {
  CycleContext c{weights, config, request};
  c.sampled = sampled;
  c.hybrid = config.linear_attention.has_value();
  c.family_head = s.family_head;
  c.head_drafts = s.depth_limit > 0 && (weights.mtp || glm_mtp_head(weights)) && c.family_head == nullptr;
  c.vocab = static_cast<std::uint32_t>(config.vocab_size);
  c.target_temperature = sampled ? request.params->temperature : 0.0f;
  c.hidden_width =
      c.family_head != nullptr ? c.family_head->hidden_width(config) : static_cast<int32_t>(config.hidden_size);
  return c;
}

// The proposal a cycle verifies. An asynchronous draft of a greedy request may stay on the device
// into the hybrid verify (`lazy`); its tokens are placeholders until the verify reads them back.
struct TakenProposal {
  PendingMtpProposal p;
  std::optional<std::vector<MlxArray>> lazy;
  bool skip_primary = false;  // drafted in skip mode: the primary token was emitted already
};

void read_lazy_draft(TakenProposal& t) {
  t.p.tokens = mtp_lazy_draft_extract(*t.lazy, t.lazy->size());
  t.lazy.reset();
}

// Takes the pending proposal and the verify rows the previous cycle kept.
//
// Skip mode: the previous cycle prepared no draft and kept the last row of its verify. Its
// argmax (for a greedy request) is the token that cycle emitted, which is this cycle's primary
// token; the head drafts from the kept hidden row with the primary token now, and the cycle
// verifies that draft behind it. The primary token itself was emitted already and is not
// emitted again. The kept row is already folded into the head cache, so the cache gives it back
// first for the draft's first step to fold it again.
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
    if (s.head_committed > 0 && s.head_cache.seq_len() == s.head_committed &&
        s.head_cache.trim_to(s.head_committed - 1)) {
      s.head_committed -= 1;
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
    t.p.sources.assign(t.lazy->size(), DraftSource::kMtp);
    t.p.tokens.assign(t.lazy->size(), 0);
    const bool keep = mtp_async_drafting() && c.hybrid && mtp_lazy_verify_available() && !c.sampled &&
                      !optimistic_switch && !s.mtp_off;
    if (!keep) read_lazy_draft(t);
  }
  t.p.sources.resize(t.p.tokens.size(), DraftSource::kMtp);
}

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
                                bool optimistic_switch) {
  const PendingMtpProposal& p = t.p;
  CycleAcceptance a;
  a.draft_temperature = p.has_next_draft_temperature
                            ? p.next_draft_temperature
                            : head_fallback_temperature(c.weights, static_cast<float>(s.gate_x1000) / 1000.0f);
  a.probability_everywhere = c.sampled || mtp_model_acceptance_mode() == MtpModelAcceptanceMode::kSampling;
  a.delta = p.distributions.empty() && mtp_draft_mode() == MtpDraftMode::kGreedy;

  const bool auto_switch = mtp_auto_optimistic_enabled_from_env();
  if (auto_switch && s.qwen_head && k > 0) update_auto_optimism(s);
  bool head_tokens_only = true;
  for (DraftSource src : p.sources) {
    head_tokens_only = head_tokens_only && (src == DraftSource::kMtp || src == DraftSource::kStackedMtp);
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
  MlxArray next_hidden;                                // the last committed position's row (next draft)
};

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

// The cache a window verifies on: a clone of the request's cache for a model with linear-attention
// layers (a recurrent state cannot be trimmed; an optimistic cycle commits the whole window, so it
// verifies in place) and for a model with a family head (its trunk's cache is never trimmed back
// past a rejected draft); else none, the cache itself.
struct VerifyClone {
  std::optional<MlxKVCache> cache;
  bool capture = false;  // the clone captures the linear prefix for a rollback by replay
  bool rebound = false;  // the live cache's attention layers are copies of the clone's
};

VerifyClone open_verify_clone(const CycleContext& c, const MlxKVCache& cache, bool optimistic, std::size_t k,
                              MtpCycleTimings& timings) {
  VerifyClone v;
  if ((c.hybrid && !optimistic) || c.family_head != nullptr) {
    const auto t_clone = Clock::now();
    v.cache.emplace(cache.clone());
    v.capture = c.hybrid && k >= 1 && k <= kMtpLinearCaptureDepth && !fastpath::mtp_linear_exact_replay_enabled();
    if (v.capture) v.cache->begin_linear_prefix_capture();
    timings.clone_us = saturating_us(t_clone);
  }
  return v;
}

// The forward over the window at `committed`: a family head's trunk rows, or the target
// verify of a hybrid window (which may run as one compiled closure), or the plain window forward.
// A draft still on the device enters as its arrays behind the primary token.
thread_local HybridVerifyForwardCounts t_hybrid_verify_forwards;

forward::WindowForward forward_verify_window(const CycleContext& c, MlxKVCache& target_cache, bool on_clone,
                                             std::uint64_t committed, std::span<const std::uint32_t> window,
                                             std::uint32_t primary, const std::optional<std::vector<MlxArray>>& lazy,
                                             std::size_t k, MtpCycleTimings& timings) {
  if (c.family_head != nullptr)
    return c.family_head->verify_window(c.config, c.weights, window, target_cache, committed);
  std::optional<fastpath::ScopedThreadFlag> target_verify;
  std::optional<forward::WholeVerifyResult> whole;
  std::optional<MlxArray> lazy_ids;
  if (lazy) {
    const MlxArray first = forward::token_ids_array(std::span<const std::uint32_t>(&primary, 1));
    std::vector<const MlxArray*> parts{&first};
    for (const MlxArray& a : *lazy) parts.push_back(&a);
    lazy_ids = ops::concatenate(parts, 0);
  }
  if (c.hybrid) {
    target_verify.emplace(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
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

// The verify's rows: logits [k + 1, vocab], the argmax of every row, and for a sampled request the
// lazy target probabilities.
struct VerifyRows {
  MlxArray logits;
  MlxArray argmax;
  std::optional<LazyTargetProbs> target;
  // Greedy acceptance counted on the device: [n, the greedy token of row n] (u32).
  std::optional<MlxArray> device_accept;
};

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
    if (src != DraftSource::kMtp) return false;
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
                            std::span<const std::uint32_t> draft, MtpCycleTimings& timings) {
  const std::size_t k = draft.size();
  WindowVerdict w;
  auto t_accept = Clock::now();
  if (rows.device_accept) {
    // A count above k is no acceptance the cycle can use: the host counts again.
    const MlxArray pair = ops::contiguous(*rows.device_accept);
    mlx_sys::eval({&pair});
    const std::span<const std::uint32_t> got = pair.data_u32();
    if (got[0] <= k) {
      w.n = got[0];
      w.candidate = got[1];
      timings.accept_us = saturating_us(t_accept);
      return w;
    }
  }
  w.host_argmax = ops::contiguous(rows.argmax);
  mlx_sys::eval({&w.host_argmax});
  std::span<const std::uint32_t> greedy_tokens = w.host_argmax.data_u32();
  if (rows.target) rows.target->extract_cpu_into(draft, s.target_probs);
  SamplingRng unused_rng = SamplingRng::from_state(1, false);
  SamplingRng& rng = c.request.rng != nullptr ? *c.request.rng : unused_rng;
  if (a.optimistic) {
    while (w.matched_prefix < k && draft[w.matched_prefix] == greedy_tokens[w.matched_prefix]) ++w.matched_prefix;
    for (std::size_t j = 0; j < k; ++j) w.matched += draft[j] == greedy_tokens[j] ? 1 : 0;
    w.n = k;
  } else {
    w.n = mtp_accept_count(draft, a.log_probs, a.kinds, rows.target ? &s.target_probs.target_probs : nullptr,
                           greedy_tokens, rng, a.probability_everywhere, mtp_ngram_acceptance_mode(),
                           a.draft_temperature, c.target_temperature)
              .accepted;
  }
  if (c.sampled && a.delta && w.n < k) {
    w.correction = sample_exact_mtp_delta_rejection_correction(rows.logits, w.n, c.vocab, *c.request.params, draft[w.n],
                                                               *c.request.rng);
  }
  timings.accept_us = saturating_us(t_accept);
  return w;
}

// Commits the window, then rolls back past the first rejected position.
void commit_verified_window(const CycleContext& c, MlxKVCache& cache, VerifyClone& clone,
                            std::span<const std::uint32_t> window, std::uint64_t committed, std::size_t n,
                            MtpCycleTimings& timings) {
  const std::size_t k = window.size() - 1;
  auto t_rollback = Clock::now();
  if (c.family_head != nullptr) {
    // All accepted: the clone is the cache; else the committed rows run again on the live cache.
    clone.cache->advance(k + 1);
    if (n == k) {
      cache = std::move(*clone.cache);
    } else {
      c.family_head->replay(c.config, c.weights, window.first(n + 1), cache, committed);
      cache.advance(n + 1);
      std::vector<const MlxArray*> live = cache.collect_eval_refs();
      if (!live.empty()) mlx_sys::eval(live);
    }
  } else if (clone.cache) {
    clone.cache->advance(k + 1);
    rollback_linear(c.weights, c.config, cache, std::move(*clone.cache), clone.capture, clone.rebound, window, n);
  } else {
    cache.advance(k + 1);
    if (n < k && !cache.trim_to(committed + n + 1)) {
      ZO_ERROR("zo_mlx::mtp", "speculative rollback trim refused by rotated KV ring committed_len={}",
               committed + n + 1);
    }
  }
  timings.rollback_us = saturating_us(t_rollback);
}

// The emitted tokens: the accepted drafts, then the target's own token at position n.
std::vector<std::uint32_t> emit_verified_tokens(const CycleContext& c, MtpCycleState& s, const CycleAcceptance& a,
                                                const VerifyRows& rows, const WindowVerdict& w,
                                                std::span<const std::uint32_t> draft, MtpCycleTimings& timings) {
  const std::size_t k = draft.size();
  const std::size_t n = w.n;
  std::vector<std::uint32_t> emitted;
  auto t_tail = Clock::now();
  emitted.reserve(n + 1);
  emitted.insert(emitted.end(), draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(n));
  if (!c.sampled) {
    emitted.push_back(w.candidate ? *w.candidate : w.host_argmax.data_u32()[n]);
  } else if (w.correction) {
    emitted.push_back(*w.correction);
    s.telemetry.residual_correction_tokens = saturating_add(s.telemetry.residual_correction_tokens, 1);
  } else {
    if (a.delta && n < k) {
      // The correction could not be drawn: the row is sampled plainly, as a plain decode would.
      MtpTelemetry& t = s.telemetry;
      if (t.correctness_mode == 0) {
        t.correctness_mode = 4;
      } else if (t.correctness_mode != 4) {
        t.correctness_mode_conflicts = saturating_add(t.correctness_mode_conflicts, 1);
      }
      t.direct_fallback_steps = saturating_add(t.direct_fallback_steps, 1);
    }
    MlxArray row = ops::slice(rows.logits, {static_cast<int32_t>(n), 0}, {static_cast<int32_t>(n) + 1, -1}, {1, 1});
    row = ops::reshape(row, {-1});
    emitted.push_back(sample_token(row, *c.request.params, {}, *c.request.rng, *c.request.buffers));
  }
  timings.tail_sample_us = saturating_us(t_tail);
  return emitted;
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
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact_scope;
  if (c.hybrid) exact_scope.emplace(fastpath::qwen_linear_mtp_exact_env_override().value_or(true));
  VerifyClone clone = open_verify_clone(c, cache, a.optimistic, k, timings);
  MlxKVCache& target_cache = clone.cache ? *clone.cache : cache;

  auto t_forward = Clock::now();
  forward::WindowForward wf =
      forward_verify_window(c, target_cache, clone.cache.has_value(), committed, window, primary, t.lazy, k, timings);
  const int32_t rows_n = static_cast<int32_t>(k + 1);
  VerifyRows rows;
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

  const WindowVerdict w = accept_window(c, s, a, rows, draft, timings);
  commit_verified_window(c, cache, clone, window, committed, w.n, timings);
  VerifyOutcome o;
  o.n = w.n;
  o.matched_prefix = w.matched_prefix;
  o.matched = w.matched;
  o.emitted = emit_verified_tokens(c, s, a, rows, w, draft, timings);
  const int32_t row_n = static_cast<int32_t>(w.n);
  o.carry_logits = rows_n == 1 ? rows.logits : ops::slice(rows.logits, {row_n, 0}, {row_n + 1, -1}, {1, 1});
  o.carry_argmax = ops::slice(rows.argmax, {row_n}, {row_n + 1}, {1});
  o.next_hidden = slice_post_norm_hidden(wf.post_norm, row_n, c.hidden_width);
  o.window_hidden = std::move(wf.post_norm);
  return o;
}

// The head cache of a family head loses the positions of the rejected drafts at once.
void drop_rejected_head_rows(MtpCycleState& s, std::size_t rejected) {
  s.head_committed -= std::min<std::uint64_t>(s.head_committed, rejected);
  if (s.head_cache.seq_len() > s.head_committed && !s.head_cache.trim_to(s.head_committed)) {
    ZO_WARN("zo_mlx::mtp", "MTP head cache trim refused; draft quality may degrade new_mtp_len={}", s.head_committed);
  }
}

// Telemetry of the cycle, the n-gram part's feedback, then the emitted tokens are observed.
// Returns how many n-gram tokens the verified draft held.
std::size_t record_cycle_feedback(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& p,
                                  const CycleAcceptance& a, const VerifyOutcome& o,
                                  const MtpNgramStackSettings& stacking, const MtpCycleTimings& timings) {
  const std::size_t k = p.tokens.size();
  std::size_t ngram_tokens = 0;
  if (k > 0) {
    std::size_t model_accepted = 0;
    for (std::size_t j = 0; j < o.n; ++j) model_accepted += p.sources[j] != DraftSource::kNgram ? 1 : 0;
    if (a.optimistic) model_accepted = o.matched;
    for (DraftSource src : p.sources) ngram_tokens += src == DraftSource::kNgram ? 1 : 0;
    s.telemetry.record_step(k, o.n, p.sources, a.auto_only, o.matched_prefix, model_accepted);
    count_gemma4_assistant_verify(s.assistant_counters, p.sources, o.n, timings.verify_forward_us,
                                  timings.verify_eval_us);
    if (c.request.ngram_table != nullptr && p.sources.front() == DraftSource::kNgram) {
      record_mtp_ngram_feedback(s.ngram_stack, s.telemetry, *c.request.ngram_table, stacking, p.tokens, p.sources, o.n,
                                p.ngram_policy);
    }
  }
  if (c.request.ngram_table != nullptr) {
    for (std::uint32_t t : o.emitted) c.request.ngram_table->observe(t, false);
  }
  return ngram_tokens;
}

// The controllers after the verify: the depth for the next cycle (from the drafts the target
// agreed with when the cycle was optimistic only by automatic optimism), the adaptive confidence
// gate, then the minimum remaining tokens and the acceptance bypass.
void steer_next_cycle(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& p, const CycleAcceptance& a,
                      const VerifyOutcome& o, bool qwen_hybrid) {
  const std::size_t k = p.tokens.size();
  const std::size_t agreed = a.auto_only ? o.matched_prefix : o.n;
  const MtpTelemetry& tel = s.telemetry;
  choose_mtp_next_depth(s, p.sources, agreed, false, qwen_hybrid);
  update_mtp_adaptive_gate(
      s.adaptive_gate,
      MtpAdaptiveGateUpdate{static_cast<std::size_t>(s.chosen_depth), s.mtp_off != 0, s.auto_optimistic != 0, k,
                            p.logprobs, tel.mtp_only_accept_rate_ewma, tel.mtp_only_accept_rate_ewma_samples},
      MtpAdaptiveGateSettings::from_env());
  apply_mtp_remaining_and_bypass(s, c.request, o.emitted.size());
}

// The thinking state after the emitted tokens.
bool thinking_after(const MtpCycleRequest& request, std::span<const std::uint32_t> emitted) {
  bool thinking = request.inside_thinking;
  if (request.think_start) {
    for (std::uint32_t t : emitted) {
      if (t == *request.think_start) thinking = true;
      if (request.think_end && t == *request.think_end) thinking = false;
    }
  }
  return thinking;
}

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

// After a pure head draft of a greedy request on a hybrid model, the head cache is trimmed back to
// its committed rows and the rows this cycle committed are folded in, with the next draft, in one
// asynchronous call. False when the refold does not apply or declines.
bool try_refold_committed_draft(const CycleContext& c, MtpCycleState& s, const PendingMtpProposal& verified,
                                const VerifyOutcome& o, bool qwen_hybrid) {
  if (!(qwen_hybrid && o.window_hidden && !c.sampled && pure_mtp_draft(verified.sources, s.depth_limit) &&
        (fastpath::mtp_refold_accepted_history_env() || fastpath::qwen_linear_throughput_mtp_enabled()) &&
        (fastpath::mtp_batched_committed_fold_env() || fastpath::qwen_linear_throughput_mtp_enabled()) &&
        mtp_async_drafting() && mtp_lazy_verify_available() && !s.skip_state &&
        mtp_draft_mode() == MtpDraftMode::kGreedy &&
        (mtp_draft_min_confidence_from_env() <= 0.0f || s.gate_x1000 == 0))) {
    return false;
  }
  const std::uint64_t keep = s.head_committed;
  const int32_t rows = static_cast<int32_t>(o.emitted.size());
  MlxArray committed_rows = ops::slice(*o.window_hidden, {0, 0, 0}, {1, rows, c.hidden_width}, {1, 1, 1});
  auto next = mtp_refold_committed_draft_greedy_async(c.weights, c.config, committed_rows, o.emitted, s.head_cache,
                                                      keep, static_cast<std::size_t>(s.chosen_depth));
  if (!next) return false;
  s.head_committed = keep + o.emitted.size();
  s.pending = PendingMtpProposal{};
  s.pending.sources.assign(next->size(), DraftSource::kMtp);
  s.pending.lazy_tokens = std::move(next);
  add_capped_u32(s.refold_drafts, 1);
  return true;
}

// Head cache and next draft: the committed rows are folded into the head cache (the last one by
// the next draft's first step), then the head drafts from the last committed row, behind n-gram
// tokens that may open it; or the attached assistant drafts.
void prepare_next_proposal(const CycleContext& c, const MlxKVCache& cache, MtpCycleState& s,
                           const PendingMtpProposal& verified, const VerifyOutcome& o,
                           const MtpNgramStackSettings& stacking, bool qwen_hybrid, MtpCycleTimings& timings) {
  auto t_draft = Clock::now();
  const bool head = s.depth_limit > 0 && (c.weights.mtp || glm_mtp_head(c.weights) || c.family_head != nullptr);
  if (s.mtp_off) return;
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
  const bool refolded = drafting && g == 0 && try_refold_committed_draft(c, s, verified, o, qwen_hybrid);
  if (head && !refolded) {
    fold_committed_rows(c.weights, c.config, s, o.window_hidden ? *o.window_hidden : o.next_hidden, o.emitted,
                        drafting);
  }
  if (drafting && !refolded) {
    draft_next(c.weights, c.config, s, o.next_hidden, o.emitted.back(), c.target_temperature, thinking,
               std::move(ngram));
  } else if (ngram_only) {
    propose_ngram_only(s, std::move(ngram), head_fallback_temperature(c.weights, s.gate_x1000 / 1000.0f),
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

}  // namespace

std::vector<std::uint32_t> run_mtp_decode(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                          MtpCycleState& s, std::uint32_t primary, const MtpCycleRequest& request) {
  const bool sampled = request.params != nullptr && request.params->temperature > 0.0f && request.rng != nullptr &&
                       request.buffers != nullptr;
  if (s.drafter && !sampled) return s.drafter->hooks->greedy_cycle(weights, config, cache, s, primary, request);
  const CycleContext c = cycle_context(weights, config, s, request, sampled);
  MtpCycleTimings timings;

  run_mtp_direct_probes(weights, config, cache, s, primary);
  const auto cycle_start = Clock::now();

  TakenProposal taken = take_pending_proposal(c, s, primary);
  const bool optimistic_switch = mtp_optimistic_from_env();
  settle_lazy_draft(c, s, taken, optimistic_switch);
  const PendingMtpProposal& p = taken.p;
  const std::size_t k = p.tokens.size();
  const CycleAcceptance a = plan_acceptance(c, s, taken, k, optimistic_switch);

  std::vector<std::uint32_t> window;
  window.reserve(k + 1);
  window.push_back(primary);
  window.insert(window.end(), p.tokens.begin(), p.tokens.end());

  VerifyOutcome o =
      c.family_head != nullptr && !sampled && mtp_model_acceptance_mode() == MtpModelAcceptanceMode::kDefault
          ? verify_family_head_sequentially(c, cache, primary, p.tokens, timings)
          : verify_by_window_forward(c, cache, s, a, taken, window, timings);
  if (c.family_head != nullptr && o.n < k) drop_rejected_head_rows(s, k - o.n);

  const MtpNgramStackSettings stacking =
      request.stacking != nullptr ? *request.stacking : stack_settings_for(s, config, request.stacking_off);
  const std::size_t ngram_tokens = record_cycle_feedback(c, s, p, a, o, stacking, timings);
  const bool qwen_hybrid = c.hybrid && s.qwen_head && weights.mtp != nullptr;
  steer_next_cycle(c, s, p, a, o, qwen_hybrid);
  prepare_next_proposal(c, cache, s, p, o, stacking, qwen_hybrid, timings);
  keep_verify_row_for_skip(c, s, o);

  // Profitability and timings; a cycle whose draft came from the kept row is not a round.
  const std::vector<std::uint32_t>& emitted = o.emitted;
  account_mtp_cycle_profitability(s, saturating_us(cycle_start), taken.skip_primary ? 0 : emitted.size());
  timings.verify_tokens = static_cast<std::uint32_t>(k + 1);
  timings.emitted_tokens = static_cast<std::uint32_t>(emitted.size());
  timings.submitted_ngram_tokens = static_cast<std::uint32_t>(ngram_tokens);
  s.telemetry.record_timings(timings);
  if (request.generated && request.max_output_tokens &&
      std::uint64_t{*request.generated} + emitted.size() >= *request.max_output_tokens &&
      base::env_var("ZO_MLX_MTP_DEBUG_FINAL_SUMMARY").has_value()) {
    std::fputs(mtp_final_summary_line(s.telemetry).c_str(), stderr);
  }
  return std::move(o.emitted);
}

std::string mtp_final_summary_line(const MtpTelemetry& t) {
  auto list = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return "[" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + "]";
  };
  std::string line = "ZO_MTP_FINAL steps=" + std::to_string(t.decode_steps);
  auto put = [&](const char* key, const std::string& value) { line += std::string(" ") + key + "=" + value; };
  put("drafted", std::to_string(t.draft_tokens));
  put("accepted", std::to_string(t.accepted_tokens));
  put("emitted", std::to_string(t.emitted_tokens));
  put("verify_tokens", std::to_string(t.verify_tokens));
  put("full", std::to_string(t.full_accept_steps));
  put("partial", std::to_string(t.partial_reject_steps));
  put("miss", std::to_string(t.complete_miss_steps));
  put("clone_us", std::to_string(t.cache_clone_wall_us));
  put("verify_forward_us", std::to_string(t.verify_forward_wall_us));
  put("verify_eval_us", std::to_string(t.verify_eval_wall_us));
  put("accept_us", std::to_string(t.accept_wall_us));
  put("rollback_us", std::to_string(t.rollback_wall_us));
  put("tail_us", std::to_string(t.tail_sample_wall_us));
  put("draft_us", std::to_string(t.draft_wall_us));
  put("softmax_us", std::to_string(t.target_softmax_wall_us));
  put("depth_accepted", list(t.accepted_depth0, t.accepted_depth1, t.accepted_depth2));
  put("depth_drafted", list(t.drafted_depth0, t.drafted_depth1, t.drafted_depth2));
  return line + "\n";
}

HybridVerifyForwardCounts hybrid_verify_forward_counts_on_this_thread() { return t_hybrid_verify_forwards; }

}  // namespace zo::model
