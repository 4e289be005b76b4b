/*
 * Answers each question from a single trait field; the configuration form of the hybrid test
 * passes the case-insensitive traits to the other overload.
 */
#include "model/layers/family.h"

namespace zo::model::layers {

bool is_qwen_hybrid_family(const core::FamilyTraits& traits_ignoring_case) {
  return traits_ignoring_case.prefill_tuning == core::PrefillTuning::QwenHybrid;
}

bool is_qwen_hybrid_family(const ModelConfig& config) { return is_qwen_hybrid_family(config.traits_ignoring_case()); }

bool uses_qwen_ffn_graphs(const ModelConfig& config) { return config.traits().qwen_ffn_graphs; }

}  // namespace zo::model::layers
