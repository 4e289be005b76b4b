/*
 * Adds up the time of three feed-forward stages, separately for decode and prefill, and counts the
 * outcomes of one kernel. Callers pass a stage's start point and output arrays; the arrays are
 * evaluated first, and the elapsed microseconds then go into shared atomics that the getters copy
 * out.
 */
#include "model/layers/ffn_profile.h"

#include <atomic>

#include "base/env.h"
#include "mlx_sys/stream.h"

namespace zo::model::layers {
namespace {

std::atomic<uint64_t> g_decode_us[3];
std::atomic<uint64_t> g_prefill_us[3];
std::atomic<uint64_t> g_attempts, g_hits, g_fallbacks;

void saturating_add(std::atomic<uint64_t>& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  uint64_t next;
  // A failed exchange reloads cur, so the sum is recomputed from the latest value. Unsigned
  // overflow shows as a sum below cur and is pinned to UINT64_MAX.
  do {
    next = cur + v < cur ? UINT64_MAX : cur + v;
  } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

}  // namespace

bool decode_profile_enabled() {
  static const bool on = base::env_flag("ZO_MLX_DECODE_PROFILE");
  return on;
}

bool prefill_profile_enabled() {
  static const bool on = base::env_flag("ZO_MLX_PREFILL_PROFILE");
  return on;
}

void forward_profile_eval_elapsed(bool decode_profiling, bool prefill_profiling, int stage,
                                  ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays) {
  if (!decode_profiling && !prefill_profiling) return;
  // Stages 8 to 10 map to indices 0 to 2. Returning here keeps other stages from indexing outside
  // the arrays and from forcing an evaluation.
  if (stage < 8 || stage > 10) return;
  // MLX is lazy: without this the clock would stop before the arrays were computed.
  mlx_sys::eval(arrays);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ProfileClock::now() - start).count();
  const uint64_t v = us < 0 ? 0 : std::min<uint64_t>(uint64_t(us), UINT32_MAX);
  saturating_add(decode_profiling ? g_decode_us[stage - 8] : g_prefill_us[stage - 8], v);
}

StageTimes ffn_stage_times() {
  StageTimes t{};
  for (int i = 0; i < 3; ++i) {
    t.decode_us[i] = g_decode_us[i].load(std::memory_order_relaxed);
    t.prefill_us[i] = g_prefill_us[i].load(std::memory_order_relaxed);
  }
  return t;
}

MatvecCounters qwen_dense_ffn_gate_up_matvec_counters() {
  return {g_attempts.load(std::memory_order_relaxed), g_hits.load(std::memory_order_relaxed),
          g_fallbacks.load(std::memory_order_relaxed)};
}
void record_qwen_dense_ffn_gate_up_matvec_metal_attempt() { saturating_add(g_attempts, 1); }
void record_qwen_dense_ffn_gate_up_matvec_metal_hit() { saturating_add(g_hits, 1); }
void record_qwen_dense_ffn_gate_up_matvec_metal_fallback() { saturating_add(g_fallbacks, 1); }

}  // namespace zo::model::layers
