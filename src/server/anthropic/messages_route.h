// POST /v1/messages: a non-streaming, text-only Anthropic Messages conversation on a loaded
// model. What is not served is refused before anything runs (streaming, tool use, extended
// thinking, a missing `max_tokens`, roles other than user and assistant, non-text content); the
// rest becomes the server's OpenAI chat request and runs through the same request building,
// admission and generation as the OpenAI chat route. Failures are the server's JSON error
// envelope.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "http/message.h"
#include "server/anthropic/messages_wire.h"
#include "server/openai/chat_request.h"
#include "server/openai/engine_request.h"
#include "server/state/app_state.h"

namespace zo::server::anthropic {

http::Response anthropic_messages(const state::AppState& state, http::Request& req);

// The checks and translation of one request, in the route's order, into the chat request (the
// model is selected by the caller first).
base::Result<openai::OpenAiChatCompletionHttpRequest, state::ErrorReply> anthropic_to_chat_request(
    AnthropicMessagesRequest request);

// "end_turn" for a normal end (and for cancelled, failed or unknown ends), "max_tokens" at the
// output limit, "refusal" for a content filter; "stop_sequence" when a client stop matched.
std::string_view anthropic_stop_reason(const std::optional<std::string>& matched_stop,
                                       std::optional<openai::GenerateFinishReason> finish);

}  // namespace zo::server::anthropic
