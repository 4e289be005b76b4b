// The conversion traits: everything the checkpoint conversion knows about a `model_type`
// spelling, in one table (conversion_traits.cpp). A row lists the spellings that convert alike
// and says which manifest family they become, how their tensor names map, and the per-family
// rules of reading their config.json. Conversion code asks these fields and never compares
// model-type strings; a new convertible family is one row there (plus its tensor rules in
// tensor_mapping_rules.h when its names are its own).
//
// Spellings are exact and case-sensitive. A few legacy spellings are aliases of a row's first
// spelling (normalize_model_type); the lookup resolves them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/blocks.h"

namespace zo::core {

// Where the geometry step reads its sizes.
enum class ConfigGeometry : std::uint8_t {
  Standard,
  Whisper,        // n_audio_state, n_audio_head, n_audio_layer, n_vocab
  MlaHeadDim,     // head dimension = qk_nope_head_dim + qk_rope_head_dim
  HybridPattern,  // as Standard; the layer count is the length of the hybrid pattern when it has one
};

// How the per-layer attention kinds ("layer_types") are found when the config lists none.
enum class LayerTypesRule : std::uint8_t {
  None,                // the family has no layer kinds
  SlidingPattern,      // every sliding_window_pattern-th layer (default 5) is full attention
  HybridPattern,       // the hybrid override pattern or layers_block_type
  AlternatingSliding,  // even layers sliding, odd layers full
  ListOnly,            // only an explicit list counts
};

// Which keys describe the linear-attention (state-space) layers.
enum class LinearAttentionKeys : std::uint8_t { None, Mamba, GatedDelta };

// How the rotary bases are read.
enum class RopeRule : std::uint8_t {
  Standard,
  Gemma4Halves,  // text_config.rope_parameters.{full,sliding}_attention before the top-level keys
  Gemma3Local,   // rope_local_base_freq for the sliding layers
  UniformLocal,  // the sliding layers share the global base
};

// The mixture-of-experts block's family group (see moe_block.cpp).
enum class MoeRows : std::uint8_t {
  None,
  DeepseekV3,
  DeepseekOcr,
  DeepseekV4,
  Hybrid,
  MinimaxM3,
  HyV3,
  Llama4,
  GptOss,
  Qwen,
  Plain,  // a plain routed block; also any block enabled only by "enable_moe_block"
};

// Where moe_norm_topk_prob comes from.
enum class TopkNormRule : std::uint8_t {
  NormTopkProb,             // "norm_topk_prob", default false
  NormTopkProbDefaultTrue,  // "norm_topk_prob", default true
  Always,                   // always renormalised
  RouteNorm,                // "route_norm", default true
};

// The family's own post-conversion contract check.
enum class ContractCheck : std::uint8_t { Generic, Gemma4Target, Gemma4Assistant, DeepseekV3, DeepseekV4, Glm };

// The family stage the tensor-name mapping runs before the generic stages.
enum class MappingStage : std::uint8_t { Generic, Whisper, DerazAriz, NemotronHybrid, DeepseekV4, NemotronEmbed };

// The base rule rows of the tensor-name mapping.
enum class BaseRows : std::uint8_t { Standard, Hybrid, None };

// The family's own rule rows of the tensor-name mapping (tensor_mapping_rules.h).
enum class FamilyRows : std::uint8_t {
  None,
  ExpertSwitch,
  Qwen3VlVisual,
  Gemma4Media,
  Gemma4Assistant,
  EmbeddingDense,
  Llama4,
  Mixtral,
  GptOss,
  DeepseekV3,
  DeepseekV4,
  UnlimitedOcr,
  Glm4MoeLite,
  MinimaxM3,
  RaroViderev,
  HyV3,
};

// Whether a config is the Nemotron embedding encoder's (whose rope settings may sit under
// "rope_parameters").
enum class EmbeddingConfig : std::uint8_t {
  No,
  WhenMeanPooled,  // when it declares itself non-causal with average pooling
  Always,
};

struct ConversionTraits {
  std::string_view family;  // the manifest's model_family

