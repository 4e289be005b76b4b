// The host snapshot: Apple-silicon generation and macOS version, probed once per process.
//
// The probe asks the operating system's query programs (`sysctl`, then `/usr/sbin/sysctl`, then
// `/usr/bin/sw_vers` for the version) through bounded child processes. On a host where they are
// missing or answer something else (Linux: `sysctl` exists but knows no such keys) every field
// stays empty and both neural-accelerator flags are off. The probe logs one info event
// ("detected Apple Silicon Neural Accelerator policy snapshot") and otherwise prints nothing.
//
//   const HardwareCapabilities& hw = hardware_capabilities();   // probes on first use only
//   if (hw.neural_accelerator_active()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::model::hardware {

struct HardwareCapabilities {
  std::optional<std::uint32_t> silicon_generation;  // N of an "Apple M" N chip
  std::optional<std::uint32_t> macos_major;
  std::optional<std::uint32_t> macos_minor;
  bool has_neural_accelerator = false;  // silicon generation known and above 4
  bool macos_supports_na = false;       // macOS known and at least 26.2

  bool neural_accelerator_active() const { return has_neural_accelerator && macos_supports_na; }
  bool operator==(const HardwareCapabilities&) const = default;
};

// The programs the probe runs; tests point them at fake scripts.
struct ProbeCommands {
  std::string sysctl = "sysctl";  // looked up on the search path
  std::string sysctl_fallback = "/usr/sbin/sysctl";
  std::string sw_vers = "/usr/bin/sw_vers";
  std::optional<std::string> search_path;  // PATH for the lookup; ours when unset
  // Per query; a slower query counts as failed. Every child process the engine starts gets a
  // bounded wait and is reaped, so a hung system tool cannot stall the first model load.
  std::chrono::milliseconds timeout{5000};
};

// Runs `program` (a bare name looked up on the search path, or a path) with `args`, stdin
// closed, stdout and stderr captured; waits at most `timeout` (then stops it). Returns stdout
// stripped of Unicode white space, or nullopt when the program cannot start, does not exit with
// code 0 in time, prints text that is not UTF-8, or prints only white space.
std::optional<std::string> command_stdout(std::string_view program, const std::vector<std::string>& args);
std::optional<std::string> command_stdout(std::string_view program, const std::vector<std::string>& args,
                                          const ProbeCommands& commands);

// The digits right after a leading "Apple M" of the stripped brand text (longer than seven
// characters), as an unsigned 32-bit integer; nullopt otherwise.
std::optional<std::uint32_t> parse_silicon_generation(std::string_view brand);
// Major and minor of a dotted version ("26.2.1" -> 26, 2); each nullopt when missing or not a
// number by the integer rule.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_macos_version(std::string_view version);
// The snapshot for the two probe answers (derived flags included).
HardwareCapabilities capabilities_from(std::optional<std::string_view> brand, std::optional<std::string_view> version);

// Probes the host (at most five child processes) and logs the snapshot.
HardwareCapabilities detect_hardware();
HardwareCapabilities detect_hardware(const ProbeCommands& commands);

// The process-wide snapshot: detect_hardware() on the first call, the stored value afterwards.
const HardwareCapabilities& hardware_capabilities();

}  // namespace zo::model::hardware
