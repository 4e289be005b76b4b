/*
 * Builds the vision tower's weights from a map of named tensors and the model's JSON
 * configuration. The configuration is read and validated first, and then tensors are moved out of
 * the map, so what stays behind was not used. Name lookup goes through one list of candidate
 * spellings, which the presence test and the taking functions share. The loader has three
 * outcomes: an empty optional when the model is not of this family or has no patch embedding, an
 * error for a bad layout, and a filled tower. The checks made here are what the encoder relies on
 * for its divisions, head split and position lookups.
 */
#include "model/vision/minicpm_v46_weights.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "mlx_sys/ops.h"

namespace zo::model {

namespace {

namespace json = base::json;
namespace ops = mlx_sys::ops;

// Matched exactly, including case and separators; another spelling makes the loader return no
// tower rather than an error.
constexpr std::string_view kMiniCpmModelTypes[] = {"minicpm-v-4.6", "minicpmv4_6", "minicpm_v4_6", "minicpm-v4_6"};

base::Err<WeightLoadError> minicpm_layout_error(std::string text) {
  return base::err(WeightLoadError::invalid_layer_layout(std::move(text)));
}

// Looks without taking, so a model that turns out to have no tower leaves the map untouched.
bool minicpm_has_any(const LoadedTensors& tensors, std::string_view name) {
  for (const std::string& c : prefixes_for(name)) {
    if (tensors.count(c) != 0) return true;
  }
  return false;
}

// Takes the first stored spelling in the order of prefixes_for. Copies under later spellings stay
// in the map, where they show up as unconsumed.
std::optional<MlxArray> take_any_optional(LoadedTensors& tensors, std::string_view name) {
  for (const std::string& c : prefixes_for(name)) {
    auto it = tensors.find(c);
    if (it == tensors.end()) continue;
    // The array is moved out before the erase, which destroys the map's entry and invalidates the
    // iterator.
    MlxArray out = std::move(it->second);
    tensors.erase(it);
    return out;
  }
  return std::nullopt;
}

LoadResult<MlxArray> take_any(LoadedTensors& tensors, std::string_view name) {
  if (std::optional<MlxArray> a = take_any_optional(tensors, name)) return std::move(*a);
  // The error gives the plain name that was asked for, not the list of spellings that were tried.
  return base::err(WeightLoadError::tensor_not_found(std::string(name)));
}

base::Result<void, WeightLoadError> reject_quantized(const MlxArray& a, std::string_view label) {
  // Quantised weights are stored packed in Uint32 words, so the dtype is enough to recognise them.
  // The encoder uses these arrays directly as float weights and would compute on the packed words.
  if (a.dtype() == mlx_sys::MlxDtype::Uint32) {
    return minicpm_layout_error("MiniCPM-V 4.6 vision tensor " + std::string(label) +
                                " is quantized; use the reviewed BF16 checkpoint");
  }
  return {};
}

// The weight is required and the bias optional; a missing bias stays empty and is not an error.
// The prefix, without ".weight", is what a quantisation error names.
LoadResult<VisionAffine> load_linear(LoadedTensors& tensors, const std::string& prefix) {
  VisionAffine a;
  ZO_TRY(a.weight, take_any(tensors, prefix + ".weight"));
  ZO_RETURN_IF_ERROR(reject_quantized(a.weight, prefix));
  a.bias = take_any_optional(tensors, prefix + ".bias");
  return a;
}

LoadResult<VisionLayerNorm> load_layer_norm(LoadedTensors& tensors, const std::string& prefix, float eps) {
  VisionLayerNorm n;
  ZO_TRY(n.affine.weight, take_any(tensors, prefix + ".weight"));
  n.affine.bias = take_any_optional(tensors, prefix + ".bias");
  // The configuration has a single epsilon, so each norm of the tower carries the same value.
  n.eps = eps;
  return n;
}

LoadResult<MiniCpmV46Attention> load_attention(LoadedTensors& tensors, const std::string& prefix,
                                               const MiniCpmV46VisionConfig& c) {
  MiniCpmV46Attention a;
  ZO_TRY(a.q_proj, load_linear(tensors, prefix + ".q_proj"));
  ZO_TRY(a.k_proj, load_linear(tensors, prefix + ".k_proj"));
  ZO_TRY(a.v_proj, load_linear(tensors, prefix + ".v_proj"));
  ZO_TRY(a.out_proj, load_linear(tensors, prefix + ".out_proj"));
  a.heads = c.num_attention_heads;
  // Exact, and free of a division by zero, because the caller has already refused a zero head
  // count and a hidden size that it does not divide.
  a.head_dim = c.hidden_size / c.num_attention_heads;
  // One over the square root of the head width: a width of 16 gives 0.25. It is computed once
  // here, and the attention passes it on unchanged.
  a.scale = std::pow(static_cast<float>(a.head_dim), -0.5f);
  return a;
}

// Reads a [height, width] pair. A missing key gives 2x2, but a key that is present must be well
// formed: a bare number, a different length or a negative entry is an error and does not fall
// back.
LoadResult<std::array<std::uint64_t, 2>> parse_pair(const json::Value* scope, std::string_view key) {
  const json::Value* v = scope != nullptr && scope->is_object() ? scope->find(key) : nullptr;
  if (v == nullptr) return std::array<std::uint64_t, 2>{2, 2};
  if (!v->is_array()) return minicpm_layout_error("MiniCPM-V 4.6 merge size must be a two-entry array");
  if (v->items().size() != 2) return minicpm_layout_error("MiniCPM-V 4.6 merge size must contain exactly two entries");
  const json::Value& a = v->items()[0];
  const json::Value& b = v->items()[1];
  // Zero is an unsigned integer and passes here; the validity check in the loader refuses it
  // afterwards, with the whole configuration in the message.
  if (!a.is_number() || !a.as_u64() || !b.is_number() || !b.as_u64()) {
    return minicpm_layout_error("MiniCPM-V 4.6 merge size entries must be positive integers");
  }
  return std::array<std::uint64_t, 2>{*a.as_u64(), *b.as_u64()};
}

// vision_config's "layer_norm_eps" when it is any JSON number, converted to float32 (one past
// the double range, 1e400, converts to an infinite value, as the conversion of its decimal text
// would); else 1e-6.
float parse_vision_eps(const json::Value* vision) {
  const json::Value* e = vision != nullptr && vision->is_object() ? vision->find("layer_norm_eps") : nullptr;
  if (e == nullptr || !e->is_number()) return 1e-6f;
  const std::optional<double> f = e->as_f64();
  const float inf = std::numeric_limits<float>::infinity();
  return f ? static_cast<float>(*f) : (e->number_text().starts_with('-') ? -inf : inf);
}

std::string pair_text(const std::array<std::uint64_t, 2>& p) {
  return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ")";
}

}  // namespace

// Used in the message for an invalid configuration. The tests compare this text in full, so field
// order, spacing and the short float form (1e-6) are fixed.
std::string MiniCpmV46VisionConfig::debug_string() const {
  return "MiniCpmV46VisionConfig { hidden_size: " + std::to_string(hidden_size) +
         ", intermediate_size: " + std::to_string(intermediate_size) +
         ", num_hidden_layers: " + std::to_string(num_hidden_layers) +
         ", num_attention_heads: " + std::to_string(num_attention_heads) +
         ", num_channels: " + std::to_string(num_channels) + ", image_size: " + std::to_string(image_size) +
         ", patch_size: " + std::to_string(patch_size) + ", layer_norm_eps: " + base::float_debug(layer_norm_eps) +
         ", window_kernel_size: " + pair_text(window_kernel_size) +
         ", insert_layer_id: " + std::to_string(insert_layer_id) +
         ", merge_kernel_size: " + pair_text(merge_kernel_size) + ", merger_times: " + std::to_string(merger_times) +
         " }";
}

bool is_minicpm_v46_model_type(std::string_view model_type) {
  return std::find(std::begin(kMiniCpmModelTypes), std::end(kMiniCpmModelTypes), model_type) !=
         std::end(kMiniCpmModelTypes);
}

// Lists the spellings under which a tensor may be stored, in order of preference.
// "vision_tower.post_layernorm.weight" gives itself, then
// "model.vision_tower.post_layernorm.weight", then "model.vpm.post_layernorm.weight". The order
// decides which copy is taken when several exist.
std::vector<std::string> prefixes_for(std::string_view name) {
  std::vector<std::string> out = {std::string(name), "model." + std::string(name)};
  // 11 is the length of "vit_merger." and, in the next line, 13 that of "vision_tower."; a changed
  // prefix needs a changed offset.
  if (name.starts_with("vit_merger.")) out.push_back("vision_tower.vit_merger." + std::string(name.substr(11)));
  if (name.starts_with("vision_tower.")) out.push_back("model.vpm." + std::string(name.substr(13)));
  return out;
}

// Brings the patch kernel to the channels-last order that the encoder's convolution takes, and
// refuses shapes that do not fit the configuration.
LoadResult<MlxArray> normalize_patch_weight(MlxArray weight, const MiniCpmV46VisionConfig& c) {
  const std::vector<int32_t> s = weight.shape();
  const auto h = static_cast<int32_t>(c.hidden_size), p = static_cast<int32_t>(c.patch_size),
             ch = static_cast<int32_t>(c.num_channels);
  const std::vector<int32_t> channels_last{h, p, p, ch}, channels_first{h, ch, p, p};
  // Tested first, so when the patch size equals the channel count and both layouts have the same
  // shape, the weight is taken as channels-last.
  if (s == channels_last) return weight;
  // [32, 3, 4, 4] becomes [32, 4, 4, 3]: the output axis stays in front and the channels move to
  // the end.
  if (s == channels_first) return ops::transpose(weight, {0, 2, 3, 1});
  return minicpm_layout_error("MiniCPM-V patch embedding has shape " + base::shape_text(s) + ", expected " +
                              base::shape_text(channels_last) + " or " + base::shape_text(channels_first));
}

LoadResult<std::optional<MiniCpmV46VisionWeights>> load_minicpm_v46_vision_weights(
    LoadedTensors& tensors, const std::optional<json::Value>& config) {
  using None = std::optional<MiniCpmV46VisionWeights>;
  if (!config || !config->is_object()) return None{};
  const json::Value* type = config->find("model_type");
  if (type == nullptr || !type->is_string() || !is_minicpm_v46_model_type(type->as_string())) return None{};
  // A matching model type without a patch embedding counts as having no tower, so this is tested
  // before vision_config is demanded.
  if (!minicpm_has_any(tensors, "vision_tower.embeddings.patch_embedding.weight")) return None{};
  const json::Value* vision = config->find("vision_config");
  if (vision == nullptr) return minicpm_layout_error("MiniCPM-V 4.6 config has no vision_config object");

  MiniCpmV46VisionWeights w;
  MiniCpmV46VisionConfig& c = w.config;
  // Copies one unsigned integer out of vision_config. A vision_config that is not an object fails
  // here as well, reported as a missing hidden_size because that key is read first.
  auto required = [&](std::string_view key, std::uint64_t& out) -> base::Result<void, WeightLoadError> {
    const json::Value* v = vision->is_object() ? vision->find(key) : nullptr;
    if (v == nullptr || !v->is_number() || !v->as_u64()) {
      return minicpm_layout_error("MiniCPM-V 4.6 config is missing integer " + std::string(key));
    }
    out = *v->as_u64();
    return {};
  };
  ZO_RETURN_IF_ERROR(required("hidden_size", c.hidden_size));
  ZO_RETURN_IF_ERROR(required("intermediate_size", c.intermediate_size));
  ZO_RETURN_IF_ERROR(required("num_hidden_layers", c.num_hidden_layers));
  ZO_RETURN_IF_ERROR(required("num_attention_heads", c.num_attention_heads));
  // The fallback also replaces a value that is present but not an unsigned integer, in contrast to
  // the required keys above, which give an error.
  auto optional = [](const json::Value* scope, std::string_view key, std::uint64_t fallback) {
    const json::Value* v = scope != nullptr && scope->is_object() ? scope->find(key) : nullptr;
    return v != nullptr && v->is_number() && v->as_u64() ? *v->as_u64() : fallback;
  };
  c.num_channels = optional(vision, "num_channels", 3);
  c.image_size = optional(vision, "image_size", 980);
  c.patch_size = optional(vision, "patch_size", 14);
  // insert_layer_id, merger_times and merge_kernel_size are read from the top level of the
  // configuration; the other settings come from vision_config.
  c.insert_layer_id = optional(&*config, "insert_layer_id", 6);
  c.merger_times = optional(&*config, "merger_times", 1);
  c.layer_norm_eps = parse_vision_eps(vision);
  ZO_TRY(c.window_kernel_size, parse_pair(vision, "window_kernel_size"));
  ZO_TRY(c.merge_kernel_size, parse_pair(&*config, "merge_kernel_size"));
  // Must come before the divisions further down: by patch_size for the table side, and by the head
  // count in load_attention. Within the expression the head count is tested for zero before the
  // remainder is taken.
  const bool valid = c.hidden_size > 0 && c.num_hidden_layers > 0 && c.num_attention_heads > 0 && c.patch_size > 0 &&
                     c.merger_times > 0 && c.window_kernel_size[0] > 0 && c.window_kernel_size[1] > 0 &&
                     c.merge_kernel_size[0] > 0 && c.merge_kernel_size[1] > 0 &&
                     c.hidden_size % c.num_attention_heads == 0;
  if (!valid) return minicpm_layout_error("invalid MiniCPM-V 4.6 vision config: " + c.debug_string());
  // The index counts from zero, so a value equal to the layer count is refused too. Otherwise the
  // encoder's loop would never reach the merger.
  if (c.insert_layer_id >= c.num_hidden_layers) {
    return minicpm_layout_error("MiniCPM-V 4.6 insert_layer_id " + std::to_string(c.insert_layer_id) + " exceeds " +
                                std::to_string(c.num_hidden_layers) + " vision layers");
  }
  const float eps = c.layer_norm_eps;

  // From here on tensors leave the map, so an error below returns with the map partly emptied.
  ZO_TRY(MlxArray patch, take_any(tensors, "vision_tower.embeddings.patch_embedding.weight"));
  ZO_RETURN_IF_ERROR(reject_quantized(patch, "vision_tower patch embedding"));
  ZO_TRY(w.patch_embed.weight, normalize_patch_weight(std::move(patch), c));
  w.patch_embed.bias = take_any_optional(tensors, "vision_tower.embeddings.patch_embedding.bias");
  ZO_TRY(w.position_embedding, take_any(tensors, "vision_tower.embeddings.position_embedding.weight"));
  ZO_RETURN_IF_ERROR(reject_quantized(w.position_embedding, "vision_tower position embedding"));
  // The square table must cover each id the encoder can compute, which stays below side * side.
  // The defaults give 980 / 14 = 70 and so 4900 rows; a table with more rows is accepted.
  const std::uint64_t side = c.image_size / c.patch_size, min_rows = side * side;
  const std::vector<int32_t> ps = w.position_embedding.shape();
  // The rank is tested first because the two comparisons after it index the shape.
  if (ps.size() != 2 || static_cast<std::uint64_t>(ps[0]) < min_rows ||
      static_cast<std::uint64_t>(ps[1]) != c.hidden_size) {
    return minicpm_layout_error("vision_tower position_embedding " + base::shape_text(ps) + " must be [>= " +
                                std::to_string(min_rows) + ", " + std::to_string(c.hidden_size) + "]");
  }
  // Layers are stored in index order, which is the order the encoder runs them in and the one
  // insert_layer_id refers to.
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "vision_tower.encoder.layers." + std::to_string(i);
    MiniCpmV46VisionLayer layer;
    ZO_TRY(layer.self_attn, load_attention(tensors, p + ".self_attn", c));
    ZO_TRY(layer.layer_norm1, load_layer_norm(tensors, p + ".layer_norm1", eps));
    ZO_TRY(layer.layer_norm2, load_layer_norm(tensors, p + ".layer_norm2", eps));
    ZO_TRY(layer.fc1, load_linear(tensors, p + ".mlp.fc1"));
    ZO_TRY(layer.fc2, load_linear(tensors, p + ".mlp.fc2"));
    w.layers.push_back(std::move(layer));
  }
  MiniCpmV46VitMerger& vm = w.vit_merger;
  ZO_TRY(vm.pre_norm, load_layer_norm(tensors, "vit_merger.pre_norm", eps));
  // The merger's attention takes its head count and head width from the same configuration as the
  // encoder layers, because it runs on tokens of the same width.
  ZO_TRY(vm.self_attn, load_attention(tensors, "vit_merger.self_attn", c));
  ZO_TRY(vm.layer_norm1, load_layer_norm(tensors, "vit_merger.layer_norm1", eps));
  ZO_TRY(vm.linear_1, load_linear(tensors, "vit_merger.linear_1"));
  ZO_TRY(vm.linear_2, load_linear(tensors, "vit_merger.linear_2"));
  vm.window = c.window_kernel_size;
  vm.hidden = c.hidden_size;
  // One block per merge step, and each step divides the token grid by merge_kernel again: with a
  // 2x2 kernel, two blocks reduce the tokens by 16.
  for (std::uint64_t i = 0; i < c.merger_times; ++i) {
    const std::string p = "merger.mlp." + std::to_string(i);
    MiniCpmV46MergerBlock b;
    ZO_TRY(b.pre_norm, load_layer_norm(tensors, p + ".pre_norm", eps));
    ZO_TRY(b.linear_1, load_linear(tensors, p + ".linear_1"));
    ZO_TRY(b.linear_2, load_linear(tensors, p + ".linear_2"));
    w.merger_blocks.push_back(std::move(b));
  }
  w.merge_kernel = c.merge_kernel_size;
  ZO_TRY(w.post_layernorm, load_layer_norm(tensors, "vision_tower.post_layernorm", eps));
  // A filled optional tells the caller that there is a tower, as opposed to the empty one returned
  // by the early exits.
  return std::optional<MiniCpmV46VisionWeights>(std::move(w));
}

}  // namespace zo::model
