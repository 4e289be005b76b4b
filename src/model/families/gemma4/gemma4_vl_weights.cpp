/*
 * Moves the Gemma 4 media tensors out of the loaded map and into typed records, by one of two
 * routes. The standard tower is found by tensor name: a probe for its input projection picks the
 * name prefix, gemma4_vl_vision_config turns config.json into checked numbers, and those settings
 * decide how many layers are read and which optional tensors are required. The unified vision and
 * audio weights are found by manifest role and need no config. A tower that is absent gives an
 * empty optional, while one that is only partly there gives an error.
 */
#include "model/families/gemma4/gemma4_vl_weights.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "mlx_sys/ops.h"
#include "model/layers/projection.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

namespace {

namespace json = base::json;
namespace ops = mlx_sys::ops;

// Wraps a plain text as a layout error, so the config parser can return bare strings and the
// loader adds the error kind.
base::Err<WeightLoadError> gemma4_layout_error(std::string text) {
  return base::err(WeightLoadError::invalid_layer_layout(std::move(text)));
}

// Turns absence into a not-found error that carries the full tensor name. It looks only in the
// map, not in the manifest specs.
LoadResult<MlxArray> gemma4_take_required(LoadedTensors& tensors, const std::string& name) {
  if (std::optional<MlxArray> a = take_present(tensors, name)) return std::move(*a);
  return base::err(WeightLoadError::tensor_not_found(name));
}

// A linear scan for an exact name; it is used only while probing for the tower prefix, not per
// layer.
bool spec_named(TensorSpecs specs, std::string_view name) {
  for (const core::NativeTensorSpec& s : specs) {
    if (s.name == name) return true;
  }
  return false;
}

// Both bounds of one clamp pair, or neither.
LoadResult<std::optional<std::pair<MlxArray, MlxArray>>> take_clip_pair(LoadedTensors& tensors, const std::string& base,
                                                                        std::string_view kind) {
  const std::string lo_name = base + "." + std::string(kind) + "_min";
  const std::string hi_name = base + "." + std::string(kind) + "_max";
  // Both names are tried before either result is judged, so the half-present case can be told
  // apart from the absent one.
  std::optional<MlxArray> lo = take_present(tensors, lo_name);
  std::optional<MlxArray> hi = take_present(tensors, hi_name);
  if (lo && hi) return std::optional<std::pair<MlxArray, MlxArray>>(std::pair{std::move(*lo), std::move(*hi)});
  // No bounds at all is a valid state even with clipping switched on: the layer then runs
  // unclamped on that side.
  if (!lo && !hi) return std::optional<std::pair<MlxArray, MlxArray>>();
  return gemma4_layout_error("Gemma 4 clipping requires both " + lo_name + " and " + hi_name);
}

MlxArray clip_optional(const MlxArray& x, const std::optional<std::pair<MlxArray, MlxArray>>& pair) {
  if (!pair) return x;
  // The bounds are brought to x's dtype, since clipping with a wider dtype would promote the
  // result and everything computed from it.
  const MlxArray lo = pair->first.dtype() == x.dtype() ? pair->first : ops::astype(pair->first, x.dtype());
  const MlxArray hi = pair->second.dtype() == x.dtype() ? pair->second : ops::astype(pair->second, x.dtype());
  return ops::clip(x, lo, hi);
}

std::string missing_field(std::string_view key) {
  return "Gemma 4 vision config field " + std::string(key) + " is missing or invalid";
}

base::Result<std::uint64_t, std::string> vision_u64(const json::Value& v, std::string_view key) {
  // A missing key and a value that is not an unsigned integer, such as -1 or a string, give the
  // same error text. Zero passes and is left to the callers.
  const json::Value* x = v.find(key);
  if (x == nullptr || !x->is_u64()) return base::err(missing_field(key));
  return *x->as_u64();
}

// Any JSON number as a 32-bit float; the default when absent or not a number.
// A number past the double range (1e400) reads as an infinite value, which the positivity
// checks refuse.
float number_or(const json::Value* x, float fallback) {
  if (x == nullptr || !x->is_number()) return fallback;
  // An empty result here means the number is outside the double range, so only its sign is still
  // needed: -1e400 becomes minus infinity and 1e400 plus infinity.
  if (const std::optional<double> f = x->as_f64()) return static_cast<float>(*f);
  const float inf = std::numeric_limits<float>::infinity();
  return x->number_text().starts_with('-') ? -inf : inf;
}

// A key that is absent or not a boolean, such as the number 1, counts as false instead of failing
// the load.
bool flag_or_false(const json::Value& v, std::string_view key) {
  const json::Value* x = v.find(key);
  return x != nullptr && x->is_bool() && x->as_bool();
}

}  // namespace

