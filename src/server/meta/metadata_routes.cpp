/*
 * Builds the JSON bodies of the server's metadata routes from snapshots of the application state.
 * Health and discovery first ask whether any loaded model's worker is down and answer 503 if so;
 * the other two answer regardless. Model cards are put together in one place from the served
 * record, the capability probes and the session configuration, so that their many flags derive
 * from the same few local values. Documents whose keys must be sorted go through one writer, and
 * the rest keep the order in which their fields are appended.
 */
#include "server/meta/metadata_routes.h"

#include <algorithm>
#include <limits>

#include "sdk/runtime_report.h"
#include "server/meta/capabilities.h"
#include "server/templates/chat_template.h"

namespace zo::server::meta {
namespace {

using base::json::Value;

constexpr std::string_view kService = "zo-engine-server";

// A model without a report gives JSON null, so the "runtime" key is present in the body either
// way.
Value runtime_value(const state::LiveState& live) {
  return live.runtime_report ? sdk::to_json(*live.runtime_report) : Value();
}

Value string_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(Value(s));
  return out;
}

// Sorting happens on writing, so the order of the set() calls in the callers has no effect on the
// body.
std::string sorted(const Value& v) { return base::json::write(v, base::json::WriteOptions{.sort_keys = true}); }

// Gives the finished refusal, or nothing when every worker is up. All ids that are down are named
// in one message: "a" and "b" become "a, b".
std::optional<http::Response> unavailable(const state::AppState& state) {
  std::vector<std::string> down = state.unavailable_model_ids();
  if (down.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& id : down) joined += (joined.empty() ? "" : ", ") + id;
  return state::error_response(503, "generation_worker_unavailable",
                               "native generation workers are unavailable for loaded models: " + joined)
      .to_http();
}

// The "pdf" flag is a constant, since no caller has a value for it.
Value modalities(bool text, bool audio, bool image, bool video) {
  base::json::Object o;
  o.emplace_back("text", text);
  o.emplace_back("audio", audio);
  o.emplace_back("image", image);
  o.emplace_back("video", video);
  o.emplace_back("pdf", false);
  return Value(std::move(o));
}

Value model_card(const state::LiveState& live) {
  const std::string id = live.model_id ? *live.model_id : std::string();
  const std::shared_ptr<const state::ServedModel> served = state::served_model(live);
  const bool delegated = served->delegated;
  // True for any native speech model, whatever its family is called. The delegated flag wins, so
  // `whisper` and `chat` are exact opposites and each model is one of the two.
  const bool whisper = !delegated && served->speech_model;
  const bool chat = delegated || !served->speech_model;
  const ProcessedMultimodalSupport mm = served_multimodal_support(live);
  const bool any_media = mm.image || mm.audio || mm.video;
  const bool tools = openai_tool_calling_supported_live(live, chat);
  const bool reasoning = openai_reasoning_supported_live(live, chat);
  // The id is normalized before the search, so "Qwen3-Coder-30B" counts as a coder although its
  // letters differ in case. The match may lie anywhere in the id.
  const std::string normalized = normalize_model_id_token(id);
  const bool coder = normalized.find("qwen3-coder") != std::string::npos;

  const sdk::EngineSessionConfig* config = live.session_config.get();
  const uint64_t block = config ? config->kv_config.block_size_tokens : 0;
  const uint64_t blocks = config ? config->kv_config.total_blocks : 0;
  // The product is formed in 64 bits and cut before narrowing: 16 * 1024 gives 16384, while 65535
  // * 65538 = 4295032830 exceeds 32 bits and becomes 4294967295 instead of wrapping round to a
  // small number.
  const uint32_t context =
      static_cast<uint32_t>(std::min<uint64_t>(block * blocks, std::numeric_limits<uint32_t>::max()));
  // An explicit output limit is taken even when it is 0; only an unset one falls back to the batch
  // size.
  const uint32_t budget = config ? config->max_output_tokens.value_or(config->max_batch_tokens) : 0;
  // The output limit never exceeds the context and never drops below 1: a budget of 32768 in a
  // context of 16384 gives 16384, and a budget of 0 or a missing configuration gives 1.
  const uint32_t output = std::max<uint32_t>(1, std::min(context, budget));

  base::json::Object caps;
  caps.emplace_back("temperature", chat);
  caps.emplace_back("reasoning", reasoning);
  // A speech model takes its audio as an attachment but does not mix it with text, hence true here
  // and false for "interleaved".
  caps.emplace_back("attachment", any_media || whisper);
  caps.emplace_back("toolcall", tools);
  caps.emplace_back("input", modalities(chat, mm.audio || whisper, mm.image, mm.video));
  caps.emplace_back("output", modalities(chat || whisper, false, false, false));
  caps.emplace_back("interleaved", any_media && !whisper);

  base::json::Object limit;
  limit.emplace_back("context", context);
  limit.emplace_back("output", output);

  base::json::Object zo;
  zo.emplace_back("native_generate_supported", !whisper);
  zo.emplace_back("openai_completions_supported", chat);
  zo.emplace_back("openai_chat_completions_supported", chat);
  zo.emplace_back("openai_audio_transcriptions_supported", whisper);
  zo.emplace_back("openai_audio_translations_supported", whisper);
  zo.emplace_back("openai_tool_calling_supported", tools);
  zo.emplace_back("openai_text_input_supported", chat);
  zo.emplace_back("native_multimodal_input_supported", any_media);
  zo.emplace_back("gemma4_unified_multimodal_input_supported", mm.gemma4_unified);
  zo.emplace_back("openai_tokenized_multimodal_input_supported", any_media);
  zo.emplace_back("primary_use", whisper ? "speech_recognition" : (coder ? "coding" : "general"));
  zo.emplace_back("chat_default", chat && !coder);
  // The template is looked up here from the id alone, while `tools` comes from the served record;
  // both must agree for this flag.
  zo.emplace_back("coding_supported", tools && for_model_id(id) == ChatPromptTemplate::QwenChatMl);
  zo.emplace_back("coding_only", coder);

  base::json::Object card;
  card.emplace_back("id", id);
  card.emplace_back("object", "model");
  card.emplace_back("owned_by", "zo-engine");
  card.emplace_back("capabilities", Value(std::move(caps)));
  card.emplace_back("limit", Value(std::move(limit)));
  card.emplace_back("context_length", context);
  card.emplace_back("max_output_tokens", output);
  card.emplace_back("zo_engine", Value(std::move(zo)));
  card.emplace_back("runtime", runtime_value(live));
  return Value(std::move(card));
}

}  // namespace

