#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json.h"

namespace zo::base::json {
namespace {

TEST(JsonWrite, CompactAndPrettyLayout) {
  auto v = parse(R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"s","e":true})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"s","e":true})");
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": \"s\",\n"
            "  \"e\": true\n"
            "}");
  EXPECT_EQ(write(*v, {.sort_keys = true}), R"({"a":{},"b":[1,{"x":null}],"c":[],"d":"s","e":true})");
  EXPECT_EQ(write_pretty(Value()), "null");
}

TEST(JsonWrite, EscapesAndRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "é中😀";
  std::string text = write(Value(all));
  EXPECT_NE(text.find(R"(\u0000\u0001)"), std::string::npos);
  EXPECT_NE(text.find(R"(\b\t\n\u000b\f\r\u000e)"), std::string::npos);
  EXPECT_NE(text.find(R"(\u001f !\"#)"), std::string::npos);
  EXPECT_NE(text.find(R"([\\])"), std::string::npos);
  EXPECT_NE(text.find("~\x7f\xc3\xa9"), std::string::npos);  // DEL and non-ASCII kept as bytes
  auto back = parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->as_string(), all);
  EXPECT_EQ(write(Value("/")), "\"/\"");
}

TEST(JsonWrite, InvalidUtf8LeavesAsReplacementCharacter) {
  EXPECT_EQ(write(Value(std::string("a\xff\xc3(b\xed\xa0\x80"))),
            "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(write(Value(std::string("\xf0\x9f\x98"))), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWrite, RandomStringsRoundTrip) {
  std::mt19937 rng(7);
  const char32_t pool[] = {U'a',      U'"',      U'\\',     U'\n',         U'\x01',       U'\x1f', U'\x7f',
                           U'\u00e9', U'\u2028', U'\uffff', U'\U0001F600', U'\U0010FFFF', U' ',    U'/'};
  for (int n = 0; n < 200; ++n) {
    std::string s;
    int len = static_cast<int>(rng() % 20);
    for (int k = 0; k < len; ++k) {
      char32_t cp = pool[rng() % std::size(pool)];
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    Value obj = Value::object();
    obj.set(s, Value(Array{Value(s)}));
    for (bool pretty : {false, true}) {
      auto back = parse(write(obj, {.pretty = pretty}));
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(*back, obj);
    }
  }
}

TEST(JsonFloat, RandomValuesRoundTrip) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 2000; ++n) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_f64(d);
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*v->as_f64(), d) << text;
    EXPECT_EQ(std::strtod(python_repr_f64(d).c_str(), nullptr), d);
    uint32_t fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string ftext = format_f32(f);
    EXPECT_EQ(static_cast<float>(*parse(ftext)->as_f64()), f) << ftext;
  }
}

TEST(JsonFloat, WriterTexts) {
  const std::pair<double, const char*> f64[] = {
      {1e-6, "1e-6"},
      {2.0, "2.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {-2.5e-10, "-2.5e-10"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [d, text] : f64) EXPECT_EQ(format_f64(d), text) << text;
  const std::pair<float, const char*> f32[] = {
      {0.1f, "0.1"}, {1e-6f, "1e-6"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"}, {1e-7f, "1e-7"},
      {0.3f, "0.3"}, {1e16f, "1e16"}, {1.0f / 3, "0.33333334"},
  };
  for (auto [f, text] : f32) EXPECT_EQ(format_f32(f), text) << text;
}

TEST(JsonFloat, OtherForms) {
  const std::pair<double, const char*> py[] = {
      {1e-6, "1e-06"},
      {1e16, "1e+16"},
      {0.1, "0.1"},
      {2.0, "2.0"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e300, "1.5e+300"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (auto [d, text] : py) EXPECT_EQ(python_repr_f64(d), text) << text;
  const std::pair<double, const char*> display[] = {
      {10.0, "10.0"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000.0"},
      {123456789012345680.0, "123456789012345680.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto [d, text] : display) EXPECT_EQ(display_f64(d), text) << text;
  const std::pair<double, const char*> debug[] = {
      {1e-7, "1e-7"},       {2.0, "2.0"}, {1e16, "1e16"}, {1e-4, "0.0001"}, {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e300"}, {0.0, "0.0"},
  };
  for (auto [d, text] : debug) EXPECT_EQ(debug_f64(d), text) << text;
  EXPECT_EQ(debug_f32(0.1f), "0.1");
}

}  // namespace
}  // namespace zo::base::json
