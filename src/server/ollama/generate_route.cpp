/*
 * Answers an Ollama generate request, which either carries a prompt or just loads or unloads a
 * model. ollama_generate parses the body and maps errors; ollama_generate_inner selects the model,
 * answers a load or unload at once, and otherwise checks the fields, translates to an OpenAI-style
 * completion, takes admission and builds the prompt. A native model streams directly when no
 * format is asked for. In the other cases the generation runs to its end, and the reply is one
 * JSON object or, for a streaming client, a text line and a final line.
 */
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "server/lifecycle/unload.h"
#include "server/meta/capabilities.h"
#include "server/ollama/keep_alive.h"
#include "server/ollama/ndjson.h"
#include "server/ollama/route_support.h"
#include "server/ollama/routes.h"
#include "server/ollama/translate.h"
#include "server/openai/client_stops.h"
#include "server/openai_routes/text_generation.h"

namespace zo::server::ollama {
namespace {

bool is_blank(const std::optional<std::string>& text) { return !text || base::trim_unicode_white_space(*text).empty(); }

// A request without prompt text only loads (a no-op here) or unloads the model.
bool is_load_unload_request(const OllamaGenerateRequest& r) {
  // The prompt is tested untrimmed, so a single space is a real prompt, while a `system` of spaces
  // counts as none. A request with unknown extra fields is not a load request: it goes on to the
  // checks that refuse those fields.
  return r.prompt.empty() && is_blank(r.system) && !r.images && !r.template_ && !r.context && r.extra.empty() &&
         r.options.extra.empty();
}

OllamaResult<http::Response> answer_load_unload(const state::AppState& state, const state::LiveState& live,
                                                bool unload) {
  OllamaGenerateResponse reply;
  reply.model = *live.model_id;
  reply.created_at = rfc3339_now();
  reply.done = true;
  if (unload) {
    reply.done_reason = "unload";
    // With refuse_when_busy false, requests in progress are not by themselves a reason to refuse.
    auto unloaded = lifecycle::perform_unload(state, *live.model_id, /*refuse_when_busy=*/false);
    if (!unloaded.ok()) {
      state::ErrorReply failure = std::move(unloaded).error();
      // Refusing to drop the last model is not an error for the client: the reply stays a success
      // and carries a warning.
      if (failure.status == 409 && failure.body.error.code == "last_model") {
        ZO_WARN("zo_engine_server::ollama",
                "keep_alive unload refused: last resident model cannot be unloaded; keeping it resident model_id={}",
                *live.model_id);
        reply.warning = "last resident model cannot be unloaded; model kept resident";
      } else {
        if (failure.body.error.code == "model_not_found") failure.status = 404;
        // Unlike an unload after a generation, which only logs its failure, this one is reported,
        // because the unload is all that was asked for.
        return base::err(std::move(failure));
      }
    }
  }
  return ollama_json_response(to_json(reply));
}

// Moves `stop` and `format` out of `r`, so the caller has to read what it needs from them
// beforehand.
OllamaResult<openai::OpenAiCompletionHttpRequest> completion_request(OllamaGenerateRequest& r,
                                                                     const OllamaOutputBudget& budget) {
  openai::OpenAiCompletionHttpRequest out;
  std::string prompt = r.prompt;
  // Raw mode leaves the prompt untouched. Otherwise the trimmed system text goes in front: system
  // " Be brief. " and prompt "Hi" give "Be brief.", an empty line, then "Hi".
  if (r.system && r.raw != true) {
    std::string_view system = base::trim_unicode_white_space(*r.system);
    if (!system.empty()) prompt = std::string(system) + "\n\n" + r.prompt;
  }
  out.prompt.value = std::move(prompt);
  out.max_tokens = budget.max_tokens;
  out.clamp_output_to_context = budget.fills_context;
  OllamaOptions& o = r.options;
  out.sampling.temperature = o.temperature;
  out.sampling.top_p = o.top_p;
  ZO_TRY(out.sampling.top_k, ollama_u32_option(o.top_k, "top_k"));
  out.sampling.min_p = o.min_p;
  out.sampling.repetition_penalty = o.repeat_penalty;
  ZO_TRY(out.sampling.repetition_context_size, ollama_u32_option(o.repeat_last_n, "repeat_last_n"));
  out.sampling.seed = ollama_seed(o.seed);
  if (o.stop) out.stop = openai::OpenAiStopInput{std::move(o.stop->value)};
  ZO_TRY(out.response_format, ollama_format_to_openai(std::move(r.format)));
  out.metadata = "ollama:/api/generate";
  // Streaming is decided in ollama_generate_inner, not through this request, so the flag stays
  // false.
  out.stream = false;
  return out;
}

OllamaResult<http::Response> ollama_generate_inner(const state::AppState& state, OllamaGenerateRequest request,
                                                   const std::shared_ptr<const std::atomic<bool>>& client_gone) {
  ZO_TRY(state::LiveState live, select_ollama_live(state, request.model));
  const sdk::EngineSessionConfig& config = session_config_of(live);
  ZO_TRY(std::optional<uint32_t> num_ctx, validate_ollama_num_ctx(config, request.options.num_ctx));
  const bool unload = keep_alive_requests_unload(request.keep_alive);
  // Answered before the output budget, the unsupported-field checks and admission, as nothing will
  // be generated.
  if (is_load_unload_request(request)) return answer_load_unload(state, live, unload);
  // Has to be computed before completion_request moves `format` away.
  const bool native_stream = request.stream && !meta::is_delegated(live) && !request.format;
  ZO_TRY(OllamaOutputBudget budget, resolve_ollama_num_predict(config, request.options.num_predict));
  ZO_RETURN_IF_ERROR(reject_unsupported_fields(request.extra, "request"));
  ZO_RETURN_IF_ERROR(reject_unsupported_fields(request.options.extra, "options"));
  if (request.images) return base::err(unsupported_field("images"));
  if (request.template_) return base::err(unsupported_field("template"));
  if (request.context) return base::err(unsupported_field("context"));
  const bool stream = request.stream;
  ZO_TRY(openai::OpenAiCompletionHttpRequest completion, completion_request(request, budget));

  // Starts ahead of admission, so total_duration includes admission, building and generation.
  const auto start = std::chrono::steady_clock::now();
  // Held to the end of the function, over both the build and the run.
  ZO_TRY(openai_routes::EarlyAdmission admitted, openai_routes::EarlyAdmission::take(state, live));
  ZO_TRY(openai::OpenAiBuiltRequest built, build_completion(live, std::move(completion)));
  // Needs the built request, since the limit is compared with the number of prompt tokens.
  ZO_RETURN_IF_ERROR(enforce_ollama_num_ctx_prompt_budget(num_ctx, built.request.input_tokens.size()));
  if (native_stream) {
    ZO_TRY(http::Response reply, stream_ollama_native(state, live, std::move(built.request),
                                                      std::move(built.response_options.stop_sequences), true));
    // The stream is still being delivered when this returns, so the unload is handed to another
    // thread.
    if (unload) spawn_keep_alive_unload(state, *live.model_id);
    return reply;
  }
  ZO_TRY(openai_routes::StatelessGeneration finished,
         openai_routes::run_stateless_generate_request(state, live, built, "/api/generate", client_gone));
  // The output text is filled in first, because the format check, the client stops and the reply
  // all work on the response after it.
  ZO_RETURN_IF_ERROR(openai_routes::populate_native_mlx_output_text(live, finished.response, false, false));
  const openai::OpenAiResponseOptions& options = built.response_options;
  // Checks the response before the client stop sequences are applied to it below.
  ZO_RETURN_IF_ERROR(openai_routes::validate_openai_response_format(finished.response, options.json_schema.get(),
                                                                    options.json_object));
  (void)openai::apply_client_stops_to_generate_response(finished.response, options.stop_sequences);
  OllamaGenerateResponse reply = ollama_generate_response_from_generate(finished.response);
  reply.total_duration = elapsed_ns(start);
  reply.eval_duration = reply.total_duration;
  // The reply is already built, so an unload that fails is logged and does not change the answer.
  if (unload) unload_model_after_keep_alive(state, *live.model_id);
  if (!stream) return ollama_json_response(to_json(reply));
  // The whole text goes in one line with `done` false; the final chunk after it closes the reply.
  Value text_line = Value::object();
  text_line.set("created_at", Value(reply.created_at));
  text_line.set("done", Value(false));
  text_line.set("model", Value(reply.model));
  text_line.set("response", Value(reply.response));
  return ollama_ndjson_response({std::move(text_line), ollama_generate_final_chunk(reply)});
}

}  // namespace

http::Response ollama_generate(const state::AppState& state, http::Request& req) {
  auto request = read_ollama_generate_body(req);
  if (!request.ok()) return ollama_error_http_response(invalid_ollama_body(request.error()));
  auto reply = ollama_generate_inner(state, std::move(request).value(), req.disconnected);
  if (!reply.ok()) return ollama_error_http_response(reply.error());
  return std::move(reply).value();
}

}  // namespace zo::server::ollama
