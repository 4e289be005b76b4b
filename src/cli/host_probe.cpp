/*
 * Builds a JSON description of the machine by running small system programs and reading their text
 * output. probe_host drives the work: it gets text from command_stdout, gives it to a parser that
 * answers nullopt when the text does not fit, and turns to a fallback source while a value is
 * still empty. The order inside probe_host matters, since the core summary has to be read before
 * the counts that fall back to it, and the /proc and uname() steps come last so that they fill
 * gaps only. No state is kept between calls.
 */
#include "cli/host_probe.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/toolkit.h"

namespace zo::cli {

using environment_probe::command_stdout;

namespace {

using base::json::Value;

// Searched for in two reports: in the hardware report it leads the CPU summary, in the display
// report the GPU core count.
constexpr std::string_view kCoreLine = "Total Number of Cores:";

// The output's lines, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive the result.
  std::vector<std::string_view> out = split_lines(text);
  // Report lines are indented, and removing that indent is what lets callers match a label with
  // starts_with.
  for (std::string_view& line : out) line = base::trim_unicode_white_space(line);
  return out;
}

// Splits at runs of ASCII white space, so " 64  GB " gives "64" and "GB" and never an empty word.
// The words are views into text.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::is_ascii_white_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !base::is_ascii_white_space(text[i])) ++i;
    // Trailing white space leaves start and i both at the end; without this test it would add an
    // empty word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// "Super Core" becomes "super_core". Names that differ only in ASCII case share a key, so the
// later one set in the types object takes that key.
std::string core_key(std::string_view name) {
  std::string key = base::ascii_lowercase(name);
  for (char& c : key) {
    if (c == ' ') c = '_';
  }
  return key;
}

// Runs b only when a gave no answer, be it through a failed start, a timeout, a bad exit status or
// blank output. Callers pass the bare program name first and an absolute path second.
std::optional<std::string> first_answer(const std::string& a, const std::string& b,
                                        const std::vector<std::string>& args) {
  if (auto out = command_stdout(a, args)) return out;
  return command_stdout(b, args);
}

// An unanswered fact stays in the report as null instead of losing its key.
Value count_or_null(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(); }
Value text_or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// Linux keeps the facts the macOS programs answer in /proc and uname().
std::optional<std::uint64_t> linux_mem_total_bytes() {
  auto text = base::read_file("/proc/meminfo");
  if (!text.ok()) return std::nullopt;
  for (std::string_view line : trimmed_lines(*text)) {
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:" is nine characters long. "MemTotal:  16384 kB" leaves the words "16384" and
    // "kB", which give 16384 * 1024 = 16777216 bytes.
    std::vector<std::string_view> w = words(line.substr(9));
    if (w.size() == 2 && w[1] == "kB") {
      // The bound is tested before multiplying because an unsigned product would wrap round
      // silently to a wrong size.
      if (auto kib = parse_probe_count(w[0]); kib && *kib <= UINT64_MAX / 1024) return *kib * 1024;
    }
  }
  return std::nullopt;
}

// Counts distinct (package, core) pairs, so hardware threads that repeat a pair count once: two
// packages with core ids 0 and 1 each give 4, however many logical processors are listed.
std::optional<std::uint64_t> linux_physical_cores() {
  auto text = base::read_file("/proc/cpuinfo");
  if (!text.ok()) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  std::string package, core;
  for (std::string_view line : trimmed_lines(*text)) {
    // Takes the text after the first colon of a line that starts with the key; "core id : 3" gives
    // "3".
    auto value_of = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      return std::string(base::trim_unicode_white_space(line.substr(colon + 1)));
    };
    if (auto v = value_of("physical id")) package = *v;
    if (auto v = value_of("core id")) core = *v;
    // A blank line ends one processor's block. Both values are cleared after storing, so the next
    // block cannot inherit them.
    if (line.empty() && !core.empty()) {
      cores.emplace(package, core);
      package.clear();
      core.clear();
    }
  }
  // An empty set means that no core ids were found, which is an unknown count and not a count of
  // zero.
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

}  // namespace

