/*
 * Checks the text rules of the switch readers, mostly through tables that pair an input with the
 * value or nullopt it must give. The rows sit at the edges of each rule: white space kinds,
 * doubled signs, type limits and partial numbers. The environment forms are tested with scoped
 * overrides, and the trimming and lower-casing helpers directly.
 */
#include "model/fastpath/parse.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/env.h"

namespace zo::model::fastpath {
namespace {

TEST(SwitchParse, TruthyTest) {
  const struct {
    const char* text;
    bool on;
  } cases[] = {
      {" TRUE\t", true}, {"Yes", true},        {"ON", true},
      {"1", true},       {"\n\f\ron\r", true}, {"true\xC2\xA0", false},  // no-break space is not stripped
      {"\vtrue", false},                                                 // nor is vertical tab
      {"2", false},      {"enabled", false},   {"y", false},
      {"", false},       {"0", false},         {"off", false},
      {"false", false},  {"t", false},         {"enable", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool_value(c.text), c.on) << '"' << c.text << '"';
}

// The stripped reader carries the table, since it adds only trimming to parse_u64_digits. The two
// largest rows differ by one, and mark where 64 bits end.
TEST(SwitchParse, IntegerRule) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"+8", 8},
      {" 12 ", 12},
      {"\xE3\x80\x80"
       "12\xC2\xA0",
       12},  // ideographic and no-break spaces are Unicode white space
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"0", 0},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_integer(c.text), c.value) << c.text;
  EXPECT_EQ(parse_positive_usize("0"), std::nullopt);
  EXPECT_EQ(parse_positive_usize(" +3"), 3u);
  EXPECT_EQ(parse_i32_digits("-8"), -8);
  // The lowest 32-bit value needs a magnitude of 2147483648, which the next line shows to be too
  // large without the minus.
  EXPECT_EQ(parse_i32_digits("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32_digits("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32_digits("+-1"), std::nullopt);
  // This is 2 to the power 32, one past the largest value accepted.
  EXPECT_EQ(parse_u32_digits("4294967296"), std::nullopt);
}

// "1e-60" and "1e39" both leave the float range, but the first rounds to zero and the second is
// refused.
TEST(SwitchParse, NumberRule) {
  const struct {
    const char* text;
    std::optional<float> value;
  } cases[] = {
      {".5", 0.5f},
      {"5.", 5.0f},
      {"1e-3", 0.001f},
      {"+2E1", 20.0f},
      {" 0.25 ", 0.25f},
      {"-0", 0.0f},
      {"1e-60", 0.0f},
      {"0", 0.0f},
      {"-0.1", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"1e39", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"1e", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse_nonnegative_f32(c.text);
    // An assertion, not an expectation, so that a mismatch ends the test before the expected value
    // is dereferenced below.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      // Float comparison treats -0 and 0 as equal, which lets the "-0" row expect 0.0f.
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  // Adding 0.0f to negative zero gives positive zero in the default rounding mode, so this holds
  // whichever zero the reader returns.
  EXPECT_FALSE(std::signbit(*parse_nonnegative_f32("-0") + 0.0f));
}

TEST(SwitchParse, EnvFormsReadTheRegistry) {
  base::ScopedEnvOverride a("ZO_TEST_POSITIVE", " 42 ");
  base::ScopedEnvOverride b("ZO_TEST_ZERO", "0");
  base::ScopedEnvOverride c("ZO_TEST_FLOAT", "1.5");
  // An override of nullopt stands for an unset variable, whatever the process was started with.
  base::ScopedEnvOverride d("ZO_TEST_UNSET", std::nullopt);
  EXPECT_EQ(parse_positive_usize_env("ZO_TEST_POSITIVE"), 42u);
  EXPECT_EQ(parse_positive_usize_env("ZO_TEST_ZERO"), std::nullopt);
  EXPECT_EQ(parse_positive_usize_env("ZO_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(parse_nonnegative_f32_env("ZO_TEST_FLOAT"), 1.5f);
  EXPECT_EQ(parse_nonnegative_f32_env("ZO_TEST_UNSET"), std::nullopt);
}

TEST(SwitchParse, TextHelpers) {
  EXPECT_EQ(base::trim_unicode_white_space("\xE2\x80\x83 x y\t\xE2\x80\xA8"), "x y");
  // The trailing space stays, because trimming works back from the end only while it can decode
  // what it meets.
  EXPECT_EQ(base::trim_unicode_white_space("\xFF "), "\xFF");  // stops at bytes that are not UTF-8
  EXPECT_EQ(unicode_lower("Confidence_THRESHOLD"), "confidence_threshold");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                   // İ -> i + combining dot
}

}  // namespace
}  // namespace zo::model::fastpath
