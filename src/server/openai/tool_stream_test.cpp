#include "server/openai/tool_stream.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

// Events rendered as "T(text)" and "C(id name args)".
std::string render(const std::vector<ToolScanEvent>& events) {
  std::string out;
  for (const ToolScanEvent& e : events) {
    if (e.text) {
      out += "T(" + *e.text + ")";
    } else {
      out += "C(" + e.call->id + " " + e.call->function.name + " " + e.call->function.arguments + ")";
    }
  }
  return out;
}

std::string feed(ToolCallStreamScanner& s, std::string_view text) {
  s.append(text);
  return render(s.drain_events(false));
}

TEST(ToolCallStreamScanner, HoldsBackAPartialOpenerAndReadsTheCall) {
  ToolCallStreamScanner s;
  EXPECT_EQ(feed(s, "Let me look.<tool_"), "T(Let me look.)");
  EXPECT_EQ(s.buffer(), "<tool_");
  EXPECT_EQ(feed(s, R"(call>{"name":"read","arguments":{"path":"a"}}</tool)"), "");
  EXPECT_EQ(feed(s, R"(_call> Done.)"), R"(C(call_0 read {"path":"a"})T( Done.))");
  EXPECT_EQ(feed(s, R"(<tool_call>{"name":"ls"}</tool_call>)"), "C(call_1 ls {})");
  EXPECT_EQ(render(s.finish()), "");
}

TEST(ToolCallStreamScanner, CloserInsideAStringArgumentIsSteppedOver) {
  ToolCallStreamScanner s;
  EXPECT_EQ(feed(s, R"(<tool_call>{"name":"w","arguments":{"s":"x</tool_call>)"), "");
  EXPECT_EQ(feed(s, R"(y"}}</tool_call>)"), R"(C(call_0 w {"s":"x</tool_call>y"}))");
}

TEST(ToolCallStreamScanner, AnArgumentHoldingManyClosersIsReadAtTheRealOne) {
  // A file written through a tool call may quote the closer many times; each piece brings one.
  ToolCallStreamScanner s;
  std::string want;
  EXPECT_EQ(feed(s, R"(<tool_call>{"name":"write","arguments":{"text":")"), "");
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(feed(s, "line </tool_call> "), "");
    want += "line </tool_call> ";
  }
  EXPECT_EQ(feed(s, R"("}}</tool_call> done)"), "C(call_0 write {\"text\":\"" + want + "\"})T( done)");
}

TEST(ToolCallStreamScanner, FinalModeReadsUnterminatedCallsOrReleasesText) {
  {
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, R"(<tool_call>{"name":"ls","arguments":{"d":1}})"), "");
    EXPECT_TRUE(s.has_pending_call());
    EXPECT_EQ(render(s.finish()), R"(C(call_0 ls {"d":1}))");
  }
  {
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, "<tool_call>not a call</tool_call> tail <tool_"), "");
    EXPECT_EQ(render(s.finish()), "T(<tool_call>not a call</tool_call>)T( tail <tool_)");
  }
  {
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, "text <tool_"), "T(text )");
    EXPECT_EQ(render(s.finish()), "T(<tool_)");
  }
}

const std::string kOpen = "<｜DSML｜tool_calls>";
const std::string kClose = "</｜DSML｜tool_calls>";
const std::string kInvoke = "<｜DSML｜invoke name=\"f\">";
const std::string kInvokeClose = "</｜DSML｜invoke>";
const std::string kParam = "<｜DSML｜parameter name=\"s\" string=\"true\">";
const std::string kParamClose = "</｜DSML｜parameter>";

TEST(ToolCallStreamScanner, DsmlBlocksArriveInPieces) {
  ToolCallStreamScanner s;
  // A partial opening tag, filler and a split fullwidth bar included, is held back.
  EXPECT_EQ(feed(s, "Checking. <"), "T(Checking. )");
  EXPECT_EQ(feed(s, "\xEF\xBD"), "");
  EXPECT_EQ(feed(s,
                 "\x9C"
                 "DSML\xEF\xBD\x9Ctool_"),
            "");
  EXPECT_EQ(feed(s, "calls>\n" + kInvoke + kParam + "a"), "");
  // The first closing tag stands inside a string value: the later one ends the block.
  EXPECT_EQ(feed(s, kClose + "b" + kParamClose + kInvokeClose + "\n" + kClose),
            "C(call_0 f {\"s\":\"a" + kClose + "b\"})");
  EXPECT_EQ(feed(s, " after"), "T( after)");
  // After a DSML block, the XML wrapper is plain text.
  EXPECT_EQ(feed(s, R"( <tool_call>{"name":"x"}</tool_call>)"), R"(T( <tool_call>{"name":"x"}</tool_call>))");
  EXPECT_EQ(render(s.finish()), "");
}

