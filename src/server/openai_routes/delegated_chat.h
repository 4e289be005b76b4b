// Chat completions on a delegated backend (an mlx-lm server or a llama.cpp server): the request
// goes out as plain role/content messages to the server's /v1/chat/completions and the answer
// comes back as one chat.completion or as the server's stream translated chunk by chunk. The
// whole generation runs on the blocking pool; a stream's reading runs in a blocking task
// feeding the response's 128-event channel, under the server's stream limits.
#pragma once

#include <string_view>

#include "http/message.h"
#include "server/openai/chat_request.h"
#include "server/state/app_state.h"

namespace zo::server::openai_routes {

// REQUIRES: `live` is served by a delegated backend.
http::Response run_openai_delegated_chat(const state::AppState& state, const state::LiveState& live,
                                         openai::OpenAiChatCompletionHttpRequest request);

}  // namespace zo::server::openai_routes
