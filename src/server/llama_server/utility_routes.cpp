/*
 * Answers the utility routes with JSON built on the spot. The two GET handlers take one snapshot
 * of the default model and mix its id, context length and busy flag with constant values. The POST
 * handlers share one path: read the body into a record, select the live model it names, do the
 * work through that model's tokenizer or chat template, and return at the first step that fails. A
 * rejected body goes back exactly as the extractor made it, while later failures become error
 * replies. No state is kept between calls.
 */
#include "server/llama_server/utility_routes.h"

#include <optional>
#include <vector>

#include "base/file.h"
#include "base/json_bind.h"
#include "base/text.h"
#include "core/engine/multimodal_inputs_json.h"
#include "http/json_extract.h"
#include "server/meta/capabilities.h"
#include "server/openai/chat_dispatch.h"
#include "server/openai/chat_request.h"
#include "server/openai/chat_request_spec.h"
#include "server/openai/sampling.h"
#include "server/openai_routes/generation_bridge.h"

namespace zo::server::llama_server {

using base::json::Value;

// Only content is required: {"content":"hi"} is a complete body and gives bare ids without special
// tokens being asked for.
struct TokenizeRequest {
  std::string content;
  bool add_special = false;
  bool parse_special = false;  // read and accepted; the encoding does not depend on it
  bool with_pieces = false;
  // Passed to select_live as it came, absent or not; the choice of model is made there, not in the
  // handler.
  std::optional<std::string> model;
};

struct DetokenizeRequest {
  std::optional<std::string> model;
  std::vector<uint32_t> tokens;
};

}  // namespace zo::server::llama_server

namespace zo::base::json {

// The specialization has to be declared before the first json_body<TokenizeRequest> uses it, which
// is why the llama_server namespace is closed and reopened around this block.
template <>
struct RecordSpec<server::llama_server::TokenizeRequest> {
  using R = server::llama_server::TokenizeRequest;
  static constexpr std::string_view kName = "TokenizeRequest";
  static constexpr auto kFields = std::tuple{
      field("content", &R::content),
      field("add_special", &R::add_special, kDefault),
      field("parse_special", &R::parse_special, kDefault),
      field("with_pieces", &R::with_pieces, kDefault),
      field("model", &R::model, kDefault),
  };
};

template <>
struct RecordSpec<server::llama_server::DetokenizeRequest> {
  using R = server::llama_server::DetokenizeRequest;
  static constexpr std::string_view kName = "DetokenizeRequest";
  static constexpr auto kFields = std::tuple{field("model", &R::model, kDefault), field("tokens", &R::tokens)};
};

}  // namespace zo::base::json

