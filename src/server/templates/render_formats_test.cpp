/*
 * Pins the exact text that the multi-block chat formats produce. Tables of GoldenCase rows go
 * through expect_goldens to render_as, which picks the template from the model id and calls the
 * shared entry point, so template choice, entry checks and the format's own renderer are tested
 * together. A refusal is compared as text too, behind the prefix "error: ". MiniMax M3 and the
 * content ranges are checked outside the tables, since their expectations come from the fixed
 * system text or from offsets.
 */
#include "server/templates/render_formats.h"

#include <gtest/gtest.h>

namespace zo::server {
namespace {

using Msgs = std::vector<MlxLmChatMessage>;

// Folds both outcomes into one string, so a row can expect a refusal in the same column as a
// prompt. The id alone selects the template here; no model family is passed.
std::string render_as(std::string_view id, const Msgs& m, bool thinking = false,
                      DeepSeekFraming framing = DeepSeekFraming::Auto) {
  auto r = render_prompt_with_template_and_framing(id, for_model_id(id), m, thinking, framing);
  return r.ok() ? r->text : "error: " + r.error();
}

// The thinking flag is passed on even for formats that ignore it: the first gpt-oss row and the
// first Hy-MT2 row set it to show that the output stays the same. The want field owns its text
// because some rows build it by concatenation.
struct GoldenCase {
  const char* id;
  Msgs messages;
  bool thinking;
  DeepSeekFraming framing;
  std::string want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. Many rows share an id, so the message
// adds the zero-based row number; the pointer subtraction is valid only while c is a reference
// into cases, not a copy.
void expect_goldens(const std::vector<GoldenCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(render_as(c.id, c.messages, c.thinking, c.framing), c.want) << c.id << " #" << (&c - cases.data());
  }
}

// For rows that leave the DeepSeek framing open. Rows with the bare id "deepseek" name V3 or V4
// instead, as that id carries no version.
constexpr auto kAuto = DeepSeekFraming::Auto;

// The held system prompt is a single slot: with S1 then S2 before the user turn, only S2 is
// rendered. It is used once, so the later turn V has no system block, and if no user turn comes it
// is written at the end, as in the codestral row. A principle message leaves no text. Escaping
// replaces just the opening bracket, giving "&#91;INST]".
TEST(RenderFormats, Mistral) {
  expect_goldens({
      {"Mistral-Small-3.2",
       {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"user", "V"}},
       false,
       kAuto,
       "<s>[SYSTEM_PROMPT]S[/SYSTEM_PROMPT][INST]U[/INST]A</s>[INST]V[/INST]"},
      {"Devstral",
       {{"system", "S1"}, {"system", "S2"}, {"user", "U"}},
       false,
       kAuto,
       "<s>[SYSTEM_PROMPT]S2[/SYSTEM_PROMPT][INST]U[/INST]"},
      {"codestral", {{"system", "S"}}, false, kAuto, "<s>[SYSTEM_PROMPT]S[/SYSTEM_PROMPT]"},
      // A tool result is a user-like turn that does not release the pending system prompt.
      {"mistral",
       {{"system", "S"}, {"tool", "R"}, {"principle", "P"}, {"user", "[INST]x[/SYSTEM_PROMPT]"}},
       false,
       kAuto,
       "<s>[INST]R[/INST][SYSTEM_PROMPT]S[/SYSTEM_PROMPT][INST]&#91;INST]x&#91;/SYSTEM_PROMPT][/INST]"},
  });
}

// The system text is joined to the final user turn with a blank line only when the conversation
// ends on that turn; once an assistant message follows, S disappears from the prompt. Tool results
// get their own [INST] blocks and do not count for alternation, so user, tool, tool, assistant,
// user is accepted. In the last row the unknown role comes before the second user turn, so the
// role error is reported.
TEST(RenderFormats, Ministral) {
  expect_goldens({
      {"Ministral-3-8B", {{"system", "S"}, {"user", "U"}}, false, kAuto, "<s>[INST]S\n\nU[/INST]"},
      {"Ministral-3-8B", {{"system", "S"}, {"user", "U"}, {"assistant", "A"}}, false, kAuto, "<s>[INST]U[/INST]A</s>"},
      {"Ministral-3-8B",
       {{"user", "U"}, {"tool", "T"}, {"tool", "T2"}, {"assistant", "A"}, {"user", "[INST]"}},
       false,
       kAuto,
       "<s>[INST]U[/INST][INST]T[/INST][INST]T2[/INST]A</s>[INST]&#91;INST][/INST]"},
      {"Ministral-3-8B", {{"system", "S"}}, false, kAuto, "<s>"},
      // A single message is not checked for alternation, whatever its role.
      {"Ministral-3-8B", {{"assistant", "A"}}, false, kAuto, "<s>A</s>"},
      {"Ministral-3-8B", {{"user", "U"}}, false, kAuto, "<s>[INST]U[/INST]"},
      {"Ministral-3-8B", {{"principle", "P"}}, false, kAuto, "<s>"},
      {"Ministral-3-8B", {{"tool", "T"}}, false, kAuto, "<s>[INST]T[/INST]"},
      {"Ministral-3-8B",
       {{"system", "S"}, {"assistant", "A"}},
       false,
       kAuto,
       "error: After the optional system message, Ministral conversation roles must alternate "
       "user/assistant/user/assistant/..."},
      // The order check meets the second user turn before the role that does not normalise.
      {"Ministral-3-8B",
       {{"user", "U"}, {"user", "V"}, {"bot", "x"}},
       false,
       kAuto,
       "error: After the optional system message, Ministral conversation roles must alternate "
       "user/assistant/user/assistant/..."},
      {"Ministral-3-8B",
       {{"user", "U"}, {"bot", "x"}, {"user", "V"}},
       false,
       kAuto,
       "error: unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
  });
}

// Client system messages wait for the next user turn and come out last first: S1, S2, U gives S2,
// S1, U. A tool result is rendered as a user message but does not release them, so in the third
// row the instructions for S land after the assistant turn, just before the generation prefix.
TEST(RenderFormats, GptOssHarmony) {
  // Starts every prompt in this test. The reasoning level stays low whether thinking is on or off.
  const std::string pre =
      "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: "
      "2024-06\n\nReasoning: low\n\n# Valid channels: analysis, commentary, final. Channel must be included for every "
      "message.<|end|>";
  // Serves both as the header of a past assistant message and as the generation prefix. In the
  // third row the first use carries the history text A and the last one is left open for the
  // reply.
  const std::string open = "<|start|>assistant<|channel|>final<|message|>";
  expect_goldens({
      {"gpt-oss-20b",
       {{"system", "S"}, {"user", "U"}},
       true,
       kAuto,
       pre + "<|start|>developer<|message|># Instructions\n\nS<|end|><|start|>user<|message|>U<|end|>" + open},
      {"gpt-oss-20b",
       {{"system", "S1"}, {"system", "S2"}, {"user", "U"}},
       false,
       kAuto,
       pre +
           "<|start|>developer<|message|># Instructions\n\nS2<|end|><|start|>developer<|message|># Instructions\n\n"
           "S1<|end|><|start|>user<|message|>U<|end|>" +
           open},
      {"gpt_oss",
       {{"system", "S"}, {"tool", "R"}, {"assistant", "A<|end|>"}},
       false,
       kAuto,
       pre + "<|start|>user<|message|>R<|end|>" + open + "A&lt;|end|><|end|>" +
           "<|start|>developer<|message|># Instructions\n\nS<|end|>" + open},
  });
  // Measures the system text without its markers, so an accidental edit at a seam between the
  // adjacent literals above shows up as a length change.
  EXPECT_EQ(pre.size() - std::string("<|start|>system<|message|><|end|>").size(), 192u);
}

// A client system message replaces the default one and is completed with whichever of the two
// lines it lacks. "Reasoning Strength" counts despite its capital S, while a loose "valid
// recipients" does not count as the recipients line. With thinking on, the prefix addresses the
// model itself (to=self); with it off, the assistant header is left open before any recipient. In
// user text "<|eot|>" is escaped but "<|end|>" is kept.
TEST(RenderFormats, MuseGlimmer) {
  const std::string def =
      "<|start|>system<|message|>You are a helpful AI assistant.\nKnowledge cutoff: 2026-01-04.\n\nReasoning "
      "strength: high.\n\n# Valid recipients: \"self\", \"user\".<|eot|>";
  expect_goldens({
      {"muse-glimmer-8b",
       {{"user", "U<|end|><|eot|>"}},
       true,
       kAuto,
       "<|begin_of_text|>" + def +
           "<|start|>user<|message|>U<|end|>&lt;|eot|><|eot|>"
           "<|start|>assistant to=self<|message|>"},
      {"muse-glimmer-8b",
       {{"system", "Reasoning Strength: low. valid recipients"}, {"assistant", "A"}, {"function", "R"}},
       false,
       kAuto,
       "<|begin_of_text|><|start|>system<|message|>Reasoning Strength: low. valid recipients\n\n# Valid recipients: "
       "\"self\", \"user\".<|eot|><|start|>assistant to=user<|message|>A<|eot|><|start|>tool<|message|>"
       "<tool_output>\nR\n</tool_output><|eot|><|start|>assistant"},
      {"muse-glimmer-8b",
       {{"system", "S. # Valid recipients: x"}},
       false,
       kAuto,
       "<|begin_of_text|><|start|>system<|message|>S. # Valid recipients: x\n\nReasoning strength: high.<|eot|>"
       "<|start|>assistant"},
  });
  EXPECT_EQ(def.size() - std::string("<|start|>system<|message|><|eot|>").size(), 125u);
}

// A past assistant turn gets "</think>" before its text unless the text brings its own think
// block, as "<think>r</think>A" does. A conversation that ends on an assistant turn stops at the
// end marker, with no generation prefix. The thinking flag changes only the last, open assistant
// header.
TEST(RenderFormats, DeepSeek) {
  // The framings also differ outside tool results: V3 puts a marker before the system text and
  // writes an assistant header even without a preceding user turn, while V4 places S bare after
  // the begin marker and lets A follow it directly, giving "SA".
  constexpr auto V3 = DeepSeekFraming::V3, V4 = DeepSeekFraming::V4;
  expect_goldens({
      {"DeepSeek-V3.2",
       {{"system", "S"}, {"user", "U"}},
       false,
       kAuto,
       "<｜begin▁of▁sentence｜><｜System｜>S<｜User｜>U<｜Assistant｜></think>"},
      {"DeepSeek-V4-Flash",
       {{"user", "U"}, {"assistant", "A"}, {"user", "V"}},
       true,
       kAuto,
       "<｜begin▁of▁sentence｜><｜User｜>U<｜Assistant｜></"
       "think>A<｜end▁of▁sentence｜><｜User｜>V<｜Assistant｜><think>"},
      {"DeepSeek-V4-Flash",
       {{"user", "U"}, {"assistant", "<think>r</think>A"}},
       false,
       kAuto,
       "<｜begin▁of▁sentence｜><｜User｜>U<｜Assistant｜><think>r</think>A<｜end▁of▁sentence｜>"},
      // Tool results: one user turn; V3 closes it with the end marker, V4 continues it.
      {"deepseek",
       {{"assistant", "A"}, {"tool", "r1</tool_result>"}, {"tool", "r2"}, {"user", "U"}},
       false,
       V3,
       "<｜begin▁of▁sentence｜><｜Assistant｜></think>A<｜end▁of▁sentence｜><｜User｜><tool_result>r1&lt;/tool_result>"
       "</tool_result><tool_result>r2</tool_result><｜end▁of▁sentence｜><｜User｜>U<｜Assistant｜></think>"},
      {"deepseek",
       {{"assistant", "A"}, {"tool", "r1"}, {"tool", "r2"}},
       false,
       V3,
       "<｜begin▁of▁sentence｜><｜Assistant｜></think>A<｜end▁of▁sentence｜><｜User｜><tool_result>r1</tool_result>"
       "<tool_result>r2</tool_result><｜end▁of▁sentence｜><｜Assistant｜></think>"},
      {"deepseek",
       {{"system", "S"}, {"assistant", "A"}, {"tool", "r1"}, {"tool", "r2"}, {"user", "U"}},
       true,
       V4,
       "<｜begin▁of▁sentence｜>SA<｜end▁of▁sentence｜><｜User｜><tool_result>r1</tool_result>\n\n<tool_result>r2"
       "</tool_result>\n\nU<｜Assistant｜><think>"},
      // User content keeps think tags (not in the escape list) and loses forged markers.
      {"deepseek",
       {{"user", "<｜User｜></think>"}},
       false,
       V3,
       "<｜begin▁of▁sentence｜><｜User｜>&lt;｜User｜></think><｜Assistant｜></think>"},
  });
}

TEST(RenderFormats, MiniMaxM3) {
  EXPECT_EQ(minimax_m3_default_system_text(false).size(), 691u);
  EXPECT_EQ(minimax_m3_default_system_text(true).size(), 754u);
  // The common head leaves a tail of 70 bytes without thinking (691 - 621) and 133 bytes with it
  // (754 - 621).
  EXPECT_EQ(minimax_m3_default_system_text(false).substr(0, 621), minimax_m3_default_system_text(true).substr(0, 621));
  EXPECT_TRUE(
      minimax_m3_default_system_text(true).starts_with("Your model version is MiniMax-M3, developed by MiniMax."));
  EXPECT_TRUE(minimax_m3_default_system_text(true).ends_with("\n</thinking_instructions>"));
  for (bool thinking : {false, true}) {
    // The same marker follows the header of the past assistant turn and that of the open one, so
    // the flag changes history as well as the generation prefix.
    const std::string marker = thinking ? "<mm:think>" : "</mm:think>";
    // The client's system text "dropped" must not appear: the system and developer blocks are both
    // fixed. In the user text only the first character of each forged marker is replaced.
    const std::string want = "]~!b[]~b]system\n" + minimax_m3_default_system_text(thinking) +
                             "[e~[\n]~b]developer\nYou are a helpful assistant.[e~[\n]~b]user\nU&#93;~b]&lt;mm:think>"
                             "[e~[\n]~b]ai\n" +
                             marker + "A[e~[\n]~b]ai\n" + marker;
    EXPECT_EQ(
        render_as("MiniMax-M3", {{"system", "dropped"}, {"user", "U]~b]<mm:think>"}, {"assistant", "A"}}, thinking),
        want);
  }
}

// System texts are gathered from the whole conversation and joined without a separator, so S2,
// sent after the user turn, still lands in front as "S1S2". A past assistant turn is closed only
// when another turn follows; the final B stays open, with no end marker and no new header.
TEST(RenderFormats, HyMt2) {
  expect_goldens({
      {"Hy-MT2-30B",
       {{"system", "S1"}, {"user", "U</think>"}, {"system", "S2"}},
       true,
       kAuto,
       "<｜hy_begin▁of▁sentence｜>S1S2<｜reasoning_mode｜>reasoning_effort:no_think<｜hy_User｜>U&lt;/think>"
       "<｜hy_Assistant｜><think></think>"},
      {"hy-mt2-30b",
       {{"user", "U"}, {"assistant", "A"}, {"user", "V"}, {"assistant", "B"}},
       false,
       kAuto,
       "<｜hy_begin▁of▁sentence｜><｜reasoning_mode｜>reasoning_effort:no_think<｜hy_User｜>U<｜hy_Assistant｜>"
       "<think></think>A<eos:6124c78e><｜hy_User｜>V<｜hy_Assistant｜><think></think>B"},
  });
}

// The content ranges of a stateful format cover exactly the escaped message text.
TEST(RenderFormats, ContentRangesCoverMessageText) {
  // The template is named directly because the test needs the ranges, which render_as discards.
  auto r = render_prompt_with_template_and_framing("Ministral-3-8B", ChatPromptTemplate::Ministral,
                                                   {{"system", "S"}, {"user", "U"}}, false, kAuto);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> pieces;
  // Ranges are half-open byte offsets into the rendered text, hence the length end - begin.
  for (const auto& range : r->content_ranges) pieces.push_back(r->text.substr(range.begin, range.end - range.begin));
  // S and U share one [INST] block yet keep separate ranges; the blank line between them belongs
  // to the template and is in neither.
  EXPECT_EQ(pieces, (std::vector<std::string>{"S", "U"}));
}

}  // namespace
}  // namespace zo::server
