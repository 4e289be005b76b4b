// Maps with unsigned integer keys.

#include <gtest/gtest.h>

#include <map>

#include "base/json_bind.h"

namespace zo::base::json {
namespace {

TEST(JsonBindIntegerKeys, ReadsDecimalKeys) {
  auto m = from_text<std::map<uint32_t, uint32_t>>(R"({"21": 19, "20": 18, "20": 17, "0": 1})");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(*m, (std::map<uint32_t, uint32_t>{{0, 1}, {20, 17}, {21, 19}}));
  auto big = from_text<std::map<uint64_t, bool>>(R"({"18446744073709551615": true})");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->at(UINT64_MAX));
}

TEST(JsonBindIntegerKeys, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"x": 1})", "x: invalid type: string \"x\", expected u32 at line 1 column 7"},
      {R"({"": 1})", "invalid type: string \"\", expected u32 at line 1 column 6"},
      {R"({"-1": 1})", "-1: invalid type: string \"-1\", expected u32 at line 1 column 8"},
      {R"({"4294967296": 1})",
       "4294967296: invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"99999999999999999999": 1})",
       "99999999999999999999: invalid value: integer `99999999999999999999`, expected u32 at "
       "line 1 column 26"},
      {R"({"1": -1})", "1: invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"([1])", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto m = from_text<std::map<uint32_t, uint32_t>>(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().to_string(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace zo::base::json