namespace zo::server::llama_server {
namespace {

// For successful replies only, as the status is fixed at 200. Keys keep the order in which they
// were set unless `sorted` is true.
http::Response json_reply(const Value& v, bool sorted = false) {
  return http::Response::json(200, base::json::write(v, base::json::WriteOptions{.sort_keys = sorted}));
}

// Shared by props and slots, so both report the same n_ctx for the same snapshot.
uint32_t context_length_of(const state::LiveState& live) {
  return openai_routes::live_model_view(live).context_length();
}

// Every failure gives an empty text, so the caller cannot tell a missing file from a broken one or
// from a model without a template.
std::string template_from_tokenizer_config(const std::filesystem::path& dir) {
  auto text = base::read_file((dir / "tokenizer_config.json").string());
  // The check covers the whole file, so one bad byte under an unrelated key also discards a
  // well-formed template.
  if (!text.ok() || !base::is_valid_utf8(*text)) return {};
  auto doc = base::json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return {};
  const Value* t = doc->find("chat_template");
  if (!t) return {};
  if (t->is_string()) return t->as_string();
  // The emptiness test must come before front() below, which is undefined on an empty list.
  if (!t->is_array() || t->items().empty()) return {};
  // The first entry is the fallback; the loop replaces it with the first entry named "default".
  // For entries "a" and "default" the second is chosen, for "a" and "b" the first.
  const Value* chosen = &t->items().front();
  for (const Value& e : t->items()) {
    const Value* name = e.is_object() ? e.find("name") : nullptr;
    if (e.size() > 0 && name && name->is_string() && name->as_string() == "default") {
      chosen = &e;
      break;
    }
  }
  // There is no second try: if the "default" entry has no text under "template", the result is
  // empty even when another entry has one.
  const Value* tmpl = chosen->is_object() ? chosen->find("template") : nullptr;
  return tmpl && tmpl->is_string() ? tmpl->as_string() : std::string();
}

Value build_info() {
  Value o = Value::object();
  o.set("build_number", Value(0u));
  o.set("commit", Value("unknown"));
  o.set("compiler", Value("C++/MLX"));
  o.set("build_mode", Value("Release"));
  return o;
}

// Constant zeros, also while the slot is busy. Counts are integers and rates are floating point,
// so they are written as 0 and 0.0.
Value timings() {
  Value o = Value::object();
  o.set("prompt_n", Value(0u));
  for (const char* k : {"prompt_ms", "prompt_per_token_ms", "prompt_per_second"}) o.set(k, Value(0.0));
  o.set("predicted_n", Value(0u));
  for (const char* k : {"predicted_ms", "predicted_per_token_ms", "predicted_per_second"}) o.set(k, Value(0.0));
  return o;
}

}  // namespace

// Only the context length and the id vary; everything else comes from the member initializers, not
// from the model's own sampling configuration.
DefaultGenerationSettings default_generation_settings(uint32_t context_length, std::string_view model_id) {
  DefaultGenerationSettings settings;
  settings.n_ctx = context_length;
  settings.model = std::string(model_id);
  return settings;
}

// The order of the set calls is the order of the keys in the reply, and the unit test compares the
// whole text. A new setting needs a member, a line here and a change to that test.
Value DefaultGenerationSettings::to_json() const {
  Value o = Value::object();
  o.set("n_ctx", Value(n_ctx));
  o.set("n_predict", Value(n_predict));
  o.set("model", Value(model));
  o.set("seed", Value(seed));
  o.set("temperature", Value(temperature));
  o.set("dynatemp_range", Value(dynatemp_range));
  o.set("dynatemp_exponent", Value(dynatemp_exponent));
  o.set("top_k", Value(top_k));
  o.set("top_p", Value(top_p));
  o.set("min_p", Value(min_p));
  o.set("tfs_z", Value(tfs_z));
  o.set("typical_p", Value(typical_p));
  o.set("repeat_last_n", Value(repeat_last_n));
  o.set("repeat_penalty", Value(repeat_penalty));
  o.set("presence_penalty", Value(presence_penalty));
  o.set("frequency_penalty", Value(frequency_penalty));
  o.set("mirostat", Value(mirostat));
  o.set("mirostat_tau", Value(mirostat_tau));
  o.set("mirostat_eta", Value(mirostat_eta));
  o.set("penalize_nl", Value(penalize_nl));
  // Set even when there are no stops, so clients find an empty array rather than a missing key.
  Value stops = Value::array();
  for (const std::string& s : stop) stops.push_back(Value(s));
  o.set("stop", std::move(stops));
  o.set("n_keep", Value(n_keep));
  o.set("n_discard", Value(n_discard));
  o.set("ignore_eos", Value(ignore_eos));
  o.set("stream", Value(stream));
  o.set("n_probs", Value(n_probs));
  o.set("min_keep", Value(min_keep));
  o.set("grammar", Value(grammar));
  Value sampler_list = Value::array();
  for (const std::string& s : samplers) sampler_list.push_back(Value(s));
  o.set("samplers", std::move(sampler_list));
  return o;
}

std::string chat_template_text(const std::filesystem::path& dir) {
  // Both files are read as UTF-8 text: bytes that are not UTF-8 count as a failed read, so they
  // never reach the JSON reply.
  auto jinja = base::read_file((dir / "chat_template.jinja").string());
  // A readable but empty chat_template.jinja still wins: the result is "" and
  // tokenizer_config.json is not consulted.
  if (jinja.ok() && base::is_valid_utf8(*jinja)) return std::move(jinja).value();
  return template_from_tokenizer_config(dir);
}

// One snapshot serves the whole reply, so id, context length and template describe the same model
// even if a load changes the default meanwhile. `id` refers into `live`, which has to outlive it.
http::Response props(const state::AppState& state) {
  state::LiveState live = state.snapshot();
  const std::string& id = *live.model_id;
  Value o = Value::object();
  o.set("system_prompt", Value(""));
  o.set("default_generation_settings", default_generation_settings(context_length_of(live), id).to_json());
  o.set("total_slots", Value(1u));
  std::string tmpl;
  // Without a session configuration or an artifacts directory the template stays empty and the
  // route still answers 200. The template files are read again on each call.
  if (live.session_config && live.session_config->mlx_model_artifacts_dir) {
    tmpl = chat_template_text(*live.session_config->mlx_model_artifacts_dir);
  }
  o.set("chat_template", Value(std::move(tmpl)));
  o.set("build_info", build_info());
  return json_reply(o);
}

// Reports exactly one slot, matching total_slots in props. Its progress fields are constants; only
// the state pair, n_ctx and the model id come from the live model.
http::Response slots(const state::AppState& state) {
  state::LiveState live = state.snapshot();
  bool busy = false;
  if (live.service && live.service->state()) {
    // Any non-zero count means busy: three pending jobs still show as one slot with state 1,
    // "processing". A model without a service stays idle.
    busy = live.service->state()->pending_jobs.load(std::memory_order_acquire) != 0;
  }
  const uint32_t n_ctx = context_length_of(live);
  Value slot = Value::object();
  slot.set("id", Value(0u));
  slot.set("id_task", Value(-1));
  slot.set("state", Value(busy ? 1u : 0u));
  slot.set("state_str", Value(busy ? "processing" : "idle"));
  slot.set("prompt", Value(""));
  slot.set("n_ctx", Value(n_ctx));
  slot.set("n_past", Value(0u));
  slot.set("n_predict", Value(-1));
  slot.set("n_prompt_tokens", Value(0u));
  slot.set("n_decoded", Value(0u));
  slot.set("infill", Value(false));
  slot.set("cache_tokens", Value(0u));
  slot.set("tokens", Value::array());
  slot.set("generation_settings", default_generation_settings(n_ctx, *live.model_id).to_json());
  slot.set("timings", timings());
  Value out = Value::array();
  out.push_back(std::move(slot));
  return json_reply(out);
}

http::Response tokenize(const state::AppState& state, http::Request& req) {
  auto body = http::json_body<TokenizeRequest>(req);
  if (!body.ok()) return std::move(body).error();
  auto live = openai_routes::select_live(state, body->model);
  if (!live.ok()) return live.error().to_http();
  auto tok = openai_routes::tokenizer_for_live_op(*live, "this endpoint");
  if (!tok.ok()) return tok.error().to_http();
  auto ids = tok->tokenizer().encode(body->content, body->add_special);
  if (!ids.ok()) return state::error_response(400, "invalid_request", "tokenization failed: " + ids.error()).to_http();
  Value tokens = Value::array();
  // For ids 5 and 7 the reply holds [5,7], or with with_pieces two objects, each carrying an id
  // and its piece.
  for (uint32_t id : *ids) {
    if (!body->with_pieces) {
      tokens.push_back(Value(id));
      continue;
    }
    Value piece = Value::object();
    piece.set("id", Value(id));
    // An id without a token text gets an empty piece instead of being dropped, so the list keeps
    // one entry per id.
    piece.set("piece", Value(tok->id_to_token(id).value_or("")));
    tokens.push_back(std::move(piece));
  }
  Value out = Value::object();
  out.set("tokens", std::move(tokens));
  return json_reply(out, true);
}

http::Response detokenize(const state::AppState& state, http::Request& req) {
  auto body = http::json_body<DetokenizeRequest>(req);
  if (!body.ok()) return std::move(body).error();
  auto live = openai_routes::select_live(state, body->model);
  if (!live.ok()) return live.error().to_http();
  auto tok = openai_routes::tokenizer_for_live_op(*live, "/detokenize");
  if (!tok.ok()) return tok.error().to_http();
  auto text = tok->decode(body->tokens, false);
  // Ids the tokenizer fails to decode are answered as the client's error, 400, with the decoder's
  // own message.
  if (!text.ok()) {
    return state::error_response(400, "invalid_request", "detokenization failed: " + text.error().to_string())
        .to_http();
  }
  Value out = Value::object();
  out.set("content", Value(std::move(text).value()));
  return json_reply(out);
}

// Reads the same request type as a chat completion but stops at the rendered prompt text, which is
// returned without being tokenized here.
http::Response apply_template(const state::AppState& state, http::Request& req) {
  auto body = http::json_body<openai::OpenAiChatCompletionHttpRequest>(req);
  if (!body.ok()) return std::move(body).error();
  // Checked before a model is selected, so the refusal does not depend on which model is named. An
  // explicit null in vllm_xargs counts as absent; any other value, even {}, is refused.
  if (body->skip_special_tokens || (body->vllm_xargs && !body->vllm_xargs->is_null())) {
    return state::error_response(400, "unsupported_parameter",
                                 "CUDA runtime extensions moved to DA Ruvidir and are not accepted by DE Durevo")
        .to_http();
  }
  auto live = openai_routes::select_live(state, body->model);
  if (!live.ok()) return live.error().to_http();
  const openai::LiveModel view = openai_routes::live_model_view(*live);
  const openai::ChatPromptRenderOptions options = openai::openai_chat_prompt_render_options_for_live(*body, view);
  // The callback lets rendering find out that the client has gone. It captures its own copy of the
  // disconnect handle, not the request.
  auto prompt = openai::render_served_openai_chat_prompt(
      view, body->messages, body->tools, body->tool_choice, options,
      {.cancelled = [gone = req.disconnected] { return gone->load(std::memory_order_acquire); }});
  if (!prompt.ok()) return openai_routes::to_reply(prompt.error()).to_http();
  Value out = Value::object();
  out.set("prompt", Value(std::move(prompt->text)));
  return json_reply(out);
}

}  // namespace zo::server::llama_server
