/*
 * Pins the exact bytes of the Qwen tool prompt, first function by function and then through the
 * chat dispatcher. The first tests call the style choice, the tool contract and the
 * assistant-history rewrite directly; the later ones render whole conversations with
 * render_openai_chat_prompt_with_family, so template, tool section and history must fit together.
 * Expected texts are compared as whole strings wherever possible, because one changed space or
 * newline alters what the model reads. The weather tool and its expected JSON line are shared, so
 * a change to either affects several tests.
 */
#include "server/openai/qwen_tools.h"

#include <gtest/gtest.h>

#include "server/openai/chat_dispatch.h"
#include "server/openai/request_test_util.h"

namespace zo::server::openai {
namespace {

// The padded descriptions tell the styles apart: the JSON line keeps their spaces, while the coder
// XML trims them to "Weather now" and "City". `unit` has an enum but no type, which covers a
// parameter declared without a type element.
const char* kWeatherTool =
    R"([{"type":"function","function":{"name":"get_weather","description":"  Weather now ",)"
    R"("parameters":{"type":"object","required":["city"],"properties":{"city":{"type":"string","description":"  City  "},)"
    R"("unit":{"enum":["c","f"]}}}}}])";

// Stops right after the opening tools tag and its newline, so a test can append one serialised
// line per tool.
constexpr std::string_view kJsonSection =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function "
    "signatures within <tools></tools> XML tags:\n<tools>\n";
// Starts at the closing tag without a leading newline; the tests add the "\n" that ends the last
// tool line themselves.
constexpr std::string_view kJsonSectionEnd =
    "</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n"
    "</tool_call>";
// The whole tool object, wrapper included, as it is serialised again: no whitespace, and members
// sorted by name at each level, so `function` comes before `type` although the client sent them
// the other way round. Array elements keep their order, as the enum shows.
const std::string kWeatherLine =
    R"({"function":{"description":"  Weather now ","name":"get_weather","parameters":{"properties":{"city":)"
    R"({"description":"  City  ","type":"string"},"unit":{"enum":["c","f"]}},"required":["city"],"type":"object"}},)"
    R"("type":"function"})";

// The style comes from the id without regard to case: "Qwen3.8-27B" and "qwen3.5-9b" both get XML.
// The major version counts too, since 2.5 stays with JSON where 3.5 does not.
TEST(QwenTools, ContractStyles) {
  EXPECT_EQ(qwen_tool_contract_style("Qwen/Qwen3-Coder-30B"), QwenToolStyle::kCoder);
  EXPECT_EQ(qwen_tool_contract_style("qwen3.5-9b"), QwenToolStyle::kXml);
  EXPECT_EQ(qwen_tool_contract_style("Qwen3-Next-80B"), QwenToolStyle::kXml);
  EXPECT_EQ(qwen_tool_contract_style("Qwen3.8-27B"), QwenToolStyle::kXml);
  EXPECT_EQ(qwen_tool_contract_style("holo3-7b"), QwenToolStyle::kXml);
  EXPECT_EQ(qwen_tool_contract_style("Qwen2.5-7B-Instruct"), QwenToolStyle::kJson);
  // A custom id takes the style of the pack's family; an id that names its style keeps it.
  EXPECT_EQ(qwen_tool_contract_style("my-model", "qwen3_5"), QwenToolStyle::kXml);
  // The family without a minor version gives JSON, so the XML result above comes from the `_5`
  // part and not from the qwen3 prefix.
  EXPECT_EQ(qwen_tool_contract_style("my-model", "qwen3"), QwenToolStyle::kJson);
  // Id and family disagree here, and the coder style named by the id wins over the XML style of
  // the family.
  EXPECT_EQ(qwen_tool_contract_style("Qwen/Qwen3-Coder-30B", "qwen3_5"), QwenToolStyle::kCoder);
}

TEST(QwenTools, ToolSectionPlacement) {
  // Template and style are both derived from the same id, so this helper covers only pairs that
  // agree. Custom ids, where the family decides, are covered by
  // ToolsFollowThePacksTemplateUnderACustomId.
  auto contract = [](std::string_view model, std::vector<MlxLmChatMessage> list, std::string_view tools,
                     std::optional<Value> choice = std::nullopt) {
    return prepend_qwen_tool_contract(std::move(list), model, for_model_id(model), qwen_tool_contract_style(model),
                                      json(tools), choice);
  };
  auto section = [&](std::string_view model, std::vector<MlxLmChatMessage> list, std::string_view tools,
                     std::optional<Value> choice = std::nullopt) {
    return contract(model, std::move(list), tools, std::move(choice));
  };
  // Style 0 appends to an existing system message.
  auto s0 = section("Qwen/Qwen3-8B", {{"system", "Be brief."}, {"user", "q"}}, kWeatherTool);
  // Still two messages: the section was merged into the existing system message and no second one
  // was inserted. The check has to be fatal because the next line indexes the list.
  ASSERT_EQ(s0.size(), 2u);
  EXPECT_EQ(s0[0].content,
            "Be brief.\n\n" + std::string(kJsonSection) + kWeatherLine + "\n" + std::string(kJsonSectionEnd));
  // Always-think models put the section first.
  auto ornith = section("ornith-27b", {{"system", "Be brief."}}, R"([{"name":"f"}])");
  // The tool is flat, without a `function` wrapper, and is still printed as its own JSON line in
  // this style. Only the start and the end of the message are compared, which is enough to prove
  // the order of section and system text.
  EXPECT_TRUE(ornith[0].content.starts_with(
      "# Tools\n\nYou have access to the following functions:\n\n<tools>\n{\"name\":\"f\"}\n</tools>"));
  // The system text comes last, one blank line after the section, the reverse of the order checked
  // for Qwen3-8B above.
  EXPECT_TRUE(ornith[0].content.ends_with("</IMPORTANT>\n\nBe brief."));
  // Style 2 without a system message inserts one with the coder preamble and XML declarations.
  auto coder =
      section("Qwen/Qwen3-Coder-30B", {{"user", "q"}}, kWeatherTool, json(R"({"function":{"name":"get_weather"}})"));
  // One user message went in and two came out, so the system message was inserted in front and the
  // user turn kept.
  ASSERT_EQ(coder.size(), 2u);
  EXPECT_EQ(coder[0].role, "system");
  // Traces the weather tool through the XML declaration: `city` has type and description, `unit`
  // has only its enum, and enum and required are written as compact JSON inside their tags. The
  // closing sentence about `get_weather` appears because tool_choice names that function; it
  // follows the IMPORTANT block after a single newline.
  EXPECT_EQ(
      coder[0].content,
      "You are Qwen, a helpful AI assistant that can interact with a computer to solve tasks.\n\n# Tools\n\nYou "
      "have access to the following tools:\n\n<tools>\n<function>\n<name>get_weather</name>\n<description>Weather "
      "now</description>\n<parameters>\n<parameter>\n<name>city</name>\n<type>string</type>\n<description>City"
      "</description>\n</parameter>\n<parameter>\n<name>unit</name>\n<enum>[\"c\",\"f\"]</enum>\n</parameter>\n"
      "<required>[\"city\"]</required>\n</parameters>\n</function>\n</tools>\n\nIf you choose to call a tool ONLY "
      "reply in the following format with NO suffix:\n\n<tool_call>\n<function=example_function_name>\n"
      "<parameter=example_parameter_1>\nvalue_1\n</parameter>\n<parameter=example_parameter_2>\nvalue_2\n"
      "</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the "
      "specified format: the tool calling block MUST begin with an opening <tool_call> tag and end with a "
      "closing </tool_call> tag.\n- Required parameters MUST be specified\n- You may provide optional reasoning "
      "for your function call in natural language BEFORE the function call, but NOT after\n- If there is no "
      "function call available, answer the question like normal with your current knowledge and do not tell "
      "the user about function calls\n</IMPORTANT>\nThe current tool_choice requires calling the function "
      "`get_weather`.");
  // Unchanged: empty tools, tools switched off (also for a template without a tool prompt).
  EXPECT_EQ(section("Qwen/Qwen3-8B", {{"user", "q"}}, "[]").size(), 1u);
  // tool_choice is the JSON string "none" here, hence the inner quotes. The list stays at one
  // message, so the tools are left out without an error.
  EXPECT_EQ(section("Qwen/Qwen3-8B", {{"user", "q"}}, kWeatherTool, json(R"("none")")).size(), 1u);
  EXPECT_EQ(section("Mistral-7B", {{"user", "q"}}, kWeatherTool, json(R"("none")")).size(), 1u);
  // A template without a tool prompt passes the list on unchanged.
  auto passed = section("Mistral-7B", {{"user", "q"}}, kWeatherTool);
  // Size and content together show that neither a system message was inserted nor the user text
  // extended.
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].content, "q");
}

