/*
 * Keeps per-thread values in thread_local variables that scope objects overwrite on construction
 * and put back on destruction. The free functions read the calling thread's current value, so a
 * thread started inside a scope begins with the empty state. Nested scopes must end in reverse
 * order, because each destructor writes back what it found.
 */
#include "model/fastpath/thread_scopes.h"

#include <array>

#include "model/fastpath/switches.h"

namespace zo::model::fastpath {
namespace {

thread_local std::optional<bool> t_exact;
thread_local std::array<bool, kThreadFlagCount> t_flags{};
thread_local std::optional<std::uint32_t> t_dense_long_mt_layer;
thread_local std::optional<std::pair<std::uint32_t, std::uint32_t>> t_dense_long_mt_f32_range;

}  // namespace

std::optional<bool> qwen_linear_mtp_exact_scope() { return t_exact; }

bool qwen_linear_mtp_exact_active() {
  // A scope holding false wins even when the environment switch is on; a scope holding nullopt
  // falls through to the switch.
  if (t_exact) return *t_exact;
  return qwen_linear_mtp_exact_env_override().value_or(false);
}

ScopedQwenLinearMtpExact::ScopedQwenLinearMtpExact(std::optional<bool> value) : previous_(t_exact) { t_exact = value; }
ScopedQwenLinearMtpExact::~ScopedQwenLinearMtpExact() { t_exact = previous_; }

bool thread_flag(ThreadFlag flag) { return t_flags[static_cast<int>(flag)]; }

// previous_ is read in the initializer list, before the body overwrites the slot, so it holds the
// outer value.
ScopedThreadFlag::ScopedThreadFlag(ThreadFlag flag, bool value) : flag_(flag), previous_(thread_flag(flag)) {
  t_flags[static_cast<int>(flag)] = value;
}
ScopedThreadFlag::~ScopedThreadFlag() { t_flags[static_cast<int>(flag_)] = previous_; }

std::optional<std::uint32_t> dense_long_mt_layer_scope() { return t_dense_long_mt_layer; }
std::optional<std::pair<std::uint32_t, std::uint32_t>> dense_long_mt_f32_range_scope() {
  return t_dense_long_mt_f32_range;
}

ScopedDenseLongMtLayer::ScopedDenseLongMtLayer(std::optional<std::uint32_t> layer) : previous_(t_dense_long_mt_layer) {
  t_dense_long_mt_layer = layer;
}
ScopedDenseLongMtLayer::~ScopedDenseLongMtLayer() { t_dense_long_mt_layer = previous_; }

ScopedDenseLongMtF32Range::ScopedDenseLongMtF32Range(std::optional<std::pair<std::uint32_t, std::uint32_t>> range)
    : previous_(t_dense_long_mt_f32_range) {
  t_dense_long_mt_f32_range = range;
}
ScopedDenseLongMtF32Range::~ScopedDenseLongMtF32Range() { t_dense_long_mt_f32_range = previous_; }

}  // namespace zo::model::fastpath
