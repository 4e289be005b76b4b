/*
 * Finds out the chip and OS version of the machine, judges whether the native backend may run, and
 * gathers both into a report. Each probe walks a chain of sources, external programs first and
 * system files or uname last, and stops at the first usable answer. The detect functions cache the
 * probe results, host_support passes them to judge_host, and runtime_host_report adds the names,
 * the override switch and the failure reasons. The judging functions work on their arguments
 * alone, so they can be tried with any chip and version.
 */
#include "sdk/host.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/cpu_runtime_support.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "core/engine/workload_hints.h"

namespace zo::sdk {
namespace {

std::string build_os() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  std::string os = u.sysname;
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return os == "darwin" ? "macos" : os;
}

std::string build_arch() {
#if defined(__x86_64__)
  // Fixed when the code is built, so 64-bit Arm reads "aarch64" even on macOS, where uname says
  // "arm64".
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname u {};
  return uname(&u) == 0 ? std::string(u.machine) : "unknown";
#endif
}

// The kernel release, Linux's answer where sw_vers gives none; none on failure or when blank.
// Never on macOS, whose kernel release is not its product version.
std::optional<std::string> uname_release() {
#if defined(__APPLE__)
  return std::nullopt;
#else
  struct utsname u {};
  if (uname(&u) != 0) return std::nullopt;
  std::string_view release = base::trim_unicode_white_space(u.release);
  if (release.empty()) return std::nullopt;
  // Copies the text, since the trimmed view points into the local u.
  return std::string(release);
#endif
}

// Major version: the text up to its first '.', an optional '+' and at least one digit.
std::optional<std::uint32_t> parse_major(std::string_view version) {
  // Without a dot find gives npos and substr keeps the whole text. So "26.1" gives 26, "+27.1"
  // gives 27, and ".26" has an empty major part and gives none.
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value far from overflow however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// The match is case-sensitive, and whatever follows the digits is ignored, so "Max" or "Ultra"
// makes no difference.
std::optional<std::uint32_t> parse_apple_m_series_generation(std::string_view text) {
  text = base::trim_unicode_white_space(text);
  constexpr std::string_view kPrefix = "Apple M";
  if (text.size() <= 6 || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // Catches "Apple M" with nothing after it and names such as "Apple Max", which share the prefix
  // but have no number.
  if (n == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    // A number beyond 32 bits gives none instead of a wrapped generation, which could pass for a
    // supported one.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The chip is judged before the version, so a host that fails on its chip gets a text naming only
// the chip, whatever its macOS version. Absent and blank inputs are treated alike.
HostSupport classify_host(const std::optional<std::string>& chip, const std::optional<std::string>& macos_version) {
  const auto verdict = [](bool supported, std::string text) {
    return HostSupport{supported, std::move(text), std::string(kMacHostRequirement)};
  };
  const std::string_view c = chip ? base::trim_unicode_white_space(*chip) : std::string_view{};
  if (c.empty()) return verdict(false, "unknown Apple Silicon");
  const std::string chip_text(c);
  const auto generation = parse_apple_m_series_generation(c);
  // A chip with no readable generation, such as an Intel one, is refused in the same way as an M1.
  if (!generation || *generation <= 1) return verdict(false, chip_text);
  const std::string_view v = macos_version ? base::trim_unicode_white_space(*macos_version) : std::string_view{};
  if (v.empty()) return verdict(false, chip_text + " on unknown macOS version");
  const std::string version_text(v);
  const auto major = parse_major(base::trim_unicode_white_space(v));
  if (!major) return verdict(false, chip_text + " on unrecognized macOS version " + version_text);
  if (*major >= 26) return verdict(true, chip_text);
  return verdict(false, chip_text + " on macOS " + version_text);
}

HostSupport judge_host(const std::optional<base::CpuRuntimeSupport>& cpu_runtime,
                       const std::optional<std::string>& chip, const std::optional<std::string>& os_version) {
  // Without a CPU runtime the macOS rule decides; with one, os_version has no influence on the
  // verdict.
  if (!cpu_runtime) return classify_host(chip, os_version);
  const std::string_view c = chip ? base::trim_unicode_white_space(*chip) : std::string_view{};
  const std::string processor = c.empty() ? std::string("this processor") : std::string(c);
  // The requirement lists all the needed features, while the refusal text below lists only the
  // missing ones.
  std::string requirement = cpu_runtime->required.empty()
                                ? std::string("no extra processor features")
                                : "a processor with " + base::feature_list(cpu_runtime->required);
  if (cpu_runtime->ready()) return {true, processor, std::move(requirement)};
  return {false, processor + " without " + base::feature_list(cpu_runtime->missing), std::move(requirement)};
}

bool unsupported_host_override_enabled() {
  const std::optional<std::string> raw = base::env_var_now("ZO_ALLOW_UNSUPPORTED_HOST");
  // An unset variable means off.
  return raw && base::parse_flag(base::trim_unicode_white_space(*raw));
}

std::optional<std::string> decode_non_empty(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_white_space(bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Success needs a zero exit status and valid, non-blank UTF-8 on standard output; every other
// outcome returns a reason instead. Callers can therefore test stdout_text alone to decide whether
// to try the next source.
CommandOutput command_stdout_with_reason(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The probe waits for the program however long it runs.
  auto out = base::run(argv, {});
  if (!out.ok()) return {std::nullopt, "failed to spawn " + program + ": " + out.error().message};
  if (!out->status.success()) {
    // The reason prefers standard error and falls back to standard output. Lossy decoding is
    // enough for a message, whereas the output used as an answer must be valid UTF-8.
    std::string detail(base::trim_unicode_white_space(base::utf8_lossy(out->stderr_data)));
    if (detail.empty()) detail = std::string(base::trim_unicode_white_space(base::utf8_lossy(out->stdout_data)));
    if (detail.empty()) detail = "no diagnostic output";
    return {std::nullopt, program + " exited with " + out->status.text() + ": " + detail};
  }
  if (!base::is_valid_utf8(out->stdout_data)) return {std::nullopt, program + " stdout was not valid UTF-8"};
  const std::string_view trimmed = base::trim_unicode_white_space(out->stdout_data);
  if (trimmed.empty()) return {std::nullopt, program + " produced empty stdout"};
  return {std::string(trimmed), std::nullopt};
}

MacosVersionDetection probe_macos_version() {
  const std::vector<std::string> args{"-productVersion"};
  // The absolute path comes first, so a sw_vers elsewhere on PATH is asked only when the system
  // one gives nothing.
  CommandOutput first = command_stdout_with_reason("/usr/bin/sw_vers", args);
  if (first.stdout_text) return {first.stdout_text, std::nullopt};
  CommandOutput second = command_stdout_with_reason("sw_vers", args);
  if (second.stdout_text) return {second.stdout_text, std::nullopt};
  if (std::optional<std::string> release = uname_release()) return {std::move(release), std::nullopt};
  // The first attempt's reason is kept, so the failure of the later PATH lookup does not hide it.
  std::string reason = first.reason ? *first.reason : second.reason ? *second.reason : "sw_vers returned no output";
  ZO_WARN("zo_engine_sdk::host", "{} program=sw_vers args=-productVersion error={}",
          "zo-engine macOS version detection failed; MLX backends will refuse to start", reason);
  return {std::nullopt, std::move(reason)};
}

SocDetection probe_soc() {
  const std::vector<std::string> args{"-n", "machdep.cpu.brand_string"};
  // Here the PATH lookup comes before the absolute path, the reverse of the version probe. Any
  // non-blank answer is taken as the chip, Apple or not; judging it is left to the gate.
  CommandOutput first = command_stdout_with_reason("sysctl", args);
  if (first.stdout_text) return {first.stdout_text, std::nullopt};
  CommandOutput second = command_stdout_with_reason("/usr/sbin/sysctl", args);
  if (second.stdout_text) return {second.stdout_text, std::nullopt};
  CommandOutput profile = command_stdout_with_reason("system_profiler", {"SPDisplaysDataType"});
  if (!profile.stdout_text) profile = command_stdout_with_reason("/usr/sbin/system_profiler", {"SPDisplaysDataType"});
  if (profile.stdout_text) {
    std::string_view rest = *profile.stdout_text;
    // Walks the report line by line through views into profile, which outlives the loop.
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = base::trim_unicode_white_space(line);
      const size_t at = line.find("Chipset Model:");
      if (at == std::string_view::npos) continue;
      // 14 is the length of "Chipset Model:".
      const std::string_view candidate = base::trim_unicode_white_space(line.substr(at + 14));
      // Lines for other graphics chips are passed over, so on a machine with several the first
      // Apple M entry wins.
      if (parse_apple_m_series_generation(candidate)) return {std::string(candidate), std::nullopt};
    }
  }
  if (std::optional<std::string> cpuinfo = base::read_cpuinfo()) {
    if (std::optional<std::string> name = base::parse_cpuinfo_model_name(*cpuinfo))
      return {std::move(name), std::nullopt};
  }
  // Reports the first sysctl failure, even though later sources failed too.
  std::string reason = first.reason ? *first.reason : "sysctl returned no output";
  ZO_WARN("zo_engine_sdk::host", "{} program=sysctl args=\"-n machdep.cpu.brand_string\" error={}",
          "zo-engine host SoC detection failed; reporting detected_soc=\"unknown Apple Silicon\" (sandboxed "
          "environments often block sysctl/IOKit). MLX backends will refuse to start; llama.cpp backends still "
          "work. Override with ZO_ALLOW_UNSUPPORTED_HOST=1 for bring-up.",
          reason);
  return {std::nullopt, std::move(reason)};
}

const SocDetection& detect_soc() {
  // The static is initialized once under the language's own guard, and the returned reference
  // stays valid while the process runs normally.
  static const SocDetection detection = probe_soc();
  return detection;
}

const MacosVersionDetection& detect_macos_version() {
  static const MacosVersionDetection detection = probe_macos_version();
  return detection;
}

HostSupport host_support() {
  // The processor does not change under a running process; asked once, like the chip.
  static const std::optional<base::CpuRuntimeSupport> cpu_runtime = base::probe_cpu_runtime_support();
  return judge_host(cpu_runtime, detect_soc().chip, detect_macos_version().version);
}

HostReport runtime_host_report() {
  const SocDetection& soc = detect_soc();
  const MacosVersionDetection& macos = detect_macos_version();
  HostReport report;
  report.os = build_os();
  report.arch = build_arch();
  report.detected_soc = soc.chip;
  // This is the gate's plain verdict; an active override does not turn it to true but shows in its
  // own field.
  report.supported_mlx_runtime = host_support().supported;
  // Read afresh for each report, unlike the cached chip and version.
  report.unsupported_host_override_active = unsupported_host_override_enabled();
  // When both detections failed the reasons are joined with the chip's first, so neither is lost.
  if (soc.failure && macos.failure) {
    report.detection_error = *soc.failure + "; " + *macos.failure;
  } else if (soc.failure) {
    report.detection_error = soc.failure;
  } else if (macos.failure) {
    report.detection_error = macos.failure;
  }
  return report;
}

}  // namespace zo::sdk
