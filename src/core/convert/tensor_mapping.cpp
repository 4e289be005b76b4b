/*
 * Maps a checkpoint tensor name to a role and, for layer tensors, a layer number.
 * tensor_mapping_profile picks the row tables and switches for a model type; match_tensor then
 * tries that profile's own stage and, if it finds nothing, the generic one. The first match wins,
 * so the order of the attempts is part of the rules. The stages share split_layer and match_rows,
 * which compare whole names or whole suffixes. An empty result means no rule places the name,
 * whereas the role `other` means it is placed without a more specific role.
 */
#include "core/convert/tensor_mapping.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/convert/tensor_mapping_rules.h"

namespace zo::core {

// One leading '+' and leading zeros are accepted, so "+7" and "007" both give 7, while "" and "+"
// give nothing.
std::optional<std::uint32_t> parse_layer_number(std::string_view d) {
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
    // stays far inside 64 bits, however long the digit string is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

using namespace mapping_rules;  // NOLINT: the rule tables

using MatchResult = std::optional<TensorMatch>;
using R = NativeTensorRole;

// `name` = prefix + number + "." + rest: the number and the rest.
std::optional<std::pair<std::uint32_t, std::string_view>> split_layer(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view after = name.substr(prefix.size());
  // "model.layers.12.mlp.down_proj.weight" under "model.layers." gives 12 and
  // "mlp.down_proj.weight". Without a dot after the number there is no suffix to compare, so
  // "model.layers.12" is no match. The returned rest is a view into `name`.
  const std::size_t dot = after.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto layer = parse_layer_number(after.substr(0, dot));
  if (!layer) return std::nullopt;
  return std::pair{*layer, after.substr(dot + 1)};
}

// Rows of `rows` under `prefix`: global rows by whole-name equality, layer rows in per-layer form.
MatchResult match_rows(std::string_view name, std::string_view prefix, TensorPatterns rows, bool layer_rows_only) {
  // Split once for the whole table. A failed split does not end the search, because global rows
  // compare the full name and ignore the prefix.
  auto split = split_layer(name, prefix);
  for (const TensorPattern& row : rows) {
    if (!row.per_layer) {
      // layer_rows_only shuts these rows out when a table is retried under another prefix;
      // otherwise a global name would match whichever prefix was being tried.
      if (!layer_rows_only && name == row.pattern) return TensorMatch{row.role, std::nullopt};
      continue;
    }
    if (split && split->second == row.pattern) return TensorMatch{row.role, split->first};
  }
  return std::nullopt;
}

MatchResult global_name(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, NativeTensorRole>> names) {
  for (const auto& [n, role] : names) {
    if (name == n) return TensorMatch{role, std::nullopt};
  }
  return std::nullopt;
}

// A match, not a miss: map_tensors lists such a tensor in the manifest and so requires a supported
// element type, where an empty result would send it to the ledger.
MatchResult other_without_layer() { return TensorMatch{NativeTensorRole::Other, std::nullopt}; }

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// Stage Q: the Deraz Ariz n-gram tables, hyper-connection mixers, its own layer rows and the
// name spaces it keeps as `other`.
MatchResult match_deraz_ariz(std::string_view name) {
  // Found ahead of the table test because an n-gram table may sit inside a layer or outside the
  // layers; in the second case the match carries no layer.
  std::optional<std::uint32_t> layer;
  for (std::string_view prefix :
       {"model.language_model.layers.", "language_model.model.layers.", "model.layers.", "layers."}) {
    if (auto split = split_layer(name, prefix)) {
      layer = split->first;
      break;
    }
  }
  if (std::size_t at = name.find("ngram_embedding."); at != std::string_view::npos) {
    // 16 is the length of "ngram_embedding.", which may occur anywhere in the name.
    std::string_view r = name.substr(at + 16);
    bool table = r == "weight" || r == "weight_scale";
    for (std::string_view head : {"shard_", "shards."}) {
      if (table || !r.starts_with(head)) continue;
      std::string_view rest = r.substr(head.size());
      const std::size_t dot = rest.find('.');
      std::string_view number = rest.substr(0, dot);
      std::string_view tail = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
      // "shard_3", "shards.3.weight" and "shard_3.weight_scale" are tables; "shard_x" fails on the
      // number and "shard_3.bias" on the tail. A name that fails goes on to the checks below.
      table =
          !number.empty() && parse_layer_number(number) && (tail.empty() || tail == "weight" || tail == "weight_scale");
    }
    if (table) return TensorMatch{NativeTensorRole::NgramEmbedding, layer};
  }
  for (std::string_view prefix : {"model.", "language_model.model.", "language_model.", "model.language_model."}) {
    if (!name.starts_with(prefix)) continue;
    // A miss must go on to the next prefix:
    // "model.language_model.hyper_connection_mixer.hc_norm.weight" also starts with "model.",
    // fails there, and matches under the last prefix.
    if (auto m = global_name(
            name.substr(prefix.size()),
            {{"hyper_connection_mixer.hc_norm.weight", NativeTensorRole::Qwen4ExpHcMixerNorm},
             {"hyper_connection_mixer.input_mix_weight_down.weight", NativeTensorRole::Qwen4ExpHcMixerMixDown},
             {"hyper_connection_mixer.input_mix_weight_up.weight", NativeTensorRole::Qwen4ExpHcMixerMixUp}})) {
      return m;
    }
  }
  for (std::string_view prefix : {"language_model.model.layers.", "model.language_model.layers.", "model.layers."}) {
    if (auto m = match_prefixed_per_layer(name, prefix, kDerazArizRows)) return m;
  }
  // Comes after the layer rows so that a name with a row of its own keeps that role. ".mtp." needs
  // a dot in front, hence the separate test for a name that begins with "mtp.".
  if (name.find(".self_attn.indexer.") != std::string_view::npos || name.find(".mtp.") != std::string_view::npos ||
      name.starts_with("mtp.")) {
    return other_without_layer();
  }
  return std::nullopt;
}

// Stage H: the hybrid state-space layout under "backbone.".
MatchResult match_nemotron_hybrid(std::string_view name, const TensorMappingProfile& profile) {
  // The wrapper is optional for the text tensors, so "language_model.lm_head.weight" and
  // "lm_head.weight" both become LmHead. The media prefixes further down are tested on the full
  // name instead.
  std::string_view test = name.starts_with("language_model.") ? name.substr(15) : name;
  if (auto m = global_name(test, {{"backbone.embeddings.weight", NativeTensorRole::TokenEmbedding},
                                  {"backbone.embed_tokens.weight", NativeTensorRole::TokenEmbedding},
                                  {"lm_head.weight", NativeTensorRole::LmHead},
                                  {"backbone.norm_f.weight", NativeTensorRole::FinalNorm},
                                  {"backbone.norm.weight", NativeTensorRole::FinalNorm}})) {
    return m;
  }
  if (auto m = match_prefixed_per_layer(test, "backbone.layers.", profile.base_patterns)) return m;
  if (starts_with_any(name, {"vision_model.", "mlp1.", "sound_encoder.", "sound_projection."})) {
    return other_without_layer();
  }
  return std::nullopt;
}

// Stage D: DeepSeek V4's own "layers.<n>." and "mtp.<n>." layouts.
MatchResult match_deepseek_v4(std::string_view name) {
  if (name.starts_with("layers.")) {
    auto split = split_layer(name, "layers.");
    // Empty results in this function do not settle the matter: match_tensor still hands the name
    // to the generic stage.
    if (!split) return std::nullopt;
    std::string_view r = split->second;
    if (r.starts_with("nextn.")) {
      // The number must parse but is then discarded: "layers.61.nextn.enorm.weight" gives
      // NextnEnorm with no layer.
      if (auto role = deepseek_v4_nextn_role(r.substr(6))) return TensorMatch{*role, std::nullopt};
      return std::nullopt;
    }
    for (const TensorPattern& row : kDeepseekV4Rows) {
      if (row.per_layer && row.pattern == r) return TensorMatch{row.role, split->first};
    }
    return std::nullopt;
  }
  // Same treatment for the other layout: "mtp.0.hnorm.weight" gives NextnHnorm, and the 0 is not
  // kept.
  if (auto split = split_layer(name, "mtp.")) {
    if (auto role = deepseek_v4_nextn_role(split->second)) return TensorMatch{*role, std::nullopt};
  }
  return std::nullopt;
}

// Stage G3: media tensors some families keep by name: their vision tower's (and projector's)
// names, and for MiniMax M3 its projector and vision-model names.
bool is_kept_media_name(std::string_view name, const TensorMappingProfile& p) {
  const VisionTowerPrefixes tower = vision_tower_prefixes(p.kept_vision_tower);
  const auto under = [&](std::span<const std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view x) { return name.starts_with(x); });
  };
  if (under(tower.tower) || under(tower.projector)) return true;
  // The last test accepts "vision_model" anywhere in the name, which is broad, so it applies under
  // the MiniMax switch alone.
  return p.kept_minimax_media && (starts_with_any(name, {"multi_modal_projector.", "language_model.vision_tower."}) ||
                                  name.find("vision_model") != std::string_view::npos);
}