std::optional<std::string> environment_probe::command_stdout(const std::string& program,
                                                             const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // System queries answer at once; one that hangs is stopped and counts as no answer.
  auto out = base::run(argv, {}, std::chrono::seconds(30));
  // Output of a program that failed or was stopped is dropped even if it printed something.
  if (!out.ok() || out->timed_out || !out->status.success()) return std::nullopt;
  if (!base::is_valid_utf8(out->stdout_data)) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_white_space(out->stdout_data);
  // Blank output counts as no answer, which lets first_answer go on to its second program.
  if (trimmed.empty()) return std::nullopt;
  // Copied because trimmed is a view into out, which ends with this function.
  return std::string(trimmed);
}

std::optional<std::uint64_t> parse_probe_count(std::string_view text) { return base::parse_uint(text); }

std::optional<std::string> parse_cpu_core_summary(std::string_view hardware) {
  for (std::string_view line : trimmed_lines(hardware)) {
    if (line.size() >= kCoreLine.size() && line.starts_with(kCoreLine)) {
      // A label with nothing after it gives an empty string, not nullopt, so callers must expect a
      // summary without words.
      return std::string(base::trim_unicode_white_space(line.substr(kCoreLine.size())));
    }
  }
  return std::nullopt;
}

// For "12 (8 Performance and 4 Efficiency)" the inner text has " and " at index 13, so the first
// piece is "8 Performance" and the next starts at 18 with "4 Efficiency". A summary without a
// bracket pair gives an empty list.
std::vector<std::pair<std::string, std::uint64_t>> parse_cpu_core_types(std::string_view summary) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  size_t open = summary.find('(');
  if (open == std::string_view::npos) return out;
  size_t close = summary.find(')', open + 1);
  if (close == std::string_view::npos) return out;
  std::string_view inner = summary.substr(open + 1, close - open - 1);
  size_t start = 0;
  while (start <= inner.size()) {
    size_t end = inner.find(" and ", start);
    std::string_view kind_text =
        inner.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::vector<std::string_view> w = words(kind_text);
    // A piece needs a count and at least one name word. One that does not fit is skipped and the
    // others are kept.
    if (w.size() >= 2) {
      if (auto count = parse_probe_count(w[0])) {
        std::string name;
        for (size_t i = 1; i < w.size(); ++i) {
          if (i > 1) name += ' ';
          name += w[i];
        }
        out.emplace_back(name, *count);
      }
    }
    if (end == std::string_view::npos) break;
    // Steps over the five characters of " and ".
    start = end + 5;
  }
  return out;
}

// The first "Memory:" line decides: if it cannot be read, later ones are not tried. "Memory: 64
// GB" gives 64 * 2^30 = 68719476736, as GB and GiB are both taken as binary units.
std::optional<std::uint64_t> parse_memory_line(std::string_view hardware) {
  for (std::string_view line : trimmed_lines(hardware)) {
    if (!line.starts_with("Memory:")) continue;
    std::vector<std::string_view> w = words(line.substr(7));
    if (w.size() < 2) return std::nullopt;
    std::optional<std::uint64_t> n = parse_probe_count(w[0]);
    if (!n) return std::nullopt;
    std::string unit = base::ascii_lowercase(w[1]);
    std::uint64_t scale = 0;
    if (unit == "gb" || unit == "gib") scale = 1ull << 30;
    if (unit == "mb" || unit == "mib") scale = 1ull << 20;
    // Zero marks an unknown unit and has to be tested first, because the overflow bound divides by
    // scale.
    if (scale == 0 || *n > UINT64_MAX / scale) return std::nullopt;
    return *n * scale;
  }
  return std::nullopt;
}

