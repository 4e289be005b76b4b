// Normalised token distributions and the sampler that reports the drawn token's
// log-probability (speculative drafters need the probability of what they drew).
//
//   auto [token, logprob, dist] = sample_categorical_with_logprob_and_distribution(row, p, rng);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/sampling/sampling_params.h"

namespace zo::model {

// (token, probability) entries, every probability positive and finite, summing to 1 up to
// rounding. Ordered by descending probability (ties: ascending token) when top-k or top-p
// shaped it, else by ascending token id. Never empty.
class TokenDistribution {
 public:
  using Entry = std::pair<std::uint32_t, float>;

  // Drops entries whose probability is not positive and finite (order kept) and normalises
  // the rest; nothing when none remain or their sum is not positive and finite.
  static std::optional<TokenDistribution> create(std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // Probability of `token` (its first entry), 0 when absent.
  float probability_of(std::uint32_t token) const;

 private:
  explicit TokenDistribution(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::vector<Entry> entries_;
};

// The distribution the CPU sampler would draw from, without penalties (no history): a
// single (greedy, 1.0) entry at temperature <= 0 or whenever filtering leaves nothing usable.
// Nothing for an empty row.
std::optional<TokenDistribution> token_distribution(std::span<const float> logits, const SamplingParams& params);

struct LogprobSample {
  std::uint32_t token = 0;
  float logprob = 0.0f;  // ln(max(p, 1e-37)), never below -30
  std::optional<TokenDistribution> distribution;
};

// Draws from token_distribution (advancing `rng` once when a draw happens) and returns the
// drawn token with its log-probability; (greedy pick, 0.0, none) when there is no distribution.
LogprobSample sample_categorical_with_logprob_and_distribution(std::span<const float> logits,
                                                               const SamplingParams& params, SamplingRng& rng);

}  // namespace zo::model