// Layer rows of the base rows, then of the family rows, under `prefix`.
MatchResult match_base_then_family(std::string_view name, std::string_view prefix, const TensorMappingProfile& p) {
  // Base rows win over family rows when both know the same suffix.
  if (auto m = match_prefixed_per_layer(name, prefix, p.base_patterns)) return m;
  if (p.family_patterns) return match_prefixed_per_layer(name, prefix, *p.family_patterns);
  return std::nullopt;
}

// Stages G1 to G5.
MatchResult match_generic(std::string_view name, const TensorMappingProfile& p) {
  if (auto m = match_rows(name, "model.layers.", p.base_patterns, false)) return m;
  if (p.family_patterns) {
    if (auto m = match_rows(name, "model.layers.", *p.family_patterns, false)) return m;
  }
  // Placed after the rows above, so a media tensor with a rule of its own keeps its specific role,
  // and before the wrapper tables, which therefore never see a kept media name.
  if (is_kept_media_name(name, p)) return other_without_layer();
  const bool gated_delta = p.linear_attention_rows;
  if (p.language_model_wrapper) {
    // With an empty prefix a layer row could match only a name that begins with a number, so this
    // table works through whole names.
    if (auto m = match_rows(name, "", kLanguageModelWrapperRows, false)) return m;
    if (auto m = match_base_then_family(name, "language_model.model.layers.", p)) return m;
    if (auto m = match_unified_qwen_language_model_tensor(name, p.base_patterns, p.family_patterns)) return m;
    if (gated_delta) {
      // Tried last in this branch, so these rows fill gaps and do not override base or family
      // rows. Without the wrapper, "model.layers." is the one prefix tried.
      for (std::string_view prefix :
           {"model.layers.", "language_model.model.layers.", "model.language_model.layers."}) {
        if (auto m = match_prefixed_per_layer(name, prefix, kLinearAttentionRows)) return m;
      }
    }
  } else if (gated_delta) {
    if (auto m = match_prefixed_per_layer(name, "model.layers.", kLinearAttentionRows)) return m;
  }
  // Independent of the wrapper branch: a profile with both switches reaches this once the wrapper
  // rules have found nothing.
  if (p.diffusion_decoder) {
    if (auto m = match_rows(name, "", kDiffusionDecoderRows, false)) return m;
    if (auto m = match_base_then_family(name, "model.decoder.layers.", p)) return m;
  }
  return std::nullopt;
}