// Feeds single messages through append_qwen_assistant_history and compares the rewritten content,
// covering reasoning, both call forms and input of unexpected shape.
TEST(QwenTools, AssistantHistory) {
  // `style` is passed straight to the function instead of being derived from `model`, so a row can
  // combine a Qwen3-8B id with the XML form. In these rows the id matters for the reasoning block,
  // which ornith-27b gets in any case.
  struct Case {
    const char* model;
    const char* message;
    QwenToolStyle style;
    bool preserve;
    std::string want;
  };
  // The arguments are a string holding JSON, and the content is empty. The expected call text
  // therefore starts at the first byte, with no separator before it.
  const char* call =
      R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":"{\"a\":1}"}}]})";
  // Reasoning is trimmed, so "  step  " becomes "step"; without preservation it is dropped, though
  // an always-think model still gets an empty block. After text, a JSON call follows one newline
  // and an XML call a blank line. A lone tool_calls object counts like a list of one, a call
  // without a `function` object is skipped, and arguments that do not parse leave a call without
  // parameters. XML writes parameters sorted by name and escapes `<&>`; JSON leaves those
  // characters as they are.
  const Case cases[] = {
      {"Qwen3-8B", R"({"role":"assistant","content":"Done","reasoning_content":"  step  "})", QwenToolStyle::kJson,
       true, "<think>\nstep\n</think>\n\nDone"},
      {"Qwen3-8B", R"({"role":"assistant","content":"Done","reasoning_content":"  step  "})", QwenToolStyle::kJson,
       false, "Done"},
      {"ornith-27b", R"({"role":"assistant","content":"Done","reasoning_content":"step"})", QwenToolStyle::kXml, false,
       "<think>\n\n</think>\n\nDone"},
      {"Qwen3-8B", call, QwenToolStyle::kJson, false,
       "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\":1}}\n</tool_call>"},
      {"Qwen3-8B", call, QwenToolStyle::kXml, false,
       "<tool_call>\n<function=f>\n<parameter=a>\n1\n</parameter>\n</function>\n</tool_call>"},
      {"Qwen3-8B",
       R"({"role":"assistant","content":"x","tool_calls":{"function":{"name":"f","arguments":"not json"}}})",
       QwenToolStyle::kXml, false, "x\n\n<tool_call>\n<function=f>\n</function>\n</tool_call>"},
      {"Qwen3-8B",
       R"({"role":"assistant","content":"x","tool_calls":[{"name":"flat"},{"function":{"name":"g","arguments":{"q":"<&>"}}}]})",
       QwenToolStyle::kJson, false, "x\n<tool_call>\n{\"name\": \"g\", \"arguments\": {\"q\":\"<&>\"}}\n</tool_call>"},
      {"Qwen3-8B", R"({"role":"assistant","tool_calls":{"function":{"name":"g","arguments":{"q":"<&>","n":[1]}}}})",
       QwenToolStyle::kCoder, false,
       "<tool_call>\n<function=g>\n<parameter=n>\n[1]\n</parameter>\n<parameter=q>\n&lt;&amp;&gt;\n</parameter>\n"
       "</function>\n</tool_call>"},
      {"Qwen3-8B", R"({"role":"user","content":"u","reasoning_content":"r"})", QwenToolStyle::kJson, true, "u"},
  };
  for (const auto& c : cases) {
    auto m = messages("[" + std::string(c.message) + "]");
    // A message may lack content altogether, as the coder row does; it then starts from an empty
    // string.
    std::string content = m[0].content && m[0].content->is_text() ? m[0].content->text() : "";
    std::string role = m[0].role;
    // The function edits `content` in place, while the tool calls and the reasoning are read from
    // the message itself.
    append_qwen_assistant_history(c.model, role, content, m[0], c.style, c.preserve);
    EXPECT_EQ(content, c.want) << c.message;
  }
}

