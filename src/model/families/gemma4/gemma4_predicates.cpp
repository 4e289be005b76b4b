/*
 * Decides which Gemma 4 prefill shortcuts apply, by joining a switch, a size test and membership
 * of the tuning group. The overloads taking a family name look up its traits and forward to the
 * overload taking traits, so each rule is written once. The group test itself sits in one helper
 * shared by the rules and by the public is_gemma4_pair functions.
 */
#include "model/families/gemma4/gemma4_predicates.h"

#include "model/fastpath/switches.h"

namespace zo::model::families {
namespace {

// Returns the looked-up traits by reference, so the name forms copy no traits record.
const core::FamilyTraits& traits_of(std::string_view family) { return core::family_traits_ignoring_case(family); }

bool is_gemma4_pair(const core::FamilyTraits& traits) {
  return traits.prefill_tuning == core::PrefillTuning::Gemma4Pair;
}
// With 4 layers, indices 0 to 2 pass and 3 does not; with no layers, index 0 fails too.
bool not_last_layer(std::int64_t il, std::int64_t n_layers) { return il + 1 < n_layers; }

}  // namespace

bool should_gemma4_packed_ffn_compile_p128(std::string_view family, std::int64_t head_dim) {
  return should_gemma4_packed_ffn_compile_p128(traits_of(family), head_dim);
}

bool should_gemma4_packed_ffn_compile_p128(const core::FamilyTraits& traits, std::int64_t head_dim) {
  return fastpath::gemma4_packed_ffn_compile_p128_enabled() && head_dim == 128 && is_gemma4_pair(traits);
}

bool should_gemma4_dual_stream_gate_up_p128(std::string_view family, std::int64_t head_dim) {
  return should_gemma4_dual_stream_gate_up_p128(traits_of(family), head_dim);
}

// Same size and group test as the packed feed-forward rule but under its own switch, so either can
// be on without the other.
bool should_gemma4_dual_stream_gate_up_p128(const core::FamilyTraits& traits, std::int64_t head_dim) {
  return fastpath::gemma4_dual_stream_gate_up_p128_enabled() && head_dim == 128 && is_gemma4_pair(traits);
}

bool should_gemma4_fused_prefill_p128_for(bool switch_value, std::string_view family, std::int64_t head_dim) {
  return should_gemma4_fused_prefill_p128_for(switch_value, traits_of(family), head_dim);
}

// Reads no switch itself: the caller supplies the value, which lets the fold rule below reuse this
// test. A size of 256 fails just as 64 does.
bool should_gemma4_fused_prefill_p128_for(bool switch_value, const core::FamilyTraits& traits, std::int64_t head_dim) {
  return switch_value && head_dim == 128 && is_gemma4_pair(traits);
}

bool should_gemma4_fused_prefill_fold_post_norm(std::string_view family, std::int64_t head_dim, bool fold_requested) {
  return should_gemma4_fused_prefill_fold_post_norm(traits_of(family), head_dim, fold_requested);
}

bool should_gemma4_fused_prefill_fold_post_norm(const core::FamilyTraits& traits, std::int64_t head_dim,
                                                bool fold_requested) {
  // Read into a local before fold_requested is tested; inside the && chain, a false request would
  // skip the read.
  const bool value = fastpath::gemma4_fused_prefill_attention_p128_enabled();
  return fold_requested && should_gemma4_fused_prefill_p128_for(value, traits, head_dim);
}

bool should_gemma4_prefill_last_query_p128(std::string_view family, bool condition, std::int64_t head_dim) {
  return should_gemma4_prefill_last_query_p128(traits_of(family), condition, head_dim);
}

// The switch stands ahead of condition, so it is read even when the caller's condition is false.
bool should_gemma4_prefill_last_query_p128(const core::FamilyTraits& traits, bool condition, std::int64_t head_dim) {
  return fastpath::gemma4_prefill_last_query_p128_enabled() && condition && head_dim == 128 && is_gemma4_pair(traits);
}

bool should_gemma4_prefill_bf16_embed(std::string_view family, std::int64_t n_tokens) {
  return should_gemma4_prefill_bf16_embed(traits_of(family), n_tokens);
}

// A minimum rather than an exact size: 128 and 500 tokens pass, 127 does not.
bool should_gemma4_prefill_bf16_embed(const core::FamilyTraits& traits, std::int64_t n_tokens) {
  return fastpath::gemma4_prefill_bf16_embed_enabled() && n_tokens >= 128 && is_gemma4_pair(traits);
}

bool should_gemma4_prefill_pipeline_hint_p128(std::string_view family, std::int64_t head_dim, std::int64_t il,
                                              std::int64_t n_layers) {
  return should_gemma4_prefill_pipeline_hint_p128(traits_of(family), head_dim, il, n_layers);
}

bool should_gemma4_prefill_pipeline_hint_p128(const core::FamilyTraits& traits, std::int64_t head_dim, std::int64_t il,
                                              std::int64_t n_layers) {
  // The last layer is excluded, and its position is tested only after the switch has been read.
  return fastpath::gemma4_prefill_pipeline_hint_p128_enabled() && not_last_layer(il, n_layers) && head_dim == 128 &&
         is_gemma4_pair(traits);
}

// Cannot tell how the traits were found; ignoring case is the caller's part, as the configuration
// overload below does.
bool is_gemma4_pair_ci(const core::FamilyTraits& traits_ignoring_case) { return is_gemma4_pair(traits_ignoring_case); }

bool is_gemma4_pair_ci(const ModelConfig& config) { return is_gemma4_pair_ci(config.traits_ignoring_case()); }

// Differs from the _ci form only in the traits it asks the configuration for; the group test is
// the same.
bool is_gemma4_pair_exact(const ModelConfig& config) { return is_gemma4_pair(config.traits()); }

}  // namespace zo::model::families
