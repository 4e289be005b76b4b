/*
 * Resolves a request's sampling settings and tests them for arg-max decoding.
 */
#include "core/engine/sampling_settings.h"

namespace zo::core {

SamplingSettings SamplingSettings::from_generate(const GenerateSampling& s, bool session_deterministic) {
  SamplingSettings out;
  static_cast<SamplingValues&>(out) = s;
  out.deterministic = s.deterministic.value_or(session_deterministic);
  return out;
}

bool SamplingSettings::is_greedy() const {
  // A repetition penalty of 0 counts as inactive elsewhere, yet fails this exact comparison with
  // 1.
  return deterministic && temperature <= 0.0f && top_k == 0 && top_p >= 1.0f && repetition_penalty == 1.0f &&
         no_repeat_ngram_size == 0;
}

}  // namespace zo::core
