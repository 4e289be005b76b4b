/*
 * Turns the text answers of a few system query programs into one HardwareCapabilities value.
 * detect_hardware gathers a brand text and a version text through command_stdout,
 * capabilities_from parses them and derives the two flags, and hardware_capabilities keeps one
 * result for the process. A failed step travels as an empty optional, not as an error, so callers
 * see missing fields and false flags. The parsing functions start no process and work on plain
 * strings.
 */
#include "model/hardware/hardware.h"

#include <mutex>
#include <tuple>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "model/fastpath/parse.h"

namespace zo::model::hardware {
namespace {

constexpr const char* kLogTarget = "vi_vazare_rur";

}  // namespace

std::optional<std::string> command_stdout(std::string_view program, const std::vector<std::string>& args) {
  return command_stdout(program, args, ProbeCommands{});
}

std::optional<std::string> command_stdout(std::string_view program, const std::vector<std::string>& args,
                                          const ProbeCommands& commands) {
  std::vector<std::string> argv;
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  opts.new_process_group = true;  // a helper it leaves behind is stopped with it
  if (commands.search_path) opts.env_set["PATH"] = *commands.search_path;
  const auto out = base::run(argv, opts, commands.timeout);
  // ok() must be tested first, because the other operands dereference the result. Output printed
  // before a non-zero exit is dropped too.
  if (!out.ok() || out->timed_out || !out->status.success()) return std::nullopt;
  if (!base::is_valid_utf8(out->stdout_data)) return std::nullopt;
  const std::string_view text = base::trim_unicode_white_space(out->stdout_data);
  if (text.empty()) return std::nullopt;
  // The view points into out's buffer, which dies on return, hence the copy.
  return std::string(text);
}

std::optional<std::uint32_t> parse_silicon_generation(std::string_view brand) {
  brand = base::trim_unicode_white_space(brand);
  constexpr std::string_view kPrefix = "Apple M";
  // The <= also turns away a bare "Apple M", so at least one character follows the prefix from
  // here on.
  if (brand.size() <= kPrefix.size() || brand.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t end = kPrefix.size();
  while (end < brand.size() && brand[end] >= '0' && brand[end] <= '9') ++end;
  // For "Apple M12 Ultra" the scan goes from index 7 to 9 and passes on "12".
  return fastpath::parse_u32_digits(brand.substr(kPrefix.size(), end - kPrefix.size()));
}

std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_macos_version(std::string_view version) {
  version = base::trim_unicode_white_space(version);
  const auto dot = version.find('.');
  // Without a dot, npos makes this the whole text, so "27" is all major.
  const std::string_view major = version.substr(0, dot);
  std::optional<std::uint32_t> minor;
  if (dot != std::string_view::npos) {
    const std::string_view rest = version.substr(dot + 1);
    minor = fastpath::parse_u32_digits(rest.substr(0, rest.find('.')));
  }
  return {fastpath::parse_u32_digits(major), minor};
}

HardwareCapabilities capabilities_from(std::optional<std::string_view> brand, std::optional<std::string_view> version) {
  HardwareCapabilities hw;
  if (brand) hw.silicon_generation = parse_silicon_generation(*brand);
  if (version) std::tie(hw.macos_major, hw.macos_minor) = parse_macos_version(*version);
  hw.has_neural_accelerator = hw.silicon_generation.has_value() && *hw.silicon_generation > 4;
  // A missing minor counts as 0: "26" fails, "26.2" passes, and 27 passes with whatever minor.
  hw.macos_supports_na =
      hw.macos_major.has_value() && (*hw.macos_major > 26 || (*hw.macos_major == 26 && hw.macos_minor.value_or(0) > 1));
  return hw;
}

HardwareCapabilities detect_hardware() { return detect_hardware(ProbeCommands{}); }

HardwareCapabilities detect_hardware(const ProbeCommands& commands) {
  // The fallback is tried per key, so two keys cost up to four processes and sw_vers makes five.
  auto ask_sysctl = [&](const char* key) {
    auto answer = command_stdout(commands.sysctl, {"-n", key}, commands);
    if (!answer) answer = command_stdout(commands.sysctl_fallback, {"-n", key}, commands);
    return answer;
  };
  const auto brand = ask_sysctl("machdep.cpu.brand_string");
  auto version = ask_sysctl("kern.osproductversion");
  // Only an absent answer leads here; a version text that came back but does not parse is not
  // asked for again.
  if (!version) version = command_stdout(commands.sw_vers, {"-productVersion"}, commands);

  const HardwareCapabilities hw = capabilities_from(brand, version);
  ZO_INFO(kLogTarget,
          "detected Apple Silicon Neural Accelerator policy snapshot target=vi_vazare_rur silicon_generation={} "
          "macos_major={} "
          "macos_minor={} has_neural_accelerator={} macos_supports_na={} neural_accelerator_active={}",
          base::debug_optional(hw.silicon_generation), base::debug_optional(hw.macos_major),
          base::debug_optional(hw.macos_minor), hw.has_neural_accelerator, hw.macos_supports_na,
          hw.neural_accelerator_active());
  return hw;
}

const HardwareCapabilities& hardware_capabilities() {
  // A function-local static: concurrent first callers wait for the one probe.
  static const HardwareCapabilities snapshot = detect_hardware();
  return snapshot;
}

}  // namespace zo::model::hardware
