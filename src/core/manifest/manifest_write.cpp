// Manifest -> JSON value (declaration order) -> pretty text.

#include <optional>

#include "base/text.h"
#include "core/manifest/manifest_json.h"

namespace zo::core {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Builds one object in member order.
class ObjectBuilder {
 public:
  // Wraps a plain value in a Value and appends it. Nothing looks for an existing key, so a key put
  // twice appears twice in the object, and the object form of read_record refuses duplicates of a
  // known field.
  template <class T>
  ObjectBuilder& put(const char* key, T value) {
    members_.emplace_back(key, Value(std::move(value)));
    return *this;
  }
  // Takes a Value that is already built, which is how nested objects and arrays are attached.
  ObjectBuilder& put_value(const char* key, Value value) {
    members_.emplace_back(key, std::move(value));
    return *this;
  }
  // Leaves the key out when the optional is empty instead of writing null. The test is for
  // presence, not truth: an optional bool holding false is still written as false, and an optional
  // number holding 0 as 0.
  template <class T>
  ObjectBuilder& put_opt(const char* key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  // Writes the key even for an empty list, which then shows as an empty array. Use put_list_if_any
  // where an empty list should leave no trace.
  template <class T>
  ObjectBuilder& put_list(const char* key, const std::vector<T>& items) {
    Array out;
    out.reserve(items.size());
    // Elements are copied one by one, so the manifest's own vector stays untouched and the array
    // keeps its order.
    for (const T& item : items) out.emplace_back(item);
    members_.emplace_back(key, Value(std::move(out)));
    return *this;
  }
  template <class T>
  ObjectBuilder& put_list_if_any(const char* key, const std::vector<T>& items) {
    if (!items.empty()) put_list(key, items);
    return *this;
  }
  // Moves the members out, so the builder is spent afterwards: call it once, as the last step of a
  // chain.
  Value build() { return Value(std::move(members_)); }

 private:
  Object members_;
};

// Writes all four members whatever they hold, so an empty count table gives an empty object and a
// false flag is still visible.
Value source_quantization_value(const NativeSourceQuantization& q) {
  Object counts;
  // Members follow the iteration order of tensor_type_counts; no sorting happens here.
  for (const auto& [name, count] : q.tensor_type_counts) counts.emplace_back(name, Value(count));
  return ObjectBuilder()
      .put("format", q.format)
      .put_value("tensor_type_counts", Value(std::move(counts)))
      .put("quantized_tensor_count", q.quantized_tensor_count)
      .put("contains_quantized_tensors", q.contains_quantized_tensors)
      .build();
}

// `ready` is written even when false, while empty blockers and notes are left out. The caller
// skips the whole block when the status equals its default.
Value runtime_status_value(const NativeRuntimeStatus& s) {
  return ObjectBuilder()
      .put("ready", s.ready)
      .put_list_if_any("blockers", s.blockers)
      .put_list_if_any("notes", s.notes)
      .build();
}

// Each field is optional, so only those that hold a value reach the output. Whether the block
// appears at all is decided by the caller through is_enabled().
Value linear_attention_value(const NativeLinearAttentionConfig& b) {
  return ObjectBuilder()
      .put_opt("full_attention_interval", b.full_attention_interval)
      .put_opt("num_value_heads", b.num_value_heads)
      .put_opt("num_key_heads", b.num_key_heads)
      .put_opt("key_head_dim", b.key_head_dim)
      .put_opt("value_head_dim", b.value_head_dim)
      .put_opt("conv_kernel_dim", b.conv_kernel_dim)
      .build();
}

// Has the same shape as linear_attention_value. Both use the key value_head_dim, which does not
// clash because each block is an object of its own.
Value mla_attention_value(const NativeMlaAttentionConfig& b) {
  return ObjectBuilder()
      .put_opt("q_lora_rank", b.q_lora_rank)
      .put_opt("kv_lora_rank", b.kv_lora_rank)
      .put_opt("qk_nope_head_dim", b.qk_nope_head_dim)
      .put_opt("qk_rope_head_dim", b.qk_rope_head_dim)
      .put_opt("value_head_dim", b.value_head_dim)
      .build();
}

// sigmoid_routing is a plain bool and is written even when false; the other members appear only
// when set.
Value moe_value(const NativeMoeConfig& b) {
  return ObjectBuilder()
      .put_opt("expert_count", b.expert_count)
      .put_opt("experts_per_token", b.experts_per_token)
      .put_opt("expert_intermediate_size", b.expert_intermediate_size)
      .put_opt("layer_freq", b.layer_freq)
      .put_opt("first_dense_layers", b.first_dense_layers)
      .put_opt("shared_expert_count", b.shared_expert_count)
      .put("sigmoid_routing", b.sigmoid_routing)
      .put_opt("routed_scaling_factor", b.routed_scaling_factor)
      .put_opt("n_group", b.n_group)
      .put_opt("topk_group", b.topk_group)
      .build();
}

// The dense layer key here is first_dense_layer_count, whereas moe_value writes
// first_dense_layers. The two spellings belong to different blocks and must not be merged.
Value glm_router_value(const NativeGlmRouterConfig& b) {
  ObjectBuilder out;
  out.put_opt("first_dense_layer_count", b.first_dense_layer_count)
      .put_opt("routed_scaling_factor", b.routed_scaling_factor)
      .put_opt("n_group", b.n_group)
      .put_opt("topk_group", b.topk_group);
  // Written only when true, so a missing key corresponds to false, unlike sigmoid_routing in
  // moe_value.
  if (b.has_shared_experts) out.put("has_shared_experts", true);
  return out.build();
}

// Nests a second object for the attention settings and places it ahead of the block's own members.
// If those settings are all at their defaults, the attention key is omitted rather than written as
// an empty object.
Value deepseek_v4_value(const NativeDeepseekV4Config& b) {
  ObjectBuilder out;
  if (!b.attention.is_default()) {
    const NativeDeepseekV4AttentionConfig& a = b.attention;
    ObjectBuilder att;
    att.put_opt("head_dim", a.head_dim)
        .put_opt("qk_rope_head_dim", a.qk_rope_head_dim)
        .put_opt("q_lora_rank", a.q_lora_rank)
        .put_opt("o_lora_rank", a.o_lora_rank)
        .put_opt("o_groups", a.o_groups)
        .put_opt("index_topk", a.index_topk)
        .put_opt("index_n_heads", a.index_n_heads)
        .put_opt("index_head_dim", a.index_head_dim)
        .put_opt("compress_rope_theta", a.compress_rope_theta);
    // Must run before att.build() below, which empties the builder.
    if (a.has_attn_sinks) att.put("has_attn_sinks", true);
    out.put_value("attention", att.build());
  }
  return out.put_list_if_any("compress_ratios", b.compress_ratios)
      .put_opt("hc_mult", b.hc_mult)
      .put_opt("hc_sinkhorn_iters", b.hc_sinkhorn_iters)
      .put_opt("hc_eps", b.hc_eps)
      .put_opt("num_hash_layers", b.num_hash_layers)
      .put_opt("num_nextn_predict_layers", b.num_nextn_predict_layers)
      .put_opt("scoring_func", b.scoring_func)
      .put_opt("swiglu_limit", b.swiglu_limit)
      .build();
}

// Optional members and a non-empty ple_layer_ids come first; the one flag with inverted omission
// is handled after the chain and therefore ends up last.
Value qwen4_exp_value(const NativeQwen4ExpConfig& b) {
  ObjectBuilder out;
  out.put_opt("output_gate_type", b.output_gate_type)
      .put_list_if_any("ple_layer_ids", b.ple_layer_ids)
      .put_opt("ple_embed_dim", b.ple_embed_dim)
      .put_opt("ple_conv_kernel_size", b.ple_conv_kernel_size)
      .put_opt("ngram_vocab_divisor", b.ngram_vocab_divisor)
      .put_opt("ngram_seed", b.ngram_seed)
      .put_opt("ngram_size", b.ngram_size)
      .put_opt("ngram_vocab_size_base", b.ngram_vocab_size_base)
      .put_opt("split_ngram_parts", b.split_ngram_parts)
      .put_opt("heads_per_ngram", b.heads_per_ngram)
      .put_opt("hc_count", b.hc_count)
      .put_opt("hc_lowrank", b.hc_lowrank)
      .put_opt("indexer_budget", b.indexer_budget)
      .put_opt("indexer_head_dim", b.indexer_head_dim)
      .put_opt("indexer_n_heads", b.indexer_n_heads)
      .put_opt("indexer_kv_heads", b.indexer_kv_heads)
      .put_opt("indexer_compress_ratio", b.indexer_compress_ratio);
  // The flag is recorded only when it differs from true. A missing key thus corresponds to true,
  // the reverse of flags such as has_shared_experts, so a reader's default for it has to be true.
  if (!b.never_eval_ngram_at_load) out.put("never_eval_ngram_at_load", false);
  return out.build();
}

// The chain is broken around the sampler so that its key lands between acceptance_rate_threshold
// and confidence_threshold.
Value diffusion_value(const NativeDiffusionConfig& b) {
  ObjectBuilder out;
  out.put_opt("canvas_size", b.canvas_size)
      .put_opt("max_denoise_steps", b.max_denoise_steps)
      .put_opt("self_conditioning", b.self_conditioning)
      .put_opt("entropy_bound", b.entropy_bound)
      .put_opt("entropy_threshold", b.entropy_threshold)
      .put_opt("convergence_steps", b.convergence_steps)
      .put_opt("temperature_start", b.temperature_start)
      .put_opt("temperature_end", b.temperature_end)
      .put_opt("convergence_check_interval", b.convergence_check_interval)
      .put_opt("acceptance_rate_threshold", b.acceptance_rate_threshold);
  // An enumeration is stored as its spelling, which put_opt cannot produce, so presence is tested
  // here before the optional is dereferenced.
  if (b.sampler) out.put("sampler", diffusion_sampler_spelling(*b.sampler));
  return out.put_opt("confidence_threshold", b.confidence_threshold).build();
}

// Both counters are written even at zero; only the name list disappears when empty.
Value dropped_tensors_value(const DroppedTensorsProvenance& b) {
  return ObjectBuilder()
      .put("count", b.count)
      .put("media_role_hits", b.media_role_hits)
      .put_list_if_any("names_sample", b.names_sample)
      .build();
}

// Uses put_list rather than put_list_if_any, so both lists are present whenever the block is, even
// with no elements.
Value kv_cache_quantization_value(const KvCacheQuantizationManifest& b) {
  return ObjectBuilder()
      .put_list("layer_bits", b.layer_bits)
      .put_list("layer_group_sizes", b.layer_group_sizes)
      .put("basis", b.basis)
      .build();
}

// Builds one entry of the tensors array, or fails with a message when a path cannot be stored as
// JSON text. Optional parts are left out, while the name, role, dtype, shape and the tensor's own
// file range are written for every tensor.
base::Result<Value, std::string> tensor_value(const NativeTensorSpec& t) {
  // Checked before anything is built, because JSON strings must hold valid Unicode text. The
  // quantized source has a path of its own, and the presence test on the left keeps it from being
  // read when there is none.
  if (!base::is_valid_utf8(t.file) || (t.quantized_source && !base::is_valid_utf8(t.quantized_source->file))) {
    return base::err(kInvalidUtf8PathMessage);
  }
  ObjectBuilder out;
  // A tensor without a layer, such as a token embedding with no layer_index set, gets no
  // layer_index key at all.
  out.put("name", t.name).put("role", role_spelling(t.role)).put_opt("layer_index", t.layer_index);
  out.put("dtype", dtype_spelling(t.dtype)).put_opt("source_tensor_type", t.source_tensor_type);
  if (t.source_quantized) out.put("source_quantized", true);
  if (t.quantization) {
    out.put_value("quantization", ObjectBuilder()
                                      .put("mode", t.quantization->mode)
                                      .put("group_size", t.quantization->group_size)
                                      .put("bits", t.quantization->bits)
                                      .build());
  }
  // These file, offset and length members sit in the nested object and describe the quantized
  // source. The keys of the same names written at the end describe the tensor itself, so both sets
  // can occur in one entry.
  if (t.quantized_source) {
    const NativeQuantizedTensorSource& s = *t.quantized_source;
    out.put_value("quantized_source", ObjectBuilder()
                                          .put("format", s.format)
                                          .put("file", s.file)
                                          .put("offset_bytes", s.offset_bytes)
                                          .put("length_bytes", s.length_bytes)
                                          .build());
  }
  // The shape is written even when it has no dimensions: {8, 16} gives [8, 16], and an empty shape
  // gives an empty array.
  return out.put_list("shape", t.shape)
      .put("file", t.file)
      .put("offset_bytes", t.offset_bytes)
      .put("length_bytes", t.length_bytes)
      .build();
}

}  // namespace

// The order of the calls below is the order of keys in the document, so moving a call changes the
// written text. The only failure comes from tensor_value; in that case the partly filled builder
// is dropped and the caller gets just the message.
base::Result<Value, std::string> native_model_manifest_to_value(const NativeModelManifest& m) {
  ObjectBuilder out;
  out.put("schema_version", m.schema_version)
      .put("model_family", m.model_family)
      .put("tensor_format", tensor_format_spelling(m.tensor_format));
  if (m.source_quantization) {
    out.put_value("source_quantization", source_quantization_value(*m.source_quantization));
  }
  if (!m.runtime_status.is_default()) {
    out.put_value("runtime_status", runtime_status_value(m.runtime_status));
  }
  // Members written with put are present in every manifest, including zeros and false. Those
  // written with put_opt or put_list_if_any show up only when set, so changing one call for the
  // other changes which keys exist.
  out.put("layer_count", m.layer_count)
      .put("hidden_size", m.hidden_size)
      .put("intermediate_size", m.intermediate_size)
      .put("attention_head_count", m.attention_head_count)
      .put("attention_head_dim", m.attention_head_dim)
      .put("kv_head_count", m.kv_head_count)
      .put("vocab_size", m.vocab_size)
      .put("tie_word_embeddings", m.tie_word_embeddings)
      .put_opt("rope_theta", m.rope_theta)
      .put_opt("rope_theta_swa", m.rope_theta_swa)
      .put_opt("rope_scaling_type", m.rope_scaling_type)
      .put_opt("rope_scaling_factor", m.rope_scaling_factor)
      .put_opt("rope_low_freq_factor", m.rope_low_freq_factor)
      .put_opt("rope_high_freq_factor", m.rope_high_freq_factor)
      .put_opt("rope_original_context_len", m.rope_original_context_len)
      .put_opt("rope_beta_fast", m.rope_beta_fast)
      .put_opt("rope_beta_slow", m.rope_beta_slow)
      .put("no_rope_layer_interval", m.no_rope_layer_interval)
      .put_opt("attn_temperature_floor", m.attn_temperature_floor)
      .put_opt("attn_temperature_scale", m.attn_temperature_scale)
      .put("intermediate_size_mlp", m.intermediate_size_mlp)
      .put_opt("query_pre_attn_scalar", m.query_pre_attn_scalar)
      .put_opt("attention_logit_softcap", m.attention_logit_softcap)
      .put("attn_output_gate", m.attn_output_gate)
      .put_opt("partial_rotary_factor", m.partial_rotary_factor)
      .put_opt("rms_norm_eps", m.rms_norm_eps)
      .put_list_if_any("attention_value_from_key_layers", m.attention_value_from_key_layers)
      .put_list_if_any("attention_v_norm_no_scale_layers", m.attention_v_norm_no_scale_layers)
      .put_opt("global_head_dim", m.global_head_dim)
      .put_opt("global_kv_head_count", m.global_kv_head_count)
      .put_opt("sliding_window_size", m.sliding_window_size)
      .put_list_if_any("layer_types", m.layer_types);
  // An empty map leaves no key. JSON keys must be strings, so the layer numbers are turned into
  // decimal text, the form that the reader's map with 32-bit keys accepts.
  if (!m.kv_shared_source_layers.empty()) {
    Object shared;  // std::map iterates in ascending numeric key order
    for (const auto& [layer, source] : m.kv_shared_source_layers) {
      // Entries {10: 3, 2: 1} come out as "2": 1, then "10": 3; sorting the text instead would put
      // "10" first.
      shared.emplace_back(std::to_string(layer), Value(source));
    }
    out.put_value("kv_shared_source_layers", Value(std::move(shared)));
  }
  out.put_opt("final_logit_softcapping", m.final_logit_softcapping)
      .put_opt("final_logits_scale", m.final_logits_scale)
      .put_opt("attention_scale_multiplier", m.attention_scale_multiplier)
      .put_opt("post_norm_eps", m.post_norm_eps)
      .put_opt("hidden_states_scale", m.hidden_states_scale)
      .put("moe_norm_topk_prob", m.moe_norm_topk_prob)
      .put("hidden_size_per_layer_input", m.hidden_size_per_layer_input)
      .put_opt("vocab_size_per_layer_input", m.vocab_size_per_layer_input);
  // Each optional block is guarded by its own predicate, and they differ in name and sense:
  // is_enabled and is_written must be true, is_disabled and is_empty false. Keep the negation in
  // mind when copying a line.
  if (m.linear_attention.is_enabled()) {
    out.put_value("linear_attention", linear_attention_value(m.linear_attention));
  }
  if (m.mla_attention.is_enabled()) {
    out.put_value("mla_attention", mla_attention_value(m.mla_attention));
  }
  if (m.moe.is_written()) out.put_value("moe", moe_value(m.moe));
  if (m.glm_router.is_written()) out.put_value("glm_router", glm_router_value(m.glm_router));
  if (m.deepseek_v4.is_enabled()) out.put_value("deepseek_v4", deepseek_v4_value(m.deepseek_v4));
  if (!m.qwen4_exp.is_disabled()) out.put_value("qwen4_exp", qwen4_exp_value(m.qwen4_exp));
  // None is expressed by the missing key, so its spelling never appears in the output.
  if (m.weight_sanitize != WeightSanitize::None) {
    out.put("weight_sanitize", weight_sanitize_spelling(m.weight_sanitize));
  }
  out.put_opt("think_start_token_id", m.think_start_token_id).put_opt("think_end_token_id", m.think_end_token_id);
  if (!m.diffusion.is_disabled()) out.put_value("diffusion", diffusion_value(m.diffusion));
  if (!m.dropped_tensors.is_empty()) {
    out.put_value("dropped_tensors", dropped_tensors_value(m.dropped_tensors));
  }
  // This block is a real optional, so presence alone decides, even if both of its lists are empty.
  if (m.kv_cache_quantization) {
    out.put_value("kv_cache_quantization", kv_cache_quantization_value(*m.kv_cache_quantization));
  }
  Array tensors;
  tensors.reserve(m.tensors.size());
  for (const NativeTensorSpec& t : m.tensors) {
    // The first tensor that fails ends the whole conversion; no entry is skipped, so a finished
    // array has exactly one element per tensor, in manifest order.
    ZO_TRY(Value entry, tensor_value(t));
    tensors.push_back(std::move(entry));
  }
  // Written even when there are no tensors, as an empty array, and placed last so that the short
  // settings come before the long list.
  out.put_value("tensors", Value(std::move(tensors)));
  return out.build();
}

// Builds the complete value first and formats it afterwards, so an error yields only a message and
// never part of a document.
base::Result<std::string, std::string> write_native_model_manifest(const NativeModelManifest& m) {
  ZO_TRY(Value doc, native_model_manifest_to_value(m));
  return base::json::write_pretty(doc);
}

}  // namespace zo::core