// The held-back ends of a streaming buffer do not depend on whether a DSML block came before:
// a piece ending in a beginning of either wrapper's opener, or (before any visible text) a piece
// whose text after its leading white space begins "call:", is held until the next piece decides.
TEST(ToolCallStreamScanner, HeldBackEndsAfterADsmlBlock) {
  struct Case {
    std::string piece, released, held;
  };
  for (const Case& c : {Case{"x <tool", "T(x )", "T(<tool)"}, Case{"x <|tool_", "T(x )", "T(<|tool_)"},
                        Case{"  cal", "T(  )", "T(cal)"}}) {
    ToolCallStreamScanner s;
    ASSERT_EQ(feed(s, kOpen + kInvoke + kInvokeClose + kClose), "C(call_0 f {})") << c.piece;
    EXPECT_EQ(feed(s, c.piece), c.released) << c.piece;
    EXPECT_EQ(render(s.finish()), c.held) << c.piece;
  }
}

TEST(ToolCallStreamScanner, DsmlRegionsThatDoNotParseBecomeText) {
  {
    // Closing tags but no readable block: the text up to the closing tag is released.
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, kOpen + "junk" + kClose + " tail"), "T(" + kOpen + "junk)T(" + kClose + " tail)");
  }
  {
    // An invoke still open waits in streaming mode.
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, kOpen + kInvoke + kParam + kClose), "");
    EXPECT_EQ(feed(s, kParamClose + kInvokeClose + kClose), "C(call_0 f {\"s\":\"" + kClose + "\"})");
  }
  {
    // A block without its closing tag at the end of the stream goes out as text.
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, "a " + kOpen + kInvoke), "T(a )");
    EXPECT_EQ(render(s.finish()), "T(" + kOpen + kInvoke + ")");
  }
}

