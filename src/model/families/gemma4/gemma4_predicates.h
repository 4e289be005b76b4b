// The Gemma 4 prefill predicates: the family's switches combined with its tuning group (the
// family's traits, core::PrefillTuning), the head dimension or row count, and the layer
// position. The family's layer, its chunk tuning and its feed-forward and attention tunings of the
// shared blocks ask them (gemma4_layer.h, gemma4_tuning.h).
//
// Each predicate has two forms, as those of fastpath/predicates.h: the family's name (its traits
// found ignoring ASCII letter case) and the traits already found for it (a configuration holds
// them, so run-time callers make no search). An empty or unregistered family makes every
// predicate false. Names ending in `_p128` need a head dimension (or row count, as the caller
// passes it) of exactly 128. Most predicates read their switch before testing the family or the
// counts, so the first call fixes the switch even when the answer is false.
//
// All predicates are thread-safe and cheap (an atomic load per switch, no allocation).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/manifest/architecture_registry.h"
#include "model/config/model_config.h"

namespace zo::model::families {

bool should_gemma4_packed_ffn_compile_p128(std::string_view family, std::int64_t head_dim);
bool should_gemma4_packed_ffn_compile_p128(const core::FamilyTraits& traits, std::int64_t head_dim);
bool should_gemma4_dual_stream_gate_up_p128(std::string_view family, std::int64_t head_dim);
bool should_gemma4_dual_stream_gate_up_p128(const core::FamilyTraits& traits, std::int64_t head_dim);
bool should_gemma4_fused_prefill_p128_for(bool switch_value, std::string_view family, std::int64_t head_dim);
bool should_gemma4_fused_prefill_p128_for(bool switch_value, const core::FamilyTraits& traits, std::int64_t head_dim);
bool should_gemma4_fused_prefill_fold_post_norm(std::string_view family, std::int64_t head_dim, bool fold_requested);
bool should_gemma4_fused_prefill_fold_post_norm(const core::FamilyTraits& traits, std::int64_t head_dim,
                                                bool fold_requested);
bool should_gemma4_prefill_last_query_p128(std::string_view family, bool condition, std::int64_t head_dim);
bool should_gemma4_prefill_last_query_p128(const core::FamilyTraits& traits, bool condition, std::int64_t head_dim);
bool should_gemma4_prefill_bf16_embed(std::string_view family, std::int64_t n_tokens);
bool should_gemma4_prefill_bf16_embed(const core::FamilyTraits& traits, std::int64_t n_tokens);
bool should_gemma4_prefill_pipeline_hint_p128(std::string_view family, std::int64_t head_dim, std::int64_t il,
                                              std::int64_t n_layers);
bool should_gemma4_prefill_pipeline_hint_p128(const core::FamilyTraits& traits, std::int64_t head_dim, std::int64_t il,
                                              std::int64_t n_layers);

// The Gemma 4 prefill tuning group, from the traits found ignoring case (_ci) or exactly.
bool is_gemma4_pair_ci(const core::FamilyTraits& traits_ignoring_case);
bool is_gemma4_pair_ci(const ModelConfig& config);
bool is_gemma4_pair_exact(const ModelConfig& config);

}  // namespace zo::model::families
