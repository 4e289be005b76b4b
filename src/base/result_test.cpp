/*
 * Tests error propagation through the ZO_TRY macros, access to the wrong side of a Result, and
 * what a CheckFailure carries. The small helpers chain on one another, so an error raised in the
 * innermost call must come out unchanged at the outermost. The location tests record __LINE__ next
 * to the failing statement and compare it with what the exception reports.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/check.h"

namespace zo::base {
namespace {

Result<int> half(int v) {
  if (v % 2 != 0) return err("odd: " + std::to_string(v));
  return v / 2;
}

// Each ZO_TRY names its temporary after __LINE__, so the two must stay on separate lines. 8 gives
// 4, then 2; 6 gives 3, and the second call fails with "odd: 3".
Result<int> quarter(int v) {
  ZO_TRY(int h, half(v));
  ZO_TRY(int q, half(h));
  return q;
}

// Drops the int but passes its error on as a Status; the empty braces build the success value.
Status require_even(int v) {
  ZO_RETURN_IF_ERROR(half(v));
  return {};
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error(), "odd: 3");
  EXPECT_EQ(quarter(5).error(), "odd: 5");
  EXPECT_TRUE(require_even(4).ok());
  EXPECT_EQ(require_even(3).error(), "odd: 3");
}

TEST(Result, WrongSideIsABrokenInvariant) {
  Result<int> bad = err("nope");
  EXPECT_THROW((void)bad.value(), CheckFailure);
  Result<int> good = 1;
  EXPECT_THROW((void)good.error(), CheckFailure);
  try {
    ZO_CHECK_MSG(1 + 1 == 3, "arithmetic");
    FAIL();
  } catch (const CheckFailure& e) {
    EXPECT_NE(std::string(e.what()).find("check failed: 1 + 1 == 3 at "), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(": arithmetic"), std::string::npos);
  }
}

TEST(Check, FatalNamesTheCallersFileAndLine) {
  int line = 0;
  try {
    // The + 1 points at the next line, so nothing may come between this statement and the failing
    // one.
    line = __LINE__ + 1;
    ZO_FATAL("widget", std::string("broke at ") + "step 3");
  } catch (const CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("check failed: widget at ") + __FILE__ + ":" + std::to_string(line) + ": broke at step 3");
  }
  EXPECT_NE(line, 0);
}

// A helper that stops with a caller's text reports the caller's location, not its own.
[[noreturn]] void stop_with(const std::string& text, CallerSite where = {}) { fatal_text_at(text, where); }

TEST(Check, FatalTextKeepsTheTextAndLocatesTheCaller) {
  // Holds what the exception reported, since the exception itself is gone once the catch block
  // ends.
  struct Raised {
    std::string what;
    const char* file = nullptr;
    int line = 0;
  };
  auto raise = [](auto&& fn) {
    Raised r;
    try {
      fn();
    } catch (const CheckFailure& e) {
      r.what = e.what();
      r.file = e.file();
      r.line = e.line();
    }
    return r;
  };
  int macro_line = 0, helper_line = 0;
  const Raised by_macro = raise([&] {
    macro_line = __LINE__ + 1;
    ZO_FATAL_TEXT(std::string("KV token count overflow (") + std::to_string(std::max(1, 2)) + ")");
  });
  const Raised by_helper = raise([&] {
    helper_line = __LINE__ + 1;
    stop_with("expert rows missing");
  });
  for (const auto& [r, text, line] : {std::tuple{by_macro, "KV token count overflow (2)", macro_line},
                                      std::tuple{by_helper, "expert rows missing", helper_line}}) {
    // Equality shows that the text arrives bare, without the "check failed:" prefix that ZO_FATAL
    // adds.
    EXPECT_EQ(r.what, text);
    ASSERT_NE(r.file, nullptr);
    EXPECT_EQ(std::string(r.file), __FILE__);
    EXPECT_EQ(r.line, line);
  }
}

TEST(Check, AFailureBuiltWithoutALocationCarriesNone) {
  const CheckFailure plain("plain");
  EXPECT_EQ(plain.file(), nullptr);
  EXPECT_STREQ(plain.what(), "plain");
}

}  // namespace
}  // namespace zo::base
