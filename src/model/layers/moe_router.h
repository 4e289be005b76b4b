// The mixture-of-experts routers: each token's hidden state picks k of the layer's E experts
// and a mixing weight for each.
//
//   auto [indices, weights] = layers::moe_router_qwen3(config, layer, x);   // x [B, S, hidden]
//   // indices [B, S, k] uint32, weights [B, S, k]
//
// One router per family of routing rules: softmax over the router logits (Qwen3, Mixtral,
// Llama 4 and the other softmax-routed models) and sigmoid scores with a correction bias and
// group limits (GLM, DeepSeek V3 and its relatives); a family whose router belongs to a block of
// its own keeps it in its folder (families/<family>/). Within a token the k selected experts come
// in no particular order; the expert dispatch never relies on one.
//
// Everything stays lazy: nothing here evaluates, except the opt-in router trace
// (ZO_MLX_MOE_ROUTER_TRACE names a file that every Qwen3 routing appends "tokens;i,j,...\n" to:
// the token count, then every selected index in row-major order; a file that cannot be opened
// is said once on standard error and the trace stays off) and the fused router's one-time
// check of its first outputs.
// Missing router weights are broken invariants: base::CheckFailure with the family's text
// ("Qwen3 MoE layer must have router_proj"). Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/layers/projection.h"
#include "model/weights/model_weights.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// (indices, weights).
using MoeRouting = std::pair<MlxArray, MlxArray>;

// The layer's router, or the layer stops with `message` (located at the caller).
const QuantizedWeight& router_of(const LayerWeights& layer, const char* message, base::CallerSite where = {});

// The k largest scores along the last axis: (their indices as uint32, their values), the values
// softmaxed along that axis when `resoftmax` is set. REQUIRES: 1 <= k <= E = last dimension.
MoeRouting top_k_by_argpartition(const MlxArray& scores, uint64_t experts, uint64_t k, bool resoftmax);

// Scores [b, s, E] with every expert outside the `topk_group` best of `n_group` equal groups
// set to 0 (a group's score is the sum of its two best experts). A copy when n_group < 2 or
// topk_group >= n_group.
MlxArray deepseek_group_expert_mask(uint64_t experts, const MlxArray& scores, uint64_t n_group, uint64_t topk_group);

// softmax(x Wrᵀ) top-k; with norm_topk_prob the selected weights are renormalised (by default as
// a softmax over the selected logits only). Weights in the logits' dtype.
// Every router below takes `rows`, how x's rows relate, for its product (projection.h).
MoeRouting moe_router_qwen3(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, QmmRows rows);

// sigmoid scores; selection on scores + correction bias within the GLM group limit; weights
// are the unbiased scores, renormalised (norm_topk_prob, k > 1) and scaled by the routed
// scaling factor. float32 weights.
MoeRouting moe_router_glm(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, QmmRows rows);

// The DeepSeek V3 form of the sigmoid router: optional bias, the group mask above, scaling
// only when the factor differs from 1. Weights in x's dtype.
MoeRouting moe_router_deepseek_v3(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                  QmmRows rows);

// The fused one-token router kernel (zo_qwen3_moe_router_fused_v2) over logits [1, 1, E]: the
// k largest logits in descending order (equal values to the lower index) and the softmax over
// them, float32 weights. Nothing for other shapes (not counted), for E > 1024 or k outside
// 1..E, or when the kernel failed the one-time evaluation of its first outputs in this process
// (logged once); each single-token call counts an attempt and a hit or a fallback in the fused
// router profile. The Qwen3 router takes it with ZO_MLX_MOE_ROUTER_FUSED_METAL on.
std::optional<MoeRouting> moe_router_fused(const MlxArray& logits, uint64_t experts, uint64_t k);

// Points the router trace at `path` (appending, created when missing), or turns it off.
// REQUIRES: tests only.
void set_moe_router_trace_for_testing(std::optional<std::string> path);

// The router of a configuration: GLM when it carries the GLM block, DeepSeek V3 with sigmoid
// routing, else Qwen3. (A family routing inside a block of its own routes there.)
MoeRouting moe_route(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, QmmRows rows);

}  // namespace zo::model::layers