std::optional<TensorPatterns> family_patterns(FamilyRows rows) {
  switch (rows) {
    case FamilyRows::None: return std::nullopt;
    case FamilyRows::ExpertSwitch: return kExpertSwitchRows;
    case FamilyRows::Qwen3VlVisual: return kQwen3VlVisualRows;
    case FamilyRows::Gemma4Media: return kGemma4MediaRows;
    case FamilyRows::Gemma4Assistant: return kAssistantRows;
    case FamilyRows::EmbeddingDense: return kEmbeddingDenseRows;
    case FamilyRows::Llama4: return kLlama4Rows;
    case FamilyRows::Mixtral: return kMixtralRows;
    case FamilyRows::GptOss: return kGptOssRows;
    case FamilyRows::DeepseekV3: return kDeepseekV3Rows;
    case FamilyRows::DeepseekV4: return kDeepseekV4Rows;
    case FamilyRows::UnlimitedOcr: return kUnlimitedOcrRows;
    case FamilyRows::Glm4MoeLite: return kGlm4MoeLiteRows;
    case FamilyRows::MinimaxM3: return kMinimaxM3Rows;
    case FamilyRows::RaroViderev: return kRaroViderevRows;
    case FamilyRows::HyV3: return kHyV3Rows;
  }
  return std::nullopt;
}

