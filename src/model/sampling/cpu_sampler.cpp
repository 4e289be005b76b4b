/*
 * Turns one row of logits in host memory into a token id. Penalties go into a scratch copy, so the
 * caller's row stays untouched; the row then becomes exponential weights relative to its maximum,
 * which are drawn from directly or first cut by min-p, top-p and top-k. When a weight total is
 * unusable or min-p empties the list, control returns to the greedy pick on the same penalised
 * row, before the generator has moved. The buffers carry only storage between calls: each vector
 * is cleared or reassigned before use.
 */
#include "model/sampling/cpu_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zo::model {

std::uint32_t greedy_pick(std::span<const float> logits) {
  std::size_t best = 0;
  // Separates "nothing seen yet" from a real best value, so a first candidate of -inf is accepted
  // although it is below the initial 0.0.
  bool have = false;
  float best_value = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    float v = logits[i];
    if (std::isnan(v)) continue;
    if (!have || v > best_value) {
      best = i;
      best_value = v;
      have = true;
    }
  }
  return static_cast<std::uint32_t>(best);
}

namespace {

// Comparing integer keys gives even a NaN weight a fixed place, which keeps the strict weak
// ordering std::sort requires.
bool sorts_before(const IndexedWeight& a, const IndexedWeight& b) {
  std::int32_t ka = total_order_key(a.second);
  std::int32_t kb = total_order_key(b.second);
  if (ka != kb) return ka > kb;
  return a.first < b.first;
}

// max over non-NaN logits (from -inf), then w = exp((l - max) / T) with non-finite w as 0.
struct WeightFn {
  // Subtracting the maximum maps the largest finite logit to exp(0) = 1, so at a positive
  // temperature no weight overflows: logits 1000 and 999 at T = 1 give 1 and about 0.368.
  float max;
  float inv_temperature;
  float operator()(float l) const {
    float w = std::exp((l - max) * inv_temperature);
    // A +inf maximum yields inf - inf = NaN for itself and exp(-inf) = 0 for finite logits, so the
    // total is 0 and the greedy pick then selects the +inf entry.
    return std::isfinite(w) ? w : 0.0f;
  }
};

WeightFn weight_fn(std::span<const float> row, float temperature) {
  float max = -std::numeric_limits<float>::infinity();
  for (float l : row) {
    if (!std::isnan(l) && l > max) max = l;
  }
  return WeightFn{max, 1.0f / temperature};
}

float sum_weights(const std::vector<IndexedWeight>& entries) {
  float total = 0.0f;
  for (const auto& e : entries) total += e.second;
  return total;
}

}  // namespace

void sort_indexed_weights(std::vector<IndexedWeight>& entries, std::size_t prefix) {
  if (entries.size() < 2) return;
  if (prefix < entries.size()) {
    // Entries from prefix onwards end up in unspecified order, so a caller must cut them off
    // before relying on the order.
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(prefix), entries.end(),
                      sorts_before);
  } else {
    // Indices are distinct, so the comparison is a strict total order and any sort is stable.
    std::sort(entries.begin(), entries.end(), sorts_before);
  }
}

void apply_top_k_top_p(std::vector<IndexedWeight>& entries, const SamplingParams& params) {
  bool top_p = params.top_p_active();
  if (params.top_k == 0 && !(params.top_p < 1.0f)) return;
  // Only the first top_k positions can survive when no nucleus cut is measured over the rest.
  std::size_t sorted = entries.size();
  if (!top_p && params.top_k != 0) sorted = std::min<std::size_t>(entries.size(), params.top_k);
  sort_indexed_weights(entries, sorted);
  if (top_p) {
    // The nucleus is relative to what min-p left. Weights 1, 0.5, 0.25, 0.25 sum to 2; top_p 0.7
    // gives 1.4, reached at 1.5, so two entries stay.
    float threshold = params.top_p * sum_weights(entries);
    float running = 0.0f;
    std::size_t keep = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      running += entries[i].second;
      if (running >= threshold) {
        keep = i + 1;
        break;
      }
    }
    entries.resize(keep);
  }
  // Cutting to k after the nucleus means top-p is measured over the whole list, not over the k
  // survivors.
  if (params.top_k != 0 && entries.size() > params.top_k) entries.resize(params.top_k);
}

