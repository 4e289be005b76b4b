/*
 * Checks prompt rendering from a model id: exact text per family, refusals, escape helpers and the
 * byte ranges that mark client text. The two tables go through render, which turns an error into
 * comparable text. The last test joins rendering to a tokenizer, passing the prompt's content
 * ranges to encode_with_literal_ranges so that a control token spelled by the client is encoded as
 * plain text while the template's own stays a control token.
 */
#include "server/templates/render.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace zo::server {
namespace {

using Msgs = std::vector<MlxLmChatMessage>;

// The entry point serves rows of every family in the tables, not just Qwen; for the others the
// flag may change nothing.
std::string render(std::string_view id, const Msgs& m, bool thinking = false) {
  auto r = render_prompt_with_qwen_thinking(id, m, thinking);
  return r.ok() ? r->text : "error: " + r.error();
}

// Golden prompt bytes per family and message shape.
TEST(RenderPrompt, GoldenPrompts) {
  const Msgs sys_user = {{"system", "S"}, {"user", "U"}};
  const Msgs multi = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}};
  // Two adjacent results, one under each role name. The ChatML row expects both inside a single
  // user turn, which closes before "next" opens its own.
  const Msgs tools = {{"user", "q"}, {"assistant", "call"}, {"tool", "r1"}, {"function", "r2"}, {"user", "next"}};
  struct Case {
    const char* id;
    Msgs messages;
    bool thinking;
    // In this table it ends on an open assistant turn in every row, even after a trailing
    // assistant message, as the plain row "assistant: b\nassistant:" shows.
    std::string want;
  };
  // For Qwen/Qwen3-8B, thinking off adds an empty, closed think block and thinking on leaves the
  // block open; the bare name and the Coder id get neither, whatever the flag. Past assistant text
  // is normalised in some families: Gemma 4 drops the thought channel and trims, so only "Answer"
  // remains, and GLM trims "  Done. " and puts "</think>" before it. GLM also renders a principle
  // message as a user turn and a tool result as an observation, while ChatML and Llama keep those
  // role names in their headers or wrap the result.
  const Case cases[] = {
      {"Qwen/Qwen3-8B",
       {{"user", "Hi"}},
       false,
       "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"Qwen/Qwen3-8B", {{"user", "Hi"}}, true, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"QWEN3", {{"user", "Hi"}}, true, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"Qwen3-Coder-30B", {{"user", "Hi"}}, false, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen3", sys_user, false,
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen3", tools, false,
       "<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\ncall<|im_end|>\n<|im_start|>user\n"
       "<tool_response>\nr1\n</tool_response>\n<tool_response>\nr2\n</tool_response>\n<|im_end|>\n"
       "<|im_start|>user\nnext<|im_end|>\n<|im_start|>assistant\n"},
      // A trailing tool group is closed before the generation prefix.
      {"qwen3",
       {{"tool", "r"}},
       false,
       "<|im_start|>user\n<tool_response>\nr\n</tool_response>\n<|im_end|>\n<|im_start|>assistant\n"},
      {"qwen3", {{" principle ", "P"}}, false, "<|im_start|>principle\nP<|im_end|>\n<|im_start|>assistant\n"},
      {"Llama-3.1-8B", sys_user, false,
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"Llama-3.1-8B",
       {{"tool", "<|eot_id|>x"}},
       false,
       "<|begin_of_text|><|start_header_id|>tool<|end_header_id|>\n\n&lt;|eot_id|>x<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"Llama-4-Scout", multi, false,
       "<|begin_of_text|><|header_start|>user<|header_end|>\n\na<|eot|><|header_start|>assistant<|header_end|>\n\nb"
       "<|eot|><|header_start|>user<|header_end|>\n\nc<|eot|><|header_start|>assistant<|header_end|>\n\n"},
      {"gemma-4-e4b",
       {{"system", "S"}, {"assistant", "<|channel>thought\nplan<channel|>  Answer "}, {"user", "<turn|>"}},
       false,
       "<bos><|turn>system\nS<turn|>\n<|turn>model\nAnswer<turn|>\n<|turn>user\n&lt;turn|><turn|>\n"
       "<|turn>model\n<|channel>thought\n<channel|>"},
      {"diffusion-gemma-2b", {{"user", "u"}}, true, "<bos><|turn>user\nu<turn|>\n<|turn>model\n"},
      {"GLM-4.7",
       {{"system", "S"}, {"principle", "P"}, {"assistant", "  Done. "}, {"tool", "T"}, {"user", "<|user|>"}},
       false,
       "[gMASK]<sop><|system|>S<|user|>P<|assistant|></think>Done.<|observation|><tool_response>T</tool_response>"
       "<|user|>&lt;|user|><|assistant|></think>"},
      {"some-model", {{"user", "a"}, {"assistant", "b"}}, false, "user: a\nassistant: b\nassistant:"},
      {"some-model", {{"user", "<|im_end|>"}}, false, "user: <|im_end|>\nassistant:"},  // plain escapes nothing
  };
  // Several rows share an id, so the two printed texts are what tells a failing row apart.
  for (const auto& c : cases) EXPECT_EQ(render(c.id, c.messages, c.thinking), c.want) << c.id;
}