// No base table is an empty row set, not an empty optional, so the matchers can loop over it
// without a test and simply find nothing.
TensorPatterns base_patterns(BaseRows rows) {
  switch (rows) {
    case BaseRows::Standard: return kStandardRows;
    case BaseRows::Hybrid: return kHybridRows;
    case BaseRows::None: break;
  }
  return {};
}

}  // namespace

std::optional<TensorMappingProfile> tensor_mapping_profile(const ConfigDoc& doc, std::string_view model_type) {
  const ConversionTraits* traits = conversion_traits(model_type);
  // An unknown model type has no profile, which callers must check before they dereference the
  // result.
  if (traits == nullptr) return std::nullopt;
  TensorMappingProfile p;
  p.family = std::string(traits->family);
  p.family_patterns = family_patterns(traits->family_rows);
  p.base_patterns = base_patterns(traits->base_rows);
  p.language_model_wrapper = traits->language_model_wrapper;
  p.diffusion_decoder = traits->diffusion_decoder;
  p.stage = traits->mapping_stage;
  p.linear_attention_rows = traits->linear_attention == LinearAttentionKeys::GatedDelta;
  p.kept_vision_tower = traits->kept_vision_tower;
  p.kept_minimax_media = traits->kept_minimax_media;
  p.router_8bit = traits->router_8bit;
  if (traits->family_rows_need_experts) {
    std::optional<std::uint64_t> experts;
    for (std::string_view key : {"num_experts", "num_local_experts", "n_routed_experts"}) {
      // The first key that yields a number ends the search, even when that number is 0: with
      // "num_experts" at 0, a "num_local_experts" of 8 is not consulted.
      if ((experts = arch_u64(doc, model_type, key))) break;
    }
    // A missing count is treated like 0. Without experts the family rows go and the base rows
    // remain.
    if (experts.value_or(0) == 0) p.family_patterns.reset();
  }
  return p;
}

// Tests a single suffix and returns just the layer, for callers that already know which tensor
// they want: prefix "layers.", suffix "norm.weight" and name "layers.4.norm.weight" give 4.
std::optional<std::uint32_t> match_per_layer_pattern(std::string_view name, std::string_view prefix,
                                                     std::string_view suffix) {
  auto split = split_layer(name, prefix);
  if (!split || split->second != suffix) return std::nullopt;
  return split->first;
}

std::optional<TensorMatch> match_prefixed_per_layer(std::string_view name, std::string_view prefix,
                                                    TensorPatterns rows) {
  return match_rows(name, prefix, rows, true);
}

std::optional<TensorMatch> match_tensor_in_map(std::string_view name, TensorPatterns rows) {
  return match_rows(name, "model.layers.", rows, false);
}

std::optional<TensorMatch> match_unified_qwen_language_model_tensor(std::string_view name, TensorPatterns base,
                                                                    std::optional<TensorPatterns> family) {
  // Whole names come first because they carry no layer number; the layer rows below could not
  // place them.
  if (auto m = global_name(name, {{"model.lm_head.weight", NativeTensorRole::LmHead},
                                  {"model.language_model.norm.weight", NativeTensorRole::FinalNorm},
                                  {"model.language_model.embed_tokens.weight", NativeTensorRole::TokenEmbedding}})) {
    return m;
  }
  constexpr std::string_view kPrefix = "model.language_model.layers.";
  if (auto m = match_prefixed_per_layer(name, kPrefix, base)) return m;
  if (family) return match_prefixed_per_layer(name, kPrefix, *family);
  return std::nullopt;
}

