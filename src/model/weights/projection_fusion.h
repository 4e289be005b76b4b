// Joining projections along their output rows: dense QKV and gate/up packing, the latent
// attention q_a/kv_a join and split mixture-of-experts stack fusion.
//
// Output rows lie on axis ndim-2 of a weight (axis 1 of a [experts, rows, cols] stack); the
// dense linear bias has them on its last axis.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "model/weights/tensor_taking.h"

namespace zo::model {

// The three expert slots (packed gate_up, gate, up) before or after fusion.
struct ExpertGateUp {
  std::optional<QuantizedWeight> gate_up;
  std::optional<QuantizedWeight> gate;
  std::optional<QuantizedWeight> up;
};

// ndim-2 for rank >= 2, else "cannot fuse rank-{} quantized projection".
base::Result<int32_t, std::string> quantized_out_feature_axis(const MlxArray& array);
// ndim-1 for rank >= 1, else "cannot fuse rank-0 dense linear bias".
base::Result<int32_t, std::string> linear_bias_output_feature_axis(const MlxArray& array);
base::Result<void, WeightLoadError> validate_concat_shapes(const std::string& label, const MlxArray& a,
                                                           const MlxArray& b, int32_t axis);
// a's rows followed by b's rows (weight, scales, offsets and linear bias), not evaluated.
// Every refusal is "invalid layer tensor layout" with the reason.
LoadResult<QuantizedWeight> concat_quantized_weight_rows(const QuantizedWeight& a, const QuantizedWeight& b);

// Evaluates weight, scales and offsets together (not the linear bias, which evaluates with its
// first use); the evaluation error text on failure.
base::Result<void, std::string> try_eval_packed_projection(const QuantizedWeight& w);
// The same; a failure is fatal (mlx_sys::MlxFatalError with the error text).
void eval_packed_projection(const QuantizedWeight& w);
// Joins `first` and `second` and evaluates the result (failure to evaluate is fatal).
LoadResult<QuantizedWeight> pack_glm_mla_qa_kva_projection(const QuantizedWeight& first, const QuantizedWeight& second);
// Joins `parts` (two or more, in order) into one evaluated projection and makes each part a view
// of its own rows of it, so every weight is held once, in the joined buffers, and the parts' own
// arrays are let go. The forward paths that read the parts see the same values in the same
// layout. A refused join leaves the parts as they were.
LoadResult<QuantizedWeight> pack_projection_sharing_rows(std::initializer_list<QuantizedWeight*> parts);

// Joins split gate and up stacks into one packed stack when no packed stack exists and the
// join is possible; `fused` tells whether it happened. Never fails.
ExpertGateUp fuse_split_moe_experts(ExpertGateUp slots, bool* fused);
// fuse_split_moe_experts, then evaluates a new stack (fatal on failure).
ExpertGateUp fuse_resident_split_moe_experts(ExpertGateUp slots);
// The same for paged layers: an evaluation failure is returned ("mlx_eval failed: ...").
base::Result<ExpertGateUp, std::string> try_fuse_paged_split_moe_experts(ExpertGateUp slots);

}  // namespace zo::model
