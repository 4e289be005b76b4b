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
#include "model/layers/layer_tuning.h"
#include "model/profile/forward_profile.h"
#include "model/vision/mrope.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

inline constexpr uint32_t kLayerLastRowOnly = 0x1;  // low byte
inline constexpr uint32_t kLayerCacheOnly = 0x100;  // bit 8

// Profile flag word handed to the post-attention half: bit 0 any profiling, bits 8-15 decode
// profiling, bits 16-23 prefill profiling, bits 24-31 the family's layer timer
// (StandardLayerVariant::layer_timer).
inline constexpr uint32_t kProfileAny = 0x1;
inline constexpr uint32_t kProfileDecode = 0x100;
inline constexpr uint32_t kProfilePrefill = 0x10000;
inline constexpr uint32_t kProfileLayerTimer = 0x1000000;

// Where a family's decoder layer, built from the standard layer's two halves, departs from the
// standard one: its own prefill shortcuts, a layer timer and the feed-forward of its expert
// layers. The family's layer hands its variant to the halves, and so do the callers that run the
// layer's modes or halves themselves for the family (families::LayerHooks::standard_variant). A
// null variant, or a null hook, is the standard layer's own behaviour.
struct StandardLayerVariant {
  // Attention half. True when a chunk of `s` rows attends with its last query row only (the
  // queries, the attention and the output projection cut to that row); `last_row_only`: the
  // caller wants only the last row's output.
  bool (*last_query)(const ModelConfig& config, bool last_row_only, int32_t s) = nullptr;
  // Handed the chunk's keys and values [B, Hkv, S, D] as attention reads them (after the dense
  // append, or as the fused prefill kernel gives them before its append).
  void (*keys_values_ready)(const MlxArray& k, const MlxArray& v, const ModelConfig& config, int32_t s) = nullptr;
  // True when the fused prefill attention kernel runs for a chunk of `s` rows whatever its own
  // switch says.
  bool (*fused_prefill_forced)(const ModelConfig& config, int32_t s) = nullptr;
  // True when that kernel folds the attention output norm (present: `has_post_norm`) into itself.
  bool (*fused_prefill_folds_post_norm)(const ModelConfig& config, int32_t s, bool has_post_norm) = nullptr;
  // True when a step of `s` rows times its layer stages into the family's profile.
  bool (*layer_timer)(const ModelConfig& config, int32_t s) = nullptr;
  // With the layer timer running: times the attention stage (from the layer's start until
  // `attention`, the attention output handed to the post-attention half, is evaluated) into the
  // family's profile.
  void (*time_attention)(ProfileClock::time_point layer_start, const MlxArray& attention) = nullptr;
  // Post-attention half. True when a last-row prefill of `seq` rows adds the attention to the
  // residual and norms the last row only.
  bool (*last_row_residual_only)(const ModelConfig& config, int32_t seq) = nullptr;
  // True when a last-row prefill of `seq` rows skips the packed feed-forward work of the rows
  // it drops (layers::LayerFlag::kPrefillSkipLastFfnPacked).
  bool (*skip_last_ffn_packed)(const ModelConfig& config, int32_t seq) = nullptr;
  // The feed-forward of a layer with a router, in place of moe_feed_forward; none leaves it to
  // moe_feed_forward. n: the feed-forward norm of h, the residual stream after attention;
  // `timer`: the layer timer runs; `rows`: how the rows relate.
  std::optional<MlxArray> (*expert_feed_forward)(const ModelConfig& config, const LayerWeights& layer,
                                                 const MlxArray& n, const MlxArray& h, int32_t seq,
                                                 uint64_t layer_index, bool timer,
                                                 mlx_sys::ops::QmmRows rows) = nullptr;
  // The product gelu_approx(gate) x per-layer input of a one-position step's per-layer input
  // gate as the family computes it (a compiled graph); none leaves it to the shared half's eager
  // or fused form.
  std::optional<MlxArray> (*per_layer_input_gate_product)(const ModelConfig& config, const MlxArray& gate,
                                                          const MlxArray& per_layer_input) = nullptr;
  // The family's route choices in the shared blocks both halves call (the q/k/v projection and
  // the dense feed-forward; layers/layer_tuning.h).
  const layers::LayerTuning* layer_tuning = nullptr;
};

// The layer tuning of `variant` (null for the standard layer).
inline const layers::LayerTuning* layer_tuning_of(const StandardLayerVariant* variant) {
  return variant != nullptr ? variant->layer_tuning : nullptr;
}

// hidden: [B, S, hidden] (rank >= 2). per_layer_input: optional [B, S, D_pl]. mask: optional
// explicit boolean mask for this layer. mrope: the prompt's multi-axis rotary tables (a
// Qwen3-VL prefill with media), which then replace the ordinary rotation of queries and keys
// after their per-head norms; null for the ordinary rotation. Result: [B, S or 1, hidden]; the input itself in
// cache-only mode. Appends S tokens to the layer's cache (none for a KV-shared layer) without advancing it.
// `rows`: how the S rows relate (families::LayerCall::rows), passed to every product of the layer.
// `variant`: the family's departures from the standard layer (null: none).
MlxArray layer_forward_internal(const ModelConfig& config, const LayerWeights& layer, const MlxArray& hidden,
                                MlxKVCache& cache, size_t layer_index, uint64_t position_offset,
                                const MlxArray* per_layer_input, const MlxArray* mask, uint32_t flags,
                                const MropeTables* mrope, mlx_sys::ops::QmmRows rows,
                                const StandardLayerVariant* variant = nullptr);

// The second half: residual + attention, feed-forward input norm, dense feed-forward, second
// residual, per-layer input gate and layer scalar when present. attn: [B, S or 1, hidden].
// Result [B, S, hidden], or one row for a last-row prefill (S >= 2 and last_row_only).
// Mixture-of-experts layers (a router present) run the variant's expert feed-forward, else
// moe_feed_forward, in place of the dense feed-forward. `rows`: how the rows relate, passed to
// every product of the half. `variant`: the family's departures from the standard layer.
MlxArray layer_shell_post_attention(const ModelConfig& config, const LayerWeights& layer, const MlxArray& residual,
                                    const MlxArray& attn, int32_t seq, size_t layer_index,
                                    const MlxArray* per_layer_input, bool last_row_only, uint32_t profile_flags,
                                    std::optional<ProfileClock::time_point> layer_start, mlx_sys::ops::QmmRows rows,
                                    const StandardLayerVariant* variant = nullptr);

// One-token steps through a plain SwiGLU block of a quantised bfloat16 layer as one node,
// bitwise what the separate steps give (residual add, norm, products, residual add). Test hook
// (process-wide, off by default): the node waits on every stage's slowest thread, which costs
// more than it saves where the host takes CPUs away.
void set_ffn_decode_block_for_testing(bool enabled);

// The mixture-of-experts feed-forward of a layer with a router: the configuration's router
// over n, the routed experts plus the shared expert when the layer has one, then the
// feed-forward output norm when present. n [B, S, hidden] -> [B, S, hidden]. One-row steps may
// run the experts as the layer's compiled graph (ZO_MLX_MOE_LAYER_COMPILE). `rows`: how n's
// rows relate, for the router's and the shared expert's products. Under the decode or prefill
// profile (`decode_prof`, `prefill_prof`) the router and the shared expert are timed as their
// stages.
MlxArray moe_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n, uint64_t layer_index,
                          mlx_sys::ops::QmmRows rows, bool decode_prof = false, bool prefill_prof = false);

}  // namespace zo::model::forward
