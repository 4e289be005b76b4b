#include "core/convert/convert.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "core/convert/conversion_traits.h"
#include "core/convert/deepseek_v4_repack.h"
#include "core/convert/family_blocks.h"
#include "core/convert/hf_config.h"
#include "core/convert/kv_cache_lift.h"
#include "core/convert/layer_types.h"
#include "core/convert/model_contract.h"
#include "core/convert/qwen4_exp_layout.h"
#include "core/convert/rope_config.h"
#include "core/convert/safetensors_scan.h"
#include "core/convert/tensor_list.h"
#include "core/convert/tensor_mapping.h"
#include "core/convert/tunable_blocks.h"
#include "core/manifest/whisper_layout.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using ConvertStatus = base::Result<void, ConvertError>;

constexpr const char* kConvertEventTarget = "zo_engine_core::convert";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A switch value as compared: trimmed and lower-cased.
std::string switch_text(const std::string& value) { return base::ascii_lowercase(base::trim_ascii_white_space(value)); }

// The model geometry of step "geometry": seven 32-bit values.
struct Geometry {
  std::uint32_t layer_count = 0;
  std::uint32_t hidden_size = 0;
  std::uint32_t intermediate_size = 0;
  std::uint32_t attention_head_count = 0;
  std::uint32_t attention_head_dim = 0;
  std::uint32_t kv_head_count = 0;
  std::uint32_t vocab_size = 0;
};

base::Result<json::Value, ConvertError> read_config_document(const fs::path& dir) {
  const fs::path path = dir / "config.json";
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) return base::err(ConvertError::read_file(path, bytes.error().message));
  auto doc = json::parse(sanitize_non_standard_numbers(base::utf8_lossy(*bytes)));
  if (!doc.ok()) return base::err(ConvertError::parse_json(path, doc.error().to_string()));
  return std::move(doc).value();
}

// The conversion builds per-layer lists (layer kinds, sharing maps, norm-scale layers) as long as
// the layer count, before the tensors are checked against it; a count no checkpoint has (a typo,
// a damaged file) is refused like an out-of-range one instead of allocating billions of entries.
constexpr std::uint32_t kMaxConvertedLayerCount = 65536;

base::Result<Geometry, ConvertError> read_geometry(const json::Value& doc, std::string_view t) {
  Geometry g;
  const ConfigGeometry rule = conversion_traits_or_plain(t).geometry;
  if (rule == ConfigGeometry::Whisper) {
    // A hub checkpoint of the transformers layout names the same counts differently: each count
    // is read under the key the checkpoint uses, and a missing or unusable one is refused naming
    // that key. A count of 0 is taken as given (the Whisper model refuses it when it loads); the
    // layer count is bounded like every other family's.
    auto dim = [&](std::string_view native, std::uint32_t max) -> base::Result<std::uint32_t, ConvertError> {
      auto d = whisper_config_dim(doc, native, max);
      if (d.ok()) return *d;
      const WhisperDimRefusal& r = d.error();
      if (r.value == "0") return 0u;
      return base::err(ConvertError::missing_config_field(r.key));
    };
    ZO_TRY(g.hidden_size, dim("n_audio_state", UINT32_MAX));
    ZO_TRY(g.attention_head_count, dim("n_audio_head", UINT32_MAX));
    ZO_TRY(g.layer_count, dim("n_audio_layer", kMaxConvertedLayerCount));
    ZO_TRY(g.vocab_size, dim("n_vocab", UINT32_MAX));
    g.kv_head_count = g.attention_head_count;
    g.attention_head_dim = g.attention_head_count == 0 ? 0 : g.hidden_size / g.attention_head_count;
    g.intermediate_size = g.hidden_size >= (1u << 30) ? UINT32_MAX : g.hidden_size * 4;
    return g;
  }
  ZO_TRY(g.hidden_size, require_arch_u32(doc, t, "hidden_size"));
  ZO_TRY(g.attention_head_count, require_arch_u32(doc, t, "num_attention_heads"));
  ZO_TRY(std::optional<std::uint32_t> kv, optional_arch_u32(doc, t, "num_key_value_heads"));
  g.kv_head_count = kv.value_or(g.attention_head_count);
  if (rule == ConfigGeometry::MlaHeadDim) {
    auto nope = arch_u64(doc, t, "qk_nope_head_dim");
    if (!nope) return base::err(ConvertError::missing_config_field("qk_nope_head_dim"));
    ZO_TRY(std::uint64_t rope, require_arch_u64(doc, t, "qk_rope_head_dim"));
    if (*nope > UINT32_MAX || rope > UINT32_MAX || *nope + rope > UINT32_MAX) {
      return base::err(ConvertError::missing_config_field("qk_nope_head_dim + qk_rope_head_dim"));
    }
    g.attention_head_dim = static_cast<std::uint32_t>(*nope + rope);
  } else {
    ZO_TRY(std::optional<std::uint32_t> head_dim, optional_arch_u32(doc, t, "head_dim"));
    g.attention_head_dim = head_dim.value_or(g.attention_head_count == 0 ? 0 : g.hidden_size / g.attention_head_count);
  }
  ZO_TRY(g.layer_count, require_arch_u32(doc, t, "num_hidden_layers"));
  if (rule == ConfigGeometry::HybridPattern) {
    const std::size_t pattern = parse_nemotron_hybrid_pattern(doc).size();
    if (pattern != 0 && pattern <= UINT32_MAX) g.layer_count = static_cast<std::uint32_t>(pattern);
  }
  if (g.layer_count > kMaxConvertedLayerCount) {
    return base::err(ConvertError::missing_config_field("num_hidden_layers"));
  }
  ZO_TRY(g.vocab_size, require_arch_u32(doc, t, "vocab_size"));
  ZO_TRY(std::optional<std::uint32_t> intermediate, optional_arch_u32(doc, t, "intermediate_size"));
  g.intermediate_size = intermediate.value_or(0);
  return g;
}

