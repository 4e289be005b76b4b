// GenerateSampling: the sampling settings of one generation request as the session layer
// carries them. Every field has a default, so a request that gives some settings, or none,
// still yields a complete record. Range rules belong to the consumers.
#pragma once

#include <cstdint>
#include <optional>

namespace zo::core {

// Field order is part of the JSON array form: fields are taken by position in this order.
struct GenerateSampling {
  float temperature = 0.0f;  // at or below 0 the sampler picks greedily
  float top_p = 1.0f;
  std::uint32_t top_k = 0;  // 0 = off
  std::optional<float> min_p{};
  float repetition_penalty = 1.0f;                         // 1.0 = off
  std::optional<std::uint32_t> repetition_context_size{};  // absent = the whole history given
  std::uint32_t no_repeat_ngram_size = 0;                  // 0 = off
  std::uint32_t ngram_window = 128;
  std::uint64_t seed = 0;
  std::optional<bool> deterministic{};  // absent = the session's deterministic mode
  bool ignore_eos = false;
  // Report the natural-log probability of every output token (under the model's distribution,
  // before temperature and filters). Such requests decode one token per step.
  bool logprobs = false;

  friend bool operator==(const GenerateSampling&, const GenerateSampling&) = default;
};

}  // namespace zo::core
