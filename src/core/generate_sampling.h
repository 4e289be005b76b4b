// GenerateSampling: the sampling settings of one generation request as the session layer
// carries them. Every field has a default, so a request that gives some settings, or none,
// still yields a complete record. Range rules belong to the consumers.
//
// The values a request gives and the engine core's record of them (SamplingSettings,
// core/engine/sampling_settings.h) share live in SamplingValues, their one home; the two differ
// only in the deterministic switch, which a request may leave to the session.
#pragma once

#include <cstdint>
#include <optional>

namespace zo::core {

struct SamplingValues {
  float temperature = 0.0f;                                // at or below 0 the sampler picks greedily
  float top_p = 1.0f;                                      // applied only when positive, finite and below 1
  std::uint32_t top_k = 0;                                 // 0 = off
  std::optional<float> min_p{};                            // active when present, positive and finite
  float repetition_penalty = 1.0f;                         // active when positive, finite and not exactly 1
  std::optional<std::uint32_t> repetition_context_size{};  // absent = the whole history given
  std::uint32_t no_repeat_ngram_size = 0;                  // 0 = off
  // How far back the n-gram ban looks: 128 unless the request gives its own, also for settings
  // made without a request (an item with no request context, a draft sampler).
  std::uint32_t ngram_window = 128;
  std::uint64_t seed = 0;  // 0 = none: the request id seeds the generator
  bool ignore_eos = false;
  // Report the natural-log probability of every output token (under the model's distribution,
  // before temperature and filters). Such requests decode one token per step. Beside the eleven
  // sampling settings: the OpenAI builders set it from the request's logprobs switch, and the
  // runner reads it with the settings it samples with, as the reply's per-token values need.
  bool logprobs = false;

  friend bool operator==(const SamplingValues&, const SamplingValues&) = default;
};

// The JSON array form takes the fields by position in the order of its reader
// (generate_sampling_json.h), deterministic between seed and ignore_eos.
struct GenerateSampling : SamplingValues {
  std::optional<bool> deterministic{};  // absent = the session's deterministic mode

  friend bool operator==(const GenerateSampling&, const GenerateSampling&) = default;
};

}  // namespace zo::core