LoadResult<Gemma4VlClippableLinear> Gemma4VlClippableLinear::load(TensorSpecs specs, LoadedTensors& tensors,
                                                                  const std::string& base, bool use_clipped_linears) {
  Gemma4VlClippableLinear l;
  // With clipping off the bounds are not looked up, so any that the checkpoint holds stay in the
  // map and the optionals stay empty, which makes forward a plain projection.
  if (use_clipped_linears) {
    ZO_TRY(l.input_clip, take_clip_pair(tensors, base, "input"));
    ZO_TRY(l.output_clip, take_clip_pair(tensors, base, "output"));
  }
  ZO_TRY(l.linear, take_named_weight(specs, tensors, base + ".linear.weight"));
  return l;
}

MlxArray Gemma4VlClippableLinear::forward(const MlxArray& x) const {
  return clip_optional(layers::qw_with_policy(clip_optional(x, input_clip), linear, false, layers::QmmRows::kAlone),
                       output_clip);
}

base::Result<Gemma4VlVisionConfig, std::string> gemma4_vl_vision_config(const json::Value& config) {
  // The lookup runs only on an object; any other config value ends up in the model_type error
  // below, with no type to report.
  const json::Value* mt = config.is_object() ? config.find("model_type") : nullptr;
  const std::optional<std::string> model_type =
      mt != nullptr && mt->is_string() ? std::optional<std::string>(mt->as_string()) : std::nullopt;
  if (!model_type || (*model_type != "gemma4" && *model_type != "gemma4_vl" && *model_type != "gemma4-vl")) {
    return base::err("vision_tower.* weights require model_type gemma4, gemma4_vl, or gemma4-vl (got " +
                     base::debug_optional(model_type) + ")");
  }
  const json::Value* v = config.find("vision_config");
  if (v == nullptr) return base::err(std::string("Gemma 4 checkpoint has no vision_config"));
  Gemma4VlVisionConfig c;
  ZO_TRY(c.head_dim, vision_u64(*v, "head_dim"));
  // The rope gives each of two axes head_dim / 2 channels, and those must split again into pairs.
  // A head_dim of 6 would give 3 channels per axis but only one frequency, leaving a table slot
  // unfilled.
  if (c.head_dim == 0 || c.head_dim % 4 != 0) {
    return base::err("Gemma 4 vision head_dim must be positive and divisible by 4, got " + std::to_string(c.head_dim));
  }
  ZO_TRY(c.num_attention_heads, vision_u64(*v, "num_attention_heads"));
  ZO_TRY(c.num_key_value_heads, vision_u64(*v, "num_key_value_heads"));
  // Zero is tested first because the modulo would otherwise divide by zero. 12 heads with 4
  // key/value heads pass and are repeated 3 times in attention; 8 with 3 are refused.
  if (c.num_key_value_heads == 0 || c.num_attention_heads % c.num_key_value_heads != 0) {
    return base::err("Gemma 4 vision heads " + std::to_string(c.num_attention_heads) +
                     " must divide evenly by kv heads " + std::to_string(c.num_key_value_heads));
  }
  const json::Value* rope = v->find("rope_parameters");
  // A missing rope_parameters, or one that is not an object, passes a null pointer on and so
  // yields the default of 100.
  c.rope_theta = number_or(rope != nullptr && rope->is_object() ? rope->find("rope_theta") : nullptr, 100.0f);
  c.rms_norm_eps = number_or(v->find("rms_norm_eps"), 1e-6f);
  // The finite test is what catches the infinity that number_or returns for an oversized number;
  // the sign test alone would let plus infinity through.
  if (!std::isfinite(c.rope_theta) || c.rope_theta <= 0.0f) {
    return base::err(std::string("Gemma 4 vision rope_theta must be positive"));
  }
  if (!std::isfinite(c.rms_norm_eps) || c.rms_norm_eps <= 0.0f) {
    return base::err(std::string("Gemma 4 vision rms_norm_eps must be positive"));
  }
  // From here on only the presence and type of each field are checked. The encoder itself refuses
  // a zero patch_size or pooling_kernel_size when it embeds a picture.
  ZO_TRY(c.num_hidden_layers, vision_u64(*v, "num_hidden_layers"));
  ZO_TRY(c.hidden_size, vision_u64(*v, "hidden_size"));
  ZO_TRY(c.intermediate_size, vision_u64(*v, "intermediate_size"));
  ZO_TRY(c.patch_size, vision_u64(*v, "patch_size"));
  ZO_TRY(c.pooling_kernel_size, vision_u64(*v, "pooling_kernel_size"));
  ZO_TRY(c.position_embedding_size, vision_u64(*v, "position_embedding_size"));
  c.use_clipped_linears = flag_or_false(*v, "use_clipped_linears");
  c.standardize = flag_or_false(*v, "standardize");
  const json::Value* text = config.find("text_config");
  // The text width comes from text_config when that key exists, otherwise from the top level of
  // the config. There is no fallback from the first to the second if text_config lacks
  // hidden_size.
  ZO_TRY(c.text_hidden_size, vision_u64(text != nullptr ? *text : config, "hidden_size"));
  return c;
}