Value probe_host() {
  // Fetched once and used twice, for the memory fallback and for the core summary.
  std::optional<std::string> hardware = command_stdout("system_profiler", {"SPHardwareDataType"});
  std::optional<std::string> os_version = first_answer("sw_vers", "/usr/bin/sw_vers", {"-productVersion"});
  std::optional<std::string> os_build = first_answer("sw_vers", "/usr/bin/sw_vers", {"-buildVersion"});
  std::optional<std::uint64_t> ram;
  if (auto v = first_answer("sysctl", "/usr/sbin/sysctl", {"-n", "hw.memsize"})) ram = parse_probe_count(*v);
  if (!ram && hardware) ram = parse_memory_line(*hardware);

  std::optional<std::string> summary = hardware ? parse_cpu_core_summary(*hardware) : std::nullopt;
  std::optional<std::uint64_t> physical, logical, performance, efficiency;
  if (auto v = command_stdout("sysctl", {"-n", "hw.physicalcpu"})) physical = parse_probe_count(*v);
  // The summary starts with the total, so "12 (8 Performance and 4 Efficiency)" gives 12 here.
  if (!physical && summary) {
    std::vector<std::string_view> w = words(*summary);
    if (!w.empty()) physical = parse_probe_count(w[0]);
  }
  if (auto v = command_stdout("sysctl", {"-n", "hw.logicalcpu"})) logical = parse_probe_count(*v);

  Value types = Value::object();
  for (const char* level : {"0", "1", "2", "3"}) {
    std::string prefix = std::string("hw.perflevel") + level;
    std::optional<std::string> name = command_stdout("sysctl", {"-n", prefix + ".name"});
    // A level without a name is skipped and the next one is still asked.
    if (!name) continue;
    std::optional<std::uint64_t> count;
    if (auto v = command_stdout("sysctl", {"-n", prefix + ".physicalcpu"})) count = parse_probe_count(*v);
    std::string lower = base::ascii_lowercase(*name);
    if (lower.find("performance") != std::string::npos) {
      performance = count;
    } else if (lower.find("efficiency") != std::string::npos) {
      efficiency = count;
    }
    if (count) types.set(core_key(*name), *count);
  }
  // The summary is used only when no level gave a count, so the types object never mixes the two
  // sources.
  if (types.members().empty() && summary) {
    for (const auto& [name, count] : parse_cpu_core_types(*summary)) {
      types.set(core_key(name), count);
      std::string lower = base::ascii_lowercase(name);
      if (!performance && lower.find("performance") != std::string::npos) {
        performance = count;
      } else if (!efficiency && lower.find("efficiency") != std::string::npos) {
        efficiency = count;
      }
    }
  }
  std::optional<std::uint64_t> gpu;
  if (auto displays = command_stdout("system_profiler", {"SPDisplaysDataType"})) {
    for (std::string_view line : trimmed_lines(*displays)) {
      if (line.size() >= kCoreLine.size() && line.starts_with(kCoreLine)) {
        // The first matching line settles the GPU count, even if its number cannot be parsed and
        // the result stays null.
        gpu = parse_probe_count(base::trim_unicode_white_space(line.substr(kCoreLine.size())));
        break;
      }
    }
  }

  // Where the macOS programs gave nothing, the host layer answers the same facts from /proc
  // and uname(), and the report names the OS and architecture this build runs on rather than
  // fixed macOS/Apple-silicon words (the design's host layer).
  struct utsname uts;
  // The fields of uts are filled only when uname() succeeds, so each read of them depends on this
  // flag.
  bool have_uts = ::uname(&uts) == 0;
  if (!os_version && have_uts) os_version = std::string(uts.release);
  if (!os_build && have_uts) os_build = std::string(uts.version);
  if (!ram) ram = linux_mem_total_bytes();
  if (!logical) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf() answers -1 when it cannot tell; cast to unsigned, that would become a huge count.
    if (n > 0) logical = static_cast<std::uint64_t>(n);
  }
  if (!physical) physical = linux_physical_cores();

  Value cpu = Value::object();
  cpu.set("physical", count_or_null(physical));
  cpu.set("logical", count_or_null(logical));
  cpu.set("performance", count_or_null(performance));
  cpu.set("efficiency", count_or_null(efficiency));
  cpu.set("summary", text_or_null(summary));
  cpu.set("types", std::move(types));
  Value host = Value::object();
#if defined(__APPLE__)
  host.set("os", "macos");
#else
  host.set("os", "linux");
#endif
#if defined(__aarch64__)
  host.set("arch", "aarch64");
#else
  host.set("arch", "x86_64");
#endif
  host.set("os_version", text_or_null(os_version));
  host.set("os_build", text_or_null(os_build));
  host.set("ram_bytes", count_or_null(ram));
  // Whole GiB, rounded down: 16384000000 bytes are about 15.26 GiB and are reported as 15.
  host.set("ram_gib", ram ? Value(*ram / (1ull << 30)) : Value());
  host.set("cpu_cores", std::move(cpu));
  host.set("gpu_cores", count_or_null(gpu));
  return host;
}

}  // namespace zo::cli
