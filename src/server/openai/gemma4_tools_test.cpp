// Gemma 4 tools end to end in text: the prompt (declarations, calls, responses, turn handling),
// the call syntax read back from output, the live stream scanner and the non-stream response.
#include <gtest/gtest.h>

#include "server/openai/chat_response.h"
#include "server/openai/family_prompts.h"
#include "server/openai/gemma4_tool_syntax.h"
#include "server/openai/request_test_util.h"

namespace zo::server::openai {
namespace {

// Default model of these tests. With thinking off its generation prompt ends in an empty thought
// channel, while "diffusion-gemma-4" in the prompt table gets none.
constexpr const char* kGemma4Model = "gemma-4-e4b";
// The quote token as a string literal, so the compiler joins it with its neighbours. Keep a space
// on both sides: in "x"Q the Q would be read as a literal suffix and not expanded as a macro.
#define Q "<|\"|>"

// Takes the request parts as JSON text and gives back either the prompt or "error: " plus the
// message, so one table of strings can hold both successful and failing cases.
std::string render_gemma4(const char* list, const char* tools = nullptr, const char* tool_choice = nullptr,
                          bool thinking = false, const char* model = kGemma4Model) {
  // A null pointer leaves the optional empty, meaning the field is absent from the request. That
  // is different from passing the text "null", which gives a JSON value.
  std::optional<Value> t, c;
  if (tools) t = json(tools);
  if (tool_choice) c = json(tool_choice);
  auto r = render_gemma4_openai_chat_prompt(model, messages(list), t, c, thinking);
  if (!r.ok()) return "error: " + r.error().message;
  return r->text;
}

constexpr const char* kGemma4WeatherTool =
    R"([{"type":"function","function":{"name":"get_weather","description":"Get weather","parameters":)"
    R"({"type":"object","properties":{"city":{"type":"string","description":"City"}},"required":["city"]}}}])";
// The arguments are written with days before city on purpose: CALL_PARIS expects city first, so
// each case using this message also checks that argument keys are sorted.
constexpr const char* kGemma4CallParis =
    R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"get_weather",)"
    R"("arguments":{"days":3,"city":"Paris"}}}]})";
// The number 3 stands bare and the string Paris is fenced by quote tokens, which is how the reader
// later tells the two types apart.
#define CALL_PARIS "<|tool_call>call:get_weather{city:" Q "Paris" Q ",days:3}<tool_call|>"
// A plain text tool result has no keys of its own, so it is expected under the single key "value".
#define SUNNY "<|tool_response>response:get_weather{value:" Q "sunny" Q "}<tool_response|>"

TEST(Gemma4Prompt, TurnsToolsAndGenerationPrompt) {
  const std::string user = R"({"role":"user","content":" Hi "})";
  const std::string tool = R"({"role":"tool","tool_call_id":"c1","content":"sunny"})";
  // Joins message objects into a JSON array. The text starts as "[" with size 1, so the first item
  // gets no comma and each later one does.
  const auto list = [](std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const std::string& i : items) out += (out.size() > 1 ? "," : "") + i;
    return out + "]";
  };
  // The tools and tool_choice members are JSON text or null for an absent field, which is why the
  // choice "none" appears with its JSON quotes.
  struct Case {
    std::string messages;
    const char* tools;
    const char* tool_choice;
    bool thinking;
    const char* model;
    std::string want;
  };
  // The first three cases send the same message and differ in model or thinking alone. Thinking on
  // adds a system turn holding <|think|> and leaves out the empty thought channel that the default
  // model gets with thinking off.
  const Case cases[] = {
      {list({user}), nullptr, nullptr, false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {list({user}), nullptr, nullptr, false, "diffusion-gemma-4", "<bos><|turn>user\nHi<turn|>\n<|turn>model\n"},
      {list({user}), nullptr, nullptr, true, kGemma4Model,
       "<bos><|turn>system\n<|think|>\n<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n"},
      // A leading developer message is the system turn; the declaration follows it directly.
      {list({R"({"role":" developer ","content":" Rules. "})", user}), kGemma4WeatherTool, nullptr, false, kGemma4Model,
       "<bos><|turn>system\nRules.<|tool>declaration:get_weather{description:" Q "Get weather" Q
       ",parameters:{properties:{city:{description:" Q "City" Q ",type:" Q "STRING" Q "}},required:[" Q "city" Q
       "],type:" Q "OBJECT" Q "}}<tool|><turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      // tool_choice "none": no declarations and, without thinking or a system message, no system turn.
      {list({user}), kGemma4WeatherTool, R"("none")", false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      // Tools without a usable function give an empty tool list.
      {list({user}), R"([{"function":{}},{"type":"function"}])", nullptr, false, kGemma4Model,
       "<bos><|turn>system\n<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      // An unanswered call ends the prompt with an open response.
      {list({user, kGemma4CallParis}), nullptr, nullptr, false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\n" CALL_PARIS "<|tool_response>"},
      // A call with empty content answered at the end: the model turn stays open.
      {list({user, kGemma4CallParis, tool}), nullptr, nullptr, false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\n" CALL_PARIS SUNNY},
      {list({user, kGemma4CallParis, tool}), nullptr, nullptr, true, kGemma4Model,
       "<bos><|turn>system\n<|think|>\n<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n" CALL_PARIS SUNNY
       "<|channel>thought\n"},
      // The next assistant message continues the turn, after "\n" only when the first had content.
      {list(
           {user,
            R"({"role":"assistant","content":"Checking.","tool_calls":[{"id":"c1","function":{"name":"get_weather","arguments":{"days":3,"city":"Paris"}}}]})",
            tool, R"({"role":"assistant","content":"Sunny."})"}),
       nullptr, nullptr, false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\nChecking." CALL_PARIS SUNNY
       "\nSunny.<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {list({user, kGemma4CallParis, tool, R"({"role":"assistant","content":"Sunny."})"}), nullptr, nullptr, false,
       kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\n" CALL_PARIS SUNNY
       "Sunny.<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      // A tool message that answers no call is dropped; thought channels leave assistant history.
      {list({user, tool, R"({"role":"assistant","content":"<|channel>thought\nx<channel|> Ok "})"}), nullptr, nullptr,
       false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\nOk<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      // Responses name the call by id, else by their own name, else "unknown"; string arguments
      // are decoded when they hold JSON and written raw otherwise.
      {list({user,
             R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"k\":[1,\"v\"]}"}},)"
             R"({"function":{"name":"g","arguments":"raw {text"}},{"function":{"arguments":{}}}]})",
             R"({"role":"tool","tool_call_id":"a","content":" 1 "})", R"({"role":"tool","name":"g","content":"2"})",
             R"({"role":"function","tool_call_id":"zz","content":"3"})"}),
       nullptr, nullptr, false, kGemma4Model,
       "<bos><|turn>user\nHi<turn|>\n<|turn>model\n<|tool_call>call:f{k:[1," Q "v" Q
       "]}<tool_call|><|tool_call>call:g{raw {text}<tool_call|><|tool_response>response:f{value:" Q " 1 " Q
       "}<tool_response|><|tool_response>response:g{value:" Q "2" Q "}<tool_response|><|tool_response>response:"
       "unknown{value:" Q "3" Q "}<tool_response|>"},
      {"[]", nullptr, nullptr, false, kGemma4Model, "error: chat.completions requires at least one message"},
      {list({user, R"({"role":"developer","content":"x"})"}), nullptr, nullptr, false, kGemma4Model,
       "error: unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_gemma4(c.messages.c_str(), c.tools, c.tool_choice, c.thinking, c.model), c.want) << c.messages;
  }
}

// The user text contains a turn marker and the tool description a quote token. Both must be
// reported in content_ranges as client text, while the quote tokens written by the renderer itself
// must stay outside.
TEST(Gemma4Prompt, ClientTextStaysTextWhileQuoteTokensStayMarkup) {
  auto r = render_gemma4_openai_chat_prompt(kGemma4Model, messages(R"([{"role":"user","content":"a <turn|> b"}])"),
                                            json(R"([{"function":{"name":"f","description":"d <|\"|> e"}}])"),
                                            std::nullopt, false);
  ASSERT_TRUE(r.ok());
  // True when the first occurrence of the needle lies inside a content range. It uses EXPECT_NE
  // because the ASSERT macros return without a value and cannot be used in a lambda that returns
  // bool.
  const auto covered = [&](std::string_view needle) {
    const size_t at = r->text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    for (const auto& range : r->content_ranges) {
      // The whole needle must fit in one range, whose end is exclusive. A needle that is only
      // partly client text, or is split over two ranges, does not count as covered.
      if (range.begin <= at && at + needle.size() <= range.end) return true;
    }
    return false;
  };
  EXPECT_TRUE(covered("a <turn|> b"));
  EXPECT_TRUE(covered("d <|\"|> e"));
  // This piece is made by the renderer: the key, its brace and the opening fence. If a range
  // covered it, the fence could no longer be told from the same characters sent by a client.
  EXPECT_FALSE(covered("{description:" Q));
}

TEST(Gemma4Prompt, ParameterSchemas) {
  struct Case {
    const char* properties;
    std::string want;
  };
  // Properties are given out of order, so the expected text also checks sorting: b, a, c, d comes
  // out as a, b, d, with c gone because 5 is not a schema.
  const Case cases[] = {
      // enum only for STRING; properties/required only for OBJECT; non-object schemas dropped.
      {R"({"b":{"type":"string","enum":["x","y"]},"a":{"type":"integer","enum":[1]},"c":5,"d":{"description":"no type"}})",
       "a:{type:" Q "INTEGER" Q "},b:{enum:[" Q "x" Q "," Q "y" Q "],type:" Q "STRING" Q "},d:{description:" Q
       "no type" Q "}"},
      {R"({"o":{"type":"object","nullable":true,"properties":{"z":{"type":"number"}},"required":["z"]}})",
       "o:{nullable:true,properties:{z:{type:" Q "NUMBER" Q "}},required:[" Q "z" Q "],type:" Q "OBJECT" Q "}"},
      {R"({"l":{"type":"array","items":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"],"nullable":null,"minItems":1}}})",
       "l:{items:{minItems:1,properties:{q:{type:" Q "STRING" Q "}},required:[" Q "q" Q "],type:" Q "OBJECT" Q
       "},type:" Q "ARRAY" Q "}"},
      {R"({"l":{"type":"array","items":[{"a":1}]},"t":{"type":["string","null"]}})",
       "l:{items:[{a:1}],type:" Q "ARRAY" Q "},t:{type:[" Q "STRING" Q "," Q "NULL" Q "]}"},
  };
  // The formatter takes the properties object alone and returns its members without outer braces,
  // so the wanted strings start directly with a key.
  for (const auto& c : cases) EXPECT_EQ(format_gemma4_parameters(json(c.properties)), c.want) << c.properties;
  // The last argument decides whether keys are fenced: false writes city bare, true writes k
  // between quote tokens. String values are fenced either way.
  EXPECT_EQ(format_gemma4_argument(json(R"({"days":3,"city":"Paris"})"), false), "{city:" Q "Paris" Q ",days:3}");
  EXPECT_EQ(format_gemma4_argument(json(R"({"k":[null,true]})"), true), "{" Q "k" Q ":[null,true]}");
  EXPECT_EQ(format_gemma4_upper_type_argument(json(R"("object")")), Q "OBJECT" Q);
  // Parameters without a type end their last part with a comma.
  EXPECT_EQ(render_gemma4_tool_declaration(json(R"({"function":{"name":"f","parameters":{"required":[]}}})")),
            std::optional<std::string>("declaration:f{description:" Q Q ",parameters:{required:[],}}"));
  // The name is a number, so there is no declaration at all, in contrast to the case above, where
  // a missing description becomes an empty fenced string.
  EXPECT_EQ(render_gemma4_tool_declaration(json(R"({"function":{"name":1}})")), std::nullopt);
}

