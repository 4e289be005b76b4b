#include "base/memory_release.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

}  // namespace
}  // namespace zo::base
