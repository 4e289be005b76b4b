/*
 * Compares complete output strings, so a change in spacing, label order or line ends fails a test.
 * The cases cover label escaping, float text and whole families, and the buffer is cleared between
 * checks because the writers append to it.
 */
#include "server/metrics/exposition.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zo::server::metrics {
namespace {

TEST(Exposition, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  EXPECT_EQ(escape_label_value("m1"), "m1");
  EXPECT_EQ(escape_label_value(R"(a\b)"), R"(a\\b)");
  EXPECT_EQ(escape_label_value("say \"hi\""), R"(say \"hi\")");
  EXPECT_EQ(escape_label_value("two\nlines"), R"(two\nlines)");
  // Carriage return, tab and the two UTF-8 bytes of an accented letter must pass through
  // untouched.
  EXPECT_EQ(escape_label_value("cr\r\ttab \xc3\xa9"), "cr\r\ttab \xc3\xa9");
  // The backslash is doubled before the quote's escape is added, never the other way round.
  EXPECT_EQ(escape_label_value("\\\""), R"(\\\")");
}

TEST(Exposition, FloatsAreShortestDecimalWithoutExponent) {
  // 1e21 and 1e-7 are values that printf's %g would write with an exponent, so they pin the plain
  // decimal form.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},   {0.25, "0.25"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-2.5, "-2.5"},
      {0.1, "0.1"}, {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.value;
}

TEST(Exposition, FamilyForms) {
  std::string out;
  // The value is 2^64 - 1, which a detour through a signed integer or a double would change.
  append_metric(out, "a_total", "Help of a.", "counter", 18446744073709551615ull);
  EXPECT_EQ(out, "# HELP a_total Help of a.\n# TYPE a_total counter\na_total 18446744073709551615\n");

  out.clear();
  append_gauge_f64(out, "r", "Rate.", 0.25);
  EXPECT_EQ(out, "# HELP r Rate.\n# TYPE r gauge\nr 0.25\n");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    out.clear();
    append_gauge_f64(out, "r", "Rate.", bad);
    // Not even the header may appear for a non-finite value.
    EXPECT_EQ(out, "") << bad;
  }

  out.clear();
  append_model_gauge(out, "g", "Per model.", {});
  EXPECT_EQ(out, "# HELP g Per model.\n# TYPE g gauge\n");
  out.clear();
  // The second id holds a quote, a backslash, a line feed and a carriage return; the first three
  // are escaped and the last stays raw.
  append_model_gauge(out, "g", "Per model.", {{"m1", 3}, {"q\"\\\n\r", 0}});
  EXPECT_EQ(out, "# HELP g Per model.\n# TYPE g gauge\ng{model=\"m1\"} 3\ng{model=\"q\\\"\\\\\\n\r\"} 0\n");

  out.clear();
  append_model_sample(out, "t", "m1", 42, {{"work_class", "engine_step"}});
  EXPECT_EQ(out, "t{model=\"m1\",work_class=\"engine_step\"} 42\n");
}

}  // namespace
}  // namespace zo::server::metrics
