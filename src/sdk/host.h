// Host gate and host probes: which chip and OS version this machine has, whether the native
// backend may run on it, and the HostReport carried in every runtime report.
//
// The probes run the macOS system programs (sysctl, system_profiler, sw_vers) once per process
// and keep the result, failures included. On other systems those programs are missing or
// answer differently, so the probes fail, the host is reported unsupported and the native
// backend is refused unless ZO_ALLOW_UNSUPPORTED_HOST is on. The report names the OS and
// processor architecture the engine was built for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

// Either the trimmed, non-empty standard output or the reason the program gave none.
struct CommandOutput {
  std::optional<std::string> stdout_text;
  std::optional<std::string> reason;
};

HostReport runtime_host_report();
HostSupport classify_host(const std::optional<std::string>& chip, const std::optional<std::string>& macos_version);
// ZO_ALLOW_UNSUPPORTED_HOST, read on every call: "1", "true", "yes", "on" (trimmed, any case).
bool unsupported_host_override_enabled();
// "Apple M3 Max" -> 3, "Apple M10 Ultra" -> 10; none for anything else.
std::optional<std::uint32_t> parse_apple_m_series_generation(std::string_view text);
// The device architecture text that a batched-decode certification file quotes as
// `device_architecture`; none when the array library gives none.
std::optional<std::string> device_architecture();

// The process-wide detections (probed on first use; concurrent callers wait for the probe).
const SocDetection& detect_soc();
const MacosVersionDetection& detect_macos_version();
// The probes themselves, uncached (tests run them against fake programs on PATH).
SocDetection probe_soc();
MacosVersionDetection probe_macos_version();

CommandOutput command_stdout_with_reason(const std::string& program, const std::vector<std::string>& args);
// The bytes as UTF-8 trimmed of white space; none when not UTF-8 or empty after trimming.
std::optional<std::string> decode_non_empty(std::string_view bytes);

}  // namespace zo::sdk
