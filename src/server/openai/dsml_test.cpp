#include "server/openai/dsml.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

std::string calls_text(std::string_view text) {
  auto parsed = parse_dsml_tool_calls(text);
  if (!parsed) return "none";
  std::string out;
  for (const auto& c : parsed->calls) out += c.name + c.arguments + ";";
  return out + "|" + parsed->content;
}

TEST(Dsml, TagsMatchWithAnyFiller) {
  struct Case {
    std::string_view text;
    bool closing;
    std::string_view name;
    std::optional<size_t> end;
  };
  const Case cases[] = {
      {"x<｜DSML｜tool_calls>", false, "tool_calls", 23},          {"<  DSML tool_calls >", false, "tool_calls", 20},
      {"<\nDSML\ntool_calls\n>", false, "tool_calls", 19},         {"<DSMLtool_calls>", false, "tool_calls", 16},
      {"<｜dsml｜tool_calls>", false, "tool_calls", std::nullopt}, {"</｜DSML｜invoke>", true, "invoke", 19},
      {"<｜DSML｜invoke>", true, "invoke", std::nullopt},  // not a closing tag
  };
  for (const auto& c : cases) {
    auto m = find_dsml_tag(c.text, 0, c.closing, c.name);
    EXPECT_EQ(m ? std::optional<size_t>(m->end) : std::nullopt, c.end) << c.text;
  }
  // Opening tags with attributes: ">" position; a longer name does not match.
  auto m = find_dsml_open_tag("<｜DSML｜invoke name=\"f\">", 0, "invoke");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->end, 26u);
  EXPECT_TRUE(find_dsml_open_tag("<｜DSML｜invoke>", 0, "invoke").has_value());
  EXPECT_FALSE(find_dsml_open_tag("<｜DSML｜invoked name=\"f\">", 0, "invoke").has_value());
  EXPECT_FALSE(find_dsml_open_tag("<｜DSML｜invoke_x>", 0, "invoke").has_value());
  EXPECT_FALSE(find_dsml_open_tag("</｜DSML｜invoke>", 0, "invoke").has_value());
  EXPECT_EQ(skip_dsml_filler(" ｜\t\nx", 0), 6u);
  EXPECT_EQ(dsml_attr("<DSML invoke name=\"f\" string=\"\">", "string"), std::optional<std::string_view>(""));
  EXPECT_EQ(dsml_attr("<DSML invoke name=\"f>", "name"), std::nullopt);
}

TEST(Dsml, ParsesBlocks) {
  const std::string p = "<｜DSML｜parameter name=";
  const std::string pc = "</｜DSML｜parameter>";
  const std::string inv = "<｜DSML｜invoke name=";
  const std::string ic = "</｜DSML｜invoke>";
  const std::string open = "<｜DSML｜tool_calls>";
  const std::string close = "</｜DSML｜tool_calls>";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Typed values: string="true" keeps the text as written; others parse as JSON or stay text.
      {open + inv + "\"f\">" + p + "\"s\" string=\"true\">\n line \n" + pc + p + "\"n\" string=\"false\"> 5 " + pc + p +
           "\"w\">  hello world " + pc + p + "\"n\">6" + pc + ic + close,
       "f{\"n\":6,\"s\":\"\\n line \\n\",\"w\":\"  hello world \"};|"},
      // Two invokes; prose before, between and after two blocks.
      {"A " + open + inv + "\"f\">" + ic + inv + "\"g\">" + ic + close + " B " + open + inv + "\"h\">" + ic + close +
           " C",
       "f{};g{};h{};|A\nB\nC"},
      // A closing block tag inside a string parameter is stepped over.
      {open + inv + "\"f\">" + p + "\"s\" string=\"true\">x" + close + "y" + pc + ic + close,
       "f{\"s\":\"x" + close + "y\"};|"},
      // Failures: no name, an unclosed third invoke, a block without invokes.
      {open + "<｜DSML｜invoke>" + ic + close, "none"},
      {open + inv + "\"f\">" + ic + inv + "\"g\">" + ic + inv + "\"h\">" + close, "none"},
      {open + "nothing" + close, "none"},
      {open + inv + "\"bad name\">" + ic + close, "none"},
      {"no block at all", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(calls_text(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zo::server::openai
