/*
 * Chooses a token from an MLX logits array and moves the full row to host memory only when needed.
 * sample_token picks the path: unpenalised greedy picks and unseeded plain draws run wholly as MLX
 * operations, while top-k and nucleus requests first fetch just the leading candidates. A
 * candidate sampler that cannot answer returns nullopt before it advances the generator, so the
 * CPU sampler that follows starts from the same state. MLX builds its graph lazily, so each result
 * is evaluated before its data is read.
 */
#include "model/sampling/gpu_sampler.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/sampling/cpu_sampler.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// The GPU samplers need the whole row when penalties would modify it.
bool gpu_sampler_blocked(const SamplingParams& params, std::size_t history_len) {
  // Written as a negated comparison so that a NaN temperature is blocked too. With an empty
  // history there is nothing to penalise, so penalty settings alone do not block.
  return !fastpath::decode_sampling_gpu_topk_enabled() || !(params.temperature > 0.0f) || params.min_p_active() ||
         (history_len != 0 && params.penalized());
}

std::vector<IndexedWeight> read_pairs(const GpuCandidates& c) {
  std::span<const std::uint32_t> tokens = c.tokens.data_u32();
  std::span<const float> probs = c.probabilities.data_f32();
  // Taking the shorter length keeps the loop inside both spans. The arrays must already be
  // evaluated.
  std::size_t n = std::min(tokens.size(), probs.size());
  std::vector<IndexedWeight> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(tokens[i], probs[i]);
  return pairs;
}

// Shortest prefix whose running sum reaches `mass`; returns its length, or the full length
// with `reached` false when the sum never gets there.
std::size_t nucleus_prefix(const std::vector<IndexedWeight>& entries, float mass, bool* reached, float* running_out) {
  // Expects entries sorted by descending weight. With 0.5, 0.3, 0.2 and mass 0.7 the sum goes 0.5,
  // 0.8, so the length is 2.
  float running = 0.0f;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    running += entries[i].second;
    if (running >= mass) {
      *reached = true;
      *running_out = running;
      return i + 1;
    }
  }
  *reached = false;
  *running_out = running;
  return entries.size();
}

}  // namespace

// Yields the k most probable ids with their probabilities, in no particular order, so callers sort
// them. The temperature must be positive; both callers check that first.
std::optional<GpuCandidates> gpu_top_candidates(const MlxArray& logits, std::uint32_t k, float temperature) {
  const std::size_t ndim = logits.ndim();
  // The slicing below reads one row [1, V]; an array of more than two dimensions would give
  // candidates gathered across rows (a wrong token list), so it is declined and the caller's
  // next sampler reads the row.
  if (ndim == 0 || ndim > 2 || k < 1) return std::nullopt;
  std::vector<std::int32_t> shape = logits.shape();
  const std::int32_t vocab = shape.back();
  if (vocab <= 0) return std::nullopt;
  // The minimum is taken in 64 bits, so a k above the int32 range is reduced to vocab before the
  // cast and cannot turn negative.
  const std::int32_t kk = static_cast<std::int32_t>(std::min<std::uint64_t>(k, static_cast<std::uint64_t>(vocab)));
  MlxArray row = ndim == 1 ? ops::reshape(logits, {1, vocab}) : logits;
  MlxArray scaled = ops::multiply(row, MlxArray::from_f32(1.0f / temperature));
  // Partitioning at -kk moves the kk largest values to the end, unordered among themselves, hence
  // the tail slice: vocab 10 and kk 3 take positions 7 to 9.
  MlxArray part = ops::argpartition_axis(scaled, -kk, -1);
  MlxArray idx = ops::slice(part, {0, vocab - kk}, {1, vocab}, {1, 1});
  // Softmax runs over the whole row before gathering, so each probability is a share of the full
  // vocabulary and can be compared with top_p directly.
  MlxArray probs = ops::softmax(scaled, -1);
  MlxArray gathered = ops::astype(ops::reshape(ops::take_along_axis(probs, idx, -1), {kk}), MlxDtype::Float32);
  MlxArray tokens = ops::astype(ops::reshape(idx, {kk}), MlxDtype::Uint32);
  // Evaluating both outputs together computes their shared part of the graph once.
  mlx_sys::eval({&tokens, &gathered});
  return GpuCandidates{std::move(tokens), std::move(gathered)};
}

std::optional<std::uint32_t> sample_categorical_with_topk_gpu(const MlxArray& logits, const SamplingParams& params,
                                                              std::size_t history_len, SamplingRng& rng) {
  if (gpu_sampler_blocked(params, history_len) || params.top_k == 0) return std::nullopt;
  std::optional<GpuCandidates> c = gpu_top_candidates(logits, params.top_k, params.temperature);
  if (!c) return std::nullopt;
  std::span<const std::uint32_t> tokens = c->tokens.data_u32();
  std::span<const float> probs = c->probabilities.data_f32();
  if (tokens.size() != probs.size() || tokens.empty()) return std::nullopt;
  std::vector<IndexedWeight> kept;
  kept.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (is_positive_finite(probs[i])) kept.emplace_back(tokens[i], probs[i]);
  }
  // No candidate has a usable probability, so the decision passes to the caller's next sampler.
  if (kept.empty()) return std::nullopt;
  sort_indexed_weights(kept, kept.size());
  if (params.top_p_active()) {
    bool reached = false;
    float running = 0.0f;
    // If the k candidates never reach top_p, all of them stay: 0.4 and 0.2 against 0.7 keep both,
    // just as cutting a longer nucleus down to k = 2 would.
    kept.resize(nucleus_prefix(kept, params.top_p, &reached, &running));
  }
  // sample_indexed_full_probability_categorical: the weights are full-vocabulary masses.
  float sum = 0.0f;
  for (const auto& e : kept) sum += e.second;
  if (!is_positive_finite(sum)) return static_cast<std::uint32_t>(kept.front().first);
  auto at = [&](std::size_t i) { return kept[i].second; };
  std::size_t pos = draw_position(kept.size(), sum, rng, at);
  if (pos == kNoDraw) pos = largest_weight_position(kept.size(), at);
  return static_cast<std::uint32_t>(kept[pos].first);
}

