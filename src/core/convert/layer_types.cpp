#include "core/convert/layer_types.h"

#include <optional>

#include "base/text.h"
#include "core/convert/conversion_traits.h"

namespace zo::core {
namespace {

namespace json = base::json;

// Splits valid UTF-8 into code points, each kept as its own byte text.
std::vector<std::pair<char32_t, std::string>> code_points(const std::string& s) {
  std::vector<std::pair<char32_t, std::string>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(c, s.substr(i, n));
    i += n;
  }
  return out;
}

std::string hybrid_kind(const std::string& ch) {
  if (ch == "*") return "attention";
  if (ch == "-") return "mlp";
  if (ch == "E" || ch == "e") return "moe";
  if (ch == "M" || ch == "m") return "mamba";
  return ch;
}

void append_pattern_text(const std::string& text, std::vector<std::string>& out) {
  for (auto& [c, bytes] : code_points(text)) {
    if (!base::is_unicode_white_space(c)) out.push_back(hybrid_kind(bytes));
  }
}

std::string block_type_char(const std::string& text) {
  if (text == "moe") return "E";
  if (text == "mlp") return "-";
  if (text == "mamba") return "M";
  if (text == "attention") return "*";
  if (text.empty()) return "?";
  return code_points(text).front().second;
}

}  // namespace

std::vector<std::string> parse_nemotron_hybrid_pattern(const json::Value& doc) {
  if (!doc.is_object()) return {};
  const json::Value* source = &doc;
  if (const json::Value* llm = doc.find("llm_config")) {
    if (!llm->is_object()) return {};
    source = llm;
  }
  std::vector<std::string> out;
  if (const json::Value* p = source->find("hybrid_override_pattern"); p && (p->is_string() || p->is_array())) {
    if (p->is_string()) {
      append_pattern_text(p->as_string(), out);
    } else {
      for (const json::Value& e : p->items()) {
        if (e.is_string()) append_pattern_text(e.as_string(), out);
      }
    }
    return out;
  }
  if (const json::Value* b = source->find("layers_block_type"); b && b->is_array()) {
    for (const json::Value& e : b->items()) {
      if (e.is_string()) out.push_back(hybrid_kind(block_type_char(e.as_string())));
    }
  }
  return out;
}

std::vector<std::string> parse_layer_types(const json::Value& doc, std::string_view t, std::uint32_t layer_count) {
  const LayerTypesRule rule = conversion_traits_or_plain(t).layer_types;
  if (rule == LayerTypesRule::None) return {};
  const json::Value* list = doc.is_object() ? doc.find("layer_types") : nullptr;
  if (list == nullptr && doc.is_object()) {
    for (std::string_view section : {"text_config", "llm_config"}) {
      if (const json::Value* s = doc.find(section)) {
        list = s->is_object() ? s->find("layer_types") : nullptr;
        break;
      }
    }
  }
  if (list != nullptr && list->is_array()) {
    std::vector<std::string> out;
    for (const json::Value& e : list->items()) out.push_back(e.is_string() ? e.as_string() : json::write(e));
    return out;
  }
  if (rule == LayerTypesRule::HybridPattern) return parse_nemotron_hybrid_pattern(doc);
  std::vector<std::string> out;
  if (rule == LayerTypesRule::AlternatingSliding) {
    for (std::uint32_t i = 0; i < layer_count; ++i) out.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
    return out;
  }
  if (rule == LayerTypesRule::ListOnly) return out;
  std::uint64_t period = arch_u64(doc, t, "sliding_window_pattern").value_or(0);
  if (period == 0) period = 5;
  for (std::uint32_t i = 0; i < layer_count; ++i) {
    out.push_back((i + 1ull) % period == 0 ? "full_attention" : "sliding_attention");
  }
  return out;
}

std::map<std::uint32_t, std::uint32_t> compute_kv_shared_sources(const json::Value& doc, std::string_view t,
                                                                 const std::vector<std::string>& kinds,
                                                                 std::uint32_t layer_count) {
  std::map<std::uint32_t, std::uint32_t> out;
  const std::optional<std::uint32_t> default_shared = conversion_traits_or_plain(t).default_kv_shared_layers;
  if (!default_shared || kinds.empty()) return out;
  const std::uint64_t shared = arch_u64(doc, t, "num_kv_shared_layers").value_or(*default_shared);
  const std::uint64_t first = shared > layer_count ? 0 : layer_count - shared;
  std::optional<std::uint32_t> last_full, last_other;
  for (std::size_t j = 0; j < kinds.size(); ++j) {
    const bool full = kinds[j] == "full_attention";
    const auto idx = static_cast<std::uint32_t>(j);
    if (j < first) {
      (full ? last_full : last_other) = idx;
      continue;
    }
    const std::optional<std::uint32_t>& source = full ? last_full : last_other;
    if (source) out.emplace(idx, *source);
  }
  return out;
}

std::vector<std::uint32_t> compute_attention_value_from_key_layers(
    const json::Value& doc, std::string_view t, const std::vector<std::string>& kinds,
    const std::map<std::uint32_t, std::uint32_t>& kv_shared, std::uint32_t layer_count) {
  const std::optional<bool> k_eq_v = arch_bool(doc, t, "attention_k_eq_v");
  const std::optional<bool> default_k_eq_v = conversion_traits_or_plain(t).default_attention_k_eq_v;
  const bool enabled = default_k_eq_v && k_eq_v.value_or(*default_k_eq_v);
  std::vector<std::uint32_t> out;
  if (!enabled) return out;
  for (std::uint32_t j = 0; j < layer_count && j < kinds.size(); ++j) {
    if (kinds[j] == "full_attention" && !kv_shared.contains(j)) out.push_back(j);
  }
  return out;
}

std::uint32_t llama4_no_rope_layer_interval(const json::Value& doc, std::string_view t) {
  constexpr std::uint32_t kDefault = 4;
  const json::Value* flags_value = doc.is_object() ? doc.find("no_rope_layers") : nullptr;
  if (flags_value == nullptr && conversion_traits_or_plain(t).nested_no_rope_layers)
    flags_value = member_path(doc, "text_config", "no_rope_layers");
  if (flags_value == nullptr || !flags_value->is_array()) return kDefault;
  std::vector<bool> flags;
  for (const json::Value& e : flags_value->items()) {
    if (e.is_bool()) {
      flags.push_back(e.as_bool());
    } else if (auto n = e.as_u64()) {
      flags.push_back(*n != 0);
    }
  }
  if (flags.empty()) return kDefault;
  std::optional<std::size_t> first_false;
  for (std::size_t p = 0; p < flags.size() && !first_false; ++p) {
    if (!flags[p]) first_false = p;
  }
  if (!first_false) return 0;
  const std::size_t interval = *first_false + 1;
  for (std::size_t p = 0; p < flags.size(); ++p) {
    const bool on_period = (p + 1) % interval == 0;
    if (on_period == flags[p]) return kDefault;  // a false off the period, or a true on it
  }
  return interval <= UINT32_MAX ? static_cast<std::uint32_t>(interval) : kDefault;
}

}  // namespace zo::core
