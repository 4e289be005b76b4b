// Scaled dot-product attention for one call.
//
//   q [B, Hq, S, D], k [B, Hkv, L, D], v [B, Hkv, L, Dv] (strided views), Hq = G * Hkv;
//   query head h reads key/value head h / G.
//   out [B, Hq, S, Dv] contiguous.
//
// Logits are scale * (q . k) in float32, then masked:
//   causal   query i sees keys j <= i + L - S (aligned at the bottom right);
//   bool     mask value 0 hides the key (uint8 data broadcast by strides);
//   additive the mask value is added to the logit.
// A hidden key gets the lowest finite float as its logit, so a fully hidden row becomes a
// uniform average of the values (never NaN); a row whose logits are all -inf is treated the
// same way. Optional sinks add one extra logit per query head to the softmax denominator
// (with no value). Softmax and the weighted sum run in float32.
#pragma once

#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

enum class MaskKind : uint8_t { none, causal, boolean, additive };

struct AttentionArgs {
  const void* q = nullptr;
  Dtype q_elem = Dtype::Float32;
  int64_t q_strides[4] = {0, 0, 0, 1};  // B, H, S, D, in elements
  const void* k = nullptr;
  Dtype k_elem = Dtype::Float32;
  int64_t k_strides[4] = {0, 0, 0, 1};
  const void* v = nullptr;
  Dtype v_elem = Dtype::Float32;
  int64_t v_strides[4] = {0, 0, 0, 1};
  int64_t B = 1, Hq = 1, Hkv = 1, S = 1, L = 1, D = 0, Dv = 0;
  float scale = 1.0f;
  MaskKind mask = MaskKind::none;
  const void* mask_data = nullptr;  // uint8 (boolean) or mask_elem (additive)
  Dtype mask_elem = Dtype::Float32;
  int64_t mask_strides[4] = {0, 0, 0, 0};  // B, Hq, S, L (0 broadcasts)
  const void* sinks = nullptr;             // optional [Hq]
  Dtype sinks_elem = Dtype::Float32;
  int64_t sinks_stride = 1;
  void* out = nullptr;
  Dtype out_elem = Dtype::Float32;
};

// Computes query rows [r0, r1) of the flattened [B * Hq * S] rows: on the SIMD kernels of
// attention_fast.h when they support the arguments, else on the reference.
void attention(const AttentionArgs& args, int64_t r0, int64_t r1);
// The scalar reference (plain loops over every key, one exact softmax per row).
void attention_ref(const AttentionArgs& args, int64_t r0, int64_t r1);

}  // namespace zo::array::kernels
