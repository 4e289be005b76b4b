// The DeepSeek V4 next-token (nextn, MTP) block: its record, its loading from the checkpoint's
// nextn roles plus the extra layer at index `layer_count`, and the merge of a checkpoint record
// with one read from the "mtp.safetensors" sidecar (families/deepseek_v4/mtp_sidecar.h).
//
//   ZO_TRY(std::optional<DeepseekV4NextnWeights> ckpt,
//          load_deepseek_v4_nextn_weights(specs, tensors, std::move(nextn_layer)));
//   if (deepseek_v4_nextn_incomplete(ckpt)) ... fill the gaps from the sidecar ...
//
// Every slot is optional: the head forward (families/deepseek_v4/mtp_head.h) decides what it
// needs and which absent slots the target model's own embedding, final norm, LM head and
// hyper-connection head replace. Loading thread only; read only afterwards.
#pragma once

#include <memory>
#include <optional>

#include "model/families/deepseek_v4/weights.h"
#include "model/weights/model_weights.h"

namespace zo::model {

struct DeepseekV4NextnWeights {
  std::optional<QuantizedWeight> e_proj;   // normed embedding -> hidden (without eh_proj)
  std::optional<QuantizedWeight> h_proj;   // normed stream -> hidden (without eh_proj)
  std::optional<QuantizedWeight> eh_proj;  // [embedding, stream] (2 * hidden) -> hidden
  std::optional<MlxArray> enorm;
  std::optional<MlxArray> hnorm;
  std::optional<MlxArray> shared_head_norm;
  std::optional<QuantizedWeight> embed_tokens;
  std::optional<QuantizedWeight> shared_head;
  std::optional<DeepseekV4HeadWeights> hc_head;
  std::shared_ptr<LayerWeights> layer;  // shaped like a DeepSeek V4 trunk layer

  bool is_empty() const;
  // Slot by slot: this record's slot when present, else `other`'s (hc_head and layer as wholes).
  DeepseekV4NextnWeights merged_with(DeepseekV4NextnWeights other) &&;
  // enorm, hnorm and either eh_proj or both e_proj and h_proj: what a block step needs.
  bool has_step_inputs() const;
};

// The checkpoint's block: the nextn roles (entries without a layer index only) and the extra
// layer, if any. Nothing when every slot is absent. Errors: a layer with a hash-routing table
// ("invalid layer tensor layout: DeepSeek V4 nextn (MTP) block must not carry a hash-routing
// tid2eid table"), and the errors of the takers.
LoadResult<std::optional<DeepseekV4NextnWeights>> load_deepseek_v4_nextn_weights(
    TensorSpecs specs, LoadedTensors& tensors, std::optional<LayerWeights> nextn_layer);

// The three nextn hc_head tensors; nothing when none is present, and nothing with the warning
// "DeepSeek V4 MTP hc_head_* is incomplete in the manifest — draft will fall back to the target
// head" when only some are.
LoadResult<std::optional<DeepseekV4HeadWeights>> load_deepseek_v4_nextn_hc_head(TensorSpecs specs,
                                                                                LoadedTensors& tensors);

// Absent, or missing enorm, hnorm, the layer, or both eh_proj and one of e_proj / h_proj.
bool deepseek_v4_nextn_incomplete(const std::optional<DeepseekV4NextnWeights>& record);

// The head-collapse weights and the next-token block of a DeepSeek V4 load, each present when
// the pack carries it; the model's family weights (ModelWeights::family).
struct DeepseekV4ModelWeights final : FamilyWeights {
  std::shared_ptr<const DeepseekV4HeadWeights> head;
  std::shared_ptr<const DeepseekV4NextnWeights> nextn;
};

// The records `weights` carry; none present for a model without them.
const DeepseekV4ModelWeights& deepseek_v4_weights(const ModelWeights& weights);

}  // namespace zo::model
