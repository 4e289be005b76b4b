/*
 * Pins the exact wording that the text functions give to messages: quoting, optionals and shapes,
 * operating-system errors, echoed prefixes, thread numbers and floats, then trimming, letter case
 * and word matching. Larger groups of cases are tables of an input with its expected result, run
 * by a loop that streams a label for the row into the failure message. Results are compared as
 * whole strings, so a change of one byte in the output shows up here. The checks are EXPECT
 * macros, which record a failure and go on, so one bad row does not hide the rows after it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <thread>

namespace zo::base {
namespace {

TEST(DebugQuote, EscapesLikeADebugPrintedString) {
  // Both columns are string_view so that a row can hold a NUL byte: the "nul" row passes its
  // length of 5, since a view built from the bare literal would end before the NUL. In the last
  // row a surrogate encoded in three bytes gives three replacement characters, because none of
  // those bytes starts a well-formed sequence.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\n", "\"a\\\"b\\n\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},  // single quotes stay as they are inside strings
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xc3\xa9 \xe6\x9d\xb1", "\"caf\xc3\xa9 \xe6\x9d\xb1\""},                  // printable non-ASCII as is
      {"\xc2\xa0", "\"\\u{a0}\""},                                                   // no-break space
      {"\xc2\x85", "\"\\u{85}\""},                                                   // C1 control
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                                             // zero-width space (format)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},                                             // line separator
      {"e\xcc\x81", "\"e\\u{301}\""},                                                // combining acute accent
      {"\xef\xbb\xbf", "\"\\u{feff}\""},                                             // byte order mark
      {"\xee\x80\x80", "\"\\u{e000}\""},                                             // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                                  // emoji
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},  // skin tone
      {"bad\xff", "\"bad\xef\xbf\xbd\""},                                            // invalid byte -> U+FFFD
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugText, OptionalsAndShapes) {
  EXPECT_EQ(debug_optional(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug_optional(std::optional<int>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string>("sigmoid")), "Some(\"sigmoid\")");
  EXPECT_EQ(debug_optional(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(debug_optional(std::optional<double>(1.0)), "Some(1.0)");
  EXPECT_EQ(debug_optional(std::optional<uint32_t>(12)), "Some(12)");
  // The outer optional holds a value, which is itself an empty optional, so debug_text calls
  // debug_optional again for the inner one: "None" inside "Some(...)".
  EXPECT_EQ(debug_optional(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
  EXPECT_EQ(shape_text(std::vector<int64_t>{151936, 2048}), "[151936, 2048]");
  EXPECT_EQ(shape_text(std::vector<int>{}), "[]");
  EXPECT_EQ(shape_text(std::vector<int>{-1}), "[-1]");
}

TEST(DebugText, ExpandedForm) {
  struct Case {
    const char* compact;
    const char* expanded;
  };
  // In the nested row each open bracket adds four spaces: B stands at 4, its fields at 8, the list
  // elements at 12. The quoted row has a comma, braces and an escaped quote inside its text, none
  // of which may split or indent it. An empty list stays on one line as [].
  const Case cases[] = {
      {"Plain", "Plain"},
      {"A { b: 1 }", "A {\n    b: 1,\n}"},
      {"A(B { c: [1, 2], d: None })",
       "A(\n    B {\n        c: [\n            1,\n            2,\n        ],\n"
       "        d: None,\n    },\n)"},
      {"A { s: \"x, { y } (\\\" z)\" }", "A {\n    s: \"x, { y } (\\\" z)\",\n}"},
      {"A { v: [] }", "A {\n    v: [],\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_debug(c.compact), c.expanded) << c.compact;
}

TEST(AsciiText, TrimAndLowercase) {
  EXPECT_EQ(trim_ascii_white_space(" \t yes\r\n"), "yes");
  EXPECT_EQ(trim_ascii_white_space("  "), "");
  EXPECT_EQ(trim_ascii_white_space("a b"), "a b");
  // The letter x ends the hex escape before it. A character from 0-9 or a-f in that place would be
  // read as part of the escape.
  EXPECT_EQ(trim_ascii_white_space("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
  EXPECT_EQ(ascii_lowercase("OfF Ü9"), "off Ü9");
}

TEST(OsErrorText, SystemDescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
  OsError e = OsError::from_errno(ENOENT);
  EXPECT_EQ(e.code, ENOENT);
  // Goes through OsError's conversion operator, which yields the stored message.
  EXPECT_EQ(std::string(e), "No such file or directory (os error 2)");
}

TEST(EchoPrefix, CutsLongTextsAtACharacterBoundary) {
  // The limit counts bytes of the kept text, and the dots come on top: the 1000-byte row gives 128
  // + 3 = 131 bytes.
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      // "é" is two bytes: a cut inside it steps back before it.
      {"abc\xc3\xa9z", 4, "abc..."},
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9..."},
      // A four-byte character cut after any of its first three bytes.
      {"\xf0\x9f\x98\x80xy", 3, "..."},
      {std::string(1000, 'n'), 128, std::string(128, 'n') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_prefix(c.text, c.max), c.want) << c.text;
}

TEST(ThreadIdText, MainIsOneAndOthersAreDistinct) {
  EXPECT_EQ(thread_id_text(7), "ThreadId(7)");
  const uint64_t here = current_thread_number();
  EXPECT_EQ(current_thread_number(), here);  // stable
  // Zero lies below the first number handed out, so the last check fails if the thread never
  // stored its own.
  uint64_t other = 0;
  // The join must come before `other` is read: it orders the thread's write before the comparisons
  // below.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, here);
  EXPECT_GT(other, 0u);
}

TEST(FloatText, DisplayHasNoExponentAndNoTrailingZero) {
  // Comparing text rather than numbers lets the table tell -0.0 from 0.0, which are equal as
  // doubles, and check NaN, which equals nothing.
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e16, "10000000000000000"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_display(c.in), c.out) << c.out;
  // The float overload has to be the one called: widened to double, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(float_display(0.1f), "0.1");
  EXPECT_EQ(float_display(1.1f), "1.1");
  EXPECT_EQ(float_display(16777216.0f), "16777216");
}

TEST(FloatText, DebugKeepsPointAndUsesExponentOutsideRange) {
  // Rows sit on both sides of each limit: 0.0001 stays plain while 0.00009 becomes 9e-5, and
  // 9999999999999998.0, the last double below 1e16, stays plain while 1e16 takes the exponent.
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {1.0, "1.0"},           {0.1, "0.1"},
      {1e-7, "1e-7"},         {1e16, "1e16"},
      {1.5e16, "1.5e16"},     {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},     {0.00009, "9e-5"},
      {-1.25e-5, "-1.25e-5"}, {0.0, "0.0"},
      {-0.0, "-0.0"},         {2.0, "2.0"},
      {1e300, "1e300"},       {5e-324, "5e-324"},
      {100.0, "100.0"},       {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_debug(c.in), c.out) << c.out;
  EXPECT_EQ(float_debug(0.1f), "0.1");
  EXPECT_EQ(float_debug(1e-6f), "1e-6");
  // The largest finite float, again with the digits a float needs and not the longer ones of its
  // double value.
  EXPECT_EQ(float_debug(3.4028235e38f), "3.4028235e38");
}

}  // namespace
}  // namespace zo::base

namespace zo::base {
namespace {

// Each trim removes exactly its own set of white space from both ends and nothing inside.
TEST(Trim, EachSetRemovesItsOwnWhiteSpace) {
  struct Case {
    std::string_view text;
    // One expected result for each function, in the order of the calls below. Mind the names:
    // `ascii` belongs to trim_whatwg_white_space and `c` to trim_ascii_white_space. The "\vx\v"
    // row tells the two apart, as only the latter strips '\v'.
    std::string_view http, ascii, c, unicode;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {" \t x y \t ", "x y", "x y", "x y", "x y"},
      {"\n\r\fx\f\r\n", "\n\r\fx\f\r\n", "x", "x", "x"},
      {"\vx\v", "\vx\v", "\vx\v", "x", "x"},
      {"\xE2\x80\x83 x y\t\xE2\x80\xA8", "\xE2\x80\x83 x y\t\xE2\x80\xA8", "\xE2\x80\x83 x y\t\xE2\x80\xA8",
       "\xE2\x80\x83 x y\t\xE2\x80\xA8", "x y"},
      {"\xE3\x80\x80 x\xC2\xA0", "\xE3\x80\x80 x\xC2\xA0", "\xE3\x80\x80 x\xC2\xA0", "\xE3\x80\x80 x\xC2\xA0", "x"},
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F",
       "\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "\xC2\x85\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xFF ", "\xFF", "\xFF", "\xFF", "\xFF"},                      // bytes that are not UTF-8 stay
      {" \xE2\x80", "\xE2\x80", "\xE2\x80", "\xE2\x80", "\xE2\x80"},  // nor does a cut sequence
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is no space
      {" \t\n ", "\n", "", "", ""},
  };
  for (const Case& c : cases) {
    // The label is quoted because many inputs consist of characters that would be invisible in the
    // failure output.
    EXPECT_EQ(trim_http_white_space(c.text), c.http) << debug_quote(c.text);
    EXPECT_EQ(trim_whatwg_white_space(c.text), c.ascii) << debug_quote(c.text);
    EXPECT_EQ(trim_ascii_white_space(c.text), c.c) << debug_quote(c.text);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.unicode) << debug_quote(c.text);
  }
}

TEST(Trim, CharacterClassesAgreeWithTheCLocale) {
  // Stops at 127 because above that a byte alone is no Unicode character, and a char may turn
  // negative.
  for (int b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(is_ascii_white_space(c), std::isspace(b) != 0) << b;
    EXPECT_EQ(is_whatwg_white_space(c), std::isspace(b) != 0 && c != '\v') << b;
    EXPECT_EQ(is_unicode_white_space(static_cast<char32_t>(b)), std::isspace(b) != 0) << b;
  }
}

TEST(AsciiCase, LowersAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("MiXeD 123 \xC3\x84"), "mixed 123 \xC3\x84");  // Ä stays
  EXPECT_TRUE(equals_ignore_ascii_case("On", "oN"));
  EXPECT_TRUE(equals_ignore_ascii_case("", ""));
  EXPECT_FALSE(equals_ignore_ascii_case("on", "one"));
  // These two letters differ only in bit 0x20 of their second byte (84 against A4), so a
  // comparison that ignored that bit in every byte would wrongly match them.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));  // one apart from the letters' case bit
}

// The switches with words of their own rely on an exact match: no trimming, no case folding.
TEST(IsOneOf, MatchesOnlyTheWordsAsSpelled) {
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {{"yes", true},    {"YES", true}, {"1", true},  {"Yes", false}, {" yes", false},
               {"yes\n", false}, {"", false},   {"y", false}, {"yess", false}};
  for (const Case& c : cases) EXPECT_EQ(is_one_of(c.text, {"1", "yes", "YES"}), c.want) << c.text;
  // "1" matched in the table above, so the refusal here comes from the empty list alone.
  EXPECT_FALSE(is_one_of("1", {}));
}

}  // namespace
}  // namespace zo::base
