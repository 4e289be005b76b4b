#include "model/execution/generation_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/check.h"
#include "base/saturating.h"
#include "mlx_sys/error.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/item_telemetry.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/profile/forward_profile.h"
#include "model/sampling/cpu_sampler.h"
#include "model/sampling/gpu_sampler.h"

namespace zo::model {

using forward::prefill_debug_line;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// `first` (when given) and the cache's arrays, the last layer's first. The evaluation orders
// its work depth first from the arrays in the order given, and the lazy chunks of a long
// prompt are computed together in the evaluation of its last chunk: from the first layer's
// keys it would run the first layer of every chunk, then the second of every chunk, and so on,
// holding the activations of all the chunks between their layers (a 2048-token prompt on a
// 1.1B model peaked 20 MB higher). From the last layer's keys it runs the chunks one after the
// other, each through all its layers. Same kernels on the same inputs: only the order changes.
std::vector<const MlxArray*> with_kv_refs(const MlxArray* first, const MlxKVCache& cache) {
  std::vector<const MlxArray*> refs;
  if (first != nullptr) refs.push_back(first);
  const std::vector<const MlxArray*> kv = cache.collect_eval_refs();
  refs.insert(refs.end(), kv.rbegin(), kv.rend());
  return refs;
}

bool greedy_row(const SamplingParams& p) { return p.temperature <= 0.0f && !p.penalized(); }

// Evaluates a cache-only chunk by the shared rule: the run's last chunk always (asynchronously
// when asked), the others only with the chunk-evaluation switch.
void eval_cache_only_chunk(const MlxKVCache& cache, bool last, bool async_final) {
  if (last) {
    if (async_final) {
      auto refs = with_kv_refs(nullptr, cache);
      if (!refs.empty()) mlx_sys::async_eval(refs);
    } else {
      eval_kv_refs(cache);
    }
    return;
  }
  if (!fastpath::cache_only_chunk_eval_enabled()) return;
  if (fastpath::cache_only_chunk_async_eval_enabled()) {
    auto refs = with_kv_refs(nullptr, cache);
    if (!refs.empty()) mlx_sys::async_eval(refs);
  } else {
    eval_kv_refs(cache);
  }
}

// Whether an n-token prompt runs all but its last token cache-only: unpenalised requests that are
// greedy (or have more than 511 tokens), unless the family keeps short prompts whole.
bool splits_cache_only_head(const ExecutionModel& model, std::uint64_t n, const SamplingParams& params) {
  return !fastpath::skip_cache_only_split_for_family(model.traits_ignoring_case(), n) && n >= 2 &&
         !params.penalized() && (params.temperature <= 0.0f || n > 511);
}

// Which debug line each chunk of a cache-only run prints under the prefill timing switch: the
// plain run's, that of the cache-only head of the greedy fast path, or none (the cache-only
// head of the next-token history prefill).
enum class CacheOnlyRun : std::uint8_t { Plain, GreedyHead, Silent };

void cache_only_forward_chunks(const ExecutionModel& model, std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                               std::uint64_t chunk, bool async_final, CacheOnlyRun run = CacheOnlyRun::Plain) {
  const bool debug = run != CacheOnlyRun::Silent && fastpath::prefill_time_debug_env();
  const std::uint64_t begin = debug ? monotonic_ns() : 0;
  const std::uint64_t n = tokens.size();
  // Chunk ends here and below are the start plus the smaller of the chunk and what remains, which
  // cannot wrap however large a configured chunk is.
  for (std::uint64_t start = 0; start < n; start += std::min(chunk, n - start)) {
    const std::uint64_t end = start + std::min(chunk, n - start);
    const bool last = end == n;
    const std::uint64_t t0 = debug ? monotonic_ns() : 0;
    MlxArray out =
        model.forward(tokens.subspan(start, end - start), cache, cache.seq_len(), ForwardLogitsMode::CacheOnly);
    cache.advance(end - start);
    const std::uint64_t t1 = debug ? monotonic_ns() : 0;
    eval_cache_only_chunk(cache, last, async_final);
    if (!debug) continue;
    const std::uint64_t t2 = monotonic_ns();
    const std::string fields = "chunk_tokens=" + std::to_string(end - start) +
                               " build_us=" + std::to_string(elapsed_us(t0, t1)) +
                               " eval_us=" + std::to_string(elapsed_us(t1, t2));
    const std::string ops = " ops=" + std::to_string(mlx_sys::op_count::get());
    if (run == CacheOnlyRun::GreedyHead) {
      prefill_debug_line("ZO_PREFILL_TIME_DEBUG greedy_cache_only " + fields + ops);
    } else {
      prefill_debug_line("ZO_PREFILL_TIME_DEBUG " + fields + " t_ms=" + std::to_string((t2 - begin) / 1000000) + ops);
    }
  }
}

}  // namespace

