/*
 * Builds rotary tables whose entries grow as base^(2j/dims), so a larger entry means slower
 * rotation and multiplying by a factor slows it further. The functions share no state and can be
 * called in any order. Four return one entry per dimension pair, while the dynamic variant returns
 * only an adjusted base, from which a table must still be built.
 */
#include "model/config/rope_tables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zo::model {

YarnRopeFreqs yarn_rope_freqs(std::uint32_t dims, float original_context_len, float base, float factor, float beta_fast,
                              float beta_slow) {
  constexpr float kPi = 3.1415927f;
  const auto d = static_cast<float>(dims);
  const float two_ln_base = 2.0f * std::log(base);
  // Solves 2*pi*beta*base^(2i/d) = context for the pair index i; floor here and ceil below widen
  // the ramp to whole indexes.
  const float low =
      std::max(std::floor(d * std::log(original_context_len / (2.0f * kPi * beta_fast)) / two_ln_base), 0.0f);
  const float top = dims == 0 ? 0.0f : d - 1.0f;
  const float high =
      std::min(std::ceil(d * std::log(original_context_len / (2.0f * kPi * beta_slow)) / two_ln_base), top);
  float denom = high - low;
  // Coinciding boundaries would divide by zero; a tiny width turns the ramp into a step.
  if (std::fabs(high - low) < 1e-6f) denom = (low + 0.001f) - low;

  YarnRopeFreqs out;
  out.freqs.resize(dims / 2);
  for (std::uint32_t i = 0; i < dims / 2; ++i) {
    const float f = std::pow(base, (2.0f * static_cast<float>(i)) / d);
    const float ramp = std::clamp((static_cast<float>(i) - low) / denom, 0.0f, 1.0f);
    const float scaled = factor * f;
    // Interpolates reciprocals: ramp 0 gives f, ramp 1 gives factor * f. With factor 4 and ramp
    // 0.5 the result is 1.6 * f, not 2.5 * f.
    out.freqs[i] = (f * scaled) / (scaled * (1.0f - ramp) + f * (1.0f - (1.0f - ramp)));
  }
  out.attention_factor = factor > 1.0f ? 0.1f * std::log(factor) + 1.0f : 1.0f;
  return out;
}

std::vector<float> llama3_rope_freqs(std::uint32_t dims, float base, float original_context_len, float factor,
                                     float low_freq_factor, float high_freq_factor) {
  const float low_wavelen = original_context_len / low_freq_factor;
  const float high_wavelen = original_context_len / high_freq_factor;
  std::vector<float> freqs(dims / 2);
  for (std::uint32_t j = 0; j < dims / 2; ++j) {
    float f = std::pow(base, (2.0f * static_cast<float>(j)) / static_cast<float>(dims));
    const float wavelen = 6.2831855f * f;
    if (wavelen < high_wavelen) {
      // short wavelength: unchanged
    } else if (wavelen > low_wavelen) {
      f = factor * f;
    } else {
      // s falls from 1 at high_wavelen to 0 at low_wavelen, so the blend meets both branches
      // without a jump. Context 8192, factors 1 and 4, wavelength 4096: s = 1/3, and with factor 8
      // f grows 2.4 times.
      const float s = (original_context_len / wavelen - low_freq_factor) / (high_freq_factor - low_freq_factor);
      f = f / (s + (1.0f - s) / factor);
    }
    freqs[j] = f;
  }
  return freqs;
}

std::vector<float> linear_rope_freqs(std::uint32_t dims, float base, float factor) {
  std::vector<float> freqs(dims / 2);
  for (std::uint32_t j = 0; j < dims / 2; ++j) {
    freqs[j] = factor * std::pow(base, (2.0f * static_cast<float>(j)) / static_cast<float>(dims));
  }
  return freqs;
}

float dynamic_rope_theta(float base, std::uint32_t dims, float factor, std::uint64_t original_context,
                         std::uint64_t seq_len) {
  // dims is unsigned, so dims - 2 below would wrap or be zero without this exit.
  if (seq_len <= original_context || original_context == 0 || dims <= 2) return base;
  // Equals 1 at seq_len == original_context, so the base grows continuously from there; factor 2
  // at twice the context gives 3.
  const double stretch =
      static_cast<double>(factor) * static_cast<double>(seq_len) / static_cast<double>(original_context) -
      (static_cast<double>(factor) - 1.0);
  return static_cast<float>(static_cast<double>(base) *
                            std::pow(stretch, static_cast<double>(dims) / static_cast<double>(dims - 2)));
}

std::vector<float> proportional_rope_freqs(std::uint32_t head_dim, std::uint32_t rotary_dims, float base, float scale) {
  std::vector<float> freqs(head_dim / 2, std::numeric_limits<float>::infinity());
  // The size check keeps writes in bounds when rotary_dims exceeds head_dim.
  for (std::uint32_t j = 0; j < rotary_dims / 2 && j < freqs.size(); ++j) {
    freqs[j] = scale * std::pow(base, (2.0f * static_cast<float>(j)) / static_cast<float>(head_dim));
  }
  return freqs;
}

}  // namespace zo::model
