#include "cli/tui/metrics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/temp_dir.h"
#include "cli/tui/entry.h"
#include "cli/tui/metrics_panel.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// A sample's context with the known counts left unknown.
SampleContext sample_context(std::optional<std::uint64_t> memory, std::optional<std::string> chip,
                             std::optional<std::uint32_t> logical, std::optional<CpuTimes> times, bool probe_static) {
  SampleContext c;
  c.mem_total_bytes = memory;
  c.chip_name = std::move(chip);
  c.cpu_logical = logical;
  c.cpu_times = times;
  c.probe_static = probe_static;
  return c;
}

constexpr const char* kMeminfo = "MemTotal:       16384 kB\nMemFree:  1000 kB\nMemAvailable:    4096 kB\n";
constexpr const char* kStat1 = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n";
constexpr const char* kStat2 = "cpu  200 0 200 1200 200 0 0 0 0 0\n";

TEST(TuiMetricsParseTest, ProcFiles) {
  EXPECT_EQ(parse_meminfo_total(kMeminfo), 16384u * 1024);
  EXPECT_EQ(parse_meminfo_used(kMeminfo), (16384u - 4096u) * 1024);
  EXPECT_FALSE(parse_meminfo_used("MemTotal: 10 kB\n"));
  auto a = parse_proc_stat_cpu(kStat1);
  auto b = parse_proc_stat_cpu(kStat2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->busy, 200u);
  // 200 busy of 800 ticks between the two readings.
  EXPECT_DOUBLE_EQ(*cpu_percent_between(*a, *b), 25.0);
  EXPECT_FALSE(cpu_percent_between(*a, *a));
  EXPECT_FALSE(parse_proc_stat_cpu("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat_cpu("cpu  1 x 3 4\n"));
  EXPECT_EQ(parse_loadavg_1m("0.52 0.58 0.59 1/467 12345\n"), 0.52);
  EXPECT_EQ(parse_loadavg_1m("{ 2.10 1.90 1.80 }"), 2.10);
  EXPECT_FALSE(parse_loadavg_1m("  "));
  EXPECT_EQ(parse_cpuinfo_model("processor\t: 0\nmodel name\t: Example CPU 9000  \n"), "Example CPU 9000");
  EXPECT_FALSE(parse_cpuinfo_model("processor\t: 0\n"));
}

TEST(TuiMetricsParseTest, PsTopRss) {
  // Spaces inside the executable path stay in the name; lines without a command are skipped.
  auto procs = parse_ps_top_rss(
      "  100 12 /Applications/My App.app/Contents/MacOS/My App\r\n"
      "200 13\n"
      "x 14 cmd\n"
      "300 15 /usr/bin/zsh\n"
      "50 16 ..\n");
  ASSERT_EQ(procs.size(), 3u);
  EXPECT_EQ(procs[0], (TopProc{"zsh", 300 * 1024, 15}));
  EXPECT_EQ(procs[1], (TopProc{"My App", 100 * 1024, 12}));
  EXPECT_EQ(procs[2].name, "..");
  // The name is the command's file name; a command without one ("/", ".", a path ending in "..")
  // is its own name.
  const std::pair<const char*, const char*> names[] = {
      {"/usr/bin/", "bin"}, {"/usr/bin/.", "bin"}, {"/usr//lib", "lib"}, {"/", "/"},
      {".", "."},           {"a/..", "a/.."},      {"plain", "plain"},   {"./tool", "tool"},
  };
  for (const auto& [command, name] : names) {
    auto one = parse_ps_top_rss("1 2 " + std::string(command) + "\n");
    ASSERT_EQ(one.size(), 1u) << command;
    EXPECT_EQ(one[0].name, name) << command;
  }
  // Twelve equal sizes: the first ten in listed order.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "10 " + std::to_string(i) + " p" + std::to_string(i) + "\n";
  procs = parse_ps_top_rss(twelve);
  ASSERT_EQ(procs.size(), kTopProcCount);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(procs[i].pid, i);
}

TEST(TuiMetricsParseTest, VmStat) {
  const char* kVmStat =
      "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"
      "Pages free:                               1000.\n"
      "Pages active:                             100.\n"
      "Pages wired down:                          50.\n"
      "Pages occupied by compressor:              10.\n";
  EXPECT_EQ(parse_vm_stat_page_size(kVmStat), 4096u);
  EXPECT_EQ(parse_vm_stat_page_size("Pages active: 1.\n"), 16384u);
  EXPECT_EQ(parse_vm_stat_page_size("(page size of 0 bytes)\n(page size of 8192 bytes)\n"), 8192u);
  EXPECT_EQ(parse_vm_stat_pages(kVmStat, "Pages active"), 100u);
  EXPECT_EQ(parse_vm_stat_pages("Pages active: 1.234.\n", "Pages active"), 1234u);
  EXPECT_FALSE(parse_vm_stat_pages("Pages active: none\nPages active: 5.\n", "Pages active"));
  EXPECT_FALSE(parse_vm_stat_pages(kVmStat, "Pages speculative"));
  EXPECT_EQ(parse_vm_stat_used(kVmStat), 160u * 4096);
  // A wired line without "down" still counts; no active line gives nothing.
  EXPECT_EQ(parse_vm_stat_used("Pages active: 2.\nPages wired: 3.\n"), 5u * 16384);
  EXPECT_FALSE(parse_vm_stat_used("Pages wired down: 3.\n"));
}

TEST(TuiMetricsParseTest, Ioreg) {
  EXPECT_EQ(find_ioreg_number(R"("a" = 1, "Device Utilization %" = 42)", "Device Utilization %"), 42.0);
  // An occurrence not followed by "=" ends the search, even when a later one has a value.
  EXPECT_FALSE(find_ioreg_number(R"("k" , "k" = 5)", "k"));
  // A value that does not parse moves on to the next occurrence.
  EXPECT_EQ(find_ioreg_number(R"("k" = -, "k" = 2.5)", "k"), 2.5);
  IoregGpuReading r = parse_ioreg_gpu(
      R"("PerformanceStatistics" = {"Device Utilization %"=140,"In use system memory"=1048576} "gpu-core-count" = 10 "model" = " Example GPU ")");
  EXPECT_EQ(r.util_percent, 100.0);
  EXPECT_EQ(r.in_use_bytes, 1048576u);
  EXPECT_EQ(r.core_count, 10u);
  EXPECT_EQ(r.model, "Example GPU");
  r = parse_ioreg_gpu(R"("Renderer Utilization %" = 7 "model" = <"bytes">)");
  EXPECT_EQ(r.util_percent, 7.0);
  EXPECT_FALSE(r.model);
  EXPECT_FALSE(r.in_use_bytes);
}

TEST(TuiMetricsParseTest, PsCpuAndDf) {
  EXPECT_FALSE(parse_ps_cpu_percent("", 8));
  EXPECT_EQ(parse_ps_cpu_percent("400.0\n400\n", 8), 100.0);
  EXPECT_EQ(parse_ps_cpu_percent("900 x\n", 8), 100.0);
  EXPECT_EQ(parse_ps_cpu_percent("12.5 7.5\n", std::nullopt), 20.0);
  EXPECT_EQ(parse_ps_cpu_percent("12.5 7.5\n", 0), 20.0);
  EXPECT_EQ(parse_df_available_bytes("Filesystem 1024-blocks Used Available Capacity\n/dev/disk1 100 40 60 40%\n"),
            60u * 1024);
  // A long device name pushes the figures onto a line of their own.
  EXPECT_EQ(parse_df_available_bytes("Filesystem 1K-blocks Used Avail Use% Mounted\n/dev/very/long\n 10 2 8 20% /\n"),
            8u * 1024);
  EXPECT_FALSE(parse_df_available_bytes("Filesystem Size Used Free\n/dev/x 1 2 3\n"));
  EXPECT_FALSE(parse_df_available_bytes("Filesystem Avail\n"));
}

// Free disk space is df's figure for the nearest existing path; without df, or without any
// existing ancestor, it is unknown.
TEST(TuiMetricsSampleTest, FreeDiskFromDf) {
  base::TempDir dir("zo-tui-df");
  const std::string seen = (dir.path() / "seen").string();
  const std::string script = (dir.path() / "df").string();
  std::ofstream(script) << "#!/bin/sh\necho \"$2\" > " << seen
                        << "\necho 'Filesystem 1024-blocks Used Available'\necho '/dev/x 100 40 60'\n";
  ::chmod(script.c_str(), 0755);
  { std::ofstream(dir.path() / "file") << "x"; }
  auto measured = [&](const std::string& path) -> std::optional<std::string> {
    std::filesystem::remove(seen);
    if (!free_disk_bytes(path)) return std::nullopt;
    std::ifstream in(seen);
    std::string arg;
    std::getline(in, arg);
    return arg;
  };
  {
    base::ScopedEnvOverride path("PATH", dir.path().string());
    struct Case {
      std::string path;
      std::optional<std::string> measured;
    };
    for (const Case& c : std::vector<Case>{
             {(dir.path() / "not" / "yet").string(), dir.path().string()},
             {dir.path().string(), dir.path().string()},
             {(dir.path() / "file").string(), (dir.path() / "file").string()},
             {"zo-no-such-relative-folder/below", std::nullopt},
         }) {
      EXPECT_EQ(measured(c.path), c.measured) << c.path;
    }
    EXPECT_EQ(free_disk_bytes(dir.path().string()), 60u * 1024);
  }
  // A df that fails or prints no figure leaves the value unknown.
  base::ScopedEnvOverride path("PATH", (dir.path() / "empty").string());
  EXPECT_FALSE(free_disk_bytes(dir.path().string()).has_value());
  std::ofstream(script) << "#!/bin/sh\necho 'Filesystem 1024-blocks Used'\necho '/dev/x 100 40'\n";
  base::ScopedEnvOverride again("PATH", dir.path().string());
  EXPECT_FALSE(free_disk_bytes(dir.path().string()).has_value());
}

// Each sample asks sysctl for the total memory and the logical CPU count while they are not
// known, and only the first asks for the static facts.
TEST(TuiMetricsSampleTest, SysctlTotalsAreAskedWhileUnknown) {
  base::TempDir dir("zo-tui-sample-sysctl");
  const std::string asked = (dir.path() / "asked").string();
  const std::string script = (dir.path() / "sysctl").string();
  std::ofstream(script) << "#!/bin/sh\necho \"$2\" >> " << asked
                        << "\ncase \"$2\" in hw.memsize) echo 4096;; hw.logicalcpu) echo 6;; *) exit 1;; esac\n";
  ::chmod(script.c_str(), 0755);
  base::ScopedEnvOverride path("PATH", dir.path().string());
  struct Case {
    const char* name;
    SampleContext context;
    bool memsize, logical, levels;
  };
  for (const Case& c : std::vector<Case>{
           {"later sample, nothing known",
            sample_context(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false), true, true, false},
           {"later sample, memory known", sample_context(1024u, std::nullopt, std::nullopt, std::nullopt, false), false,
            true, false},
           {"later sample, both known", sample_context(1024u, std::nullopt, 4u, std::nullopt, false), false, false,
            false},
           {"first sample", sample_context(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true), true, true,
            true},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(asked);
    const HostReadings r = read_host(dir.path().string(), c.context);
    std::vector<std::string> keys;
    std::ifstream in(asked);
    for (std::string line; std::getline(in, line);) keys.push_back(line);
    auto was_asked = [&](const char* key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    EXPECT_EQ(was_asked("hw.memsize"), c.memsize);
    EXPECT_EQ(was_asked("hw.logicalcpu"), c.logical);
    EXPECT_EQ(was_asked("hw.perflevel0.logicalcpu"), c.levels);
    EXPECT_EQ(r.sysctl_memsize, c.memsize ? std::optional<std::uint64_t>(4096) : std::nullopt);
    EXPECT_EQ(r.sysctl_logical, c.logical ? std::optional<std::uint32_t>(6) : std::nullopt);
    EXPECT_EQ(snapshot_from_readings(r, c.context).mem_total_bytes, c.context.mem_total_bytes.value_or(4096));
  }
}

// The tools' texts are read with invalid UTF-8 replaced, so one stray byte in ioreg's output
// keeps its figures.
TEST(TuiMetricsSampleTest, ToolOutputWithInvalidBytesStillCounts) {
  base::TempDir dir("zo-tui-ioreg");
  const std::string script = (dir.path() / "ioreg").string();
  std::ofstream(script) << "#!/bin/sh\nprintf '\"IOName\" = \"\\377\"\\n\"Device Utilization %%\" = 12\\n'\n";
  ::chmod(script.c_str(), 0755);
  base::ScopedEnvOverride path("PATH", dir.path().string());
  const HostReadings r = read_host(dir.path().string(), SampleContext{});
  ASSERT_TRUE(r.ioreg.has_value());
  EXPECT_EQ(parse_ioreg_gpu(*r.ioreg).util_percent, 12.0);
}

// A sample on a host whose macOS tools answer takes its figures from them before /proc.
TEST(TuiMetricsSampleTest, MacToolReadingsComeFirst) {
  HostReadings r;
  r.sysctl_memsize = 8192u * 1024;
  r.sysctl_logical = 10;
  r.perf_cores = 8;
  r.eff_cores = 2;
  r.cpu_brand = "Example CPU";
  r.sysctl_loadavg = "{ 2.50 2.00 1.00 }";
  r.vm_stat = "(page size of 4096 bytes)\nPages active: 100.\nPages wired down: 50.\n";
  r.ps_cpu = "250\n250\n";
  // The first sample's early GPU probe: it names the chip and holds both figures, so the
  // later ioreg run is not made.
  r.ioreg_static =
      R"("Device Utilization %" = 30 "In use system memory" = 2048 "gpu-core-count" = 16 "model" = "Example GPU")";
  r.meminfo = kMeminfo;
  r.loadavg = "9.00 9.00 9.00 1/2 3\n";
  SampleContext first = sample_context(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  MetricsSnapshot s = snapshot_from_readings(r, first);
  EXPECT_EQ(s.mem_total_bytes, 8192u * 1024);
  EXPECT_EQ(s.mem_used_bytes, 150u * 4096);
  EXPECT_EQ(s.cpu_logical, 10u);
  EXPECT_EQ(s.cpu_perf_cores, 8u);
  EXPECT_EQ(s.cpu_eff_cores, 2u);
  EXPECT_EQ(s.cpu_percent, 50.0);
  EXPECT_EQ(s.load_1m, 2.5);
  EXPECT_EQ(s.gpu_util_percent, 30.0);
  EXPECT_EQ(s.gpu_mem_bytes, 2048u);
  EXPECT_EQ(s.gpu_cores, 16u);
  EXPECT_EQ(s.chip_name, "Example GPU");
  // Without a GPU model the brand string names the chip.
  r.ioreg_static.reset();
  EXPECT_EQ(snapshot_from_readings(r, first).chip_name, "Example CPU");
}

// The GPU figures of a sample: the early probe of the first sample (chip unknown) comes first,
// the brand string stands in for a missing model before the later run, and the later run fills
// only what is still missing; known counts pass through unchanged.
TEST(TuiMetricsSampleTest, GpuProbeRunsAndKnownCounts) {
  struct Case {
    const char* name;
    SampleContext context;
    std::optional<std::string> early, later;
    std::optional<double> util;
    std::optional<std::uint64_t> mem;
    std::optional<std::uint32_t> cores;
    std::optional<std::string> chip;
  };
  SampleContext first = sample_context(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  SampleContext known = first;
  known.chip_name = "Known Chip";
  known.gpu_cores = 8;
  const Case cases[] = {
      {"early lacks memory", first, R"("Device Utilization %" = 10 "model" = "Early GPU")",
       R"("Device Utilization %" = 90 "In use system memory" = 64 "gpu-core-count" = 4 "model" = "Late GPU")", 10.0,
       64u, 4u, "Early GPU"},
      {"early without model", first, R"("Device Utilization %" = 10)", R"("model" = "Late GPU")", 10.0, std::nullopt,
       std::nullopt, "Brand CPU"},
      {"chip known", known, std::nullopt, R"("Device Utilization %" = 5 "gpu-core-count" = 4 "model" = "Late GPU")",
       5.0, std::nullopt, 8u, "Known Chip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostReadings r;
    r.cpu_brand = "Brand CPU";
    r.ioreg_static = c.early;
    r.ioreg = c.later;
    const MetricsSnapshot s = snapshot_from_readings(r, c.context);
    EXPECT_EQ(s.gpu_util_percent, c.util);
    EXPECT_EQ(s.gpu_mem_bytes, c.mem);
    EXPECT_EQ(s.gpu_cores, c.cores);
    EXPECT_EQ(s.chip_name, c.chip);
  }
  SampleContext counts = first;
  counts.cpu_perf_cores = 6;
  counts.cpu_eff_cores = 2;
  HostReadings r;
  r.perf_cores = 10;
  r.eff_cores = 4;
  const MetricsSnapshot s = snapshot_from_readings(r, counts);
  EXPECT_EQ(s.cpu_perf_cores, 6u);
  EXPECT_EQ(s.cpu_eff_cores, 2u);
}

HostReadings canned(const char* stat) {
  HostReadings r;
  r.proc_stat = stat;
  r.meminfo = kMeminfo;
  r.loadavg = "1.25 1.00 0.75 1/2 3\n";
  r.cpuinfo = "model name : Example CPU\n";
  r.ps_rss = "2048 7 /bin/big\n1024 8 small\n";
  r.disk_free = 5000;
  r.online_cpus = 8;
  return r;
}

// The start-up probes ask sysctl for the memory, the CPU counts (logical, else physical, per
// performance level) and the load; a stand-in sysctl answers the keys of each row.
TEST(TuiStartupProbeTest, SysctlKeysAndFallbacks) {
  struct Case {
    const char* name;
    const char* answers;  // shell case arms: key) echo value;;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint32_t> logical, perf, eff;
    std::optional<double> load;
  };
  const Case cases[] = {
      {"logical level counts",
       "hw.memsize) echo 17179869184;; hw.logicalcpu) echo 10;; hw.perflevel0.logicalcpu) echo 8;; "
       "hw.perflevel1.logicalcpu) echo 2;; vm.loadavg) echo '{ 1.50 1.20 1.00 }';;",
       17179869184u, 10, 8, 2, 1.5},
      {"physical fallback",
       "hw.memsize) echo +8589934592;; hw.logicalcpu) echo 4;; hw.perflevel0.physicalcpu) echo 3;; "
       "hw.perflevel1.physicalcpu) echo 1;; vm.loadavg) echo '{ 0.25 0.20 0.10 }';;",
       8589934592u, 4, 3, 1, 0.25},
      {"no levels", "hw.memsize) echo 1024;; hw.logicalcpu) echo +6;; hw.perflevel0.logicalcpu) echo many;;", 1024u, 6,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("zo-tui-sysctl");
    const std::string script = (dir.path() / "sysctl").string();
    std::ofstream(script) << "#!/bin/sh\ncase \"$2\" in " << c.answers << " *) exit 1;; esac\n";
    ::chmod(script.c_str(), 0755);
    base::ScopedEnvOverride path("PATH", dir.path().string());
    const HostFacts h = probe_host_facts();
    EXPECT_EQ(h.memory_bytes, c.memory);
    EXPECT_EQ(h.logical_cpus, c.logical);
    EXPECT_EQ(h.performance_cores, c.perf);
    EXPECT_EQ(h.efficiency_cores, c.eff);
    // Without a load from sysctl the host's own figure stands in, so only a given one is compared.
    if (c.load) EXPECT_EQ(h.load_1m, c.load);
  }
}

TEST(TuiMetricsSampleTest, SnapshotFromReadings) {
  SampleContext first = sample_context(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  MetricsSnapshot s = snapshot_from_readings(canned(kStat1), first);
  EXPECT_EQ(s.mem_total_bytes, 16384u * 1024);
  EXPECT_EQ(s.mem_used_bytes, 12288u * 1024);
  EXPECT_FALSE(s.cpu_percent);  // no earlier reading to compare with
  EXPECT_EQ(s.chip_name, "Example CPU");
  EXPECT_EQ(s.cpu_logical, 8u);
  EXPECT_EQ(s.load_1m, 1.25);
  EXPECT_EQ(s.disk_free_bytes, 5000u);
  ASSERT_EQ(s.top_procs.size(), 2u);
  EXPECT_EQ(s.top_procs[0].name, "big");
  // A later sample knows the earlier counters and does not probe the static facts again.
  SampleContext later = sample_context(std::nullopt, std::nullopt, 4, s.cpu_times, false);
  MetricsSnapshot t = snapshot_from_readings(canned(kStat2), later);
  EXPECT_EQ(t.cpu_percent, 25.0);
  EXPECT_FALSE(t.chip_name);
  EXPECT_EQ(t.cpu_logical, 4u);
  // Unreadable sources leave their figures absent.
  MetricsSnapshot none = snapshot_from_readings(HostReadings{}, first);
  EXPECT_FALSE(none.mem_total_bytes || none.mem_used_bytes || none.load_1m || none.chip_name);
  EXPECT_TRUE(none.top_procs.empty());
}

TEST(TuiMetricsSampleTest, MergeKeepsKnownFiguresAndBoundsHistories) {
  LiveMetrics m([](const std::string&, const SampleContext&) { return HostReadings{}; });
  MetricsSnapshot empty;
  m.merge(empty);
  // Never known: the memory history gets 0 points.
  EXPECT_EQ(m.mem_history, std::deque<std::uint64_t>{0});
  MetricsSnapshot s;
  s.mem_total_bytes = 1000;
  s.mem_used_bytes = 625;  // 62.5 % rounds half away from zero
  s.cpu_percent = 140;
  s.top_procs = {TopProc{"a", 1, 1}};
  m.merge(s);
  EXPECT_EQ(m.mem_history.back(), 63u);
  EXPECT_EQ(m.cpu_history.back(), 100u);
  m.merge(empty);  // absent figures and an empty list keep what is known
  EXPECT_EQ(m.mem_used_bytes, 625u);
  EXPECT_EQ(m.top_procs.size(), 1u);
  EXPECT_EQ(m.mem_history.back(), 63u);
  for (int i = 0; i < 121; ++i) m.merge(empty);
  EXPECT_EQ(m.mem_history.size(), kHistoryLen);
  EXPECT_EQ(m.cpu_history.size(), kHistoryLen);
  EXPECT_EQ(m.gpu_history.size(), kHistoryLen);
}

TEST(TuiMetricsSampleTest, TickCadence) {
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  std::atomic<bool> saw_static{false};
  LiveMetrics m([&](const std::string& dir, const SampleContext& context) {
    EXPECT_EQ(dir, "/cache");
    if (context.probe_static) saw_static = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++reads;
    return canned(reads == 1 ? kStat1 : kStat2);
  });
  const auto t0 = LiveMetrics::Clock::now();
  EXPECT_FALSE(m.tick("/cache", t0));  // starts the first sample
  EXPECT_TRUE(m.sampling());
  EXPECT_TRUE(m.static_probe_requested);
  // While the sample hangs, nothing is merged and nothing else starts.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(m.tick("/cache", t0 + std::chrono::seconds(10)));
  release = true;
  auto wait_merge = [&](LiveMetrics::Clock::time_point at) {
    for (int i = 0; i < 5000; ++i) {
      if (m.tick("/cache", at)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ASSERT_TRUE(wait_merge(t0));
  EXPECT_TRUE(saw_static);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(m.mem_history.size(), 1u);
  EXPECT_EQ(m.chip_name, "Example CPU");
  // Under two seconds after the merge no sample starts; at two seconds one does.
  EXPECT_FALSE(m.tick("/cache", t0 + std::chrono::milliseconds(1999)));
  EXPECT_FALSE(m.sampling());
  EXPECT_FALSE(m.tick("/cache", t0 - std::chrono::seconds(1)));
  EXPECT_FALSE(m.sampling());
  EXPECT_FALSE(m.tick("/cache", t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(m.sampling());
  ASSERT_TRUE(wait_merge(t0 + std::chrono::seconds(2)));
  EXPECT_EQ(m.cpu_percent, 25.0);
  EXPECT_EQ(m.cpu_history.back(), 25u);
}

TEST(TuiMetricsSampleTest, SamplerThatThrowsLetsTheNextTickStartAgain) {
  std::atomic<int> calls{0};
  LiveMetrics m([&](const std::string&, const SampleContext&) -> HostReadings {
    ++calls;
    throw std::runtime_error("probe failed");
  });
  const auto t0 = LiveMetrics::Clock::now();
  m.tick("/", t0);
  for (int i = 0; i < 5000 && calls < 2; ++i) {
    EXPECT_FALSE(m.tick("/", t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(calls, 2);
  EXPECT_FALSE(m.last_sample_at);
}

// --- the panel ---

std::vector<std::string> draw_panel(const LiveMetrics& m, std::uint16_t w, std::uint16_t h, Buffer* out = nullptr) {
  Buffer buf(Rect{0, 0, w, h});
  metrics_panel::draw_live_metrics(buf, buf.area(), m);
  if (out) *out = buf;
  return buf.rows();
}

bool has(const std::vector<std::string>& rows, std::string_view text) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// The host's words in the panel: a Mac's, else those of any other host, which name no Mac.
struct HostShown {
  std::string title;
  std::string chip;  // while no chip is known
  std::string memory;
  std::string processes;
};
#if defined(__APPLE__)
const HostShown kShown{" This Mac ", "Apple Silicon", "unified", " Top 10 memory (host RSS) · unified, not VRAM "};
#else
const HostShown kShown{" This host ", "unknown CPU", "memory", " Top 10 memory (host RSS) "};
#endif

LiveMetrics idle_metrics() {
  LiveMetrics m([](const std::string&, const SampleContext&) { return HostReadings{}; });
  m.cpu_logical = 8;
  m.mem_total_bytes = 16ull << 30;
  m.load_1m = 1.5;
  return m;
}

TEST(TuiMetricsPanelTest, BeforeTheFirstSample) {
  LiveMetrics m = idle_metrics();
  auto rows = draw_panel(m, 120, 30);
  EXPECT_NE(rows[0].find(kShown.title), std::string::npos);
  EXPECT_TRUE(has(rows, " " + kShown.chip + " · 8 CPU · GPU · 16.0 GB " + kShown.memory + " · load 1.50 · disk —"));
  EXPECT_TRUE(has(rows, "MEM —"));
  EXPECT_TRUE(has(rows, "CPU —"));
  EXPECT_TRUE(has(rows, "GPU —"));
  EXPECT_TRUE(has(rows, kShown.processes));
#if !defined(__APPLE__)
  EXPECT_FALSE(has(rows, "Mac")) << "this host is not a Mac";
  EXPECT_FALSE(has(rows, "unified")) << "this host has no unified memory";
#endif
  EXPECT_TRUE(has(rows, "PID"));
  EXPECT_TRUE(has(rows, "no process sample yet"));
  EXPECT_TRUE(has(rows, "collecting Mem / CPU / GPU samples…"));
  // A 4-row panel: only the summary and the meters, no frame.
  rows = draw_panel(m, 120, 4);
  EXPECT_EQ(rows[0].find(kShown.title), std::string::npos);
  EXPECT_NE(rows[0].find(kShown.chip), std::string::npos);
  EXPECT_TRUE(has(rows, "MEM —"));
}

TEST(TuiMetricsPanelTest, AfterSamples) {
  LiveMetrics m = idle_metrics();
  MetricsSnapshot s;
  s.mem_used_bytes = 8ull << 30;
  s.cpu_percent = 54;
  s.gpu_mem_bytes = 1ull << 30;
  s.disk_free_bytes = 100ull << 30;
  s.chip_name = "Example CPU";
  s.top_procs = {TopProc{"huge", 32ull << 30, 42}, TopProc{"small", 1ull << 30, 7}};
  m.merge(s);
  Buffer buf;
  auto rows = draw_panel(m, 120, 30, &buf);
  EXPECT_TRUE(has(rows, " Example CPU · 8 CPU · GPU · 16.0 GB " + kShown.memory + " · load 1.50 · 100.0 GB free disk"));
  EXPECT_TRUE(has(rows, "MEM 50%  8.0 GB/16.0 GB"));
  EXPECT_TRUE(has(rows, "CPU 54%"));
  EXPECT_TRUE(has(rows, "GPU — · 1.0 GB mem"));
  // More than the machine total shows 100 %.
  EXPECT_TRUE(has(rows, "42       32.0 GB    100%   huge"));
  EXPECT_TRUE(has(rows, "7        1.0 GB     6%     small"));
  // One sample already draws flat lines, with the series letters at the right edge.
  EXPECT_FALSE(has(rows, "collecting"));
  EXPECT_TRUE(has(rows, " Utilization  Mem 50% CPU 54% GPU — "));
  EXPECT_TRUE(has(rows, "100"));
  EXPECT_TRUE(has(rows, "~4m"));
  EXPECT_TRUE(has(rows, "now"));
  const bool braille = std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
    return r.find("\xE2\xA3") != std::string::npos || r.find("\xE2\xA0") != std::string::npos ||
           r.find("\xE2\xA2") != std::string::npos;
  });
  EXPECT_TRUE(braille);
  EXPECT_TRUE(has(rows, "M"));
  EXPECT_TRUE(has(rows, "C"));
}

TEST(TuiMetricsPanelTest, MeterColours) {
  const Palette& p = palette();
  struct Case {
    double ratio;
    bool known;
    Color want;
  };
  for (const Case& c : {Case{0.55, true, p.warning}, Case{0.85, true, p.danger}, Case{0.54, true, p.success},
                        Case{0.99, false, p.success}}) {
    Buffer buf(Rect{0, 0, 20, 1});
    metrics_panel::draw_inline_meter(buf, buf.area(), "CPU", "x", c.known, p.success, c.ratio);
    if (c.known) {
      EXPECT_EQ(buf.at(0, 0).bg, c.want) << c.ratio;
    } else {
      EXPECT_EQ(buf.at(0, 0).bg, p.muted);  // an empty bar
      EXPECT_EQ(buf.at(9, 0).fg, c.want);   // the label in the meter's own colour
    }
  }
}

TEST(TuiMetricsPanelTest, SeriesPoints) {
  using Points = std::vector<std::pair<double, double>>;
  EXPECT_EQ(metrics_panel::series_points({}, std::nullopt), Points{});
  EXPECT_EQ(metrics_panel::series_points({}, 150.0), (Points{{118, 100}, {119, 100}}));
  EXPECT_EQ(metrics_panel::series_points({10, 200, 30}, 40.0), (Points{{117, 10}, {118, 100}, {119, 40}}));
  std::deque<std::uint64_t> long_history(130, 5);
  auto pts = metrics_panel::series_points(long_history, std::nullopt);
  ASSERT_EQ(pts.size(), kHistoryLen);
  EXPECT_EQ(pts.front().first, 0.0);
  EXPECT_EQ(pts.back().first, 119.0);
}

}  // namespace
}  // namespace zo::tui