// Rotary scalings the runtime does not apply (it applies the linear, dynamic, YaRN and llama3
// ones): a manifest that carried them would rotate every position as if unscaled, so such a
// checkpoint is refused instead of answering wrongly. A factor of 1 (or none) scales nothing and
// passes. The Gemma 4 targets are left alone: their proportional rotary reads the factor
// whatever the type. Linear and dynamic scaling act on the standard attention layers, not on
// latent-attention ones: there they are refused too, as is dynamic scaling without an original
// context to stretch past.
ConvertStatus refuse_unapplied_rope_scaling(std::string_view t, const NativeModelManifest& m) {
  if (!m.rope_scaling_type || is_gemma4_target_model_type(t)) return {};
  const std::string& type = *m.rope_scaling_type;
  const bool stretched = type == "linear" || type == "dynamic";
  const bool applied = stretched && !m.mla_attention.kv_lora_rank.has_value() &&
                       (type != "dynamic" || m.rope_original_context_len.has_value());
  if (applied || (!stretched && type != "longrope" && type != "su")) return {};
  if (!m.rope_scaling_factor || *m.rope_scaling_factor == 1.0f) return {};
  return base::err(ConvertError::invalid_model_contract(
      std::string(t), "rope_scaling type " + type +
                          " is not supported yet; the runtime applies linear, dynamic, yarn and llama3 scaling only"));
}

// A sharded checkpoint whose index names a shard that is not there (an interrupted download) is
// refused naming the missing file, instead of converting into a manifest without its tensors.
ConvertStatus check_index_shards_present(const fs::path& dir) {
  auto text = base::read_file((dir / kSafetensorsIndexFileName).string());
  if (!text.ok()) return {};
  auto index = json::parse(*text);
  const json::Value* map = index.ok() && index->is_object() ? index->find("weight_map") : nullptr;
  if (map == nullptr || !map->is_object()) return {};
  std::set<std::string_view> shards;
  for (const auto& [name, file] : map->members()) {
    if (file.is_string()) shards.insert(file.as_string());
  }
  for (std::string_view shard : shards) {
    const fs::path path = dir / shard;
    std::error_code ec;
    if (!fs::exists(path, ec)) return base::err(ConvertError::read_file(path, base::os_error_text(ENOENT)));
  }
  return {};
}

