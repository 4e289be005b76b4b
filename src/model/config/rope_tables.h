// Host-side rotary frequency tables of the model configuration. Each returns the table as
// 32-bit floats (the array binding layer turns it into a Float32 array where one is needed);
// all arithmetic is single precision.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zo::model {

// A frequency table shared read-only by the configuration, its copies and its layer rows.
using RopeFreqTable = std::shared_ptr<const std::vector<float>>;

struct YarnRopeFreqs {
  std::vector<float> freqs;  // dims / 2 values
  float attention_factor;    // 0.1 * ln(factor) + 1 when factor > 1, else 1
};

// YaRN-corrected frequencies: dimension pairs below the fast-beta boundary keep base^(2i/dims),
// pairs above the slow-beta boundary are scaled by `factor`, and a linear ramp blends between.
YarnRopeFreqs yarn_rope_freqs(std::uint32_t dims, float original_context_len, float base, float factor, float beta_fast,
                              float beta_slow);

// Llama 3 scaling: long wavelengths (above context / low_freq_factor) scaled by `factor`, short
// ones (below context / high_freq_factor) kept, a smooth blend between.
std::vector<float> llama3_rope_freqs(std::uint32_t dims, float base, float original_context_len, float factor,
                                     float low_freq_factor, float high_freq_factor);

// Linear (position interpolation) scaling: every pair's base^(2i/dims) times `factor`, so that
// position p rotates as p / factor would unscaled.
std::vector<float> linear_rope_freqs(std::uint32_t dims, float base, float factor);

// Dynamic NTK-aware scaling: the rotary base of a forward whose sequence ends at `seq_len`
// positions, base * (factor * seq_len / original_context - (factor - 1))^(dims / (dims - 2));
// `base` itself up to the original context.
float dynamic_rope_theta(float base, std::uint32_t dims, float factor, std::uint64_t original_context,
                         std::uint64_t seq_len);

// Proportional table of a partially rotated global layer: head_dim / 2 entries, entry j is
// scale * base^(2j / head_dim) for j < rotary_dims / 2 and +infinity (no rotation) after.
std::vector<float> proportional_rope_freqs(std::uint32_t head_dim, std::uint32_t rotary_dims, float base, float scale);

}  // namespace zo::model
