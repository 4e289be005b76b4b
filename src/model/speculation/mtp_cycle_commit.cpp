// The commit phase of an MTP cycle: the target's verdict on the draft, the committed window with
// the rollback past the first rejected position, the emitted tokens, and the telemetry and
// controller feedback the verdict gives.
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
#include "model/speculation/ngram_verify.h"
#include "model/speculation/qwen_compiled_verify.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {
namespace ops = mlx_sys::ops;

namespace {

// Runs the committed window rows on the live cache again, one single-token decode step per row:
// the rollback that always works, and it leaves the states of decoding the rows one by one. The
// rows are written at the cache's length, over whatever its attention layers hold there (the
// verified rows of a rebound cache); a rebound cache then gives back the paged blocks past the
// committed rows.
void recompute_committed_prefix(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                std::span<const std::uint32_t> rows, bool rebound) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The step's logits are not read: only the cache it fills is evaluated below.
    (void)forward::forward_and_logits_mode(config, weights, rows.subspan(i, 1), cache, cache.seq_len(),
                                           forward::kLogitsModeGreedy);
    cache.advance(1);
  }
  if (rebound) cache.drop_rows_past_length();
  std::vector<const MlxArray*> refs = cache.collect_eval_refs();
  if (!refs.empty()) mlx_sys::eval(refs);
}

// The live cache as the greedy re-decode of a window sees it: every forward an ordinary
// single-token decode step with the last row's greedy logits, the cache advanced by one.
class LiveCacheTarget final : public NgramTargetModel {
 public:
  LiveCacheTarget(const ModelConfig& config, const ModelWeights& weights, MlxKVCache& cache)
      : config_(config), weights_(weights), cache_(cache) {}
  std::uint32_t cache_len() const override { return static_cast<std::uint32_t>(cache_.seq_len()); }
  MlxArray forward(std::span<const std::uint32_t> tokens, bool /*last_row_only*/) override {
    MlxArray logits = forward::forward_and_logits_mode(config_, weights_, tokens, cache_, cache_.seq_len(),
                                                       forward::kLogitsModeGreedy);
    cache_.advance(tokens.size());
    return logits;
  }
  std::vector<const MlxArray*> cache_eval_refs() const override { return cache_.collect_eval_refs(); }
  void forward_fill(std::span<const std::uint32_t> tokens) override {
    (void)forward::forward_and_logits_mode(config_, weights_, tokens, cache_, cache_.seq_len(),
                                           forward::kLogitsModeCacheOnly);
    cache_.advance(tokens.size());
  }
  void trim_to(std::uint32_t len) override { ZO_CHECK(cache_.trim_to(len)); }
  bool has_linear_attention() const override { return config_.linear_attention.has_value(); }
  // The re-decode runs on the live cache itself.
  void begin_clone() override { ZO_FATAL_TEXT("the greedy re-decode of a verify window takes no clone"); }
  void adopt_clone() override { ZO_FATAL_TEXT("the greedy re-decode of a verify window takes no clone"); }
  void drop_clone() override { ZO_FATAL_TEXT("the greedy re-decode of a verify window takes no clone"); }

 private:
  const ModelConfig& config_;
  const ModelWeights& weights_;
  MlxKVCache& cache_;
};

