/*
 * Pins the exact wording and order of the refusals for chat request options, the rules for
 * streaming, and the way tool names and argument names are mapped onto the declared tools.
 * Messages are compared as whole strings, so changing one in the code under test means changing it
 * here. Each test builds its options or tool contract from literal JSON or by setting fields
 * directly, and no state is shared between tests.
 */
#include "server/openai/response_options.h"
#include "server/openai/request_test_util.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

TEST(ResponseOptions, ChatRefusalsInOrder) {
  struct Case {
    const char* body;
    // Empty means the request must be accepted.
    std::string want;
  };
  // The first body breaks two rules, n and top_logprobs, and must be refused for n, which fixes
  // the order of the checks. The accepted bodies mark the limits of a rule: top_logprobs 0 asks
  // for nothing extra, and parallel_tool_calls=false passes once tool_choice is none.
  const Case cases[] = {
      {R"({"messages":[],"n":2,"top_logprobs":3})", "n above 1 is not supported; Zo generates one choice per request"},
      {R"({"messages":[],"top_logprobs":3})",
       "top_logprobs is not supported yet; Zo currently exposes sampled-token logprobs only"},
      {R"({"messages":[],"top_logprobs":0})", ""},
      {R"({"messages":[],"parallel_tool_calls":false,"tools":[{"function":{"name":"f"}}]})",
       "parallel_tool_calls=false is not supported by De Durevo chat completions; the tool-call parser may emit "
       "several calls"},
      {R"({"messages":[],"parallel_tool_calls":false,"tools":[{"function":{"name":"f"}}],"tool_choice":"none"})", ""},
      {R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"schema":{"if":1}}}})",
       "schema: keyword if is not in the supported json_schema subset; supported keywords: type, properties, required, "
       "additionalProperties, items, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength, "
       "maxLength, minItems, maxItems"},
  };
  for (const auto& c : cases) {
    auto r = OpenAiResponseOptions::from_chat_request(chat(c.body));
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.want) << c.body;
  }
}

TEST(ResponseOptions, StreamingContract) {
  auto opts = OpenAiResponseOptions::from_chat_request(
      chat(R"({"messages":[],"logprobs":true,"response_format":{"type":"json_object"}})"));
  ASSERT_TRUE(opts.ok());
  // With the first argument false the json_object and logprobs settings are both accepted; they
  // are refused only for a stream.
  EXPECT_TRUE(opts->reject_unsupported_streaming_contract(false, false).ok());
  // Both settings are still on here, and json_object is the one reported. Clearing it below lets
  // the logprobs refusal show.
  auto r = opts->reject_unsupported_streaming_contract(true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "response_format json_object validation is not supported for streaming requests yet");
  EXPECT_EQ(r.error().code, "unsupported_parameter");
  opts->json_object = false;
  EXPECT_EQ(opts->reject_unsupported_streaming_contract(true, true).error().message,
            "logprobs are not supported for streaming requests yet");
  OpenAiResponseOptions thinking;
  thinking.reasoning_enabled = true;
  // With reasoning on, the second argument decides: true lets the stream through, false refuses
  // it.
  EXPECT_TRUE(thinking.reject_unsupported_streaming_contract(true, true).ok());
  EXPECT_EQ(thinking.reject_unsupported_streaming_contract(true, false).error().message,
            "streaming reasoning output is only supported on native Qwen ChatML and Gemma 4 chat sessions");
  OpenAiResponseOptions schema;
  // An empty contract is enough, as the refusal depends on the pointer being set. It also comes
  // before the one for logprobs.
  schema.json_schema = std::make_shared<JsonSchemaContract>();
  schema.logprobs = true;
  EXPECT_EQ(schema.reject_unsupported_streaming_contract(true, true).error().message,
            "response_format json_schema validation is not supported for streaming requests yet");
}

TEST(ToolContract, NamesAndArguments) {
  auto tools = [](std::string_view declared) { return OpenAiToolContract::from_tools(json(declared)); };
  EXPECT_EQ(tools("[]"), nullptr);
  // A tool without a nested function object declares no name, so the result is null, as for an
  // empty list.
  EXPECT_EQ(tools(R"([{"name":"flat"}])"), nullptr);
  auto both = tools(R"([{"function":{"name":"Read"}},{"function":{"name":"read"}}])");
  ASSERT_NE(both, nullptr);
  // READ matches both Read and read when case is ignored, so it is left as it came. An exact match
  // such as Read is still found.
  EXPECT_EQ(both->canonical_tool_name("READ"), "READ");
  EXPECT_EQ(both->canonical_tool_name("Read"), "Read");
  auto glob = tools(R"([{"function":{"name":"glob"}},{"function":{"name":"web_search"}}])");
  // list_files becomes glob only because glob is declared; the last name check shows it unchanged
  // when glob is not.
  EXPECT_EQ(glob->canonical_tool_name("list_files"), "glob");
  EXPECT_EQ(glob->canonical_tool_name("web-search"), "web_search");
  EXPECT_EQ(glob->canonical_tool_name("Web_Search"), "web_search");
  EXPECT_EQ(tools(R"([{"function":{"name":"x"}}])")->canonical_tool_name("list_files"), "list_files");

  auto edit =
      tools(R"([{"function":{"name":"edit","parameters":{"properties":{"filePath":{},"content":{},"oldString":{}}}}},
                        {"function":{"name":"both","parameters":{"properties":{"filePath":{},"path":{}}}}}])");
  // This tool declares path itself, so nothing is renamed and the text comes back with its
  // original spacing.
  EXPECT_EQ(edit->canonical_arguments("both", R"({"path": "a"})"), R"({"path": "a"})");
  EXPECT_EQ(edit->canonical_arguments("edit", R"({"path": "a", "content": "b"})"), R"({"content":"b","filePath":"a"})");
  // old_string takes the declared name oldString, while old keeps its own name, so neither value
  // overwrites the other.
  EXPECT_EQ(edit->canonical_arguments("edit", R"({"old": "x", "old_string": "y"})"), R"({"old":"x","oldString":"y"})");
  // Arguments that are not an object, text that is not JSON, and an undeclared tool name each
  // return the input text unchanged.
  EXPECT_EQ(edit->canonical_arguments("edit", R"([1, 2])"), R"([1, 2])");
  EXPECT_EQ(edit->canonical_arguments("edit", "not json"), "not json");
  EXPECT_EQ(edit->canonical_arguments("other", R"({"path": "a"})"), R"({"path": "a"})");
  // Separators are dropped and case is folded beyond ASCII: the two UTF-8 bytes of É become those
  // of é.
  EXPECT_EQ(normalize_tool_name("Web-Search_\xC3\x89"), "websearch\xC3\xA9");
}

}  // namespace
}  // namespace zo::server::openai