void apply_penalties(std::span<float> row, const SamplingParams& params, std::span<const std::uint32_t> history,
                     std::vector<std::uint32_t>& distinct_scratch) {
  const std::size_t vocab = row.size();
  if (params.repetition_penalty_active()) {
    std::size_t window = history.size();
    // An unset size covers the whole history, while a size of 0 gives an empty window and
    // penalises nothing.
    if (params.repetition_context_size) window = std::min<std::size_t>(window, *params.repetition_context_size);
    // Each distinct id is penalised once however often it occurs in the window.
    distinct_scratch.assign(history.end() - static_cast<std::ptrdiff_t>(window), history.end());
    std::sort(distinct_scratch.begin(), distinct_scratch.end());
    distinct_scratch.erase(std::unique(distinct_scratch.begin(), distinct_scratch.end()), distinct_scratch.end());
    const float penalty = params.repetition_penalty;
    for (std::uint32_t id : distinct_scratch) {
      if (id >= vocab) continue;
      float& l = row[id];
      // Dividing a negative logit would raise it, so the sign picks the operation that lowers it
      // when the penalty exceeds 1.
      l = l >= 0.0f ? l / penalty : l * penalty;
    }
  }
  const std::size_t n = params.no_repeat_ngram_size;
  if (n != 0 && history.size() >= n) {
    constexpr float kBanned = -std::numeric_limits<float>::infinity();
    // Here n <= w <= history.size(), so none of the unsigned subtractions below can wrap.
    std::size_t w = std::min<std::size_t>(history.size(), std::max<std::size_t>(n, params.ngram_window));
    std::span<const std::uint32_t> window = history.subspan(history.size() - w);
    if (n == 1) {
      for (std::uint32_t id : window) {
        if (id < vocab) row[id] = kBanned;
      }
    } else {
      std::span<const std::uint32_t> suffix = window.subspan(w - (n - 1));
      // With n = 2 and window 8 3 8 the suffix is 8: u = 0 matches and bans 3, u = 1 does not, and
      // the final 8 has no follower to ban.
      for (std::size_t u = 0; u + n <= w; ++u) {
        if (std::equal(suffix.begin(), suffix.end(), window.begin() + static_cast<std::ptrdiff_t>(u))) {
          std::uint32_t id = window[u + n - 1];
          if (id < vocab) row[id] = kBanned;
        }
      }
    }
  }
}

std::uint32_t sample_categorical_into(std::span<const float> logits, const SamplingParams& params,
                                      std::span<const std::uint32_t> history, SamplingRng& rng,
                                      SamplingBuffers& buffers) {
  if (logits.empty()) return 0;
  std::span<const float> row = logits;
  if (!history.empty() && params.penalized()) {
    buffers.working_logits.assign(logits.begin(), logits.end());
    apply_penalties(buffers.working_logits, params, history, buffers.distinct_tokens);
    row = buffers.working_logits;
  }
  if (params.temperature <= 0.0f) return greedy_pick(row);

  const WeightFn weight = weight_fn(row, params.temperature);
  const bool filtered = params.top_k != 0 || params.top_p < 1.0f || params.min_p_active();
  if (!filtered) {
    std::vector<float>& w = buffers.weights;
    w.clear();
    w.reserve(row.size());
    float total = 0.0f;
    for (float l : row) {
      w.push_back(weight(l));
      // Summed in the order draw_position walks, so its running sum approaches the same total.
      total += w.back();
    }
    if (!is_usable_total(total)) return greedy_pick(row);
    auto at = [&](std::size_t i) { return w[i]; };
    std::size_t pos = draw_position(w.size(), total, rng, at);
    if (pos == kNoDraw) pos = w.size() == 1 ? 0 : largest_weight_position(w.size(), at);
    return static_cast<std::uint32_t>(pos);
  }

  std::vector<IndexedWeight>& entries = buffers.indexed_weights;
  entries.clear();
  entries.reserve(row.size());
  float total = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    entries.emplace_back(i, weight(row[i]));
    total += entries.back().second;
  }
  if (!is_usable_total(total)) return greedy_pick(row);
  if (params.min_p_active()) {
    float largest = 0.0f;
    for (const auto& e : entries) largest = std::max(largest, e.second);
    const float threshold = *params.min_p * largest;
    std::erase_if(entries, [&](const IndexedWeight& e) { return !(e.second >= threshold); });
    if (entries.empty()) return greedy_pick(row);
  }
  apply_top_k_top_p(entries, params);
  // The cuts removed mass, so the draw needs a fresh total over the survivors.
  const float kept = sum_weights(entries);
  if (!is_usable_total(kept)) return greedy_pick(row);
  auto at = [&](std::size_t i) { return entries[i].second; };
  std::size_t pos = draw_position(entries.size(), kept, rng, at);
  if (pos == kNoDraw) pos = largest_weight_position(entries.size(), at);
  // The position refers to the filtered, possibly sorted list; the token id is the index stored in
  // the entry.
  return static_cast<std::uint32_t>(entries[pos].first);
}

}  // namespace zo::model
