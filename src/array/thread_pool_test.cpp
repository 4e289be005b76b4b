// Worker pool: every row handed out exactly once in contiguous blocks that shrink as a job
// drains, over many back-to-back jobs of varied sizes, with workers asleep between jobs, from
// several callers at once, with nested calls and exceptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "array/thread_pool.h"

namespace zo::array {
namespace {

// Runs parallel_for(n, cost) and checks that the blocks are well formed and cover every row
// exactly once.
void expect_rows_once(int64_t n, int64_t cost) {
  std::vector<std::atomic<int>> seen(size_t(std::max<int64_t>(n, 0)));
  std::atomic<int> bad_blocks{0};
  parallel_for(n, cost, [&](int64_t b, int64_t e) {
    if (b < 0 || e > n || b >= e) {
      bad_blocks.fetch_add(1);
      return;
    }
    for (int64_t i = b; i < e; ++i) seen[size_t(i)].fetch_add(1, std::memory_order_relaxed);
  });
  ASSERT_EQ(bad_blocks.load(), 0) << "n=" << n << " cost=" << cost;
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "row " << i << " of " << n;
}

struct PoolThreads {
  int prev = set_num_threads(available_cpus());
  ~PoolThreads() { set_num_threads(prev); }
};

TEST(ThreadPool, EveryRowOnceForVariedSizes) {
  PoolThreads all;
  const int64_t cases[][2] = {
      {0, 1},       {1, 1 << 30}, {2, 1 << 30}, {7, 1 << 20}, {8, 1 << 30}, {9, 1 << 30},  {100, 1},      {1000, 64},
      {1000, 4096}, {4097, 1024}, {65537, 16},  {3, 1 << 30}, {1 << 20, 1}, {333, 100000}, {64, 1 << 17},
  };
  for (const auto& c : cases) expect_rows_once(c[0], c[1]);
}

// Chunks shrink as a job drains: the first claim takes a share of the whole job, the last a
// single granule, so the threads finish close together without a claim per granule.
TEST(ThreadPool, ChunksShrinkTowardsTheEndOfAJob) {
  PoolThreads all;
  if (num_threads() < 2) GTEST_SKIP() << "one CPU";
  // Rows of 16 KB: every row is a granule.
  const int64_t n = 64 * num_threads();
  for (int rep = 0; rep < 20; ++rep) {
    std::atomic<int64_t> first{0}, last{0}, blocks{0};
    parallel_for(n, 16 * 1024, [&](int64_t b, int64_t e) {
      if (b == 0) first = e - b;
      if (e == n) last = e - b;
      blocks.fetch_add(1);
    });
    EXPECT_GT(first.load(), last.load());
    EXPECT_EQ(last.load(), 1);
    EXPECT_LT(blocks.load(), n / 2);
  }
  expect_rows_once(n, 16 * 1024);
}

// A staged job's claims never cross a stage end and shrink to one granule at the end of every
// stage, as a whole job's do at its end; every row is still run once. Stage ends past the job,
// repeated or out of order are ignored.
TEST(ThreadPool, ClaimsStopAtStageEnds) {
  PoolThreads all;
  if (num_threads() < 2) GTEST_SKIP() << "one CPU";
  const int64_t per = 32 * num_threads();
  const int64_t n = 1 + 3 * per;
  const std::vector<std::vector<int64_t>> cases = {
      {1, 1 + per, 1 + 3 * per}, {1, 1 + per, 1 + per, 0, 1 + 3 * per + 5},  // a repeat, a zero and an end past the job
  };
  for (const auto& ends : cases) {
    for (int rep = 0; rep < 10; ++rep) {
      std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
      std::atomic<int> crossing{0};
      std::atomic<int64_t> last_of_stage[3] = {{0}, {0}, {0}};
      const int64_t stage_end[] = {1, 1 + per, n};
      parallel_for_stages(n, 16 * 1024, ends, [&](int64_t b, int64_t e) {
        for (int s = 0; s < 3; ++s) {
          if (b < stage_end[s] && e > stage_end[s]) crossing.fetch_add(1);
          if (e == stage_end[s]) last_of_stage[s] = e - b;
        }
        for (int64_t i = b; i < e; ++i) seen[size_t(i)].fetch_add(1, std::memory_order_relaxed);
      });
      EXPECT_EQ(crossing.load(), 0);
      for (const auto& l : last_of_stage) EXPECT_EQ(l.load(), 1);
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "row " << i;
    }
  }
}

// The job counts match what the jobs saw: every pool job is counted while counting is on and
// none while it is off; a long job (four granules or more per thread) is short-handed exactly
// when fewer threads than it was offered to ran a chunk of it.
TEST(ThreadPool, JobCountsMatchTheThreadsThatTookPart) {
  PoolThreads all;
  if (num_threads() < 2) GTEST_SKIP() << "one CPU";
  const int nth = num_threads();
  auto run = [&](int64_t n) {
    std::mutex mu;
    std::set<std::thread::id> ids;
    parallel_for(n, 1 << 20, [&](int64_t, int64_t) {  // one row a granule, every thread offered
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      // Long enough that the other threads usually arrive before the granules run out.
      const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < end) {
      }
    });
    return int(ids.size());
  };
  run(4 * nth);  // not counted
  const PoolStats off = pool_stats();
  set_pool_counting(true);
  int expected_short = 0;
  for (int rep = 0; rep < 20; ++rep) {
    if (run(4 * nth) < nth) ++expected_short;
    run(2 * nth);  // counted as a job, not as a long one
  }
  set_pool_counting(false);
  const PoolStats on = pool_stats();
  run(4 * nth);
  const PoolStats after = pool_stats();
  EXPECT_EQ(on.jobs - off.jobs, 40);
  EXPECT_EQ(on.long_jobs - off.long_jobs, 20);
  EXPECT_EQ(on.short_handed - off.short_handed, expected_short);
  EXPECT_EQ(after.jobs, on.jobs);
}

TEST(ThreadPool, ManyBackToBackJobsAndJobsAfterWorkersSleep) {
  PoolThreads all;
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    const int64_t n = int64_t(rng() % 200) + 1;
    expect_rows_once(n, int64_t(1) << (rng() % 20));
    // Now and then leave the pool idle long enough for its workers to go to sleep, so the
    // next job has to wake them.
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waking the workers ahead of a job (as an evaluation does before its first nodes) leaves
// every job whole: with the workers asleep, awake or being woken from another thread while
// jobs run, and from inside a job (where it does nothing).
TEST(ThreadPool, WakingWorkersAheadOfJobsKeepsEveryRowOnce) {
  PoolThreads all;
  std::mt19937 rng(11);
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop.load()) {
      wake_workers();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int i = 0; i < 400; ++i) {
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // workers asleep
    if (i % 3 == 0) wake_workers();
    expect_rows_once(int64_t(rng() % 300) + 1, int64_t(1) << (rng() % 20));
  }
  stop = true;
  waker.join();
  std::atomic<int64_t> rows{0};
  parallel_for(64, 1 << 20, [&](int64_t b, int64_t e) {
    wake_workers();
    rows.fetch_add(e - b);
  });
  EXPECT_EQ(rows.load(), 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  wake_workers();
  expect_rows_once(4097, 1024);
}

TEST(ThreadPool, ResultsIndependentOfThreadCount) {
  // Each row's value depends on the row alone; the pool may split the rows differently for
  // each thread count, but the output must be identical.
  auto compute = [] {
    std::vector<double> out(5000);
    parallel_for(int64_t(out.size()), 1 << 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        double s = 0;
        for (int k = 1; k <= 50; ++k) s += double(i % 97) / k;
        out[size_t(i)] = s;
      }
    });
    return out;
  };
  const int prev = set_num_threads(1);
  EXPECT_EQ(num_threads(), 1);
  const auto one = compute();
  for (int t = 2; t <= available_cpus(); t *= 2) {
    set_num_threads(t);
    EXPECT_EQ(compute(), one) << t << " threads";
  }
  set_num_threads(available_cpus());
  EXPECT_EQ(compute(), one);
  set_num_threads(prev);
}

