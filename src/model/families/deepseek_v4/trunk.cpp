/*
 * Turns token ids into logits through a residual that holds hc_mult streams side by side on its
 * last axis. The span entry wraps its ids in an array and defers to the id-array entry, which
 * embeds them, copies the embedding into each stream and runs the layers in index order over the
 * shared cache. The all-positions entry chains that trunk with the head collapse, final norm, LM
 * head and soft cap, and also hands back the uncollapsed residual.
 */
#include "model/families/deepseek_v4/trunk.h"

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/families/deepseek_v4/layer.h"
#include "model/families/deepseek_v4/nextn.h"
#include "model/families/deepseek_v4/weights.h"
#include "model/forward/forward_error.h"
#include "model/layers/embedding.h"
#include "model/layers/masks.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;

MlxArray deepseek_v4_forward_trunk(const ModelConfig& config, const ModelWeights& weights,
                                   std::span<const uint32_t> ids, MlxKVCache& cache, uint64_t offset) {
  return deepseek_v4_forward_trunk_ids(config, weights, token_ids_array(ids), cache, offset);
}

MlxArray deepseek_v4_forward_trunk_ids(const ModelConfig& config, const ModelWeights& weights, const MlxArray& id_array,
                                       MlxKVCache& cache, uint64_t offset) {
  if (!config.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 config");
  const auto li = id_array.shape().at(0);
  const auto l = static_cast<uint64_t>(li);
  const auto d = static_cast<int32_t>(config.hidden_size);
  const auto hc = static_cast<int32_t>(config.deepseek_v4->hc_mult);
  MlxArray e = prepare_embedded(config, embed_tokens_arr(id_array, weights.embedding, d), l);
  const std::vector<int32_t> es = e.shape();
  // The reshape below checks just the element count, so an embedding with swapped axes would pass
  // it and mix up positions; the exact shape is therefore checked first.
  if (es.size() != 3 || es[0] != 1 || es[1] != li || es[2] != d) {
    ZO_FATAL_TEXT("V4 expand_embedding expects [1, seq, hidden]");
  }
  // All streams start as equal copies of the embedding. With li 3, hc 4 and d 8, [1, 3, 8] becomes
  // [1, 3, 1, 8], then [1, 3, 4, 8], then [1, 3, 32]. The stream axis sits before d, so each
  // stream stays a contiguous run of d values.
  MlxArray x = ops::reshape(ops::broadcast_to(ops::reshape(e, {1, li, 1, d}), {1, li, hc, d}), {1, li, hc * d});
  const MlxArray token_ids = ops::reshape(id_array, {1, li});
  layers::LayerMasks masks;
  // A single token builds no masks, so the list stays empty and each layer gets a null mask. A
  // chunk of 3 at offset 5 asks for a total length of 8.
  if (l >= 2) masks = layers::build_layer_masks_for_forward(config, weights.layers.size(), l, offset + l, cache);
  for (size_t i = 0; i < weights.layers.size(); ++i) {
    const MlxArray* mask = nullptr;
    // The list may be shorter than the layers or hold empty entries; both leave the pointer null.
    // It points into masks, which outlives the loop.
    if (i < masks.size() && masks[i]) mask = &*masks[i];
    x = families::deepseek_v4::layer_forward(config, weights.layers[i], x, cache, i, offset, &token_ids, mask);
  }
  return x;
}

MlxArray deepseek_v4_collapsed(const ModelConfig& config, const ModelWeights& weights, const MlxArray& packed) {
  const auto& own = deepseek_v4_weights(weights);
  // The loader accepts a model without head tensors, so their absence surfaces here, at the first
  // collapse.
  if (!own.head) ZO_FATAL_TEXT("DeepSeek V4 head weights (hc_head_*)");
  return families::deepseek_v4::collapse_for_head(config, *own.head, packed);
}

std::pair<MlxArray, MlxArray> deepseek_v4_forward_all_positions_with_packed(const ModelConfig& config,
                                                                            const ModelWeights& weights,
                                                                            std::span<const uint32_t> ids,
                                                                            MlxKVCache& cache, uint64_t offset) {
  MlxArray packed = deepseek_v4_forward_trunk(config, weights, ids, cache, offset);
  // The head collapse asks for its own weights before the final norm is looked up.
  const MlxArray collapsed = deepseek_v4_collapsed(config, weights, packed);
  if (!weights.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
  const MlxArray h = mlx_sys::fast::rms_norm(collapsed, &*weights.final_norm, config.rms_norm_eps);
  // The cast comes before the soft cap, so the cap is computed in float32.
  MlxArray logits = ops::astype(layers::qw_with_policy(h, weights.lm_head, false, layers::QmmRows::kAlone),
                                mlx_sys::MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(config, logits);
  const auto l = static_cast<int32_t>(ids.size());
  // Drops the batch axis, [1, l, vocab] to [l, vocab]. The residual can be moved out because the
  // collapse has already read it.
  return {ops::reshape(logits, {l, logits.shape().back()}), std::move(packed)};
}

}  // namespace zo::model::forward
