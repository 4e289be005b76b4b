/*
 * Serves the read-only Ollama routes: model lists, details of one model and a version. The lists
 * and the details share ollama_model_tag, which derives a model's description from its live state,
 * so a model looks the same in each of them. ollama_tags and ollama_ps walk a snapshot of the live
 * models, while ollama_show selects one by name and adds its parameters, metadata and
 * capabilities. The chat route uses ollama_tools_supported too, so the tools listed here match
 * what that route accepts.
 */
#include "base/text.h"
#include "server/meta/capabilities.h"
#include "server/ollama/ndjson.h"
#include "server/ollama/route_support.h"
#include "server/ollama/routes.h"
#include "server/templates/chat_template.h"

namespace zo::server::ollama {
namespace {

// The runtime report wins over the session config, and with neither the answer is "Mlx". The
// return after the switch covers a value outside the named enumerators.
std::string_view backend_name(const state::LiveState& live) {
  sdk::SelectedBackend backend = sdk::SelectedBackend::Mlx;
  if (live.runtime_report) {
    backend = live.runtime_report->selected_backend;
  } else if (live.session_config) {
    backend = live.session_config->selected_backend;
  }
  switch (backend) {
    case sdk::SelectedBackend::Mlx: return "Mlx";
    case sdk::SelectedBackend::MlxLmDelegated: return "MlxLmDelegated";
    case sdk::SelectedBackend::LlamaCpp: return "LlamaCpp";
  }
  return "Mlx";
}

Value model_list(std::vector<Value> models) {
  Value out = Value::object();
  out.set("models", Value(base::json::Array(std::move(models))));
  return out;
}

}  // namespace

// Matches a lowercase substring, and the first family in the list wins: "Qwen3-4B" gives "qwen",
// and an id with both "glm" and "gemma" gives "gemma".
std::string ollama_model_family(std::string_view model_id) {
  const std::string id = base::ascii_lowercase(model_id);
  for (std::string_view family : {"qwen", "gemma", "glm"}) {
    if (id.find(family) != std::string::npos) return std::string(family);
  }
  return "unknown";
}

// Several fields are placeholders: the size is 0, and the time is that of the call, so it changes
// with each request. The digest is no content hash but names the backend, as in "zo-engine:Mlx",
// so models on one backend share it.
OllamaModelTag ollama_model_tag(const state::LiveState& live) {
  OllamaModelTag tag;
  tag.name = *live.model_id;
  tag.model = *live.model_id;
  tag.modified_at = rfc3339_now();
  tag.size = 0;
  tag.digest = "zo-engine:" + std::string(backend_name(live));
  tag.details.format = "zo-engine";
  tag.details.family = ollama_model_family(*live.model_id);
  tag.details.families = {tag.details.family};
  tag.details.parameter_size = "unknown";
  tag.details.quantization_level = "unknown";
  return tag;
}

bool ollama_tools_supported(const state::LiveState& live) {
  // A speech model is not chat-capable; a delegated model calls no tools natively.
  const std::shared_ptr<const state::ServedModel> served = state::served_model(live);
  // A speech model is turned down even when its tool_calling flag is set.
  return !served->speech_model && served->tool_calling;
}

http::Response ollama_tags(const state::AppState& state) {
  std::vector<Value> models;
  for (const state::LiveState& live : state.snapshots()) models.push_back(to_json(ollama_model_tag(live)));
  return ollama_json_response(model_list(std::move(models)));
}

http::Response ollama_ps(const state::AppState& state) {
  std::vector<Value> models;
  for (const state::LiveState& live : state.snapshots()) {
    // The tag is a fresh local for each model, so its strings can be moved into the running entry.
    OllamaModelTag tag = ollama_model_tag(live);
    OllamaRunningModel running;
    running.name = std::move(tag.name);
    running.model = std::move(tag.model);
    running.size = tag.size;
    running.digest = std::move(tag.digest);
    running.details = std::move(tag.details);
    running.expires_at = rfc3339_now();
    running.size_vram = 0;
    running.context_length = context_capacity(session_config_of(live));
    models.push_back(to_json(running));
  }
  return ollama_json_response(model_list(std::move(models)));
}

// The body and its fields are checked before a model is looked up, so an unsupported field is
// reported even when the model name is unknown too.
http::Response ollama_show(const state::AppState& state, http::Request& req) {
  auto request = read_ollama_show_body(req);
  if (!request.ok()) return ollama_error_http_response(invalid_ollama_body(request.error()));
  if (auto r = reject_unsupported_fields(request->extra, "request"); !r.ok())
    return ollama_error_http_response(r.error());
  // Only an explicit true is refused; false or a missing field passes.
  if (request->verbose == true) return ollama_error_http_response(unsupported_field("verbose"));
  auto selected = select_ollama_live(state, request->model);
  if (!selected.ok()) return ollama_error_http_response(selected.error());
  // `live`, and `id` with it, refer into `selected`, which has to stay alive and unmoved until the
  // reply is built.
  const state::LiveState& live = *selected;
  const std::string& id = *live.model_id;
  const sdk::EngineSessionConfig& config = session_config_of(live);
  const uint32_t context_length = context_capacity(config);
  OllamaModelTag tag = ollama_model_tag(live);

  OllamaShowResponse show;
  show.modelfile = "# DE Durevo Ollama-compatible view for " + id + "\nFROM " + id;
  // One setting a line: a context of 8192 and a batch limit of 2048 give "num_ctx 8192" and
  // "num_batch 2048".
  show.parameters =
      "num_ctx " + std::to_string(context_length) + "\nnum_batch " + std::to_string(config.max_batch_tokens);
  show.template_ = std::string(chat_template_label(meta::template_of(live)));
  show.modified_at = rfc3339_now();
  show.details = tag.details;
  // Written in ascending key order, as every generic JSON map of these replies.
  Value info = Value::object();
  info.set("general.architecture", Value(tag.details.family));
  info.set("general.name", Value(id));
  info.set("zo_engine.backend", Value(backend_name(live)));
  info.set("zo_engine.context_length", Value(context_length));
  info.set("zo_engine.max_batch_tokens", Value(config.max_batch_tokens));
  info.set(tag.details.family + ".context_length", Value(context_length));
  // The key named after the family has no fixed place, hence the sort: "gemma.context_length"
  // comes before "general.architecture", but "qwen.context_length" comes after "general.name".
  std::sort(info.members().begin(), info.members().end(),
            [](const base::json::Member& a, const base::json::Member& b) { return a.first < b.first; });
  show.model_info = std::move(info);
  show.capabilities = {"completion"};
  // Vision where the model takes processed image inputs.
  if (meta::served_multimodal_support(live).image) show.capabilities.push_back("vision");
  if (meta::model_supports_reasoning(live)) show.capabilities.push_back("thinking");
  // Uses the same test as the chat route, which refuses `tools` for a model without this entry.
  if (ollama_tools_supported(live)) show.capabilities.push_back("tools");
  return ollama_json_response(to_json(show));
}

http::Response ollama_version() {
  Value out = Value::object();
  out.set("version", Value("7.7.0"));
  return ollama_json_response(out);
}

}  // namespace zo::server::ollama
