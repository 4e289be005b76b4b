// Taking weights out of the loaded tensor map by manifest role, and the per-layer classifiers.
//
// After the weight files are read the loader holds one map from tensor name to array. A taker
// finds the manifest entry of a (role, layer) pair, removes the tensor and its ".scales",
// ".biases" and ".bias" companions from the map, checks them against the entry's quantisation
// description and returns a QuantizedWeight or a plain array. Whatever no taker removes is
// released at the end of the load.
//
// Entry matching: an entry matches (role, layer) when its role is `role` and either the
// selector holds a layer equal to the entry's layer_index, or the selector is empty and the
// entry has no layer_index. The first match in manifest order wins.
//
// All functions run on the loading thread; the map is owned by the load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "core/manifest/tensor_spec.h"
#include "model/weights/quantized_weight.h"

namespace zo::core {
struct FamilyTraits;
}

namespace zo::model {

using TensorSpecs = std::span<const core::NativeTensorSpec>;
// The loaded tensor map: tensor name -> array.
using LoadedTensors = std::unordered_map<std::string, MlxArray>;
using LayerSelector = std::optional<uint32_t>;
using Role = core::NativeTensorRole;

template <class T>
using LoadResult = base::Result<T, WeightLoadError>;

// "Some(3)" or "None".
std::string layer_text(LayerSelector layer);
// The name without a trailing ".weight" (only when the name is at least 7 bytes long).
std::string base_tensor_name(std::string_view name);

bool entry_matches(const core::NativeTensorSpec& spec, Role role, LayerSelector layer);
const core::NativeTensorSpec* find_entry(TensorSpecs specs, Role role, LayerSelector layer);
bool has_role(TensorSpecs specs, Role role, LayerSelector layer);

// The tensor `name`, taken out of `tensors`; none when it is not there.
std::optional<MlxArray> take_present(LoadedTensors& tensors, const std::string& name);

// Removes the entry's tensor and companions and builds the record. Errors: "tensor not found"
// (entry name), "quantized tensor metadata missing" ("{base}.scales" / "{base}.biases"),
// "invalid layer tensor layout" (sidecar tensors without source_quantized, bad descriptor).
// Removed arrays never stay in the map, also on failure.
LoadResult<QuantizedWeight> take_weight_spec(LoadedTensors& tensors, const core::NativeTensorSpec& spec);
// take_weight_spec of the first match; no match: "required tensor role missing: {label}[{layer}]".
LoadResult<QuantizedWeight> take_weight(TensorSpecs specs, LoadedTensors& tensors, Role role, LayerSelector layer,
                                        std::string_view label);
// Like take_weight; no match gives an empty result.
LoadResult<std::optional<QuantizedWeight>> try_take_weight(TensorSpecs specs, LoadedTensors& tensors, Role role,
                                                           LayerSelector layer);
// take_weight_spec of the first entry named `name`; none: "tensor not found: {name}".
LoadResult<QuantizedWeight> take_named_weight(TensorSpecs specs, LoadedTensors& tensors, std::string_view name);
// A never-quantised tensor (norms, biases, scalars) without companions. No entry, or an entry
// whose tensor is not in the map: empty. A quantised entry: "invalid layer tensor layout".
LoadResult<std::optional<MlxArray>> try_take_plain(TensorSpecs specs, LoadedTensors& tensors, Role role,
                                                   LayerSelector layer);
// try_take_plain without a layer; empty becomes "required tensor role missing: {label}[None]".
LoadResult<MlxArray> take_plain_required(TensorSpecs specs, LoadedTensors& tensors, Role role, std::string_view label);
// (post-attention norm, feed-forward norm) of one layer. Without an ffn_norm entry the
// attention_post_norm tensor is the feed-forward norm.
LoadResult<std::pair<std::optional<MlxArray>, MlxArray>> take_layer_norms(TensorSpecs specs, LoadedTensors& tensors,
                                                                          LayerSelector layer);

enum class LayerAttentionLayout : uint8_t { FullAttention = 0, LinearAttention = 1, NoAttention = 2 };
enum class FullAttentionProjectionLayout : uint8_t {
  GlmMla = 0,
  KvShared = 1,
  PackedQkv = 2,
  ValueFromKey = 3,
  SplitQkv = 4,
};

LoadResult<LayerAttentionLayout> attention_layout_for_layer(TensorSpecs specs, uint32_t layer);
LoadResult<FullAttentionProjectionLayout> full_attention_projection_layout(TensorSpecs specs, LayerSelector layer,
                                                                           bool kv_shared, bool value_from_key);
// The convolution weight must be [conv_dim, kernel, 1]; else "unsanitized weights".
base::Result<void, WeightLoadError> ensure_conv1d_mlx_layout(uint32_t layer, const MlxArray& weight);
// Whether dense gate and up projections may be packed into one, asked of the family's traits.
bool dense_ffn_gate_up_packing_supported(const core::FamilyTraits& traits, const QuantizedWeight& gate,
                                         const QuantizedWeight& up);

}  // namespace zo::model
