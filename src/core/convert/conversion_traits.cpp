/*
 * Turns the model_type string of a checkpoint into the set of rules its conversion follows, by a
 * linear search of a constant table. Two steps are kept apart: canonical_model_type replaces a
 * legacy spelling by its current one, and conversion_traits_as_written searches the rows for that
 * exact text. The other lookups are built on these two and differ in what they answer for a
 * spelling without a row: null, plain defaults, or the registry's default family traits. Nothing
 * here is mutable, so calls need no order, and the pointers and references to table entries stay
 * valid for the whole run of the program.
 */
#include "core/convert/conversion_traits.h"

#include <algorithm>
#include <array>

namespace zo::core {
namespace {

using VT = VisionTower;
using Moe = MoeRows;
using Rows = FamilyRows;
using Topk = TopkNormRule;
using Layers = LayerTypesRule;
using Contract = ContractCheck;

// Pairs up to three spellings with the one set of traits they share. Rows are searched from the
// top and the first match wins, so a spelling should stand in one row only: a second row listing
// it would never be reached by that spelling.
struct TraitsRow {
  // The array has a fixed size, so a fourth spelling in a row does not compile until the 3 is
  // raised. Shorter lists leave the remaining views empty, as with "qwen3", which fills one slot
  // and leaves two empty; the search relies on refusing an empty spelling because of this.
  std::array<std::string_view, 3> model_types;  // unused slots are empty
  // Rows set only what differs from the member defaults of ConversionTraits, so changing a default
  // in the header changes each row that leaves that field out. Designated initialisers must follow
  // the declaration order of the struct, which means that reordering its fields breaks the rows at
  // compile time.
  ConversionTraits traits;
};

// One row per group of spellings that convert alike; a family whose spellings differ in one
// reading rule has one row per variant.
constexpr TraitsRow kRows[] = {
    {{"qwen3"}, {.family = "qwen3", .qwen_rope_scaling_check = true}},
    {{"qwen3_moe"},
     {.family = "qwen3", .family_rows = Rows::ExpertSwitch, .qwen_rope_scaling_check = true, .moe = Moe::Qwen}},
    // Qwen 3.5: its expert rows and block only with a non-zero expert count.
    {{"qwen3_5", "qwen3.5"},
     {.family = "qwen3_5",
      .family_rows = Rows::ExpertSwitch,
      .family_rows_need_experts = true,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .nested_text_config = true,
      .linear_attention = LinearAttentionKeys::GatedDelta,
      .mrope_scaling = true,
      .default_mrope_section = {11, 11, 10},
      .qwen_rope_scaling_check = true,
      .attn_output_gate_default = true,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Qwen,
      .moe_needs_experts = true}},
    {{"qwen3_5_moe", "qwen3_5_text", "qwen3_5_moe_text"},
     {.family = "qwen3_5",
      .family_rows = Rows::ExpertSwitch,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .nested_text_config = true,
      .linear_attention = LinearAttentionKeys::GatedDelta,
      .mrope_scaling = true,
      .default_mrope_section = {11, 11, 10},
      .qwen_rope_scaling_check = true,
      .attn_output_gate_default = true,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Qwen}},
    {{"qwen3_next", "qwen3_6", "qwen3.6"},
     {.family = "qwen3_next",
      .family_rows = Rows::ExpertSwitch,
      .language_model_wrapper = true,
      .nested_text_config = true,
      .linear_attention = LinearAttentionKeys::GatedDelta,
      .qwen_rope_scaling_check = true,
      .attn_output_gate_default = true,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Qwen}},
    {{"qwen3_vl", "qwen3-vl"},
     {.family = "qwen3_vl",
      .family_rows = Rows::Qwen3VlVisual,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .nested_text_config = true,
      .mrope_scaling = true,
      .qwen_rope_scaling_check = true}},
    {{"qwen3_vl_text"},
     {.family = "qwen3_vl",
      .family_rows = Rows::Qwen3VlVisual,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .mrope_scaling = true,
      .qwen_rope_scaling_check = true}},
    {{"qwen3_vl_moe", "qwen3-vl-moe"},
     {.family = "qwen3_vl_moe",
      .family_rows = Rows::ExpertSwitch,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .nested_text_config = true,
      .mrope_scaling = true,
      .qwen_rope_scaling_check = true,
      .moe = Moe::Qwen}},
    {{"qwen4_exp", "qwen4_exp_text"},
     {.family = "qwen4_exp",
      .mapping_stage = MappingStage::DerazAriz,
      .family_rows = Rows::ExpertSwitch,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .nested_text_config = true,
      .layer_types = Layers::ListOnly,
      .linear_attention = LinearAttentionKeys::GatedDelta,
      .default_partial_rotary_factor = 0.25f,
      .attn_output_gate_default = true,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Qwen,
      .deraz_ariz_notes = true,
      .qwen4_exp_block = true}},
    {{"minicpmv4_6"},
     {.family = "minicpmv4_6",
      .language_model_wrapper = true,
      .kept_vision_tower = VT::MiniCpmV,
      .nested_text_config = true,
      .linear_attention = LinearAttentionKeys::GatedDelta,
      .attn_output_gate_default = true,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Qwen,
      .moe_needs_experts = true}},
    {{"gemma4"},
     {.family = "gemma4",
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Gemma4,
      .router_8bit = true,
      .nested_text_config = true,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::Gemma4Halves,
      .default_kv_shared_layers = 20,
      .default_attention_k_eq_v = false,
      .v_norm_without_scale = true,
      .embedding_scale = true,
      .nested_no_rope_layers = true,
      .contract = Contract::Gemma4Target}},
    {{"gemma4_vl", "gemma4-vl"},
     {.family = "gemma4_vl",
      .family_rows = Rows::Gemma4Media,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Gemma4,
      .router_8bit = true,
      .nested_text_config = true,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::Gemma4Halves,
      .default_kv_shared_layers = 20,
      .default_attention_k_eq_v = false,
      .v_norm_without_scale = true,
      .embedding_scale = true,
      .contract = Contract::Gemma4Target}},
    {{"gemma4_unified", "gemma4_unified_text"},
     {.family = "gemma4_unified",
      .family_rows = Rows::Gemma4Media,
      .language_model_wrapper = true,
      .router_8bit = true,
      .nested_text_config = true,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::Gemma4Halves,
      .default_kv_shared_layers = 0,
      .default_attention_k_eq_v = true,
      .v_norm_without_scale = true,
      .embedding_scale = true,
      .contract = Contract::Gemma4Target}},
    {{"gemma4_assistant"},
     {.family = "gemma4_assistant",
      .family_rows = Rows::Gemma4Assistant,
      .nested_text_config = true,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::Gemma4Halves,
      .contract = Contract::Gemma4Assistant}},
    {{"diffusion_gemma"},
     {.family = "diffusion_gemma",
      .language_model_wrapper = true,
      .diffusion_decoder = true,
      .nested_text_config = true,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::Gemma4Halves,
      .default_kv_shared_layers = 0,
      .default_attention_k_eq_v = true,
      .v_norm_without_scale = true,
      .embedding_scale = true,
      .moe = Moe::Plain,
      .moe_needs_experts = true,
      .diffusion_block = true,
      .contract = Contract::Gemma4Target}},
    {{"embeddinggemma", "gemma3_text"},
     {.family = "embeddinggemma",
      .family_rows = Rows::EmbeddingDense,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::Gemma3Local,
      .embedding_scale = true,
      .weight_sanitize = WeightSanitize::HfNormOnly}},
    {{"llama"}, {.family = "llama3"}},
    {{"llama4"},
     {.family = "llama4",
      .family_rows = Rows::Llama4,
      .language_model_wrapper = true,
      .nested_text_config = true,
      .no_rope_layer_interval = true,
      .nested_no_rope_layers = true,
      .moe = Moe::Llama4}},
    {{"mistral"}, {.family = "mistral3", .language_model_wrapper = true}},
    {{"ministral3"},
     {.family = "mistral3", .language_model_wrapper = true, .embedding_config = EmbeddingConfig::WhenMeanPooled}},
    {{"mistral3"},
     {.family = "mistral3",
      .language_model_wrapper = true,
      .nested_text_config = true,
      .embedding_config = EmbeddingConfig::WhenMeanPooled}},
    {{"mixtral"},
     {.family = "mixtral",
      .family_rows = Rows::Mixtral,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Plain}},
    {{"gpt_oss"},
     {.family = "gpt_oss", .family_rows = Rows::GptOss, .layer_types = Layers::AlternatingSliding, .moe = Moe::GptOss}},
    {{"deepseek_v3", "deepseek_v32"},
     {.family = "deepseek_v3",
      .family_rows = Rows::DeepseekV3,
      .geometry = ConfigGeometry::MlaHeadDim,
      .moe = Moe::DeepseekV3,
      .mla_attention = true,
      .contract = Contract::DeepseekV3}},
    {{"deepseek_v4"},
     {.family = "deepseek_v4",
      .mapping_stage = MappingStage::DeepseekV4,
      .family_rows = Rows::DeepseekV4,
      .moe = Moe::DeepseekV4,
      .deepseek_v4_blocks = true,
      .contract = Contract::DeepseekV4}},
    {{"deepseekocr", "unlimited_ocr", "unlimited-ocr"},
     {.family = "unlimited_ocr",
      .family_rows = Rows::UnlimitedOcr,
      .language_model_wrapper = true,
      .nested_text_config = true,
      .default_rms_norm_eps = 1e-6f,
      .moe = Moe::DeepseekOcr}},
    {{"glm4_moe_lite"},
     {.family = "glm4_moe_lite",
      .family_rows = Rows::Glm4MoeLite,
      .geometry = ConfigGeometry::MlaHeadDim,
      .moe = Moe::Plain,
      .mla_attention = true,
      .glm_router = true,
      .contract = Contract::Glm}},
    {{"nemotron_h"},
     {.family = "nemotron_h",
      .mapping_stage = MappingStage::NemotronHybrid,
      .base_rows = BaseRows::Hybrid,
      .geometry = ConfigGeometry::HybridPattern,
      .layer_types = Layers::HybridPattern,
      .linear_attention = LinearAttentionKeys::Mamba,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Hybrid}},
    {{"nemotron_h_nano_omni"},
     {.family = "nemotron_h",
      .mapping_stage = MappingStage::NemotronHybrid,
      .base_rows = BaseRows::Hybrid,
      .nested_text_config = true,
      .geometry = ConfigGeometry::HybridPattern,
      .layer_types = Layers::HybridPattern,
      .linear_attention = LinearAttentionKeys::Mamba,
      .topk_norm = Topk::NormTopkProbDefaultTrue,
      .moe = Moe::Hybrid}},
    {{"nemotron_embed", "nemotron3_embed"},
     {.family = "nemotron_embed",
      .mapping_stage = MappingStage::NemotronEmbed,
      .embedding_config = EmbeddingConfig::Always}},
    {{"whisper"},
     {.family = "whisper",
      .mapping_stage = MappingStage::Whisper,
      .base_rows = BaseRows::None,
      .geometry = ConfigGeometry::Whisper}},
    {{"minimax_m3", "minimax_m3_vl"},
     {.family = "minimax_m3",
      .family_rows = Rows::MinimaxM3,
      .language_model_wrapper = true,
      .kept_vision_tower = VT::Qwen,
      .kept_minimax_media = true,
      .nested_text_config = true,
      .dense_intermediate_fallback = true,
      .topk_norm = Topk::Always,
      .moe = Moe::MinimaxM3,
      .weight_sanitize = WeightSanitize::HfNormOnly}},
    {{"raro_viderev", "raro_viderev_text"},
     {.family = "raro_viderev",
      .family_rows = Rows::RaroViderev,
      .language_model_wrapper = true,
      .nested_text_config = true,
      .layer_types = Layers::SlidingPattern,
      .rope = RopeRule::UniformLocal,
      .muse_glimmer_fields = true,
      .weight_sanitize = WeightSanitize::HfLayerNormsOnly}},
    {{"hy_v3"}, {.family = "hy_v3", .family_rows = Rows::HyV3, .topk_norm = Topk::RouteNorm, .moe = Moe::HyV3}},
};

// Legacy spellings and the spelling they stand for.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"qwen4-exp", "qwen4_exp"},
    {"qwen38_flash_next", "qwen4_exp"},
    {"qwen38-flash-next", "qwen4_exp"},
    {"qwen3.8-flash-next", "qwen4_exp"},
    {"qwen3_8_flash_next", "qwen4_exp"},
    {"unlimited-ocr", "unlimited_ocr"},
    {"nemotron3_embed", "nemotron_embed"},
    {"NemotronH_Nano_Omni_Reasoning_V3", "nemotron_h_nano_omni"},
};

}  // namespace

