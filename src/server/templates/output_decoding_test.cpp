/*
 * Checks the output decoders and the default stop sequences against small, fixed inputs. The
 * id-based decoders run on a tiny tokenizer built from JSON, with or without the channel tokens,
 * so that both the splitting and its fallback are covered. The gpt-oss and DeepSeek cases use
 * plain strings and need no tokenizer.
 */
#include "server/templates/output_decoding.h"

#include <gtest/gtest.h>

#include "server/templates/stops.h"

namespace zo::server {
namespace {

// A word-level vocabulary whose tokens decode by plain concatenation (Fuse decoder); ids are
// the positions in `kWords`, the last three are special added tokens.
const char* const kWords[] = {"Answer", "plan",        "thought",       "\n",         " ",
                              "x",      "<tool_call>", "<|endoftext|>", "<|channel>", "<channel|>"};

// Without channels the vocabulary stops after index 7, so looking up the channel markers finds
// nothing and the Gemma 4 decoder falls back.
std::shared_ptr<const tokenizer::Tokenizer> make_tokenizer(bool with_channels) {
  std::string vocab, added;
  int n = with_channels ? 10 : 8;
  for (int i = 0; i < n; ++i) {
    // JSON strings may not hold a raw line break, so this word is written as an escape.
    std::string w = kWords[i] == std::string("\n") ? "\\n" : kWords[i];
    vocab += (i ? ", \"" : "\"") + w + "\": " + std::to_string(i);
    // Every word from index 6 on is also entered as a special token, which is what makes the
    // decoder able to skip it.
    if (i >= 6)
      added += std::string(added.empty() ? "" : ", ") + "{\"id\": " + std::to_string(i) + ", \"content\": \"" + w +
               "\", \"special\": true}";
  }
  auto t = tokenizer::Tokenizer::from_json("{\"added_tokens\": [" + added +
                                           "], \"decoder\": {\"type\": \"Fuse\"}, \"model\": {\"type\": "
                                           "\"WordLevel\", \"vocab\": {" +
                                           vocab + "}, \"unk_token\": \"x\"}}");
  EXPECT_TRUE(t.ok()) << t.error();
  return *t;
}

TEST(DefaultStops, AppendedUnlessPresent) {
  using V = std::vector<std::string>;
  // The caller's stops come first and keep their order; a default that is already among them is
  // not added again.
  EXPECT_EQ(stop_sequences("Qwen3-8B", std::nullopt, {"a", "<|im_end|>"}), (V{"a", "<|im_end|>"}));
  EXPECT_EQ(stop_sequences("glm-4", std::nullopt, {}), (V{"<|endoftext|>", "<|user|>", "<|observation|>"}));
  // A model name without known defaults gets only the caller's list.
  EXPECT_EQ(stop_sequences("plain-model", std::nullopt, {"z"}), (V{"z"}));
  // Here the second argument selects the defaults, as the model name "x" says nothing.
  EXPECT_EQ(stop_sequences("x", "gpt_oss", {"<|return|>"}), (V{"<|return|>", "<|end|><|start|>"}));
  // The literal is split before "end" because a hex escape takes every hex digit that follows, and
  // would swallow the "e".
  EXPECT_EQ(stop_sequences("DeepSeek-V3", std::nullopt, {}), (V{"<\xEF\xBD\x9C"
                                                                "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
                                                                "<\xEF\xBD\x9CUser\xEF\xBD\x9C>"}));
}

TEST(OutputDecoding, GlmKeepsToolMarkup) {
  auto tok = make_tokenizer(false);
  // The tag 6 is kept as text while the special token 7 is dropped, although both are special in
  // the vocabulary.
  std::vector<uint32_t> ids = {0, 6, 5, 7};
  EXPECT_EQ(*decode_glm_chat_output(*tok, ids), "Answer<tool_call>x");
  // No markup at all, so the ids are decoded in one call.
  std::vector<uint32_t> plain = {0, 7, 5};
  EXPECT_EQ(*decode_glm_chat_output(*tok, plain), "Answerx");
}

TEST(OutputDecoding, Gemma4Channels) {
  auto tok = make_tokenizer(true);
  struct Case {
    std::vector<uint32_t> ids;
    std::string answer;
    std::optional<std::string> reasoning;
  };
  // In the first row the ids between 8 and 9 decode to "thought", a line break and "plan"; the
  // header line is removed and "plan" is left as reasoning. The third row has no line break in its
  // channel, so nothing is stripped from it.
  const Case cases[] = {
      {{8, 2, 3, 1, 9, 0}, "Answer", "plan"},
      {{8, 2, 3, 1, 9}, "plan", std::nullopt},  // only a channel: it is the answer
      {{1, 9, 0}, "Answer", "plan"},            // stray close after answer ids
      {{9, 0}, "Answer", std::nullopt},         // stray close at the start is ignored
      {{8, 2, 3, 1}, "plan", std::nullopt},     // unclosed channel
      {{0, 7}, "Answer", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_gemma4_chat_output_with_reasoning(*tok, c.ids);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->answer, c.answer);
    EXPECT_EQ(r->reasoning, c.reasoning);
  }
  // Without the channel tokens everything is the answer, special tokens skipped.
  auto plain = make_tokenizer(false);
  // The first line survives here, because headers are stripped from channels only.
  std::vector<uint32_t> ids = {2, 3, 7, 0};
  EXPECT_EQ(*decode_gemma4_chat_output(*plain, ids), "thought\nAnswer");
  // The space and the full stop rule this line out as a channel name.
  EXPECT_EQ(strip_gemma4_channel_name_header("Hello world.\nx"), "Hello world.\nx");
  // White space around the name is trimmed before its characters are checked.
  EXPECT_EQ(strip_gemma4_channel_name_header(" thought_2 \nx"), "x");
}

TEST(OutputDecoding, GptOssAndDeepSeekTexts) {
  EXPECT_EQ(gpt_oss_answer_from_text("<|channel|>analysis<|message|>think<|end|><|start|>assistant<|channel|>final"
                                     "<|message|>Hello<|return|>"),
            "Hello");
  // The last final message wins, and with no end marker it runs to the end of the text and is
  // trimmed.
  EXPECT_EQ(gpt_oss_answer_from_text("<|channel|>final<|message|>a<|end|><|channel|>final<|message|> b "), "b");
  // Reasoning alone leaves an empty answer: the span goes first, then the marker with its role.
  EXPECT_EQ(gpt_oss_answer_from_text("<|channel|>analysis<|message|>think<|end|><|start|>assistant"), "");
  // With no "<|end|>" or "<|return|>" the span stops before "<|start|>", so the text after the
  // role is kept.
  EXPECT_EQ(gpt_oss_answer_from_text("<|channel|>commentary<|message|>c<|start|>assistant ok"), "ok");

  // The line breaks after the tag stay in the answer; only the reasoning is trimmed.
  auto r = deepseek_reply_from_text("reasoning</think>\n\nanswer");
  EXPECT_EQ(r.answer, "\n\nanswer");
  EXPECT_EQ(r.reasoning, "reasoning");
  r = deepseek_reply_from_text(" all ");
  EXPECT_EQ(r.answer, "");
  EXPECT_EQ(r.reasoning, "all");
  // Blank reasoning is absent rather than an empty string.
  EXPECT_EQ(deepseek_reply_from_text(" \n</think>a").reasoning, std::nullopt);
  // White space is Unicode white space: a no-break space and an ideographic space are trimmed too.
  EXPECT_EQ(deepseek_reply_from_text("\xE3\x80\x80idea\xC2\xA0</think>x").reasoning, "idea");
  EXPECT_EQ(gpt_oss_answer_from_text("<|channel|>final<|message|>\xE3\x80\x80Hi\xC2\xA0<|return|>"), "Hi");
  // The ideographic space would not pass the name check, so this holds only if trimming comes
  // first.
  EXPECT_EQ(strip_gemma4_channel_name_header("thought\xE3\x80\x80\nplan"), "plan");
  // The first cut already removes the later closing tag.
  EXPECT_EQ(sanitize_deepseek_non_thinking_output("ok<|eot|>more</think>"), "ok");
  EXPECT_EQ(sanitize_deepseek_non_thinking_output("a</think>b"), "a");
}

}  // namespace
}  // namespace zo::server
