// Timing and machine-limit helpers shared by the benchmarks of tools/ (header-only; the
// benchmarks are single programs, never run by CI).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "array/thread_pool.h"

namespace zo::tools::bench {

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

// Streaming read bandwidth in GB/s over a 512 MB buffer (much larger than the caches), with
// the pool's current thread count.
inline double read_bandwidth() {
  std::vector<uint64_t> buf(size_t(1) << 26);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  const int64_t n = int64_t(buf.size());
  const int64_t chunk = 1 << 16;  // 512 KB per work item
  std::vector<uint64_t> sink(1024);
  const double t = best_time([&] {
    array::parallel_for((n + chunk - 1) / chunk, chunk * 8, [&](int64_t b, int64_t e) {
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int64_t i = b * chunk; i < std::min(n, e * chunk); i += 4) {
        s0 += buf[size_t(i)];
        s1 += buf[size_t(i + 1)];
        s2 += buf[size_t(i + 2)];
        s3 += buf[size_t(i + 3)];
      }
      sink[size_t(b % 1024)] = s0 + s1 + s2 + s3;
    });
  });
  return double(n) * 8 / t / 1e9;
}

// Read bandwidth in GB/s when reads come in separate bursts of `burst` bytes from memory (each
// from another part of a 512 MB buffer), split over the pool in 64 KB items: what the short
// products of a decode step, a few MB each, could at best stream. The median burst, since
// every product of a step starts cold; short bursts reach much less than one long stream.
inline double burst_read_bandwidth(int64_t burst) {
  const int64_t n = burst / 8, copies = std::max<int64_t>(2, (int64_t(1) << 29) / burst);
  std::vector<uint64_t> buf(size_t(copies * n));
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  const int64_t chunk = 1 << 13;  // 64 KB per work item
  std::vector<uint64_t> sink(1024);
  std::vector<double> times;
  for (int64_t it = 0; it < 320; ++it) {
    const uint64_t* p = buf.data() + (it % copies) * n;
    const double t0 = now();
    array::parallel_for((n + chunk - 1) / chunk, chunk * 8, [&](int64_t b, int64_t e) {
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int64_t i = b * chunk; i < std::min(n, e * chunk); i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
      }
      sink[size_t(b % 1024)] = s0 + s1 + s2 + s3;
    });
    if (it >= 20) times.push_back(now() - t0);  // the first bursts warm up the pool
  }
  std::sort(times.begin(), times.end());
  return double(burst) / times[times.size() / 2] / 1e9;
}

// The 1-minute load average (runs on a shared machine are only comparable at low load).
inline double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

}  // namespace zo::tools::bench
