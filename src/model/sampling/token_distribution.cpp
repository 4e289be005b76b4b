/*
 * Turns a logits row into normalised token probabilities and draws from them. token_distribution
 * weights and filters the row, then create drops unusable entries and divides by their sum. The
 * draw reads those same entries, so the reported log-probability belongs to the distribution that
 * was sampled.
 */
#include "model/sampling/token_distribution.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/sampling/cpu_sampler.h"

namespace zo::model {

std::optional<TokenDistribution> TokenDistribution::create(std::vector<Entry> entries) {
  std::erase_if(entries, [](const Entry& e) { return !is_positive_finite(e.second); });
  if (entries.empty()) return std::nullopt;
  float sum = 0.0f;
  for (const auto& e : entries) sum += e.second;
  // Finite entries can still add up to infinity, and dividing by that would turn every probability
  // into zero.
  if (!is_positive_finite(sum)) return std::nullopt;
  for (auto& e : entries) e.second /= sum;
  return TokenDistribution(std::move(entries));
}

float TokenDistribution::probability_of(std::uint32_t token) const {
  for (const auto& e : entries_) {
    if (e.first == token) return e.second;
  }
  return 0.0f;
}

std::optional<TokenDistribution> token_distribution(std::span<const float> logits, const SamplingParams& params) {
  if (logits.empty()) return std::nullopt;
  auto single = [&] { return TokenDistribution::create({{greedy_pick(logits), 1.0f}}); };
  if (params.temperature <= 0.0f) return single();

  float max = -std::numeric_limits<float>::infinity();
  for (float l : logits) {
    if (!std::isnan(l) && l > max) max = l;
  }
  const float inv_t = 1.0f / params.temperature;
  std::vector<IndexedWeight> entries;
  entries.reserve(logits.size());
  float total = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // With the maximum subtracted, the best token's weight is exp(0) = 1 and no other exceeds it.
    float w = std::exp((logits[i] - max) * inv_t);
    // A NaN logit gives a NaN weight, and so does an infinite maximum through inf - inf; zeroing
    // keeps such entries from spoiling the total.
    if (!std::isfinite(w)) w = 0.0f;
    entries.emplace_back(i, w);
    total += w;
  }
  if (!is_usable_total(total)) return single();
  if (params.min_p_active()) {
    float largest = 0.0f;
    for (const auto& e : entries) largest = std::max(largest, e.second);
    const float threshold = *params.min_p * largest;
    std::erase_if(entries, [&](const IndexedWeight& e) { return !(e.second >= threshold); });
    if (entries.empty()) return single();
  }
  apply_top_k_top_p(entries, params);
  // Summed afresh because total still counts the entries that the filters removed.
  float kept = 0.0f;
  for (const auto& e : entries) kept += e.second;
  if (entries.empty() || !is_usable_total(kept)) return single();

  std::vector<TokenDistribution::Entry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(static_cast<std::uint32_t>(e.first), e.second);
  return TokenDistribution::create(std::move(out));
}

LogprobSample sample_categorical_with_logprob_and_distribution(std::span<const float> logits,
                                                               const SamplingParams& params, SamplingRng& rng) {
  LogprobSample out;
  out.distribution = token_distribution(logits, params);
  if (!out.distribution) {
    out.token = greedy_pick(logits);
    return out;
  }
  const auto& entries = out.distribution->entries();
  // Division rounds, so the entries add up only to about 1; the draw is given their actual sum.
  float sum = 0.0f;
  for (const auto& e : entries) sum += e.second;
  if (entries.empty() || !is_positive_finite(sum)) {
    out.token = greedy_pick(logits);
    return out;
  }
  auto at = [&](std::size_t i) { return entries[i].second; };
  std::size_t pos = draw_position(entries.size(), sum, rng, at);
  if (pos == kNoDraw) pos = largest_weight_position(entries.size(), at);
  out.token = entries[pos].first;
  constexpr float kFloor = 1e-37f;
  float p = out.distribution->probability_of(out.token);
  float clamped = std::isnan(p) ? kFloor : std::max(p, kFloor);
  // ln(1e-37) is about -85, so -30 is the bound that takes effect: a p of 1e-20, whose log is
  // about -46, is reported as -30.
  out.logprob = std::max(std::log(clamped), -30.0f);
  return out;
}

}  // namespace zo::model
