/*
 * Checks the parsers and text helpers on literal inputs against expected strings. A table drives
 * parse_tool_call_body through its three forms and through bodies it must refuse. The second test
 * works on whole text with tags and compares the search over closers with a try at a single one;
 * the last covers unescaping and key order.
 */
#include "server/openai/tool_call_extract.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

TEST(ParseToolCallBody, ReadsTheThreeFormsOrRefuses) {
  struct Case {
    std::string body;
    // nullopt marks a body that must be refused.
    std::optional<std::pair<std::string, std::string>> want;  // (name, arguments)
  };
  // Some rows pin a choice: {"function":{},"name":"outer"} is refused although the outer name is
  // valid, parameter a needs no closing tag when b follows, and "ping" alone is a call with no
  // arguments.
  const std::vector<Case> cases = {
      // JSON form: keys sorted, no blanks; encoded-string arguments kept as given.
      {R"({"name":"read","arguments":{"b":1,"a":[true,null]}})", {{"read", R"({"a":[true,null],"b":1})"}}},
      {R"({"name":"read","arguments":"{\"path\": \"x\"}"})", {{"read", R"({"path": "x"})"}}},
      {R"({"name":"ls"})", {{"ls", "{}"}}},
      {R"({"function":{"name":"edit","arguments":{"k":"v"}},"name":"outer"})", {{"edit", R"({"k":"v"})"}}},
      {R"({"function":{},"name":"outer"})", std::nullopt},
      {R"([{"name":"read"}])", std::nullopt},
      {R"({"name":"two words"})", std::nullopt},
      {R"({"name":"caf\u00e9"})", std::nullopt},
      {R"({"name":""})", std::nullopt},
      // Function-element form.
      {"<function=read>\n<parameter=path>\n/tmp/a\n</parameter>\n<parameter=n>42</parameter>\n</function>",
       {{"read", R"({"n":42,"path":"/tmp/a"})"}}},
      {"<function=w><parameter=s>&lt;b&gt; &amp;</parameter></function>", {{"w", R"({"s":"<b> &"})"}}},
      {"<function=w><parameter=a>1<parameter=b>x y</function>", {{"w", R"({"a":1,"b":"x y"})"}}},
      {"<function=w></function>", {{"w", "{}"}}},
      {"<function=w>{\"x\":2}</function>", {{"w", R"({"x":2})"}}},
      {"<function=w>not json</function>", std::nullopt},
      {"<function=bad name><parameter=a>1</parameter></function>", std::nullopt},
      {"<function=w", std::nullopt},
      // Key-value form.
      {"get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value><arg_key>days</arg_key><arg_value>3</arg_value>",
       {{"get_weather", R"({"city":"Paris","days":3})"}}},
      {"ping", {{"ping", "{}"}}},
      {"get<arg_key>city<arg_value>Paris</arg_value>", std::nullopt},
      {"get<arg_key>city</arg_key>Paris", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_tool_call_body(c.body);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.body;
      continue;
    }
    // ASSERT ends the test here on failure, because the lines below dereference got.
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->name, c.want->first) << c.body;
    EXPECT_EQ(got->arguments, c.want->second) << c.body;
  }
}

TEST(ExtractXmlToolCall, StepsOverClosersInsideArgumentsAndCutsTheCall) {
  // The argument s holds a closer of its own, so the text has two and only the second ends a
  // readable body. The blanks on both sides of the call survive the cut, hence the two in a row in
  // the remaining text.
  const std::string text = R"(Sure. <tool_call>{"name":"write","arguments":{"s":"a </tool_call> b"}}</tool_call> done)";
  auto call = extract_xml_tool_call_payload(text, text.find("<tool_call>"), false);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "write");
  EXPECT_EQ(call->arguments, R"({"s":"a </tool_call> b"})");
  EXPECT_EQ(call->remaining, "Sure.  done");

  // One closer at a time: the inner one does not close a readable call, the outer one does.
  const size_t open_at = text.find("<tool_call>");
  const size_t inner = text.find("</tool_call>");
  const size_t outer = text.find("</tool_call>", inner + 1);
  // The body up to the inner closer stops in the middle of a JSON string and, starting with a
  // brace, is no tool name either.
  EXPECT_FALSE(extract_xml_tool_call_closed_at(text, open_at, inner).has_value());
  auto closed = extract_xml_tool_call_closed_at(text, open_at, outer);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->arguments, call->arguments);
  EXPECT_EQ(closed->remaining, call->remaining);
  EXPECT_FALSE(extract_xml_tool_call_closed_at(text, open_at, outer + 1).has_value());  // no closer there
  EXPECT_FALSE(extract_xml_tool_call_closed_at(text, open_at, open_at).has_value());    // before the body

  // The opener sits at offset 1 and no closer follows, so the outcome hangs on allow_unterminated
  // alone.
  const std::string open = R"(x<tool_call>{"name":"ls","arguments":{}})";
  EXPECT_FALSE(extract_xml_tool_call_payload(open, 1, false).has_value());
  auto unterminated = extract_xml_tool_call_payload(open, 1, true);
  ASSERT_TRUE(unterminated.has_value());
  EXPECT_EQ(unterminated->remaining, "x");
  EXPECT_FALSE(extract_xml_tool_call_payload(open, 0, true).has_value());  // no opener at 0
}

TEST(ToolCallText, UnescapeAndSerialize) {
  EXPECT_EQ(unescape_xml_text("&amp;lt; &lt;a&gt;"), "&lt; <a>");  // "&amp;" last: not unescaped twice
  EXPECT_EQ(serialize_tool_arguments(nullptr), "{}");
  // A repeated key and an unsorted nested object show that the later a wins and that sorting
  // reaches the inner levels.
  auto v = base::json::parse(R"({"z":{"b":1,"a":2},"a":1,"a":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(serialize_tool_arguments(&*v), R"({"a":3,"z":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace zo::server::openai