http::Response health(const state::AppState& state) {
  // This covers every loaded model, so one that is down turns the answer into 503 even when the
  // default model works.
  if (auto refused = unavailable(state)) return std::move(*refused);
  state::LiveState live = state.snapshot();
  Value doc = Value::object();
  doc.set("model_id", Value(*live.model_id));
  doc.set("models", string_list(state.model_ids()));
  doc.set("runtime", runtime_value(live));
  doc.set("service", Value(kService));
  doc.set("status", Value("ok"));
  return http::Response::json(200, sorted(doc));
}

http::Response runtime_info(const state::AppState& state) {
  state::LiveState live = state.snapshot();
  const sdk::EngineSessionConfig* config = live.session_config.get();
  base::json::Object o;
  o.emplace_back("service", kService);
  o.emplace_back("model_id", *live.model_id);
  // Without a session configuration the record keeps all its fields, reporting deterministic as
  // true and both sizes as 0.
  o.emplace_back("deterministic", config ? config->deterministic : true);
  o.emplace_back("max_batch_tokens", config ? config->max_batch_tokens : 0u);
  o.emplace_back("block_size_tokens", config ? config->kv_config.block_size_tokens : 0u);
  o.emplace_back("runtime", runtime_value(live));
  return http::Response::json(200, base::json::write(Value(std::move(o))));
}

http::Response discovery_info(const state::AppState& state) {
  if (auto refused = unavailable(state)) return std::move(*refused);
  state::LiveState live = state.snapshot();
  std::vector<state::LiveState> all = state.snapshots();
  std::vector<std::string> operations;
  // Any model that is not a speech model offers the text operations.
  for (const state::LiveState& s : all) {
    const std::shared_ptr<const state::ServedModel> served = state::served_model(s);
    if (served->delegated || !served->speech_model) {
      // Stops at the first match, so several text models still list these operations once.
      operations.insert(operations.end(), {"chat_completions", "completions", "embeddings"});
      break;
    }
  }
  for (const state::LiveState& s : all) {
    const std::shared_ptr<const state::ServedModel> served = state::served_model(s);
    if (!served->delegated && served->speech_model) {
      operations.insert(operations.end(), {"audio_transcriptions", "audio_translations"});
      break;
    }
  }
  // Text operations were appended first, and the key sort on writing leaves array items where they
  // are, so the list needs its own sort: "audio_transcriptions" ends up before "chat_completions".
  std::sort(operations.begin(), operations.end());
  const state::DiscoveryMeta& meta = state.discovery();
  Value doc = Value::object();
  doc.set("auth_required", Value(state.api_key().has_value()));
  doc.set("cluster", meta.cluster ? Value(*meta.cluster) : Value());
  doc.set("instance_id", Value(meta.instance_id));
  doc.set("model_id", Value(*live.model_id));
  doc.set("models", string_list(state.model_ids()));
  doc.set("openai_base_path", Value("/v1"));
  doc.set("operations", string_list(operations));
  doc.set("runtime", runtime_value(live));
  doc.set("schema", Value("zo.engine.discovery.v1"));
  doc.set("service", Value(kService));
  doc.set("version", Value(meta.server_version));
  return http::Response::json(200, sorted(doc));
}

http::Response models(const state::AppState& state) {
  Value data = Value::array();
  // There is no worker check here: a model whose worker is down is still listed.
  for (const state::LiveState& live : state.snapshots()) data.push_back(model_card(live));
  base::json::Object o;
  o.emplace_back("object", "list");
  o.emplace_back("data", std::move(data));
  return http::Response::json(200, base::json::write(Value(std::move(o))));
}

}  // namespace zo::server::meta
