/*
 * Turns the text of host tools and /proc files into one snapshot of load figures and folds
 * snapshots into the values kept for display. LiveMetrics::tick drives it on the interface thread:
 * it copies what is already known into a SampleContext, then a detached thread runs the reader and
 * snapshot_from_readings and sends the result back over a channel. A later tick receives it and
 * calls merge, which updates the kept figures and the histories. The parsers touch no host state
 * and return an absent value for text they cannot use, so a missing source costs one figure and
 * not the sample.
 */
#include "cli/tui/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/tui/widgets.h"

namespace zo::tui {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns a view into the caller's text, not a copy. The cast to unsigned char is needed because
// std::isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on runs of white space and yields no empty tokens. The tokens are views, so the text
// behind `s` must outlive the result.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With max 255 and v 25, digit 5 passes as (255
    // - 5) / 10 is 25, and digit 6 fails as (255 - 6) / 10 is 24. `max` must be at least 9, or
    // `max - d` could wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The kB figure of one /proc/meminfo field, in bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view text, std::string_view name) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto tokens = split_ws(line);
    // The first token has to be the name plus a colon and nothing more, so a longer field name
    // that merely starts with `name` does not match.
    if (tokens.size() >= 2 && tokens[0].size() == name.size() + 1 && tokens[0].substr(0, name.size()) == name &&
        tokens[0].back() == ':') {
      auto kib = parse_unsigned(tokens[1], kU64Max);
      if (!kib) return std::nullopt;
      // Saturates instead of wrapping when the byte count does not fit. "MemTotal: 16384 kB" gives
      // 16384 * 1024 = 16777216.
      return *kib > kU64Max / 1024 ? kU64Max : *kib * 1024;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host tool's standard output, invalid UTF-8 replaced and trimmed; absent when the tool
// cannot be started, fails or prints nothing. Every child this program starts gets a bounded
// wait and is reaped: without one, a tool that hangs would keep its child and the sampler thread
// forever and no sample would ever start again. A tool that hangs counts as no answer.
std::optional<std::string> tool_output(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::run(argv, {}, std::chrono::seconds(30));
  if (!out.ok() || out->timed_out || !out->status.success()) return std::nullopt;
  std::string text = base::utf8_lossy(out->stdout_data);
  std::string_view trimmed = base::trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A percentage history point: rounded half away from zero, clamped to 0 to 100.
std::uint64_t history_point(double pct) {
  // Written as a negated comparison so that NaN ends here too and never reaches the integer cast.
  if (!(pct > 0)) return 0;
  return std::uint64_t(std::min(std::round(pct), 100.0));
}

// Appends one point even when the figure is absent: the previous point is repeated, or 0 starts an
// empty history. Histories pushed together therefore stay aligned by index. Points beyond
// kHistoryLen fall off the old end.
void push_point(std::deque<std::uint64_t>& history, std::optional<double> pct) {
  const std::uint64_t v = pct ? history_point(*pct) : (history.empty() ? 0 : history.back());
  history.push_back(v);
  while (history.size() > kHistoryLen) history.pop_front();
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo_total(std::string_view text) { return meminfo_field(text, "MemTotal"); }

std::optional<std::uint64_t> parse_meminfo_used(std::string_view text) {
  auto total = meminfo_field(text, "MemTotal");
  auto available = meminfo_field(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  // Yields 0 when more memory is reported available than exists, where the unsigned subtraction
  // would wrap to a huge figure.
  return *total > *available ? *total - *available : 0;
}

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto tokens = split_ws(line);
    // An exact match picks the summary line and passes over the per-processor lines "cpu0", "cpu1"
    // and so on.
    if (tokens.empty() || tokens[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    if (tokens.size() < 5) return std::nullopt;
    CpuTimes t;
    std::uint64_t idle = 0;
    for (std::size_t i = 1; i < tokens.size() && i <= 8; ++i) {
      // Each counter is capped at a sixteenth of the 64-bit range, so the sum of up to eight of
      // them cannot overflow.
      auto v = parse_unsigned(tokens[i], kU64Max / 16);
      if (!v) return std::nullopt;
      t.total += *v;
      // Fields 4 and 5 are idle and iowait. "cpu 100 0 50 800 50" gives total 1000 and idle 850,
      // hence busy 150.
      if (i == 4 || i == 5) idle += *v;
    }
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

std::optional<double> cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
  // Rejects an unchanged total, which would divide by zero, and counters that went backwards,
  // which would wrap in the unsigned subtraction. From busy 150 of 1000 to busy 200 of 1200 the
  // load is 50 / 200, or 25 percent.
  if (after.total <= before.total || after.busy < before.busy) return std::nullopt;
  const double pct = double(after.busy - before.busy) / double(after.total - before.total) * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

std::optional<double> parse_loadavg_1m(std::string_view text) {
  // Outer white space has to go first, or the braces of the macOS form would not be at the ends of
  // the text where the next two loops look for them.
  text = trim_ws(text);
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  auto tokens = split_ws(text);
  if (tokens.empty()) return std::nullopt;
  std::string token(tokens[0]);
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  // The whole token must be consumed, so "1.2x" is refused, and so are the infinities and NaN that
  // strtod accepts.
  if (end != token.c_str() + token.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> parse_cpuinfo_model(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    // The key is trimmed before the comparison because /proc/cpuinfo pads its keys with tabs ahead
    // of the colon.
    if (colon == std::string::npos || trim_ws(std::string_view(line).substr(0, colon)) != "model name") continue;
    std::string_view value = trim_ws(std::string_view(line).substr(colon + 1));
    // An empty first model name ends the search; later processors' entries are not tried.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

namespace {

// The lines are views into `text` without their newline. A final newline adds no empty last line,
// while blank lines in between are kept.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A whole token as a decimal floating-point number.
std::optional<double> parse_float_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string text(token);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string_view skip_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// Drops the fraction and pins the value to the range of T, since casting a double outside that
// range is undefined. NaN and negatives give 0. The upper test uses >= because double(max) rounds
// up to 2^64 for 64-bit T, a value that itself no longer fits.
template <typename T>
T saturating_whole(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(v);
}

}  // namespace

std::uint64_t parse_vm_stat_page_size(std::string_view text) {
  constexpr std::string_view kNeedle = "page size of ";
  for (std::string_view line : text_lines(text)) {
    const std::size_t at = line.find(kNeedle);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kNeedle.size());
    std::size_t n = 0;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    // No digits, an overflow or a zero here moves on to the next line; the fixed default applies
    // when no line gives a usable size.
    if (auto v = parse_unsigned(rest.substr(0, n), kU64Max); v && *v != 0) return *v;
  }
  return 16384;
}

std::optional<std::uint64_t> parse_vm_stat_pages(std::string_view text, std::string_view label) {
  for (std::string_view line : text_lines(text)) {
    std::string_view t = trim_ws(line);
    // This is a prefix test, so a short label also hits longer ones: "Pages wired" matches "Pages
    // wired down: 50.", whose remainder "down: 50." has no leading digits and gives an absent
    // result. Callers should try the longest label first.
    if (!t.starts_with(label)) continue;
    t.remove_prefix(label.size());
    while (!t.empty() && t.front() == ':') t.remove_prefix(1);
    t = trim_ws(t);
    std::string digits;
    // Dots are skipped and not treated as an end, so the closing dot of "1234." does no harm.
    // Other characters stop the scan. With no digits collected, parse_unsigned gets an empty
    // string and returns nothing.
    for (char c : t) {
      if (is_ascii_digit(c)) {
        digits += c;
      } else if (c != '.') {
        break;
      }
    }
    return parse_unsigned(digits, kU64Max);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_vm_stat_used(std::string_view text) {
  const std::uint64_t page = parse_vm_stat_page_size(text);
  const auto active = parse_vm_stat_pages(text, "Pages active");
  auto wired = parse_vm_stat_pages(text, "Pages wired down");
  // The shorter label is a fallback for output that has no "down" in it.
  if (!wired) wired = parse_vm_stat_pages(text, "Pages wired");
  if (!active || !wired) return std::nullopt;
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; };
  std::uint64_t pages = add(*active, *wired);
  // The compressor's pages are optional: output without that line still gives a figure from the
  // other two.
  if (auto compressed = parse_vm_stat_pages(text, "Pages occupied by compressor")) pages = add(pages, *compressed);
  // The zero test guards the division in the overflow check. Active 100, wired 50 and compressor
  // 10 at a page size of 4096 give 160 * 4096 = 655360 bytes.
  return pages != 0 && page > kU64Max / pages ? kU64Max : pages * page;
}

std::optional<double> find_ioreg_number(std::string_view text, std::string_view key) {
  // The quotes are part of the search text, so a key that is only a piece of a longer quoted key
  // is not taken for it.
  const std::string needle = "\"" + std::string(key) + "\"";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = skip_ws(text.substr(at + needle.size()));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = skip_ws(rest.substr(1));
    std::size_t n = 0;
    while (n < rest.size() && (is_ascii_digit(rest[n]) || rest[n] == '.' || rest[n] == '-')) ++n;
    // The scan above stops at the first character that cannot belong to a plain number, so
    // `"Device Utilization %"=37,` gives 37. A value that is no number, such as a quoted string,
    // leaves an empty or unparsable piece, and the search goes on behind this occurrence.
    if (auto v = parse_float_token(rest.substr(0, n))) return v;
    from = at + needle.size();
  }
}

IoregGpuReading parse_ioreg_gpu(std::string_view text) {
  IoregGpuReading r;
  // The renderer's figure is consulted only when the device figure is absent, so a device reading
  // of 0 stands.
  auto util = find_ioreg_number(text, "Device Utilization %");
  if (!util) util = find_ioreg_number(text, "Renderer Utilization %");
  if (util) r.util_percent = std::clamp(*util, 0.0, 100.0);
  if (auto bytes = find_ioreg_number(text, "In use system memory"))
    r.in_use_bytes = saturating_whole<std::uint64_t>(*bytes);
  if (auto cores = find_ioreg_number(text, "gpu-core-count")) r.core_count = saturating_whole<std::uint32_t>(*cores);
  constexpr std::string_view kModel = "\"model\"";
  // Only the first "model" key is looked at. It must be followed by "=" and a closed, non-blank
  // quoted string, or the model stays absent.
  if (const std::size_t at = text.find(kModel); at != std::string_view::npos) {
    std::string_view rest = skip_ws(text.substr(at + kModel.size()));
    if (!rest.empty() && rest.front() == '=') {
      rest = skip_ws(rest.substr(1));
      if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        const std::size_t end = rest.find('"');
        if (end != std::string_view::npos) {
          std::string_view model = trim_ws(rest.substr(0, end));
          if (!model.empty()) r.model = std::string(model);
        }
      }
    }
  }
  return r;
}

std::optional<double> parse_ps_cpu_percent(std::string_view text, std::optional<std::uint32_t> logical_cpus) {
  double sum = 0;
  bool any = false;
  for (std::string_view token : split_ws(text)) {
    // Tokens that are no number, such as a column heading, are passed over without spoiling the
    // sum.
    if (auto v = parse_float_token(token)) {
      sum += *v;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  // A count of 0 is raised to 1 to keep the division valid. Processes at 150 and 50 percent on 8
  // logical CPUs give 200 / 8 = 25 percent.
  const double divisor = logical_cpus ? double(std::max<std::uint32_t>(*logical_cpus, 1)) : 1.0;
  return std::clamp(sum / divisor, 0.0, 100.0);
}

std::optional<std::uint64_t> parse_df_available_bytes(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  if (lines.empty()) return std::nullopt;
  // The column is found by its heading because its position is not assumed. The comparison ignores
  // case and accepts both spellings.
  std::optional<std::size_t> column;
  std::vector<std::string_view> header = split_ws(lines[0]);
  for (std::size_t i = 0; i < header.size() && !column; ++i) {
    const std::string name = base::ascii_lowercase(header[i]);
    if (name == "avail" || name == "available") column = i;
  }
  if (!column) return std::nullopt;
  std::string rest;
  // The data lines are joined before splitting, so a row that wraps after a long device name still
  // lines up with the header. With "Available" as the fourth heading and the tokens "disk 1000 400
  // 600", index 3 gives 600 KiB, or 614400 bytes.
  for (std::size_t i = 1; i < lines.size(); ++i) (rest += ' ') += lines[i];
  std::vector<std::string_view> tokens = split_ws(rest);
  if (*column >= tokens.size()) return std::nullopt;
  auto kib = parse_unsigned(tokens[*column], kU64Max);
  if (!kib) return std::nullopt;
  return *kib > kU64Max / 1024 ? kU64Max : *kib * 1024;
}

namespace {

// The file name of a path: its last component once empty and "." components are dropped
// ("/usr/bin/" and "/usr/bin/." name "bin"); none when nothing is left or the last one is "..".
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound is inclusive so that an empty piece behind a final slash is still visited; `start`
  // then becomes size + 1 and ends the loop. For "/usr/bin/" the pieces are "", "usr", "bin" and
  // "", which leaves "bin".
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::vector<TopProc> parse_ps_top_rss(std::string_view text) {
  std::vector<TopProc> out;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    auto tokens = split_ws(trim_ws(raw));
    if (tokens.size() < 3) continue;
    auto kib = parse_unsigned(tokens[0], kU64Max);
    // The 32-bit limit makes the later cast of the pid lossless. A heading line fails these two
    // parses and is dropped.
    auto pid = parse_unsigned(tokens[1], 0xFFFFFFFFu);
    if (!kib || !pid) continue;
    std::string command(tokens[2]);
    // The command may contain spaces, so the remaining tokens are put back together, with each run
    // of white space reduced to one space.
    for (std::size_t i = 3; i < tokens.size(); ++i) (command += ' ') += tokens[i];
    std::string name = command;
    // `last` points into `command`, not into `name`, so assigning to `name` cannot invalidate it.
    // Without a usable component the full command remains as the name.
    if (std::optional<std::string_view> last = last_path_component(command)) name = std::string(*last);
    out.push_back(TopProc{std::move(name), *kib > kU64Max / 1024 ? kU64Max : *kib * 1024, std::uint32_t(*pid)});
  }
  // Sorting comes before the cut, or large processes late in the listing would be lost. The stable
  // sort keeps equal sizes in listing order.
  std::stable_sort(out.begin(), out.end(),
                   [](const TopProc& a, const TopProc& b) { return a.rss_bytes > b.rss_bytes; });
  if (out.size() > kTopProcCount) out.resize(kTopProcCount);
  return out;
}

std::optional<std::string> sysctl_stdout(const std::string& program, const std::string& key) {
  return tool_output(program, {"-n", key});
}

std::optional<std::string> sysctl_text(const std::string& key) {
  if (auto out = sysctl_stdout("sysctl", key)) return out;
  return sysctl_stdout("/usr/sbin/sysctl", key);
}

std::optional<std::uint32_t> sysctl_u32(const std::string& key) {
  auto text = sysctl_text(key);
  if (!text) return std::nullopt;
  auto n = base::parse_uint(*text);
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return std::uint32_t(*n);
}

std::optional<std::uint64_t> free_disk_bytes(const std::string& dir) {
  fs::path p(dir);
  std::error_code ec;
  // Climbs to the nearest existing directory, since df needs a path that exists: for "/a/b/c" with
  // only "/a" present it asks about "/a". An error from exists counts as not existing. The climb
  // ends when the parent is empty, as for a relative path, or is the path itself, as at the root.
  while (!fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
  auto out = tool_output("df", {"-k", p.string()});
  if (!out) return std::nullopt;
  return parse_df_available_bytes(*out);
}

// Blocks while the tools run one after another, each with its own time limit, so it belongs on the
// sampler thread. A source that gives nothing leaves its field absent and the rest are still read.
HostReadings read_host(const std::string& disk_dir, const SampleContext& context) {
  HostReadings r;
  r.proc_stat = read_text_file("/proc/stat");
  r.meminfo = read_text_file("/proc/meminfo");
  r.loadavg = read_text_file("/proc/loadavg");
  // Facts that an earlier sample settled arrive in the context, which saves starting a child
  // process for them every time.
  if (!context.mem_total_bytes) {
    if (auto text = sysctl_text("hw.memsize")) r.sysctl_memsize = base::parse_uint(*text);
  }
  if (!context.cpu_logical) r.sysctl_logical = sysctl_u32("hw.logicalcpu");
  const std::vector<std::string> ioreg_args = {"-r", "-d", "1", "-c", "IOAccelerator"};
  if (context.probe_static) {
    r.cpuinfo = read_text_file("/proc/cpuinfo");
    if (!context.cpu_perf_cores) {
      r.perf_cores = sysctl_u32("hw.perflevel0.logicalcpu");
      if (!r.perf_cores) r.perf_cores = sysctl_u32("hw.perflevel0.physicalcpu");
    }
    if (!context.cpu_eff_cores) {
      r.eff_cores = sysctl_u32("hw.perflevel1.logicalcpu");
      if (!r.eff_cores) r.eff_cores = sysctl_u32("hw.perflevel1.physicalcpu");
    }
    if (!context.chip_name) {
      // The GPU's model names the chip; only without one is the CPU brand string asked.
      r.ioreg_static = tool_output("ioreg", ioreg_args);
      if (!r.ioreg_static || !parse_ioreg_gpu(*r.ioreg_static).model) {
        r.cpu_brand = sysctl_text("machdep.cpu.brand_string");
      }
    }
  }
  r.vm_stat = tool_output("vm_stat", {});
  // The per-process %cpu of Linux's ps is a lifetime average, so the /proc/stat counters answer
  // there and ps only where they cannot be read.
  if (!r.proc_stat) r.ps_cpu = tool_output("ps", {"-A", "-o", "%cpu="});
  // Decides whether the early ioreg run can serve for this sample as well. Both the utilisation
  // and the memory figure have to be there; a run that gave just one of them is followed by a
  // second run.
  bool gpu_figures = false;
  if (r.ioreg_static) {
    const IoregGpuReading early = parse_ioreg_gpu(*r.ioreg_static);
    gpu_figures = early.util_percent && early.in_use_bytes;
  }
  if (!gpu_figures) r.ioreg = tool_output("ioreg", ioreg_args);
  r.ps_rss = tool_output("ps", {"-A", "-o", "rss=,pid=,comm="});
  r.sysctl_loadavg = sysctl_text("vm.loadavg");
  r.disk_free = free_disk_bytes(disk_dir);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, so only a positive count is taken.
  if (n > 0) r.online_cpus = std::uint32_t(n);
  return r;
}

// Chooses among the sources without touching the host. For each figure the first source that has a
// value wins: generally the context, then the macOS tools, then /proc. The order of the statements
// is that ranking, so moving one changes which source is believed.
MetricsSnapshot snapshot_from_readings(const HostReadings& r, const SampleContext& c) {
  MetricsSnapshot s;
  s.mem_total_bytes = c.mem_total_bytes;
  if (!s.mem_total_bytes) s.mem_total_bytes = r.sysctl_memsize;
  if (!s.mem_total_bytes && r.meminfo) s.mem_total_bytes = parse_meminfo_total(*r.meminfo);
  // Settled before the CPU load below, because the ps path divides by this count.
  s.cpu_logical = c.cpu_logical ? c.cpu_logical : r.sysctl_logical ? r.sysctl_logical : r.online_cpus;
  s.cpu_perf_cores = c.cpu_perf_cores ? c.cpu_perf_cores : r.perf_cores;
  s.cpu_eff_cores = c.cpu_eff_cores ? c.cpu_eff_cores : r.eff_cores;
  s.chip_name = c.chip_name;
  s.gpu_cores = c.gpu_cores;
  // A GPU reading fills what this sample does not hold yet.
  auto take_gpu = [&s](const std::string& text) {
    const IoregGpuReading gpu = parse_ioreg_gpu(text);
    if (!s.gpu_util_percent) s.gpu_util_percent = gpu.util_percent;
    if (!s.gpu_mem_bytes) s.gpu_mem_bytes = gpu.in_use_bytes;
    if (!s.chip_name) s.chip_name = gpu.model;
    if (!s.gpu_cores) s.gpu_cores = gpu.core_count;
  };
  // The names are tried in order: GPU model, CPU brand string, then the model of /proc/cpuinfo.
  // This stands before the regular ioreg reading, which can only fill what is still absent
  // afterwards.
  if (c.probe_static && !c.chip_name) {
    if (r.ioreg_static) take_gpu(*r.ioreg_static);
    if (!s.chip_name) s.chip_name = r.cpu_brand;
    if (!s.chip_name && r.cpuinfo) s.chip_name = parse_cpuinfo_model(*r.cpuinfo);
  }
  if (r.ioreg) take_gpu(*r.ioreg);
  if (r.vm_stat) s.mem_used_bytes = parse_vm_stat_used(*r.vm_stat);
  if (!s.mem_used_bytes && r.meminfo) s.mem_used_bytes = parse_meminfo_used(*r.meminfo);
  if (r.proc_stat) s.cpu_times = parse_proc_stat_cpu(*r.proc_stat);
  // A load needs two sets of counters. The first sample has none to compare with, so it delivers
  // its counters but no percentage.
  if (c.cpu_times && s.cpu_times) s.cpu_percent = cpu_percent_between(*c.cpu_times, *s.cpu_times);
  // Tests whether /proc/stat was read, not whether it parsed, so a missing percentage on the first
  // Linux sample is not filled from ps.
  if (!r.proc_stat && r.ps_cpu) s.cpu_percent = parse_ps_cpu_percent(*r.ps_cpu, s.cpu_logical);
  if (r.ps_rss) s.top_procs = parse_ps_top_rss(*r.ps_rss);
  if (r.sysctl_loadavg) s.load_1m = parse_loadavg_1m(*r.sysctl_loadavg);
  if (!s.load_1m && r.loadavg) s.load_1m = parse_loadavg_1m(*r.loadavg);
  s.disk_free_bytes = r.disk_free;
  return s;
}

// An absent figure leaves the kept one in place, so a probe that fails once does not blank the
// display. The CPU counters are kept the same way and become the baseline of the next sample.
void LiveMetrics::merge(const MetricsSnapshot& s) {
  auto keep = [](auto& kept, const auto& fresh) {
    if (fresh) kept = fresh;
  };
  keep(mem_total_bytes, s.mem_total_bytes);
  keep(mem_used_bytes, s.mem_used_bytes);
  keep(cpu_percent, s.cpu_percent);
  keep(load_1m, s.load_1m);
  keep(disk_free_bytes, s.disk_free_bytes);
  keep(gpu_util_percent, s.gpu_util_percent);
  keep(gpu_mem_bytes, s.gpu_mem_bytes);
  // The process list has no absent state of its own; an empty list plays that part and keeps the
  // old one.
  if (!s.top_procs.empty()) top_procs = s.top_procs;
  keep(chip_name, s.chip_name);
  keep(cpu_logical, s.cpu_logical);
  keep(cpu_perf_cores, s.cpu_perf_cores);
  keep(cpu_eff_cores, s.cpu_eff_cores);
  keep(gpu_cores, s.gpu_cores);
  keep(cpu_times, s.cpu_times);

  // Uses the kept figures, not those of the snapshot, so a total learnt once serves later samples
  // that bring only the used amount. A total of 0 gives no share and avoids the division.
  std::optional<double> mem;
  if (mem_used_bytes && mem_total_bytes && *mem_total_bytes != 0) {
    mem = std::min(double(*mem_used_bytes) / double(*mem_total_bytes), 1.0) * 100.0;
  }
  push_point(mem_history, mem);
  push_point(cpu_history, cpu_percent);
  push_point(gpu_history, gpu_util_percent);
}

// Meant to be called repeatedly from the interface loop; it never waits. At most one sample is
// pending, because a new one starts only after the previous one was received or has ended.
// Starting a sample returns false, as nothing new can be drawn yet.
bool LiveMetrics::tick(const std::string& disk_dir, Clock::time_point now) {
  if (pending_) {
    auto msg = pending_->try_recv();
    if (msg.ok()) {
      merge(*msg);
      last_sample_at = now;
      pending_.reset();
      return true;
    }
    // Empty means that the sampler is still at work. Any other error falls through, so a
    // replacement can start in this same call.
    if (msg.error() == base::RecvError::kEmpty) return false;
    pending_.reset();  // the sampler ended without a snapshot
  }
  if (last_sample_at) {
    if (now < *last_sample_at) return false;
    // The cast drops fractions, so 1.9 seconds count as 1 and are still too early. The period runs
    // from the last merge, not from the start of the sample, so a slow sample delays the next one.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample_at) < kSamplePeriod) return false;
  }
  // The initialisers go by position and must follow the field order of SampleContext; several
  // neighbours share a type, so a swap would compile. The probe flag is read here before it is set
  // below, which makes it true for the first context and false afterwards.
  SampleContext context{mem_total_bytes,         chip_name,      cpu_logical,   cpu_times,
                        !static_probe_requested, cpu_perf_cores, cpu_eff_cores, gpu_cores};
  static_probe_requested = true;
  auto [tx, rx] = base::channel<MetricsSnapshot>();
  try {
    // The thread gets its own copies of the reader, the directory and the context and does not
    // capture `this`, so it may outlive the LiveMetrics object. The exception handler inside
    // matters because an exception leaving a thread function ends the program.
    std::thread([tx = std::move(tx), reader = reader_, dir = disk_dir, context]() mutable {
      try {
        MetricsSnapshot snap = snapshot_from_readings(reader(dir, context), context);
        (void)tx.send(std::move(snap));
      } catch (const std::exception&) {
        // Dropping the sender without a snapshot lets the next tick start a new sample.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: nothing is pending; the next turn tries again.
    return false;
  }
  // Stored only once the thread exists. Storing it earlier would leave a receiver behind when the
  // thread could not be started.
  pending_ = std::move(rx);
  return false;
}

}  // namespace zo::tui
