/*
 * Checks on disk that two directories with one prefix differ, start empty and vanish at scope
 * exit.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zo::base {
namespace {

TEST(TempDir, EachIsFreshAndGoesWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a("zo-temp-dir-test");
    TempDir b("zo-temp-dir-test");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("zo-temp-dir-test-", 0), 0u);
    std::filesystem::create_directories(a / "sub");
    std::ofstream(a / "sub" / "file") << "x";
    // Copied out because a is destroyed at the closing brace, before the last check needs its
    // path.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace zo::base
