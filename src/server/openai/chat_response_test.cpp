/*
 * Checks the completion record built from hand-made generations, mostly through
 * openai_chat_completion_response and for token counts through generate_response_usage directly.
 * The cases fix the precedence between rules: given reasoning over tags, calls over stops, and a
 * DSML block over XML calls. Only the log-probability test loads a tokenizer; the others pass null
 * or need none.
 */
#include "server/openai/chat_response.h"

#include <gtest/gtest.h>

#include "server/openai/test_tokenizers.h"

namespace zo::server::openai {
namespace {

// The token ids matter only by their number, 3 and 2, which gives a usage total of 5. The finish
// reason shows up as "length" unless a stop or a tool call replaces it.
GenerateResponse response_with(std::string model, std::string text) {
  GenerateResponse r;
  r.model_id = std::move(model);
  r.output_text = std::move(text);
  r.prompt_tokens = {1, 2, 3};
  r.output_tokens = {4, 5};
  r.finish_reason = GenerateFinishReason::kMaxOutputTokens;
  return r;
}

TEST(OpenAiChatCompletionResponse, SeparatesReasoning) {
  struct Case {
    std::string model;
    bool thinking;
    std::string text;
    std::optional<std::string> given;
    std::string content;
    std::optional<std::string> reasoning;
  };
  // The rows follow the order of the rules in separate_reasoning. The second expects empty but
  // present reasoning, which differs from the absent reasoning of the plain Llama row. That plain
  // row also keeps its outer spaces, since text is trimmed only when something was split off. In
  // the row with given reasoning the tags stay in the content.
  const std::vector<Case> cases = {
      {"Llama-3", true, "abc</think> answer", std::nullopt, "answer", "abc"},
      {"Llama-3", true, "</think>\n rest ", std::nullopt, "rest", ""},
      {"Llama-3", true, "pre <think> r </think> post", std::nullopt, "pre  post", "r"},
      {"Llama-3", true, "<think>x</think>y", "given", "<think>x</think>y", "given"},
      {"gemma-4", true, "<|channel>thought\nmull<channel|>Hi", std::nullopt, "Hi", "mull"},
      {"Qwen3.5-9B", true, "  all thinking  ", std::nullopt, "", "all thinking"},
      {"Llama-3", true, "  plain  ", std::nullopt, "  plain  ", std::nullopt},
      {"Llama-3", false, "<think>x</think>y", "dropped", "<think>x</think>y", std::nullopt},
      {"DeepSeek-V4-Flash", false, "ans<|eot|>more", std::nullopt, "ans", std::nullopt},
  };
  for (const Case& c : cases) {
    OpenAiResponseOptions options;
    options.reasoning_enabled = c.thinking;
    auto out = openai_chat_completion_response(response_with(c.model, c.text), "chatcmpl-7", options, c.given, nullptr);
    ASSERT_EQ(out.choices.size(), 1u);
    EXPECT_EQ(out.choices[0].message.content, c.content) << c.text;
    EXPECT_EQ(out.choices[0].message.reasoning_content, c.reasoning) << c.text;
    // Still "length" in every row, because separating reasoning does not touch the finish reason.
    EXPECT_EQ(out.choices[0].finish_reason, std::optional<std::string>("length"));
  }
}

TEST(OpenAiChatCompletionResponse, ToolCallsStopsAndFinishReason) {
  OpenAiResponseOptions options;
  options.tools_enabled = true;
  // The stop is a prefix of the call marker, so it would match at the first call if stops were
  // tried before calls.
  options.stop_sequences = {"<tool"};
  // The second call has no closing tag and must still be read. The " and " between the calls is
  // dropped with the rest of the content.
  const std::string two = R"(<tool_call>{"name":"a","arguments":{"x":1}}</tool_call> and <tool_call>{"name":"b"})";
  auto out =
      openai_chat_completion_response(response_with("Qwen3-8B", two), "chatcmpl-1", options, std::nullopt, nullptr);
  const auto& msg = out.choices[0].message;
  ASSERT_TRUE(msg.tool_calls.has_value());
  ASSERT_EQ(msg.tool_calls->size(), 2u);
  EXPECT_EQ((*msg.tool_calls)[0].id, "call_0");
  EXPECT_EQ((*msg.tool_calls)[0].function.arguments, R"({"x":1})");
  EXPECT_EQ((*msg.tool_calls)[1].id, "call_1");
  EXPECT_EQ((*msg.tool_calls)[1].function.name, "b");
  EXPECT_EQ(msg.content, "");
  EXPECT_EQ(out.choices[0].finish_reason, std::optional<std::string>("tool_calls"));
  // The record holds an empty string, yet the JSON carries null for the content of a message with
  // tool calls.
  EXPECT_EQ(write_json(out).find("\"content\":null") != std::string::npos, true);

  // Tools off: the block stays, and the stop cuts it.
  options.tools_enabled = false;
  out = openai_chat_completion_response(response_with("Qwen3-8B", "hi " + two), "chatcmpl-1", options, std::nullopt,
                                        nullptr);
  EXPECT_FALSE(out.choices[0].message.tool_calls.has_value());
  // The cut falls at offset 3, where "<tool" begins, and the space before it is kept.
  EXPECT_EQ(out.choices[0].message.content, "hi ");
  EXPECT_EQ(out.choices[0].finish_reason, std::optional<std::string>("stop"));

  GenerateResponse errored = response_with("Qwen3-8B", "x");
  errored.finish_reason = GenerateFinishReason::kError;
  out = openai_chat_completion_response(errored, "id", {}, std::nullopt, nullptr);
  // An error has no finish reason in this record, so the field stays absent instead of getting a
  // made-up value.
  EXPECT_EQ(out.choices[0].finish_reason, std::nullopt);
}

// A DSML block decides the syntax: its calls are taken, the prose around it stays as content,
// and an XML call beside it is left as text.
TEST(OpenAiChatCompletionResponse, DsmlToolCallsKeepTheirProse) {
  OpenAiResponseOptions options;
  options.tools_enabled = true;
  const std::string text =
      "Let me check.\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"weather\">\n<｜DSML｜parameter name=\"city\" "
      "string=\"true\">Paris</｜DSML｜parameter>\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>\n<tool_call>{\"name\":\"x\"}"
      "</tool_call>";
  auto out = openai_chat_completion_response(response_with("DeepSeek-V4-Flash", text), "chatcmpl-1", options,
                                             std::nullopt, nullptr);
  const auto& msg = out.choices[0].message;
  ASSERT_TRUE(msg.tool_calls.has_value());
  ASSERT_EQ(msg.tool_calls->size(), 1u);
  EXPECT_EQ((*msg.tool_calls)[0].function.name, "weather");
  EXPECT_EQ((*msg.tool_calls)[0].function.arguments, R"({"city":"Paris"})");
  // Only one of the two line breaks around the block is left, and the XML call after it remains
  // plain text.
  EXPECT_EQ(msg.content, "Let me check.\n<tool_call>{\"name\":\"x\"}</tool_call>");
  EXPECT_EQ(out.choices[0].finish_reason, std::optional<std::string>("tool_calls"));

  // A block that does not parse leaves the content as it was, and the XML call is not tried.
  const std::string broken = "<｜DSML｜tool_calls><tool_call>{\"name\":\"x\"}</tool_call>";
  out = openai_chat_completion_response(response_with("DeepSeek-V4-Flash", broken), "chatcmpl-1", options, std::nullopt,
                                        nullptr);
  EXPECT_FALSE(out.choices[0].message.tool_calls.has_value());
  // The finished text equals the input byte for byte: a failed parse must not lose what the model
  // wrote.
  EXPECT_EQ(out.choices[0].message.content, broken);

  // Only the plain opening tag marks a DSML answer: with attributes it is prose, and the XML call
  // beside it is read (the live stream does not take such a tag for an opener either).
  const std::string attributed = "<｜DSML｜tool_calls mode=\"x\">\n<tool_call>{\"name\":\"x\"}</tool_call>";
  out = openai_chat_completion_response(response_with("DeepSeek-V4-Flash", attributed), "chatcmpl-1", options,
                                        std::nullopt, nullptr);
  ASSERT_TRUE(out.choices[0].message.tool_calls.has_value());
  EXPECT_EQ((*out.choices[0].message.tool_calls)[0].function.name, "x");
  // The attributed tag disappears too, because the XML path clears all content once it has found a
  // call.
  EXPECT_EQ(out.choices[0].message.content, "");
}

TEST(OpenAiChatCompletionResponse, UsageAndCachedTokens) {
  GenerateResponse r = response_with("m", "x");
  // A route report without the prefix_reused_tokens entry counts as nothing cached, so the details
  // stay absent instead of showing 0.
  r.route = RouteReport{{{"zo_mlx_other", 3}}};
  auto usage = generate_response_usage(r);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->total_tokens, 5u);
  EXPECT_FALSE(usage->prompt_tokens_details.has_value());
  r.route = RouteReport{{{"prefix_reused_tokens", 12}}};
  // The cached count is reported beside the prompt tokens and may exceed them, as 12 does against
  // 3 here; it is not clamped.
  EXPECT_EQ(generate_response_usage(r)->prompt_tokens_details->cached_tokens, 12u);

