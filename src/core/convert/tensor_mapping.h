// Tensor-name mapping: which role (and which layer) a checkpoint tensor plays, from its name
// alone ("model.layers.3.self_attn.q_proj.weight" -> attention_q at layer 3).
//
// A model type selects a TensorMappingProfile from its conversion traits (conversion_traits.h):
// the family name written to the manifest, the family's own rule rows, the base rows (standard,
// hybrid, or none for Whisper), the family stage, the media names it keeps and the flags for
// wrapped layouts. match_tensor then runs the family stage and the generic stages in a fixed
// order; the first stage that places the name wins. Pure text matching over static tables:
// thread-safe, allocation-free, never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/convert/conversion_traits.h"
#include "core/convert/hf_config.h"
#include "core/manifest/tensor_role.h"

namespace zo::core {

// One rule row: an exact tensor name (global row) or the suffix after "<prefix><layer>." (layer
// row).
struct TensorPattern {
  std::string_view pattern;
  bool per_layer = false;
  NativeTensorRole role = NativeTensorRole::Other;
};

using TensorPatterns = std::span<const TensorPattern>;

struct TensorMappingProfile {
  std::string family;                             // the manifest's model_family
  std::optional<TensorPatterns> family_patterns;  // absent for families without rows of their own
  TensorPatterns base_patterns;
  bool language_model_wrapper = false;  // names may sit under "language_model." / "model.language_model."
  bool diffusion_decoder = false;       // the decoder sits under "model.decoder."
  MappingStage stage = MappingStage::Generic;
  bool linear_attention_rows = false;  // the gated-delta layer rows
  VisionTower kept_vision_tower = VisionTower::None;
  bool kept_minimax_media = false;
  bool router_8bit = false;  // an affine router projection is stored in 8 bits
};

struct TensorMatch {
  NativeTensorRole role = NativeTensorRole::Other;
  std::optional<std::uint32_t> layer_index;

  bool operator==(const TensorMatch&) const = default;
};

// The profile of a normalised model type, or none when the type is not convertible. Only
// "qwen3_5"/"qwen3.5" look at the document: their expert rows come with a non-zero expert count.
std::optional<TensorMappingProfile> tensor_mapping_profile(const ConfigDoc& doc, std::string_view model_type);

// The role and layer of `name`, or none (the tensor is dropped).
std::optional<TensorMatch> match_tensor(std::string_view name, const TensorMappingProfile& profile);

// The number text rules of layer and expert indexes: non-empty, one optional leading '+', then
// ASCII digits whose value fits 32 bits (leading zeros allowed).
std::optional<std::uint32_t> parse_layer_number(std::string_view text);

// `name` is prefix + layer number + "." + suffix (exactly); the layer number may have leading
// zeros and one leading "+", and must fit 32 bits.
std::optional<std::uint32_t> match_per_layer_pattern(std::string_view name, std::string_view prefix,
                                                     std::string_view suffix);
// The first layer row of `rows` that fits under `prefix`.
std::optional<TensorMatch> match_prefixed_per_layer(std::string_view name, std::string_view prefix,
                                                    TensorPatterns rows);
// The first row that fits: global rows by whole-name equality, layer rows under "model.layers.".
std::optional<TensorMatch> match_tensor_in_map(std::string_view name, TensorPatterns rows);
// The unified Qwen layout of a wrapped checkpoint: "model.lm_head.weight",
// "model.language_model.norm.weight" and "model.language_model.embed_tokens.weight", then the
// layer rows of `base` and then of `family` (when given) under "model.language_model.layers.".
std::optional<TensorMatch> match_unified_qwen_language_model_tensor(std::string_view name, TensorPatterns base,
                                                                    std::optional<TensorPatterns> family);
// The multi-token-prediction role of a DeepSeek V4 "nextn"/"mtp" tensor suffix.
std::optional<NativeTensorRole> deepseek_v4_nextn_role(std::string_view suffix);
// A Qwen3-VL vision block ("visual.blocks.<n>.attn.qkv.weight"); kept for the runtime side, the
// generic stages already name these tensors `other`.
std::optional<TensorMatch> match_qwen3_vl_vision_layer(std::string_view name);

}  // namespace zo::core
