// Fast-path decision predicates: switches combined with the model family, the head dimension,
// the token count of the running forward, or the layer position.
//
// A family's traits decide: given as a name, the family is looked up in the architecture
// registry, ignoring ASCII letter case unless a predicate says otherwise; given as traits, no
// lookup is made (run-time callers pass the traits their configuration resolved at load). An
// empty or unregistered family makes every family-dependent predicate false. The `qwen`
// predicates ask the family's prefill tuning group (core::PrefillTuning); a family's own
// predicates live in its folder (families/<family>/). Most predicates read their switch before
// testing the family or the counts, so the first call fixes the switch even when the answer is
// false.
//
// All predicates are thread-safe and cheap (an atomic load per switch, no allocation).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/manifest/architecture_registry.h"

namespace zo::model::fastpath {

// The token count from which a forward is a long prefill: the long-prompt fast paths (the Qwen
// prefill switches, the early evaluation and re-encoded weight copies) apply from here on.
inline constexpr std::int32_t kLongPrefillTokens = 1024;

// Each predicate has two forms: the family's name (its traits found ignoring case) and the
// traits already found for it (a configuration holds them, so run-time callers make no search).
bool should_qwen_prefill_contiguous_attn_weights(std::string_view family, std::int64_t n_tokens);
bool should_qwen_prefill_contiguous_attn_weights(const core::FamilyTraits& traits, std::int64_t n_tokens);
bool should_qwen_prefill_last_token_o_proj(std::string_view family, bool condition, std::int64_t n_tokens);
bool should_qwen_prefill_last_token_o_proj(const core::FamilyTraits& traits, bool condition, std::int64_t n_tokens);
bool should_qwen_la_norm_qkvz_fuse(std::string_view family, std::int64_t n_tokens);
bool should_qwen_la_norm_qkvz_fuse(const core::FamilyTraits& traits, std::int64_t n_tokens);
bool should_qwen_prefill_interlayer_add_rms(std::string_view family, std::int64_t n_tokens);
bool should_qwen_prefill_interlayer_add_rms(const core::FamilyTraits& traits, std::int64_t n_tokens);
bool should_qwen_prefill_pipeline_block(std::string_view family, std::int64_t n_tokens, std::int64_t il,
                                        std::int64_t n_layers);
bool should_qwen_prefill_pipeline_block(const core::FamilyTraits& traits, std::int64_t n_tokens, std::int64_t il,
                                        std::int64_t n_layers);

// Input norm fused with the q/k/v projection: a family with the Qwen3.5 fast paths follows its
// own switch; a non-empty
// family with head dimension 128 and the Gemma 4 p128 switch on is on for the Gemma 4 pair and
// follows the general switch otherwise; everything else follows the general switch.
bool should_attn_norm_qkv_fuse(std::string_view family, std::int64_t head_dim);
// The same asked of the family's traits (found ignoring case) instead of its name.
bool should_attn_norm_qkv_fuse(const core::FamilyTraits& traits, std::int64_t head_dim);

// The family's fused_prefill_attention trait (its traits found by the exact, case-sensitive name).
bool fused_prefill_attention_family_supported(const core::FamilyTraits& traits);

// The compiled dense feed-forward switch; the first call in the process also logs its value.
bool dense_ffn_compile_enabled();

// "This switch or throughput MTP".
bool mtp_packed_verify_ffn_enabled();
bool mtp_linear_projected_replay_enabled();
bool mtp_lazy_adopt_state_enabled();
bool mtp_depth3_miss_backoff_enabled();
bool mtp_depth3_hysteresis_enabled();

// Longest MTP verify window (tokens) of the linear-attention Qwen families: 4 without throughput
// mode, else max(depth, 3) + 1.
std::uint64_t qwen_linear_mtp_max_verify_seq();
// 1 < len <= qwen_linear_mtp_max_verify_seq().
bool qwen_linear_mtp_verify_seq_contains(std::uint64_t len);

// Prompts of 1 to 2048 tokens of a family with the whole_prompt_prefill trait are not split
// into a cache-only prefix; reads no switch.
bool skip_cache_only_split_for_family(std::string_view family, std::uint64_t prompt_tokens);
bool skip_cache_only_split_for_family(const core::FamilyTraits& traits, std::uint64_t prompt_tokens);

// The prefill chunk to use: unchanged below 2048 remaining tokens and for the families that
// tune their own chunks; otherwise capped (never raised) by the long-prompt chunk switch.
std::uint64_t scale_prefill_chunk_for_remaining_in_family(std::uint64_t chunk, std::uint64_t remaining,
                                                          std::string_view family);
// The same with the family's traits (found ignoring case) instead of its name.
std::uint64_t scale_prefill_chunk_for_remaining_in_family(std::uint64_t chunk, std::uint64_t remaining,
                                                          const core::FamilyTraits& traits);

// Whether prefill evaluates the pending graph after layer `il`: never below 2 tokens or after
// the last layer; the tail layers always; otherwise by the evaluation granularity (Yield fires
// when N ms have passed since the last time-based fire, process-wide).
bool pipeline_eval_should_fire(std::int64_t n_tokens, std::int64_t il, std::int64_t n_layers);
// The same with the caller's wall clock in nanoseconds since the epoch (for tests).
bool pipeline_eval_should_fire_at(std::int64_t n_tokens, std::int64_t il, std::int64_t n_layers, std::uint64_t now_ns);
// Test hook: forgets the last time-based fire.
void reset_pipeline_eval_clock_for_testing();
// Test hook: the next dense_ffn_compile_enabled() call reports its value again.
void reset_dense_ffn_compile_log_for_testing();

}  // namespace zo::model::fastpath