base::Result<std::vector<SafetensorEntry>, ConvertError> scan_checkpoint_headers(const fs::path& dir) {
  ZO_TRY(std::vector<fs::path> files, find_safetensors_files(dir));
  if (files.empty()) return base::err(ConvertError::no_safetensors(dir));
  ZO_RETURN_IF_ERROR(check_index_shards_present(dir));
  std::sort(files.begin(), files.end());  // path order compares component by component
  return parse_all_safetensors_headers(dir, files);
}

// Report and strict policy for tensors no rule placed.
ConvertStatus apply_dropped_tensor_policy(const DroppedTensorLedger& ledger) {
  if (ledger.count == 0) return {};
  if (convert_report_enabled()) {
    std::string sample = "[";
    for (std::size_t i = 0; i < ledger.names_sample.size(); ++i) {
      sample += (i == 0 ? "" : ", ") + base::debug_quote(ledger.names_sample[i]);
    }
    sample += "]";
    ZO_WARN(kConvertEventTarget,
            "convert_dropped_unrecognised_tensors target=\"zo_engine_core::convert\" count={} bytes={} "
            "media_role_hits={} names_sample={}",
            ledger.count, ledger.bytes, ledger.media_role_hits, sample);
  }
  if (convert_strict_tensors()) {
    std::string joined;
    for (std::size_t i = 0; i < ledger.names_sample.size(); ++i)
      joined += (i == 0 ? "" : ", ") + ledger.names_sample[i];
    return base::err(ConvertError::dropped_tensors_strict(ledger.count, ledger.media_role_hits, std::move(joined)));
  }
  return {};
}

// The integral rule of query_pre_attn_scalar, attn_logit_softcapping and floor_scale.
std::optional<std::uint32_t> integral_u32(const json::Value& doc, std::string_view t, std::string_view key) {
  return whole_number_u32(arch_f64(doc, t, key));
}

