// Host gate and host probes: which chip and OS version this machine has, whether the native
// backend may run on it, and the HostReport carried in every runtime report.
//
// The probes ask the macOS system programs (sysctl, system_profiler, sw_vers) first, once per
// process, and keep the result, failures included. Where those programs give nothing, the
// Linux sources answer: the processor's "model name" in /proc/cpuinfo and the kernel release
// from uname(); a failure is reported only when neither gave the value.
//
// Which rule admits the host follows the array runtime the engine executes on. On the CPU
// array runtime (every system but macOS) the host is supported when the processor has the
// features that runtime's kernels need (base/cpu_runtime_support.h: AVX2, FMA and F16C on
// x86-64), the same check the doctor reports; elsewhere it needs an Apple M2 or newer on macOS
// 26 or later (classify_host). An unsupported host is refused unless ZO_ALLOW_UNSUPPORTED_HOST
// is on. The report names the OS and processor architecture the engine was built for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cpu_runtime_support.h"

namespace zo::sdk {

struct HostReport {
  std::string os;
  std::string arch;
  std::optional<std::string> detected_soc;
  bool supported_mlx_runtime = false;
  bool unsupported_host_override_active = false;
  std::optional<std::string> detection_error;
  friend bool operator==(const HostReport&, const HostReport&) = default;
};

// Exactly one of the two members is present.
struct SocDetection {
  std::optional<std::string> chip;
  std::optional<std::string> failure;
};
struct MacosVersionDetection {
  std::optional<std::string> version;
  std::optional<std::string> failure;
};

struct HostSupport {
  bool supported = false;
  std::string text;  // the chip when supported, else the reason shown to the user
  // What the rule asks of a host, for the refusal: "macOS 26 or later on Apple M2 or newer".
  std::string requirement;
};

inline constexpr std::string_view kMacHostRequirement = "macOS 26 or later on Apple M2 or newer";

// Either the trimmed, non-empty standard output or the reason the program gave none.
struct CommandOutput {
  std::optional<std::string> stdout_text;
  std::optional<std::string> reason;
};

HostReport runtime_host_report();
// The gate's verdict for this host from the cached detections: the CPU array runtime's rule
// where that runtime executes, classify_host elsewhere.
HostSupport host_support();
// The rule itself: with `cpu_runtime` (the CPU array runtime executes) supported exactly when
// no required feature is missing, the reason naming the chip and what it lacks; without it,
// classify_host of the chip and the macOS version.
HostSupport judge_host(const std::optional<base::CpuRuntimeSupport>& cpu_runtime,
                       const std::optional<std::string>& chip, const std::optional<std::string>& os_version);
// The macOS rule: an Apple M2 or newer on macOS 26 or later.
HostSupport classify_host(const std::optional<std::string>& chip, const std::optional<std::string>& macos_version);
// ZO_ALLOW_UNSUPPORTED_HOST, read on every call: "1", "true", "yes", "on" (trimmed, any case).
bool unsupported_host_override_enabled();
// "Apple M3 Max" -> 3, "Apple M10 Ultra" -> 10; none for anything else.
std::optional<std::uint32_t> parse_apple_m_series_generation(std::string_view text);

// The process-wide detections (probed on first use; concurrent callers wait for the probe).
const SocDetection& detect_soc();
const MacosVersionDetection& detect_macos_version();
// The probes themselves, uncached (tests run them against fake programs on PATH and a fake
// processor description in ZO_HOST_CPUINFO). Each warns once when no source gave the value.
SocDetection probe_soc();
MacosVersionDetection probe_macos_version();

CommandOutput command_stdout_with_reason(const std::string& program, const std::vector<std::string>& args);
// The bytes as UTF-8 trimmed of white space; none when not UTF-8 or empty after trimming.
std::optional<std::string> decode_non_empty(std::string_view bytes);

}  // namespace zo::sdk