  // Tensor-name mapping.
  MappingStage mapping_stage = MappingStage::Generic;
  BaseRows base_rows = BaseRows::Standard;
  FamilyRows family_rows = FamilyRows::None;
  bool family_rows_need_experts = false;              // the family rows apply only with a non-zero expert count
  bool language_model_wrapper = false;                // names may sit under "language_model." / "model.language_model."
  bool diffusion_decoder = false;                     // the decoder sits under "model.decoder."
  VisionTower kept_vision_tower = VisionTower::None;  // tower tensors kept (as `other`) by name
  bool kept_minimax_media = false;                    // the MiniMax M3 projector and vision-model names are kept too
  bool router_8bit = false;                           // an affine router projection is 8-bit whatever the default

  // Reading config.json.
  bool nested_text_config = false;  // keys may sit in text_config / language_config / llm_config
  EmbeddingConfig embedding_config = EmbeddingConfig::No;
  ConfigGeometry geometry = ConfigGeometry::Standard;
  LayerTypesRule layer_types = LayerTypesRule::None;
  LinearAttentionKeys linear_attention = LinearAttentionKeys::None;
  RopeRule rope = RopeRule::Standard;
  std::optional<float> default_partial_rotary_factor = std::nullopt;
  bool mrope_scaling = false;  // the multimodal M-RoPE scaling block is accepted
  // The M-RoPE axis sections (temporal, height, width) when the config lists none.
  std::array<std::uint32_t, 3> default_mrope_section = {24, 20, 20};
  bool qwen_rope_scaling_check = false;  // any other rope_scaling is refused
  std::optional<float> default_rms_norm_eps = std::nullopt;
  // Gemma 4 layers: the KV-sharing tail (its length when the config names none; absent: no
  // sharing) and whether full-attention values come from the keys (absent: never).
  std::optional<std::uint32_t> default_kv_shared_layers = std::nullopt;
  std::optional<bool> default_attention_k_eq_v = std::nullopt;
  bool v_norm_without_scale = false;         // layers with their own KV norm their values without a scale
  bool embedding_scale = false;              // hidden states scaled by the square root of the hidden size
  bool no_rope_layer_interval = false;       // "no_rope_layers" gives the interval of layers without rotary
  bool nested_no_rope_layers = false;        // ... also under text_config
  bool dense_intermediate_fallback = false;  // "dense_intermediate_size" stands in for intermediate_size_mlp
  bool muse_glimmer_fields = false;          // output multiplier, q/k scale, post-norm epsilon, per-layer thetas
  bool attn_output_gate_default = false;
  TopkNormRule topk_norm = TopkNormRule::NormTopkProb;
  MoeRows moe = MoeRows::None;
  bool moe_needs_experts = false;   // the MoE block only with a non-zero expert count
  bool mla_attention = false;       // the MLA attention block
  bool glm_router = false;          // the grouped router block
  bool deepseek_v4_blocks = false;  // the DeepSeek V4 block, quantised repack and split switch MLP
  bool deraz_ariz_notes = false;    // runtime notes of the Deraz Ariz trunk (n-gram table, qualification)
  bool qwen4_exp_block = false;     // the Deraz Ariz block (tunable_blocks.h)
  bool diffusion_block = false;     // the block-diffusion sampler block (tunable_blocks.h)
  WeightSanitize weight_sanitize = WeightSanitize::None;

  ContractCheck contract = ContractCheck::Generic;
};

// The traits of a model-type spelling (aliases resolved), or null when it is not convertible.
const ConversionTraits* conversion_traits(std::string_view model_type);
// The traits of a spelling exactly as written: a row that lists it, with no alias resolved (the
// legacy "qwen4-exp" spellings and "NemotronH_Nano_Omni_Reasoning_V3" answer null here).
const ConversionTraits* conversion_traits_as_written(std::string_view model_type);
// As conversion_traits, with the traits of a plain decoder (and no family) for a spelling that is
// not convertible.
const ConversionTraits& conversion_traits_or_plain(std::string_view model_type);

// The registry traits of a manifest family; for a spelling without a registry row, the traits of
// the family that checkpoint spelling converts to (so "qwen3_5_moe" answers as "qwen3_5"); else
// the defaults.
const FamilyTraits& family_traits_or_checkpoint_spelling(std::string_view family);

// The canonical spelling of a legacy alias; any other spelling unchanged.
std::string_view canonical_model_type(std::string_view model_type);

// The performance advice the doctor gives for a checkpoint's model type: that of the family the
// spelling converts to, for the spellings the doctor's policy rows name (compared exactly, case
// included); None for every other spelling, "qwen3.5" among them.
DoctorAdvice doctor_advice_for_model_type(std::string_view model_type);

}  // namespace zo::core