void eval_with_kv_refs(const MlxArray& array, const MlxKVCache& cache) { mlx_sys::eval(with_kv_refs(&array, cache)); }

void eval_kv_refs(const MlxKVCache& cache) {
  auto refs = with_kv_refs(nullptr, cache);
  if (fastpath::prefill_time_debug_env()) {
    std::uint64_t elements = 0;
    for (const MlxArray* a : refs) {
      std::uint64_t count = 1;
      for (const int32_t d : a->shape_view()) count *= static_cast<std::uint64_t>(d);
      elements += count;
    }
    prefill_debug_line("ZO_PREFILL_TIME_DEBUG eval_kv_refs arrays=" + std::to_string(refs.size()) +
                       " total_elems=" + std::to_string(elements) + " cache_seq=" + std::to_string(cache.seq_len()));
  }
  if (!refs.empty()) mlx_sys::eval(refs);
}

std::optional<float> chosen_token_logprob(const MlxArray& logits, std::uint32_t token, std::vector<float>& scratch) {
  read_logits_row(logits, scratch);
  if (token >= scratch.size() || !std::isfinite(scratch[token])) return std::nullopt;
  double m = -std::numeric_limits<double>::infinity();
  for (float x : scratch) {
    if (std::isfinite(x)) m = std::max(m, static_cast<double>(x));
  }
  double sum = 0.0;
  for (float x : scratch) {
    if (std::isfinite(x)) sum += std::exp(static_cast<double>(x) - m);
  }
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::nullopt;
  return static_cast<float>(static_cast<double>(scratch[token]) - m - std::log(sum));
}

std::uint32_t sample_from_logits(const MlxArray& logits, const MlxKVCache& cache, SamplerInputs in) {
  std::uint32_t token = 0;
  if (greedy_row(in.params)) {
    MlxArray best = mlx_sys::ops::argmax(logits);
    eval_with_kv_refs(best, cache);
    token = best.first_u32_unchecked();
  } else {
    // The sampler cascade: a host draw for seeded plain sampling, a device draw for unseeded,
    // else device top-k, device top-p and last the CPU sampler over the read-back row.
    eval_kv_refs(cache);
    token = sample_token(logits, in.params, in.history, in.rng, in.buffers);
  }
  if (in.logprob != nullptr) *in.logprob = chosen_token_logprob(logits, token, in.buffers.host_row);
  return token;
}

