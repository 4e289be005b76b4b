// Fused transformer operations: RMS and layer normalisation, the SwiGLU activation, rotary
// embedding, scaled dot-product attention and the gated delta-rule update of linear attention.
//
// Each op checks its arguments when it is built (std::invalid_argument naming the op) and
// records one node; the kernels (kernels/norm, rope, attention, gated_delta) split work along
// output rows, so a row's result is the same alone, in a batch and for any thread count.
// Floating inputs are float16, bfloat16 or float32; arithmetic is float32.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "array/array.h"
#include "base/result.h"

namespace zo::array::fast {

// x * rsqrt(mean(x^2, last axis) + eps), rounded to the output type, then times weight [D].
// Output dtype: promote(x, weight) (x's without a weight).
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);

// (x - mean) * rsqrt(var + eps) over the last axis, rounded to the output type, then times
// weight and plus bias (each optional, [D]). Output dtype: promote of the inputs.
Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps);

// gate * sigmoid(gate) * up (the SwiGLU activation), bit for bit
// multiply(multiply(gate, sigmoid(gate)), up): each step is rounded to the type as the three
// operations store it. For float32 or bfloat16 inputs of one shape and type it is one node and
// one pass over the values (a decode step ran three nodes, each reading its inputs from the
// caches of the threads that wrote them); otherwise it is the three operations.
Array silu_mul(const Array& gate, const Array& up);

// Rotary embedding of the first `dims` features of x (rank >= 3; positions along axis -2,
// position of token s = (offset + s) * scale). traditional: rotate adjacent pairs, else the
// two halves of the first dims features. Frequencies: from the `freqs` table of dims / 2
// periods when given (theta = position / period; it wins over a base), else from base
// (10000 when absent): theta_j = position * base^(-2j / dims).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs = std::nullopt);
// As above with the offset an integer array of shape [1] (or a scalar) or [x.shape(0)] (one
// offset per batch row).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs = std::nullopt);

// softmax(scale * q k^T + mask) v for q [B, Hq, S, D], k [B, Hkv, L, D], v [B, Hkv, L, Dv].
//   mask_mode "" with no mask, "causal" (query i sees keys j <= i + L - S), or "" with a mask
//   array broadcastable to [B, Hq, S, L]: Bool (true = attend) or float (added).
//   sinks: optional [Hq] extra logits in the softmax denominator.
// A fully masked row averages the values uniformly. Output [B, Hq, S, Dv], dtype
// promote(q, k, v).
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode, const std::optional<Array>& mask = std::nullopt,
                                   const std::optional<Array>& sinks = std::nullopt);

// The same, returning the argument error's text instead of throwing.
base::Result<Array> try_scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                                     const std::string& mask_mode,
                                                     const std::optional<Array>& mask = std::nullopt,
                                                     const std::optional<Array>& sinks = std::nullopt);

// Gated delta-rule update over T tokens (kernels/gated_delta.h), all inputs float32:
// q, k [B, T, Hk, Dk], v [B, T, Hv, Dv], g and beta [B, T, Hv], state [B, Hv, Dv, Dk].
// Returns (y [B, T, Hv, Dv], new state).
std::pair<Array, Array> gated_delta_update(const Array& q, const Array& k, const Array& v, const Array& g,
                                           const Array& beta, const Array& state);
// The same, also returning the per-step tape [B, T, Hv, Dv] (kernels/gated_delta.h).
std::vector<Array> gated_delta_update_with_tape(const Array& q, const Array& k, const Array& v, const Array& g,
                                                const Array& beta, const Array& state);

}  // namespace zo::array::fast
