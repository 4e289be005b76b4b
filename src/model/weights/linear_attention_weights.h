// The weights of one gated-delta (linear-attention) layer of the hybrid families, and their
// loading from the manifest's tensors.
//
// Packs store the input projections split (q/k/v, z, b, a) or packed per key-head group
// (qkvz, ba). Split layers are packed at load by default (ZO_MLX_PACK_LINEAR_ATTENTION_PROJECTIONS):
// for each key-head group g the packed qkvz holds the Dk query rows of head g, its Dk key rows,
// the J = r·Dv value rows of the group and its J z rows (r = Nv / Nk value heads per key head);
// the packed ba holds the group's r b rows, then its r a rows.
//
//   ZO_TRY(auto la, load_linear_attention_weights(manifest.tensors, tensors, 3, manifest.linear_attention));
//
// Loading thread only; the record is read only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/manifest/blocks.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

struct LinearAttentionWeights {
  std::optional<QuantizedWeight> in_proj_qkv;  // split form, absent after packing
  std::optional<QuantizedWeight> in_proj_z;
  std::optional<QuantizedWeight> in_proj_a;
  std::optional<QuantizedWeight> in_proj_b;
  std::optional<QuantizedWeight> in_proj_qkvz;  // packed form
  std::optional<QuantizedWeight> in_proj_ba;
  std::optional<QuantizedWeight> fused_qkvz_ba_prefill;  // rows of qkvz, then rows of ba
  std::optional<QuantizedWeight> prefill_q2_qkvz;        // 2-bit prefill copies
  std::optional<QuantizedWeight> prefill_q2_ba;
  MlxArray conv1d_weight;  // [C, K, 1], C = 2·Nk·Dk + Nv·Dv
  std::optional<MlxArray> conv1d_bias;
  MlxArray dt_bias;  // [Nv] float32
  MlxArray a_log;    // [Nv] float32
  MlxArray norm;     // [Dv] gated output norm
  QuantizedWeight out_proj;
  // float32; a state-space (Nemotron-H) mixer keeps its [H] skip weight here.
  std::optional<MlxArray> layer_scalar;

  // Joins the packed projections into fused_qkvz_ba_prefill when they share a contract.
  void prepare_fused_qkvz_ba_prefill();
  // 2-bit requantised copies of the packed projections where they qualify.
  void prepare_prefill_q2_projections();
};

// Source projection of one packed row.
enum class LinearAttentionProjectionRowKind : uint8_t { Qkv = 0, Z = 1, B = 2, A = 3 };
using LinearAttentionRowPlan = std::vector<std::pair<LinearAttentionProjectionRowKind, uint64_t>>;

// Takes the layer's linear-attention tensors out of `tensors`. Errors: "required tensor role
// missing: linear_attention_conv1d[Some(3)]" and the taker's and packer's errors.
LoadResult<LinearAttentionWeights> load_linear_attention_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                 LayerSelector layer,
                                                                 const core::NativeLinearAttentionConfig& config);

// Whether the present sources share group size, bits, scales, biases and mode (the first
// difference is the error, "cannot pack {name} projections with different group sizes: 64 vs 32").
base::Result<void, WeightLoadError> validate_linear_attention_pack_compatibility(
    const std::string& name, std::initializer_list<const QuantizedWeight*> sources);

// (packed qkvz, packed ba), evaluated.
LoadResult<std::pair<QuantizedWeight, QuantizedWeight>> pack_split_linear_attention_projections(
    const core::NativeLinearAttentionConfig& config, const QuantizedWeight& qkv, const QuantizedWeight& z,
    const QuantizedWeight& a, const QuantizedWeight& b);

// Rows of the sources in plan order; each maximal run of consecutive rows of one source is one slice.
LoadResult<MlxArray> gather_linear_attention_projection_arrays(const std::string& name,
                                                               const LinearAttentionRowPlan& plan, const MlxArray* qkv,
                                                               const MlxArray* z, const MlxArray* b, const MlxArray* a);

}  // namespace zo::model
