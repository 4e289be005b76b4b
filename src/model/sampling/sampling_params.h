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
#include "core/engine/sampling_settings.h"

namespace zo::model {

// The samplers' name for the request's sampling settings: the engine core's record itself,
// so what the runner reads is what the request was admitted with.
using SamplingParams = core::SamplingSettings;
using core::is_positive_finite;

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
