// The non-stream chat completion: one finished generation taken apart into the
// "chat.completion" record. Order: reasoning is separated from the answer, tool calls are cut
// out of the answer, client stops cut the content (unless calls were found), the finish reason
// is chosen, token log-probabilities are attached when asked for, and usage is counted with
// the prompt tokens served from the prefix cache. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/openai/engine_request.h"
#include "server/openai/response_options.h"
#include "server/openai/responses.h"
#include "server/openai/tool_call_extract.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

// `reasoning`: text the chat template's output decoder already separated (absent otherwise).
// `tokenizer`: spells out log-probability tokens; without it no log-probabilities are reported.
OpenAiChatCompletionResponse openai_chat_completion_response(const GenerateResponse& response, std::string id,
                                                             OpenAiResponseOptions options,
                                                             std::optional<std::string> reasoning,
                                                             const tokenizer::EngineTokenizer* tokenizer);

// The first `open` and the first `close` after it: (content, reasoning), the reasoning being
// the trimmed text between them and the content the text around them joined and trimmed.
std::optional<std::pair<std::string, std::string>> split_tagged_reasoning(std::string_view text, std::string_view open,
                                                                          std::string_view close);

// The kind of a tool-call marker in answer text.
enum class ToolCallSyntax : uint8_t {
  Xml = 0,         // "<tool_call>"
  Gemma4 = 1,      // "<|tool_call>call:"
  BareGemma4 = 2,  // a leading "call:"
};
struct ToolCallMarker {
  size_t position = 0;
  ToolCallSyntax syntax = ToolCallSyntax::Xml;
};

// Appends every non-overlapping occurrence of `marker` in `text` as (position, syntax).
void collect_tool_call_markers(std::string_view text, std::string_view marker, ToolCallSyntax syntax,
                               std::vector<ToolCallMarker>& markers);

// The first call, in text order, that any marker's extractor reads out of `text` (XML calls
// may be unterminated), with the call cut out of the returned remaining text.
std::optional<ExtractedToolCall> extract_tool_call_payload(std::string_view text);

// The usage of a finished generation: counts reported by the backend, else the id lists' sizes
// (an empty list then means no usage); total saturates at 2^32 - 1; cached tokens only when
// non-zero.
std::optional<OpenAiUsage> generate_response_usage(const GenerateResponse& response);

}  // namespace zo::server::openai
