// The post-input stage of a linear-attention layer: causal depthwise convolution of the mixed
// q/k/v stream with the cached tail, SiLU, split into heads, weightless RMS norms of q and k
// times the query scale 1/Dk and key scale Dk^-1/2 (conv_norm.h has the pieces).
//
// Routes, in order: the one-launch kernel for single-token steps
// (ZO_MLX_QWEN_LINEAR_ATTENTION_DECODE_POST_INPUT_METAL, on by default), verify windows and,
// with ZO_MLX_QWEN_LINEAR_ATTENTION_PREFILL_POST_INPUT_METAL, windows of up to 1024 rows; it
// rounds as type T does at each step and also gives the conv tail after the first row. Then the
// direct native entry of the Qwen hybrid families (on by default), else the graph of
// conv_norm.h. A route that declines hands over to the next; all compute the same function.
#pragma once

#include <optional>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {

using mlx_sys::MlxArray;

struct PostInput {
  MlxArray q;                                 // [B, S, Hk, Dk]
  MlxArray k;                                 // [B, S, Hk, Dk]
  MlxArray v;                                 // [B, S, Hv, Dv]
  MlxArray new_conv_state;                    // [B, K-1, C]
  std::optional<MlxArray> prefix_conv_state;  // the tail after the first row, when a route gives it
};

PostInput linear_attention_post_input(const ModelConfig& config, const LinearAttentionWeights& weights,
                                      const MlxArray& qkv, const std::optional<MlxArray>& conv_state, bool profiling);

}  // namespace zo::model::linear_attention
