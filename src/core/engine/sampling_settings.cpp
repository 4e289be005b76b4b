#include "core/engine/sampling_settings.h"

namespace zo::core {

SamplingSettings SamplingSettings::from_generate(const GenerateSampling& s, bool session_deterministic) {
  SamplingSettings out;
  out.temperature = s.temperature;
  out.top_p = s.top_p;
  out.top_k = s.top_k;
  out.min_p = s.min_p;
  out.repetition_penalty = s.repetition_penalty;
  out.repetition_context_size = s.repetition_context_size;
  out.no_repeat_ngram_size = s.no_repeat_ngram_size;
  out.ngram_window = s.ngram_window;
  out.seed = s.seed;
  out.ignore_eos = s.ignore_eos;
  out.logprobs = s.logprobs;
  out.deterministic = s.deterministic.value_or(session_deterministic);
  return out;
}

bool SamplingSettings::is_greedy() const {
  return deterministic && temperature <= 0.0f && top_k == 0 && top_p >= 1.0f && repetition_penalty == 1.0f &&
         no_repeat_ngram_size == 0;
}

}  // namespace zo::core
