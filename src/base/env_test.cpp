/*
 * Checks the text parsers on their own, the readers that remember a variable's first value, and
 * the readers that look at the environment afresh. The parsing rules are tables of text and
 * expected result. The caching tests mix setenv with reads in a fixed order, because the first
 * cached read decides what later ones return. ScopedEnvOverride takes precedence over both the
 * cache and the real environment until its scope ends, so tables can feed many values through one
 * variable name.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace zo::base {
namespace {

TEST(Env, FlagRule) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"1", true},    {"on", true},   {"ON", true},     {"yes", true}, {"YeS", true},
      {"true", true}, {"TRUE", true}, {"0", false},     {"", false},   {"off", false},
      {"2", false},   {" 1", false},  {"true ", false}, {"y", false},  {"enabled", false},
  };
  // Each row goes through the bare parser and through the variable reader, so the two cannot drift
  // apart. The override ends with the iteration, leaving the name free for the next row.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_flag(c.text), c.value) << c.text;
    ScopedEnvOverride o("ZO_TEST_FLAG", c.text);
    EXPECT_EQ(env_flag("ZO_TEST_FLAG"), c.value) << c.text;
  }
  // An override of nullopt makes the name read as unset, whatever the real environment holds.
  ScopedEnvOverride unset("ZO_TEST_FLAG", std::nullopt);
  EXPECT_FALSE(env_flag("ZO_TEST_FLAG"));
}

TEST(Env, ExactSpellingNonBlankAndIntegers) {
  {
    ScopedEnvOverride o("ZO_TEST_EXACT", "1");
    EXPECT_TRUE(env_equals("ZO_TEST_EXACT", "1"));
  }
  {
    ScopedEnvOverride o("ZO_TEST_EXACT", "true");
    EXPECT_FALSE(env_equals("ZO_TEST_EXACT", "1"));
  }
  {
    ScopedEnvOverride o("ZO_TEST_BLANK", "  \t");
    EXPECT_EQ(env_non_blank("ZO_TEST_BLANK"), std::nullopt);
    // A second override of the same name while the first is alive: the inner one wins. The blank
    // text above reads as nullopt, while here only the outer spaces are dropped.
    ScopedEnvOverride p("ZO_TEST_BLANK", " info ");
    EXPECT_EQ(env_non_blank("ZO_TEST_BLANK"), "info");
  }
  // The fallbacks are -1 for the signed reader and 99 for the unsigned one, so a row holding them
  // expects a refusal. "-3" is valid only when signed, and 18446744073709551615 (2^64 - 1) fits
  // only when unsigned. The twenty nines overflow both and give the fallback, not a clamped value.
  const struct {
    const char* text;
    int64_t sval;
    uint64_t uval;
  } ints[] = {
      {"42", 42, 42},
      {"+7", 7, 7},
      {"-3", -3, 99},
      {"", -1, 99},
      {" 5", -1, 99},
      {"5x", -1, 99},
      {"0x10", -1, 99},
      {"++1", -1, 99},
      {"99999999999999999999", -1, 99},
      {"18446744073709551615", -1, 18446744073709551615ull},
  };
  for (const auto& c : ints) {
    ScopedEnvOverride o("ZO_TEST_INT", c.text);
    EXPECT_EQ(env_int_or("ZO_TEST_INT", -1), c.sval) << c.text;
    EXPECT_EQ(env_uint_or("ZO_TEST_INT", 99), c.uval) << c.text;
  }
}

TEST(Env, Doubles) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},          {"-2", -2.0},           {"+0.25", 0.25},        {".5", 0.5},
      {"1e-3", 1e-3},        {"", std::nullopt},     {"1.5 ", std::nullopt}, {"abc", std::nullopt},
      {"--1", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_double(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isinf(*parse_double("inf")));
  // NaN compares unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*parse_double("NaN")));
  EXPECT_EQ(parse_double("1e400"), std::nullopt);  // the plain parser refuses out-of-range text

  const double inf = std::numeric_limits<double>::infinity();
  // Overflow gives a signed infinity and underflow a signed zero, but malformed text is still
  // refused. The digits count along with the exponent: "123456e305" is about 1.2e310 and
  // "0.001e312" is 1e309, both past the largest double, while "0.0001e-320" is 1e-324 and rounds
  // to zero. In the last two rows the exponent itself is too large for a 64-bit integer.
  const struct {
    const char* text;
    std::optional<double> value;
  } saturating[] = {
      {"1e400", inf},
      {"-1e400", -inf},
      {"+1e400", inf},
      {"123456e305", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0001e-320", 0.0},
      {"0.001e312", inf},
      {"1.5", 1.5},
      {"1e-3", 1e-3},
      {"1e400 ", std::nullopt},
      {" 1e400", std::nullopt},
      {"1e400x", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1e99999999999999999999", inf},
      {"1e-99999999999999999999", 0.0},
  };
  for (const auto& c : saturating) {
    const std::optional<double> got = parse_double_saturating(c.text);
    EXPECT_EQ(got, c.value) << c.text;
    // -0.0 == 0.0 holds, so the comparison above would accept a zero of the wrong sign.
    if (got && c.value && *c.value == 0.0) EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
  }
  ScopedEnvOverride o("ZO_TEST_DOUBLE", "oops");
  EXPECT_EQ(env_double_or("ZO_TEST_DOUBLE", 0.75), 0.75);
}

TEST(Env, ReadOncePerProcess) {
  ::setenv("ZO_TEST_ONCE", "first", 1);
  // Drops values remembered by earlier reads, so that the next env_var call is a first read.
  env_reset_for_testing();
  EXPECT_EQ(env_var("ZO_TEST_ONCE"), "first");
  ::setenv("ZO_TEST_ONCE", "second", 1);
  EXPECT_EQ(env_var("ZO_TEST_ONCE"), "first");  // cached
  {
    ScopedEnvOverride o("ZO_TEST_ONCE", "override");
    // The override is seen although "first" is already cached, and the cached value is back once
    // it ends.
    EXPECT_EQ(env_var("ZO_TEST_ONCE"), "override");
  }
  EXPECT_EQ(env_var("ZO_TEST_ONCE"), "first");  // restored
  // Concurrent first reads all see one value.
  ::unsetenv("ZO_TEST_ONCE");
  ::setenv("ZO_TEST_RACE", "v", 1);
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed and
  // no reallocation can happen under them. The environment is changed only before they start and
  // after they are joined, since setenv may not run alongside readers.
  std::vector<std::optional<std::string>> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = env_var("ZO_TEST_RACE"); });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s, "v");
  ::unsetenv("ZO_TEST_RACE");
  ::setenv("ZO_TEST_BADUTF8", "\xff", 1);
  // The byte 0xff cannot occur in UTF-8, so the text reader reports the variable as unset.
  EXPECT_EQ(env_var("ZO_TEST_BADUTF8"), std::nullopt);
  ::unsetenv("ZO_TEST_BADUTF8");
  // Leaves no value cached here for tests that run later in the same process.
  env_reset_for_testing();
}

TEST(Env, ReadNowFollowsTheEnvironmentAndOverrides) {
  ::unsetenv("ZO_TEST_NOW");
  // This read must not fill the cache: if it did, the env_var call below would return nullopt
  // instead of "a".
  EXPECT_EQ(env_var_now("ZO_TEST_NOW"), std::nullopt);
  ::setenv("ZO_TEST_NOW", "a", 1);
  EXPECT_EQ(env_var_now("ZO_TEST_NOW"), "a");
  EXPECT_EQ(env_var("ZO_TEST_NOW"), "a");  // cached from here on
  ::setenv("ZO_TEST_NOW", "b", 1);
  EXPECT_EQ(env_var_now("ZO_TEST_NOW"), "b");
  EXPECT_EQ(env_var("ZO_TEST_NOW"), "a");
  {
    ScopedEnvOverride o("ZO_TEST_NOW", std::nullopt);
    EXPECT_EQ(env_var_now("ZO_TEST_NOW"), std::nullopt);
    ScopedEnvOverride p("ZO_TEST_NOW", "c");
    EXPECT_EQ(env_var_now("ZO_TEST_NOW"), "c");
  }
  // With both overrides gone the live value "b" shows again, not the cached "a".
  EXPECT_EQ(env_var_now("ZO_TEST_NOW"), "b");
  ::unsetenv("ZO_TEST_NOW");
}

TEST(Env, BytesNowKeepTextThatIsNotUtf8) {
  // Paths and presence switches see the value as it is; the text readers treat it as unset.
  ::setenv("ZO_TEST_BYTES", "/tmp/\xff", 1);
  EXPECT_EQ(env_bytes_now("ZO_TEST_BYTES"), "/tmp/\xff");
  EXPECT_EQ(env_var_now("ZO_TEST_BYTES"), std::nullopt);
  ::setenv("ZO_TEST_BYTES", "", 1);
  EXPECT_EQ(env_bytes_now("ZO_TEST_BYTES"), "");  // set and empty is not unset
  {
    ScopedEnvOverride o("ZO_TEST_BYTES", std::nullopt);
    // The override hides a variable that is really set, here to empty text.
    EXPECT_EQ(env_bytes_now("ZO_TEST_BYTES"), std::nullopt);
  }
  ::unsetenv("ZO_TEST_BYTES");
  EXPECT_EQ(env_bytes_now("ZO_TEST_BYTES"), std::nullopt);
}

TEST(Env, OffRule) {
  // Not the negation of parse_flag: "", "n" and "disabled" are false under both rules, so a caller
  // can tell an explicit "off" from text that says nothing.
  const struct {
    const char* text;
    bool off;
  } cases[] = {
      {"0", true},     {"off", true}, {"OFF", true}, {"no", true},  {"No", true}, {"false", true},
      {"FaLsE", true}, {"1", false},  {"", false},   {" 0", false}, {"n", false}, {"disabled", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_off_flag(c.text), c.off) << c.text;
}

// The LAN and prefix-reuse switches trim and ignore case, but "on" is not one of their words.
TEST(Env, YesRule) {
  // Trimming covers more than ASCII: "\xC2\xA0" is a no-break space in UTF-8. Inner spaces stay,
  // so "1 1" is refused.
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"1", true},   {"true", true}, {"YES", true}, {" TrUe\t", true}, {"\xC2\xA0yes", true}, {"on", false},
      {"ON", false}, {"", false},    {"0", false},  {"y", false},      {"1 1", false},        {"yes!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_yes_flag(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace zo::base