namespace {

// When a sampled prompt's logits are evaluated: the ordinary prefill draws from them unevaluated
// and evaluates them (with the cache) only for the CPU sampler; the history prefills evaluate
// them with the cache first.
enum class PromptLogitsEval : std::uint8_t { BeforeCpuDraw, First };

// The first token from the logits of a prompt's last chunk: the arg-max for greedy, unpenalised
// rows; otherwise device top-k, device top-p and last the CPU sampler over the read-back row,
// all drawing with the request's generator. The device's global random draw is not taken here,
// so an unseeded request's first token follows from its request id like every later host draw.
std::uint32_t sample_prompt_logits(const MlxArray& logits, const MlxKVCache& cache, SamplerInputs in,
                                   PromptLogitsEval when = PromptLogitsEval::BeforeCpuDraw) {
  if (greedy_row(in.params)) return sample_from_logits(logits, cache, in);
  if (when == PromptLogitsEval::First) eval_with_kv_refs(logits, cache);
  const SamplingParams& p = in.params;
  std::optional<std::uint32_t> token = sample_categorical_with_topk_gpu(logits, p, in.history.size(), in.rng);
  if (!token) token = sample_categorical_with_topp_gpu(logits, p, in.history.size(), in.rng);
  if (!token) {
    if (when == PromptLogitsEval::BeforeCpuDraw) eval_with_kv_refs(logits, cache);
    read_logits_row(logits, in.buffers.host_row);
    token = sample_categorical_into(in.buffers.host_row, p, in.history, in.rng, in.buffers);
  }
  if (in.logprob != nullptr) *in.logprob = chosen_token_logprob(logits, *token, in.buffers.host_row);
  return *token;
}

// The draw of sample_token_from_prefill_logits, without the log-probability.
std::uint32_t draw_prefill_token(const MlxArray& logits, SamplerInputs in) {
  const SamplingParams& p = in.params;
  const bool penalized = p.penalized();
  const bool above_zero = !(p.temperature <= 0.0f);  // NaN compares false: above zero
  if (above_zero) {
    const bool plain = !penalized && p.top_k == 0 && p.top_p >= 1.0f && !p.min_p_active();
    if (plain && in.rng.seeded()) {
      SamplingParams drawn = p;
      drawn.top_k = 0;
      drawn.no_repeat_ngram_size = 0;
      read_logits_row(logits, in.buffers.host_row);
      return sample_categorical_into(in.buffers.host_row, drawn, in.history, in.rng, in.buffers);
    }
    if (plain) return sample_categorical_gpu(logits, p.temperature);
  } else if (!penalized) {
    return greedy_argmax_gpu(logits);
  }
  if (auto t = sample_categorical_with_topk_gpu(logits, p, in.history.size(), in.rng)) return *t;
  if (auto t = sample_categorical_with_topp_gpu(logits, p, in.history.size(), in.rng)) return *t;
  read_logits_row(logits, in.buffers.host_row);
  return sample_categorical_into(in.buffers.host_row, p, in.history, in.rng, in.buffers);
}

}  // namespace

std::uint32_t sample_token_from_prefill_logits(const MlxArray& logits, SamplerInputs in) {
  const std::uint32_t token = draw_prefill_token(logits, in);
  if (in.logprob != nullptr) *in.logprob = chosen_token_logprob(logits, token, in.buffers.host_row);
  return token;
}

base::Result<std::uint32_t, std::string> finish_prefill_sampling(const MlxArray& logits, std::uint64_t prefilled,
                                                                 MlxKVCache& cache, SamplerInputs in) {
  cache.advance(prefilled);
  const SamplingParams& p = in.params;
  std::uint32_t token = 0;
  if (p.temperature > 0.0f || p.penalized()) {
    std::optional<std::uint32_t> drawn = sample_categorical_with_topk_gpu(logits, p, in.history.size(), in.rng);
    if (!drawn) drawn = sample_categorical_with_topp_gpu(logits, p, in.history.size(), in.rng);
    if (!drawn) {
      MlxArray row = logits.dtype() == mlx_sys::MlxDtype::Float32
                         ? logits
                         : mlx_sys::ops::astype(logits, mlx_sys::MlxDtype::Float32);
      eval_with_kv_refs(row, cache);
      read_logits_row(row, in.buffers.host_row);
      drawn = sample_categorical_into(in.buffers.host_row, p, in.history, in.rng, in.buffers);
    }
    token = *drawn;
  } else {
    MlxArray best = mlx_sys::ops::argmax(logits);
    eval_with_kv_refs(best, cache);
    token = best.first_u32_unchecked();
  }
  mlx_sys::transforms::clear_cache();
  return token;
}

