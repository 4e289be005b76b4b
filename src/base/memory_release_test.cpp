#include "base/memory_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <unistd.h>

namespace zo::base {
namespace {

// Whichever allocator serves the test binary, releasing leaves the heap usable.
TEST(MemoryReleaseTest, ReleasingFreedMemoryKeepsTheHeapUsable) {
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(std::make_unique<char[]>(1 << 20));
  }
  release_free_memory();
  auto again = std::make_unique<char[]>(1 << 22);
  again[0] = 1;
  again[(1 << 22) - 1] = 2;
  EXPECT_EQ(again[0] + again[(1 << 22) - 1], 3);
  release_free_memory();  // twice in a row is fine
}

// Resident bytes of the file-backed executable mappings (/proc/self/smaps).
size_t resident_code_bytes() {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return 0;
  size_t total = 0;
  bool code = false;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char perms[8] = {};
    char path[4096] = {};
    if (std::sscanf(line, "%*lx-%*lx %7s %*x %*s %*u %4095s", perms, path) >= 1 && std::strchr(line, '-') != nullptr &&
        std::strlen(perms) == 4) {
      code = std::strcmp(perms, "r-xp") == 0 && path[0] == '/';
      continue;
    }
    size_t kb = 0;
    if (code && std::sscanf(line, "Rss: %zu kB", &kb) == 1) total += kb << 10;
  }
  std::fclose(f);
  return total;
}

TEST(MemoryReleaseTest, FreedHeapPagesStayMappedUntilReleased) {
  if (!limit_thread_caches()) GTEST_SKIP() << "the test binary does not link tcmalloc";
  // Blocks of malloc's page heap (above its small-object classes): freeing them keeps their
  // pages for the next request that needs them; the release call hands them back.
  constexpr size_t kBlock = size_t{1} << 20;
  constexpr size_t kCount = 48;
  std::vector<char*> blocks;
  for (size_t i = 0; i < kCount; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 0x21, kBlock);
  }
  const size_t touched = resident_bytes();
  for (char* b : blocks) std::free(b);
  const size_t freed = resident_bytes();
  EXPECT_GE(freed + kBlock * kCount / 4, touched) << "resident before " << touched << ", after free " << freed;
  release_free_memory();
  const size_t after = resident_bytes();
  ASSERT_GT(freed, after);
  EXPECT_GE(freed - after, kBlock * kCount / 4 * 3) << "resident after free " << freed << ", released " << after;
}

TEST(MemoryReleaseTest, DroppedCodePagesComeBackWhenTheCodeRuns) {
  const size_t before = resident_code_bytes();
  ASSERT_GT(before, 0u);
  const size_t dropped = drop_code_pages();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(resident_code_bytes(), before);
  // The program keeps running: its code faults back in from the files it was mapped from.
  std::vector<int> v(1000);
  std::iota(v.rbegin(), v.rend(), 0);
  std::sort(v.begin(), v.end());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), 999);
}

}  // namespace
}  // namespace zo::base