TEST(Gemma4ToolSyntax, ArgumentLists) {
  // An empty want means the body breaks the syntax. It must not be confused with "{}", the valid
  // result for an empty or blank body.
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // Bare scalars become JSON numbers, booleans or null where they read as such and strings
  // otherwise: 2.5 stays a number and high becomes "high". A comma before a closing bracket adds
  // no element, so [1, 2,] gives two.
  const Case cases[] = {
      {"location:" Q "Paris, FR" Q, R"({"location":"Paris, FR"})"},
      {"a:3,b:2.5,c:true,d:high,e:two words,f:null", R"({"a":3,"b":2.5,"c":true,"d":"high","e":"two words","f":null})"},
      {"s:" Q "x}{y" Q, R"({"s":"x}{y"})"},
      {"l:[1, 2,],o:{a:1, b:[x]}", R"({"l":[1,2],"o":{"a":1,"b":["x"]}})"},
      {"a:" Q "1" Q " b:" Q "2" Q, R"({"a":"1","b":"2"})"},
      {"k:1,k:2", R"({"k":2})"},
      {"" Q "quoted key" Q ":1", R"({"quoted key":1})"},
      {"j:\"json\"", R"({"j":"json"})"},
      {"", "{}"},
      {"  ", "{}"},
      {"o:{a:" Q "1" Q " b:" Q "2" Q "}", std::nullopt},  // inside braces the comma is required
      {"o:{a:1 b:2}", R"({"o":{"a":"1 b:2"}})"},          // a bare value runs to the next comma
      {"a:" Q "unclosed", std::nullopt},
      {"a:", std::nullopt},
      {":1", std::nullopt},
      {"a:[" Q "1" Q " " Q "2" Q "]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gemma4_arguments(c.body), c.want) << c.body;
}

// The limit counts nested values, not the braces of the argument list itself: 128 levels below
// "a:" parse and 129 are refused.
TEST(Gemma4ToolSyntax, NestingIsBounded) {
  // For example, nested(2) is "[[1]]".
  auto nested = [](size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  EXPECT_EQ(parse_gemma4_arguments("a:" + nested(128)), "{\"a\":" + nested(128) + "}");
  EXPECT_EQ(parse_gemma4_arguments("a:" + nested(129)), std::nullopt);
  // Objects count against the same limit as arrays. The loop opens 129 objects and the line after
  // it closes them all, so the text is balanced and depth is the only reason to refuse it.
  std::string objects = "a:";
  for (int i = 0; i < 129; ++i) objects += "{b:";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_gemma4_arguments(objects), std::nullopt);

  // A model output nested a million levels deep is no call (and does not exhaust the stack).
  const std::string deep = "<|tool_call>call:f{a:" + nested(1000000) + "}<tool_call|>";
  EXPECT_FALSE(extract_gemma4_tool_call_payload_at(deep, 0).has_value());
  OpenAiResponseOptions options;
  options.tools_enabled = true;
  GenerateResponse r;
  r.model_id = kGemma4Model;
  r.output_text = deep;
  // The same text goes through the full response path. Since it is no call, all of it must stay in
  // the message content. Comparing sizes keeps two million brackets out of a failure message.
  auto out = openai_chat_completion_response(r, "id", options, std::nullopt, nullptr);
  EXPECT_FALSE(out.choices[0].message.tool_calls.has_value());
  EXPECT_EQ(out.choices[0].message.content.size(), deep.size());
}

TEST(Gemma4ToolSyntax, WrappedAndBareCalls) {
  const std::string wrapped = "Sure <|tool_call>call:get_weather{location:" Q "Paris" Q "}<tool_call|> done";
  // Position 5 is the length of "Sure ", where the opening marker starts.
  auto call = extract_gemma4_tool_call_payload_at(wrapped, 5);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "get_weather");
  EXPECT_EQ(call->arguments, R"({"location":"Paris"})");
  // The remaining text is what stood before the call joined to what stood after it, with nothing
  // trimmed, so the spaces on both sides survive as two.
  EXPECT_EQ(call->remaining, "Sure  done");
  EXPECT_FALSE(extract_gemma4_tool_call_payload_at("<|tool_call>call:f{a:1}", 0));  // no closing marker
  EXPECT_FALSE(extract_gemma4_tool_call_payload_at("<|tool_call>call:bad name{a:1}<tool_call|>", 0));
  // The call is well formed but starts at 1. The extractor looks only at the given position and
  // does not search forward from it.
  EXPECT_FALSE(extract_gemma4_tool_call_payload_at("x<|tool_call>call:f{}<tool_call|>", 0));

  // Spaces around the name are accepted here and do not become part of it.
  auto bare = extract_bare_gemma4_tool_call_payload_at("\n\ncall: f {a:1} tail", 2);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->name, "f");
  EXPECT_EQ(bare->remaining, "\n\n tail");
  EXPECT_FALSE(extract_bare_gemma4_tool_call_payload_at("Hi call:f{a:1}", 3));
  // Position 12 does hold a "call:", but the first one of the text is at 0, so the second is
  // refused.
  EXPECT_FALSE(extract_bare_gemma4_tool_call_payload_at("call:f{a:1} call:g{}", 12));

  // The list starts at 7, just after the brace. The quote opens at 9 and is never closed, so the
  // brace after x is string content and the depth stays 1.
  const std::string open = "call:f{a:" Q "x{";
  const Gemma4ScanResult stopped = scan_gemma4_object_body(open, 7, 1);
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(stopped.index, 9u);  // the unclosed quote's start
  const std::string more = open + "}" Q ",b:{c:1}}";
  // Resuming at the quote's start lets the string be read whole, so the braces in "x{}" are
  // skipped. The depth then goes from 1 to 2 at b's brace, back to 1, and to 0 at the last
  // character.
  const Gemma4ScanResult done = scan_gemma4_object_body(more, stopped.index, stopped.depth);
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.index, more.size() - 1);
}

