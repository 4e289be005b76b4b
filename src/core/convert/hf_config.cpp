#include "core/convert/hf_config.h"

#include <string>

#include "base/env.h"
#include "base/text.h"
#include "core/convert/conversion_traits.h"

namespace zo::core {
namespace {

namespace json = base::json;

// The key's value at the top level when `accept` takes it, else in the nested section for the
// families that keep one.
template <class Accept>
const json::Value* arch_lookup(const json::Value& doc, std::string_view model_type, std::string_view key,
                               Accept accept) {
  if (!doc.is_object()) return nullptr;
  if (const json::Value* v = doc.find(key); v != nullptr && accept(*v)) return v;
  if (!uses_text_config(model_type)) return nullptr;
  const json::Value* section = nested_text_section(doc);
  if (section == nullptr) return nullptr;
  const json::Value* v = section->find(key);
  return v != nullptr && accept(*v) ? v : nullptr;
}

// The traits of the model type exactly as written: the conversion driver normalises the legacy
// aliases before it asks, so a spelling no row lists answers as a plain decoder here.
const ConversionTraits& spelling_traits(std::string_view t) {
  static constexpr ConversionTraits kPlain{};
  const ConversionTraits* traits = conversion_traits_as_written(t);
  return traits != nullptr ? *traits : kPlain;
}

}  // namespace

const json::Value* nested_text_section(const json::Value& doc) {
  if (!doc.is_object()) return nullptr;
  for (std::string_view name : {"text_config", "language_config", "llm_config"}) {
    if (const json::Value* v = doc.find(name)) return v->is_object() ? v : nullptr;
  }
  return nullptr;
}

const json::Value* member_path(const json::Value& doc, std::string_view a, std::string_view b) {
  return doc.find_path({a, b});
}

std::optional<std::uint64_t> arch_u64(const json::Value& doc, std::string_view model_type, std::string_view key) {
  const json::Value* v = arch_lookup(doc, model_type, key, [](const json::Value& x) { return x.is_u64(); });
  return v ? v->as_u64() : std::nullopt;
}

std::optional<double> json_number_value(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (const std::optional<double> f = v->as_f64()) return f;
  return base::parse_double_saturating(v->number_text());
}

std::optional<double> arch_f64(const json::Value& doc, std::string_view model_type, std::string_view key) {
  const json::Value* v = arch_lookup(doc, model_type, key, [](const json::Value& x) { return x.is_number(); });
  return json_number_value(v);
}

std::optional<bool> arch_bool(const json::Value& doc, std::string_view model_type, std::string_view key) {
  const json::Value* v = arch_lookup(doc, model_type, key, [](const json::Value& x) { return x.is_bool(); });
  return v ? std::optional<bool>(v->as_bool()) : std::nullopt;
}

base::Result<std::uint32_t, ConvertError> require_arch_u32(const json::Value& doc, std::string_view model_type,
                                                           std::string_view key) {
  auto v = arch_u64(doc, model_type, key);
  if (!v || *v > UINT32_MAX) return base::err(ConvertError::missing_config_field(std::string(key)));
  return static_cast<std::uint32_t>(*v);
}

base::Result<std::uint64_t, ConvertError> require_arch_u64(const json::Value& doc, std::string_view model_type,
                                                           std::string_view key) {
  auto v = arch_u64(doc, model_type, key);
  if (!v) return base::err(ConvertError::missing_config_field(std::string(key)));
  return *v;
}

base::Result<std::optional<std::uint32_t>, ConvertError> optional_arch_u32(const json::Value& doc,
                                                                           std::string_view model_type,
                                                                           std::string_view key) {
  auto v = arch_u64(doc, model_type, key);
  if (!v) return std::optional<std::uint32_t>();
  if (*v > UINT32_MAX) return base::err(ConvertError::missing_config_field(std::string(key)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

std::optional<std::uint32_t> arch_u32_lenient(const json::Value& doc, std::string_view model_type,
                                              std::string_view key) {
  auto v = arch_u64(doc, model_type, key);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<float> arch_f32(const json::Value& doc, std::string_view model_type, std::string_view key) {
  auto v = arch_f64(doc, model_type, key);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

std::optional<float> parse_rms_norm_eps(const json::Value& doc, std::string_view model_type) {
  for (std::string_view key : {"rms_norm_eps", "rms_norm_epsilon", "layer_norm_epsilon"}) {
    if (auto v = arch_f32(doc, model_type, key)) return v;
  }
  return std::nullopt;
}

bool uses_text_config(std::string_view t) { return spelling_traits(t).nested_text_config; }

bool is_qwen3_5_family(std::string_view t) {
  const std::string_view family = spelling_traits(t).family;
  return family == "qwen3_5" || family == "minicpmv4_6";
}

bool is_qwen_gated_delta_family(std::string_view t) {
  return spelling_traits(t).linear_attention == LinearAttentionKeys::GatedDelta;
}

bool is_gemma4_target_model_type(std::string_view t) {
  return spelling_traits(t).contract == ContractCheck::Gemma4Target;
}

bool is_embeddinggemma_model_type(std::string_view t) { return spelling_traits(t).family == "embeddinggemma"; }
bool is_raro_viderev_model_type(std::string_view t) { return spelling_traits(t).family == "raro_viderev"; }
bool is_qwen4_exp_family(std::string_view t) { return spelling_traits(t).family == "qwen4_exp"; }
bool is_minimax_m3(std::string_view t) { return spelling_traits(t).family == "minimax_m3"; }
bool is_nemotron_h(std::string_view t) { return spelling_traits(t).family == "nemotron_h"; }

bool is_nemotron_embed_config(const json::Value& doc, std::string_view t) {
  const EmbeddingConfig rule = spelling_traits(t).embedding_config;
  if (rule == EmbeddingConfig::Always) return true;
  if (rule != EmbeddingConfig::WhenMeanPooled || !doc.is_object()) return false;
  const json::Value* causal = doc.find("is_causal");
  if (causal == nullptr || !causal->is_bool() || causal->as_bool()) return false;
  const json::Value* pooling = doc.find("pooling");
  if (pooling == nullptr || !pooling->is_string() || pooling->as_string().empty()) return false;
  const std::string p = base::ascii_lowercase(pooling->as_string());
  return p == "avg" || p == "mean" || p == "average";
}

bool defaults_attn_output_gate(std::string_view t) { return spelling_traits(t).attn_output_gate_default; }

bool default_moe_norm_topk_prob(std::string_view t) {
  // Mixtral checkpoints never say: their routing always renormalises the selected experts, and
  // a false default would weight each token's experts by their unnormalised shares (a wrong
  // mixture), so Mixtral defaults to true as well.
  const TopkNormRule rule = spelling_traits(t).topk_norm;
  return rule == TopkNormRule::NormTopkProbDefaultTrue || rule == TopkNormRule::Always;
}

NativeRuntimeStatus runtime_status_for_model_type(std::string_view t) {
  NativeRuntimeStatus s;
  if (spelling_traits(t).deraz_ariz_notes) {
    s.notes = {"n-gram embedding table must not be eval'd at load_weights",
               "qualification target: MacBook Pro M5 Max 128 GB, MXFP4 MTP; target qualification pending"};
  }
  return s;
}

}  // namespace zo::core
