// parse_unsigned_text: the accepted forms and each reason text, at the edges of the range.
#include "base/integer_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace zo::base {
namespace {

TEST(IntegerText, ParseUnsignedTable) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::uint64_t value;  // when reason is empty
    std::string_view reason;
  };
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"0", 255, 0, ""},
      {"+7", 255, 7, ""},
      {"255", 255, 255, ""},
      {"256", 255, 0, "number too large to fit in target type"},
      {"18446744073709551615", kU64, kU64, ""},
      {"18446744073709551616", kU64, 0, "number too large to fit in target type"},
      {"99999999999999999999999", kU64, 0, "number too large to fit in target type"},
      {"", 255, 0, "cannot parse integer from empty string"},
      {"+", 255, 0, "invalid digit found in string"},
      {"-1", 255, 0, "invalid digit found in string"},
      {" 1", 255, 0, "invalid digit found in string"},
      {"1x", 255, 0, "invalid digit found in string"},
      {"4294967296", 4294967295u, 0, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = parse_unsigned_text(c.text, c.max);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

}  // namespace
}  // namespace zo::base
