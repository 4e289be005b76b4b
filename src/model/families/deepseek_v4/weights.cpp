/*
 * Takes the tensors of one layer, or of the model head, out of the loaded map by role and layer,
 * and assembles them into weight records. One role decides whether an optional group exists; once
 * it is found, the rest of the group is required. ZO_TRY returns at the first failure, so the
 * order of the statements decides which error is reported. Tensors taken before a failure are not
 * put back into the map.
 */
#include "model/families/deepseek_v4/weights.h"

namespace zo::model {

namespace {

using R = core::NativeTensorRole;

// A tensor used as a plain array: only the weight array of the taken record is kept.
LoadResult<MlxArray> take_dsv4_array(TensorSpecs specs, LoadedTensors& tensors, Role role, LayerSelector layer,
                                     std::string_view label) {
  ZO_TRY(QuantizedWeight w, take_weight(specs, tensors, role, layer, label));
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(w.weight);
}

// The roles and error labels of one compressor, so that a single loader serves both the layer's
// and the indexer's. The constants below fill it by position: four roles, then four labels in the
// same order.
struct CompressorRoles {
  Role kv, gate, ape, norm;
  const char *kv_label, *gate_label, *ape_label, *norm_label;
};

constexpr CompressorRoles kLayerCompressor{R::CompressorKv,       R::CompressorGate,     R::CompressorApe,
                                           R::CompressorNorm,     "dsv4_compressor_kv",  "dsv4_compressor_gate",
                                           "dsv4_compressor_ape", "dsv4_compressor_norm"};
// The separate labels tell the two compressors apart in errors: a missing norm reads
// dsv4_indexer_compressor_norm here and dsv4_compressor_norm above.
constexpr CompressorRoles kIndexerCompressor{R::IndexerCompressorKv,        R::IndexerCompressorGate,
                                             R::IndexerCompressorApe,       R::IndexerCompressorNorm,
                                             "dsv4_indexer_compressor_kv",  "dsv4_indexer_compressor_gate",
                                             "dsv4_indexer_compressor_ape", "dsv4_indexer_compressor_norm"};

// Takes all four tensors or fails. kv and gate keep their full weight record, while ape and norm
// are reduced to plain arrays.
LoadResult<DeepseekV4CompressorWeights> take_dsv4_compressor(TensorSpecs specs, LoadedTensors& tensors,
                                                             LayerSelector layer, const CompressorRoles& r) {
  DeepseekV4CompressorWeights c;
  ZO_TRY(c.kv, take_weight(specs, tensors, r.kv, layer, r.kv_label));
  ZO_TRY(c.gate, take_weight(specs, tensors, r.gate, layer, r.gate_label));
  ZO_TRY(c.ape, take_dsv4_array(specs, tensors, r.ape, layer, r.ape_label));
  ZO_TRY(c.norm, take_dsv4_array(specs, tensors, r.norm, layer, r.norm_label));
  return c;
}

}  // namespace

LoadResult<DeepseekV4LayerWeights> load_deepseek_v4_layer_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                  LayerSelector layer) {
  std::optional<DeepseekV4CompressorWeights> compressor;
  // kv alone decides. A layer with kv but no gate fails, while a gate without kv is ignored and
  // stays in the map.
  if (has_role(specs, R::CompressorKv, layer)) {
    ZO_TRY(compressor, take_dsv4_compressor(specs, tensors, layer, kLayerCompressor));
  }
  std::optional<DeepseekV4IndexerWeights> indexer;
  // A layer with the projection must also have q_b and a complete indexer compressor, even if it
  // has no compressor of its own.
  if (has_role(specs, R::IndexerProj, layer)) {
    DeepseekV4IndexerWeights ix;
    ZO_TRY(ix.proj, take_weight(specs, tensors, R::IndexerProj, layer, "dsv4_indexer_proj"));
    ZO_TRY(ix.q_b, take_weight(specs, tensors, R::IndexerQb, layer, "dsv4_indexer_qb"));
    ZO_TRY(ix.compressor, take_dsv4_compressor(specs, tensors, layer, kIndexerCompressor));
    indexer = std::move(ix);
  }
  // From here on the roles are required on each layer, except the sink and the hash table.
  ZO_TRY(QuantizedWeight wq_a, take_weight(specs, tensors, R::AttentionQa, layer, "dsv4_wq_a"));
  ZO_TRY(MlxArray q_a_norm, take_dsv4_array(specs, tensors, R::AttentionQaNorm, layer, "dsv4_q_a_norm"));
  ZO_TRY(QuantizedWeight wq_b, take_weight(specs, tensors, R::AttentionQb, layer, "dsv4_wq_b"));
  ZO_TRY(QuantizedWeight wkv, take_weight(specs, tensors, R::AttentionKv, layer, "dsv4_wkv"));
  ZO_TRY(MlxArray kv_norm, take_dsv4_array(specs, tensors, R::AttentionKvNorm, layer, "dsv4_kv_norm"));
  ZO_TRY(QuantizedWeight wo_a, take_weight(specs, tensors, R::AttentionOutA, layer, "dsv4_wo_a"));
  ZO_TRY(QuantizedWeight wo_b, take_weight(specs, tensors, R::AttentionOutB, layer, "dsv4_wo_b"));
  // An absent sink gives an empty optional instead of an error, and loading goes on with the
  // hyper-connections.
  ZO_TRY(std::optional<MlxArray> sink, try_take_plain(specs, tensors, R::AttnSink, layer));
  ZO_TRY(MlxArray hc_attn_fn, take_dsv4_array(specs, tensors, R::HcAttnFn, layer, "dsv4_hc_attn_fn"));
  ZO_TRY(MlxArray hc_attn_base, take_dsv4_array(specs, tensors, R::HcAttnBase, layer, "dsv4_hc_attn_base"));
  ZO_TRY(MlxArray hc_attn_scale, take_dsv4_array(specs, tensors, R::HcAttnScale, layer, "dsv4_hc_attn_scale"));
  ZO_TRY(MlxArray hc_ffn_fn, take_dsv4_array(specs, tensors, R::HcFfnFn, layer, "dsv4_hc_ffn_fn"));
  ZO_TRY(MlxArray hc_ffn_base, take_dsv4_array(specs, tensors, R::HcFfnBase, layer, "dsv4_hc_ffn_base"));
  ZO_TRY(MlxArray hc_ffn_scale, take_dsv4_array(specs, tensors, R::HcFfnScale, layer, "dsv4_hc_ffn_scale"));
  ZO_TRY(std::optional<MlxArray> tid2eid, try_take_plain(specs, tensors, R::FfnGateTid2Eid, layer));
  // Filled by position, so the order must follow the member order of the struct, not the order of
  // loading: compressor and indexer are taken first but stand near the end. Neighbours such as
  // hc_attn_base and hc_attn_scale share a type, so swapping them would still compile.
  return DeepseekV4LayerWeights{std::move(wq_a),         std::move(q_a_norm),      std::move(wq_b),
                                std::move(wkv),          std::move(kv_norm),       std::move(wo_a),
                                std::move(wo_b),         std::move(sink),          std::move(hc_attn_fn),
                                std::move(hc_attn_base), std::move(hc_attn_scale), std::move(hc_ffn_fn),
                                std::move(hc_ffn_base),  std::move(hc_ffn_scale),  std::move(compressor),
                                std::move(indexer),      std::move(tid2eid)};
}

LoadResult<std::optional<DeepseekV4HeadWeights>> load_deepseek_v4_head_weights(TensorSpecs specs,
                                                                               LoadedTensors& tensors) {
  // Absence is a successful result holding an empty optional. The lookup passes no layer, so an
  // hc_head_fn entry tied to a layer does not count.
  if (!has_role(specs, R::HcHeadFn, std::nullopt)) return std::optional<DeepseekV4HeadWeights>();
  ZO_TRY(MlxArray fn, take_dsv4_array(specs, tensors, R::HcHeadFn, std::nullopt, "dsv4_hc_head_fn"));
  ZO_TRY(MlxArray base, take_dsv4_array(specs, tensors, R::HcHeadBase, std::nullopt, "dsv4_hc_head_base"));
  ZO_TRY(MlxArray scale, take_dsv4_array(specs, tensors, R::HcHeadScale, std::nullopt, "dsv4_hc_head_scale"));
  // Three members of one type, again matched by position: fn, base, scale.
  return std::optional<DeepseekV4HeadWeights>(DeepseekV4HeadWeights{std::move(fn), std::move(base), std::move(scale)});
}

}  // namespace zo::model
