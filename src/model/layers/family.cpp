#include "model/layers/family.h"

namespace zo::model::layers {

const core::FamilyTraits& traits_ci(std::string_view family) { return core::family_traits_ignoring_case(family); }

bool is_qwen_hybrid_family(std::string_view family) {
  return traits_ci(family).prefill_tuning == core::PrefillTuning::QwenHybrid;
}

bool is_qwen_hybrid_family(const ModelConfig& config) {
  return config.traits_ignoring_case().prefill_tuning == core::PrefillTuning::QwenHybrid;
}

bool is_gemma4_pair_ci(std::string_view family) {
  return traits_ci(family).prefill_tuning == core::PrefillTuning::Gemma4Pair;
}

bool is_gemma4_pair_ci(const ModelConfig& config) {
  return config.traits_ignoring_case().prefill_tuning == core::PrefillTuning::Gemma4Pair;
}

bool is_gemma4_pair_exact(const ModelConfig& config) {
  return config.traits().prefill_tuning == core::PrefillTuning::Gemma4Pair;
}

bool uses_qwen_ffn_graphs(const ModelConfig& config) { return config.traits().qwen_ffn_graphs; }

}  // namespace zo::model::layers
