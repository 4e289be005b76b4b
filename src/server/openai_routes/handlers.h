// Route handlers of the OpenAI text API: POST /v1/chat/completions (also /chat/completions),
// POST /v1/completions, POST /v1/responses and POST /v1/embeddings (embeddings.cpp), and the start-up warm-up that
// sends three small streamed completions through the router before the listener opens.
//
// Nothing is admitted or started before the request has been read, its model selected and its
// engine request built, so every refusal before that leaves no engine state behind.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/message.h"
#include "http/router.h"
#include "server/openai/chat_request.h"
#include "server/openai/request_build.h"
#include "server/state/app_state.h"

namespace zo::server::openai_routes {

// The whole JSON body, or the reply for a body without the JSON content type or that could not
// be read. The content type is checked so that a web page cannot drive these routes with the
// "simple" requests a browser sends cross-origin without asking (text/plain, forms).
base::Result<std::string_view, http::Response> read_openai_body(http::Request& req);
// 400 "invalid_request" "invalid request body: <detail>".
http::Response openai_invalid_body(const std::string& detail);
// The reply for a body that does not read as the route's request record: "invalid request body: "
// and the JSON extractor's rejection text, "Failed to parse the request body as JSON: ..." for
// text that is not JSON, "Failed to deserialize the JSON body into the target type: PATH: ..."
// for JSON that does not fit the record.
http::Response openai_body_rejection(const base::json::BindError& error);

http::Response openai_chat_completions(const state::AppState& state, http::Request& req);
http::Response openai_completions(const state::AppState& state, http::Request& req);
// POST /v1/responses: the stateless Responses subset, answered through the chat completion body.
http::Response openai_responses(const state::AppState& state, http::Request& req);
// POST /v1/embeddings: one text, texts, one token-id list or token-id lists; a single input goes
// through the model's embedding micro-batcher, a list runs as one bulk job on its worker.
http::Response openai_embeddings(const state::AppState& state, http::Request& req);

// Builds the engine request of a chat request. When its messages carry inline image, audio or
// video parts the build runs as a media job (the server-wide media cap and time limit: 429
// "media_capacity_exceeded", 408 "media_timeout"); otherwise on the calling thread. Every chat
// surface (OpenAI, Ollama, Anthropic) builds through here, so no route decodes media unbounded.
// A client that goes away while its media decodes ends the wait (the job stops at its next check).
base::Result<openai::OpenAiBuiltRequest, state::ErrorReply> build_openai_chat_request_offloading_media(
    const state::AppState& state, const state::LiveState& live, openai::OpenAiChatCompletionHttpRequest request,
    std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);

// The body of the chat completions route for a request already read: model selection, request
// building and generation (or the refusal of any of them).
http::Response run_openai_chat_completion(const state::AppState& state, openai::OpenAiChatCompletionHttpRequest request,
                                          std::string_view path,
                                          std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);

// Three streamed completions (4, 16 and 32 output tokens) of a fixed coding prompt, sent
// in-process through `router` and read to their end; skipped for delegated models and while
// experts stream from disk. Never fails: every answer is discarded.
void warm_http_completions_path(const state::AppState& state, const http::Router& router, const std::string& model_id);

}  // namespace zo::server::openai_routes
