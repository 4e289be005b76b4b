// Internal to the manifest readers: how the base JSON binder reads the manifest's records and
// enumerations (field names, order, which fields may be left out, record names in messages).
//
// Every field the document may leave out is flagged kDefault: it keeps the record's own default
// when its key is missing, and may be left off the end of the positional array form.
#pragma once

#include <map>

#include "base/json_bind.h"
#include "core/manifest/kv_geometry.h"
#include "core/manifest/manifest.h"

namespace zo::base::json {

// Table of the spellings that stand for each tensor data type in the document. Explicit
// specializations such as this one must be declared before any code that would instantiate the
// generic template for the same type, so a source file that binds manifest types has to include
// this header first.
template <>
struct EnumSpec<zo::core::NativeTensorDataType> {
  using E = zo::core::NativeTensorDataType;
  static constexpr std::string_view kName = "NativeTensorDataType";
  // Each pair ties the document's text to its enumerator. The text is part of the file format:
  // changing a spelling changes which existing manifests can be read, while renaming an enumerator
  // does not.
  static constexpr std::pair<std::string_view, E> kVariants[] = {
      {"f16", E::F16}, {"bf16", E::Bf16},  {"f32", E::F32},    {"i8", E::I8},      {"i64", E::I64},       {"u8", E::U8},
      {"u32", E::U32}, {"q4_km", E::Q4Km}, {"q5_km", E::Q5Km}, {"q6_km", E::Q6Km}, {"q8_zero", E::Q8Zero}};
};

// The manifest requires its tensor_format key, so the Safetensors default of the record does not
// stand in for a missing one.
template <>
struct EnumSpec<zo::core::NativeTensorFormat> {
  using E = zo::core::NativeTensorFormat;
  static constexpr std::string_view kName = "NativeTensorFormat";
  static constexpr std::pair<std::string_view, E> kVariants[] = {{"safetensors", E::Safetensors}, {"gguf", E::Gguf}};
};

// The key that uses this table may be left out, in which case the record keeps None; writing
// "none" gives the same result.
template <>
struct EnumSpec<zo::core::WeightSanitize> {
  using E = zo::core::WeightSanitize;
  static constexpr std::string_view kName = "WeightSanitize";
  static constexpr std::pair<std::string_view, E> kVariants[] = {{"none", E::None},
                                                                 {"hf_to_mlx", E::HfToMlx},
                                                                 {"hf_norm_only", E::HfNormOnly},
                                                                 {"hf_layer_norms_only", E::HfLayerNormsOnly}};
};

// Used by the sampler field of the diffusion block, the one enumeration read inside a nested
// configuration block here.
template <>
struct EnumSpec<zo::core::NativeDiffusionSampler> {
  using E = zo::core::NativeDiffusionSampler;
  static constexpr std::string_view kName = "NativeDiffusionSampler";
  static constexpr std::pair<std::string_view, E> kVariants[] = {{"entropy_bound", E::EntropyBound},
                                                                 {"confidence_threshold", E::ConfidenceThreshold}};
};

// Roles never fail on their text: a spelling outside the vocabulary reads as Other.
template <>
struct Binder<zo::core::NativeTensorRole> {
  // Roles get a reader of their own instead of a spelling table because a table has no place for
  // unknown text. Only the declaration is here; the definition has to be linked in by whoever
  // reads tensor entries.
  static BindStatus read(const Cursor& c, zo::core::NativeTensorRole& out);
};

// Expands to the head of an explicit RecordSpec specialization, and the body with its closing
// semicolon follows at the point of use. The macro adds zo::core:: itself, so it takes the bare
// record name. It is undefined at the end of the header to keep it from leaking into files that
// include it.
#define ZO_MANIFEST_RECORD(T) \
  template <>                 \
  struct RecordSpec<zo::core::T>

// The format is required once the block is present, although the block itself may be missing.
// Leaving out source_quantization therefore gives an absent value, while an empty object fails for
// lack of format.
ZO_MANIFEST_RECORD(NativeSourceQuantization) {
  using R = zo::core::NativeSourceQuantization;
  // This text names the record in error messages such as "expected struct ...", so changing it
  // changes messages that callers and tests may compare.
  static constexpr std::string_view kName = "NativeSourceQuantization";
  // The order of the entries is the order of the positional array form, so inserting or moving one
  // changes the meaning of existing arrays. The key text and the member pointer are separate
  // arguments: the compiler checks that the member exists, but not that the key matches it.
  static constexpr auto kFields = std::tuple{
      field("format", &R::format),
      field("tensor_type_counts", &R::tensor_type_counts, kDefault),
      field("quantized_tensor_count", &R::quantized_tensor_count, kDefault),
      field("contains_quantized_tensors", &R::contains_quantized_tensors, kDefault),
  };
};

// With every field defaulted, a missing block, an empty object and an empty array all give the
// same record. In array form [true] sets ready and leaves both lists at their defaults.
ZO_MANIFEST_RECORD(NativeRuntimeStatus) {
  using R = zo::core::NativeRuntimeStatus;
  static constexpr std::string_view kName = "NativeRuntimeStatus";
  static constexpr auto kFields = std::tuple{
      field("ready", &R::ready, kDefault),
      field("blockers", &R::blockers, kDefault),
      field("notes", &R::notes, kDefault),
  };
};

// One specification serves the full manifest, the KV view and the reader for this block alone, so
// a change here affects all three. In array form [4, 32] sets full_attention_interval to 4 and
// num_value_heads to 32 and leaves the rest at their defaults.
ZO_MANIFEST_RECORD(NativeLinearAttentionConfig) {
  using R = zo::core::NativeLinearAttentionConfig;
  static constexpr std::string_view kName = "NativeLinearAttentionConfig";
  static constexpr auto kFields = std::tuple{
      field("full_attention_interval", &R::full_attention_interval, kDefault),
      field("num_value_heads", &R::num_value_heads, kDefault),
      field("num_key_heads", &R::num_key_heads, kDefault),
      field("key_head_dim", &R::key_head_dim, kDefault),
      field("value_head_dim", &R::value_head_dim, kDefault),
      field("conv_kernel_dim", &R::conv_kernel_dim, kDefault),
  };
};

// Also shared by the manifest and the KV view. Because the block makes the pool estimate refuse a
// model as soon as a field is set, an explicit zero must stay distinct from a missing key when it
// is read.
ZO_MANIFEST_RECORD(NativeMlaAttentionConfig) {
  using R = zo::core::NativeMlaAttentionConfig;
  static constexpr std::string_view kName = "NativeMlaAttentionConfig";
  static constexpr auto kFields = std::tuple{
      field("q_lora_rank", &R::q_lora_rank, kDefault),
      field("kv_lora_rank", &R::kv_lora_rank, kDefault),
      field("qk_nope_head_dim", &R::qk_nope_head_dim, kDefault),
      field("qk_rope_head_dim", &R::qk_rope_head_dim, kDefault),
      field("value_head_dim", &R::value_head_dim, kDefault),
  };
};

// The KV view has no field for this block, so a malformed one stops the full manifest from being
// read but not the view. To set layer_freq by position, the three fields ahead of it must be
// written as well.
ZO_MANIFEST_RECORD(NativeMoeConfig) {
  using R = zo::core::NativeMoeConfig;
  static constexpr std::string_view kName = "NativeMoeConfig";
  static constexpr auto kFields = std::tuple{
      field("expert_count", &R::expert_count, kDefault),
      field("experts_per_token", &R::experts_per_token, kDefault),
      field("expert_intermediate_size", &R::expert_intermediate_size, kDefault),
      field("layer_freq", &R::layer_freq, kDefault),
      field("first_dense_layers", &R::first_dense_layers, kDefault),
      field("shared_expert_count", &R::shared_expert_count, kDefault),
      field("sigmoid_routing", &R::sigmoid_routing, kDefault),
      field("routed_scaling_factor", &R::routed_scaling_factor, kDefault),
      field("n_group", &R::n_group, kDefault),
      field("topk_group", &R::topk_group, kDefault),
  };
};

// Three keys, routed_scaling_factor, n_group and topk_group, also occur in the expert block above.
// They fill a separate record, and binding never copies a value from one block to the other.
ZO_MANIFEST_RECORD(NativeGlmRouterConfig) {
  using R = zo::core::NativeGlmRouterConfig;
  static constexpr std::string_view kName = "NativeGlmRouterConfig";
  static constexpr auto kFields = std::tuple{
      field("first_dense_layer_count", &R::first_dense_layer_count, kDefault),
      field("routed_scaling_factor", &R::routed_scaling_factor, kDefault),
      field("n_group", &R::n_group, kDefault),
      field("topk_group", &R::topk_group, kDefault),
      field("has_shared_experts", &R::has_shared_experts, kDefault),
  };
};

// Read only as the attention member of the record below, never as a top-level block. It needs its
// own specification because the binder looks up each nested record by type.
ZO_MANIFEST_RECORD(NativeDeepseekV4AttentionConfig) {
  using R = zo::core::NativeDeepseekV4AttentionConfig;
  static constexpr std::string_view kName = "NativeDeepseekV4AttentionConfig";
  static constexpr auto kFields = std::tuple{
      field("head_dim", &R::head_dim, kDefault),
      field("qk_rope_head_dim", &R::qk_rope_head_dim, kDefault),
      field("q_lora_rank", &R::q_lora_rank, kDefault),
      field("o_lora_rank", &R::o_lora_rank, kDefault),
      field("o_groups", &R::o_groups, kDefault),
      field("index_topk", &R::index_topk, kDefault),
      field("index_n_heads", &R::index_n_heads, kDefault),
      field("index_head_dim", &R::index_head_dim, kDefault),
      field("compress_rope_theta", &R::compress_rope_theta, kDefault),
      field("has_attn_sinks", &R::has_attn_sinks, kDefault),
  };
};

// The first field is itself a record, so the first element of the array form has to be a complete
// nested object or array, not a number. As that record has only defaulted fields, an empty object
// there is enough.
ZO_MANIFEST_RECORD(NativeDeepseekV4Config) {
  using R = zo::core::NativeDeepseekV4Config;
  static constexpr std::string_view kName = "NativeDeepseekV4Config";
  static constexpr auto kFields = std::tuple{
      field("attention", &R::attention, kDefault),
      field("compress_ratios", &R::compress_ratios, kDefault),
      field("hc_mult", &R::hc_mult, kDefault),
      field("hc_sinkhorn_iters", &R::hc_sinkhorn_iters, kDefault),
      field("hc_eps", &R::hc_eps, kDefault),
      field("num_hash_layers", &R::num_hash_layers, kDefault),
      field("num_nextn_predict_layers", &R::num_nextn_predict_layers, kDefault),
      field("scoring_func", &R::scoring_func, kDefault),
      field("swiglu_limit", &R::swiglu_limit, kDefault),
  };
};

// The longest of the nested blocks, and the one where position matters most:
// never_eval_ngram_at_load is the eighteenth field, so an array that sets it must spell out the
// seventeen before it. By key it can be given alone, and new fields go at the end if existing
// arrays are to keep their meaning.
ZO_MANIFEST_RECORD(NativeQwen4ExpConfig) {
  using R = zo::core::NativeQwen4ExpConfig;
  static constexpr std::string_view kName = "NativeQwen4ExpConfig";
  static constexpr auto kFields = std::tuple{
      field("output_gate_type", &R::output_gate_type, kDefault),
      field("ple_layer_ids", &R::ple_layer_ids, kDefault),
      field("ple_embed_dim", &R::ple_embed_dim, kDefault),
      field("ple_conv_kernel_size", &R::ple_conv_kernel_size, kDefault),
      field("ngram_vocab_divisor", &R::ngram_vocab_divisor, kDefault),
      field("ngram_seed", &R::ngram_seed, kDefault),
      field("ngram_size", &R::ngram_size, kDefault),
      field("ngram_vocab_size_base", &R::ngram_vocab_size_base, kDefault),
      field("split_ngram_parts", &R::split_ngram_parts, kDefault),
      field("heads_per_ngram", &R::heads_per_ngram, kDefault),
      field("hc_count", &R::hc_count, kDefault),
      field("hc_lowrank", &R::hc_lowrank, kDefault),
      field("indexer_budget", &R::indexer_budget, kDefault),
      field("indexer_head_dim", &R::indexer_head_dim, kDefault),
      field("indexer_n_heads", &R::indexer_n_heads, kDefault),
      field("indexer_kv_heads", &R::indexer_kv_heads, kDefault),
      field("indexer_compress_ratio", &R::indexer_compress_ratio, kDefault),
      field("never_eval_ngram_at_load", &R::never_eval_ngram_at_load, kDefault),
  };
};

// Missing, empty object and empty array leave diffusion disabled, whereas null is an error because
// the manifest holds this block directly and not as an optional. Setting canvas_size alone, for
// instance to 256, already makes the KV estimate refuse the model.
ZO_MANIFEST_RECORD(NativeDiffusionConfig) {
  using R = zo::core::NativeDiffusionConfig;
  static constexpr std::string_view kName = "NativeDiffusionConfig";
  static constexpr auto kFields = std::tuple{
      field("canvas_size", &R::canvas_size, kDefault),
      field("max_denoise_steps", &R::max_denoise_steps, kDefault),
      field("self_conditioning", &R::self_conditioning, kDefault),
      field("entropy_bound", &R::entropy_bound, kDefault),
      field("entropy_threshold", &R::entropy_threshold, kDefault),
      field("convergence_steps", &R::convergence_steps, kDefault),
      field("temperature_start", &R::temperature_start, kDefault),
      field("temperature_end", &R::temperature_end, kDefault),
      field("convergence_check_interval", &R::convergence_check_interval, kDefault),
      field("acceptance_rate_threshold", &R::acceptance_rate_threshold, kDefault),
      field("sampler", &R::sampler, kDefault),
      field("confidence_threshold", &R::confidence_threshold, kDefault),
  };
};

// The count is read as written and is not derived from the names: binding does not compare count
// with the length of names_sample, so the two may differ.
ZO_MANIFEST_RECORD(DroppedTensorsProvenance) {
  using R = zo::core::DroppedTensorsProvenance;
  static constexpr std::string_view kName = "DroppedTensorsProvenance";
  static constexpr auto kFields = std::tuple{
      field("count", &R::count, kDefault),
      field("media_role_hits", &R::media_role_hits, kDefault),
      field("names_sample", &R::names_sample, kDefault),
  };
};

// All three fields are required once the block is present, so a half-written block fails instead
// of leaving gaps filled with defaults. Nothing here compares the lengths of the two lists with
// each other or with the layer count.
ZO_MANIFEST_RECORD(KvCacheQuantizationManifest) {
  using R = zo::core::KvCacheQuantizationManifest;
  static constexpr std::string_view kName = "KvCacheQuantizationManifest";
  static constexpr auto kFields = std::tuple{
      field("layer_bits", &R::layer_bits),
      field("layer_group_sizes", &R::layer_group_sizes),
      field("basis", &R::basis),
  };
};

// No field has a default, so the array form needs all three elements. Group size comes before
// bits: a second element of 64 and a third of 4 mean groups of 64 at 4 bits.
ZO_MANIFEST_RECORD(NativeTensorQuantization) {
  using R = zo::core::NativeTensorQuantization;
  static constexpr std::string_view kName = "NativeTensorQuantization";
  static constexpr auto kFields = std::tuple{
      field("mode", &R::mode),
      field("group_size", &R::group_size),
      field("bits", &R::bits),
  };
};

// The offset may be left out by key, but not in array form, because the required length_bytes
// comes after it and only trailing fields can be dropped. In a tensor entry the offset key is
// required.
ZO_MANIFEST_RECORD(NativeQuantizedTensorSource) {
  using R = zo::core::NativeQuantizedTensorSource;
  static constexpr std::string_view kName = "NativeQuantizedTensorSource";
  static constexpr auto kFields = std::tuple{
      field("format", &R::format),
      field("file", &R::file),
      field("offset_bytes", &R::offset_bytes, kDefault),
      field("length_bytes", &R::length_bytes),
  };
};

// Seven of the twelve fields are required: name, role, dtype, shape, file, offset_bytes and
// length_bytes. The role accepts unknown text through its own reader, while dtype goes through the
// spelling table. As length_bytes is last and required, an array entry can leave off nothing at
// its end.
ZO_MANIFEST_RECORD(NativeTensorSpec) {
  using R = zo::core::NativeTensorSpec;
  static constexpr std::string_view kName = "NativeTensorSpec";
  static constexpr auto kFields = std::tuple{
      field("name", &R::name),
      field("role", &R::role),
      field("layer_index", &R::layer_index, kDefault),
      field("dtype", &R::dtype),
      field("source_tensor_type", &R::source_tensor_type, kDefault),
      field("source_quantized", &R::source_quantized, kDefault),
      field("quantization", &R::quantization, kDefault),
      field("quantized_source", &R::quantized_source, kDefault),
      field("shape", &R::shape),
      field("file", &R::file),
      field("offset_bytes", &R::offset_bytes),
      field("length_bytes", &R::length_bytes),
  };
};

// Ten keys are required, among them tensors, which comes last. An array form can therefore not be
// shortened and needs all 59 elements. Entries must stay in step with the member order of the
// record, and a new key without kDefault would make every manifest written before it unreadable.
ZO_MANIFEST_RECORD(NativeModelManifest) {
  using R = zo::core::NativeModelManifest;
  static constexpr std::string_view kName = "NativeModelManifest";
  // The schema version binds as plain text, so any string gets through here; the comparison with
  // the accepted identifier belongs to validation. Likewise intermediate_size may be missing and
  // then reads as 0, unlike the sizes around it.
  static constexpr auto kFields = std::tuple{
      field("schema_version", &R::schema_version),
      field("model_family", &R::model_family),
      field("tensor_format", &R::tensor_format),
      field("source_quantization", &R::source_quantization, kDefault),
      field("runtime_status", &R::runtime_status, kDefault),
      field("layer_count", &R::layer_count),
      field("hidden_size", &R::hidden_size),
      field("intermediate_size", &R::intermediate_size, kDefault),
      field("attention_head_count", &R::attention_head_count),
      field("attention_head_dim", &R::attention_head_dim),
      field("kv_head_count", &R::kv_head_count),
      field("vocab_size", &R::vocab_size),
      field("tie_word_embeddings", &R::tie_word_embeddings, kDefault),
      field("rope_theta", &R::rope_theta, kDefault),
      field("rope_theta_swa", &R::rope_theta_swa, kDefault),
      field("rope_scaling_type", &R::rope_scaling_type, kDefault),
      field("rope_scaling_factor", &R::rope_scaling_factor, kDefault),
      field("rope_low_freq_factor", &R::rope_low_freq_factor, kDefault),
      field("rope_high_freq_factor", &R::rope_high_freq_factor, kDefault),
      field("rope_original_context_len", &R::rope_original_context_len, kDefault),
      field("rope_beta_fast", &R::rope_beta_fast, kDefault),
      field("rope_beta_slow", &R::rope_beta_slow, kDefault),
      field("no_rope_layer_interval", &R::no_rope_layer_interval, kDefault),
      field("attn_temperature_floor", &R::attn_temperature_floor, kDefault),
      field("attn_temperature_scale", &R::attn_temperature_scale, kDefault),
      field("intermediate_size_mlp", &R::intermediate_size_mlp, kDefault),
      field("query_pre_attn_scalar", &R::query_pre_attn_scalar, kDefault),
      field("attention_logit_softcap", &R::attention_logit_softcap, kDefault),
      field("attn_output_gate", &R::attn_output_gate, kDefault),
      field("partial_rotary_factor", &R::partial_rotary_factor, kDefault),
      field("rms_norm_eps", &R::rms_norm_eps, kDefault),
      field("attention_value_from_key_layers", &R::attention_value_from_key_layers, kDefault),
      field("attention_v_norm_no_scale_layers", &R::attention_v_norm_no_scale_layers, kDefault),
      field("global_head_dim", &R::global_head_dim, kDefault),
      field("global_kv_head_count", &R::global_kv_head_count, kDefault),
      field("sliding_window_size", &R::sliding_window_size, kDefault),
      field("layer_types", &R::layer_types, kDefault),
      field("kv_shared_source_layers", &R::kv_shared_source_layers, kDefault),
      field("final_logit_softcapping", &R::final_logit_softcapping, kDefault),
      field("final_logits_scale", &R::final_logits_scale, kDefault),
      field("attention_scale_multiplier", &R::attention_scale_multiplier, kDefault),
      field("post_norm_eps", &R::post_norm_eps, kDefault),
      field("hidden_states_scale", &R::hidden_states_scale, kDefault),
      field("moe_norm_topk_prob", &R::moe_norm_topk_prob, kDefault),
      field("hidden_size_per_layer_input", &R::hidden_size_per_layer_input, kDefault),
      field("vocab_size_per_layer_input", &R::vocab_size_per_layer_input, kDefault),
      field("linear_attention", &R::linear_attention, kDefault),
      field("mla_attention", &R::mla_attention, kDefault),
      field("moe", &R::moe, kDefault),
      field("glm_router", &R::glm_router, kDefault),
      field("deepseek_v4", &R::deepseek_v4, kDefault),
      field("qwen4_exp", &R::qwen4_exp, kDefault),
      field("weight_sanitize", &R::weight_sanitize, kDefault),
      field("think_start_token_id", &R::think_start_token_id, kDefault),
      field("think_end_token_id", &R::think_end_token_id, kDefault),
      field("diffusion", &R::diffusion, kDefault),
      field("dropped_tensors", &R::dropped_tensors, kDefault),
      field("kv_cache_quantization", &R::kv_cache_quantization, kDefault),
      field("tensors", &R::tensors),
  };
};

// With every field defaulted, an entry that lacks these keys still reads: an empty object gives an
// empty role, no layer and an empty shape, which matches no attention_k lookup. The role stays
// plain text here, so it does not pass through the role reader and an unknown spelling is kept as
// written.
ZO_MANIFEST_RECORD(ManifestKvTensorGeometry) {
  using R = zo::core::ManifestKvTensorGeometry;
  static constexpr std::string_view kName = "ManifestKvTensorGeometry";
  static constexpr auto kFields = std::tuple{
      field("role", &R::role, kDefault),
      field("layer_index", &R::layer_index, kDefault),
      field("shape", &R::shape, kDefault),
  };
};

// Three keys are required: layer_count, attention_head_dim and kv_head_count. Tensors may be
// missing here although the manifest demands them. The positions also differ from the manifest's,
// with layer_count second instead of sixth, so a manifest in array form cannot be read as this
// view; only the keyed form serves both.
ZO_MANIFEST_RECORD(ManifestKvGeometry) {
  using R = zo::core::ManifestKvGeometry;
  static constexpr std::string_view kName = "ManifestKvGeometry";
  static constexpr auto kFields = std::tuple{
      field("model_family", &R::model_family, kDefault),
      field("layer_count", &R::layer_count),
      field("attention_head_dim", &R::attention_head_dim),
      field("kv_head_count", &R::kv_head_count),
      field("global_head_dim", &R::global_head_dim, kDefault),
      field("global_kv_head_count", &R::global_kv_head_count, kDefault),
      field("tensors", &R::tensors, kDefault),
      field("layer_types", &R::layer_types, kDefault),
      field("kv_shared_source_layers", &R::kv_shared_source_layers, kDefault),
      field("linear_attention", &R::linear_attention, kDefault),
      field("mla_attention", &R::mla_attention, kDefault),
      field("diffusion", &R::diffusion, kDefault),
  };
};

#undef ZO_MANIFEST_RECORD

}  // namespace zo::base::json
