// The routed experts of a mixture-of-experts layer: given the routing (indices, weights) of
// moe_router.h, every (token, expert) pair runs its expert's feed-forward as gathered
// quantised products over the layer's expert stacks, and the pairs are combined per token.
//
//   auto [idx, w] = layers::moe_route(config, layer, n);
//   std::optional<MlxArray> shared;
//   if (layers::has_shared_expert(layer)) shared = layers::shared_expert_forward(config, layer, n);
//   MlxArray out = layers::moe_experts_forward_impl(config, layer, n, idx, w, nullptr, shared ? &*shared : nullptr);
//
// Expert stacks ([E, rows, cols] QuantizedWeights): packed gate-up [E, 2I, hidden], or gate and
// up [E, I, hidden] each, or up alone (squared-ReLU experts); down [E, hidden, I]. Pairs are
// sorted by expert id once there are enough of them (64 for one-token calls, 8 when the
// sequences carry several tokens) so each expert's rows are read in one run.
//
// Streamed experts: a layer whose stacks are not resident but that has an expert source pages
// them in for the call. A paging failure never throws: the layer gives zeros and the first
// failure of the thread is kept (record_paging_failure) until the request layer takes it with
// take_paging_failure and fails the step's requests. Missing stacks that validation guarantees
// are broken invariants (base::CheckFailure). Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/weights/model_weights.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// The rows the gathered products run on, and how to put their outputs back in routing order.
struct SwitchGatherInputs {
  std::optional<MlxArray> inverse_order;  // [P] uint32, only when sorted
  std::vector<int32_t> index_shape;       // e.g. [B, S, k]
  MlxArray x;                             // expanded rows, or [P, 1, hidden] in expert order
  MlxArray indices;                       // routing indices, or [P] in expert order
  bool sorted = false;

  // y with its leading axis over pairs (sorted) back in routing order, shaped index_shape +
  // [last dimension]; unchanged when unsorted.
  MlxArray unsort(const MlxArray& y) const;
};

// rows: x expanded to [B, S, 1, 1, hidden]; indices [B, S, k]. The pairs are put in expert order
// from 8 pairs on (64 when each sequence has one token), and from 2 pairs on with `sort_always`.
SwitchGatherInputs switch_gather_inputs(const MlxArray& rows, const MlxArray& indices, bool sort_always = false);

// The gated activation of split gate/up experts: the family's own (dense_ffn_activation), or the
// clamped GPT-OSS form whatever the family.
enum class ExpertActivation : uint8_t { Family, SwigluOai };

// [B, S, hidden] in x's dtype: sum over the k experts of weight x expert(x) (x the per-expert
// scale of the selected expert when given), plus the shared-expert output when given.
MlxArray moe_experts_forward_impl(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                  const MlxArray& indices, const MlxArray& weights, const MlxArray* expert_scale,
                                  const MlxArray* shared_out, ExpertActivation activation = ExpertActivation::Family);

// One-token steps of split gate/up stacks with the plain SwiGLU run their routed experts as one
// node, bitwise what the separate steps give; off, they take the separate steps. Test hook
// (process-wide, on by default).
void set_moe_decode_expert_block_for_testing(bool enabled);

// The combination: y [L.., k, hidden] (routing order), weights [L.., k] -> [L.., hidden] in
// `out_dtype`, x the per-expert scale of the selected expert when given, plus the shared-expert
// output when given. The first route that applies runs: the weighted-sum kernel with the shared
// output folded in (shared output given, `tokens` (x's second dimension) within
// ZO_MLX_MOE_SHARED_FUSION_SEQ_THRESHOLD, ZO_MLX_MOE_FUSE_SHARED_EXPERT_ADD on, no per-expert
// scale), the scaled kernel when a per-expert scale is given, the Gemma 4 plain kernel for
// Gemma 4 configurations, the plain kernel otherwise, then the generic sum. The kernels accumulate in float32 over
// ascending k.
MlxArray moe_weighted_sum(const ModelConfig& config, const MlxArray& y, const MlxArray& weights,
                          const MlxArray& indices, const MlxArray* expert_scale, const MlxArray* shared_out,
                          mlx_sys::MlxDtype out_dtype, int64_t tokens);
// The generic route: sum over k of y x weights (expanded at a new last axis), cast to
// `out_dtype`, plus the shared output when given.
MlxArray moe_weighted_sum_generic(const MlxArray& y, const MlxArray& weights, const MlxArray* shared_out,
                                  mlx_sys::MlxDtype out_dtype);

// What the weighted-sum kernels need: y has one dimension more than w, y's shape without its
// last dimension is w's shape, hidden and k positive, the output element count within int32.
struct MoeWeightedSumGeometry {
  std::vector<int32_t> out_shape;  // w's shape with its last dimension replaced by hidden
  mlx_sys::MlxDtype out_dtype = mlx_sys::MlxDtype::Float32;
  int32_t k = 0, hidden = 0, count = 0;
};
std::optional<MoeWeightedSumGeometry> moe_weighted_sum_geometry(const MlxArray& y, const MlxArray& w,
                                                                mlx_sys::MlxDtype out_dtype);
// The plain weighted-sum kernels (the Qwen3 and the Gemma 4 one compute the same); nothing when a
// dtype is not float16, float32 or bfloat16 or there is no geometry.
std::optional<MlxArray> qwen3_moe_weighted_sum_metal(const MlxArray& y, const MlxArray& w, mlx_sys::MlxDtype out_dtype);
std::optional<MlxArray> gemma4_moe_weighted_sum_metal(const MlxArray& y, const MlxArray& w,
                                                      mlx_sys::MlxDtype out_dtype);

// One token's activation from its packed gate/up expert outputs gate_up [.., P, 2I], read
// through `inverse_order` (k uint32 row numbers; pair j reads row inverse_order[j]): [1, 1, k, I]
// in `out_dtype`. GeGLU: the tanh-GELU product with the unfused chain's roundings (through
// zo_moe_fused_activation_unsort_v5); otherwise gate and up are split out (through
// zo_moe_fused_gate_up_unsort_v1) and multiplied by the fused SiLU product. Nothing when a dtype
// is not float16, float32 or bfloat16, I or k is not positive, I >= 2^30, k x I exceeds int32,
// gate_up's last dimension is not 2I or the order is not k or more uint32 values.
std::optional<MlxArray> moe_fused_activation_unsort_metal(const MlxArray& gate_up, const MlxArray& inverse_order,
                                                          int32_t inter, int32_t k, mlx_sys::MlxDtype out_dtype,
                                                          bool geglu);

bool has_shared_expert(const LayerWeights& layer);
// The shared expert's SwiGLU (or the family's activation) feed-forward, gated by
// sigmoid(x Wgᵀ) when the layer has a shared-expert gate. [B, S, hidden]. `rows`: how x's rows
// relate, for its products (projection.h).
MlxArray shared_expert_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                               mlx_sys::ops::QmmRows rows);

// The thread's first paging failure since it was last taken; later failures do not replace it.
void record_paging_failure(std::string message);
std::optional<std::string> take_paging_failure();

}  // namespace zo::model::layers
