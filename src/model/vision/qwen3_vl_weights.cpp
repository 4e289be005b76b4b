/*
 * Pulls the vision tower of a Qwen checkpoint out of the shared tensor map and returns it as typed
 * weights plus the parsed config. The loader first decides from the model type and from tensor
 * names or spec roles whether there is a tower at all, and reports its absence as an empty
 * optional rather than an error. It then reads the config, because the patch embedding check and
 * the loop over blocks depend on it. Each tensor taken is removed from the map, so what remains
 * afterwards holds no name with a tower prefix.
 */
#include "model/vision/qwen3_vl_weights.h"

#include <algorithm>

#include "base/saturating.h"
#include "base/text.h"
#include "core/convert/conversion_traits.h"
#include "core/manifest/tensor_role.h"
#include "mlx_sys/ops.h"

namespace zo::model {

namespace {

namespace json = base::json;
namespace ops = mlx_sys::ops;

// Matching is anchored at the start of the name, so "visual." does not cover "model.visual." and
// both are needed. These must stay in step with the names built by visual_names, since this list
// drives detection and the final sweep while that one drives lookup.
constexpr std::string_view kQwenVisionPrefixes[] = {"vision_tower.", "visual.", "model.visual."};
// Compared as whole, case-sensitive strings, so each separator spelling needs its own entry.
constexpr std::string_view kQwenVisionModelTypes[] = {
    "qwen3_vl", "qwen3-vl", "qwen3_vl_moe", "qwen3-vl-moe", "qwen3_5",          "qwen3.5",
    "qwen3_6",  "qwen3.6",  "qwen3_next",   "qwen3_5_moe",  "qwen3_5_moe_text",
};

base::Err<WeightLoadError> qwen_layout_error(std::string text) {
  return base::err(WeightLoadError::invalid_layer_layout(std::move(text)));
}

std::optional<std::string> qwen_model_type(const std::optional<json::Value>& config) {
  if (!config || !config->is_object()) return std::nullopt;
  const json::Value* t = config->find("model_type");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return t->as_string();
}

// Either source is enough. A tower known only from the specs still passes here, and the load then
// fails with tensor_not_found when its tensors are not in the map, instead of being treated as a
// text-only model.
bool qwen_tower_present(TensorSpecs specs, const LoadedTensors& tensors) {
  for (const auto& [name, array] : tensors) {
    for (std::string_view p : kQwenVisionPrefixes) {
      if (name.starts_with(p)) return true;
    }
  }
  for (const core::NativeTensorSpec& s : specs) {
    const std::string_view role = core::role_spelling(s.role);
    if (role == "qwen3_vl_vision_patch_embed" || role == "qwen3_vl_vision_merger" ||
        role == "qwen3_vl_vision_layer_qkv") {
      return true;
    }
  }
  return false;
}

// Tries the prefixes in visual_names order and takes the first hit, so "vision_tower." wins if a
// tensor exists under several. Only that one entry is removed; copies under other prefixes stay
// until the sweep at the end of the load.
std::optional<MlxArray> take_visual_optional(LoadedTensors& tensors, std::string_view own) {
  for (const std::string& name : visual_names(own)) {
    auto it = tensors.find(name);
    if (it == tensors.end()) continue;
    // The array must be moved out before the erase, which destroys the map element and invalidates
    // the iterator.
    MlxArray out = std::move(it->second);
    tensors.erase(it);
    return out;
  }
  return std::nullopt;
}

LoadResult<MlxArray> take_visual(LoadedTensors& tensors, std::string_view own) {
  if (std::optional<MlxArray> a = take_visual_optional(tensors, own)) return std::move(*a);
  const std::string o(own);
  return base::err(WeightLoadError::tensor_not_found("vision_tower." + o + ", visual." + o + ", or model.visual." + o));
}

// "{prefix}.weight" (required) and "{prefix}.bias" (optional).
LoadResult<VisionAffine> take_affine(LoadedTensors& tensors, const std::string& prefix) {
  VisionAffine a;
  ZO_TRY(a.weight, take_visual(tensors, prefix + ".weight"));
  a.bias = take_visual_optional(tensors, prefix + ".bias");
  return a;
}

// The postshuffle flag is only recorded in the result; the same three tensor groups are read
// either way.
LoadResult<Qwen3VlMergerWeights> load_merger(LoadedTensors& tensors, const std::string& prefix, bool postshuffle) {
  Qwen3VlMergerWeights m;
  ZO_TRY(m.norm, take_affine(tensors, prefix + ".norm"));
  ZO_TRY(m.linear_fc1, take_affine(tensors, prefix + ".linear_fc1"));
  ZO_TRY(m.linear_fc2, take_affine(tensors, prefix + ".linear_fc2"));
  m.postshuffle_norm = postshuffle;
  return m;
}

LoadResult<std::uint64_t> parse_qwen_vision_config(const json::Value* vision, std::string_view key) {
  const json::Value* v = vision != nullptr && vision->is_object() ? vision->find(key) : nullptr;
  if (v == nullptr || !v->is_number() || !v->as_u64()) {
    return qwen_layout_error("Qwen vision_config." + std::string(key) + " is missing or invalid");
  }
  return *v->as_u64();
}

// Three non-negative integer entries of "mrope_section", else the family default. The sections
// are used as 32-bit counts: an entry past that range is kept at the 32-bit maximum, so the
// rotary-table check refuses the split instead of a truncated value passing for a valid one.
std::array<std::uint32_t, 3> parse_mrope_section(const json::Value& config, const std::string& model_type) {
  // When text_config exists it is the only scope searched, so rope settings at the top level are
  // then ignored.
  const json::Value* scope = config.find("text_config");
  if (scope == nullptr) scope = &config;
  const json::Value* rope = scope->find("rope_scaling");
  if (rope == nullptr) rope = scope->find("rope_parameters");
  if (rope != nullptr && rope->is_object()) {
    if (const json::Value* s = rope->find("mrope_section"); s != nullptr && s->is_array()) {
      std::vector<std::uint32_t> found;
      // Unusable entries are skipped rather than rejected, and the count afterwards decides: [24,
      // 20, 20] is used as it stands, while [24, 20] falls through to the family default.
      for (const json::Value& e : s->items()) {
        if (e.is_number() && e.as_u64()) found.push_back(base::saturate_u32(*e.as_u64()));
      }
      if (found.size() == 3) return {found[0], found[1], found[2]};
    }
  }
  return core::conversion_traits_or_plain(model_type).default_mrope_section;
}

}  // namespace

bool is_qwen3_vl_model_type(std::string_view model_type) {
  return std::find(std::begin(kQwenVisionModelTypes), std::end(kQwenVisionModelTypes), model_type) !=
         std::end(kQwenVisionModelTypes);
}

std::array<std::string, 3> visual_names(std::string_view own_name) {
  const std::string o(own_name);
  return {"vision_tower." + o, "visual." + o, "model.visual." + o};
}

// Returns the weight as a [hidden_size, k] matrix, where k is the number of values in one
// flattened patch. With 3 channels, 2 frames and 16x16 patches, k is 3 * 2 * 16 * 16 = 1536. A
// weight that is already 2-D must have exactly that shape and passes through unchanged.
LoadResult<MlxArray> normalize_patch_embed_weight(MlxArray weight, const Qwen3VlVisionConfig& c) {
  const std::vector<int32_t> s = weight.shape();
  const std::uint64_t k = c.in_channels * c.temporal_patch_size * c.patch_size * c.patch_size;
  const std::uint64_t h = c.hidden_size;
  const auto shape_is = [&](std::size_t i, std::uint64_t v) { return static_cast<std::uint64_t>(s[i]) == v; };
  if (s.size() == 5 && shape_is(0, h)) {
    // Channels-last input [h, t, p, p, c] is moved to [h, c, t, p, p] before flattening, so that
    // both layouts give the same element order: [h, 2, 16, 16, 3] becomes [h, 3, 2, 16, 16].
    // Reshaping without the transpose would give the right shape with scrambled values.
    if (shape_is(1, c.temporal_patch_size) && shape_is(4, c.in_channels)) {
      weight = ops::transpose(weight, {0, 4, 1, 2, 3});
    } else if (!(shape_is(1, c.in_channels) && shape_is(2, c.temporal_patch_size))) {
      return qwen_layout_error("cannot identify Qwen patch_embed Conv3D layout " + base::shape_text(s));
    }
    return ops::reshape(weight, {static_cast<int32_t>(h), static_cast<int32_t>(k)});
  }
  if (s.size() == 2) {
    if (!shape_is(0, h) || !shape_is(1, k)) {
      return qwen_layout_error("Qwen patch_embed 2-D shape " + base::shape_text(s) + ", expected [" +
                               std::to_string(h) + ", " + std::to_string(k) + "]");
    }
    return weight;
  }
  return qwen_layout_error("Qwen patch_embed shape " + base::shape_text(s) + " is not a supported Conv3D layout");
}

// An empty optional means no Qwen tower applies and leaves the map untouched. Once loading has
// begun, a failure can leave the map without the tensors already taken, so the caller should not
// reuse it as a complete set.
LoadResult<std::optional<Qwen3VlVisionWeights>> load_qwen3_vl_vision_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                             const std::optional<json::Value>& config) {
  const std::optional<std::string> model_type = qwen_model_type(config);
  if (!model_type || !is_qwen3_vl_model_type(*model_type)) {
    return std::optional<Qwen3VlVisionWeights>{};
  }
  if (!qwen_tower_present(specs, tensors)) return std::optional<Qwen3VlVisionWeights>{};
  // Dereferencing config is valid here because a model type is only obtained from a config that is
  // present and an object.
  const json::Value* vision = config->find("vision_config");
  if (vision == nullptr) return qwen_layout_error("Qwen checkpoint has no vision_config");

  Qwen3VlVisionWeights w;
  Qwen3VlVisionConfig& c = w.config;
  // A vision_config that is not an object skips this block and is then rejected by the first
  // required field, depth. A missing index list simply means no deepstack mergers.
  if (vision->is_object()) {
    if (const json::Value* ds = vision->find("deepstack_visual_indexes"); ds != nullptr && ds->is_array()) {
      for (const json::Value& e : ds->items()) {
        if (!e.is_number() || !e.as_u64()) return qwen_layout_error("invalid deepstack_visual_indexes entry");
        c.deepstack_visual_indexes.push_back(*e.as_u64());
      }
    }
  }
  w.mrope_section = parse_mrope_section(*config, *model_type);
  ZO_TRY(c.depth, parse_qwen_vision_config(vision, "depth"));
  ZO_TRY(c.hidden_size, parse_qwen_vision_config(vision, "hidden_size"));
  ZO_TRY(c.intermediate_size, parse_qwen_vision_config(vision, "intermediate_size"));
  ZO_TRY(c.out_hidden_size, parse_qwen_vision_config(vision, "out_hidden_size"));
  ZO_TRY(c.num_heads, parse_qwen_vision_config(vision, "num_heads"));
  ZO_TRY(c.in_channels, parse_qwen_vision_config(vision, "in_channels"));
  ZO_TRY(c.patch_size, parse_qwen_vision_config(vision, "patch_size"));
  ZO_TRY(c.temporal_patch_size, parse_qwen_vision_config(vision, "temporal_patch_size"));
  ZO_TRY(c.spatial_merge_size, parse_qwen_vision_config(vision, "spatial_merge_size"));
  ZO_TRY(c.num_position_embeddings, parse_qwen_vision_config(vision, "num_position_embeddings"));

  ZO_TRY(MlxArray patch, take_visual(tensors, "patch_embed.proj.weight"));
  ZO_TRY(w.patch_embed.weight, normalize_patch_embed_weight(std::move(patch), c));
  w.patch_embed.bias = take_visual_optional(tensors, "patch_embed.proj.bias");
  ZO_TRY(w.pos_embed, take_visual(tensors, "pos_embed.weight"));
  for (std::uint64_t k = 0; k < c.depth; ++k) {
    const std::string p = "blocks." + std::to_string(k);
    Qwen3VlVisionLayerWeights b;
    ZO_TRY(b.qkv, take_affine(tensors, p + ".attn.qkv"));
    ZO_TRY(b.proj, take_affine(tensors, p + ".attn.proj"));
    ZO_TRY(b.norm1, take_affine(tensors, p + ".norm1"));
    ZO_TRY(b.linear_fc1, take_affine(tensors, p + ".mlp.linear_fc1"));
    ZO_TRY(b.linear_fc2, take_affine(tensors, p + ".mlp.linear_fc2"));
    ZO_TRY(b.norm2, take_affine(tensors, p + ".norm2"));
    w.blocks.push_back(std::move(b));
  }
  ZO_TRY(w.merger, load_merger(tensors, "merger", false));
  // Mergers are numbered by position in the index list, not by the layer index stored there:
  // indexes [8, 16, 24] load deepstack_merger_list.0, .1 and .2.
  for (std::size_t l = 0; l < c.deepstack_visual_indexes.size(); ++l) {
    ZO_TRY(Qwen3VlMergerWeights m, load_merger(tensors, "deepstack_merger_list." + std::to_string(l), true));
    w.deepstack_mergers.push_back(std::move(m));
  }
  // A second copy of a tower tensor under another prefix must not stay among the language
  // model's tensors.
  for (auto it = tensors.begin(); it != tensors.end();) {
    const bool tower = std::any_of(std::begin(kQwenVisionPrefixes), std::end(kQwenVisionPrefixes),
                                   [&](std::string_view p) { return it->first.starts_with(p); });
    // erase returns the next valid iterator, so the loop advances only when the entry is kept.
    it = tower ? tensors.erase(it) : std::next(it);
  }
  return std::optional<Qwen3VlVisionWeights>(std::move(w));
}

}  // namespace zo::model