std::uint32_t decode_step_with_sampling_buffers(const ExecutionModel& model, std::uint32_t token, MlxKVCache& cache,
                                                SamplerInputs in) {
  // A log-probability is read from the final logits (after the family's soft-cap).
  const ForwardLogitsMode mode =
      greedy_row(in.params) && in.logprob == nullptr ? ForwardLogitsMode::Raw : ForwardLogitsMode::Final;
  const std::uint32_t one[1] = {token};
  MlxArray logits = model.forward(one, cache, cache.seq_len(), mode);
  cache.advance(1);
  return sample_from_logits(logits, cache, in);
}

namespace {

// The last-row logits of a sampled prefill and how they were computed.
struct SampledPrefillLogits {
  MlxArray logits;
  bool decode_step = false;        // the last token ran as a one-token decode step
  std::uint64_t decode_start = 0;  // when that step's forward began (monotonic ns)
};

// The forward calls of a prefill that samples its first token, in order, leaving the cache
// advanced over `tokens`. Unpenalised requests that are greedy (or have more than 511 tokens)
// run all but the last token cache-only and the last as a decode step, unless the family keeps
// short prompts whole; the rest run in chunks, the last one with logits. The cache's rows depend
// on these calls (a token computed cache-only, as a decode step or inside a longer chunk is not
// computed with the same arithmetic), so every prefill that must leave the rows a sampled prefill
// leaves goes through here. REQUIRES: the caller holds the dense reservation for the tokens.
SampledPrefillLogits forward_sampled_prefill(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                             MlxKVCache& cache, std::uint64_t chunk, const SamplingParams& params,
                                             bool wants_logprob) {
  const std::uint64_t n = tokens.size();
  const ForwardLogitsMode last_mode =
      greedy_row(params) && !wants_logprob ? ForwardLogitsMode::Raw : ForwardLogitsMode::Final;
  const bool fast_path = splits_cache_only_head(model, n, params);
  if (fast_path) {
    cache_only_forward_chunks(model, tokens.first(n - 1), cache, chunk, false, CacheOnlyRun::GreedyHead);
    const std::uint64_t decode_start = monotonic_ns();
    const std::uint32_t one[1] = {tokens[n - 1]};
    MlxArray logits = model.forward(one, cache, cache.seq_len(), last_mode);
    cache.advance(1);
    return {std::move(logits), true, decode_start};
  }
  std::optional<MlxArray> logits;
  for (std::uint64_t start = 0; start < n; start += std::min(chunk, n - start)) {
    const std::uint64_t end = start + std::min(chunk, n - start);
    const bool last = end == n;
    MlxArray out = model.forward(tokens.subspan(start, end - start), cache, cache.seq_len(),
                                 last ? last_mode : ForwardLogitsMode::CacheOnly);
    cache.advance(end - start);
    if (last) {
      logits = std::move(out);
    } else {
      eval_with_kv_refs(out, cache);
      if (fastpath::prefill_clear_cache_per_chunk_enabled()) mlx_sys::transforms::clear_cache();
    }
  }
  return {std::move(*logits), false};
}

}  // namespace

std::uint32_t chunked_prefill_with_sampling_buffers(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                                    MlxKVCache& cache, std::uint64_t chunk, SamplerInputs in) {
  chunk = std::max<std::uint64_t>(chunk, 1);
  SampledPrefillLogits out = forward_sampled_prefill(model, tokens, cache, chunk, in.params, in.logprob != nullptr);
  if (out.decode_step) {
    const std::uint32_t token = sample_from_logits(out.logits, cache, in);
    if (fastpath::prefill_time_debug_env()) {
      prefill_debug_line("ZO_PREFILL_TIME_DEBUG greedy_final_step us=" +
                         std::to_string(elapsed_us(out.decode_start, monotonic_ns())));
    }
    if (model.hidden_size_per_layer_input == 0) mlx_sys::transforms::clear_cache();
    return token;
  }
  const std::uint32_t token = sample_prompt_logits(out.logits, cache, in);
  mlx_sys::transforms::clear_cache();
  return token;
}