LoadResult<std::optional<Gemma4VlVisionWeights>> load_gemma4_vl_vision_weights(
    TensorSpecs specs, LoadedTensors& tensors, const std::optional<json::Value>& config) {
  std::string p;
  // The first prefix that matches wins, and an empty p after the loop means that there is no
  // standard tower. The name has to be in both the map and the manifest, because the projection is
  // later taken through both.
  for (std::string_view prefix : {"vision_tower", "model.vision_tower"}) {
    const std::string name = std::string(prefix) + ".patch_embedder.input_proj.weight";
    if (tensors.count(name) != 0 && spec_named(specs, name)) {
      p = prefix;
      break;
    }
  }
  if (p.empty()) return std::optional<Gemma4VlVisionWeights>();
  // The config becomes mandatory only once a tower has been found, so a checkpoint without one
  // loads without config.json.
  if (!config) return gemma4_layout_error("standard Gemma 4 vision checkpoint is missing config.json");
  auto parsed = gemma4_vl_vision_config(*config);
  if (!parsed.ok()) return gemma4_layout_error(parsed.error());
  Gemma4VlVisionWeights w;
  w.config = *parsed;
  // A reference into w, so it must not be used after w is moved out in the return statement.
  const Gemma4VlVisionConfig& c = w.config;
  std::string e;
  // The projection's prefix is probed separately from the tower's, so the two may differ. This
  // happens before any tensor is taken, so a missing projection fails with the map untouched.
  if (tensors.count("embed_vision.embedding_projection.weight") != 0) {
    e = "embed_vision";
  } else if (tensors.count("model.embed_vision.embedding_projection.weight") != 0) {
    e = "model.embed_vision";
  } else {
    return base::err(WeightLoadError::tensor_not_found("embed_vision.embedding_projection.weight"));
  }
  ZO_TRY(w.input_proj, take_named_weight(specs, tensors, p + ".patch_embedder.input_proj.weight"));
  ZO_TRY(w.position_table, gemma4_take_required(tensors, p + ".patch_embedder.position_embedding_table"));
  const bool clipped = c.use_clipped_linears;
  // The config sets the layer count, not the checkpoint. Too high a count fails with the name of
  // the first missing tensor; too low a count leaves the extra layers in the map.
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    // Layer 0 under the plain prefix reads, for example,
    // vision_tower.encoder.layers.0.self_attn.q_proj.linear.weight.
    const std::string l = p + ".encoder.layers." + std::to_string(i);
    const std::string a = l + ".self_attn", f = l + ".mlp";
    Gemma4VlVisionLayerWeights layer{};
    ZO_TRY(layer.q_proj, Gemma4VlClippableLinear::load(specs, tensors, a + ".q_proj", clipped));
    ZO_TRY(layer.k_proj, Gemma4VlClippableLinear::load(specs, tensors, a + ".k_proj", clipped));
    ZO_TRY(layer.v_proj, Gemma4VlClippableLinear::load(specs, tensors, a + ".v_proj", clipped));
    ZO_TRY(layer.o_proj, Gemma4VlClippableLinear::load(specs, tensors, a + ".o_proj", clipped));
    ZO_TRY(layer.q_norm, gemma4_take_required(tensors, a + ".q_norm.weight"));
    ZO_TRY(layer.k_norm, gemma4_take_required(tensors, a + ".k_norm.weight"));
    ZO_TRY(layer.input_layernorm, gemma4_take_required(tensors, l + ".input_layernorm.weight"));
    ZO_TRY(layer.post_attention_layernorm, gemma4_take_required(tensors, l + ".post_attention_layernorm.weight"));
    ZO_TRY(layer.pre_feedforward_layernorm, gemma4_take_required(tensors, l + ".pre_feedforward_layernorm.weight"));
    ZO_TRY(layer.post_feedforward_layernorm, gemma4_take_required(tensors, l + ".post_feedforward_layernorm.weight"));
    ZO_TRY(layer.gate_proj, Gemma4VlClippableLinear::load(specs, tensors, f + ".gate_proj", clipped));
    ZO_TRY(layer.up_proj, Gemma4VlClippableLinear::load(specs, tensors, f + ".up_proj", clipped));
    ZO_TRY(layer.down_proj, Gemma4VlClippableLinear::load(specs, tensors, f + ".down_proj", clipped));
    // Layers are appended in index order, which is the order the encoder runs them in.
    w.layers.push_back(std::move(layer));
  }
  // With the flag on, both tensors must exist. With it off they are still taken if present, and
  // the encoder applies them whenever it finds both.
  if (c.standardize) {
    ZO_TRY(w.std_bias, gemma4_take_required(tensors, p + ".std_bias"));
    ZO_TRY(w.std_scale, gemma4_take_required(tensors, p + ".std_scale"));
  } else {
    w.std_bias = take_present(tensors, p + ".std_bias");
    w.std_scale = take_present(tensors, p + ".std_scale");
  }
  ZO_TRY(w.embedding_projection, take_named_weight(specs, tensors, e + ".embedding_projection.weight"));
  return std::optional<Gemma4VlVisionWeights>(std::move(w));
}