// Golden prompt bytes through the dispatcher: Qwen with tool definitions and tool-call history.
TEST(ChatDispatch, QwenGoldenPrompts) {
  // The tail of every Qwen row: a new assistant turn whose reasoning block is already closed and
  // empty, which is what the default render options produce.
  const std::string gen = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // A null `tools` means the request had no tools member at all, which differs from "[]", a list
  // that is present but empty.
  struct Case {
    const char* model;
    const char* messages;
    const char* tools;
    std::string want;
  };
  // Besides the tool section, the rows fix how history reads. A tool result becomes a user turn
  // wrapped in tool_response tags, and earlier calls are rendered even when the request declares
  // no tools. No system turn appears unless the client sent one or tools need it. In the Llama row
  // the two text parts "a" and "b" join to "ab" without a separator.
  const Case cases[] = {
      {"Qwen/Qwen3-8B", R"([{"role":"user","content":"Weather?"}])", kWeatherTool,
       "<|im_start|>system\n" + std::string(kJsonSection) + kWeatherLine + "\n" + std::string(kJsonSectionEnd) +
           "<|im_end|>\n<|im_start|>user\nWeather?<|im_end|>\n" + gen},
      {"Qwen/Qwen3-8B",
       R"([{"role":"system","content":"S"},{"role":"user","content":"Weather?"},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"Sunny"}])",
       nullptr,
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nWeather?<|im_end|>\n<|im_start|>assistant\n<tool_call>\n"
       "{\"name\": \"get_weather\", \"arguments\": {\"city\":\"Paris\"}}\n</tool_call><|im_end|>\n<|im_start|>user\n"
       "<tool_response>\nSunny\n</tool_response>\n<|im_end|>\n" +
           gen},
      {"Qwen/Qwen3.5-9B",
       R"([{"role":"user","content":"Weather?"},)"
       R"({"role":"assistant","content":"Checking.","tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris"}}}]},)"
       R"({"role":"tool","content":"Sunny"},{"role":"assistant","content":"It is sunny."},{"role":"user","content":"Thanks"}])",
       nullptr,
       "<|im_start|>user\nWeather?<|im_end|>\n<|im_start|>assistant\nChecking.\n\n<tool_call>\n<function=get_weather>\n"
       "<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call><|im_end|>\n<|im_start|>user\n<tool_response>\n"
       "Sunny\n</tool_response>\n<|im_end|>\n<|im_start|>assistant\nIt is sunny.<|im_end|>\n<|im_start|>user\nThanks"
       "<|im_end|>\n" +
           gen},
      // Assistant prefill: the last assistant turn is closed and a new one opened.
      {"Qwen/Qwen3-8B", R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Hel"}])", nullptr,
       "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nHel<|im_end|>\n" + gen},
      // Llama 3 with an empty tools array takes the generic branch.
      {"Llama-3.1-8B", R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])", "[]",
       "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nab<|eot_id|><|start_header_id|>assistant"
       "<|end_header_id|>\n\n"},
      // A template without a tool prompt renders the conversation without a tool section: an id
      // of no known family takes the plain template.
      {"some-model", R"([{"role":"user","content":"a"}])", kWeatherTool, "user: a\nassistant:"},
      {"some-model", R"([{"role":"user","content":"a"}])", nullptr, "user: a\nassistant:"},
  };
  for (const auto& c : cases) {
    std::optional<Value> tools;
    if (c.tools) tools = json(c.tools);
    auto r =
        render_openai_chat_prompt_with_family(c.model, std::nullopt, messages(c.messages), tools, std::nullopt, {});
    // A failed render is turned into an "error: ..." string, so one comparison covers both
    // outcomes and the log shows the reason for the failure.
    EXPECT_EQ(r.ok() ? r->text : "error: " + r.error().message, c.want) << c.model << " " << c.messages;
  }
}

