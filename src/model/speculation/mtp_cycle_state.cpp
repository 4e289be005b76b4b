// The MTP cycle state of a request and the controllers that run between cycles: head or
// drafter set-up, per-request reset, direct probes, the next draft depth, the short-budget and
// low-acceptance bypasses, profitability accounting and the per-row admission rule.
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
#include "model/kv/kv_block_pool.h"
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

std::uint32_t saturating_us(Clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  return us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, UINT32_MAX));
}

void add_capped_u32(std::uint32_t& counter, std::uint64_t by) { counter = saturating_add(counter, by); }

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

MlxKVCache new_mtp_draft_cache(std::size_t layers) {
  const std::optional<FaPoolConfig> pool = fa_pool_config_from_env();
  return pool ? MlxKVCache::new_with_fa_block_pool(layers, pool->pool_config())
              : MlxKVCache::new_with_fa_pool(layers, std::nullopt);
}

// Row r of a post-norm hidden tensor [1, T, width] as [1, 1, width].
MlxArray slice_post_norm_hidden(const MlxArray& post_norm, int32_t r, int32_t width) {
  return ops::slice(post_norm, {0, r, 0}, {1, r + 1, width}, {1, 1, 1});
}

// Asynchronous drafting (ZO_MLX_MTP_ASYNC_DRAFT, on under throughput MTP) and what the lazy
// drafts need from the verify: exact projections or a rollback by projected replay.
bool mtp_async_drafting() { return fastpath::mtp_async_draft_env() || fastpath::qwen_linear_throughput_mtp_enabled(); }

bool mtp_lazy_verify_available() {
  return fastpath::qwen_linear_mtp_exact_active() || fastpath::mtp_linear_projected_replay_enabled();
}

// A draft of the head alone, within the depth limit.
bool pure_mtp_draft(std::span<const DraftSource> sources, std::size_t depth_limit) {
  bool pure = !sources.empty() && sources.size() - 1 < depth_limit;
  for (DraftSource src : sources) pure = pure && src == DraftSource::Mtp;
  return pure;
}

namespace {

// The per-depth drafted and accepted counts the conservative depth rule reads.
MtpConservativeStats conservative_stats_of(const MtpTelemetry& t) {
  return MtpConservativeStats{t.drafted_depth0, t.accepted_depth0, t.drafted_depth1, t.accepted_depth1};
}

}  // namespace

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

