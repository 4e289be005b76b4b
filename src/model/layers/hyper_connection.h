// Hyper-connections: `hc` parallel residual streams packed side by side in one array
// [1, L, hc * D]. Before a sub-block a learned, token-dependent mix reduces the streams to one
// input row (hc_pre); after it the streams are re-mixed by a doubly-normalised hc x hc matrix
// and the block output is added to each stream with its own weight (hc_post). All mixing
// arithmetic runs in float32 whatever the activation type; only the mixed input and the new
// residual are cast back to the residual's type.
//
//   auto [post, res, mixed] = hc_pre(x, w.hc_attn_fn, w.hc_attn_base, w.hc_attn_scale, v4, eps);
//   x = hc_post(block(mixed), x, post, res, v4.hc_mult);
//
// Used by the DeepSeek V4 family. Shape errors are fatal (base::CheckFailure).
#pragma once

#include <cstdint>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// (x · weightᵀ) / sqrt(mean(x²) + eps) in float32, the mean over the packed width W.
// REQUIRES: x [1, L, W] with W divisible by hc; weight [M, W]. Result [1, L, M].
MlxArray hc_rms_matmul(const MlxArray& x, const MlxArray& weight, uint64_t hc, float eps);

// Σᵢ weightsᵢ · streamᵢ: x viewed as [1, L, hc, W / hc], weights [1, L, hc]; result
// [1, L, W / hc] in x's type.
MlxArray hc_pre_mix(const MlxArray& x, const MlxArray& weights, uint64_t hc);

struct HcPre {
  MlxArray post;      // [1, L, hc] float32
  MlxArray residual;  // [1, L, hc, hc] float32, rows and columns normalised
  MlxArray mixed;     // [1, L, D] in x's type
};
HcPre hc_pre(const MlxArray& x, const MlxArray& fn, const MlxArray& base, const MlxArray& scale,
             const DeepseekV4Config& v4, float eps);

// New stream j = Σᵢ residual[i][j] · streamᵢ + post_j · block_out, in x's type, [1, L, hc * D].
MlxArray hc_post(const MlxArray& block_out, const MlxArray& x, const MlxArray& post, const MlxArray& residual,
                 uint64_t hc);

}  // namespace zo::model::layers