// Accepts either a manifest family or a checkpoint spelling and tries them in that order.
// "qwen3_5_moe", for example, has no registry entry, so its row is looked up, gives the family
// "qwen3_5", and the registry traits of that family are returned.
const FamilyTraits& family_traits_or_checkpoint_spelling(std::string_view family) {
  // The registry has to be asked first because a family name need not be a spelling in the table:
  // "llama3" is the family of the "llama" row but is listed in no row, so the lookup below would
  // give it only the defaults.
  if (architecture_entry_for_family(family)) return family_traits(family);
  const ConversionTraits* checkpoint = conversion_traits(family);
  // A name known to neither side is passed on as an empty family, for which family_traits answers
  // with its defaults. The caller therefore gets a usable reference and no sign that the name was
  // unknown.
  return family_traits(checkpoint != nullptr ? checkpoint->family : std::string_view());
}

// Compares the whole string, case included, and makes a single pass: the result is not looked up
// again, so an alias must point straight at a spelling listed in a row and not at another alias.
// For an alias the result views a literal; otherwise it is the caller's own view and lives only as
// long as the caller's text.
std::string_view canonical_model_type(std::string_view model_type) {
  for (const auto& [alias, canonical] : kAliases) {
    if (alias == model_type) return canonical;
  }
  // An unknown spelling is not rejected here. It comes back as it was given, and the row search
  // decides whether it is convertible.
  return model_type;
}