namespace {

// Turns MTP off for the rest of the request: the proposal is discarded and the head cache reset.
// A request whose MTP is off decodes plainly with its head cache reset; the flag is never cleared
// within the request, so the reset is done here, where every way of switching MTP off passes.
void switch_mtp_off(MtpCycleState& s) {
  s.mtp_off = 1;
  s.reset_head();
}

// The budget and acceptance rules turn MTP off the same way but keep the stored n-gram policy:
// only the proposal's drafts and the carried verify outputs are discarded.
void switch_mtp_off_keeping_ngram_policy(MtpCycleState& s) {
  const std::optional<NgramDraftPolicy> policy = s.pending.ngram_policy;
  switch_mtp_off(s);
  s.pending.ngram_policy = policy;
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
  if (config != nullptr) {
    s.single_token_family = config->traits().single_token_mtp_drafts;
    s.cost_depth_runner_flag = config->linear_attention.has_value();
  }
  s.qwen_head = weights.mtp != nullptr && glm_mtp_head(weights) == nullptr;
  s.qwen_linear_family = config != nullptr && config->traits().qwen_linear_direct;
  s.skip_state = mtp_skip_state_from_env();
  s.start_request({});
  return s;
}

MtpCycleState MtpCycleState::for_drafter(std::shared_ptr<const families::AttachedDrafter> drafter,
                                         const ModelConfig* config) {
  MtpCycleState s;
  if (config != nullptr) {
    s.single_token_family = config->traits().single_token_mtp_drafts;
    s.qwen_linear_family = config->traits().qwen_linear_direct;
  }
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
  // A throughput round verifies up to G + 1 rows on the Qwen hybrid families (G the throughput
  // depth, at least 3) and 4 on others; those families arm up to depth G when G > 3.
  const std::uint64_t g = std::min<std::uint64_t>(fastpath::qwen_linear_throughput_mtp_depth(), 0xfffffffeu);
  r.profitability.throughput_depth_bound = qwen_linear_family && g > 3 ? static_cast<std::size_t>(g) : 3;
  r.profitability.round_rows = qwen_linear_family ? static_cast<std::uint32_t>(std::max<std::uint64_t>(g, 3) + 1) : 4;
  r.profitability.mtp_eligible = qwen_head && start.profitability_eligible;
  r.profitability.max_output_tokens = start.max_output_tokens;
  r.temperature = start.temperature;
  reset_mtp_request_state(*this, r);
  // The request's MTP record starts from the fresh profitability state (its arming included).
  profitability.snapshot_into(telemetry);
  head_cache = new_mtp_draft_cache(head_cache_layers);
  head_committed = 0;
  gate_x1000 = 0;
  gate_source = MtpGateSource::kBuiltIn;
  ngram_stack = MtpNgramStackState{};
  drafter_counters = DrafterCounters{};
  assistant_cycle_guard = false;
  // The attached drafter drafts at its full depth from the first proposal on.
  if (drafter) chosen_depth = request_depth_limit();
}

std::size_t MtpCycleState::request_depth_limit() const {
  return mtp_request_depth_limit_from_env(depth_limit, single_token_family, qwen_linear_family);
}

void MtpCycleState::reset_head() {
  clear_pending_mtp_proposal(*this);
  head_cache = new_mtp_draft_cache(head_cache_layers);
  head_committed = 0;
}

void run_mtp_direct_probes(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                           MtpCycleState& s, std::uint32_t primary) {
  if (s.cost_depth.direct_probe_due()) {
    s.cost_depth.record_direct_probe(measure_mtp_direct_probe(weights, config, cache, primary));
  } else if (s.profitability.direct_probe_due()) {
    s.profitability.record_direct_probe(measure_mtp_direct_probe(weights, config, cache, primary));
  }
}

void choose_mtp_next_depth(MtpCycleState& s, std::span<const DraftSource> sources, std::size_t agreed, bool early_phase,
                           bool conservative_stats) {
  const std::size_t k = sources.size();
  MtpAdaptiveDepthInputs depth_in = mtp_adaptive_depth_inputs(
      static_cast<std::size_t>(s.chosen_depth), s.request_depth_limit(), k, agreed, s.consecutive_missed_cycles);
  depth_in.early_phase = early_phase;
  if (conservative_stats) depth_in.conservative_stats = conservative_stats_of(s.telemetry);
  const MtpAdaptiveDepth adaptive = mtp_next_adaptive_depth(depth_in);
  if (adaptive.conservative_decision && !(s.cost_depth.config.enabled && s.cost_depth.max_depth > 0)) {
    add_capped_u32(s.telemetry.conservative_depth_decisions, 1);
  }
  const bool pure_mtp = pure_mtp_draft(sources, s.request_depth_limit());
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

std::size_t preview_mtp_next_depth(const MtpCycleState& s, std::span<const DraftSource> sources, std::size_t agreed,
                                   std::size_t accepted) {
  const std::size_t k = sources.size();
  MtpAdaptiveDepthInputs depth_in = mtp_adaptive_depth_inputs(
      static_cast<std::size_t>(s.chosen_depth), s.request_depth_limit(), k, agreed, s.consecutive_missed_cycles);
  depth_in.early_phase = false;
  MtpConservativeStats stats = conservative_stats_of(s.telemetry);
  auto raise = [](std::uint32_t& v, bool by) { v = saturating_add(v, by ? 1 : 0); };
  raise(stats.drafted1, k >= 1);
  raise(stats.drafted2, k >= 2);
  raise(stats.accepted1, accepted >= 1);
  raise(stats.accepted2, accepted >= 2);
  depth_in.conservative_stats = stats;
  const MtpAdaptiveDepth adaptive = mtp_next_adaptive_depth(depth_in);
  MtpCostDepthController cost = s.cost_depth;
  return mtp_cost_depth_cycle_depth(cost, adaptive.depth, k, agreed, pure_mtp_draft(sources, s.request_depth_limit()),
                                    s.decode_steps_since_depth_call == 1, depth_in.fixed_depth.has_value());
}

void apply_mtp_remaining_and_bypass(MtpCycleState& s, const MtpCycleRequest& request, std::size_t emitted) {
  const std::uint32_t min_remaining = mtp_min_remaining_tokens();
  if (!s.mtp_off && request.generated && request.max_output_tokens && min_remaining != 0) {
    const std::uint64_t done = std::uint64_t{*request.generated} + emitted;
    const std::uint64_t left = *request.max_output_tokens > done ? *request.max_output_tokens - done : 0;
    if (left < min_remaining) {
      add_capped_u32(s.telemetry.short_budget_bypass_steps, 1);
      switch_mtp_off_keeping_ngram_policy(s);
    }
  }
  const MtpTelemetry& tel = s.telemetry;
  if (!s.mtp_off && !(s.cost_depth.config.enabled && s.cost_depth.max_depth > 0) &&
      !fastpath::qwen_linear_throughput_mtp_enabled() && mtp_bypass_threshold() > 0.0f &&
      tel.mtp_only_accept_rate_ewma_samples >= mtp_bypass_min_samples() &&
      tel.mtp_only_accept_rate_ewma < mtp_bypass_threshold()) {
    switch_mtp_off_keeping_ngram_policy(s);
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
  if (params.penalized() || params.min_p_active() || mtp_draft_mode_from_env() == MtpDraftMode::kStochastic)
    return false;
  if (params.temperature <= 0.0f) return true;
  return !target_softmax_top_k && (params.top_p >= 1.0f || params.top_k != 0);
}

}  // namespace zo::model
