// Timing and machine-limit helpers shared by the benchmarks of tools/ (header-only; the
// benchmarks are single programs, never run by CI).
#pragma once

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "array/eval.h"
#include "array/kernels/quantized_int8.h"
#include "array/thread_pool.h"

namespace zo::tools::bench {

// Where timed steps went: the `top` costliest kinds of node per step, then the rest
// of the evaluations (the walk between nodes and the kinds not listed) and the time outside
// them (building each step's graph, reading its token).
inline void print_op_profile(const zo::array::OpProfile& p, double steps, double step_seconds, int top,
                             const char* what = "step") {
  std::vector<std::pair<std::string, zo::array::OpProfile::Entry>> ops(p.ops.begin(), p.ops.end());
  std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
  const double per_step = step_seconds / steps;
  std::printf("%s by operation (mean of %.0f runs of %.2f ms):\n", what, steps, per_step * 1e3);
  std::printf("  %-32s %9s %7s %8s %9s\n", "operation", "ms/step", "share", "calls", "us/call");
  double listed = 0;
  for (size_t i = 0; i < ops.size() && int(i) < top; ++i) {
    const auto& [name, e] = ops[i];
    listed += e.seconds;
    std::printf("  %-32s %9.3f %7.3f %8.1f %9.2f\n", name.c_str(), e.seconds / steps * 1e3, e.seconds / step_seconds,
                double(e.calls) / steps, e.seconds / double(e.calls) * 1e6);
  }
  const double rest = p.seconds - listed, outside = step_seconds - p.seconds;
  std::printf("  %-32s %9.3f %7.3f\n", "rest of the evaluation", rest / steps * 1e3, rest / step_seconds);
  std::printf("  %-32s %9.3f %7.3f\n", "outside evaluation (graph etc.)", outside / steps * 1e3,
              outside / step_seconds);
}

// Why a benchmark may not generate its pack in `dir` (which holds no pack), or nothing when it
// may: only a folder that does not exist yet or is empty is written into. A folder holding other
// files, such as a hub checkpoint whose files are links into the hub's shared cache, is refused:
// generating a pack there would write through those links and overwrite the checkpoint.
inline std::optional<std::string> pack_folder_refusal(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return std::nullopt;
  if (!std::filesystem::is_directory(dir, ec)) return dir.string() + " is not a folder";
  if (std::filesystem::is_empty(dir, ec)) return std::nullopt;
  return dir.string() +
         " holds files but no pack (model-manifest.json); give a pack folder, or a new or empty one to generate "
         "the pack in";
}

// `n` token ids drawn uniformly below `vocab` from a generator seeded with `seed`.
inline std::vector<uint32_t> random_token_ids(size_t n, uint32_t seed, uint32_t vocab) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, vocab - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = dist(rng);
  return out;
}

// Wall time, or with one thread taking part the calling thread's CPU time: the machine may be
// shared, and a one-thread run descheduled by other processes would otherwise look slow.
inline double now() {
  if (array::num_threads() == 1) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Clock ticks of the CPUs this process may run on (from /proc/stat): all their time, and the
// time the host gave to others while they had work (steal). On a virtual machine whose host is
// busy, a descheduled CPU stops its pool thread in the middle of a job, and every figure of a
// run with much steal is low.
struct CpuTicks {
  int64_t steal = 0, total = 0;
};
inline CpuTicks cpu_ticks() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
  CpuTicks t;
  std::ifstream stat("/proc/stat");
  std::string name;
  while (stat >> name) {
    std::string rest;
    std::getline(stat, rest);
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) continue;
    const int cpu = std::atoi(name.c_str() + 3);
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set)) continue;
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    int64_t v[8] = {};
    if (std::sscanf(rest.c_str(),
                    "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64,
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8)
      continue;
    for (const int64_t x : v) t.total += x;
    t.steal += v[7];
  }
  return t;
}
// The share of the CPUs' time stolen between two readings.
inline double steal_share(const CpuTicks& a, const CpuTicks& b) {
  return b.total > a.total ? double(b.steal - a.steal) / double(b.total - a.total) : 0.0;
}

