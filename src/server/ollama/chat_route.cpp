/*
 * Answers an Ollama chat request by translating it to an OpenAI-style chat request, generating,
 * and translating the result back. ollama_chat parses the body and turns any error into an Ollama
 * error response; ollama_chat_inner picks the model, checks the request's fields against it, takes
 * admission and then chooses a path. A streaming request without tools, format or thinking on a
 * native model goes to stream_ollama_native. The rest goes to run_ollama_chat_completion, which
 * finishes the whole generation before it writes one JSON object or two NDJSON lines.
 */
#include <chrono>
#include <limits>

#include "base/text.h"
#include "server/meta/capabilities.h"
#include "server/ollama/keep_alive.h"
#include "server/ollama/ndjson.h"
#include "server/ollama/route_support.h"
#include "server/ollama/routes.h"
#include "server/ollama/translate.h"
#include "server/openai/chat_response.h"
#include "server/openai/request_build.h"
#include "server/openai/sampling.h"
#include "server/openai_routes/delegated_chat.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/text_generation.h"

namespace zo::server::ollama {
namespace {

// Whether `tools` asks for tools: true, a non-zero number, a non-blank text, a non-empty list
// or object.
bool asks_for_tools(const std::optional<Value>& tools) {
  if (!tools) return false;
  switch (tools->kind()) {
    case base::json::Kind::kNull: return false;
    case base::json::Kind::kBool: return tools->as_bool();
    // A number that cannot be read as a double falls back to 1.0 and so counts as asking for
    // tools.
    case base::json::Kind::kNumber: return tools->as_f64().value_or(1.0) != 0.0;
    case base::json::Kind::kString: return !base::trim_unicode_white_space(tools->as_string()).empty();
    case base::json::Kind::kArray:
    case base::json::Kind::kObject: return tools->size() > 0;
  }
  return false;
}

// An explicit JSON null counts as absent, so a null `format` leaves the request plain.
bool present(const std::optional<Value>& v) { return v && !v->is_null(); }

// A reply that ends in tool calls reports "stop". Any other reason, or none at all, gives nullopt,
// since an empty optional equals no string.
std::optional<std::string> ollama_done_reason(const std::optional<std::string>& finish) {
  if (finish == "stop" || finish == "tool_calls") return "stop";
  if (finish == "length") return "length";
  return std::nullopt;
}

// The arguments come as JSON text and go out as a JSON value: the text {"city":"Oslo"} becomes an
// object. Text that does not parse, such as {"city": cut short, is kept as a plain string, so the
// call still reaches the client.
OllamaToolCall ollama_tool_call(const openai::OpenAiToolCall& call) {
  OllamaToolCall out;
  out.id = call.id;
  out.function.name = call.function.name;
  auto parsed = base::json::parse(call.function.arguments);
  out.function.arguments = parsed.ok() ? std::move(parsed).value() : Value(call.function.arguments);
  return out;
}

// The two branches fill the same locals (request id, response, options, tokenizer), and everything
// after them is shared. Only the native branch sets `reasoning` here.
OllamaResult<http::Response> run_ollama_chat_completion(const state::AppState& state, const state::LiveState& live,
                                                        openai::OpenAiChatCompletionHttpRequest request,
                                                        std::optional<uint32_t> num_ctx, bool stream, bool unload,
                                                        const std::shared_ptr<const std::atomic<bool>>& client_gone) {
  // Started before the request is built, so the reported duration covers prompt building as well
  // as generation.
  const auto start = std::chrono::steady_clock::now();
  uint64_t request_id = 0;
  openai::GenerateResponse response;
  openai::OpenAiResponseOptions options;
  std::optional<std::string> reasoning;
  std::optional<tokenizer::EngineTokenizer> tok;
  if (openai_routes::uses_delegated_chat_server(live)) {
    // The delegated server answers the whole chat; its text needs no decoding here.
    ZO_TRY(openai_routes::DelegatedChat chat, openai_routes::build_delegated_chat(live, std::move(request)));
    ZO_TRY(openai_routes::DelegatedChatGeneration generated, openai_routes::generate_delegated_chat(state, live, chat));
    request_id = generated.request_id;
    response = std::move(generated.response);
    options = std::move(chat.response_options);
    tok = openai_routes::delegated_output_tokenizer(live);
  } else {
    ZO_TRY(openai::OpenAiBuiltRequest built, build_chat(state, live, std::move(request), client_gone));
    // The prompt's token count is known only once the request is built, so this check sits between
    // building and running: a prompt over the budget ends here, before any generation.
    ZO_RETURN_IF_ERROR(enforce_ollama_num_ctx_prompt_budget(num_ctx, built.request.input_tokens.size()));
    ZO_TRY(openai_routes::StatelessGeneration finished,
           openai_routes::run_stateless_generate_request(state, live, built, "/api/chat", client_gone));
    request_id = finished.request_id;
    response = std::move(finished.response);
    options = std::move(built.response_options);
    // Fills the response's output text, which the format check and the completion below work from,
    // so it has to come before them.
    ZO_TRY(reasoning, openai_routes::populate_native_mlx_output_text(live, response, true, options.reasoning_enabled));
    tok = openai_routes::response_decode_tokenizer(live);
  }
  ZO_RETURN_IF_ERROR(
      openai_routes::validate_openai_response_format(response, options.json_schema.get(), options.json_object));
  // Request id 42 gives the completion id "chatcmpl-42". The tokenizer is passed as a pointer into
  // the local `tok`, or null when the model yields none.
  openai::OpenAiChatCompletionResponse completion = openai::openai_chat_completion_response(
      response, "chatcmpl-" + std::to_string(request_id), options, std::move(reasoning), tok ? &*tok : nullptr);
  // front() on an empty vector is undefined behaviour, so a response without choices ends as a 500
  // here.
  if (completion.choices.empty()) {
    return base::err(state::error_response(500, "server_error", "OpenAI chat response did not contain a choice"));
  }
  openai::OpenAiChatCompletionChoice& choice = completion.choices.front();
  OllamaChatResponse reply;
  reply.model = completion.model;
  reply.created_at = rfc3339_from_unix_secs(completion.created);
  reply.message.role = "assistant";
  reply.message.content = choice.message.content;
  reply.message.thinking = choice.message.reasoning_content;
  // The reply's list is created only when the completion carries one; otherwise the optional stays
  // unset.
  if (choice.message.tool_calls) {
    reply.message.tool_calls.emplace();
    for (const openai::OpenAiToolCall& call : *choice.message.tool_calls) {
      reply.message.tool_calls->push_back(ollama_tool_call(call));
    }
  }
  reply.done = true;
  reply.done_reason = ollama_done_reason(choice.finish_reason);
  if (completion.usage) {
    reply.prompt_eval_count = completion.usage->prompt_tokens;
    reply.eval_count = completion.usage->completion_tokens;
  }
  reply.total_duration = elapsed_ns(start);
  // Generation is not timed on its own, so both durations hold the same number, taken before any
  // unload starts.
  reply.eval_duration = reply.total_duration;
  // Runs before the reply is returned, as the generation is already finished. A failed unload is
  // only logged, so the client still gets its answer.
  if (unload) unload_model_after_keep_alive(state, *live.model_id);
  if (!stream) return ollama_json_response(to_json(reply));
  // The finished reply as two lines: the message, then the final counts.
  Value message_line = Value::object();
  // Keys of both lines are set in ascending order; put a new key at its sorted place.
  message_line.set("created_at", Value(reply.created_at));
  message_line.set("done", Value(false));
  message_line.set("message", to_json(reply.message));
  message_line.set("model", Value(reply.model));
  Value final_line = Value::object();
  final_line.set("created_at", Value(reply.created_at));
  final_line.set("done", Value(true));
  final_line.set("eval_count", Value(reply.eval_count));
  final_line.set("eval_duration", Value(reply.eval_duration));
  final_line.set("load_duration", Value(reply.load_duration));
  // The text already went out in the first line, so the last message is empty: a client that joins
  // the contents gets the text once.
  Value empty = Value::object();
  empty.set("content", Value(""));
  empty.set("role", Value("assistant"));
  final_line.set("message", std::move(empty));
  final_line.set("model", Value(reply.model));
  final_line.set("prompt_eval_count", Value(reply.prompt_eval_count));
  final_line.set("prompt_eval_duration", Value(reply.prompt_eval_duration));
  final_line.set("total_duration", Value(reply.total_duration));
  return ollama_ndjson_response({std::move(message_line), with_done_reason(std::move(final_line), reply.done_reason)});
}

// Field checks come first and admission after them, so a request refused for its fields takes no
// admission. The values needed later are read out of `request` before it is moved into the
// translation.
OllamaResult<http::Response> ollama_chat_inner(const state::AppState& state, OllamaChatRequest request,
                                               const std::shared_ptr<const std::atomic<bool>>& client_gone) {
  ZO_TRY(state::LiveState live, select_ollama_live(state, request.model));
  // An empty list such as `tools: []` does not ask for tools and passes on any model.
  if (asks_for_tools(request.tools) && !ollama_tools_supported(live)) {
    return base::err(state::error_response(
        400, "unsupported_parameter",
        "Ollama-compatible field `tools` is not supported by the selected DE Durevo backend/model yet"));
  }
  const sdk::EngineSessionConfig& config = session_config_of(live);
  ZO_TRY(std::optional<uint32_t> num_ctx, validate_ollama_num_ctx(config, request.options.num_ctx));
  const bool unload = keep_alive_requests_unload(request.keep_alive);
  ZO_TRY(std::optional<bool> thinking, resolve_ollama_thinking(request.think));
  // `thinking` has three states: only an explicit true is refused here, while false and unset
  // pass.
  if (thinking == true && !meta::model_supports_reasoning(live)) {
    return base::err(state::error_response(
        400, "unsupported_parameter",
        "Ollama-compatible field `think` is enabled, but the selected DE Durevo model does not advertise native "
        "reasoning support"));
  }
  ZO_TRY(OllamaOutputBudget budget, resolve_ollama_num_predict(config, request.options.num_predict));
  const bool stream = request.stream;
  const bool plain = !request.tools && !present(request.format);
  ZO_TRY(openai::OpenAiChatCompletionHttpRequest chat,
         ollama_chat_to_openai_request(std::move(request), thinking, budget));
  // Asked of the prompt's render options, not of `thinking`, because that may be unset and the
  // options still enable thinking.
  const bool thinks =
      openai::openai_chat_prompt_render_options_for_live(chat, openai_routes::live_model_view(live)).enable_thinking;
  // Not read again, but held until the function returns, so it spans building the prompt and
  // running or starting the generation.
  ZO_TRY(openai_routes::EarlyAdmission admitted, openai_routes::EarlyAdmission::take(state, live));
  // Only a native model streams token by token; a delegated one answers with the two lines of
  // the finished reply.
  if (!(stream && plain && !thinks && !meta::is_delegated(live))) {
    // `stream` is passed on, so a streaming client whose request has tools, a format or thinking
    // still gets NDJSON.
    return run_ollama_chat_completion(state, live, std::move(chat), num_ctx, stream, unload, client_gone);
  }
  ZO_TRY(openai::OpenAiBuiltRequest built, build_chat(state, live, std::move(chat), client_gone));
  ZO_RETURN_IF_ERROR(enforce_ollama_num_ctx_prompt_budget(num_ctx, built.request.input_tokens.size()));
  ZO_TRY(http::Response reply, stream_ollama_native(state, live, std::move(built.request),
                                                    std::move(built.response_options.stop_sequences), false));
  // The stream is still to be delivered at this point, so the unload goes to a background thread
  // instead of holding up the reply. A stream that failed to start has already returned above,
  // without an unload.
  if (unload) spawn_keep_alive_unload(state, *live.model_id);
  return reply;
}

}  // namespace

http::Response ollama_chat(const state::AppState& state, http::Request& req) {
  auto request = read_ollama_chat_body(req);
  if (!request.ok()) return ollama_error_http_response(invalid_ollama_body(request.error()));
  auto reply = ollama_chat_inner(state, std::move(request).value(), req.disconnected);
  if (!reply.ok()) return ollama_error_http_response(reply.error());
  return std::move(reply).value();
}

}  // namespace zo::server::ollama