void chunked_prefill_as_sampled(const ExecutionModel& model, std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                                std::uint64_t chunk, const SamplingParams& params, bool wants_logprob) {
  if (tokens.empty()) return;
  chunk = std::max<std::uint64_t>(chunk, 1);
  SampledPrefillLogits out = forward_sampled_prefill(model, tokens, cache, chunk, params, wants_logprob);
  eval_with_kv_refs(out.logits, cache);
  mlx_sys::transforms::clear_cache();
}

namespace {

// One "ZO_PREFILL_TIME_DEBUG mtp_chunk" line of the MTP history prefill: the chunk's phase, its
// place in the prompt and where its time went (microseconds).
struct MtpChunkTimes {
  std::uint64_t graph_build_us = 0, history_prep_us = 0, eval_wait_us = 0, sample_us = 0, retained_mat_us = 0,
                clear_cache_us = 0, total_us = 0;
};

void mtp_chunk_debug_line(const char* phase, std::uint64_t prompt_len, std::uint64_t chunk_len, std::uint64_t offset,
                          const MtpChunkTimes& t) {
  prefill_debug_line(
      "ZO_PREFILL_TIME_DEBUG mtp_chunk phase=" + std::string(phase) + " prompt_len=" + std::to_string(prompt_len) +
      " chunk_len=" + std::to_string(chunk_len) + " chunk_offset=" + std::to_string(offset) +
      " graph_build_us=" + std::to_string(t.graph_build_us) + " history_prep_us=" + std::to_string(t.history_prep_us) +
      " eval_wait_us=" + std::to_string(t.eval_wait_us) + " sample_us=" + std::to_string(t.sample_us) +
      " retained_mat_us=" + std::to_string(t.retained_mat_us) + " clear_cache_us=" + std::to_string(t.clear_cache_us) +
      " chunk_total_us=" + std::to_string(t.total_us));
}

// chunked_prefill_with_mtp_history_and_sampling_buffers; with `replayed` the first token is that one, not drawn (the
// last row's logits are evaluated and dropped).
std::uint32_t mtp_history_prefill(const ExecutionModel& model, std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                                  std::uint64_t chunk, SamplerInputs in, std::optional<std::uint32_t> replayed,
                                  std::optional<MlxArray>& hidden, std::vector<std::uint32_t>& history_tokens) {
  const std::uint64_t n = tokens.size();
  chunk = std::max<std::uint64_t>(chunk, 1);
  const bool debug = fastpath::prefill_time_debug_env();
  const std::uint64_t begin = monotonic_ns();
  const std::uint64_t cap = fastpath::mtp_warmup_cap();
  const std::uint64_t h = cap != 0 && n >= cap ? n - cap : 0;
  // The positions the ordinary prefill computes cache-only, as far as the history leaves them.
  const bool fast_path = splits_cache_only_head(model, n, in.params);
  const std::uint64_t p = fast_path ? n - 1 : 0;
  const std::uint64_t e = std::min<std::uint64_t>(h, p);
  std::uint64_t chunks = 0, retained = 0;
  // The timing line of a cache-only chunk whose graph was built from t0 to t1 and evaluated since.
  const auto cache_chunk_line = [&](const char* phase, std::uint64_t len, std::uint64_t at, std::uint64_t t0,
                                    std::uint64_t t1) {
    if (!debug) return;
    const std::uint64_t t2 = monotonic_ns();
    MtpChunkTimes t;
    t.graph_build_us = elapsed_us(t0, t1);
    t.eval_wait_us = elapsed_us(t1, t2);
    t.total_us = elapsed_us(t0, t2);
    mtp_chunk_debug_line(phase, n, len, at, t);
  };
  // Phase 1: the cache-only head, evaluated by the cache-only rule.
  for (std::uint64_t s = 0; s < e; s += std::min(chunk, e - s)) {
    const std::uint64_t end = s + std::min(chunk, e - s);
    const std::uint64_t t0 = monotonic_ns();
    MlxArray out = model.forward(tokens.subspan(s, end - s), cache, cache.seq_len(), ForwardLogitsMode::CacheOnly);
    cache.advance(end - s);
    const std::uint64_t t1 = monotonic_ns();
    eval_cache_only_chunk(cache, end == e, false);
    ++chunks;
    cache_chunk_line("cache_only", end - s, s, t0, t1);
  }
  std::vector<MlxArray> kept;
  std::optional<MlxArray> logits;
  std::uint64_t s = e;
  for (; s < n; s += std::min(chunk, n - s)) {
    const std::uint64_t end = s + std::min(chunk, n - s);
    const bool last = end == n;
    const std::span<const std::uint32_t> part = tokens.subspan(s, end - s);
    const std::uint64_t t0 = monotonic_ns();
    ++chunks;
    // Chunks before the history stay lazy: the history's final evaluation computes them.
    if (!last && end <= h) {
      MlxArray out = model.forward(part, cache, cache.seq_len(), ForwardLogitsMode::CacheOnly);
      cache.advance(part.size());
      cache_chunk_line("cache_mid", part.size(), s, t0, monotonic_ns());
      continue;
    }
    auto [last_logits, rows] = model.mtp_history_forward(part, cache);
    cache.advance(part.size());
    const std::uint64_t t1 = monotonic_ns();
    if (s < h) {
      const auto width = rows.shape()[2];
      rows = mlx_sys::ops::slice(rows, {0, static_cast<int32_t>(h - s), 0},
                                 {1, static_cast<int32_t>(part.size()), width}, {1, 1, 1});
    }
    kept.push_back(std::move(rows));
    ++retained;
    const std::uint64_t t2 = monotonic_ns();
    if (last) {
      logits = std::move(last_logits);
      MtpChunkTimes t;
      t.graph_build_us = elapsed_us(t0, t1);
      t.history_prep_us = elapsed_us(t1, t2);
      const std::uint64_t t3 = monotonic_ns();
      std::uint32_t first = 0;
      if (replayed.has_value()) {
        eval_with_kv_refs(*logits, cache);
        first = *replayed;
      } else {
        first = sample_prompt_logits(*logits, cache, in, PromptLogitsEval::First);
      }
      const std::uint64_t t4 = monotonic_ns();
      if (kept.size() == 1) {
        hidden = std::move(kept.front());
      } else {
        std::vector<const MlxArray*> parts;
        for (const MlxArray& k : kept) parts.push_back(&k);
        hidden = mlx_sys::ops::concatenate(parts, 1);
      }
      mlx_sys::eval({&*hidden});
      const std::uint64_t t5 = monotonic_ns();
      history_tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(h) + 1, tokens.end());
      history_tokens.push_back(first);
      mlx_sys::transforms::clear_cache();
      if (debug) {
        const std::uint64_t t6 = monotonic_ns();
        t.sample_us = elapsed_us(t3, t4);
        t.retained_mat_us = elapsed_us(t4, t5);
        t.clear_cache_us = elapsed_us(t5, t6);
        t.total_us = elapsed_us(t0, t6);
        mtp_chunk_debug_line("retained_final", n, part.size(), s, t);
        prefill_debug_line("ZO_PREFILL_TIME_DEBUG mtp_final prompt_len=" + std::to_string(n) +
                           " cache_only_prefix_len=" + std::to_string(p) + " cache_only_end=" + std::to_string(e) +
                           " history_cap=" + std::to_string(cap) + " history_start=" + std::to_string(h) +
                           " chunk_size=" + std::to_string(chunk) + " chunks=" + std::to_string(chunks) +
                           " retained_chunks=" + std::to_string(retained) +
                           " total_us=" + std::to_string(elapsed_us(begin, t6)));
      }
      return first;
    }
    if (debug) {
      const std::uint64_t t3 = monotonic_ns();
      MtpChunkTimes t;
      t.graph_build_us = elapsed_us(t0, t1);
      t.history_prep_us = elapsed_us(t1, t2);
      t.eval_wait_us = elapsed_us(t2, t3);
      t.total_us = elapsed_us(t0, t3);
      mtp_chunk_debug_line("retained_mid", n, part.size(), s, t);
    }
  }
  ZO_FATAL_TEXT("MTP history prefill requires a non-empty prompt");
}

}  // namespace