TEST(ThreadPool, NestedCallsRunAndCoverTheirRows) {
  PoolThreads all;
  const int64_t outer = 64, inner = 300;
  std::vector<std::atomic<int>> seen(size_t(outer * inner));
  parallel_for(outer, 1 << 20, [&](int64_t b, int64_t e) {
    for (int64_t o = b; o < e; ++o) {
      parallel_for(inner, 1 << 20, [&](int64_t ib, int64_t ie) {
        for (int64_t i = ib; i < ie; ++i) seen[size_t(o * inner + i)].fetch_add(1);
      });
    }
  });
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(ThreadPool, ConcurrentCallersEachGetTheirOwnRows) {
  PoolThreads all;
  const int callers = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int it = 0; it < 300; ++it) {
        const int64_t n = 50 + (it * 7 + c) % 150;
        std::vector<int> seen(static_cast<size_t>(n));
        parallel_for(n, 1 << 20, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) ++seen[size_t(i)];  // blocks never overlap
        });
        for (int v : seen)
          if (v != 1) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadPool, ExceptionReachesTheCallerAndThePoolStaysUsable) {
  PoolThreads all;
  for (int64_t bad : {int64_t(0), int64_t(57), int64_t(199)}) {
    std::atomic<int64_t> rows{0};
    EXPECT_THROW(parallel_for(200, 1 << 20,
                              [&](int64_t b, int64_t e) {
                                rows.fetch_add(e - b);
                                if (b <= bad && bad < e) throw std::runtime_error("row failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(rows.load(), 200);  // the other blocks still ran
    expect_rows_once(200, 1 << 20);
  }
}

}  // namespace
}  // namespace zo::array
