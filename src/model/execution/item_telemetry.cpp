/*
 * Supplies the published key names and the saturating arithmetic behind ItemTelemetry. An
 * enumerator's numeric value picks both its counter slot and its name, so the enums and the name
 * tables here have to stay in step. The two add overloads change a slot in place and pin it at a
 * ceiling instead of wrapping. Durations come from two monotonic_ns readings passed to elapsed_us,
 * whose 32-bit result fits the same counters.
 */
#include "model/execution/item_telemetry.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace zo::model {

// Indexed by CoreKey, so a new key goes at the same position in both lists: DecodeSteps is 7 and
// so is "zo_mlx_decode_steps". A name too many fails to compile, but one too few leaves an empty
// last entry without an error.
const std::array<std::string_view, kCoreKeyCount> kCoreKeyNames = {
    "zo_mlx_prefill_steps",
    "zo_mlx_prefill_wall_us",
    "zo_mlx_prefill_forward_wall_us",
    "zo_mlx_prefill_prefix_cache_wall_us",
    "zo_mlx_prefill_generation_state_wall_us",
    "zo_mlx_prefill_chunk_selected",
    "zo_mlx_prefill_chunk_mode",
    "zo_mlx_decode_steps",
    "zo_mlx_decode_wall_us",
    "zo_mlx_direct_bootstrap_steps",
    "zo_mlx_direct_bootstrap_wall_us",
    "zo_mlx_direct_pipeline_steps",
    "zo_mlx_direct_pipeline_wall_us",
    "zo_mlx_direct_pipeline_forward_wall_us",
    "zo_mlx_direct_pipeline_forward_layer_loop_wall_us",
    "zo_mlx_direct_pipeline_forward_head_wall_us",
    "zo_mlx_direct_pipeline_argmax_wall_us",
    "zo_mlx_direct_pipeline_async_eval_wall_us",
    "zo_mlx_direct_pipeline_next_complete_wall_us",
    "zo_mlx_direct_pipeline_pending_eval_wall_us",
    "zo_mlx_direct_pipeline_pending_read_wall_us",
    "zo_mlx_direct_pipeline_op_count",
    "zo_mlx_direct_pipeline_linear_attention_layer_ops",
    "zo_mlx_direct_pipeline_linear_attention_layer_count",
    "zo_mlx_direct_pipeline_full_attention_layer_ops",
    "zo_mlx_direct_pipeline_full_attention_layer_count",
    "zo_mlx_single_decode_steps",
    "zo_mlx_single_decode_wall_us",
    "zo_mlx_ngram_decode_steps",
    "zo_mlx_ngram_decode_wall_us",
    "zo_mlx_bonus_tokens",
    "zo_mlx_production_decode_evals",
    "zo_mlx_prefill_eval_barriers",
    "zo_mlx_prefill_drain_async_evals",
    "zo_mlx_prefill_cache_only_continuations",
    "zo_mlx_diffusion_blocks",
    "zo_mlx_diffusion_denoise_steps",
    "zo_mlx_diffusion_converged_blocks",
    "zo_mlx_diffusion_denoise_wall_us",
    "zo_mlx_diffusion_commit_wall_us",
    "zo_mlx_diffusion_block_wall_us",
    "zo_mlx_diffusion_converged_strict",
    "zo_mlx_diffusion_converged_acceptance",
    "zo_mlx_diffusion_converged_plateau",
    "zo_mlx_diffusion_min_entropy_bp",
    "zo_mlx_diffusion_min_acceptance_rate_bp",
    "zo_mlx_diffusion_commit_skipped",
    "zo_mlx_diffusion_full_pipeline_used",
    "zo_mlx_diffusion_kv_buffer_used",
};

// Same positional pairing with NgramKey. Names can't be built from a common prefix, as the entry
// for PromptClassCode shows.
const std::array<std::string_view, kNgramKeyCount> kNgramKeyNames = {
    "zo_ngram_draft_attempts",
    "zo_ngram_draft_tokens",
    "zo_ngram_accepted_tokens",
    "zo_ngram_rejected_tokens",
    "zo_ngram_full_accepts",
    "zo_ngram_partial_rejects",
    "zo_ngram_complete_misses",
    "zo_ngram_no_draft_steps",
    "zo_ngram_cooldown_steps",
    "zo_ngram_cooldown_events",
    "zo_ngram_cooldown_steps_scheduled",
    "zo_ngram_request_disable_events",
    "zo_ngram_request_disabled_steps",
    "zo_ngram_fallback_no_candidate_steps",
    "zo_ngram_fallback_confidence_filtered_steps",
    "zo_ngram_fallback_short_output_steps",
    "zo_ngram_fallback_linear_no_draft_steps",
    "zo_ngram_policy_variant",
    "zo_ngram_adaptive_draft_len_steps",
    "zo_ngram_adaptive_draft_len_total",
    "zo_prompt_class_code",
    "zo_ngram_think_gated_steps",
    "zo_ngram_accept_at_depth_0",
    "zo_ngram_accept_at_depth_1",
    "zo_ngram_accept_at_depth_2",
    "zo_ngram_accept_at_depth_3",
    "zo_ngram_accept_at_depth_4",
    "zo_ngram_accept_at_depth_5",
    "zo_ngram_accept_at_depth_6",
    "zo_ngram_accept_at_depth_7",
};

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Clamping v first keeps the 64-bit sum from wrapping: with both operands at most kU32Max, it
// stays below 2^33. A slot at 4294967290 given 10 ends at 4294967295.
void sat_add32(std::uint64_t& slot, std::uint64_t v) { slot = std::min(kU32Max, slot + std::min(v, kU32Max)); }
}  // namespace

void ItemTelemetry::add(CoreKey k, std::uint64_t v) {
  std::uint64_t& slot = at(k);
  // The op counts are 64-bit totals (published clamped); the rest are 32-bit counters.
  if (k == CoreKey::DirectPipelineOpCount || k == CoreKey::DirectPipelineLinearAttentionLayerOps ||
      k == CoreKey::DirectPipelineFullAttentionLayerOps) {
    // Tests the headroom before adding, since the sum itself could wrap: with slot at UINT64_MAX -
    // 5 and v = 10 it would come out as 4.
    slot = (slot > UINT64_MAX - v) ? UINT64_MAX : slot + v;
  } else {
    sat_add32(slot, v);
  }
}

void ItemTelemetry::add(NgramKey k, std::uint64_t v) { sat_add32(at(k), v); }

// Only the difference between two readings in the same process means anything, because the steady
// clock's epoch is unspecified.
std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint32_t elapsed_us(std::uint64_t start_ns, std::uint64_t end_ns) {
  // Without this the unsigned subtraction would wrap and report a huge duration.
  if (end_ns < start_ns) return 0;
  // Division drops part microseconds, so 1999 ns gives 1. The clamp precedes the narrowing cast,
  // which would otherwise wrap after about 71 minutes.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((end_ns - start_ns) / 1000, kU32Max));
}

}  // namespace zo::model
