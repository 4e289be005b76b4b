// The sampling settings of one request as the engine core stores them: the session's
// GenerateSampling with the deterministic override already resolved.
#pragma once

#include <cstdint>
#include <optional>

#include "core/generate_sampling.h"

namespace zo::core {

struct SamplingSettings {
  float temperature = 0.0f;
  float top_p = 1.0f;
  std::uint32_t top_k = 0;
  std::optional<float> min_p;
  float repetition_penalty = 1.0f;
  std::optional<std::uint32_t> repetition_context_size;
  std::uint32_t no_repeat_ngram_size = 0;
  std::uint32_t ngram_window = 128;
  std::uint64_t seed = 0;
  bool ignore_eos = false;
  bool deterministic = false;
  bool logprobs = false;

  // Copies `sampling`; an absent `deterministic` takes `session_deterministic`.
  static SamplingSettings from_generate(const GenerateSampling& sampling, bool session_deterministic);

  // True exactly when the request asked for deterministic decoding and its settings reduce
  // to the arg-max: temperature <= 0, top_k 0, top_p >= 1, penalty 1 and no n-gram ban.
  bool is_greedy() const;
};

}  // namespace zo::core
