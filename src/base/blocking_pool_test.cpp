/*
 * Runs real jobs through the blocking pool and reads their futures to check the thread cap,
 * draining on destruction and exception delivery, then checks thread name cutting.
 */
#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/thread_name.h"

namespace zo::base {
namespace {

TEST(BlockingPool, RunsEverythingWithinThreadLimit) {
  // Declared outside the pool's scope because queued jobs still update these counters while the
  // destructor drains the queue.
  std::atomic<int> running{0}, peak{0};
  std::vector<std::future<int>> results;
  {
    BlockingPool pool(3, "zo-test-pool");
    for (int i = 0; i < 40; ++i) {
      results.push_back(pool.submit([&, i] {
        const int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once this count is stored or the peak
        // is already as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        return i * i;
      }));
    }
    EXPECT_LE(pool.thread_count(), 3u);
    auto name = pool.submit([] { return current_thread_name(); });
    EXPECT_EQ(name.get(), "zo-test-pool");
  }  // destruction runs what is queued
  for (int i = 0; i < 40; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(BlockingPool, ExceptionsReachTheHandle) {
  BlockingPool pool(1);
  auto f = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  auto v = default_blocking_pool().submit([] { return 7; });
  EXPECT_EQ(v.get(), 7);
}

TEST(ThreadName, CutTo15BytesAtCharacterBoundary) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"zo-engine-worker-qwen3", "zo-engine-worke"},
      {"zo-model-\xc3\xa9\xc3\xa9\xc3\xa9x", "zo-model-\xc3\xa9\xc3\xa9\xc3\xa9"},  // 15 bytes exactly
      {"zo-model-ab\xe6\x9d\xb1\xe4\xba\xac", "zo-model-ab\xe6\x9d\xb1"},           // 14: next char would split
      {"zo-model-abc\xe6\x9d\xb1", "zo-model-abc\xe6\x9d\xb1"},
      {"zo-model-abcd\xe6\x9d\xb1", "zo-model-abcd"},
  };
  // A character that would cross byte 15 is dropped whole: 13 ASCII bytes plus a 3-byte character
  // make 16, so 13 remain.
  for (const auto& c : cases) EXPECT_EQ(cut_thread_name(c.in), c.out) << c.in;
  // A separate thread takes the new name, so the thread running the tests keeps its own.
  std::thread([] {
    EXPECT_EQ(set_current_thread_name("zo-engine-worker-qwen3"), "zo-engine-worke");
    EXPECT_EQ(current_thread_name(), "zo-engine-worke");
  }).join();
}

}  // namespace
}  // namespace zo::base