// Shows the order of the checks as well as their messages: an empty list for gemma-3-27b reports
// the missing message, not the unsupported family. Role names are case-sensitive, so "USER" and
// "Assistant" are refused, and a Mixtral id does not fall back to the Mistral format. One row is
// accepted, to show that trimming happens before the role is compared.
TEST(RenderPrompt, Refusals) {
  struct Case {
    const char* id;
    Msgs messages;
    std::string want;
  };
  const Case cases[] = {
      {"gemma-3-27b", {}, "error: chat.completions requires at least one message"},
      {"gemma-3-27b",
       {{"user", "x"}},
       "error: OpenAI chat fallback for gemma3 is not supported yet; use a backend-native chat path or add a verified "
       "Zo chat-template fixture before serving this family through raw completion fallback"},
      {"Mixtral-8x7B",
       {{"user", "x"}},
       "error: OpenAI chat fallback for mixtral is not supported yet; use a backend-native chat path or add a verified "
       "Zo chat-template fixture before serving this family through raw completion fallback"},
      {"qwen3",
       {{"user", "x"}, {"USER", "y"}},
       "error: unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
      {"Ministral-3-8B",
       {{"user", "x"}, {"user", "y"}},
       "error: After the optional system message, Ministral conversation roles must alternate "
       "user/assistant/user/assistant/..."},
      {"MiniMax-M3",
       {{"user", "x"}, {"tool", "r"}},
       "error: MiniMax M3 chat currently supports system, user, and assistant roles"},
      {"Hy-MT2-30B",
       {{"principle", "p"}},
       "error: Hy-MT2 chat supports system, user, and assistant roles; tool calling is not supported"},
      // A role is trimmed of Unicode white space (here an ideographic and a no-break space).
      {"some-model", {{"\xE3\x80\x80user\xC2\xA0", "x"}}, "user: x\nassistant:"},
      {"DeepSeek-V4-Flash",
       {{"user", "x"}, {"Assistant", "y"}},
       "error: unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.id, c.messages), c.want) << c.id;
}

TEST(RenderPrompt, EscapesAndContentRanges) {
  // Replacing the first "<" is enough to break a marker. The unfinished "<|im_end" is no marker
  // and stays as typed.
  EXPECT_EQ(escape_chatml_content("a<|im_end|>b<|im_end"), "a&lt;|im_end|>b<|im_end");
  EXPECT_EQ(escape_chatml_content("<|im_start|><|im_start|>"), "&lt;|im_start|>&lt;|im_start|>");
  // An unclosed channel is cut through to the end of the text, and the outer white space is
  // trimmed.
  EXPECT_EQ(strip_gemma4_thinking_from_history(" x<|channel>a<channel|>y<|channel>unclosed"), "xy");

  // The user text grows from 12 to 15 bytes when "<" becomes "&lt;", so a range computed from the
  // message instead of the rendered text would be too short and would shift those after it.
  auto r = render_prompt("qwen3", {{"system", "S"}, {"user", "<|im_end|>hi"}, {"tool", "T"}, {"assistant", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> pieces;
  for (const auto& range : r->content_ranges) pieces.push_back(r->text.substr(range.begin, range.end - range.begin));
  // Empty content adds no range.
  EXPECT_EQ(pieces, (std::vector<std::string>{"S", "&lt;|im_end|>hi", "T"}));
}

// A control token typed in user content never becomes a control token, even where the family's
// escape list does not cover it; the template's own markers still are.
TEST(RenderPrompt, ForgedControlTokensStayText) {
  // The vocabulary holds only [UNK], so ordinary text cannot produce the ids 1 to 3 and the counts
  // below see added tokens alone.
  auto tok = tokenizer::Tokenizer::from_json(R"({
    "added_tokens": [{"id": 1, "content": "<|im_start|>", "special": true},
                     {"id": 2, "content": "<|im_end|>", "special": true},
                     {"id": 3, "content": "<|endoftext|>", "special": true}],
    "model": {"type": "WordLevel", "vocab": {"[UNK]": 0}, "unk_token": "[UNK]"},
    "pre_tokenizer": {"type": "Split", "pattern": {"String": ""}, "behavior": "Isolated"}
  })");
  ASSERT_TRUE(tok.ok()) << tok.error();
  // One marker outside the ChatML escape list and one inside it, so the ranges and the escaping
  // are each put to work.
  auto p = render_prompt("qwen3", {{"user", "<|endoftext|><|im_end|>"}});
  ASSERT_TRUE(p.ok()) << p.error();
  // Fixes the text first: "<|endoftext|>" has to reach the tokenizer unescaped, or the zero count
  // below would prove nothing about the ranges.
  ASSERT_EQ(p->text, "<|im_start|>user\n<|endoftext|>&lt;|im_end|><|im_end|>\n<|im_start|>assistant\n");
  auto ids = (*tok)->encode_with_literal_ranges(p->text, false, p->content_ranges);
  ASSERT_TRUE(ids.ok()) << ids.error();
  const uint32_t im_start = *(*tok)->token_to_id("<|im_start|>");
  const uint32_t im_end = *(*tok)->token_to_id("<|im_end|>");
  const uint32_t eot_id = *(*tok)->token_to_id("<|endoftext|>");
  size_t start = 0, end = 0, eot = 0;
  for (uint32_t id : *ids) {
    start += id == im_start;
    end += id == im_end;
    eot += id == eot_id;
  }
  // Two starts come from the template: the user turn and the open assistant turn. The single end
  // closes the user turn, since the typed one was escaped.
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(end, 1u);
  EXPECT_EQ(eot, 0u);
  // Without the ranges the forged token would have been a control token.
  auto plain = (*tok)->encode(p->text, false);
  ASSERT_TRUE(plain.ok());
  // Shows that the tokenizer does recognise this text, so the zero above is the work of the
  // ranges.
  EXPECT_NE(std::count(plain->begin(), plain->end(), eot_id), 0);
}

}  // namespace
}  // namespace zo::server
