// The sampling settings of one request as the engine core stores them: the session's
// GenerateSampling (its SamplingValues as they are) with the deterministic override already
// resolved. The record, the runner's request context and the sampler's job all carry this one
// value, and the model's samplers read it as it is.
#pragma once

#include <cstdint>
#include <optional>

#include "core/generate_sampling.h"

namespace zo::core {

// True when `v` is greater than zero and neither infinite nor NaN (subnormals count).
inline bool is_positive_finite(float v) { return v > 0.0f && v < __builtin_inff(); }

struct SamplingSettings : SamplingValues {
  bool deterministic = false;

  // Copies the values of `sampling`; an absent `deterministic` takes `session_deterministic`.
  static SamplingSettings from_generate(const GenerateSampling& sampling, bool session_deterministic);

  // True exactly when the request asked for deterministic decoding and its settings reduce
  // to the arg-max: temperature <= 0, top_k 0, top_p >= 1, penalty 1 and no n-gram ban.
  bool is_greedy() const;

  bool min_p_active() const { return min_p.has_value() && is_positive_finite(*min_p); }
  bool repetition_penalty_active() const {
    return is_positive_finite(repetition_penalty) && repetition_penalty != 1.0f;
  }
  // Penalties need the whole logits row on the host.
  bool penalized() const { return repetition_penalty_active() || no_repeat_ngram_size != 0; }
  bool top_p_active() const { return is_positive_finite(top_p) && top_p < 1.0f; }

  friend bool operator==(const SamplingSettings&, const SamplingSettings&) = default;
};

}  // namespace zo::core
