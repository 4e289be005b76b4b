#include "model/layers/family.h"

namespace zo::model::layers {

bool family_is(std::string_view family, std::string_view name) {
  if (family.size() != name.size()) return false;
  for (size_t i = 0; i < family.size(); ++i) {
    char a = family[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool is_qwen_hybrid_family(std::string_view family) {
  return family_is(family, "qwen3_5") || family_is(family, "qwen3_next");
}

bool is_gemma4_pair_ci(std::string_view family) {
  return family_is(family, "gemma4") || family_is(family, "gemma4_unified");
}

bool is_gemma4_pair_exact(std::string_view family) { return family == "gemma4" || family == "gemma4_unified"; }

bool starts_with_qwen(std::string_view family) { return family.substr(0, 4) == "qwen"; }

}  // namespace zo::model::layers
