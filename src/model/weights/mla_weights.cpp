/*
 * Fills the weight record of one latent attention layer. The loader takes the two down
 * projections, then gets the embed and unembed matrices by splitting a joint tensor or by taking
 * two stored ones, and last joins the down projections and takes the norms and the query up
 * projection. The split cuts dense values, so a quantised input is dequantised, cut and quantised
 * again. The first step that fails ends the load with its error.
 */
#include "model/weights/mla_weights.h"

#include "base/text.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/weights/projection_fusion.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// The group size and bits of the joint tensor are copied over by hand, because the dense wrapper
// is given only the array.
QuantizedWeight mla_plain_part(MlxArray a, const QuantizedWeight& like) {
  QuantizedWeight q = QuantizedWeight::dense(std::move(a));
  q.group_size = like.group_size;
  q.bits = like.bits;
  return q;
}

}  // namespace

LoadResult<std::pair<QuantizedWeight, QuantizedWeight>> split_deepseek_kv_b_projection(
    QuantizedWeight kv_b, const core::NativeMlaAttentionConfig& mla, uint32_t attention_head_count) {
  if (!mla.qk_nope_head_dim)
    return base::err(WeightLoadError::invalid_layer_layout("mla_attention.qk_nope_head_dim missing"));
  if (!mla.value_head_dim)
    return base::err(WeightLoadError::invalid_layer_layout("mla_attention.value_head_dim missing"));
  if (!mla.kv_lora_rank) return base::err(WeightLoadError::invalid_layer_layout("mla_attention.kv_lora_rank missing"));
  const int32_t h = static_cast<int32_t>(attention_head_count), dn = static_cast<int32_t>(*mla.qk_nope_head_dim),
                dv = static_cast<int32_t>(*mla.value_head_dim), r = static_cast<int32_t>(*mla.kv_lora_rank);
  // Rows run head by head, each head holding its Dn key rows and then its Dv value rows: H = 2, Dn
  // = 3, Dv = 2 gives 10 rows.
  const std::vector<int32_t> expected{h * (dn + dv), r};
  const bool quantized = kv_b.scales.has_value();
  // A quantised MLX weight is stored packed, so its last dimension is not R. Dequantising first
  // lets the shape check and the slices below work on real rows and columns.
  const MlxArray source =
      quantized ? mlx_sys::ops::dequantize(kv_b.weight, *kv_b.scales, kv_b.biases ? &*kv_b.biases : nullptr,
                                           kv_b.group_size, kv_b.bits)
                : kv_b.weight;
  if (source.shape() != expected) {
    return base::err(WeightLoadError::invalid_layer_layout("deepseek_kv_b_proj must have shape " +
                                                           base::shape_text(expected) + ", got " +
                                                           base::shape_text(source.shape())));
  }
  const MlxArray heads = ops::reshape(source, {h, dn + dv, r});
  // The key slice [H, Dn, R] is transposed to [H, R, Dn], so element (h, c, d) comes from source
  // row h * (Dn + Dv) + d, column c. The value slice keeps its orientation and starts at row Dn of
  // each head.
  MlxArray key = ops::contiguous(ops::transpose(ops::slice(heads, {0, 0, 0}, {h, dn, r}, {1, 1, 1}), {0, 2, 1}));
  MlxArray value = ops::contiguous(ops::slice(heads, {0, dn, 0}, {h, dn + dv, r}, {1, 1, 1}));
  mlx_sys::eval({&key, &value});
  if (!quantized) return std::make_pair(mla_plain_part(std::move(key), kv_b), mla_plain_part(std::move(value), kv_b));
  // Affine quantisation groups elements along the last axis, which for the key part is now Dn and
  // no longer R, so the packed groups of the joint tensor cannot be reused.
  ZO_TRY(QuantizedWeight embed,
         requantize_affine_weight(std::move(key), kv_b.group_size, kv_b.bits, "deepseek_embed_q"));
  ZO_TRY(QuantizedWeight unembed,
         requantize_affine_weight(std::move(value), kv_b.group_size, kv_b.bits, "deepseek_unembed_out"));
  return std::make_pair(std::move(embed), std::move(unembed));
}

LoadResult<GlmMlaAttentionWeights> load_glm_mla_attention_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                  LayerSelector layer,
                                                                  const core::NativeMlaAttentionConfig& mla,
                                                                  uint32_t attention_head_count) {
  using R = core::NativeTensorRole;
  ZO_TRY(QuantizedWeight qa, take_weight(specs, tensors, R::AttentionQa, layer, "glm_q_a_proj"));
  ZO_TRY(QuantizedWeight kv_a, take_weight(specs, tensors, R::AttentionKvA, layer, "glm_kv_a_proj"));
  GlmMlaAttentionWeights w;
  // A joint tensor wins: the separate embed and unembed roles are looked up only when the layer
  // has none.
  if (const core::NativeTensorSpec* kv_b = find_entry(specs, R::AttentionKvB, layer)) {
    ZO_TRY(QuantizedWeight taken, take_weight_spec(tensors, *kv_b));
    ZO_TRY(auto parts, split_deepseek_kv_b_projection(std::move(taken), mla, attention_head_count));
    w.embed_q = std::move(parts.first);
    w.unembed_out = std::move(parts.second);
  } else {
    ZO_TRY(w.embed_q, take_weight(specs, tensors, R::AttentionEmbedQ, layer, "glm_embed_q"));
    ZO_TRY(w.unembed_out, take_weight(specs, tensors, R::AttentionUnembedOut, layer, "glm_unembed_out"));
  }
  ZO_TRY(w.q_a_kv_a_proj, pack_glm_mla_qa_kva_projection(qa, kv_a));
  ZO_TRY(QuantizedWeight q_a_norm, take_weight(specs, tensors, R::AttentionQaNorm, layer, "glm_q_a_norm"));
  w.q_a_norm = std::move(q_a_norm.weight);
  ZO_TRY(w.q_b_proj, take_weight(specs, tensors, R::AttentionQb, layer, "glm_q_b_proj"));
  ZO_TRY(QuantizedWeight kv_a_norm, take_weight(specs, tensors, R::AttentionKvANorm, layer, "glm_kv_a_norm"));
  w.kv_a_norm = std::move(kv_a_norm.weight);
  return w;
}

}  // namespace zo::model
