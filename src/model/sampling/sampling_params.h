// The sampling state a runner keeps per request and the parameters every sampler reads.
//
// SamplingParams: the request's sampling settings as the engine core hands them to the runner.
// SamplingRng: the per-request xorshift generator; each draw advances it exactly once, greedy
// picks and declined GPU attempts leave it unchanged, so a seeded request is reproducible.
// SamplingBuffers: scratch arrays lent to the CPU sampler so steady-state sampling does not
// allocate. All three belong to one request and are used on the engine thread only.
// SamplerInputs: what a sampler reads of the request besides the logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/runner.h"

namespace zo::model {

// True when `v` is greater than zero and neither infinite nor NaN (subnormals count).
inline bool is_positive_finite(float v) { return v > 0.0f && v < __builtin_inff(); }

struct SamplingParams {
  float temperature = 0.0f;                              // at or below 0: greedy
  float top_p = 1.0f;                                    // applied only when positive, finite and below 1
  std::uint32_t top_k = 0;                               // 0 = off
  std::optional<float> min_p;                            // active when present, positive and finite
  float repetition_penalty = 1.0f;                       // active when positive, finite and not exactly 1
  std::optional<std::uint32_t> repetition_context_size;  // absent = the whole history
  std::uint32_t no_repeat_ngram_size = 0;                // 0 = off
  std::uint32_t ngram_window = 0;                        // how far back the n-gram ban looks

  static SamplingParams from_context(const core::RunnerRequestContext& ctx);

  bool min_p_active() const { return min_p.has_value() && is_positive_finite(*min_p); }
  bool repetition_penalty_active() const {
    return is_positive_finite(repetition_penalty) && repetition_penalty != 1.0f;
  }
  // Penalties need the whole logits row on the host.
  bool penalized() const { return repetition_penalty_active() || no_repeat_ngram_size != 0; }
  bool top_p_active() const { return is_positive_finite(top_p) && top_p < 1.0f; }
};

class SamplingRng {
 public:
  // base = the seed when non-zero, else the request id; state = base + golden-ratio constant
  // (wrapping), with 0 or 1 replaced by 1. `seeded` records whether a seed was given.
  static SamplingRng for_request(std::uint64_t seed, std::uint64_t request_id);
  static SamplingRng from_state(std::uint64_t state, bool seeded);

  // One xorshift step (13, 7, 17); returns the new state.
  std::uint64_t next_u64();
  // One step mapped to [0, 1) in f32: the top 53 bits scaled by 2^-53, capped below 1.
  float next_unit_f32();

  std::uint64_t state() const { return state_; }
  bool seeded() const { return seeded_; }

 private:
  SamplingRng(std::uint64_t state, bool seeded) : state_(state), seeded_(seeded) {}
  std::uint64_t state_;
  bool seeded_;
};

struct SamplingBuffers {
  std::vector<float> weights;                                  // unnormalised probabilities, vocabulary order
  std::vector<float> working_logits;                           // the row copy that penalties modify
  std::vector<std::pair<std::size_t, float>> indexed_weights;  // (token index, weight)
  std::vector<std::uint32_t> distinct_tokens;                  // penalty window, each id once
  std::vector<float> host_row;                                 // a device row read back for the CPU sampler
};

// What the samplers read besides the logits: the request's penalty history, generator and
// scratch buffers.
struct SamplerInputs {
  const SamplingParams& params;
  std::span<const std::uint32_t> history;  // repetition history, oldest first
  SamplingRng& rng;
  SamplingBuffers& buffers;
  // When set, receives the chosen token's natural-log probability under the logits row
  // (log-softmax at temperature 1, before any filter), or none for a degenerate row.
  std::optional<float>* logprob = nullptr;
};

}  // namespace zo::model
