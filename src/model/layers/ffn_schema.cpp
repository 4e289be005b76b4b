/*
 * Turns weights into positions in one flat array list and back. Pushing appends a weight's arrays
 * and returns a slot with their indices; the flatten functions put the fixed inputs first, then
 * gate, up and down, and return the list with its schema. Rebuilding reads the same indices from
 * the closure's input vector, so that vector must keep the order of the list.
 */
#include "model/layers/ffn_schema.h"

namespace zo::model::layers {

QuantizedWeight QuantInputSlot::rebuild(const mlx_sys::MlxVectorArray& in) const {
  QuantizedWeight w = QuantizedWeight::dense(in.get(weight));
  if (scales) w.scales = in.get(*scales);
  if (biases) w.biases = in.get(*biases);
  if (bias) w.bias = in.get(*bias);
  w.group_size = group_size;
  w.bits = bits;
  w.mode = mlx_sys::quant_mode_text(mode);
  return w;
}

std::optional<QuantInputSlot> push_quant_inputs(InputList& list, const QuantizedWeight* w) {
  if (!w) return std::nullopt;
  QuantInputSlot slot;
  // An index is the list size just before its push, so earlier inputs are accounted for: with x
  // already at 0, a weight with scales and biases gets 1, 2 and 3.
  slot.weight = list.size();
  list.push_back(w->weight);
  if (w->scales) {
    slot.scales = list.size();
    list.push_back(*w->scales);
  }
  if (w->biases) {
    slot.biases = list.size();
    list.push_back(*w->biases);
  }
  if (w->bias) {
    slot.bias = list.size();
    list.push_back(*w->bias);
  }
  slot.group_size = w->group_size;
  slot.bits = w->bits;
  slot.mode = w->mlx_quantization_mode();
  return slot;
}

CompiledSplitDenseFfnSchema::Rebuilt CompiledSplitDenseFfnSchema::rebuild(const mlx_sys::MlxVectorArray& in) const {
  Rebuilt r{gate.rebuild(in), up.rebuild(in), down.rebuild(in), std::nullopt};
  if (has_extra) r.extra = in.get(extra);
  return r;
}

namespace {

std::optional<CompiledSplitDenseFfnSchema> push_three(InputList& list, const QuantizedWeight* gate,
                                                      const QuantizedWeight* up, const QuantizedWeight* down) {
  CompiledSplitDenseFfnSchema schema;
  auto g = push_quant_inputs(list, gate);
  auto u = push_quant_inputs(list, up);
  auto d = push_quant_inputs(list, down);
  // Checked after the three pushes, so on failure the list may hold a partial set; both callers
  // then drop it.
  if (!g || !u || !d) return std::nullopt;
  schema.gate = *g;
  schema.up = *u;
  schema.down = *d;
  return schema;
}

}  // namespace

std::optional<std::pair<InputList, CompiledSplitDenseFfnSchema>> flatten_split_dense_ffn_inputs(
    const MlxArray& x, const QuantizedWeight* gate, const QuantizedWeight* up, const QuantizedWeight* down,
    const MlxArray* extra) {
  InputList list{x};
  auto schema = push_three(list, gate, up, down);
  if (!schema) return std::nullopt;
  if (extra) {
    schema->has_extra = true;
    schema->extra = list.size();
    list.push_back(*extra);
  }
  return std::make_pair(std::move(list), *schema);
}

std::optional<std::pair<InputList, CompiledSplitDenseFfnSchema>> flatten_split_verify_ffn_residual_inputs(
    const MlxArray& x, const MlxArray& residual, const MlxArray& norm, const QuantizedWeight* gate,
    const QuantizedWeight* up, const QuantizedWeight* down) {
  // These inputs take indices 0 to 2, so the gate weight starts at 3. The schema does not record
  // them; the closure body has to know their positions.
  InputList list{x, residual, norm};
  auto schema = push_three(list, gate, up, down);
  if (!schema) return std::nullopt;
  return std::make_pair(std::move(list), *schema);
}

std::vector<const MlxArray*> borrow(const InputList& list) {
  std::vector<const MlxArray*> out;
  out.reserve(list.size());
  // The pointers aim into the list's own storage, so they become invalid when the list is
  // destroyed or reallocates.
  for (const MlxArray& a : list) out.push_back(&a);
  return out;
}

}  // namespace zo::model::layers
