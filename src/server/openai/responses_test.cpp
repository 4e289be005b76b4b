/*
 * Compares the JSON text of OpenAI-style response records with expected strings, which pins member
 * order, left-out members and explicit nulls. Records come from the chunk builders or are filled
 * in by hand, and both kinds pass through `written`, which overwrites the creation time before
 * calling `write_json`. Equality checks fix a whole layout, while `find` checks look at one
 * fragment of it. The last test maps engine finish reasons to their strings without writing any
 * JSON.
 */
#include "server/openai/responses.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

// Fixes the clock-dependent member so the whole text can be compared.
template <class T>
std::string written(T record) {
  // The record is a copy, so a test can go on changing its own object and write it again, as
  // NonStreamRecords does with `r`.
  record.created = 1;
  return write_json(record);
}

TEST(ResponseRecords, ChunksAndMemberOrder) {
  EXPECT_EQ(written(chat_delta_chunk(7, "m", "assistant", "Hi")),
            R"({"id":"chatcmpl-7","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
            R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})");
  // Absent delta members vanish, leaving {}, whereas an absent finish_reason is written as an
  // explicit null.
  EXPECT_EQ(written(chat_final_chunk_with_finish_reason(7, "m", "length")),
            R"({"id":"chatcmpl-7","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"length"}]})");
  EXPECT_NE(
      written(chat_final_chunk_with_finish_reason(7, "m", std::nullopt)).find(R"("delta":{},"finish_reason":null)"),
      std::string::npos);
  EXPECT_NE(written(chat_tool_calls_final_chunk(7, "m")).find(R"("finish_reason":"tool_calls")"), std::string::npos);
  EXPECT_EQ(written(completion_final_chunk(3, "m", GenerateFinishReason::kCancelled)),
            R"({"id":"cmpl-3","object":"text_completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
            R"("choices":[{"index":0,"text":"","finish_reason":"cancel"}]})");
  EXPECT_NE(written(completion_final_chunk(3, "m", GenerateFinishReason::kError)).find(R"("finish_reason":null)"),
            std::string::npos);
  // The boolean picks the id prefix and object name: true gives chatcmpl-9, false gives cmpl-9.
  // The choices array is written empty rather than left out.
  EXPECT_EQ(written(stream_usage_chunk(9, "m", true, OpenAiUsage{1, 2, 3, std::nullopt})),
            R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
            R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  EXPECT_NE(written(stream_usage_chunk(9, "m", false, OpenAiUsage{1, 2, 3, OpenAiPromptTokensDetails{1}}))
                .find(R"("id":"cmpl-9","object":"text_completion.chunk")"),
            std::string::npos);

  OpenAiChatCompletionChunk tool_delta;
  tool_delta.id = "c";
  OpenAiChatCompletionDelta d;
  // A streamed tool call keeps its own index, here 2, and its unset members leave no trace in the
  // text. The arguments piece {"a" is not complete JSON by itself, so it has to travel as an
  // escaped string.
  d.tool_calls = std::vector<OpenAiToolCallDelta>{
      {2, std::nullopt, std::nullopt, OpenAiFunctionCallDelta{std::nullopt, "{\"a\""}}};
  tool_delta.choices.push_back({0, d, std::nullopt});
  EXPECT_NE(written(tool_delta).find(R"("delta":{"tool_calls":[{"index":2,"function":{"arguments":"{\"a\""}}]})"),
            std::string::npos);
}

TEST(ResponseRecords, NonStreamRecords) {
  OpenAiChatCompletionResponse r;
  r.id = "chatcmpl-1";
  r.model = "m";
  // Empty message content is written as null, unlike the completion record further down, whose
  // empty text stays "".
  r.choices.push_back({0, {"assistant", "", std::nullopt, std::nullopt}, std::nullopt, "stop"});
  EXPECT_EQ(written(r), R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m",)"
                        R"("system_fingerprint":null,"choices":[{"index":0,"message":{"role":"assistant",)"
                        R"("content":null},"finish_reason":"stop"}]})");
  // Filling the same record again shows where the optional members slot in: tool_calls after
  // content, logprobs before finish_reason and usage last. Byte 120 is the letter x.
  r.choices[0].message.content = "x";
  r.choices[0].message.tool_calls = std::vector<OpenAiToolCall>{{"call_1", "function", {"f", "{}"}}};
  r.choices[0].logprobs = std::vector<OpenAiChatTokenLogprob>{{"x", -0.5f, std::vector<uint8_t>{120}, {}}};
  r.usage = OpenAiUsage{1, 1, 2, std::nullopt};
  EXPECT_EQ(written(r),
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m",)"
            R"("system_fingerprint":null,"choices":[{"index":0,"message":{"role":"assistant","content":"x",)"
            R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
            R"("logprobs":{"content":[{"token":"x","logprob":-0.5,"bytes":[120],"top_logprobs":[]}]},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");

  OpenAiCompletionResponse c;
  c.id = "cmpl-1";
  c.model = "m";
  c.choices.push_back({0, "", std::nullopt, std::nullopt});
  EXPECT_EQ(written(c), R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"m",)"
                        R"("system_fingerprint":null,"choices":[{"index":0,"text":"","finish_reason":null}]})");
}

TEST(ResponseRecords, FinishReasons) {
  EXPECT_EQ(openai_finish_reason(GenerateFinishReason::kStop), "stop");
  EXPECT_EQ(openai_finish_reason(GenerateFinishReason::kMaxOutputTokens), "length");
  EXPECT_EQ(openai_finish_reason(GenerateFinishReason::kContentFilter), "content_filter");
  EXPECT_EQ(openai_finish_reason(GenerateFinishReason::kCancelled), "cancel");
  // An engine error and a missing reason both give no string, which the records above write as
  // null.
  EXPECT_EQ(openai_finish_reason(GenerateFinishReason::kError), std::nullopt);
  EXPECT_EQ(openai_finish_reason(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zo::server::openai