std::optional<std::uint32_t> sample_categorical_with_topp_gpu(const MlxArray& logits, const SamplingParams& params,
                                                              std::size_t history_len, SamplingRng& rng) {
  if (gpu_sampler_blocked(params, history_len) || params.top_k != 0) return std::nullopt;
  if (!params.top_p_active()) return std::nullopt;
  // Limits how much is fetched; a nucleus wider than this is left to the CPU sampler.
  constexpr std::uint32_t kCandidates = 512;
  std::optional<GpuCandidates> c = gpu_top_candidates(logits, kCandidates, params.temperature);
  if (!c) return std::nullopt;
  std::vector<IndexedWeight> entries = read_pairs(*c);
  for (auto& e : entries) {
    // A single NaN would make the running sum NaN and sort ahead of real weights, so non-finite
    // values count as 0.
    if (!std::isfinite(e.second)) e.second = 0.0f;
  }
  if (entries.empty()) return std::nullopt;
  sort_indexed_weights(entries, entries.size());
  bool reached = false;
  float running = 0.0f;
  std::size_t keep = nucleus_prefix(entries, params.top_p, &reached, &running);
  // Falling short means the nucleus may extend past the candidates. On a flat row of 10000 tokens,
  // 512 of them hold only about 0.05, far below a top_p of 0.9.
  if (!reached || !std::isfinite(running)) return std::nullopt;
  entries.resize(keep);
  float sum = 0.0f;
  for (const auto& e : entries) sum += e.second;
  if (!is_positive_finite(sum)) return std::nullopt;
  std::size_t pos = draw_position(entries.size(), sum, rng, [&](std::size_t i) { return entries[i].second; });
  // The list is sorted, so position 0 is the most probable token.
  if (pos == kNoDraw) pos = 0;
  return static_cast<std::uint32_t>(entries[pos].first);
}

// Draws with MLX's own random source; the request's SamplingRng is not involved and keeps its
// state.
std::uint32_t sample_categorical_gpu(const MlxArray& logits, float temperature) {
  MlxArray scaled = ops::multiply(logits, MlxArray::from_f32(1.0f / temperature));
  MlxArray drawn = ops::astype(ops::random_categorical(scaled), MlxDtype::Uint32);
  mlx_sys::eval({&drawn});
  return drawn.first_u32_unchecked();
}

std::uint32_t greedy_argmax_gpu(const MlxArray& logits) {
  MlxArray best = ops::astype(ops::argmax(logits), MlxDtype::Uint32);
  mlx_sys::eval({&best});
  return best.first_u32_unchecked();
}

void read_logits_row(const MlxArray& logits, std::vector<float>& out) {
  out.clear();
  // A scalar has no vocabulary axis; the output stays empty, which the CPU sampler answers with
  // token 0.
  if (logits.ndim() == 0) return;
  const std::int32_t vocab = logits.shape().back();
  MlxArray row = ops::to_f32(logits);
  // The array may be a strided view, while the span below is read as densely packed values.
  row = ops::contiguous(row);
  mlx_sys::eval({&row});
  std::span<const float> data = row.data_f32();
  // Caps the copy at one row, so an array with several rows contributes only its first.
  std::size_t n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(std::max(vocab, 0)));
  out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

std::uint32_t sample_token(const MlxArray& logits, const SamplingParams& params, std::span<const std::uint32_t> history,
                           SamplingRng& rng, SamplingBuffers& buffers) {
  const bool penalized = params.penalized();
  if (params.temperature <= 0.0f && !penalized) return greedy_argmax_gpu(logits);
  // A NaN top_p fails the >= test, so such a request is not plain and ends at the CPU sampler.
  const bool plain = params.temperature > 0.0f && params.top_k == 0 && params.top_p >= 1.0f && !params.min_p_active();
  if (plain && !penalized) {
    // A seeded request draws from its own generator, reproducibly; an unseeded one on the GPU.
    if (!rng.seeded()) return sample_categorical_gpu(logits, params.temperature);
    read_logits_row(logits, buffers.host_row);
    return sample_categorical_into(buffers.host_row, params, history, rng, buffers);
  }
  // At most one of these two can answer, since the first needs a nonzero top_k and the second
  // needs top_k to be 0.
  if (auto t = sample_categorical_with_topk_gpu(logits, params, history.size(), rng)) return *t;
  if (auto t = sample_categorical_with_topp_gpu(logits, params, history.size(), rng)) return *t;
  // Reached by penalised greedy requests, min-p, active penalties and whatever the candidate
  // samplers declined.
  read_logits_row(logits, buffers.host_row);
  return sample_categorical_into(buffers.host_row, params, history, rng, buffers);
}

}  // namespace zo::model
