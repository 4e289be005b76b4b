/*
 * Checks the wire records, the translation to a chat request and the stop reasons as plain
 * function calls, with no server or model. JSON text goes through the same parser type as real
 * bodies, and the helpers turn each outcome into a string so that tables can compare it. Expected
 * messages and the reply JSON are spelled out in full, so a change of wording, check order or key
 * order fails here.
 */
#include <gtest/gtest.h>

#include "server/anthropic/messages_route.h"
#include "server/anthropic/messages_wire.h"

namespace zo::server::anthropic {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
// returns a value. Bodies passed here are meant to parse; parse failures have their own test.
AnthropicMessagesRequest parsed(std::string_view body) {
  auto r = parse_anthropic_messages_body(body);
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

// Returns the marker "served" for an accepted request, which lets one table mix accepted and
// refused bodies.
std::string refusal_of(std::string_view body) {
  auto chat = anthropic_to_chat_request(parsed(body));
  if (chat.ok()) return "served";
  return chat.error().body.error.message;
}

TEST(AnthropicWireTest, BodyRejectionsAndContentForms) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // The columns count to the end of the part at fault. In the second body the 5 is character 39,
  // and in the first the closing brace, where `messages` is known to be missing, is character 29.
  // The `stream` case shows that null is not the same as leaving the key out. The last body is a
  // positional array that ends before its third element, the required `messages`.
  const Case cases[] = {
      {R"({"model":"m","max_tokens":10})",
       "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 29"},
      {R"({"messages":[{"role":"user","content":5}]})",
       "Failed to deserialize the JSON body into the target type: messages[0].content: data did not match any "
       "variant of untagged enum AnthropicContent at line 1 column 39"},
      {R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})",
       "Failed to deserialize the JSON body into the target type: messages[0].content: data did not match any "
       "variant of untagged enum AnthropicContent at line 1 column 52"},
      {R"({"messages":[],"stream":null})",
       "Failed to deserialize the JSON body into the target type: stream: invalid type: null, expected a boolean at "
       "line 1 column 28"},
      {R"(["m",null])",
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
       "AnthropicMessagesRequest with 12 elements at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_anthropic_messages_body(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Unknown keys are skipped; text after the first value is not read.
  EXPECT_TRUE(parse_anthropic_messages_body(R"({"messages":[],"metadata":{"user_id":"u"}} {"x")").ok());

  // Parses the content inside a one-message body, then flattens it, and yields either the text or
  // the refusal message. Content must therefore get through the parser before a refusal from
  // into_text can be seen.
  auto text = [](std::string_view content) {
    auto r = parse_anthropic_messages_body(R"({"messages":[{"role":"user","content":)" + std::string(content) + "}]}");
    EXPECT_TRUE(r.ok()) << r.error();
    auto t = into_text(std::move(r->messages[0].content), "messages[].content");
    return t.ok() ? *t : t.error().body.error.message;
  };
  EXPECT_EQ(text(R"(" x ")"), " x ");
  // Blocks join with nothing between them, and the unknown `cache_control` key does not disturb
  // the read.
  EXPECT_EQ(text(R"([{"type":"text","text":"ab"},{"type":"text","text":"cd","cache_control":{}}])"), "abcd");
  EXPECT_EQ(text("[]"), "");
  EXPECT_EQ(text(R"([{"type":"image","source":{}}])"),
            "unsupported Anthropic content block type 'image' in messages[].content; only text blocks are supported");
  // Block types are case-sensitive: "Text" is refused like any other unsupported type.
  EXPECT_EQ(text(R"([{"type":"Text","text":"x"}])"),
            "unsupported Anthropic content block type 'Text' in messages[].content; only text blocks are supported");
  // A null `text` parses as absent, so the refusal comes from into_text and not from the parser.
  EXPECT_EQ(text(R"([{"type":"text","text":null}])"),
            "Anthropic text content block in messages[].content requires text");
}

TEST(AnthropicMessagesTest, RefusalsComeInTheRouteOrder) {
  const std::string_view msgs = R"("messages":[{"role":"user","content":"Hi"}])";
  // Each `extra` starts with its own comma because it follows the messages; an empty one leaves a
  // valid body without `max_tokens`.
  auto body = [&](std::string_view extra) { return "{" + std::string(msgs) + std::string(extra) + "}"; };
  struct Case {
    std::string extra;
    std::string_view want;
  };
  const std::string tool_use = "Anthropic Messages tool use is not supported by this inference-only endpoint";
  const std::string thinking = "Anthropic extended thinking is not supported by this inference-only endpoint";
  // Some bodies break two rules to prove the order. The one with `stream` and a tool also lacks
  // `max_tokens` yet reports streaming, and the tool-only one reports tool use before the missing
  // limit.
  const Case cases[] = {
      {R"(,"max_tokens":8)", "served"},
      {R"(,"max_tokens":0,"stream":false,"tools":[],"tool_choice":{"type":"none","x":1},"thinking":null)", "served"},
      {R"(,"thinking":{"type":"disabled"},"tools":null,"tool_choice":{"type":"auto"},"max_tokens":1)", "served"},
      {"", "Anthropic Messages requires max_tokens for this endpoint"},
      {R"(,"stream":true,"tools":[{"name":"x"}])",
       "Anthropic Messages streaming is not supported by this preview endpoint; send stream=false"},
      {R"(,"tools":[{"name":"x"}])", tool_use},
      {R"(,"tools":{},"max_tokens":1)", tool_use},
      {R"(,"tool_choice":"auto","max_tokens":1)", tool_use},
      {R"(,"tool_choice":{"type":"any"},"max_tokens":1)", tool_use},
      {R"(,"thinking":false,"max_tokens":1)", thinking},
      {R"(,"thinking":{"type":"enabled","budget_tokens":1024},"max_tokens":1)", thinking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(refusal_of(body(c.extra)), c.want);
  }
  // "system" is refused as a message role because the system prompt has its own top-level field;
  // "User" shows that case matters.
  for (std::string_view role : {"system", "tool", "User"}) {
    EXPECT_EQ(refusal_of(R"({"max_tokens":1,"messages":[{"role":")" + std::string(role) + R"(","content":"x"}]})"),
              "unsupported Anthropic message role '" + std::string(role) + "'; only user and assistant are supported");
  }
}

TEST(AnthropicMessagesTest, TranslationAndStopReasons) {
  auto chat = anthropic_to_chat_request(parsed(
      R"({"model":"m","system":" be brief ","max_tokens":9,"temperature":0.5,"top_k":3,"stop_sequences":["END"],)"
      R"("messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":[{"type":"text","text":"Yo"}]}]})"));
  ASSERT_TRUE(chat.ok());
  // The system prompt becomes message 0, ahead of the two conversation messages, which makes
  // three.
  ASSERT_EQ(chat->messages.size(), 3u);
  EXPECT_EQ(chat->messages[0].role, "system");
  EXPECT_EQ(chat->messages[0].content->text(), " be brief ");
  EXPECT_EQ(chat->messages[2].role, "assistant");
  EXPECT_EQ(chat->messages[2].content->text(), "Yo");
  EXPECT_EQ(chat->max_tokens, 9u);
  EXPECT_EQ(chat->sampling.top_k, 3u);
  // Index 1 is the list form of the stop input; the translation uses it even for a single string.
  EXPECT_EQ(std::get<1>(chat->stop->value), std::vector<std::string>{"END"});
  EXPECT_FALSE(chat->stream);

  // A blank system prompt and an empty stop list must leave no trace: one message remains and
  // `stop` is unset.
  auto blank = anthropic_to_chat_request(
      parsed(R"({"system":" \n ","stop_sequences":[],"max_tokens":1,"messages":[{"role":"user","content":"x"}]})"));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->messages.size(), 1u);
  EXPECT_FALSE(blank->stop);

  using F = openai::GenerateFinishReason;
  // Both causes hold here, and the matched stop must win over the output limit.
  EXPECT_EQ(anthropic_stop_reason("END", F::kMaxOutputTokens), "stop_sequence");
  EXPECT_EQ(anthropic_stop_reason(std::nullopt, F::kMaxOutputTokens), "max_tokens");
  EXPECT_EQ(anthropic_stop_reason(std::nullopt, F::kContentFilter), "refusal");
  // Covers the fall-through: no finish reason, a normal stop, cancellation and error all end as
  // "end_turn".
  for (std::optional<F> f :
       {std::optional<F>(), std::optional<F>(F::kStop), std::optional<F>(F::kCancelled), std::optional<F>(F::kError)}) {
    EXPECT_EQ(anthropic_stop_reason(std::nullopt, f), "end_turn");
  }

  AnthropicMessageResponse reply;
  reply.id = "msg-7";
  reply.model = "m";
  reply.stop_reason = "end_turn";
  // Compares the exact text, so it fixes the key order, the empty text block that is still
  // written, and the null `stop_sequence`.
  EXPECT_EQ(write_anthropic_message_response(reply),
            R"({"id":"msg-7","type":"message","role":"assistant","content":[{"type":"text","text":""}],"model":"m",)"
            R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");
}

}  // namespace
}  // namespace zo::server::anthropic
