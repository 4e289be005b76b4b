/*
 * Gathers a next-token block from manifest roles and an already loaded extra layer, and gives the
 * rules for judging and combining such blocks. Loading treats an absent role as an empty slot,
 * while a failing take ends the load with an error; a record with no slot filled is returned as no
 * record. The caller can then test the result for gaps and merge in a second record, whose slots
 * are used only where the first has none. Taking removes tensors from the shared map, so a partial
 * hyper-connection head is detected from the roles before any of its tensors is touched.
 */
#include "model/families/deepseek_v4/nextn.h"

#include "base/log.h"

namespace zo::model {

namespace {

using R = core::NativeTensorRole;

constexpr const char* kNextnLogTarget = "zo_mlx::weights";

// Moves `theirs` only into an empty slot. When `mine` is filled, the other value is left where it
// is and goes away with its record.
template <class T>
void take_missing(std::optional<T>& mine, std::optional<T>& theirs) {
  if (!mine) mine = std::move(theirs);
}

// The first spec of `role` without a layer index, taken with take_weight_spec.
LoadResult<std::optional<QuantizedWeight>> take_nextn_spec(TensorSpecs specs, LoadedTensors& tensors, Role role,
                                                           std::string_view label) {
  // An undeclared role is a normal outcome and gives an empty optional; only a declared role can
  // lead to an error. The label appears in the error text alone.
  if (!has_role(specs, role, std::nullopt)) return std::optional<QuantizedWeight>();
  const core::NativeTensorSpec* spec = find_entry(specs, role, std::nullopt);
  if (spec == nullptr) {
    return base::err(WeightLoadError::required_role_missing(std::string(label) + "[" + layer_text(std::nullopt) + "]"));
  }
  ZO_TRY(QuantizedWeight w, take_weight_spec(tensors, *spec));
  return std::optional<QuantizedWeight>(std::move(w));
}

}  // namespace

bool DeepseekV4NextnWeights::is_empty() const {
  return !e_proj && !h_proj && !eh_proj && !enorm && !hnorm && !shared_head_norm && !embed_tokens && !shared_head &&
         !hc_head && !layer;
}

// Does not look at the layer, so a record can have its step inputs and still count as incomplete.
bool DeepseekV4NextnWeights::has_step_inputs() const { return enorm && hnorm && (eh_proj || (e_proj && h_proj)); }

// Callable only on an rvalue, since it empties this record: write
// std::move(a).merged_with(std::move(b)). Slots are merged one by one, so a result may mix e_proj
// from one record with h_proj from the other.
DeepseekV4NextnWeights DeepseekV4NextnWeights::merged_with(DeepseekV4NextnWeights other) && {
  DeepseekV4NextnWeights r = std::move(*this);
  take_missing(r.e_proj, other.e_proj);
  take_missing(r.h_proj, other.h_proj);
  take_missing(r.eh_proj, other.eh_proj);
  take_missing(r.enorm, other.enorm);
  take_missing(r.hnorm, other.hnorm);
  take_missing(r.shared_head_norm, other.shared_head_norm);
  take_missing(r.embed_tokens, other.embed_tokens);
  take_missing(r.shared_head, other.shared_head);
  take_missing(r.hc_head, other.hc_head);
  // The layer is a shared pointer, tested for null. It is taken whole; tensors inside an existing
  // layer are not completed from the other one.
  if (!r.layer) r.layer = std::move(other.layer);
  return r;
}

bool deepseek_v4_nextn_incomplete(const std::optional<DeepseekV4NextnWeights>& r) {
  // This is the negation of has_step_inputs() with the layer required as well. An absent record
  // counts as incomplete, and `!r` must come first to guard the dereferences.
  return !r || !r->enorm || !r->layer || !r->hnorm || (!r->eh_proj && (!r->e_proj || !r->h_proj));
}

LoadResult<std::optional<DeepseekV4HeadWeights>> load_deepseek_v4_nextn_hc_head(TensorSpecs specs,
                                                                                LoadedTensors& tensors) {
  // Only roles are inspected here, so both early returns below leave the tensors in the map.
  const bool fn = has_role(specs, R::NextnHcHeadFn, std::nullopt);
  const bool base = has_role(specs, R::NextnHcHeadBase, std::nullopt);
  const bool scale = has_role(specs, R::NextnHcHeadScale, std::nullopt);
  if (!fn && !base && !scale) return std::optional<DeepseekV4HeadWeights>();
  if (!fn || !base || !scale) {
    ZO_WARN(kNextnLogTarget,
            "DeepSeek V4 MTP hc_head_* is incomplete in the manifest — draft will fall back to the target head");
    return std::optional<DeepseekV4HeadWeights>();
  }
  ZO_TRY(std::optional<QuantizedWeight> f, take_nextn_spec(specs, tensors, R::NextnHcHeadFn, "dsv4_nextn_hc_head_fn"));
  ZO_TRY(std::optional<QuantizedWeight> b,
         take_nextn_spec(specs, tensors, R::NextnHcHeadBase, "dsv4_nextn_hc_head_base"));
  ZO_TRY(std::optional<QuantizedWeight> s,
         take_nextn_spec(specs, tensors, R::NextnHcHeadScale, "dsv4_nextn_hc_head_scale"));
  // The dereferences hold because the three roles were found above, and take_nextn_spec returns an
  // empty optional only for a role that is not declared. Just the weight array of each result is
  // kept.
  return std::optional<DeepseekV4HeadWeights>(
      DeepseekV4HeadWeights{std::move(f->weight), std::move(b->weight), std::move(s->weight)});
}

LoadResult<std::optional<DeepseekV4NextnWeights>> load_deepseek_v4_nextn_weights(
    TensorSpecs specs, LoadedTensors& tensors, std::optional<LayerWeights> nextn_layer) {
  // Checked before any take, so a rejected layer leaves the tensor map as it was.
  if (nextn_layer && nextn_layer->deepseek_v4 && nextn_layer->deepseek_v4->tid2eid) {
    return base::err(WeightLoadError::invalid_layer_layout(
        "DeepSeek V4 nextn (MTP) block must not carry a hash-routing tid2eid table"));
  }
  DeepseekV4NextnWeights r;
  ZO_TRY(r.e_proj, take_nextn_spec(specs, tensors, R::NextnEproj, "dsv4_nextn_e_proj"));
  ZO_TRY(r.h_proj, take_nextn_spec(specs, tensors, R::NextnHproj, "dsv4_nextn_h_proj"));
  ZO_TRY(r.eh_proj, take_nextn_spec(specs, tensors, R::NextnEhProj, "dsv4_nextn_eh_proj"));
  ZO_TRY(r.enorm, try_take_plain(specs, tensors, R::NextnEnorm, std::nullopt));
  ZO_TRY(r.hnorm, try_take_plain(specs, tensors, R::NextnHnorm, std::nullopt));
  ZO_TRY(r.shared_head_norm, try_take_plain(specs, tensors, R::NextnSharedHeadNorm, std::nullopt));
  ZO_TRY(r.embed_tokens, take_nextn_spec(specs, tensors, R::NextnEmbedTokens, "dsv4_nextn_embed_tokens"));
  ZO_TRY(r.shared_head, try_take_weight(specs, tensors, R::NextnSharedHeadHead, std::nullopt));
  ZO_TRY(r.hc_head, load_deepseek_v4_nextn_hc_head(specs, tensors));
  // The layer arrives already built and is only moved into shared ownership; a layer alone is
  // enough to make the record non-empty.
  if (nextn_layer) r.layer = std::make_shared<LayerWeights>(std::move(*nextn_layer));
  // Turns a record without slots into an absent one, so callers need to test only the optional.
  if (r.is_empty()) return std::optional<DeepseekV4NextnWeights>();
  return std::optional<DeepseekV4NextnWeights>(std::move(r));
}

const DeepseekV4ModelWeights& deepseek_v4_weights(const ModelWeights& weights) {
  return family_weights_as<DeepseekV4ModelWeights>(weights);
}

}  // namespace zo::model
