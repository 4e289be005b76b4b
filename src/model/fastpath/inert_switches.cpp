/*
 * Holds a fixed table of switch names with the reason each has no effect, and turns those found in
 * the environment into warning lines. Building the lines is separate from logging them, so the
 * text can be checked repeatedly while the log output happens once per process.
 */
#include "model/fastpath/inert_switches.h"

#include <mutex>

#include "base/env.h"
#include "base/log.h"

namespace zo::model::fastpath {
namespace {

constexpr const char* kInertLogTarget = "vi_vazare_rur::runner";

constexpr InertReason kMetal = InertReason::kMetalOnly;
constexpr InertReason kNotBuilt = InertReason::kNotBuilt;

// Rows must follow the order of the switch registry, without duplicates, and agree with the
// documentation page; the tests check all three. The table has static storage, so the span handed
// out by inert_switches stays valid.
constexpr InertSwitch kInert[] = {
    {"ZO_MLX_EXACT_DENSE_WEIGHT_T_GEMV", kMetal},
    {"ZO_MLX_INVARIANT_QMV_BF16_Q4", kMetal},
    {"ZO_MLX_INVARIANT_MXFP4_QMV_FAST", kMetal},
    {"ZO_MLX_INVARIANT_QMV_TRACE", kMetal},
    {"ZO_MLX_DENSE_WIDE_GEMV_VEC8_MAX_LEADING", kMetal},
    {"ZO_MLX_MTP_VERIFY_QMM_MIN_N", kMetal},
    {"ZO_MLX_MTP_VERIFY_QMM_MSG_SIMDGROUPS", kMetal},
    {"ZO_MLX_MTP_VERIFY_QMM_SPLIT_K_HUGE", kMetal},
    {"ZO_MLX_MTP_VERIFY_QMM_PAD_M4", kMetal},
    {"ZO_MLX_GEMMA4_VERIFY_QMM_LM_HEAD", kNotBuilt},
    {"ZO_MLX_EXACT_LM_HEAD_WINDOW_INVARIANT", kMetal},
    {"ZO_MLX_QWEN_PREFILL_EVAL_KV_ONLY", kMetal},
    {"ZO_MLX_MTP_GDN_TGY", kMetal},
    {"ZO_MLX_QWEN_COMPILED_GATED_DELTA_PREFILL", kMetal},
    {"ZO_MLX_QWEN_GATED_DELTA_DECODE_METAL", kMetal},
    {"ZO_MLX_QWEN_GATED_DELTA_PREFILL_CONTIGUOUS", kMetal},
    {"ZO_MLX_QWEN_GATED_DELTA_PREFILL_MLX", kMetal},
    {"ZO_MLX_QWEN_GATED_DELTA_PREFILL_TILE_512", kMetal},
    {"ZO_MLX_QWEN_GD_PREFILL_CHUNKWISE", kMetal},
    {"ZO_MLX_QWEN_PREFILL_INTERMEDIATE_ASYNC_EVAL", kMetal},
    {"ZO_MLX_QWEN_PREFILL_LAZY_INTERMEDIATE", kMetal},
};

}  // namespace

std::span<const InertSwitch> inert_switches() { return kInert; }

std::vector<std::string> inert_switch_warnings() {
  std::vector<std::string> lines;
  for (const InertSwitch& s : kInert) {
    // Tests presence and not the value, so a switch set to "0" or to an empty string is still
    // reported.
    if (!base::env_var(s.variable)) continue;
    std::string line = std::string(s.variable) + " has no effect on the CPU runtime";
    if (s.reason == InertReason::kNotBuilt) line += ": its route is not supported yet";
    lines.push_back(std::move(line));
  }
  return lines;
}

void warn_inert_switches_once() {
  // The flag is shared by all callers, and concurrent first calls wait until the logging is done.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const std::string& line : inert_switch_warnings()) ZO_WARN(kInertLogTarget, "{}", line);
  });
}

}  // namespace zo::model::fastpath
