/*
 * Checks the buffered replay by turning its events into one compact string and comparing that with
 * the expected text. A one-choice record is built, replayed under request id 7 and reduced by
 * shape, which also checks the id and object fields on the way. The cases cover calls alone,
 * content with calls, neither of them, reasoning that must stay out, and a record without a
 * choice.
 */
#include "server/openai/buffered_tool_stream.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zo::server::openai {
namespace {

// An empty call list leaves tool_calls absent rather than present and empty.
OpenAiChatCompletionResponse record_with(std::string content, std::vector<OpenAiToolCall> calls, std::string finish,
                                         std::optional<OpenAiUsage> usage) {
  OpenAiChatCompletionResponse r;
  r.model = "m";
  OpenAiChatCompletionChoice c;
  c.message.role = "assistant";
  c.message.content = std::move(content);
  if (!calls.empty()) c.message.tool_calls = std::move(calls);
  c.finish_reason = std::move(finish);
  r.choices.push_back(std::move(c));
  r.usage = usage;
  return r;
}

// Each event reduced to its delta or finish reason (the ids and times are checked apart).
std::string shape(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) {
    // The end marker is not JSON, so it has to be handled before the parse.
    if (e == "[DONE]") {
      out += "[DONE]";
      continue;
    }
    auto v = base::json::parse(e);
    EXPECT_TRUE(v.ok()) << e;
    // The number in the id is the request id, so shape only fits replays made with 7.
    EXPECT_EQ(v->find("id")->as_string(), "chatcmpl-7");
    EXPECT_EQ(v->find("object")->as_string(), "chat.completion.chunk");
    const auto& choices = v->find("choices")->items();
    // A chunk with an empty choices list is taken as the usage chunk; reading choices[0] below
    // depends on leaving the iteration here.
    if (choices.empty()) {
      out += "usage" + base::json::write(*v->find("usage")) + ";";
      continue;
    }
    out += base::json::write(*choices[0].find("delta"));
    // A null finish reason adds nothing, while an empty delta that ends with "length" becomes
    // {}/length; in the output.
    if (!choices[0].find("finish_reason")->is_null()) out += "/" + choices[0].find("finish_reason")->as_string();
    out += ";";
  }
  return out;
}

TEST(BufferedToolStream, ReplaysTheAnswerAsFixedChunks) {
  const OpenAiToolCall a{"call_0", "function", {"a", R"({"x":1})"}};
  const OpenAiToolCall b{"call_1", "function", {"b", "{}"}};
  const OpenAiUsage usage{5, 3, 8, std::nullopt};
  struct Case {
    OpenAiChatCompletionResponse record;
    bool include_usage;
    std::string want;
  };
  // The usage flag and the record's usage vary independently. The first case has both and expects
  // a usage chunk; the second asks for usage the record lacks, and the third has usage that was
  // not asked for, so neither of those shows one.
  const Case cases[] = {
      {record_with("", {a, b}, "tool_calls", usage), true,
       R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_0","type":"function","function":{"name":"a",)"
       R"("arguments":"{\"x\":1}"}},{"index":1,"id":"call_1","type":"function","function":{"name":"b",)"
       R"("arguments":"{}"}}]};{}/tool_calls;usage{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8};[DONE])"},
      // Content and calls: the role goes with the content only.
      {record_with("Let me see.", {a}, "tool_calls", std::nullopt), true,
       R"({"role":"assistant","content":"Let me see."};{"tool_calls":[{"index":0,"id":"call_0","type":"function",)"
       R"("function":{"name":"a","arguments":"{\"x\":1}"}}]};{}/tool_calls;[DONE])"},
      // Nothing at all still opens the choice with the role and empty content.
      {record_with("", {}, "length", usage), false, R"({"role":"assistant","content":""};{}/length;[DONE])"},
  };
  for (const auto& c : cases) {
    auto events = buffered_tool_stream_events(c.record, 7, c.include_usage);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(shape(*events), c.want);
  }
  // The replay holds the content and the calls only: reasoning of the whole answer is not
  // replayed, and an answer with nothing else still opens with the role and empty content.
  OpenAiChatCompletionResponse thought = record_with("Let me see.", {a}, "tool_calls", std::nullopt);
  thought.choices[0].message.reasoning_content = "The user wants a.";
  auto replayed = buffered_tool_stream_events(thought, 7, false);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(shape(*replayed), R"({"role":"assistant","content":"Let me see."};)"
                              R"({"tool_calls":[{"index":0,"id":"call_0","type":"function","function":{"name":"a",)"
                              R"("arguments":"{\"x\":1}"}}]};{}/tool_calls;[DONE])");
  // Clears content and calls but leaves reasoning_content set, so the reasoning is the only text
  // in the record.
  thought.choices[0].message.content.clear();
  thought.choices[0].message.tool_calls.reset();
  thought.choices[0].finish_reason = "stop";
  replayed = buffered_tool_stream_events(thought, 7, false);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(shape(*replayed), R"({"role":"assistant","content":""};{}/stop;[DONE])");

  // A default record has no choices, which is the condition the replay itself refuses.
  OpenAiChatCompletionResponse empty;
  auto refused = buffered_tool_stream_events(empty, 7, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().message, "OpenAI chat response did not contain a choice");
}

}  // namespace
}  // namespace zo::server::openai
