#include "cli/tui/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cli/tui/metrics_panel.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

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
  // Twelve equal sizes: the first ten in listed order.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "10 " + std::to_string(i) + " p" + std::to_string(i) + "\n";
  procs = parse_ps_top_rss(twelve);
  ASSERT_EQ(procs.size(), kTopProcCount);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(procs[i].pid, i);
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

TEST(TuiMetricsSampleTest, SnapshotFromReadings) {
  SampleContext first{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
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
  SampleContext later{std::nullopt, std::nullopt, 4, s.cpu_times, false};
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
  LiveMetrics m([](const std::string&, bool) { return HostReadings{}; });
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
  LiveMetrics m([&](const std::string& dir, bool probe_static) {
    EXPECT_EQ(dir, "/cache");
    if (probe_static) saw_static = true;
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
  LiveMetrics m([&](const std::string&, bool) -> HostReadings {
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
  LiveMetrics m([](const std::string&, bool) { return HostReadings{}; });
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
