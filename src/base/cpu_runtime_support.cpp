/*
 * Decides which processor features the CPU runtime requires and which of them are absent. The
 * probe reads a processor description, collects its flag words into a set and looks up each
 * required name there. Both parsers share one line walker, which their callbacks stop at the first
 * line carrying the wanted key.
 */
#include "base/cpu_runtime_support.h"

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace zo::base {
namespace {

constexpr const char* kCpuinfoPath = "/proc/cpuinfo";

// Calls `fn(key, value)` for each "key : value" line, both trimmed, until it returns true.
template <typename Fn>
void for_each_field(std::string_view cpuinfo, Fn fn) {
  while (!cpuinfo.empty()) {
    const size_t nl = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, nl);
    // Without a final newline the rest becomes empty, which ends the loop after this last line.
    cpuinfo = nl == std::string_view::npos ? std::string_view{} : cpuinfo.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (fn(trim_unicode_white_space(line.substr(0, colon)), trim_unicode_white_space(line.substr(colon + 1)))) return;
  }
}

}  // namespace

std::set<std::string> parse_cpuinfo_flags(std::string_view cpuinfo) {
  std::set<std::string> out;
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key != "flags") return false;
    size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && is_ascii_white_space(value[i])) ++i;
      const size_t start = i;
      while (i < value.size() && !is_ascii_white_space(value[i])) ++i;
      if (i > start) out.emplace(value.substr(start, i - start));
    }
    // Stops even when the value is blank, so a later processor's flags are never merged in.
    return true;
  });
  return out;
}

std::optional<std::string> parse_cpuinfo_model_name(std::string_view cpuinfo) {
  std::optional<std::string> out;
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key != "model name") return false;
    if (!value.empty()) out = std::string(value);
    return true;
  });
  return out;
}

CpuRuntimeSupport cpu_runtime_support_for(std::string_view arch, const std::set<std::string>& flags) {
  CpuRuntimeSupport out;
  // Any other architecture keeps an empty requirement list and is therefore ready whatever its
  // flags are.
  if (arch == "x86_64") out.required = {"AVX2", "FMA", "F16C"};
  for (const std::string& feature : out.required) {
    // Required names are upper case but flag words are lower case, so "AVX2" is looked up as
    // "avx2".
    if (!flags.contains(ascii_lowercase(feature))) out.missing.push_back(feature);
  }
  return out;
}

std::string feature_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, index 1 is preceded by ", " and index 2 by " and ".
    if (i) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

std::optional<std::string> read_cpuinfo() {
  // Reads the variable uncached and as raw bytes, so the path follows the current setting and need
  // not be UTF-8.
  const std::string path = env_bytes_now("ZO_HOST_CPUINFO").value_or(kCpuinfoPath);
  auto text = read_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<CpuRuntimeSupport> probe_cpu_runtime_support() {
#if defined(__APPLE__)
  return std::nullopt;
#elif defined(__x86_64__)
  const std::optional<std::string> cpuinfo = read_cpuinfo();
  return cpu_runtime_support_for("x86_64", cpuinfo ? parse_cpuinfo_flags(*cpuinfo) : std::set<std::string>());
#else
  return cpu_runtime_support_for("aarch64", {});
#endif
}

}  // namespace zo::base
