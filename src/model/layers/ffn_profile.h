// Profiling hooks of the feed-forward routes: the decode/prefill profile switches, the stage
// timer that evaluates at a stage boundary, and the counters of the Qwen gate/up matvec kernel.
//
// Stages: 8 "post_attn_ffn_gate_up", 9 "post_attn_ffn_activation", 10 "post_attn_ffn_down".
// Times are microseconds, saturating at 2^32 - 1 per addition. All counters are process-wide
// atomics; reading and adding never block.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "mlx_sys/array.h"

namespace zo::model::layers {

// ZO_MLX_DECODE_PROFILE / ZO_MLX_PREFILL_PROFILE, read once per process (default off).
bool decode_profile_enabled();
bool prefill_profile_enabled();

using ProfileClock = std::chrono::steady_clock;

// When decode (else prefill) profiling is on: evaluates `arrays` and adds the time since
// `start` to the stage. Otherwise does nothing.
void forward_profile_eval_elapsed(bool decode_profiling, bool prefill_profiling, int stage,
                                  ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays);

struct StageTimes {
  uint64_t decode_us[3];  // stages 8, 9, 10
  uint64_t prefill_us[3];
};
StageTimes ffn_stage_times();

// zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_{attempts,hits,fallbacks}.
struct MatvecCounters {
  uint64_t attempts = 0, hits = 0, fallbacks = 0;
};
MatvecCounters qwen_dense_ffn_gate_up_matvec_counters();
void record_qwen_dense_ffn_gate_up_matvec_metal_attempt();
void record_qwen_dense_ffn_gate_up_matvec_metal_hit();
void record_qwen_dense_ffn_gate_up_matvec_metal_fallback();

}  // namespace zo::model::layers