  // Reported counts take precedence over the lists, which still hold 3 and 2 ids. Their sum of
  // 4400000000 exceeds 32 bits and is held at 4294967295.
  r.prompt_token_count = 4000000000u;
  r.output_token_count = 400000000u;
  EXPECT_EQ(generate_response_usage(r)->total_tokens, 4294967295u);

  // Both lists are empty here, so the reported counts alone must be enough, even with 0 output
  // tokens: 5 + 0 = 5.
  GenerateResponse counted;
  counted.prompt_token_count = 5;
  counted.output_token_count = 0;
  EXPECT_EQ(generate_response_usage(counted)->total_tokens, 5u);
  EXPECT_FALSE(generate_response_usage(GenerateResponse{}).has_value());
}

TEST(OpenAiChatCompletionResponse, LogprobsSpellEachTokenOnItsOwn) {
  testing::TestTokenizerDir dir(testing::MarkerSet::kNone);
  auto tok = dir.load();
  GenerateResponse r = response_with("m", "Hello!");
  r.output_tokens = {testing::kHello, testing::kBang};
  r.output_token_logprobs = {-0.5f, -1.0f};
  OpenAiResponseOptions options;
  options.logprobs = true;
  auto out = openai_chat_completion_response(r, "id", options, std::nullopt, &tok);
  ASSERT_TRUE(out.choices[0].logprobs.has_value());
  ASSERT_EQ(out.choices[0].logprobs->size(), 2u);
  EXPECT_EQ((*out.choices[0].logprobs)[1].token, "!");
  EXPECT_EQ((*out.choices[0].logprobs)[1].bytes, std::vector<uint8_t>{'!'});
  // One missing value among two removes the whole list, not just its own entry.
  r.output_token_logprobs = {-0.5f, std::nullopt};
  EXPECT_FALSE(openai_chat_completion_response(r, "id", options, std::nullopt, &tok).choices[0].logprobs);
}

}  // namespace
}  // namespace zo::server::openai
