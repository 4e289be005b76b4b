// Reading the manifest and its records from JSON text or from a JSON value.
//
// The overloads of read_value for the manifest's own types live directly in zo::core so that
// the generic readers of record_reader.h (optional, list, field) find them by argument lookup.

#include "core/manifest/manifest_json.h"
#include "core/manifest/record_reader.h"

namespace zo::core {

using manifest_internal::field;
using manifest_internal::Field;
using manifest_internal::kRequired;
using manifest_internal::read_record;
using manifest_internal::Reader;
using manifest_internal::Status;
using base::json::Value;

// ---- enumerations ----

template <class E, std::size_t N>
static Status read_enum(const Reader& r, const Value& v, const std::string_view (&spellings)[N],
                        E& out) {
  ZO_TRY(std::string text, manifest_internal::read_variant(r, v));
  for (std::size_t i = 0; i < N; ++i) {
    if (spellings[i] == text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  const Value& at = v.is_object() ? v.members().front().second : v;
  return base::err(r.at_end(
      at, manifest_internal::unknown_variant_message(
              text, std::vector<std::string_view>(std::begin(spellings), std::end(spellings)))));
}

static constexpr std::string_view kDtypes[] = {"f16", "bf16",  "f32",   "i8",    "i64",    "u8",
                                                "u32", "q4_km", "q5_km", "q6_km", "q8_zero"};
static constexpr std::string_view kFormats[] = {"safetensors", "gguf"};
static constexpr std::string_view kSanitize[] = {"none", "hf_to_mlx", "hf_norm_only",
                                                 "hf_layer_norms_only"};
static constexpr std::string_view kSamplers[] = {"entropy_bound", "confidence_threshold"};

static Status read_value(const Reader& r, const Value& v, NativeTensorDataType& out) {
  return read_enum(r, v, kDtypes, out);
}
static Status read_value(const Reader& r, const Value& v, NativeTensorFormat& out) {
  return read_enum(r, v, kFormats, out);
}
static Status read_value(const Reader& r, const Value& v, WeightSanitize& out) {
  return read_enum(r, v, kSanitize, out);
}
static Status read_value(const Reader& r, const Value& v, NativeDiffusionSampler& out) {
  return read_enum(r, v, kSamplers, out);
}
// Roles never fail on their text: an unknown spelling is Other.
static Status read_value(const Reader& r, const Value& v, NativeTensorRole& out) {
  ZO_TRY(std::string text, manifest_internal::read_variant(r, v));
  out = role_from_spelling(text);
  return {};
}

// ---- records ----

static Status read_value(const Reader& r, const Value& v, NativeSourceQuantization& out) {
  using R = NativeSourceQuantization;
  static const std::vector<Field<R>> fields = {
      field("format", &R::format, kRequired),
      field("tensor_type_counts", &R::tensor_type_counts),
      field("quantized_tensor_count", &R::quantized_tensor_count),
      field("contains_quantized_tensors", &R::contains_quantized_tensors),
  };
  return read_record(r, v, "NativeSourceQuantization", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeRuntimeStatus& out) {
  using R = NativeRuntimeStatus;
  static const std::vector<Field<R>> fields = {
      field("ready", &R::ready),
      field("blockers", &R::blockers),
      field("notes", &R::notes),
  };
  return read_record(r, v, "NativeRuntimeStatus", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeLinearAttentionConfig& out) {
  using R = NativeLinearAttentionConfig;
  static const std::vector<Field<R>> fields = {
      field("full_attention_interval", &R::full_attention_interval),
      field("num_value_heads", &R::num_value_heads),
      field("num_key_heads", &R::num_key_heads),
      field("key_head_dim", &R::key_head_dim),
      field("value_head_dim", &R::value_head_dim),
      field("conv_kernel_dim", &R::conv_kernel_dim),
  };
  return read_record(r, v, "NativeLinearAttentionConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeMlaAttentionConfig& out) {
  using R = NativeMlaAttentionConfig;
  static const std::vector<Field<R>> fields = {
      field("q_lora_rank", &R::q_lora_rank),
      field("kv_lora_rank", &R::kv_lora_rank),
      field("qk_nope_head_dim", &R::qk_nope_head_dim),
      field("qk_rope_head_dim", &R::qk_rope_head_dim),
      field("value_head_dim", &R::value_head_dim),
  };
  return read_record(r, v, "NativeMlaAttentionConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeMoeConfig& out) {
  using R = NativeMoeConfig;
  static const std::vector<Field<R>> fields = {
      field("expert_count", &R::expert_count),
      field("experts_per_token", &R::experts_per_token),
      field("expert_intermediate_size", &R::expert_intermediate_size),
      field("layer_freq", &R::layer_freq),
      field("first_dense_layers", &R::first_dense_layers),
      field("shared_expert_count", &R::shared_expert_count),
      field("sigmoid_routing", &R::sigmoid_routing),
      field("routed_scaling_factor", &R::routed_scaling_factor),
      field("n_group", &R::n_group),
      field("topk_group", &R::topk_group),
  };
  return read_record(r, v, "NativeMoeConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeGlmRouterConfig& out) {
  using R = NativeGlmRouterConfig;
  static const std::vector<Field<R>> fields = {
      field("first_dense_layer_count", &R::first_dense_layer_count),
      field("routed_scaling_factor", &R::routed_scaling_factor),
      field("n_group", &R::n_group),
      field("topk_group", &R::topk_group),
      field("has_shared_experts", &R::has_shared_experts),
  };
  return read_record(r, v, "NativeGlmRouterConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeDeepseekV4AttentionConfig& out) {
  using R = NativeDeepseekV4AttentionConfig;
  static const std::vector<Field<R>> fields = {
      field("head_dim", &R::head_dim),
      field("qk_rope_head_dim", &R::qk_rope_head_dim),
      field("q_lora_rank", &R::q_lora_rank),
      field("o_lora_rank", &R::o_lora_rank),
      field("o_groups", &R::o_groups),
      field("index_topk", &R::index_topk),
      field("index_n_heads", &R::index_n_heads),
      field("index_head_dim", &R::index_head_dim),
      field("compress_rope_theta", &R::compress_rope_theta),
      field("has_attn_sinks", &R::has_attn_sinks),
  };
  return read_record(r, v, "NativeDeepseekV4AttentionConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeDeepseekV4Config& out) {
  using R = NativeDeepseekV4Config;
  static const std::vector<Field<R>> fields = {
      field("attention", &R::attention),
      field("compress_ratios", &R::compress_ratios),
      field("hc_mult", &R::hc_mult),
      field("hc_sinkhorn_iters", &R::hc_sinkhorn_iters),
      field("hc_eps", &R::hc_eps),
      field("num_hash_layers", &R::num_hash_layers),
      field("num_nextn_predict_layers", &R::num_nextn_predict_layers),
      field("scoring_func", &R::scoring_func),
      field("swiglu_limit", &R::swiglu_limit),
  };
  return read_record(r, v, "NativeDeepseekV4Config", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeQwen4ExpConfig& out) {
  using R = NativeQwen4ExpConfig;
  static const std::vector<Field<R>> fields = {
      field("output_gate_type", &R::output_gate_type),
      field("ple_layer_ids", &R::ple_layer_ids),
      field("ple_embed_dim", &R::ple_embed_dim),
      field("ple_conv_kernel_size", &R::ple_conv_kernel_size),
      field("ngram_vocab_divisor", &R::ngram_vocab_divisor),
      field("ngram_seed", &R::ngram_seed),
      field("ngram_size", &R::ngram_size),
      field("ngram_vocab_size_base", &R::ngram_vocab_size_base),
      field("split_ngram_parts", &R::split_ngram_parts),
      field("heads_per_ngram", &R::heads_per_ngram),
      field("hc_count", &R::hc_count),
      field("hc_lowrank", &R::hc_lowrank),
      field("indexer_budget", &R::indexer_budget),
      field("indexer_head_dim", &R::indexer_head_dim),
      field("indexer_n_heads", &R::indexer_n_heads),
      field("indexer_kv_heads", &R::indexer_kv_heads),
      field("indexer_compress_ratio", &R::indexer_compress_ratio),
      field("never_eval_ngram_at_load", &R::never_eval_ngram_at_load),
  };
  return read_record(r, v, "NativeQwen4ExpConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeDiffusionConfig& out) {
  using R = NativeDiffusionConfig;
  static const std::vector<Field<R>> fields = {
      field("canvas_size", &R::canvas_size),
      field("max_denoise_steps", &R::max_denoise_steps),
      field("self_conditioning", &R::self_conditioning),
      field("entropy_bound", &R::entropy_bound),
      field("entropy_threshold", &R::entropy_threshold),
      field("convergence_steps", &R::convergence_steps),
      field("temperature_start", &R::temperature_start),
      field("temperature_end", &R::temperature_end),
      field("convergence_check_interval", &R::convergence_check_interval),
      field("acceptance_rate_threshold", &R::acceptance_rate_threshold),
      field("sampler", &R::sampler),
      field("confidence_threshold", &R::confidence_threshold),
  };
  return read_record(r, v, "NativeDiffusionConfig", fields, out);
}

static Status read_value(const Reader& r, const Value& v, DroppedTensorsProvenance& out) {
  using R = DroppedTensorsProvenance;
  static const std::vector<Field<R>> fields = {
      field("count", &R::count),
      field("media_role_hits", &R::media_role_hits),
      field("names_sample", &R::names_sample),
  };
  return read_record(r, v, "DroppedTensorsProvenance", fields, out);
}

static Status read_value(const Reader& r, const Value& v, KvCacheQuantizationManifest& out) {
  using R = KvCacheQuantizationManifest;
  static const std::vector<Field<R>> fields = {
      field("layer_bits", &R::layer_bits, kRequired),
      field("layer_group_sizes", &R::layer_group_sizes, kRequired),
      field("basis", &R::basis, kRequired),
  };
  return read_record(r, v, "KvCacheQuantizationManifest", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeTensorQuantization& out) {
  using R = NativeTensorQuantization;
  static const std::vector<Field<R>> fields = {
      field("mode", &R::mode, kRequired),
      field("group_size", &R::group_size, kRequired),
      field("bits", &R::bits, kRequired),
  };
  return read_record(r, v, "NativeTensorQuantization", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeQuantizedTensorSource& out) {
  using R = NativeQuantizedTensorSource;
  static const std::vector<Field<R>> fields = {
      field("format", &R::format, kRequired),
      field("file", &R::file, kRequired),
      field("offset_bytes", &R::offset_bytes),
      field("length_bytes", &R::length_bytes, kRequired),
  };
  return read_record(r, v, "NativeQuantizedTensorSource", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeTensorSpec& out) {
  using R = NativeTensorSpec;
  static const std::vector<Field<R>> fields = {
      field("name", &R::name, kRequired),
      field("role", &R::role, kRequired),
      field("layer_index", &R::layer_index),
      field("dtype", &R::dtype, kRequired),
      field("source_tensor_type", &R::source_tensor_type),
      field("source_quantized", &R::source_quantized),
      field("quantization", &R::quantization),
      field("quantized_source", &R::quantized_source),
      field("shape", &R::shape, kRequired),
      field("file", &R::file, kRequired),
      field("offset_bytes", &R::offset_bytes, kRequired),
      field("length_bytes", &R::length_bytes, kRequired),
  };
  return read_record(r, v, "NativeTensorSpec", fields, out);
}

static Status read_value(const Reader& r, const Value& v, NativeModelManifest& out) {
  using R = NativeModelManifest;
  static const std::vector<Field<R>> fields = {
      field("schema_version", &R::schema_version, kRequired),
      field("model_family", &R::model_family, kRequired),
      field("tensor_format", &R::tensor_format, kRequired),
      field("source_quantization", &R::source_quantization),
      field("runtime_status", &R::runtime_status),
      field("layer_count", &R::layer_count, kRequired),
      field("hidden_size", &R::hidden_size, kRequired),
      field("intermediate_size", &R::intermediate_size),
      field("attention_head_count", &R::attention_head_count, kRequired),
      field("attention_head_dim", &R::attention_head_dim, kRequired),
      field("kv_head_count", &R::kv_head_count, kRequired),
      field("vocab_size", &R::vocab_size, kRequired),
      field("tie_word_embeddings", &R::tie_word_embeddings),
      field("rope_theta", &R::rope_theta),
      field("rope_theta_swa", &R::rope_theta_swa),
      field("rope_scaling_type", &R::rope_scaling_type),
      field("rope_scaling_factor", &R::rope_scaling_factor),
      field("rope_low_freq_factor", &R::rope_low_freq_factor),
      field("rope_high_freq_factor", &R::rope_high_freq_factor),
      field("rope_original_context_len", &R::rope_original_context_len),
      field("rope_beta_fast", &R::rope_beta_fast),
      field("rope_beta_slow", &R::rope_beta_slow),
      field("no_rope_layer_interval", &R::no_rope_layer_interval),
      field("attn_temperature_floor", &R::attn_temperature_floor),
      field("attn_temperature_scale", &R::attn_temperature_scale),
      field("intermediate_size_mlp", &R::intermediate_size_mlp),
      field("query_pre_attn_scalar", &R::query_pre_attn_scalar),
      field("attention_logit_softcap", &R::attention_logit_softcap),
      field("attn_output_gate", &R::attn_output_gate),
      field("partial_rotary_factor", &R::partial_rotary_factor),
      field("rms_norm_eps", &R::rms_norm_eps),
      field("attention_value_from_key_layers", &R::attention_value_from_key_layers),
      field("attention_v_norm_no_scale_layers", &R::attention_v_norm_no_scale_layers),
      field("global_head_dim", &R::global_head_dim),
      field("global_kv_head_count", &R::global_kv_head_count),
      field("sliding_window_size", &R::sliding_window_size),
      field("layer_types", &R::layer_types),
      field("kv_shared_source_layers", &R::kv_shared_source_layers),
      field("final_logit_softcapping", &R::final_logit_softcapping),
      field("final_logits_scale", &R::final_logits_scale),
      field("attention_scale_multiplier", &R::attention_scale_multiplier),
      field("post_norm_eps", &R::post_norm_eps),
      field("hidden_states_scale", &R::hidden_states_scale),
      field("moe_norm_topk_prob", &R::moe_norm_topk_prob),
      field("hidden_size_per_layer_input", &R::hidden_size_per_layer_input),
      field("vocab_size_per_layer_input", &R::vocab_size_per_layer_input),
      field("linear_attention", &R::linear_attention),
      field("mla_attention", &R::mla_attention),
      field("moe", &R::moe),
      field("glm_router", &R::glm_router),
      field("deepseek_v4", &R::deepseek_v4),
      field("qwen4_exp", &R::qwen4_exp),
      field("weight_sanitize", &R::weight_sanitize),
      field("think_start_token_id", &R::think_start_token_id),
      field("think_end_token_id", &R::think_end_token_id),
      field("diffusion", &R::diffusion),
      field("dropped_tensors", &R::dropped_tensors),
      field("kv_cache_quantization", &R::kv_cache_quantization),
      field("tensors", &R::tensors, kRequired),
  };
  return read_record(r, v, "NativeModelManifest", fields, out);
}

static Status read_value(const Reader& r, const Value& v, ManifestKvTensorGeometry& out) {
  using R = ManifestKvTensorGeometry;
  static const std::vector<Field<R>> fields = {
      field("role", &R::role),
      field("layer_index", &R::layer_index),
      field("shape", &R::shape),
  };
  return read_record(r, v, "ManifestKvTensorGeometry", fields, out);
}

static Status read_value(const Reader& r, const Value& v, ManifestKvGeometry& out) {
  using R = ManifestKvGeometry;
  static const std::vector<Field<R>> fields = {
      field("model_family", &R::model_family),
      field("layer_count", &R::layer_count, kRequired),
      field("attention_head_dim", &R::attention_head_dim, kRequired),
      field("kv_head_count", &R::kv_head_count, kRequired),
      field("global_head_dim", &R::global_head_dim),
      field("global_kv_head_count", &R::global_kv_head_count),
      field("tensors", &R::tensors),
      field("layer_types", &R::layer_types),
      field("kv_shared_source_layers", &R::kv_shared_source_layers),
      field("linear_attention", &R::linear_attention),
      field("mla_attention", &R::mla_attention),
      field("diffusion", &R::diffusion),
  };
  return read_record(r, v, "ManifestKvGeometry", fields, out);
}

// ---- entry points ----

template <class T>
static base::Result<T, base::json::Error> read_document(std::string_view bytes) {
  ZO_TRY(Value doc, base::json::parse(bytes));
  T out{};
  ZO_RETURN_IF_ERROR(read_value(Reader(bytes), doc, out));
  return out;
}

template <class T>
static base::Result<T, base::json::Error> read_from_value(const Value& v, std::string_view text) {
  T out{};
  ZO_RETURN_IF_ERROR(read_value(Reader(text), v, out));
  return out;
}

base::Result<NativeModelManifest, base::json::Error> read_native_model_manifest(
    std::string_view bytes) {
  return read_document<NativeModelManifest>(bytes);
}

base::Result<ManifestKvGeometry, base::json::Error> read_manifest_kv_geometry(
    std::string_view bytes) {
  return read_document<ManifestKvGeometry>(bytes);
}

base::Result<ManifestKvGeometry, base::json::Error> manifest_kv_geometry_from_value(
    const Value& v) {
  return read_from_value<ManifestKvGeometry>(v, {});
}

base::Result<NativeLinearAttentionConfig, base::json::Error> linear_attention_from_value(
    const Value& v, std::string_view text) {
  return read_from_value<NativeLinearAttentionConfig>(v, text);
}

base::Result<NativeMlaAttentionConfig, base::json::Error> mla_attention_from_value(
    const Value& v, std::string_view text) {
  return read_from_value<NativeMlaAttentionConfig>(v, text);
}

base::Result<NativeDiffusionConfig, base::json::Error> diffusion_from_value(
    const Value& v, std::string_view text) {
  return read_from_value<NativeDiffusionConfig>(v, text);
}

base::Result<std::uint32_t, NativeModelError> whisper_positive_config_u32(const Value& config,
                                                                        std::string_view key) {
  if (const Value* v = config.is_object() ? config.find(key) : nullptr) {
    if (auto n = v->as_u64(); n && v->is_u64() && *n >= 1 && *n <= UINT32_MAX) {
      return static_cast<std::uint32_t>(*n);
    }
  }
  return base::err(
      NativeModelError::invalid_manifest("Whisper config requires positive " + std::string(key)));
}

}  // namespace zo::core
