// The llama-server-style utility routes: GET /props and GET /slots describe the default model
// (context size, fixed default sampling settings, chat template, whether it is busy); POST
// /tokenize, /detokenize and /apply-template (each also under /v1/) show a model's token ids,
// the text of token ids, and the prompt its chat template makes of an OpenAI chat request.
//
// None of them generates, takes an admission permit or touches a generation worker. Bodies are
// read by the framework's JSON reader and its rejections stay plain text (415/413/400/422), as
// llama-server clients expect; handler failures are the JSON error envelope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/message.h"
#include "server/state/app_state.h"

namespace zo::server::llama_server {

http::Response props(const state::AppState& state);
http::Response slots(const state::AppState& state);
http::Response tokenize(const state::AppState& state, http::Request& req);
http::Response detokenize(const state::AppState& state, http::Request& req);
http::Response apply_template(const state::AppState& state, http::Request& req);

// The fixed default sampling settings, reported with a model's context length and id.
base::json::Value default_generation_settings(uint32_t context_length, std::string_view model_id);

// The chat template text of a model directory: chat_template.jinja, else the "chat_template"
// of tokenizer_config.json (a text, or the named-template list's "default" entry, else its
// first); empty when neither gives one.
std::string chat_template_text(const std::filesystem::path& dir);

}  // namespace zo::server::llama_server
