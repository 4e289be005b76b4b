// Route handlers of the OpenAI text API: POST /v1/chat/completions (also /chat/completions)
// and POST /v1/completions, and the start-up warm-up that sends three small streamed
// completions through the router before the listener opens.
//
// Nothing is admitted or started before the request has been read, its model selected and its
// engine request built, so every refusal before that leaves no engine state behind.
#pragma once

#include <string>

#include "http/message.h"
#include "http/router.h"
#include "server/state/app_state.h"

namespace zo::server::openai_routes {

http::Response openai_chat_completions(const state::AppState& state, http::Request& req);
http::Response openai_completions(const state::AppState& state, http::Request& req);

// Three streamed completions (4, 16 and 32 output tokens) of a fixed coding prompt, sent
// in-process through `router` and read to their end; skipped for delegated models and while
// experts stream from disk. Never fails: every answer is discarded.
void warm_http_completions_path(const state::AppState& state, const http::Router& router, const std::string& model_id);

}  // namespace zo::server::openai_routes
