/*
 * Maps tensor roles to their text spellings and back, derives display names from the spellings,
 * and tells which roles belong to a layer. Everything rests on the numeric value of the
 * enumeration: it indexes kSpellings, a search through that table gives it back, and the ranges in
 * requires_layer_index are written in the same numbers. Adding, removing or moving a role
 * therefore means changing the enumeration, the table and the ranges together.
 */
#include "core/manifest/tensor_role.h"

#include <array>
#include <cctype>

namespace zo::core {
namespace {

// Indexed by the enumeration value; the order is the declaration order above.
constexpr std::array<std::string_view, kNativeTensorRoleCount> kSpellings = {
    "token_embedding",
    "attention_norm",
    "attention_post_norm",
    "attention_q_norm",
    "attention_k_norm",
    "attention_q",
    "attention_k",
    "attention_v",
    "attention_qkv_packed",
    "attention_qa",
    "attention_qa_norm",
    "attention_qb",
    "attention_kv_a",
    "attention_kv_b",
    "attention_kv_a_norm",
    "attention_embed_q",
    "attention_unembed_out",
    "attention_output_gate",
    "attention_o",
    "linear_attention_in_proj_qkv",
    "linear_attention_in_proj_qkvz",
    "linear_attention_in_proj_z",
    "linear_attention_in_proj_a",
    "linear_attention_in_proj_b",
    "linear_attention_in_proj_ba",
    "linear_attention_conv1d",
    "linear_attention_dt_bias",
    "linear_attention_a_log",
    "linear_attention_norm",
    "linear_attention_out_proj",
    "ffn_norm",
    "ffn_norm2",
    "ffn_post_norm",
    "ffn_post_norm1",
    "ffn_post_norm2",
    "ffn_gate_inp",
    "ffn_gate_inp_scale",
    "ffn_gate_inp_expert_scale",
    "ffn_gate_inp_correction_bias",
    "ffn_gate",
    "ffn_up",
    "ffn_gate_up_packed",
    "ffn_shared_expert_gate_inp",
    "ffn_shared_expert_gate",
    "ffn_shared_expert_up",
    "ffn_shared_expert_down",
    "ffn_gate_exps",
    "ffn_up_exps",
    "ffn_gate_up_exps_packed",
    "ffn_down",
    "ffn_down_exps",
    "ffn_down_exps_scale",
    "attn_sink",
    "ffn_gate_up_exps_mxfp4_blocks",
    "ffn_gate_up_exps_mxfp4_scales",
    "ffn_down_exps_mxfp4_blocks",
    "ffn_down_exps_mxfp4_scales",
    "layer_scalar",
    "per_layer_embedding",
    "per_layer_model_projection",
    "per_layer_projection_norm",
    "per_layer_input_gate",
    "per_layer_input_projection",
    "per_layer_input_post_norm",
    "assistant_pre_projection",
    "assistant_post_projection",
    "gemma4_unified_vision_patch_dense",
    "gemma4_unified_vision_patch_dense_bias",
    "gemma4_unified_vision_patch_norm1",
    "gemma4_unified_vision_patch_norm1_bias",
    "gemma4_unified_vision_patch_norm2",
    "gemma4_unified_vision_patch_norm2_bias",
    "gemma4_unified_vision_position_embedding",
    "gemma4_unified_vision_position_norm",
    "gemma4_unified_vision_position_norm_bias",
    "gemma4_unified_vision_projection",
    "gemma4_unified_audio_projection",
    "diffusion_self_condition_pre_norm",
    "diffusion_self_condition_gate",
    "diffusion_self_condition_up",
    "diffusion_self_condition_down",
    "embedding_dense0",
    "embedding_dense1",
    "unlimited_ocr_projector",
    "unlimited_ocr_image_newline",
    "unlimited_ocr_view_separator",
    "attention_kv",
    "attention_kv_norm",
    "attention_out_a",
    "attention_out_b",
    "hc_attn_fn",
    "hc_attn_base",
    "hc_attn_scale",
    "hc_ffn_fn",
    "hc_ffn_base",
    "hc_ffn_scale",
    "hc_head_fn",
    "hc_head_base",
    "hc_head_scale",
    "compressor_kv",
    "compressor_gate",
    "compressor_ape",
    "compressor_norm",
    "indexer_proj",
    "indexer_qb",
    "indexer_compressor_kv",
    "indexer_compressor_gate",
    "indexer_compressor_ape",
    "indexer_compressor_norm",
    "ffn_gate_tid2_eid",
    "nextn_eproj",
    "nextn_hproj",
    "nextn_eh_proj",
    "nextn_enorm",
    "nextn_hnorm",
    "nextn_shared_head_norm",
    "nextn_embed_tokens",
    "nextn_shared_head_head",
    "nextn_hc_head_fn",
    "nextn_hc_head_base",
    "nextn_hc_head_scale",
    "qwen3_vl_vision_patch_embed",
    "qwen3_vl_vision_merger",
    "qwen3_vl_vision_layer_qkv",
    "qwen3_vl_vision_layer_proj",
    "qwen3_vl_vision_layer_norm1",
    "qwen3_vl_vision_layer_norm2",
    "qwen3_vl_vision_layer_fc1",
    "qwen3_vl_vision_layer_fc2",
    "final_norm",
    "lm_head",
    "rope_freqs",
    "qwen4_exp_attn_hc_norm",
    "qwen4_exp_attn_hc_mix_down",
    "qwen4_exp_attn_hc_mix_up",
    "qwen4_exp_attn_hc_inject",
    "qwen4_exp_mlp_hc_norm",
    "qwen4_exp_mlp_hc_mix_down",
    "qwen4_exp_mlp_hc_mix_up",
    "qwen4_exp_mlp_hc_inject",
    "qwen4_exp_hc_mixer_norm",
    "qwen4_exp_hc_mixer_mix_down",
    "qwen4_exp_hc_mixer_mix_up",
    "qwen4_exp_ple_key_proj",
    "qwen4_exp_ple_value_proj",
    "qwen4_exp_ple_conv1d",
    "qwen4_exp_ple_norm_query",
    "qwen4_exp_ple_norm_key",
    "qwen4_exp_ple_norm_conv",
    "qwen4_exp_ple_head_offsets",
    "qwen4_exp_ple_head_vocab_sizes",
    "qwen4_exp_ple_multipliers",
    "qwen4_exp_indexer_q_norm",
    "qwen4_exp_indexer_k_norm",
    "qwen4_exp_indexer_qk_proj",
    "ngram_embedding",
    "other",
};

}  // namespace

// The index is not checked, so `role` must be a declared enumerator. The returned view points at a
// string literal and stays valid for the whole run.
std::string_view role_spelling(NativeTensorRole role) { return kSpellings[static_cast<std::size_t>(role)]; }

// For example, AttentionQNorm results from attention_q_norm.
std::string role_display_name(NativeTensorRole role) { return display_name_from_spelling(role_spelling(role)); }

// A linear search for an exact, case-sensitive match; the position found is the enumeration value.
// Unknown text gives an empty optional, which lets a caller tell it apart from the text "other".
std::optional<NativeTensorRole> find_role(std::string_view text) {
  for (std::size_t i = 0; i < kSpellings.size(); ++i) {
    if (kSpellings[i] == text) return static_cast<NativeTensorRole>(i);
  }
  return std::nullopt;
}

// Folds unknown text into Other, so the result cannot show whether the text was "other" or
// unrecognised. Call find_role where that matters.
NativeTensorRole role_from_spelling(std::string_view text) { return find_role(text).value_or(NativeTensorRole::Other); }

// Counting kSpellings from 0, attention_norm is 1 and layer_scalar is 57, which are the ends of
// the first range. token_embedding at 0 and final_norm at 129 lie in no range and give false.
bool requires_layer_index(NativeTensorRole role) {
  // Declaration-order ranges of the per-layer roles (inclusive).
  static constexpr std::pair<int, int> kPerLayer[] = {{1, 57},    {61, 63},   {86, 95},  {99, 109},
                                                      {123, 128}, {132, 139}, {143, 155}};
  const int order = static_cast<int>(role);
  // The ranges can split a family of similar names: hc_ffn_scale is 95 and matches, while
  // hc_head_fn is 96 and does not. Check numbers, not prefixes, when editing them.
  for (const auto& [first, last] : kPerLayer) {
    if (order >= first && order <= last) return true;
  }
  return false;
}

// Drops the underscores and capitalises the first character of each word: ffn_norm2 becomes
// FfnNorm2. Leading, trailing or doubled underscores simply vanish, and empty text gives an empty
// string.
std::string display_name_from_spelling(std::string_view spelling) {
  std::string out;
  out.reserve(spelling.size());
  bool word_start = true;
  for (char c : spelling) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    // The cast to unsigned char is required because std::toupper is undefined for negative values
    // other than EOF. A digit at the start of a word passes through unchanged.
    out.push_back(word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    word_start = false;
  }
  return out;
}

}  // namespace zo::core
