// The Ollama-style routes: POST /api/chat, POST /api/generate, GET /api/tags, GET /api/ps,
// POST /api/show and GET /api/version.
//
// Chat and generate translate the Ollama request into the server's OpenAI-style request, run it
// through the same request building, admission and generation as the OpenAI routes, and answer
// in Ollama's shapes: one JSON object, or newline-delimited JSON lines (natively streamed for a
// native model asked to stream plain text, else the finished reply as two lines). Every failure
// before a reply has started is answered as {"error": message} with its status.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"
#include "server/ollama/wire.h"
#include "server/state/app_state.h"

namespace zo::server::ollama {

http::Response ollama_chat(const state::AppState& state, http::Request& req);
http::Response ollama_generate(const state::AppState& state, http::Request& req);
http::Response ollama_tags(const state::AppState& state);
http::Response ollama_ps(const state::AppState& state);
http::Response ollama_show(const state::AppState& state, http::Request& req);
http::Response ollama_version();

// "qwen", "gemma" or "glm" when the ASCII-lowered id contains it (first match in that order),
// else "unknown".
std::string ollama_model_family(std::string_view model_id);
// The model as an Ollama tag (the base of the tags, ps and show replies).
OllamaModelTag ollama_model_tag(const state::LiveState& live);
// Whether the model takes tool definitions (its chat template parses tool calls).
bool ollama_tools_supported(const state::LiveState& live);

}  // namespace zo::server::ollama