// Resolves the alias first and then searches the rows. "qwen3.8-flash-next" becomes "qwen4_exp"
// and finds that row, though no row lists the legacy text itself. "unlimited-ocr" is both an alias
// and a listed spelling, and reaches the same row either way.
const ConversionTraits* conversion_traits(std::string_view model_type) {
  return conversion_traits_as_written(canonical_model_type(model_type));
}

// Compares the text with each slot of each row and returns the address of the traits inside the
// table, not a copy. Two spellings of one row therefore give the same pointer, so pointers can be
// compared to tell whether spellings share a row.
const ConversionTraits* conversion_traits_as_written(std::string_view t) {
  // Unused slots hold empty views, so without this check an empty model type would match the spare
  // slot of the first row and be converted as "qwen3".
  if (t.empty()) return nullptr;
  for (const TraitsRow& row : kRows) {
    if (std::find(row.model_types.begin(), row.model_types.end(), t) != row.model_types.end()) return &row.traits;
  }
  return nullptr;
}

// Works in two stages: the spelling must be in the fixed list below, and only then does its row
// lead to a family whose registry entry holds the advice. "qwen3_6" passes the list, converts to
// the family "qwen3_next" and gets the advice of that family.
DoctorAdvice doctor_advice_for_model_type(std::string_view model_type) {
  // This list is narrower than the table, so having a row is not enough to get advice: "qwen3_vl"
  // and "gemma4_vl" are convertible and still answer None. A new spelling added to an existing row
  // gets no advice until it is added here too.
  static constexpr std::string_view kAdvisedSpellings[] = {
      "gemma4", "qwen3_next", "qwen3_6", "qwen3.6", "qwen3_5", "qwen3_5_moe", "qwen3_5_text", "qwen3_5_moe_text",
  };
  if (std::find(std::begin(kAdvisedSpellings), std::end(kAdvisedSpellings), model_type) ==
      std::end(kAdvisedSpellings)) {
    return DoctorAdvice::None;
  }
  // None of the listed spellings is an alias, so they are looked up as written. Each of them has a
  // row today; the null test on the result keeps the answer at None if a row is later renamed or
  // removed while its spelling stays in the list.
  const ConversionTraits* traits = conversion_traits_as_written(model_type);
  return traits != nullptr ? family_traits(traits->family).doctor_advice : DoctorAdvice::None;
}

// Spares callers the null test: the reference can be read at once, and an empty family in the
// result is how to recognise a spelling that is not convertible.
const ConversionTraits& conversion_traits_or_plain(std::string_view model_type) {
  // Must have static storage, since a reference to it is returned. Its values are the member
  // defaults of ConversionTraits, so an unknown spelling reads as standard geometry, no expert
  // block and no nested text config.
  static constexpr ConversionTraits kPlain{};
  const ConversionTraits* traits = conversion_traits(model_type);
  return traits != nullptr ? *traits : kPlain;
}

}  // namespace zo::core
