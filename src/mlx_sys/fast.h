// Fast operation wrappers: norms, rotary embedding, attention and the gated delta update.
// Operation-wrapper failure rule unless the name starts with try_.
#pragma once

#include <optional>
#include <utility>

#include "base/result.h"
#include "mlx_sys/array.h"

namespace mlx_sys::fast {

MlxArray rms_norm(const MlxArray& x, const MlxArray* weight, float eps);
MlxArray rope(const MlxArray& x, int32_t dims, bool traditional, std::optional<float> base, float scale, int32_t offset,
              const MlxArray* freqs);
// traditional false, scale 1.0.
MlxArray rope_dynamic(const MlxArray& x, int32_t dims, std::optional<float> base, const MlxArray& offset,
                      const MlxArray* freqs);

struct MaskMode {
  enum class Kind { None, Causal, Array } kind = Kind::None;
  const MlxArray* array = nullptr;  // Kind::Array only
  static MaskMode none() { return {}; }
  static MaskMode causal() { return {Kind::Causal, nullptr}; }
  static MaskMode explicit_mask(const MlxArray& a) { return {Kind::Array, &a}; }
};

zo::base::Result<MlxArray> try_scaled_dot_product_attention(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                            float scale, const MaskMode& mask, const MlxArray* sinks);
MlxArray scaled_dot_product_attention(const MlxArray& q, const MlxArray& k, const MlxArray& v, float scale,
                                      bool causal);
MlxArray scaled_dot_product_attention_with_mask(const MlxArray& q, const MlxArray& k, const MlxArray& v, float scale,
                                                const MaskMode& mask);
MlxArray scaled_dot_product_attention_with_mask_and_sinks(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                          float scale, const MaskMode& mask, const MlxArray* sinks);

// (output, new state). Shapes: q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; g, beta [B, T, Hv];
// state [B, Hv, Dv, Dk]; all Float32.
zo::base::Result<std::pair<MlxArray, MlxArray>> try_gated_delta_update(const MlxArray& q, const MlxArray& k,
                                                                       const MlxArray& v, const MlxArray& g,
                                                                       const MlxArray& beta, const MlxArray& state);
// (output, new state, tape [B, T, Hv, Dv] of the per-step deltas (v - S.k) * beta); same inputs,
// checks and failure rule under the entry name zo_mlx_gated_delta_update_tape. The verify of
// multi-token prediction captures this tape (ZO_MLX_MTP_LINEAR_TAPE_CAPTURE) to replay accepted
// steps of a linear-attention layer without running its recurrence again.
struct GatedDeltaWithTape {
  MlxArray y, state, tape;
};
zo::base::Result<GatedDeltaWithTape> try_gated_delta_update_with_tape(const MlxArray& q, const MlxArray& k,
                                                                      const MlxArray& v, const MlxArray& g,
                                                                      const MlxArray& beta, const MlxArray& state);

}  // namespace mlx_sys::fast
