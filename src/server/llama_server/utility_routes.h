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
#include <vector>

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
struct DefaultGenerationSettings {
  uint32_t n_ctx = 0;
  int32_t n_predict = -1;
  std::string model;
  int64_t seed = -1;
  float temperature = 0.8f;
  float dynatemp_range = 0.0f;
  float dynatemp_exponent = 1.0f;
  uint32_t top_k = 40;
  float top_p = 0.95f;
  float min_p = 0.05f;
  float tfs_z = 1.0f;
  float typical_p = 1.0f;
  int32_t repeat_last_n = 64;
  float repeat_penalty = 1.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  uint32_t mirostat = 0;
  float mirostat_tau = 5.0f;
  float mirostat_eta = 0.1f;
  bool penalize_nl = false;
  std::vector<std::string> stop;
  uint32_t n_keep = 0;
  uint32_t n_discard = 0;
  bool ignore_eos = false;
  bool stream = false;
  uint32_t n_probs = 0;
  uint32_t min_keep = 0;
  std::string grammar;
  std::vector<std::string> samplers{"top_k", "tfs_z", "typical_p", "top_p", "min_p", "temperature"};

  // The fields as a JSON object, in this order.
  base::json::Value to_json() const;
};
DefaultGenerationSettings default_generation_settings(uint32_t context_length, std::string_view model_id);

// The chat template text of a model directory: chat_template.jinja, else the "chat_template"
// of tokenizer_config.json (a text, or the named-template list's "default" entry, else its
// first); empty when neither gives one.
std::string chat_template_text(const std::filesystem::path& dir);

}  // namespace zo::server::llama_server