MtpPrefillHistory chunked_prefill_with_mtp_history_and_sampling_buffers(const ExecutionModel& model,
                                                                        std::span<const std::uint32_t> tokens,
                                                                        MlxKVCache& cache, std::uint64_t chunk,
                                                                        SamplerInputs in) {
  MtpPrefillHistory h;
  h.first_token = mtp_history_prefill(model, tokens, cache, chunk, in, std::nullopt, h.hidden_states, h.history_tokens);
  return h;
}

void chunked_prefill_with_mtp_history_replayed(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                               MlxKVCache& cache, std::uint64_t chunk, SamplerInputs in,
                                               std::uint32_t first, std::optional<MlxArray>& hidden,
                                               std::vector<std::uint32_t>& history_tokens) {
  (void)mtp_history_prefill(model, tokens, cache, chunk, in, first, hidden, history_tokens);
}

MtpPrefillHistory chunked_prefill_with_nextn_history(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                                     MlxKVCache& cache, std::uint64_t chunk, SamplerInputs in) {
  const std::uint64_t n = tokens.size();
  chunk = std::max<std::uint64_t>(chunk, 1);
  const std::uint64_t cap = fastpath::mtp_warmup_cap();
  const std::uint64_t h = n < cap ? 0 : n - cap;
  const bool fast_path = splits_cache_only_head(model, n, in.params);
  const std::uint64_t e = std::min<std::uint64_t>(h, fast_path ? n - 1 : 0);
  std::uint64_t s = 0;
  if (cap != 0 && e != 0) {
    cache_only_forward_chunks(model, tokens.first(e), cache, chunk, false, CacheOnlyRun::Silent);
    s = e;
  }
  // Every chunk but the last only fills the cache and stays lazy; the last keeps its rows.
  while (chunk < n - s) {
    const std::span<const std::uint32_t> part = tokens.subspan(s, chunk);
    MlxArray out = model.forward(part, cache, cache.seq_len(), ForwardLogitsMode::CacheOnly);
    cache.advance(part.size());
    s += chunk;
  }
  const std::span<const std::uint32_t> last = tokens.subspan(s);
  auto [all_logits, rows] = model.nextn_history_forward(last, cache);
  cache.advance(last.size());
  const std::vector<int32_t> ls = all_logits.shape();
  const int32_t m = static_cast<int32_t>(last.size());
  const int32_t vocab = ls.back();
  MlxArray logits =
      all_logits.ndim() == 1
          ? all_logits
          : mlx_sys::ops::reshape(mlx_sys::ops::slice(all_logits, {m - 1, 0}, {m, vocab}, {1, 1}), {vocab});
  logits = mlx_sys::ops::to_f32(logits);
  MtpPrefillHistory history;
  history.first_token = sample_prompt_logits(logits, cache, in, PromptLogitsEval::First);
  history.hidden_states = std::move(rows);
  mlx_sys::eval({&*history.hidden_states});
  history.history_tokens.assign(last.begin() + 1, last.end());
  history.history_tokens.push_back(history.first_token);
  mlx_sys::transforms::clear_cache();
  return history;
}