// The tool contract follows the template the prompt is rendered with: a Qwen pack served under a
// custom id renders ChatML and shows the model its tools (in its family's style), exactly as under
// a Qwen id; a pack whose template has no tool prompt refuses them.
TEST(ChatDispatch, ToolsFollowThePacksTemplateUnderACustomId) {
  // Same conversation and same tool on each call; only id and family vary, so any difference
  // between two prompts comes from how these two are resolved.
  const auto render = [](std::string_view model, std::optional<std::string_view> family) {
    auto r = render_openai_chat_prompt_with_family(model, family, messages(R"([{"role":"user","content":"Weather?"}])"),
                                                   json(kWeatherTool), std::nullopt, {});
    return r.ok() ? r->text : "error: " + r.error().message;
  };
  const std::string qwen3 = render("Qwen/Qwen3-8B", std::nullopt);
  // Checked before the comparison below, since two prompts that both lacked the tool would also be
  // equal.
  ASSERT_NE(qwen3.find(kWeatherLine), std::string::npos) << qwen3;
  EXPECT_EQ(render("my-model", "qwen3"), qwen3);
  const std::string qwen35 = render("Qwen/Qwen3.5-9B", std::nullopt);
  // Only the name is searched for: this family uses the XML style, so the JSON-style line in
  // kWeatherLine is no measure here.
  ASSERT_NE(qwen35.find("get_weather"), std::string::npos) << qwen35;
  EXPECT_EQ(render("my-model", "qwen3_5"), qwen35);
}