// Leaves `cache` holding the committed positions after a verify of `window` on its clone
// `verify` of which n drafts were accepted. With the linear prefix capture open, the clone is
// adopted, trimmed to the committed rows, when everything was accepted; after a partial
// acceptance when projected replay is available and every linear-attention layer replayed the
// n + 1 committed rows from the capture's stashes; with nothing accepted when the capture's
// checkpoint (the states after the primary row) could be restored, or failing that, with
// projected replay available, the one committed row replayed. In every other case (a replay or
// trim that fails included) the committed rows run again on the live cache, also when its
// attention layers were rebound to the clone's (`rebound`). Without the capture the clone is
// never adopted: with ZO_MLX_MTP_LINEAR_EXACT_REPLAY the accepted prefix is re-decoded greedily
// on the live cache, one single-token step per token, and the re-decode is returned (it may
// accept fewer drafts); otherwise the committed rows run again.
std::optional<GreedyRevalidation> rollback_linear(const ModelWeights& weights, const ModelConfig& config,
                                                  MlxKVCache& cache, MlxKVCache verify, bool capture, bool rebound,
                                                  std::span<const std::uint32_t> window, std::size_t n) {
  if (!capture) {
    verify.reset();
    if (fastpath::mtp_linear_exact_replay_enabled()) {
      LiveCacheTarget target(config, weights, cache);
      return revalidate_greedy_prefix_with_argmax(target, window.front(), window.subspan(1, n));
    }
    recompute_committed_prefix(weights, config, cache, window.first(n + 1), rebound);
    return std::nullopt;
  }
  const std::size_t k = window.size() - 1;
  const std::uint64_t keep = cache.seq_len() + n + 1;
  const bool projected = fastpath::mtp_linear_projected_replay_enabled();
  const auto replay_all = [&](std::uint64_t rows) {
    for (std::size_t il = 0; il < weights.layers.size(); ++il) {
      if (!weights.layers[il].linear_attention) continue;
      if (!linear_attention::replay_linear_attention_mtp_prefix(config, weights.layers[il], cache, verify, il, rows)) {
        return false;
      }
    }
    return true;
  };
  bool adopt = false;
  if (n == k) {
    adopt = verify.trim_to(keep);
  } else if (n > 0) {
    adopt = projected && replay_all(n + 1) && verify.trim_to(keep);
  } else {
    const bool restored = verify.restore_linear_prefix_checkpoint() || (projected && replay_all(1));
    adopt = restored && verify.trim_to(keep);
  }
  if (adopt) {
    verify.clear_linear_prefix_checkpoint();
    // Lazy adoption leaves the clone's state to be evaluated with the next forward that reads it.
    const bool lazy = fastpath::mtp_lazy_adopt_state_enabled();
    if (!lazy) {
      std::vector<const MlxArray*> refs = verify.collect_eval_refs();
      if (!refs.empty()) mlx_sys::eval(refs);
    }
    count_clone_adoption(lazy);
    cache = std::move(verify);
    return std::nullopt;
  }
  // The live cache becomes the only holder of the buffers and blocks it shares with the clone
  // (all its attention layers after a rebind), so the recompute writes them in place.
  verify.reset();
  recompute_committed_prefix(weights, config, cache, window.first(n + 1), rebound);
  return std::nullopt;
}

}  // namespace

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
    // The last-row variant has no greedy token of a draft row to compare with.
    if (!rows.last_row) {
      while (w.matched_prefix < k && draft[w.matched_prefix] == greedy_tokens[w.matched_prefix]) ++w.matched_prefix;
      for (std::size_t j = 0; j < k; ++j) w.matched += draft[j] == greedy_tokens[j] ? 1 : 0;
    }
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
                            std::span<const std::uint32_t> window, std::uint64_t committed, WindowVerdict& w,
                            MtpCycleTimings& timings) {
  const std::size_t k = window.size() - 1;
  const std::size_t n = w.n;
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
    std::optional<GreedyRevalidation> redone =
        rollback_linear(c.weights, c.config, cache, std::move(*clone.cache), clone.capture, clone.rebound, window, n);
    if (redone) {
      if (redone->accepted != n) w.correction.reset();
      w.n = redone->accepted;
      w.candidate = redone->last;
    }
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
  // The logits row of position n (the only row of the last-row variant).
  const std::uint32_t row = rows.last_row ? 0 : static_cast<std::uint32_t>(n);
  if (!c.sampled) {
    emitted.push_back(w.candidate ? *w.candidate : w.host_argmax.data_u32()[row]);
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
    // Row n sampled as the n-gram verify samples its target token (the request samples: the
    // row's argmax is not used).
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(rows.logits.shape().back(), 0));
    emitted.push_back(
        sample_logit_row(rows.logits, 0, row, width, *c.request.params, *c.request.rng, *c.request.buffers));
  }
  timings.tail_sample_us = saturating_us(t_tail);
  return emitted;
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
    for (std::size_t j = 0; j < o.n; ++j) model_accepted += p.sources[j] != DraftSource::Ngram ? 1 : 0;
    // An optimistic cycle counts the drafts equal to the target's greedy token, where it has them.
    if (a.optimistic && o.greedy_rows) model_accepted = o.matched;
    for (DraftSource src : p.sources) ngram_tokens += src == DraftSource::Ngram ? 1 : 0;
    s.telemetry.record_step(k, o.n, p.sources, a.auto_only, o.matched_prefix, model_accepted);
    count_drafter_verify(s.drafter_counters, p.sources, o.n, timings.verify_forward_us, timings.verify_eval_us);
    if (c.request.ngram_table != nullptr && p.sources.front() == DraftSource::Ngram) {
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
                      const VerifyOutcome& o, bool qwen_hybrid, std::uint64_t cache_positions) {
  const std::size_t k = p.tokens.size();
  const std::size_t agreed = a.auto_only ? o.matched_prefix : o.n;
  const MtpTelemetry& tel = s.telemetry;
  const bool early = assistant_early_phase(s.drafter != nullptr, cache_positions, c.request.history.size());
  choose_mtp_next_depth(s, p.sources, agreed, early, qwen_hybrid);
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

}  // namespace zo::model