// Best time of repeated runs, at least `min_runs` and about `budget` seconds.
inline double best_time(const std::function<void()>& fn, double budget = 0.4, int min_runs = 3) {
  fn();  // warm-up
  double best = 1e30, spent = 0;
  for (int i = 0; spent < budget || i < min_runs; ++i) {
    const double t0 = now();
    fn();
    const double dt = now() - t0;
    best = std::min(best, dt);
    spent += dt;
    if (i > 200) break;
  }
  return best;
}

// Bytes of the last-level cache: the highest-level cache that sysfs lists for CPU 0 (the C
// library's figure comes from CPUID, which virtual machines often fill with other values), else
// the C library's; 0 when neither says.
inline int64_t last_level_cache_bytes() {
  int best_level = 0;
  int64_t bytes = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
    std::ifstream level_file(dir + "level"), size_file(dir + "size");
    int level = 0;
    std::string size;
    if (!(level_file >> level) || !(size_file >> size) || size.empty()) continue;
    int64_t v = std::atoll(size.c_str());
    if (size.back() == 'K') v <<= 10;
    if (size.back() == 'M') v <<= 20;
    if (level > best_level && v > 0) best_level = level, bytes = v;
  }
  if (bytes > 0) return bytes;
  const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  return l3 > 0 ? l3 : 0;
}

// Size of the buffers the bandwidth figures read: at least 2 GB and eight times the
// last-level cache, so that no part of a pass is served from the cache left by the one before.
inline int64_t bandwidth_buffer_bytes() { return std::max<int64_t>(int64_t(2) << 30, 8 * last_level_cache_bytes()); }

// A filled buffer of `bytes` (rounded down to 8-byte words), touched so its pages exist. It is
// mapped as the runtime maps weights (on a 2 MB boundary, asking for transparent huge pages),
// so the bandwidth read from it is the limit for weights stored that way: on 4 KB pages a
// stream takes a TLB miss, and a boundary the hardware prefetchers stop at, every 4 KB.
class WordBuffer {
 public:
  explicit WordBuffer(int64_t bytes) : size_(size_t(std::max<int64_t>(bytes, 8) / 8)) {
    constexpr size_t kHuge = size_t(2) << 20;
    const size_t len = size_ * 8 + kHuge;
    void* raw = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
      std::fprintf(stderr, "bandwidth buffer: cannot map %zu bytes\n", len);
      std::exit(1);
    }
    map_ = raw;
    map_len_ = len;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kHuge - 1) / kHuge * kHuge;
    data_ = reinterpret_cast<uint64_t*>(aligned);
    (void)madvise(data_, size_ * 8, MADV_HUGEPAGE);  // advice: small pages where none are free
    array::parallel_for(int64_t(size_), 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) data_[i] = uint64_t(i) * 0x9E3779B97F4A7C15ull;
    });
  }
  ~WordBuffer() { munmap(map_, map_len_); }
  WordBuffer(const WordBuffer&) = delete;
  WordBuffer& operator=(const WordBuffer&) = delete;

  const uint64_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
  uint64_t* data_ = nullptr;
};

// Reads the n words at p once, split over the pool in items of `chunk` words, each summed in
// four independent chains; the sums go to `sink` (1024 words) so the reads are not dropped.
inline void stream_words(const uint64_t* p, int64_t n, int64_t chunk, std::vector<uint64_t>& sink) {
  array::parallel_for((n + chunk - 1) / chunk, chunk * 8, [&](int64_t b, int64_t e) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const int64_t end = std::min(n, e * chunk) / 4 * 4;
    for (int64_t i = b * chunk; i < end; i += 4) {
      s0 += p[i];
      s1 += p[i + 1];
      s2 += p[i + 2];
      s3 += p[i + 3];
    }
    sink[size_t(b % 1024)] = s0 + s1 + s2 + s3;
  });
}

// Words per work item of a long stream (512 KB).
inline constexpr int64_t kStreamChunk = 1 << 16;

// Streaming read bandwidth in GB/s over a buffer of bandwidth_buffer_bytes(), with the pool's
// current thread count: the best of repeated whole passes.
inline double read_bandwidth() {
  const WordBuffer buf(bandwidth_buffer_bytes());
  std::vector<uint64_t> sink(1024);
  const double t = best_time([&] { stream_words(buf.data(), int64_t(buf.size()), kStreamChunk, sink); }, 1.0, 3);
  return double(buf.size()) * 8 / t / 1e9;
}

