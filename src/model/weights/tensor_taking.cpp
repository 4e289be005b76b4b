/*
 * Moves arrays out of the loaded tensor map into weight records and classifies layers by the roles
 * their manifest entries carry. The role-based takers look up an entry first and then go through
 * take_present, which erases what it returns, so a tensor can be taken once. Quantised and
 * ordinary weights share take_weight_spec, which checks the companions against the entry, while
 * plain tensors take a shorter path that refuses quantised entries. The classifiers read the
 * specs, never the map, so they give the same answer before and after the weights are taken.
 */
#include "model/weights/tensor_taking.h"

#include <initializer_list>
#include <limits>

#include "base/text.h"
#include "core/manifest/architecture_registry.h"

namespace zo::model {

namespace {

using core::NativeTensorSpec;

// The label is the caller's name for the weight, not the role's own name, so a missing layer 4
// norm reads "ffn_norm[Some(4)]".
WeightLoadError missing_role(std::string_view label, LayerSelector layer) {
  return WeightLoadError::required_role_missing(std::string(label) + "[" + layer_text(layer) + "]");
}

bool role_in(Role role, std::initializer_list<Role> roles) {
  for (Role r : roles) {
    if (r == role) return true;
  }
  return false;
}

// One of these roles is enough to mark a layer as full attention. The list joins the standard and
// latent projections below with AttentionO. Attention norms are left out, because they say nothing
// about the kind of attention.
constexpr std::initializer_list<Role> kFullAttentionRoles = {
    Role::AttentionQ,   Role::AttentionK,       Role::AttentionV,      Role::AttentionQkvPacked,
    Role::AttentionQa,  Role::AttentionQaNorm,  Role::AttentionQb,     Role::AttentionKvA,
    Role::AttentionKvB, Role::AttentionKvANorm, Role::AttentionEmbedQ, Role::AttentionUnembedOut,
    Role::AttentionO};
// The packed role counts as standard too, so a layer with both latent and packed projections is
// rejected as a mix.
constexpr std::initializer_list<Role> kStandardProjectionRoles = {Role::AttentionQ, Role::AttentionK, Role::AttentionV,
                                                                  Role::AttentionQkvPacked};
// AttentionO is in neither this list nor the standard one, so an output projection beside latent
// roles does not make the layer a mix.
constexpr std::initializer_list<Role> kLatentRoles = {
    Role::AttentionQa,  Role::AttentionQaNorm,  Role::AttentionQb,     Role::AttentionKvA,
    Role::AttentionKvB, Role::AttentionKvANorm, Role::AttentionEmbedQ, Role::AttentionUnembedOut};
constexpr std::initializer_list<Role> kLinearAttentionRoles = {
    Role::LinearAttentionInProjQkv, Role::LinearAttentionInProjQkvz, Role::LinearAttentionInProjZ,
    Role::LinearAttentionInProjA,   Role::LinearAttentionInProjB,    Role::LinearAttentionInProjBa,
    Role::LinearAttentionConv1d,    Role::LinearAttentionDtBias,     Role::LinearAttentionALog,
    Role::LinearAttentionNorm,      Role::LinearAttentionOutProj};
// These roles decide the result only when the layer has neither kind of attention role.
constexpr std::initializer_list<Role> kFeedForwardRoles = {Role::FfnGateInp, Role::FfnUpExps, Role::FfnDown};

}  // namespace

std::string layer_text(LayerSelector layer) { return layer ? "Some(" + std::to_string(*layer) + ")" : "None"; }

std::string base_tensor_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".weight";
  // The length test comes first because the subtraction is unsigned: for "weight", 6 - 7 would
  // wrap to a huge offset and substr would throw. The name ".weight" itself passes and gives an
  // empty base.
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

bool entry_matches(const NativeTensorSpec& spec, Role role, LayerSelector layer) {
  // Comparing the two optionals covers the empty case: none equals none, but none does not equal
  // layer 0.
  return spec.role == role && spec.layer_index == layer;
}

// The result points into the caller's specs and is valid only as long as they are. A null result
// means that no entry matched.
const NativeTensorSpec* find_entry(TensorSpecs specs, Role role, LayerSelector layer) {
  for (const NativeTensorSpec& s : specs) {
    if (entry_matches(s, role, layer)) return &s;
  }
  return nullptr;
}

bool has_role(TensorSpecs specs, Role role, LayerSelector layer) { return find_entry(specs, role, layer) != nullptr; }

LoadResult<QuantizedWeight> take_weight_spec(LoadedTensors& tensors, const NativeTensorSpec& spec) {
  // The main tensor is looked up first. If it is missing, the companions are not touched and stay
  // in the map.
  std::optional<MlxArray> weight = take_present(tensors, spec.name);
  if (!weight) return base::err(WeightLoadError::tensor_not_found(spec.name));
  const std::string base = base_tensor_name(spec.name);
  // All companions are taken before any check runs, so a failed check releases them with the
  // locals instead of leaving them in the map. ".biases" holds quantisation offsets and ".bias"
  // the additive bias of the layer: two different tensors whose names differ by two letters.
  std::optional<MlxArray> scales = take_present(tensors, base + ".scales");
  std::optional<MlxArray> offsets = take_present(tensors, base + ".biases");
  std::optional<MlxArray> bias = take_present(tensors, base + ".bias");

  // Scales are required whenever the source is marked quantised, even where the offsets may be
  // absent.
  if (!scales && spec.source_quantized) {
    return base::err(WeightLoadError::quantization_metadata_missing(base + ".scales"));
  }
  // The opposite mismatch: sidecars on an entry that is not marked quantised. A plain ".bias" is
  // not a sidecar and passes, since an unquantised layer can have one.
  if ((scales || offsets) && !spec.source_quantized) {
    return base::err(WeightLoadError::invalid_layer_layout(
        "tensor " + spec.name + " has MLX quantization sidecar tensors but source_quantized is false"));
  }
  if (spec.quantization) {
    const core::NativeTensorQuantization& q = *spec.quantization;
    // The weight record holds the group size as a signed 32-bit value: a larger one is refused
    // here rather than handed to the array library negative.
    if (q.bits < 1 || q.bits > 32 || q.group_size < 1 ||
        q.group_size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return base::err(WeightLoadError::invalid_layer_layout(
          "tensor " + spec.name + " has unsupported quantization descriptor bits=" + std::to_string(q.bits) +
          " group_size=" + std::to_string(q.group_size)));
    }
    // Affine weights need offsets, and an empty mode counts as affine. The pair of 4 bits and
    // group size 32 is exempt: 4 bits with group 64 and no offsets fails, with group 32 it passes.
    // Other modes, and entries without a descriptor, are not held to this rule.
    if ((q.mode == "affine" || q.mode.empty()) && scales && !offsets && !(q.bits == 4 && q.group_size == 32)) {
      return base::err(WeightLoadError::quantization_metadata_missing(base + ".biases"));
    }
  }
  // A null descriptor leaves the choice of mode, bits and group size to with_quantization. The
  // additive bias is not among its arguments and has to be set afterwards.
  QuantizedWeight w = QuantizedWeight::with_quantization(std::move(*weight), std::move(scales), std::move(offsets),
                                                         spec.quantization ? &*spec.quantization : nullptr);
  w.bias = std::move(bias);
  return w;
}

LoadResult<QuantizedWeight> take_weight(TensorSpecs specs, LoadedTensors& tensors, Role role, LayerSelector layer,
                                        std::string_view label) {
  const NativeTensorSpec* spec = find_entry(specs, role, layer);
  // No entry for the role is reported under the label, whereas an entry whose tensor is absent
  // gives "tensor not found" with the entry's name. The two errors separate a manifest gap from a
  // gap in the weight files.
  if (spec == nullptr) return base::err(missing_role(label, layer));
  return take_weight_spec(tensors, *spec);
}

LoadResult<std::optional<QuantizedWeight>> try_take_weight(TensorSpecs specs, LoadedTensors& tensors, Role role,
                                                           LayerSelector layer) {
  const NativeTensorSpec* spec = find_entry(specs, role, layer);
  if (spec == nullptr) return std::optional<QuantizedWeight>();
  // Only the entry is optional. Once the manifest lists it, a missing tensor or bad quantisation
  // data is an error and does not become an empty result.
  ZO_TRY(QuantizedWeight w, take_weight_spec(tensors, *spec));
  return std::optional<QuantizedWeight>(std::move(w));
}

LoadResult<QuantizedWeight> take_named_weight(TensorSpecs specs, LoadedTensors& tensors, std::string_view name) {
  for (const NativeTensorSpec& s : specs) {
    // Role and layer play no part here, and the name must be the full entry name including any
    // ".weight".
    if (s.name == name) return take_weight_spec(tensors, s);
  }
  return base::err(WeightLoadError::tensor_not_found(std::string(name)));
}

LoadResult<std::optional<MlxArray>> try_take_plain(TensorSpecs specs, LoadedTensors& tensors, Role role,
                                                   LayerSelector layer) {
  const NativeTensorSpec* spec = find_entry(specs, role, layer);
  if (spec == nullptr) return std::optional<MlxArray>();
  // Either sign of quantisation is enough to refuse. The check comes before the tensor is taken,
  // so a refused tensor stays in the map.
  if (spec->source_quantized || spec->quantization) {
    return base::err(WeightLoadError::invalid_layer_layout("tensor " + spec->name + " is quantized but role " +
                                                           core::role_display_name(role) +
                                                           " is loaded as a plain tensor"));
  }
  return take_present(tensors, spec->name);
}

LoadResult<MlxArray> take_plain_required(TensorSpecs specs, LoadedTensors& tensors, Role role, std::string_view label) {
  ZO_TRY(std::optional<MlxArray> a, try_take_plain(specs, tensors, role, std::nullopt));
  // Empty can mean no entry or an entry without a tensor, and both are reported as a missing role
  // here.
  if (!a) return base::err(missing_role(label, std::nullopt));
  return std::move(*a);
}

LoadResult<std::pair<std::optional<MlxArray>, MlxArray>> take_layer_norms(TensorSpecs specs, LoadedTensors& tensors,
                                                                          LayerSelector layer) {
  using Pair = std::pair<std::optional<MlxArray>, MlxArray>;
  // The presence of an ffn_norm entry decides what attention_post_norm means: with it, a separate
  // and optional norm after attention; without it, the feed-forward norm itself.
  if (has_role(specs, Role::FfnNorm, layer)) {
    ZO_TRY(std::optional<MlxArray> post, try_take_plain(specs, tensors, Role::AttentionPostNorm, layer));
    ZO_TRY(QuantizedWeight ffn, take_weight(specs, tensors, Role::FfnNorm, layer, "ffn_norm"));
    // Only the weight array is kept. Companions that were taken along with it are released when
    // the record goes out of scope.
    return Pair{std::move(post), std::move(ffn.weight)};
  }
  ZO_TRY(QuantizedWeight ffn, take_weight(specs, tensors, Role::AttentionPostNorm, layer, "attention_post_norm"));
  return Pair{std::nullopt, std::move(ffn.weight)};
}

LoadResult<LayerAttentionLayout> attention_layout_for_layer(TensorSpecs specs, uint32_t layer) {
  bool full = false, linear = false, ffn = false;
  for (const NativeTensorSpec& s : specs) {
    // An entry without a layer index never equals a layer number, so model-wide tensors are
    // skipped.
    if (s.layer_index != layer) continue;
    full = full || role_in(s.role, kFullAttentionRoles);
    linear = linear || role_in(s.role, kLinearAttentionRoles);
    ffn = ffn || role_in(s.role, kFeedForwardRoles);
  }
  // The flags are gathered over all entries before this test, so the order of the manifest does
  // not affect the result.
  if (full && linear) {
    return base::err(WeightLoadError::invalid_layer_layout("layer " + layer_text(layer) +
                                                           " mixes full-attention and linear-attention tensor roles"));
  }
  if (full) return LayerAttentionLayout::FullAttention;
  if (linear) return LayerAttentionLayout::LinearAttention;
  if (ffn) return LayerAttentionLayout::NoAttention;
  // A layer with no recognised role, even one with no entries at all, counts as full attention and
  // is not an error.
  return LayerAttentionLayout::FullAttention;
}

LoadResult<FullAttentionProjectionLayout> full_attention_projection_layout(TensorSpecs specs, LayerSelector layer,
                                                                           bool kv_shared, bool value_from_key) {
  bool latent = false, standard = false, packed = false;
  for (const NativeTensorSpec& s : specs) {
    if (s.layer_index != layer) continue;
    latent = latent || role_in(s.role, kLatentRoles);
    standard = standard || role_in(s.role, kStandardProjectionRoles);
    packed = packed || s.role == Role::AttentionQkvPacked;
  }
  const std::string lt = layer_text(layer);
  // Latent roles are judged first and fit no other option: KV sharing, value-from-key or a
  // standard projection beside them gives the same error, even when just a flag is in conflict.
  if (latent) {
    if (!kv_shared && !value_from_key && !standard) return FullAttentionProjectionLayout::GlmMla;
    return base::err(WeightLoadError::invalid_layer_layout(
        "layer " + lt + " mixes GLM MLA attention with standard full-attention layout"));
  }
  // KV sharing is tested before value-from-key, so a layer with both flags set is KvShared.
  if (kv_shared) {
    if (packed) {
      return base::err(
          WeightLoadError::invalid_layer_layout("layer " + lt + " is KV-shared but provides packed QKV weights"));
    }
    return FullAttentionProjectionLayout::KvShared;
  }
  if (packed) {
    if (value_from_key) {
      return base::err(WeightLoadError::invalid_layer_layout(
          "layer " + lt + " is marked value-from-key but provides packed QKV weights"));
    }
    return FullAttentionProjectionLayout::PackedQkv;
  }
  // The presence of separate Q, K and V entries is not checked, so a layer without entries is also
  // SplitQkv. Missing projections show up when they are taken.
  return value_from_key ? FullAttentionProjectionLayout::ValueFromKey : FullAttentionProjectionLayout::SplitQkv;
}

base::Result<void, WeightLoadError> ensure_conv1d_mlx_layout(uint32_t layer, const MlxArray& weight) {
  std::vector<int32_t> shape = weight.shape();
  // The rank is tested first so that shape[2] exists. Just the last axis tells the layouts apart:
  // [64, 4, 1] passes and [64, 1, 4] fails. With a kernel of 1 both layouts are [64, 1, 1], which
  // passes.
  if (shape.size() == 3 && shape[2] == 1) return {};
  return base::err(WeightLoadError::unsanitized_weights(
      "linear attention layer " + std::to_string(layer) + " conv1d shape " + base::shape_text(shape) +
      ": expected [conv_dim, kernel, 1] (MLX layout). Raw HuggingFace checkpoints store conv1d as [conv_dim, 1, "
      "kernel]; set weight_sanitize to \"hf_to_mlx\" or run mlx_lm.convert on the unquantized source weights first "
      "(re-running mlx_lm.convert on an already-quantized checkpoint corrupts the weights)."));
}

// The family is asked through its traits, resolved once at load, instead of by name: the GLM MLA
// route is the glm4_moe_lite family's alone, and the Qwen feed-forward graphs are the trait of
// every registered family whose name begins with "qwen".
bool dense_ffn_gate_up_packing_supported(const core::FamilyTraits& traits, const QuantizedWeight& gate,
                                         const QuantizedWeight& up) {
  if (traits.layer_forward_route == core::LayerForwardRoute::GlmMla) return false;
  // For the Qwen graphs both weights must have 6 bits. This runs before the dense test below, so
  // it also reads the bits field of unquantised weights.
  if (traits.qwen_ffn_graphs && (gate.bits != 6 || up.bits != 6)) return false;
  if (gate.bits == 5 || up.bits == 5) return false;
  // Mode and the presence of an additive bias must agree for dense weights too.
  if (gate.mode != up.mode || gate.bias.has_value() != up.bias.has_value()) return false;
  // With no scales on either side there is nothing more to compare. Past the next line both
  // weights are quantised, and bits, group size and the presence of offsets must be equal.
  if (!gate.scales && !up.scales) return true;
  if (gate.scales.has_value() != up.scales.has_value()) return false;
  return gate.bits == up.bits && gate.group_size == up.group_size && gate.biases.has_value() == up.biases.has_value();
}

std::optional<MlxArray> take_present(LoadedTensors& tensors, const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end()) return std::nullopt;
  // The array is moved out before the erase, because erasing destroys the map element that the
  // iterator refers to.
  MlxArray a = std::move(it->second);
  tensors.erase(it);
  return a;
}

}  // namespace zo::model
