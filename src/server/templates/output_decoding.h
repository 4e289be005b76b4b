// Family-specific decoding of generated token ids into the answer text and, where the family
// has one, the reasoning text. Callers decode only non-empty id lists; decode errors are the
// tokenizer's, passed through unchanged. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tokenizer/tokenizer.h"

namespace zo::server {

struct DecodedReply {
  std::string answer;
  std::optional<std::string> reasoning;  // absent when only white space
};

// GLM: special tokens are skipped except the tool-call markup tokens, kept as their text so the
// tool-call parser sees them.
base::Result<std::string> decode_glm_chat_output(const tokenizer::Tokenizer& tok, std::span<const uint32_t> ids);

// Gemma 4: thought channels ("<|channel>" ... "<channel|>") become the reasoning.
base::Result<DecodedReply> decode_gemma4_chat_output_with_reasoning(const tokenizer::Tokenizer& tok,
                                                                    std::span<const uint32_t> ids);
base::Result<std::string> decode_gemma4_chat_output(const tokenizer::Tokenizer& tok, std::span<const uint32_t> ids);
// Drops a first line that is a bare channel name (ASCII letters, digits, "_").
std::string_view strip_gemma4_channel_name_header(std::string_view text);

// gpt-oss harmony: the final channel's message, or the text without analysis/commentary spans
// and harmony markers.
base::Result<std::string> decode_gpt_oss_chat_output(const tokenizer::Tokenizer& tok, std::span<const uint32_t> ids);
std::string gpt_oss_answer_from_text(std::string_view text);

// DeepSeek: the text before the first "</think>" is the reasoning.
base::Result<DecodedReply> decode_deepseek_chat_output_with_reasoning(const tokenizer::Tokenizer& tok,
                                                                      std::span<const uint32_t> ids);
DecodedReply deepseek_reply_from_text(std::string_view text);
// Cuts before the first "<|eot|>", then before the first "</think>".
std::string sanitize_deepseek_non_thinking_output(std::string_view text);

}  // namespace zo::server
