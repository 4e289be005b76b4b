#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace zo::base::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // Error::to_string()
};

TEST(JsonParse, SyntaxErrorsCarryReaderTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\n\"a\": [1,\n2,]}", "trailing comma at line 3 column 3"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"[NaN]", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonParse, NestingLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
}

TEST(JsonParse, NumbersKeepTextAndKind) {
  struct NumberCase {
    std::string text;
    NumberKind kind;
    bool u64, i64, f64_finite;
  };
  const NumberCase cases[] = {
      {"0", NumberKind::kU64, true, true, true},
      {"1.10", NumberKind::kF64, false, false, true},
      {"1e400", NumberKind::kF64, false, false, false},
      {"-1e400", NumberKind::kF64, false, false, false},
      {"1E2", NumberKind::kF64, false, false, true},
      {"18446744073709551615", NumberKind::kU64, true, false, true},
      {"18446744073709551616", NumberKind::kF64, false, false, true},
      {"9223372036854775807", NumberKind::kU64, true, true, true},
      {"-9223372036854775808", NumberKind::kI64, false, true, true},
      {"-9223372036854775809", NumberKind::kF64, false, false, true},
      {"-0", NumberKind::kI64, false, true, true},
      {"-0.0", NumberKind::kF64, false, false, true},
      {"1e-400", NumberKind::kF64, false, false, true},
  };
  for (const auto& c : cases) {
    auto r = parse("[" + c.text + "]");
    ASSERT_TRUE(r.ok()) << c.text;
    const Value& v = r->items()[0];
    EXPECT_EQ(v.number_text(), c.text);
    EXPECT_EQ(v.number_kind(), c.kind) << c.text;
    EXPECT_EQ(v.is_u64(), c.u64) << c.text;
    EXPECT_EQ(v.is_i64(), c.i64) << c.text;
    EXPECT_EQ(v.as_f64().has_value(), c.f64_finite) << c.text;
    EXPECT_EQ(write(*r), "[" + c.text + "]");
  }
  auto big = parse("18446744073709551615");
  EXPECT_EQ(*big->as_u64(), UINT64_MAX);
  EXPECT_EQ(*parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_DOUBLE_EQ(*parse("1.10")->as_f64(), 1.1);
  EXPECT_FALSE(parse("\"1\"")->as_u64().has_value());
}

TEST(JsonParse, StringsDecodeEscapes) {
  auto r = parse(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀", ""])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Array& a = r->items();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "é中😀");
  EXPECT_EQ(a[2].as_string(), "é中😀");
  EXPECT_EQ(a[3].as_string(), "");
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

TEST(JsonParse, ObjectsKeepOrderAndDuplicates) {
  auto r = parse(R"( {"b": 1, "a": [true, false, null], "b": 2, "c": {}} )");
  ASSERT_TRUE(r.ok());
  const Object& m = r->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(r->find("b")->number_text(), "2");  // the last occurrence
  EXPECT_EQ(r->find("zz"), nullptr);
  EXPECT_TRUE(r->find("a")->items()[2].is_null());
  EXPECT_TRUE(r->find("c")->is_object());
  // Offsets locate each value in the text.
  EXPECT_EQ(r->begin_offset(), 1u);
  EXPECT_EQ(r->find("a")->begin_offset(), 15u);
  EXPECT_EQ(r->find("a")->end_offset(), 34u);
}

TEST(JsonValue, FindPathFollowsNestedObjects) {
  auto r = parse(R"({"a": {"b": {"c": 3}, "n": 1}, "s": "x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->find_path({}), &*r);
  EXPECT_EQ(r->find_path({"a", "b", "c"})->number_text(), "3");
  EXPECT_TRUE(r->find_path({"a", "b"})->is_object());
  EXPECT_EQ(r->find_path({"a", "zz"}), nullptr);      // a missing key
  EXPECT_EQ(r->find_path({"a", "n", "c"}), nullptr);  // a step through a number
  EXPECT_EQ(r->find_path({"s", "c"}), nullptr);       // a step through a string
}

TEST(JsonValue, BuildEditCompare) {
  Value v = Value::object();
  v.set("z", 1);
  v.set("a", "x");
  v.set("z", Value::array());
  v.find("z")->push_back(-5);
  v.find("z")->push_back(2.5);
  v.find("z")->push_back(0.1f);
  v.find("z")->push_back(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(write(v), R"({"z":[-5,2.5,0.1,null],"a":"x"})");
  EXPECT_TRUE(v.erase("a"));
  EXPECT_FALSE(v.erase("a"));
  EXPECT_EQ(v.size(), 1u);
  EXPECT_TRUE(Value(-5).is_i64());
  EXPECT_TRUE(Value(5).is_u64());
  EXPECT_TRUE(Value(5).is_i64());
  EXPECT_TRUE(Value(uint64_t{1} << 63).is_u64());
  EXPECT_FALSE(Value(uint64_t{1} << 63).is_i64());
  EXPECT_TRUE(Value(2.0).is_f64());

  // Equality: order-insensitive objects, numbers by text.
  EXPECT_EQ(*parse(R"({"a":1,"b":[1,2]})"), *parse(R"({"b":[1,2],"a":1})"));
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":1})"));
  EXPECT_EQ(*parse(R"({"a":1,"a":2})"), *parse(R"({"a":2})"));
  EXPECT_EQ(Value::number_from_text("1.50").number_text(), "1.50");
  EXPECT_TRUE(Value::number_from_text("1.").is_null());
  EXPECT_TRUE(Value::number_from_text("1 ").is_null());
}

}  // namespace
}  // namespace zo::base::json
