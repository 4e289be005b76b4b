/*
 * Decides whether a fast path applies, by joining a switch with a family's traits and with counts
 * such as tokens, head dimension or layer index. The forms that take a family name look up its
 * traits and pass them to the traits form, where the rule itself stands. Two atomics are the state
 * kept here: the time of the last time-based evaluation, and whether the dense feed-forward switch
 * has been logged. The early-evaluation test checks position first, then the tail layers, then the
 * configured granularity.
 */
#include "model/fastpath/predicates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"

namespace zo::model::fastpath {
namespace {

// Target of the engine's fast-path log events.
constexpr const char* kLogTarget = "vi_vazare_rur";

const core::FamilyTraits& traits_of(std::string_view family) { return core::family_traits_ignoring_case(family); }

bool is_qwen_hybrid_pair(const core::FamilyTraits& traits) {
  return traits.prefill_tuning == core::PrefillTuning::QwenHybrid;
}
// Layer indices count from zero, so of 48 layers index 47 is the last and gives false.
bool not_last_layer(std::int64_t il, std::int64_t n_layers) { return il + 1 < n_layers; }

// LAST_FIRE_NS: wall-clock nanoseconds of the last time-based fire (0: none yet).
std::atomic<std::uint64_t> g_last_fire_ns{0};
std::atomic<bool> g_dense_ffn_compile_logged{false};

std::uint64_t wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
  // time; it becomes 0 instead.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

bool should_qwen_prefill_contiguous_attn_weights(std::string_view family, std::int64_t n_tokens) {
  return should_qwen_prefill_contiguous_attn_weights(traits_of(family), n_tokens);
}

bool should_qwen_prefill_contiguous_attn_weights(const core::FamilyTraits& traits, std::int64_t n_tokens) {
  // The switch stands first on purpose: it is read, and so fixed, even when the count or the
  // family then says no.
  return qwen_prefill_contiguous_attn_weights_enabled() && n_tokens >= kLongPrefillTokens &&
         is_qwen_hybrid_pair(traits);
}

bool should_qwen_prefill_last_token_o_proj(std::string_view family, bool condition, std::int64_t n_tokens) {
  return should_qwen_prefill_last_token_o_proj(traits_of(family), condition, n_tokens);
}

bool should_qwen_prefill_last_token_o_proj(const core::FamilyTraits& traits, bool condition, std::int64_t n_tokens) {
  return qwen_prefill_last_token_o_proj_enabled() && condition && n_tokens >= kLongPrefillTokens &&
         is_qwen_hybrid_pair(traits);
}

bool should_qwen_la_norm_qkvz_fuse(std::string_view family, std::int64_t n_tokens) {
  return should_qwen_la_norm_qkvz_fuse(traits_of(family), n_tokens);
}

bool should_qwen_la_norm_qkvz_fuse(const core::FamilyTraits& traits, std::int64_t n_tokens) {
  return qwen_la_norm_qkvz_fuse_enabled() && n_tokens >= kLongPrefillTokens && is_qwen_hybrid_pair(traits);
}

bool should_qwen_prefill_interlayer_add_rms(std::string_view family, std::int64_t n_tokens) {
  return should_qwen_prefill_interlayer_add_rms(traits_of(family), n_tokens);
}

bool should_qwen_prefill_interlayer_add_rms(const core::FamilyTraits& traits, std::int64_t n_tokens) {
  // Two tokens are enough here, unlike the long-prefill bound the neighbouring predicates use.
  return qwen_prefill_interlayer_add_rms_enabled() && n_tokens >= 2 && is_qwen_hybrid_pair(traits);
}

bool should_qwen_prefill_pipeline_block(std::string_view family, std::int64_t n_tokens, std::int64_t il,
                                        std::int64_t n_layers) {
  return should_qwen_prefill_pipeline_block(traits_of(family), n_tokens, il, n_layers);
}

bool should_qwen_prefill_pipeline_block(const core::FamilyTraits& traits, std::int64_t n_tokens, std::int64_t il,
                                        std::int64_t n_layers) {
  // True after each eighth layer but the last: with 48 layers that is 7, 15, 23, 31 and 39, while
  // 47 is left out.
  return qwen_prefill_pipeline_block_enabled() && n_tokens >= kLongPrefillTokens && not_last_layer(il, n_layers) &&
         (il + 1) % 8 == 0 && is_qwen_hybrid_pair(traits);
}

bool should_attn_norm_qkv_fuse(std::string_view family, std::int64_t head_dim) {
  return should_attn_norm_qkv_fuse(traits_of(family), head_dim);
}

bool should_attn_norm_qkv_fuse(const core::FamilyTraits& traits, std::int64_t head_dim) {
  // All three switches are read before any branch, so the first call fixes them together, whatever
  // family it asks about.
  const bool qwen = qwen_attn_norm_qkv_fuse_enabled();
  const bool general = attn_norm_qkv_fuse_enabled();
  const bool gemma4_p128 = gemma4_attn_norm_qkv_fuse_p128_enabled();
  // Returns for both values, so a family with this trait never reaches the general switch, and its
  // head dimension plays no part.
  if (traits.linear_hybrid_tuning) return qwen;
  // An empty or unregistered name has default traits, so it takes the general switch here.
  if (head_dim == 128 && gemma4_p128 && traits.prefill_tuning == core::PrefillTuning::Gemma4Pair) return true;
  return general;
}

bool fused_prefill_attention_family_supported(const core::FamilyTraits& traits) {
  return traits.fused_prefill_attention;
}

bool dense_ffn_compile_enabled() {
  const bool enabled = dense_ffn_compile_env();
  // The cheap load spares later calls the exchange. The exchange lets a single thread through when
  // several arrive at the first call together.
  if (!g_dense_ffn_compile_logged.load(std::memory_order_relaxed) && !g_dense_ffn_compile_logged.exchange(true)) {
    ZO_INFO(kLogTarget, "ZO_MLX_DENSE_FFN_COMPILE resolved (set =0 to disable) target=vi_vazare_rur enabled={}",
            enabled);
  }
  return enabled;
}

bool mtp_packed_verify_ffn_enabled() { return mtp_packed_verify_ffn_env() || qwen_linear_throughput_mtp_enabled(); }
bool mtp_linear_projected_replay_enabled() {
  return mtp_linear_projected_replay_env() || qwen_linear_throughput_mtp_enabled();
}
bool mtp_lazy_adopt_state_enabled() { return mtp_lazy_adopt_state_env() || qwen_linear_throughput_mtp_enabled(); }
bool mtp_depth3_miss_backoff_enabled() { return mtp_depth3_miss_backoff_env() || qwen_linear_throughput_mtp_enabled(); }
bool mtp_depth3_hysteresis_enabled() { return mtp_depth3_hysteresis_env() || qwen_linear_throughput_mtp_enabled(); }

std::uint64_t qwen_linear_mtp_max_verify_seq() {
  const bool throughput = qwen_linear_throughput_mtp_enabled();
  const std::uint64_t depth = qwen_linear_throughput_mtp_depth();
  // The depth is ignored without throughput mode, though both switches have been read by now.
  if (!throughput) return 4;
  // Depths up to 3 give 4, the same as without throughput mode; a depth of 6 gives 7.
  return std::max<std::uint64_t>(depth, 3) + 1;
}

bool qwen_linear_mtp_verify_seq_contains(std::uint64_t len) {
  return len > 1 && len <= qwen_linear_mtp_max_verify_seq();
}

bool skip_cache_only_split_for_family(std::string_view family, std::uint64_t prompt_tokens) {
  return skip_cache_only_split_for_family(traits_of(family), prompt_tokens);
}

bool skip_cache_only_split_for_family(const core::FamilyTraits& traits, std::uint64_t prompt_tokens) {
  return prompt_tokens >= 1 && prompt_tokens <= 2048 && traits.whole_prompt_prefill;
}

std::uint64_t scale_prefill_chunk_for_remaining_in_family(std::uint64_t chunk, std::uint64_t remaining,
                                                          std::string_view family) {
  // Tested here as well as in the traits form, so that a short remainder costs no registry search.
  if (remaining < 2048) return chunk;
  return scale_prefill_chunk_for_remaining_in_family(chunk, remaining, traits_of(family));
}

std::uint64_t scale_prefill_chunk_for_remaining_in_family(std::uint64_t chunk, std::uint64_t remaining,
                                                          const core::FamilyTraits& traits) {
  if (remaining < 2048) return chunk;
  if (traits.fixed_prefill_chunk) return chunk;
  // At least 1, since a cap of 0 would shrink the chunk to nothing.
  const std::uint64_t cap = std::max<std::uint64_t>(long_prompt_prefill_chunk(), 1);
  return std::min(chunk, cap);
}

bool pipeline_eval_should_fire(std::int64_t n_tokens, std::int64_t il, std::int64_t n_layers) {
  return pipeline_eval_should_fire_at(n_tokens, il, n_layers, wall_clock_ns());
}

bool pipeline_eval_should_fire_at(std::int64_t n_tokens, std::int64_t il, std::int64_t n_layers, std::uint64_t now_ns) {
  using Mode = PipelineEvalGranularity::Mode;
  // Comes before the tail rule, so neither a single token nor the last layer can fire in any mode.
  if (n_tokens < 2 || !not_last_layer(il, n_layers)) return false;
  const std::uint64_t tail = pipeline_eval_tail_layers();
  if (n_layers > 1 && tail > 0) {
    const auto last = static_cast<std::uint64_t>(n_layers - 1);
    // With 10 layers and a tail of 2, last is 9 and the threshold 7, so layers 7 and 8 fire. A
    // tail longer than last would wrap below zero, so it becomes 0 and covers every layer but the
    // last.
    const std::uint64_t threshold = tail > last ? 0 : last - tail;
    // Returns without touching the clock, so a tail fire does not delay the next time-based one.
    if (static_cast<std::uint64_t>(il) >= threshold) return true;
  }
  const PipelineEvalGranularity& g = pipeline_eval_granularity();
  switch (g.mode) {
    case Mode::Off: return false;
    case Mode::Layer:
    case Mode::Sublayer: return true;
    case Mode::Block: return g.n >= 1 && static_cast<std::uint64_t>(il + 1) % g.n == 0;
    case Mode::Yield: {
      if (g.n == 0) return false;
      const std::uint64_t last = g_last_fire_ns.load();
      // No fire is recorded yet, so the first call in this mode fires at once and starts the
      // interval.
      if (last != 0) {
        // Keeps the conversion from milliseconds to nanoseconds below from overflowing; so long an
        // interval counts as not yet over.
        if (g.n > std::numeric_limits<std::uint64_t>::max() / 1'000'000) return false;
        // The wall clock can step back. Elapsed time is then 0 rather than a wrapped huge number,
        // and nothing fires until the clock has caught up.
        const std::uint64_t elapsed = now_ns > last ? now_ns - last : 0;
        if (elapsed < g.n * 1'000'000) return false;
      }
      g_last_fire_ns.store(now_ns);
      return true;
    }
  }
  return false;
}

void reset_pipeline_eval_clock_for_testing() { g_last_fire_ns.store(0); }

void reset_dense_ffn_compile_log_for_testing() { g_dense_ffn_compile_logged.store(false); }

}  // namespace zo::model::fastpath
