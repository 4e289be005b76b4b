// Per-thread scopes of the fast-path module: values that a forward pass or a speculative step
// sets for the work it runs on its own thread and restores afterwards, and that the layer code
// deep inside reads. Each scope starts empty (unset / false / none) on every thread.
//
//   {
//     ScopedQwenLinearMtpExact exact(true);     // this thread's verify runs exact projections
//     ScopedThreadFlag verify(ThreadFlag::kQwenLinearMtpTargetVerify, true);
//     run_verify();                             // reads qwen_linear_mtp_exact_active()
//   }                                           // both restored, also on an exception
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zo::model::fastpath {

// Tri-state exact scope of Qwen linear-attention MTP: unset, or exact on/off for this thread.
std::optional<bool> qwen_linear_mtp_exact_scope();
// The scope when set, else the optional switch ZO_MLX_QWEN_LINEAR_MTP_EXACT (none = not exact).
bool qwen_linear_mtp_exact_active();

class ScopedQwenLinearMtpExact {
 public:
  explicit ScopedQwenLinearMtpExact(std::optional<bool> value);
  ~ScopedQwenLinearMtpExact();
  ScopedQwenLinearMtpExact(const ScopedQwenLinearMtpExact&) = delete;
  ScopedQwenLinearMtpExact& operator=(const ScopedQwenLinearMtpExact&) = delete;

 private:
  std::optional<bool> previous_;
};

// Boolean scopes.
enum class ThreadFlag : std::uint8_t {
  kQwenLinearMtpTargetVerify,      // the target model is verifying a draft window
  kQwenLinearMtpRelaxedSession,    // relaxed MTP verification session
  kQwenLinearMtpWholeVerifyTrace,  // a compiled verify body runs; nested layers skip their own
  kMoeMtBf16Identity,              // multi-token expert work keeps the bf16 identity path
};
inline constexpr int kThreadFlagCount = 4;

bool thread_flag(ThreadFlag flag);

class ScopedThreadFlag {
 public:
  ScopedThreadFlag(ThreadFlag flag, bool value);
  ~ScopedThreadFlag();
  ScopedThreadFlag(const ScopedThreadFlag&) = delete;
  ScopedThreadFlag& operator=(const ScopedThreadFlag&) = delete;

 private:
  ThreadFlag flag_;
  bool previous_;
};

// Dense long multi-token forwards: the layer being run, and the band of layers (first, count)
// that keeps float32 precision.
std::optional<std::uint32_t> dense_long_mt_layer_scope();
std::optional<std::pair<std::uint32_t, std::uint32_t>> dense_long_mt_f32_range_scope();

class ScopedDenseLongMtLayer {
 public:
  explicit ScopedDenseLongMtLayer(std::optional<std::uint32_t> layer);
  ~ScopedDenseLongMtLayer();
  ScopedDenseLongMtLayer(const ScopedDenseLongMtLayer&) = delete;
  ScopedDenseLongMtLayer& operator=(const ScopedDenseLongMtLayer&) = delete;

 private:
  std::optional<std::uint32_t> previous_;
};

class ScopedDenseLongMtF32Range {
 public:
  explicit ScopedDenseLongMtF32Range(std::optional<std::pair<std::uint32_t, std::uint32_t>> range);
  ~ScopedDenseLongMtF32Range();
  ScopedDenseLongMtF32Range(const ScopedDenseLongMtF32Range&) = delete;
  ScopedDenseLongMtF32Range& operator=(const ScopedDenseLongMtF32Range&) = delete;

 private:
  std::optional<std::pair<std::uint32_t, std::uint32_t>> previous_;
};

}  // namespace zo::model::fastpath
