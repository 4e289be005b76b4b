// The live host metrics of the Home screen: a background sample of memory, CPU and GPU load,
// load average, free disk and the processes with the most resident memory, and LiveMetrics,
// which keeps the latest known value of every figure and three rolling histories for the chart.
//
// The figures come from the macOS tools (`sysctl`, `vm_stat`, `ps`, `ioreg`, `df`) where they
// answer, and on Linux from /proc (meminfo, stat, loadavg, cpuinfo) in their place; free disk
// space comes from `df` on every host. One sample runs on a short-lived detached thread; its
// snapshot reaches the interface thread over a channel that LiveMetrics::tick polls without
// waiting. The reading step is a replaceable function so tests inject canned texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"

namespace zo::tui {

inline constexpr std::chrono::seconds kSamplePeriod{2};
inline constexpr std::size_t kHistoryLen = 120;
inline constexpr std::size_t kTopProcCount = 10;

struct TopProc {
  std::string name;
  std::uint64_t rss_bytes = 0;
  std::uint32_t pid = 0;
  bool operator==(const TopProc&) const = default;
};

// Cumulative CPU time counters of the "cpu" line of /proc/stat (clock ticks).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The result of one sample; an absent figure means the probe could not tell.
struct MetricsSnapshot {
  std::optional<std::uint64_t> mem_total_bytes;
  std::optional<std::uint64_t> mem_used_bytes;
  std::optional<double> cpu_percent;
  std::optional<double> load_1m;
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<double> gpu_util_percent;
  std::optional<std::uint64_t> gpu_mem_bytes;
  std::vector<TopProc> top_procs;
  std::optional<std::string> chip_name;
  std::optional<std::uint32_t> cpu_logical;
  std::optional<std::uint32_t> cpu_perf_cores;
  std::optional<std::uint32_t> cpu_eff_cores;
  std::optional<std::uint32_t> gpu_cores;
  // The CPU counters read by this sample; the next sample's load is the change since them.
  std::optional<CpuTimes> cpu_times;
};

// The raw texts one sample reads; absent when the source could not be read. The macOS tools
// come first where they answer; the /proc files stand in for them on Linux.
struct HostReadings {
  std::optional<std::string> proc_stat;      // /proc/stat
  std::optional<std::string> meminfo;        // /proc/meminfo
  std::optional<std::string> loadavg;        // /proc/loadavg
  std::optional<std::string> cpuinfo;        // /proc/cpuinfo (read only for the static facts)
  std::optional<std::string> ps_rss;         // `ps -A -o rss=,pid=,comm=`
  std::optional<std::uint64_t> disk_free;    // available bytes of the cache's file system
  std::optional<std::uint32_t> online_cpus;  // processors online
  // sysctl: "hw.memsize", "hw.logicalcpu", the two performance levels and the CPU brand string
  // (read only for the static facts), and "vm.loadavg".
  std::optional<std::uint64_t> sysctl_memsize;
  std::optional<std::uint32_t> sysctl_logical, perf_cores, eff_cores;
  std::optional<std::string> cpu_brand;
  std::optional<std::string> sysctl_loadavg;
  std::optional<std::string> vm_stat;  // `vm_stat`
  std::optional<std::string> ps_cpu;   // `ps -A -o %cpu=`, run only without /proc/stat
  std::optional<std::string> ioreg;    // `ioreg -r -d 1 -c IOAccelerator`
  // The same ioreg run made early in the first sample while the chip is unknown; the later run
  // above is then made only when this one lacked the utilisation or the in-use memory.
  std::optional<std::string> ioreg_static;
};

// What a sample already knows when it starts.
struct SampleContext {
  std::optional<std::uint64_t> mem_total_bytes;
  std::optional<std::string> chip_name;
  std::optional<std::uint32_t> cpu_logical;
  std::optional<CpuTimes> cpu_times;
  bool probe_static = false;
  // Known counts are passed through unchanged instead of being asked again.
  std::optional<std::uint32_t> cpu_perf_cores, cpu_eff_cores, gpu_cores;
};

// Reads the host. The total memory and the logical CPU count are asked of sysctl while the
// context does not know them; `probe_static` adds the once-only facts (cpuinfo, the
// performance-level counts, the CPU brand string).
using HostReader = std::function<HostReadings(const std::string& disk_dir, const SampleContext& context)>;
HostReadings read_host(const std::string& disk_dir, const SampleContext& context);
// Available bytes of the file system holding `dir` (or its nearest existing ancestor): the
// "Avail" column of `df -k` for that path. Absent when no ancestor exists or df gives no figure.
std::optional<std::uint64_t> free_disk_bytes(const std::string& dir);

// The snapshot of one set of readings.
MetricsSnapshot snapshot_from_readings(const HostReadings& readings, const SampleContext& context);

// `program -n key`: the trimmed standard output; absent when the program cannot be run, exits
// with a failure or prints nothing.
std::optional<std::string> sysctl_stdout(const std::string& program, const std::string& key);
// The key through "sysctl" on the search path, and when that gives nothing through
// "/usr/sbin/sysctl".
std::optional<std::string> sysctl_text(const std::string& key);
// sysctl_text parsed as an unsigned 32-bit decimal (an optional '+', then digits only).
std::optional<std::uint32_t> sysctl_u32(const std::string& key);

// --- parsers ---
// The first non-zero figure after "page size of " in `vm_stat` output; 16384 without one.
std::uint64_t parse_vm_stat_page_size(std::string_view text);
// The page count of the first line that starts with `label` ("Pages active: 1234."); absent when
// no line starts with it or that line's value has no digits.
std::optional<std::uint64_t> parse_vm_stat_pages(std::string_view text, std::string_view label);
// (active + wired + compressor-occupied pages) x page size; absent without active and wired.
std::optional<std::uint64_t> parse_vm_stat_used(std::string_view text);
// The number after `"key" =` in `ioreg` output: the first occurrence whose value parses; absent
// when an occurrence is not followed by "=".
std::optional<double> find_ioreg_number(std::string_view text, std::string_view key);
struct IoregGpuReading {
  std::optional<double> util_percent;  // 0 to 100
  std::optional<std::uint64_t> in_use_bytes;
  std::optional<std::uint32_t> core_count;
  std::optional<std::string> model;  // the first "model" = "..." value, trimmed
};
IoregGpuReading parse_ioreg_gpu(std::string_view text);
// The sum of the `%cpu` column over the logical CPU count (1 when unknown), 0 to 100; absent
// when no figure parses.
std::optional<double> parse_ps_cpu_percent(std::string_view text, std::optional<std::uint32_t> logical_cpus);
// The "Avail"/"Available" column of `df -k` output, in bytes.
std::optional<std::uint64_t> parse_df_available_bytes(std::string_view text);
// MemTotal and MemTotal - MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view text);
std::optional<std::uint64_t> parse_meminfo_used(std::string_view text);
// The "cpu" summary line of /proc/stat: busy = all - idle - iowait.
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text);
// Busy share of the time between two readings, 0 to 100; absent when no time passed.
std::optional<double> cpu_percent_between(const CpuTimes& before, const CpuTimes& after);
// The first figure of "{ 1.23 1.00 0.90 }" (macOS) or "1.23 1.00 0.90 1/234 567" (/proc/loadavg).
std::optional<double> parse_loadavg_1m(std::string_view text);
// The first "model name" of /proc/cpuinfo, trimmed.
std::optional<std::string> parse_cpuinfo_model(std::string_view text);
// Lines of "rss pid command": the ten largest resident sizes first (stable), names the last
// path component of the command.
std::vector<TopProc> parse_ps_top_rss(std::string_view text);

// The figures kept by the interface: the latest known value of every figure of a snapshot,
// plus the chart histories. Owned by the application state; used on the interface thread only.
class LiveMetrics : public MetricsSnapshot {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LiveMetrics(HostReader reader = read_host) : reader_(std::move(reader)) {}

  // Polls a running sample without waiting, or starts one when none ran yet or the period
  // has passed since the last merge. True when a snapshot was merged (redraw).
  bool tick(const std::string& disk_dir, Clock::time_point now = Clock::now());
  // Takes a snapshot in: present figures replace kept ones, then one point per history.
  void merge(const MetricsSnapshot& s);
  bool sampling() const { return pending_.has_value(); }

  std::deque<std::uint64_t> mem_history, cpu_history, gpu_history;
  std::optional<Clock::time_point> last_sample_at;
  bool static_probe_requested = false;

 private:
  HostReader reader_;
  std::optional<base::Receiver<MetricsSnapshot>> pending_;
};

}  // namespace zo::tui