// Templates of the generic branch without a tool prompt take the tools without error and render
// exactly the prompt they render without them.
TEST(ChatDispatch, TemplatesWithoutAToolPromptRenderWithoutTools) {
  // The last entry reaches its template through the family alone, the first two through the id
  // with no family given.
  const std::pair<std::string_view, std::optional<std::string_view>> models[] = {
      {"mistralai/Mistral-7B-Instruct-v0.3", std::nullopt},
      {"some-model", std::nullopt},
      {"my-model", "gpt_oss"},
  };
  for (const auto& [model, family] : models) {
    const auto conversation = messages(R"([{"role":"user","content":"Weather?"}])");
    auto with_tools =
        render_openai_chat_prompt_with_family(model, family, conversation, json(kWeatherTool), std::nullopt, {});
    auto without = render_openai_chat_prompt_with_family(model, family, conversation, std::nullopt, std::nullopt, {});
    // Both results must be known to hold a prompt before they are dereferenced below.
    ASSERT_TRUE(with_tools.ok()) << model << ": " << with_tools.error().message;
    ASSERT_TRUE(without.ok()) << model << ": " << without.error().message;
    EXPECT_EQ(with_tools->text, without->text) << model;
    // Because the two prompts are equal, finding no tool name in one proves that neither carries
    // it.
    EXPECT_EQ(with_tools->text.find("get_weather"), std::string::npos) << model;
  }
}

// Each row must fail with its exact message and the shared code `invalid_request`; a final case
// shows that Gemma 4 itself is served when nothing in the request is wrong.
TEST(ChatDispatch, Refusals) {
  // Follows the path of the offending field, so the client learns which tool is meant, as in
  // "tools[0].function.name". The rows break the rule with the space in "bad name".
  const std::string rule =
      " must be a non-empty tool identifier containing only ASCII letters, digits, '_', '-', or '.'";
  struct Case {
    const char* model;
    const char* messages;
    const char* tools;
    std::string want;
  };
  // The tool name rule is tested on Gemma 4 and on Llama 3, so it is not tied to one template.
  // Other rows cover an empty message list, an unknown role, a family refused by the fallback as a
  // whole, and a conversation of two developer messages.
  const Case cases[] = {
      {"gemma-4-e4b", R"([{"role":"user","content":"a"}])", R"([{"function":{"name":"bad name"}}])",
       "tools[0].function.name" + rule},
      {"Qwen3-8B", "[]", nullptr, "chat.completions requires at least one message"},
      {"Qwen3-8B", R"([{"role":"bot","content":"a"}])", nullptr,
       "unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
      {"gemma-3-27b", R"([{"role":"user","content":"a"}])", nullptr,
       "OpenAI chat fallback for gemma3 is not supported yet; use a backend-native chat path or add a verified Zo "
       "chat-template fixture before serving this family through raw completion fallback"},
      {"gemma-4-e4b", R"([{"role":"developer","content":"a"},{"role":"developer","content":"b"}])", nullptr,
       "unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
      {"Llama-3.1-8B", R"([{"role":"user","content":"a"}])", R"([{"function":{"name":"bad name"}}])",
       "tools[0].function.name" + rule},
  };
  for (const auto& c : cases) {
    std::optional<Value> tools;
    if (c.tools) tools = json(c.tools);
    auto r =
        render_openai_chat_prompt_with_family(c.model, std::nullopt, messages(c.messages), tools, std::nullopt, {});
    // Fatal, because the lines below read the error, which exists only when the render failed.
    ASSERT_FALSE(r.ok()) << c.model;
    EXPECT_EQ(r.error().message, c.want) << c.model;
    EXPECT_EQ(r.error().code, "invalid_request");
  }
  // A Gemma 4 conversation without tools renders through the core format.
  auto gemma = render_openai_chat_prompt_with_family(
      "gemma-4-e4b", std::nullopt, messages(R"([{"role":"user","content":"a"}])"), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(gemma.ok());
  // The prompt ends with a thought channel that is opened and closed at once, the Gemma 4
  // counterpart of the empty reasoning block in the Qwen prompts.
  EXPECT_EQ(gemma->text, "<bos><|turn>user\na<turn|>\n<|turn>model\n<|channel>thought\n<channel|>");
}

}  // namespace
}  // namespace zo::server::openai