LoadResult<std::optional<Gemma4UnifiedVisionWeights>> load_gemma4_unified_vision_weights(TensorSpecs specs,
                                                                                         LoadedTensors& tensors) {
  // The tower is there when its patch embedder or its projection is; the rest is then required.
  if (!has_role(specs, Role::Gemma4UnifiedVisionPatchDense, std::nullopt) &&
      !has_role(specs, Role::Gemma4UnifiedVisionProjection, std::nullopt)) {
    return std::optional<Gemma4UnifiedVisionWeights>();
  }
  // Binds the specs and the map, so the calls below name only a role and the label used for it.
  auto plain = [&](Role role, std::string_view label) { return take_plain_required(specs, tensors, role, label); };
  Gemma4UnifiedVisionWeights w{};
  ZO_TRY(w.patch_dense,
         take_weight(specs, tensors, Role::Gemma4UnifiedVisionPatchDense, std::nullopt, "gemma4_unified.patch_dense"));
  // The dense layer's bias may travel as the weight's companion or under its own role.
  if (w.patch_dense.bias) {
    // The companion bias is copied out and then cleared, so whichever way it arrived, the bias
    // ends up in patch_dense_bias and patch_dense carries none.
    w.patch_dense_bias = *w.patch_dense.bias;
    w.patch_dense.bias.reset();
  } else {
    ZO_TRY(w.patch_dense_bias, plain(Role::Gemma4UnifiedVisionPatchDenseBias, "gemma4_unified.patch_dense.bias"));
  }
  ZO_TRY(w.patch_ln1_weight, plain(Role::Gemma4UnifiedVisionPatchNorm1, "gemma4_unified.patch_ln1.weight"));
  ZO_TRY(w.patch_ln1_bias, plain(Role::Gemma4UnifiedVisionPatchNorm1Bias, "gemma4_unified.patch_ln1.bias"));
  ZO_TRY(w.patch_ln2_weight, plain(Role::Gemma4UnifiedVisionPatchNorm2, "gemma4_unified.patch_ln2.weight"));
  ZO_TRY(w.patch_ln2_bias, plain(Role::Gemma4UnifiedVisionPatchNorm2Bias, "gemma4_unified.patch_ln2.bias"));
  ZO_TRY(w.pos_embedding, plain(Role::Gemma4UnifiedVisionPositionEmbedding, "gemma4_unified.pos_embedding"));
  ZO_TRY(w.pos_norm_weight, plain(Role::Gemma4UnifiedVisionPositionNorm, "gemma4_unified.pos_norm.weight"));
  ZO_TRY(w.pos_norm_bias, plain(Role::Gemma4UnifiedVisionPositionNormBias, "gemma4_unified.pos_norm.bias"));
  ZO_TRY(w.embedding_projection, take_weight(specs, tensors, Role::Gemma4UnifiedVisionProjection, std::nullopt,
                                             "gemma4_unified.embed_vision.embedding_projection"));
  // The encoder reads the table as two [T, D] halves sliced from [T, 2, D]
  // (gemma4_unified.cpp); another shape would only fail there, as an array error in the middle
  // of a request, so the load refuses it with the tensor's shape.
  const std::vector<int32_t> ps = w.pos_embedding.shape();
  // The rank is tested first so that ps[1] is not read from a shorter shape. [100, 2, 64] passes,
  // while [2, 100, 64] is refused.
  if (ps.size() != 3 || ps[1] != 2) {
    return gemma4_layout_error("Gemma4 unified pos_embedding shape " + base::shape_text(ps) + " is not [T, 2, D]");
  }
  return std::optional<Gemma4UnifiedVisionWeights>(std::move(w));
}

LoadResult<std::optional<QuantizedWeight>> load_gemma4_unified_audio_weights(TensorSpecs specs,
                                                                             LoadedTensors& tensors) {
  // Uses the optional form of the lookup, as this one projection is the whole audio record and a
  // pack without it is valid.
  return try_take_weight(specs, tensors, Role::Gemma4UnifiedAudioProjection, std::nullopt);
}

const Gemma4MediaWeights& gemma4_media(const ModelWeights& weights) {
  return family_weights_as<Gemma4MediaWeights>(weights);
}

}  // namespace zo::model