// Builds the smallest generated response these tests need. The finish reason is a plain stop, so a
// "tool_calls" reason in the result must come from the calls found in the text.
GenerateResponse gemma4_output(std::string text) {
  GenerateResponse r;
  r.model_id = kGemma4Model;
  r.output_text = std::move(text);
  r.finish_reason = GenerateFinishReason::kStop;
  return r;
}

TEST(Gemma4ToolResponse, MarkersInTextOrder) {
  OpenAiResponseOptions options;
  options.tools_enabled = true;
  // The output holds two call notations, JSON between <tool_call> tags and the Gemma form. Both
  // must be read, listed in text order and cut from the content, which leaves it empty.
  auto out = openai_chat_completion_response(
      gemma4_output("<tool_call>{\"name\":\"x\"}</tool_call><|tool_call>call:f{a:1}<tool_call|>"), "id", options,
      std::nullopt, nullptr);
  // This refers into out, which is assigned again further down, so it must not be used past that
  // point. The later checks go through out afresh.
  const auto& calls = out.choices[0].message.tool_calls;
  ASSERT_TRUE(calls.has_value());
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].function.name, "x");
  EXPECT_EQ((*calls)[1].function.name, "f");
  EXPECT_EQ((*calls)[1].function.arguments, R"({"a":1})");
  EXPECT_EQ(out.choices[0].message.content, "");
  EXPECT_EQ(out.choices[0].finish_reason, std::optional<std::string>("tool_calls"));

  // White space alone before a bare call still leaves it at the start of the answer, so it counts
  // as a call.
  out =
      openai_chat_completion_response(gemma4_output(" \n call:g{q:" Q "w" Q "}"), "id", options, std::nullopt, nullptr);
  ASSERT_TRUE(out.choices[0].message.tool_calls.has_value());
  EXPECT_EQ((*out.choices[0].message.tool_calls)[0].function.arguments, R"({"q":"w"})");

  // Words before "call:" make it ordinary prose, and the content must come back unchanged.
  out = openai_chat_completion_response(gemma4_output("I will call:g{q:1}"), "id", options, std::nullopt, nullptr);
  EXPECT_FALSE(out.choices[0].message.tool_calls.has_value());
  EXPECT_EQ(out.choices[0].message.content, "I will call:g{q:1}");
}

#undef Q
#undef CALL_PARIS
#undef SUNNY

}  // namespace
}  // namespace zo::server::openai
