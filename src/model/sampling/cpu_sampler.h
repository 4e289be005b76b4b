// The CPU sampler and the steps it shares with the other samplers.
//
// sample_categorical_into reads one logits row in host memory and applies, in order, the
// repetition penalty, the no-repeat n-gram ban, temperature, min-p, top-p and top-k, then
// draws with the request's generator. It never fails: every degenerate row (empty, all NaN,
// weights summing to 0/inf/NaN, filters leaving nothing) has a defined token.
//
//   SamplingBuffers buffers;                    // kept in the request state
//   std::uint32_t t = sample_categorical_into(row, params, history, rng, buffers);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/sampling/sampling_params.h"

namespace zo::model {

using IndexedWeight = std::pair<std::size_t, float>;

// First index of the largest non-NaN value (strictly greater replaces); 0 for an all-NaN or
// empty row.
std::uint32_t greedy_pick(std::span<const float> logits);

// A weight total is usable when it is finite and not zero.
inline bool is_usable_total(float total) { return total != 0.0f && total - total == 0.0f; }

// Orders (index, weight) entries by descending weight (IEEE total order), ties by ascending
// index. Sorts only the first `prefix` positions into place when `prefix` < size.
void sort_indexed_weights(std::vector<IndexedWeight>& entries, std::size_t prefix);

// The sort-and-cut step: sorts `entries` when top-k or top-p is active, then keeps the
// shortest prefix reaching top_p × (their weight sum) and at most top_k entries.
void apply_top_k_top_p(std::vector<IndexedWeight>& entries, const SamplingParams& params);

// One draw over `entries` in order with `total` their weight sum: advances `rng` once and
// returns the position of the first entry with positive weight at which the running sum
// reaches total × u, or kNoDraw when rounding leaves none qualifying; callers choose their
// own fallback (mostly largest_weight_position).
inline constexpr std::size_t kNoDraw = static_cast<std::size_t>(-1);
template <class WeightAt>
std::size_t draw_position(std::size_t n, float total, SamplingRng& rng, WeightAt weight_at) {
  float threshold = total * rng.next_unit_f32();
  float running = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float w = weight_at(i);
    running += w;
    if (w > 0.0f && running >= threshold) return i;
  }
  return kNoDraw;
}

// Position of the largest weight by IEEE total order; among equal weights the later wins.
template <class WeightAt>
std::size_t largest_weight_position(std::size_t n, WeightAt weight_at);

// Applies the repetition penalty and the no-repeat n-gram ban to `row` in place (the caller
// decides whether penalties apply). Ids outside the row are skipped.
void apply_penalties(std::span<float> row, const SamplingParams& params, std::span<const std::uint32_t> history,
                     std::vector<std::uint32_t>& distinct_scratch);

std::uint32_t sample_categorical_into(std::span<const float> logits, const SamplingParams& params,
                                      std::span<const std::uint32_t> history, SamplingRng& rng,
                                      SamplingBuffers& buffers);

// Total-order key of an f32: compares like the IEEE totalOrder predicate.
inline std::int32_t total_order_key(float v) {
  std::int32_t bits = __builtin_bit_cast(std::int32_t, v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

template <class WeightAt>
std::size_t largest_weight_position(std::size_t n, WeightAt weight_at) {
  std::size_t best = 0;
  std::int32_t best_key = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t key = total_order_key(weight_at(i));
    if (i == 0 || key >= best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

}  // namespace zo::model
