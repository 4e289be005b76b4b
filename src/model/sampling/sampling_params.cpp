/*
 * Steps a 64-bit xorshift state and maps it to f32. Xorshift turns zero into zero for ever, so
 * both factories replace a zero state.
 */
#include "model/sampling/sampling_params.h"

namespace zo::model {

SamplingRng SamplingRng::for_request(std::uint64_t seed, std::uint64_t request_id) {
  std::uint64_t base = seed != 0 ? seed : request_id;
  std::uint64_t state = base + 0x9E3779B97F4A7C15ull;
  if (state == 0 || state == 1) state = 1;
  return SamplingRng(state, seed != 0);
}

SamplingRng SamplingRng::from_state(std::uint64_t state, bool seeded) {
  return SamplingRng(state == 0 ? 1 : state, seeded);
}

std::uint64_t SamplingRng::next_u64() {
  std::uint64_t x = state_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state_ = x;
  return x;
}

float SamplingRng::next_unit_f32() {
  constexpr float kTwoPowMinus53 = 1.0f / 9007199254740992.0f;
  constexpr float kBelowOne = 0.99999994f;  // bits 0x3F7FFFFF
  float u = static_cast<float>(next_u64() >> 11) * kTwoPowMinus53;
  // The cast to f32 rounds 53 bits to 24, so the highest values become exactly 1.0 without the
  // cap.
  return u > kBelowOne ? kBelowOne : u;
}

}  // namespace zo::model
