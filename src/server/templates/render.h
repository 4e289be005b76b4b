// Chat prompt rendering: an ordered list of role/content messages becomes the exact prompt text
// of a chat template family, ending where the assistant's reply begins.
//
// Message content is escaped so it cannot forge the family's control sequences, and the result
// also lists the byte ranges of the prompt that came from message content. Tokenisation encodes
// those ranges with special-token splitting off (Tokenizer::encode_with_literal_ranges), so a
// control token that survives escaping (one the family's escape list does not cover) still
// reaches the model as text, while the template's own markers stay control tokens.
//
//   ZO_TRY(RenderedPrompt p, render_prompt("Qwen/Qwen3-8B", messages));
//   ZO_TRY(auto ids, tok->encode_with_literal_ranges(p.text, false, p.content_ranges));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/templates/chat_template.h"
#include "tokenizer/tokenizer.h"

namespace zo::server {

// A role and content pair: the renderer's input and the message of delegated mlx-lm requests.
struct MlxLmChatMessage {
  std::string role;
  std::string content;
};

// DeepSeek V4 framing choice; only the DeepSeek format reads it.
enum class DeepSeekFraming : uint8_t { V3 = 0, V4 = 1, Auto = 2 };

struct RenderedPrompt {
  std::string text;
  // Ranges of `text` written from message content (after escaping), in prompt order.
  std::vector<tokenizer::TextRange> content_ranges;
};

// The canonical role ("system", "user", "assistant", "tool", "function", "principle") of a role
// text trimmed of white space; case-sensitive. Error: "unsupported chat role; expected one of
// system, user, assistant, tool, function, principle".
base::Result<std::string_view> normalize_role(std::string_view role);

// Escapes of message content per family: the first character of each listed control sequence is
// written as "&lt;".
std::string escape_chatml_content(std::string_view content);
std::string escape_glm_content(std::string_view content);

// Drops Gemma 4 thought channels ("<|channel>" ... "<channel|>", or to the end when unclosed) and
// trims white space.
std::string strip_gemma4_thinking_from_history(std::string_view content);

// Renders with the family of the model id, thinking off, framing automatic.
base::Result<RenderedPrompt> render_prompt(std::string_view model_id, const std::vector<MlxLmChatMessage>& messages);
// The same with the caller's thinking switch.
base::Result<RenderedPrompt> render_prompt_with_qwen_thinking(std::string_view model_id,
                                                              const std::vector<MlxLmChatMessage>& messages,
                                                              bool thinking);
// The full entry point. Errors: an empty message list, a family that is never rendered (Gemma 3,
// Mixtral), an unsupported role, a family format's own refusals. No partial prompt is returned on
// error.
base::Result<RenderedPrompt> render_prompt_with_template_and_framing(std::string_view model_id,
                                                                     ChatPromptTemplate family,
                                                                     const std::vector<MlxLmChatMessage>& messages,
                                                                     bool thinking, DeepSeekFraming framing);

}  // namespace zo::server