// The events of a whole stream, adjacent text events joined (their boundaries depend on the pieces).
std::string scan_pieces(const std::vector<std::string>& pieces) {
  ToolCallStreamScanner s;
  std::vector<ToolScanEvent> all;
  for (const std::string& piece : pieces) {
    s.append(piece);
    for (ToolScanEvent& e : s.drain_events(false)) all.push_back(std::move(e));
  }
  for (ToolScanEvent& e : s.finish()) all.push_back(std::move(e));
  std::vector<ToolScanEvent> joined;
  for (ToolScanEvent& e : all) {
    if (e.text && !joined.empty() && joined.back().text) {
      *joined.back().text += *e.text;
    } else {
      joined.push_back(std::move(e));
    }
  }
  return render(joined);
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

TEST(ToolCallStreamScanner, TheSameAnswerGivesTheSameEventsHoweverItIsSplit) {
  // Answers whose decisions hang on held-back openers, resumed closer searches and brace scans,
  // and DSML blocks; each with the events it gives when it arrives whole.
  const std::string attributed = "<｜DSML｜tool_calls mode=\"x\">" + kInvoke + kInvokeClose + kClose;
  const std::pair<std::string, std::string> cases[] = {
      {R"(Let me look. <tool_call>{"name":"a","arguments":{"x":1}}</tool_call> and <tool_call>{"name":"b"}</tool_call>.)",
       R"(T(Let me look. )C(call_0 a {"x":1})T( and )C(call_1 b {})T(.))"},
      {R"(<tool_call>{"name":"w","arguments":{"s":"x</tool_call>y"}}</tool_call>tail)",
       R"(C(call_0 w {"s":"x</tool_call>y"})T(tail))"},
      {R"(<tool_call>{"name":"f","arguments":{bad}}</tool_call> tail <tool_call>{"name":"g"}</tool_call>)",
       R"(T(<tool_call>{"name":"f","arguments":{bad}}</tool_call> tail )C(call_0 g {}))"},
      {"<tool_call>\n<function=get>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>ü",
       R"(C(call_0 get {"city":"Paris"})T(ü))"},
      {R"(é<tool_call>{"name":"a","arguments":{"s":"éééééééééééé"}})", R"(T(é)C(call_0 a {"s":"éééééééééééé"}))"},
      {"Hi <|tool_call>call:get{city:<|\"|>P<tool_call|>s<|\"|>,n:{x:1}}<tool_call|> bye",
       R"(T(Hi )C(call_0 get {"city":"P<tool_call|>s","n":{"x":1}})T( bye))"},
      {"\xC2\xA0\n call:f{a:<|\"|>{x<|\"|>,l:[1,2]} after",
       "T(\xC2\xA0\n )C(call_0 f {\"a\":\"{x\",\"l\":[1,2]})T( after)"},
      {"call:two words{a:1} x", "T(call:two words{a:1} x)"},
      {"a<b<c<<|<tool_call<tool_call>{\"name\":\"n\"}</tool_call>", "T(a<b<c<<|<tool_call)C(call_0 n {})"},
      {"Checking. " + kOpen + kInvoke + kParam + "a" + kClose + "b" + kParamClose + kInvokeClose + kClose + " after",
       "T(Checking. )C(call_0 f {\"s\":\"a" + kClose + "b\"})T( after)"},
      {kOpen + "junk" + kClose + " tail", "T(" + kOpen + "junk" + kClose + " tail)"},
      // A "tool_calls" tag with attributes is no opener, whichever piece its ">" comes in.
      {"A " + attributed + " B", "T(A " + attributed + " B)"},
  };
  for (const auto& [answer, want] : cases) {
    EXPECT_EQ(scan_pieces({answer}), want) << answer;
    std::vector<std::string> chars;  // one piece per character
    for (char c : answer) {
      if (is_continuation_byte(c)) {
        chars.back() += c;
      } else {
        chars.emplace_back(1, c);
      }
    }
    EXPECT_EQ(scan_pieces(chars), want) << "per character: " << answer;
    for (size_t i = 1; i < answer.size(); ++i) {
      if (is_continuation_byte(answer[i])) continue;  // pieces end on character boundaries
      EXPECT_EQ(scan_pieces({answer.substr(0, i), answer.substr(i)}), want) << "split at " << i << ": " << answer;
    }
  }
}

TEST(ToolCallStreamScanner, NamesAndArgumentsGoThroughTheContract) {
  auto tools = base::json::parse(
      R"([{"type":"function","function":{"name":"read","parameters":{"properties":{"filePath":{}}}}}])");
  ASSERT_TRUE(tools.ok());
  ToolCallStreamScanner s(OpenAiToolContract::from_tools(*tools));
  EXPECT_EQ(feed(s, R"(<tool_call>{"name":"read_file","arguments":{"file_path":"a"}}</tool_call>)"),
            R"(C(call_0 read {"filePath":"a"}))");
}

#define Q "<|\"|>"

TEST(Gemma4ToolStream, WrappedCallsArriveInPieces) {
  ToolCallStreamScanner s;
  EXPECT_EQ(feed(s, "Let me check.<|tool_"), "T(Let me check.)");
  EXPECT_EQ(s.buffer(), "<|tool_");
  EXPECT_EQ(feed(s, "call>call:get_weather{city:" Q "a<tool_call|>b" Q "}<tool_"), "");
  EXPECT_EQ(feed(s, "call|> Done."), R"(C(call_0 get_weather {"city":"a<tool_call|>b"})T( Done.))");
  EXPECT_EQ(render(s.finish()), "");

  ToolCallStreamScanner tail;
  EXPECT_EQ(feed(tail, "text <|tool_"), "T(text )");
  EXPECT_EQ(render(tail.finish()), "T(<|tool_)");
}

TEST(Gemma4ToolStream, BareCallsOnlyAtTheStartOfTheAnswer) {
  {
    ToolCallStreamScanner s;
    EXPECT_EQ(feed(s, "\n"), "T(\n)");
    EXPECT_EQ(feed(s, "cal"), "");
    EXPECT_EQ(feed(s, "l:get_weather{city:" Q "Pa{"), "");
    EXPECT_EQ(feed(s, "ris" Q ",n:{x:1}} after"), R"(C(call_0 get_weather {"city":"Pa{ris","n":{"x":1}})T( after))");
  }
  {
    ToolCallStreamScanner s;  // after visible text "call:" is plain text
    EXPECT_EQ(feed(s, "Hi. "), "T(Hi. )");
    EXPECT_EQ(feed(s, "call:f{a:1}"), "T(call:f{a:1})");
  }
  {
    ToolCallStreamScanner s;  // a space inside the name abandons the bare call for good
    EXPECT_EQ(feed(s, "call:two words{a:1}"), "T(call:two words{a:1})");
    EXPECT_EQ(feed(s, " call:f{}"), "T( call:f{})");
  }
  {
    ToolCallStreamScanner s;  // the stream ends inside the list: one last read, else text
    EXPECT_EQ(feed(s, "call:f{a:1"), "");
    EXPECT_EQ(render(s.finish()), "T(call:f{a:1)");
  }
}

#undef Q

}  // namespace
}  // namespace zo::server::openai