// A buffer of bandwidth_buffer_bytes() to stream from between other measurements: read(bytes)
// times one streaming read of `bytes` (the next part of the buffer, wrapping around, so never
// a part the caches still hold) as read_bandwidth() reads its buffer. Paired with each decode step, it gives that
// step's limit under the load the host puts on the memory at that moment, which drifts by tens of percent within a
// minute on a shared machine.
class StreamProbe {
 public:
  StreamProbe() : buf_(bandwidth_buffer_bytes()) {}

  double read(int64_t bytes) {
    const int64_t size = int64_t(buf_.size());
    const double t0 = now();
    for (int64_t left = bytes / 8; left > 0;) {
      const int64_t n = std::min(left, size - next_);
      stream_words(buf_.data() + next_, n, kStreamChunk, sink_);
      next_ = (next_ + n) % size;
      left -= n;
    }
    return now() - t0;
  }

 private:
  WordBuffer buf_;
  int64_t next_ = 0;  // the word the next read starts at
  std::vector<uint64_t> sink_ = std::vector<uint64_t>(1024);
};

// Read bandwidth in GB/s when reads come in separate bursts of `burst` bytes from memory (each
// from another part of a buffer of bandwidth_buffer_bytes()), split over the pool in 64 KB
// items: what the short products of a decode step, a few MB each, could at best stream. The
// median burst, since every product of a step starts cold; short bursts reach much less than
// one long stream.
inline double burst_read_bandwidth(int64_t burst) {
  const int64_t n = burst / 8, copies = std::max<int64_t>(2, bandwidth_buffer_bytes() / burst);
  const WordBuffer buf(copies * burst);
  const int64_t chunk = 1 << 13;  // 64 KB per work item
  std::vector<uint64_t> sink(1024);
  std::vector<double> times;
  for (int64_t it = 0; it < 320; ++it) {
    const uint64_t* p = buf.data() + (it * 7 % copies) * n;  // scattered, never the last bursts
    const double t0 = now();
    stream_words(p, n, chunk, sink);
    if (it >= 20) times.push_back(now() - t0);  // the first bursts warm up the pool
  }
  std::sort(times.begin(), times.end());
  return double(burst) / times[times.size() / 2] / 1e9;
}

// Peak float FMA throughput of one thread on 8-float (AVX2) vectors: independent
// accumulator chains, so the figure is the FMA units' limit, not their latency.
using FmaV8 = float __attribute__((vector_size(32)));
__attribute__((target("avx2,fma"), noinline)) inline float fma_loop(int64_t iters) {
  FmaV8 acc[12];
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) acc[i] = FmaV8{} + float(i) * 1e-3f;
  const FmaV8 m = FmaV8{} + 0.999f, c = FmaV8{} + 1e-4f;
  for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = acc[i] * m + c;
  }
  FmaV8 s = FmaV8{};
  for (int i = 0; i < 12; ++i) s += acc[i];
  float out = 0;
  for (int i = 0; i < 8; ++i) out += s[i];
  return out;
}

// Runs `loop(iters)` once on every thread of the pool; the rate of `per_iter` operations per
// iteration per thread, in G/s (best of a few runs).
template <class Loop>
double pool_rate(Loop loop, int64_t iters, double per_iter) {
  std::vector<double> sink(256);
  const int n = array::num_threads();
  const double t = best_time(
      [&] {
        array::parallel_for(n, int64_t(1) << 30, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) sink[size_t(i % 256)] = double(loop(iters));
        });
      },
      0.3, 3);
  return double(n) * double(iters) * per_iter / t / 1e9;
}

// GFLOP/s of fma_loop over the pool's threads.
inline double fma_peak() { return pool_rate(fma_loop, 2000000, 12 * 8 * 2); }

// Int8 multiply-adds per second (G/s) over the pool's threads on the instruction the int8
// quantised products use (array::kernels::qmm_int8_instruction()).
inline double int8_dot_peak() {
  return pool_rate(array::kernels::qmm_int8_peak_loop, 2000000, double(array::kernels::qmm_int8_peak_macs_per_iter()));
}

// The 1-minute load average (runs on a shared machine are only comparable at low load).
inline double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

}  // namespace zo::tools::bench
