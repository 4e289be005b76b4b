// The standard decoder layer that most transformer families run:
//
//   h   = RMSNorm(x)                          input norm
//   q,k,v = projections of h                  (packed or separate; optional output gate)
//   q,k = per-head norms (when present), rotary embedding from the position offset
//   append k, v to the request's cache; attention of q over the cached keys
//   a   = o_proj(attention) (gate, attention-output norm when present)
//   out = layer_shell_post_attention(x, a)    residual, feed-forward, residual
//
// There is no layer object: both halves are free functions over the shared configuration, one
// layer's weights and the request's cache. Fused prefill kernels, a compiled verify tail and
// several switch-gated shortcuts replace parts of the chain when they apply; each falls back to
// the plain operations, which always give the result.
//
// Modes (the flags word): kLastRowOnly - only the last position's output is wanted, so the
// layer may return one row; kCacheOnly - only the cache update is wanted: keys and values are
// projected and appended and the input is returned unchanged.
//
// Thread rules: the calling (model worker) thread only; the per-thread scopes the layer sets
// are restored on return.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/profile/forward_profile.h"
#include "model/vision/mrope.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

inline constexpr uint32_t kLayerLastRowOnly = 0x1;  // low byte
inline constexpr uint32_t kLayerCacheOnly = 0x100;  // bit 8

// Profile flag word handed to the post-attention half: bit 0 any profiling, bits 8-15 decode
// profiling, bits 16-23 prefill profiling, bits 24-31 the Gemma 4 layer timer.
inline constexpr uint32_t kProfileAny = 0x1;
inline constexpr uint32_t kProfileDecode = 0x100;
inline constexpr uint32_t kProfilePrefill = 0x10000;
inline constexpr uint32_t kProfileGemma4Timer = 0x1000000;

// hidden: [B, S, hidden] (rank >= 2). per_layer_input: optional [B, S, D_pl]. mask: optional
// explicit boolean mask for this layer. mrope: the prompt's multi-axis rotary tables (a
// Qwen3-VL prefill with media), which then replace the ordinary rotation of queries and keys
// after their per-head norms; null for the ordinary rotation. Result: [B, S or 1, hidden]; the input itself in
// cache-only mode. Appends S tokens to the layer's cache (none for a KV-shared layer) without advancing it.
// `rows`: how the S rows relate (families::LayerCall::rows), passed to every product of the layer.
MlxArray layer_forward_internal(const ModelConfig& config, const LayerWeights& layer, const MlxArray& hidden,
                                MlxKVCache& cache, size_t layer_index, uint64_t position_offset,
                                const MlxArray* per_layer_input, const MlxArray* mask, uint32_t flags,
                                const MropeTables* mrope, mlx_sys::ops::QmmRows rows);

// The second half: residual + attention, feed-forward input norm, dense feed-forward, second
// residual, per-layer input gate and layer scalar when present. attn: [B, S or 1, hidden].
// Result [B, S, hidden], or one row for a last-row prefill (S >= 2 and last_row_only).
// Mixture-of-experts layers (a router present) run moe_feed_forward in place of the dense
// feed-forward; Gemma 4 expert layers run the dual path (gemma4_dual_path_feed_forward).
// `rows`: how the rows relate, passed to every product of the half.
MlxArray layer_shell_post_attention(const ModelConfig& config, const LayerWeights& layer, const MlxArray& residual,
                                    const MlxArray& attn, int32_t seq, size_t layer_index,
                                    const MlxArray* per_layer_input, bool last_row_only, uint32_t profile_flags,
                                    std::optional<ProfileClock::time_point> layer_start, mlx_sys::ops::QmmRows rows);

// The mixture-of-experts feed-forward of a layer with a router: the configuration's router
// over n, the routed experts plus the shared expert when the layer has one, then the
// feed-forward output norm when present. n [B, S, hidden] -> [B, S, hidden]. One-row steps may
// run the experts as the layer's compiled graph (ZO_MLX_MOE_LAYER_COMPILE). `rows`: how n's
// rows relate, for the router's and the shared expert's products.
MlxArray moe_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n, uint64_t layer_index,
                          mlx_sys::ops::QmmRows rows);

// The Gemma 4 dual-path feed-forward of an expert layer: the dense GeGLU feed-forward of n
// (normed by ffn_post_norm_1) beside the routed experts of RMS-norm(h, ffn_norm_2), routed over
// h, normed by ffn_post_norm_2, summed and normed by ffn_post_norm. h is the residual stream
// after attention, n its feed-forward norm. Steps of 2 to 8 rows (seq) run the dense branch and
// the routing row by row. A layer without ffn_norm_2 is fatal
// ("validated Gemma4 MoE layer must include ffn_norm_2"). With `gemma4_timer` (the Gemma 4 layer
// timer of a one-token step) the uncompiled form times its dense, router, expert and combining
// stages into the Gemma 4 MoE profile and counts the routed slots. `rows`: how the rows relate,
// for the uncompiled form's dense branch and router.
MlxArray gemma4_dual_path_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n,
                                       const MlxArray& h, int32_t seq, uint64_t layer_index, bool gemma4_timer,
                                       mlx_sys::ops::QmmRows rows);

}  // namespace zo::model::forward