std::optional<std::uint32_t> u32_in_range(std::optional<std::uint64_t> v, std::uint64_t low) {
  if (!v || *v < low || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// KV heads of the full-attention layers from their key projections, when the configuration
// names only the global head dimension.
std::optional<std::uint32_t> global_kv_heads_from_tensors(const NativeModelManifest& m) {
  if (!m.global_head_dim || *m.global_head_dim == 0) return std::nullopt;
  std::set<std::uint64_t> found;
  for (const NativeTensorSpec& t : m.tensors) {
    if (t.role != NativeTensorRole::AttentionK || !t.layer_index || *t.layer_index >= m.layer_types.size()) continue;
    if (m.layer_types[*t.layer_index] != "full_attention" || t.shape.size() != 2) continue;
    const std::uint64_t rows = t.shape[0];
    if (rows == 0 || rows % *m.global_head_dim != 0 || rows / *m.global_head_dim > UINT32_MAX) continue;
    found.insert(rows / *m.global_head_dim);
  }
  if (found.size() != 1) return std::nullopt;
  return static_cast<std::uint32_t>(*found.begin());
}

// Fills every manifest field from the document, in the conversion's reading order.
ConvertStatus fill_manifest_fields(const json::Value& doc, std::string_view t, const fs::path& dir,
                                   NativeModelManifest& m) {
  const ConversionTraits& c = conversion_traits_or_plain(t);
  const json::Value* tie = doc.find("tie_word_embeddings");
  m.tie_word_embeddings = tie != nullptr && tie->is_bool() && tie->as_bool();
  std::tie(m.think_start_token_id, m.think_end_token_id) = parse_think_token_ids(dir);

  const CheckpointRopeParams rope = parse_rope_params(doc, t);
  m.rope_theta = rope.rope_theta;
  m.rope_theta_swa = rope.rope_theta_local;
  m.partial_rotary_factor = rope.partial_rotary_factor;
  CheckpointRopeScaling scaling = parse_rope_scaling(doc, t);
  m.rope_scaling_type = std::move(scaling.rope_type);
  m.rope_scaling_factor = scaling.factor;
  m.rope_low_freq_factor = scaling.low_freq_factor;
  m.rope_high_freq_factor = scaling.high_freq_factor;
  m.rope_original_context_len = scaling.original_max_position_embeddings;
  // Dynamic scaling stretches positions past an original context; the runtime cannot apply it
  // without one, and the manifest would then rotate every position as if unscaled (the check
  // at the end refuses such a manifest). When the scaling names no original context, the
  // checkpoint's own context ("max_position_embeddings") is the one it stretches past.
  if (m.rope_scaling_type == "dynamic" && !m.rope_original_context_len) {
    if (const json::Value* p = doc.find("max_position_embeddings"); p && p->as_u64() && *p->as_u64() <= UINT32_MAX) {
      m.rope_original_context_len = static_cast<std::uint32_t>(*p->as_u64());
    }
  }
  m.rope_beta_fast = scaling.beta_fast;
  m.rope_beta_slow = scaling.beta_slow;

  m.query_pre_attn_scalar = integral_u32(doc, t, "query_pre_attn_scalar");
  m.attention_logit_softcap = integral_u32(doc, t, "attn_logit_softcapping");
  m.rms_norm_eps = parse_rms_norm_eps(doc, t);
  if (!m.rms_norm_eps) m.rms_norm_eps = c.default_rms_norm_eps;

  m.linear_attention = linear_attention_config(doc, t);
  m.mla_attention = mla_attention_config(doc, t);
  m.glm_router = glm_router_config(doc, t);
  m.deepseek_v4 = deepseek_v4_config(doc, t);
  ZO_TRY(m.qwen4_exp, qwen4_exp_config(doc, t));
  m.diffusion = parse_diffusion_config(doc, t);

  m.layer_types = parse_layer_types(doc, t, m.layer_count);
  // Checkpoints with a single rotary base ("rope_theta") rotate their sliding-window layers with
  // it too (GPT-OSS alternates sliding and full layers this way). The runtime gives a sliding
  // layer without a local base a base of 10000, so the one base is stated for both kinds.
  if (c.rope == RopeRule::Standard && !m.rope_theta_swa && m.rope_theta &&
      std::find(m.layer_types.begin(), m.layer_types.end(), "sliding_attention") != m.layer_types.end()) {
    m.rope_theta_swa = m.rope_theta;
  }
  m.global_head_dim = u32_in_range(arch_u64(doc, t, "global_head_dim"), 0);
  m.global_kv_head_count = u32_in_range(arch_u64(doc, t, "num_global_key_value_heads"), 0);
  m.sliding_window_size = u32_in_range(arch_u64(doc, t, "sliding_window"), 0);
  m.final_logit_softcapping = arch_f32(doc, t, "final_logit_softcapping");
  if (c.muse_glimmer_fields) {
    ZO_RETURN_IF_ERROR(validate_muse_layer_rope_theta(doc, t, m.layer_types, m.rope_theta));
    m.final_logits_scale = arch_f32(doc, t, "output_multiplier");
    m.attention_scale_multiplier = arch_f32(doc, t, "qk_scale_factor");
    m.post_norm_eps = arch_f32(doc, t, "post_norm_eps");
  }
  m.hidden_size_per_layer_input = u32_in_range(arch_u64(doc, t, "hidden_size_per_layer_input"), 1).value_or(0);
  if (m.hidden_size_per_layer_input != 0) {
    m.vocab_size_per_layer_input = u32_in_range(arch_u64(doc, t, "vocab_size_per_layer_input"), 1);
  }
  m.kv_shared_source_layers = compute_kv_shared_sources(doc, t, m.layer_types, m.layer_count);
  m.attention_value_from_key_layers =
      compute_attention_value_from_key_layers(doc, t, m.layer_types, m.kv_shared_source_layers, m.layer_count);
  m.runtime_status = runtime_status_for_model_type(t);
  if (c.deraz_ariz_notes) {
    if (const json::Value* n = doc.find("ngram_size"))
      m.runtime_status.notes.push_back("ngram_size=" + json::write(*n));
  }
  m.no_rope_layer_interval = c.no_rope_layer_interval ? llama4_no_rope_layer_interval(doc, t) : 0;
  m.attn_temperature_floor = integral_u32(doc, t, "floor_scale");
  m.attn_temperature_scale = arch_f32(doc, t, "attn_scale");
  auto mlp = arch_u64(doc, t, "intermediate_size_mlp");
  if (!mlp && c.dense_intermediate_fallback) mlp = arch_u64(doc, t, "dense_intermediate_size");
  m.intermediate_size_mlp = u32_in_range(mlp, 0).value_or(0);
  m.attn_output_gate = arch_bool(doc, t, "attn_output_gate").value_or(defaults_attn_output_gate(t));
  if (c.v_norm_without_scale) {
    for (std::uint32_t k = 0; k < m.layer_count; ++k) {
      if (!m.kv_shared_source_layers.contains(k)) m.attention_v_norm_no_scale_layers.push_back(k);
    }
  }
  if (c.embedding_scale) {
    m.hidden_states_scale = std::sqrt(static_cast<float>(m.hidden_size));
  }
  switch (c.topk_norm) {
    case TopkNormRule::RouteNorm: m.moe_norm_topk_prob = arch_bool(doc, t, "route_norm").value_or(true); break;
    case TopkNormRule::Always: m.moe_norm_topk_prob = true; break;
    case TopkNormRule::NormTopkProb:
    case TopkNormRule::NormTopkProbDefaultTrue:
      m.moe_norm_topk_prob = arch_bool(doc, t, "norm_topk_prob").value_or(default_moe_norm_topk_prob(t));
      break;
  }
  m.moe = moe_config(doc, t);
  if (c.weight_sanitize != WeightSanitize::None) m.weight_sanitize = c.weight_sanitize;
  if (!m.global_kv_head_count) m.global_kv_head_count = global_kv_heads_from_tensors(m);
  return {};
}

}  // namespace

bool convert_report_enabled() {
  auto v = base::env_var_now(kConvertDroppedTensorReportVariable);
  if (!v) return true;
  const std::string s = switch_text(*v);
  return !base::parse_off_flag(s);
}

bool convert_strict_tensors() {
  auto v = base::env_var_now(kConvertStrictTensorsVariable);
  if (!v) return false;
  const std::string s = switch_text(*v);
  return base::parse_flag(s);
}

std::string sanitize_non_standard_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (std::string_view word :
         {std::string_view("-Infinity"), std::string_view("Infinity"), std::string_view("NaN")}) {
      if (text.substr(i, word.size()) != word) continue;
      const bool glued_before = i > 0 && is_ascii_alnum(text[i - 1]);
      const std::size_t end = i + word.size();
      const bool glued_after = end < text.size() && is_ascii_alnum(text[end]);
      if (glued_before || glued_after) continue;
      out += "null";
      i = end;
      replaced = true;
      break;
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string normalize_model_type(std::string_view t) { return std::string(canonical_model_type(t)); }

std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_think_token_ids(const fs::path& dir) {
  auto text = base::read_file((dir / "tokenizer.json").string());
  if (!text.ok()) return {};
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return {};
  const json::Value* added = doc->find("added_tokens");
  if (added == nullptr || !added->is_array()) return {};
  struct Candidate {
    bool seen = false;
    std::optional<std::uint32_t> id;
  } start, end;
  for (const json::Value& token : added->items()) {
    if (!token.is_object()) continue;
    const json::Value* content = token.find("content");
    if (content == nullptr || !content->is_string()) continue;
    Candidate* slot = content->as_string() == "<think>" ? &start : content->as_string() == "</think>" ? &end : nullptr;
    if (slot == nullptr) continue;
    const json::Value* id = token.find("id");
    auto n = id != nullptr ? id->as_u64() : std::nullopt;
    *slot = Candidate{
        true, n && *n <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt};
  }
  if (!start.seen || !end.seen || !start.id || !end.id) return {};
  return {start.id, end.id};
}

namespace {

struct ModelTypeDispatch {
  std::string model_type;  // normalised
  TensorMappingProfile profile;
};

// Step "model type": the normalised type and its family's tensor mapping.
base::Result<ModelTypeDispatch, ConvertError> dispatch_model_type(const json::Value& doc) {
  const json::Value* type_value = doc.is_object() ? doc.find("model_type") : nullptr;
  if (type_value == nullptr || !type_value->is_string()) {
    return base::err(ConvertError::missing_config_field("model_type"));
  }
  std::string t = normalize_model_type(type_value->as_string());
  if (is_nemotron_embed_config(doc, t)) t = "nemotron_embed";
  std::optional<TensorMappingProfile> profile = tensor_mapping_profile(doc, t);
  if (!profile) return base::err(ConvertError::unsupported_model_type(t));
  return ModelTypeDispatch{std::move(t), std::move(*profile)};
}

}  // namespace

base::Result<NativeModelManifest, ConvertError> convert_hf_model_dir(const fs::path& dir) {
  ZO_TRY(json::Value doc, read_config_document(dir));
  ZO_TRY(ModelTypeDispatch dispatch, dispatch_model_type(doc));
  const std::string& t = dispatch.model_type;
  const TensorMappingProfile& profile = dispatch.profile;
  ZO_TRY(Geometry g, read_geometry(doc, t));
  ZO_TRY(std::vector<SafetensorEntry> entries, scan_checkpoint_headers(dir));
  const bool deepseek_v4 = conversion_traits_or_plain(t).deepseek_v4_blocks;
  // DeepSeek V4: block-scaled FP8 projections and FP4 experts are repacked into a side file
  // first; the checkpoint tensors they replace are not mapped.
  std::optional<DeepseekV4QuantizedConversion> repacked;
  if (deepseek_v4) {
    ZO_TRY(repacked, convert_deepseek_v4_quantized_tensors(dir, t, doc, profile, entries));
  }
  ZO_TRY(MappedTensors mapped, map_tensors(doc, entries, profile, repacked ? &repacked->replaced_names : nullptr));
  if (deepseek_v4) {
    remap_deepseek_v4_split_switch_mlp(mapped.tensors);
    ZO_RETURN_IF_ERROR(validate_deepseek_v4_quantized_triplets(mapped.tensors, entries));
    if (repacked) {
      for (NativeTensorSpec& spec : repacked->specs) mapped.tensors.push_back(std::move(spec));
      sort_tensor_specs(mapped.tensors);
    }
  }
  // After the DeepSeek V4 checks: a broken quantised triplet is named before any strict-mode
  // refusal of unmapped tensors, and no warning is logged for a conversion that fails there.
  ZO_RETURN_IF_ERROR(apply_dropped_tensor_policy(mapped.dropped));

  NativeModelManifest m;
  m.schema_version = kNativeManifestSchemaVersion;
  m.model_family = profile.family;
  m.tensor_format = NativeTensorFormat::Safetensors;
  m.layer_count = g.layer_count;
  m.hidden_size = g.hidden_size;
  m.intermediate_size = g.intermediate_size;
  m.attention_head_count = g.attention_head_count;
  m.attention_head_dim = g.attention_head_dim;
  m.kv_head_count = g.kv_head_count;
  m.vocab_size = g.vocab_size;
  // Layers that reuse another layer's keys and values carry no projections of their own.
  const std::map<std::uint32_t, std::uint32_t> shared =
      compute_kv_shared_sources(doc, t, parse_layer_types(doc, t, g.layer_count), g.layer_count);
  std::erase_if(mapped.tensors, [&](const NativeTensorSpec& s) {
    return (s.role == NativeTensorRole::AttentionK || s.role == NativeTensorRole::AttentionV) && s.layer_index &&
           shared.contains(*s.layer_index);
  });
  m.tensors = std::move(mapped.tensors);
  ZO_RETURN_IF_ERROR(fill_manifest_fields(doc, t, dir, m));
  // The Deraz Ariz layout audit, once the tensor entries are final.
  ZO_RETURN_IF_ERROR(qwen4_exp_layout::apply(dir, m));
  m.dropped_tensors =
      DroppedTensorsProvenance{mapped.dropped.count, mapped.dropped.media_role_hits, mapped.dropped.names_sample};
  m.kv_cache_quantization = lift_zoquant_kv_cache_quantization(dir, m.layer_count);
  ZO_RETURN_IF_ERROR(validate_converted_model_contract(doc, t, m));
  ZO_RETURN_IF_ERROR(refuse_unapplied_rope_scaling(t, m));
  return m;
}

}  // namespace zo::core
