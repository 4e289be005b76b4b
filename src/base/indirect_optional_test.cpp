#include "base/indirect_optional.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zo::base {
namespace {

TEST(IndirectOptional, CopiesAreIndependentValues) {
  IndirectOptional<std::vector<int>> a = std::vector<int>{1, 2};
  IndirectOptional<std::vector<int>> b = a;
  b->push_back(3);
  EXPECT_EQ(*a, (std::vector<int>{1, 2}));
  EXPECT_EQ(*b, (std::vector<int>{1, 2, 3}));
  a = b;
  EXPECT_EQ(a->size(), 3u);
  IndirectOptional<std::vector<int>> moved = std::move(a);
  EXPECT_FALSE(a.has_value());  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
  EXPECT_EQ(moved->size(), 3u);
  moved = std::nullopt;
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.emplace(2, 7), (std::vector<int>{7, 7}));
  moved.reset();
  EXPECT_FALSE(moved.has_value());
}

}  // namespace
}  // namespace zo::base