// Compares the entire suffix after the layer number. Underscore and dot spellings of the head
// tensors share a role, as do the two names of the shared head norm, so a checkpoint may use
// either form.
std::optional<NativeTensorRole> deepseek_v4_nextn_role(std::string_view suffix) {
  static constexpr std::pair<std::string_view, NativeTensorRole> kSuffixes[] = {
      {"hc_head_fn", R::NextnHcHeadFn},
      {"hc_head.fn", R::NextnHcHeadFn},
      {"hc_head_base", R::NextnHcHeadBase},
      {"hc_head.base", R::NextnHcHeadBase},
      {"hc_head_scale", R::NextnHcHeadScale},
      {"hc_head.scale", R::NextnHcHeadScale},
      {"enorm.weight", R::NextnEnorm},
      {"hnorm.weight", R::NextnHnorm},
      {"e_proj.weight", R::NextnEproj},
      {"h_proj.weight", R::NextnHproj},
      {"eh_proj.weight", R::NextnEhProj},
      {"embed_tokens.weight", R::NextnEmbedTokens},
      {"norm.weight", R::NextnSharedHeadNorm},
      {"shared_head_norm.weight", R::NextnSharedHeadNorm},
      {"shared_head_head.weight", R::NextnSharedHeadHead},
  };
  for (const auto& [s, role] : kSuffixes) {
    if (s == suffix) return role;
  }
  return std::nullopt;
}

// Two naming schemes for the block MLP meet in the same roles:
// "visual.blocks.3.mlp.up_proj.weight" and "model.visual.blocks.3.mlp.fc1.weight" both give the
// Fc1 role with layer 3. The rows list weights only, so a block's bias gets no match here.
std::optional<TensorMatch> match_qwen3_vl_vision_layer(std::string_view name) {
  static constexpr TensorPattern kBlockRows[] = {
      {"norm1.weight", true, R::Qwen3VlVisionLayerNorm1},  {"norm2.weight", true, R::Qwen3VlVisionLayerNorm2},
      {"mlp.fc1.weight", true, R::Qwen3VlVisionLayerFc1},  {"mlp.up_proj.weight", true, R::Qwen3VlVisionLayerFc1},
      {"mlp.fc2.weight", true, R::Qwen3VlVisionLayerFc2},  {"mlp.down_proj.weight", true, R::Qwen3VlVisionLayerFc2},
      {"attn.qkv.weight", true, R::Qwen3VlVisionLayerQkv}, {"attn.proj.weight", true, R::Qwen3VlVisionLayerProj},
  };
  if (auto m = match_prefixed_per_layer(name, "visual.blocks.", kBlockRows)) return m;
  return match_prefixed_per_layer(name, "model.visual.blocks.", kBlockRows);
}

std::optional<TensorMatch> match_tensor(std::string_view name, const TensorMappingProfile& p) {
  switch (p.stage) {
    case MappingStage::Whisper:
      if (name == "alignment_heads") return std::nullopt;
      // Whisper never reaches the generic stage: apart from "alignment_heads" each name is placed,
      // so map_tensors drops nothing for this profile.
      return other_without_layer();
    case MappingStage::DerazAriz:
      if (auto m = match_deraz_ariz(name)) return m;
      break;
    case MappingStage::NemotronHybrid:
      if (auto m = match_nemotron_hybrid(name, p)) return m;
      break;
    case MappingStage::DeepseekV4:
      if (auto m = match_deepseek_v4(name)) return m;
      // The break is the fall-back: names outside the family's own layout, such as those under
      // "model.layers.", are left to match_generic.
      break;
    case MappingStage::NemotronEmbed:
      if (auto m = global_name(name, {{"norm.weight", NativeTensorRole::FinalNorm},
                                      {"lm_head.weight", NativeTensorRole::LmHead},
                                      {"embed_tokens.weight", NativeTensorRole::TokenEmbedding}})) {
        return m;
      }
      // These checkpoints store the text model without a "model." prefix, a form the generic stage
      // does not try for the base rows.
      if (auto m = match_prefixed_per_layer(name, "layers.", p.base_patterns)) return m;
      break;
    case MappingStage::Generic: break;
  }
  return match_generic(name, p);
}

}  // namespace zo::core
