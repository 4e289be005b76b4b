/*
 * Answers one Messages call through a fixed chain: read the body, select a live model, translate
 * to a chat request, generate, then map the result onto the Anthropic reply. Steps that can fail
 * return a Result, and the first failure becomes the HTTP response, so later steps can rely on
 * earlier ones. Generation forks on the model: a delegated chat server takes the chat itself,
 * while other models go through admission, request building and client stop matching here. Both
 * branches meet in MessagesGeneration, whose matched stop outranks the finish reason when the
 * reply is filled.
 */
#include "server/anthropic/messages_route.h"

#include "base/text.h"
#include "server/openai/client_stops.h"
#include "server/openai/request_build.h"
#include "server/openai_routes/delegated_chat.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/handlers.h"
#include "server/openai_routes/text_generation.h"

namespace zo::server::anthropic {
namespace {

state::ErrorReply refusal(std::string message) {
  return state::error_response(400, "invalid_request", std::move(message));
}

const char kToolUse[] = "Anthropic Messages tool use is not supported by this inference-only endpoint";

// Absent, null and an empty array all mean that no tool is offered. Other JSON is refused whatever
// its shape, so an empty object `{}` fails just as a filled array does.
bool tools_served(const std::optional<Value>& tools) {
  return !tools || tools->is_null() || (tools->is_array() && tools->items().empty());
}

// The match is exact and case-sensitive, and keys beside `type` are ignored. A bare string such as
// "auto" is not an object, so it does not match.
bool has_type(const Value& v, std::string_view type) {
  if (!v.is_object()) return false;
  const Value* t = v.find("type");
  return t && t->is_string() && t->as_string() == type;
}

// "auto" can be accepted because the caller also requires tools_served: with no tools to pick
// from, the model may simply answer in text. Choices such as "any" demand a call and are refused.
bool tool_choice_served(const std::optional<Value>& choice) {
  return !choice || choice->is_null() || has_type(*choice, "none") || has_type(*choice, "auto");
}

bool thinking_served(const std::optional<Value>& thinking) {
  return !thinking || thinking->is_null() || has_type(*thinking, "disabled");
}

// The usage of a generation: its counts when it reports (or carries) both, else input 0 and the
// output ids counted.
AnthropicUsage usage_of(const openai::GenerateResponse& r) {
  // An explicit count wins over the number of ids, even when it is 0. An empty id list counts as
  // unreported, not as zero.
  auto count = [](std::optional<uint32_t> explicit_count, size_t ids) -> std::optional<uint32_t> {
    if (explicit_count) return explicit_count;
    if (ids != 0) return static_cast<uint32_t>(ids);
    return std::nullopt;
  };
  std::optional<uint32_t> input = count(r.prompt_token_count, r.prompt_tokens.size());
  std::optional<uint32_t> output = count(r.output_token_count, r.output_tokens.size());
  // With a prompt count of 12 and 5 output ids this gives {12, 5}. With the same 5 ids but no
  // prompt count and no prompt ids, the fallback gives {0, 5}.
  if (input && output) return {*input, *output};
  return {0, static_cast<uint32_t>(r.output_tokens.size())};
}

// A finished generation: its request id, the response and the client stop that cut its text.
struct MessagesGeneration {
  uint64_t request_id = 0;
  openai::GenerateResponse response;
  std::optional<std::string> matched_stop;
};

// Runs the chat on the model's delegated server when it has one (the server applies the stop
// strings itself), else through the model's generation service.
base::Result<MessagesGeneration, state::ErrorReply> run_anthropic_messages_generation(
    const state::AppState& state, const state::LiveState& live, openai::OpenAiChatCompletionHttpRequest chat,
    const std::shared_ptr<const std::atomic<bool>>& client_gone) {
  if (openai_routes::uses_delegated_chat_server(live)) {
    ZO_TRY(openai_routes::DelegatedChat built, openai_routes::build_delegated_chat(live, std::move(chat)));
    ZO_RETURN_IF_ERROR(reject_unexpected_stream(built.stream));
    ZO_TRY(openai_routes::DelegatedChatGeneration generated,
           openai_routes::generate_delegated_chat(state, live, built));
    // No stop string is reported on this branch, so the reply's stop reason comes from the finish
    // reason alone and its `stop_sequence` is null.
    return MessagesGeneration{generated.request_id, std::move(generated.response), std::nullopt};
  }
  // Admission comes before the request is built, so a refused request returns before the media
  // work starts. The local stays in scope until the function returns.
  ZO_TRY(openai_routes::EarlyAdmission admitted, openai_routes::EarlyAdmission::take(state, live));
  ZO_TRY(openai::OpenAiBuiltRequest built,
         openai_routes::build_openai_chat_request_offloading_media(state, live, std::move(chat), client_gone));
  ZO_RETURN_IF_ERROR(reject_unexpected_stream(built.stream));
  ZO_TRY(openai_routes::StatelessGeneration finished,
         openai_routes::run_stateless_generate_request(state, live, built, "/v1/messages", client_gone));
  ZO_RETURN_IF_ERROR(openai_routes::populate_native_mlx_output_text(live, finished.response, true, false));
  // Stops are matched against the output text, so this must follow the step that fills that text
  // in. A match both cuts the response and becomes the reply's stop sequence.
  std::optional<std::string> stop =
      openai::apply_client_stops_to_generate_response(finished.response, built.response_options.stop_sequences);
  return MessagesGeneration{finished.request_id, std::move(finished.response), std::move(stop)};
}

http::Response run_anthropic_messages(const state::AppState& state, http::Request& req) {
  auto body = read_anthropic_messages_body(req);
  if (!body.ok()) return refusal("invalid request body: " + body.error()).to_http();
  // The model is selected before the translation checks, so a request with both a model that
  // cannot be selected and `stream` set gets the model's error. It also has to read `body->model`
  // before the body is moved away below.
  auto live = openai_routes::select_openai_live(state, body->model);
  if (!live.ok()) return live.error().to_http();
  auto chat = anthropic_to_chat_request(std::move(body).value());
  if (!chat.ok()) return chat.error().to_http();
  auto generated = run_anthropic_messages_generation(state, *live, std::move(chat).value(), req.disconnected);
  if (!generated.ok()) return generated.error().to_http();
  openai::GenerateResponse& response = generated->response;
  const std::optional<openai::GenerateFinishReason> finish = response.finish_reason;
  std::optional<std::string> stop = std::move(generated->matched_stop);

  AnthropicMessageResponse reply;
  reply.id = "msg-" + std::to_string(generated->request_id);
  // The reply carries one text block even when the generation has no output text; the block is
  // then empty.
  reply.text = response.output_text.value_or("");
  reply.model = response.model_id;
  // Must run before `stop` is moved into the reply on the next line, since the matched stop
  // decides the reason.
  reply.stop_reason = anthropic_stop_reason(stop, finish);
  reply.stop_sequence = std::move(stop);
  reply.usage = usage_of(response);
  return http::Response::json(200, write_anthropic_message_response(reply));
}

}  // namespace

base::Result<openai::OpenAiChatCompletionHttpRequest, state::ErrorReply> anthropic_to_chat_request(
    AnthropicMessagesRequest request) {
  // The refusals run in a fixed order, and a request with several faults gets the first one:
  // streaming, tools, thinking, then `max_tokens`. The tests pin this order.
  if (request.stream) {
    return base::err(
        refusal("Anthropic Messages streaming is not supported by this preview endpoint; send stream=false"));
  }
  if (!tools_served(request.tools) || !tool_choice_served(request.tool_choice)) return base::err(refusal(kToolUse));
  if (!thinking_served(request.thinking)) {
    return base::err(refusal("Anthropic extended thinking is not supported by this inference-only endpoint"));
  }
  // Presence is what counts here: an explicit 0 passes and is forwarded as it is.
  if (!request.max_tokens) return base::err(refusal("Anthropic Messages requires max_tokens for this endpoint"));
  openai::OpenAiChatCompletionHttpRequest chat;
  if (request.system) {
    ZO_TRY(std::string system, into_text(std::move(*request.system), "system"));
    // Trimming serves just to detect a blank prompt. " be brief " is forwarded with its spaces,
    // while " \n " adds no system message at all.
    if (!base::trim_unicode_white_space(system).empty()) {
      openai::OpenAiChatMessage m;
      m.role = "system";
      m.content = openai::OpenAiChatContent{std::move(system)};
      chat.messages.push_back(std::move(m));
    }
  }
  for (AnthropicMessage& message : request.messages) {
    if (message.role != "user" && message.role != "assistant") {
      return base::err(
          refusal("unsupported Anthropic message role '" + message.role + "'; only user and assistant are supported"));
    }
    ZO_TRY(std::string text, into_text(std::move(message.content), "messages[].content"));
    openai::OpenAiChatMessage m;
    m.role = std::move(message.role);
    m.content = openai::OpenAiChatContent{std::move(text)};
    chat.messages.push_back(std::move(m));
  }
  chat.model = std::move(request.model);
  chat.max_tokens = request.max_tokens;
  chat.sampling.temperature = request.temperature;
  chat.sampling.top_p = request.top_p;
  chat.sampling.top_k = request.top_k;
  // An empty list leaves `chat.stop` unset, the same as when the field is absent.
  if (request.stop_sequences && !request.stop_sequences->empty()) {
    chat.stop = openai::OpenAiStopInput{std::move(*request.stop_sequences)};
  }
  return chat;
}

// A matched client stop is tested first, so it wins even if the output limit was reached too. An
// empty `finish` equals none of the enum values and falls through to "end_turn". The views point
// at string literals, so they stay valid after the arguments are gone.
std::string_view anthropic_stop_reason(const std::optional<std::string>& matched_stop,
                                       std::optional<openai::GenerateFinishReason> finish) {
  if (matched_stop) return "stop_sequence";
  if (finish == openai::GenerateFinishReason::kMaxOutputTokens) return "max_tokens";
  if (finish == openai::GenerateFinishReason::kContentFilter) return "refusal";
  return "end_turn";
}

http::Response anthropic_messages(const state::AppState& state, http::Request& req) {
  return run_anthropic_messages(state, req);
}

}  // namespace zo::server::anthropic