void chunked_prefill_cache_only(const ExecutionModel& model, std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                                std::uint64_t chunk, std::uint32_t tail, bool async_final_eval) {
  const std::uint64_t n = tokens.size();
  if (n == 0) return;
  chunk = std::max<std::uint64_t>(chunk, 1);
  if (n != tail) cache_only_forward_chunks(model, tokens.first(n - tail), cache, chunk, async_final_eval);
  if (tail != 0) cache_only_forward_chunks(model, tokens.subspan(n - tail), cache, 1, async_final_eval);
  if (model.hidden_size_per_layer_input == 0) mlx_sys::transforms::clear_cache();
}

MlxArray start_direct_pipeline_capturing(const ExecutionModel& model, std::uint32_t token, MlxKVCache& cache) {
  const std::uint32_t one[1] = {token};
  MlxArray logits = model.forward(one, cache, cache.seq_len(), ForwardLogitsMode::Raw);
  cache.advance(1);
  MlxArray next = mlx_sys::ops::argmax(logits);
  mlx_sys::async_eval({&next});
  return next;
}

DirectPipelineStep prepare_direct_pipeline_advance_capturing(const ExecutionModel& model, const MlxArray& pending,
                                                             MlxKVCache& cache) {
  DirectPipelineStep step;
  const bool stage_profile = fastpath::direct_pipeline_stage_profile_enabled();
  std::optional<forward::ForwardStageScope> stage_scope;
  if (stage_profile) {
    step.stages.emplace();
    stage_scope.emplace(&*step.stages);
    step.op_count = mlx_sys::op_count::get();
  }
  std::uint64_t t0 = monotonic_ns();
  MlxArray logits;
  if (model.forward_device_token) {
    // The next step's graph takes the pending token as it is: nothing waits for it here. Under
    // the decode profile the forward times its per-layer inputs and its head and counts the step.
    std::optional<forward::PipelineDecodeProfileScope> decode_profile;
    if (profile_env_enabled(kDecodeProfileSwitch)) decode_profile.emplace();
    logits = model.forward_device_token(pending, cache, cache.seq_len());
  } else {
    // This trunk takes host token ids: the pending token is read first (no overlap).
    MlxArray id = mlx_sys::ops::contiguous(mlx_sys::ops::reshape(pending, {1}));
    if (model.traits().layer_forward_route == core::LayerForwardRoute::Qwen4Exp) {
      // The Deraz Ariz trunk reads the id as it stands; an id of another element type would
      // be read as something it is not.
      if (pending.dtype() != MlxDtype::Uint32) ZO_FATAL_TEXT("Deraz Ariz token ID must be u32");
    } else if (id.dtype() != MlxDtype::Uint32) {
      // The read below takes the id's bytes as uint32.
      id = mlx_sys::ops::astype(id, MlxDtype::Uint32);
    }
    mlx_sys::eval({&id});
    const std::uint64_t t_evaluated = monotonic_ns();
    step.token = id.first_u32_unchecked();
    const std::uint64_t t_read = monotonic_ns();
    step.pending_eval_us = elapsed_us(t0, t_evaluated);
    step.pending_read_us = elapsed_us(t_evaluated, t_read);
    t0 = t_read;
    const std::uint32_t one[1] = {step.token};
    logits = model.forward(one, cache, cache.seq_len(), ForwardLogitsMode::Raw);
  }
  cache.advance(1);
  const std::uint64_t t1 = monotonic_ns();
  step.forward_us = elapsed_us(t0, t1);
  step.next_pending = mlx_sys::ops::argmax(logits);
  step.argmax_us = elapsed_us(t1, monotonic_ns());
  stage_scope.reset();
  if (stage_profile) step.op_count = mlx_sys::op_count::get() - step.op_count;
  return step;
}

DirectPipelineStep advance_direct_pipeline_capturing_with_timings(const ExecutionModel& model, const MlxArray& pending,
                                                                  MlxKVCache& cache) {
  DirectPipelineStep step = prepare_direct_pipeline_advance_capturing(model, pending, cache);
  const std::uint64_t t2 = monotonic_ns();
  mlx_sys::async_eval({&step.next_pending});
  const std::uint64_t t3 = monotonic_ns();
  step.async_eval_us = elapsed_us(t2, t3);
  if (fastpath::direct_pipeline_barrier_enabled()) {
    mlx_sys::eval({&step.next_pending});
    step.next_complete_us = elapsed_us(t3, monotonic_ns());
  }
  if (model.forward_device_token) {
    const std::uint64_t t4 = monotonic_ns();
    mlx_sys::eval({&pending});
    const std::uint64_t t5 = monotonic_ns();
    step.token = pending.first_u32_unchecked();
    step.pending_eval_us = elapsed_us(t4, t5);
    step.pending_read_us = elapsed_us(t5, monotonic_ns());
  }
  return step;
}

}  // namespace zo::model
