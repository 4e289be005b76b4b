/*
 * Turns gRPC request messages into engine requests, and engine results, reports and errors back
 * into gRPC messages and statuses. The three request builders share one path: base_request
 * supplies the defaults, the builder overlays the message's fields, and
 * finalize_native_generate_request tokenises the prompt and checks its length. Chat requests are
 * rendered to prompt text before they join that path. Errors from the layers shared with the HTTP
 * routes carry HTTP status numbers, which small tables here translate to gRPC codes. The functions
 * keep no state between calls; they work on the LiveState snapshot or the value passed in.
 */
#include "server/grpc/conversions.h"

#include <fmt/core.h>

#include <chrono>
#include <utility>
#include <vector>

#include "server/meta/capabilities.h"
#include "server/openai/chat_dispatch.h"
#include "server/openai/chat_request.h"
#include "server/openai/request_build.h"
#include "server/openai/sampling.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/state/admission.h"
#include "server/state/served_model.h"
#include "server/state/session_errors.h"
#include "server/templates/artifact_check.h"
#include "server/templates/chat_template.h"
#include "server/templates/stops.h"

namespace zo::server::grpc {
namespace {

// Stands in for an output limit of 0, which the builders treat as not given.
constexpr std::uint32_t kDefaultGrpcMaxOutputTokens = 256;

// Maps 0 to 256 and returns any other value unchanged, so 40 stays 40. No upper bound is applied
// here; a limit too large for the context is left to the length check in
// finalize_native_generate_request, which sees the substituted 256 and not the 0 the client sent.
std::uint32_t output_limit(std::uint32_t requested) { return requested == 0 ? kDefaultGrpcMaxOutputTokens : requested; }

// The engine request every builder starts from: the common sampling defaults
// (no_repeat_ngram_size 0, ngram_window 128, no min_p, no repetition context).
sdk::GenerateRequest base_request(const state::LiveState& live, std::uint32_t max_output_tokens) {
  sdk::GenerateRequest request;
  // The id is dereferenced unchecked, so the snapshot passed in must hold one.
  request.model_id = *live.model_id;
  request.max_output_tokens = output_limit(max_output_tokens);
  request.sampling = core::GenerateSampling{};
  return request;
}

// Makes an empty message string an absent value. The difference matters for input text: an engaged
// but empty optional would be taken by finalize_native_generate_request as a prompt to tokenise,
// even when the client sent only token ids.
std::optional<std::string> text_or_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Tokenises the text prompt of a natively served model (the text then becomes absent);
// delegated models and given token ids pass through.
GrpcResult<sdk::GenerateRequest> finalize_native_generate_request(const state::LiveState& live,
                                                                  sdk::GenerateRequest request,
                                                                  std::optional<openai::PromptText> prompt) {
  // A prompt passed explicitly wins over input_text. Otherwise the text is wrapped with no content
  // ranges, which leaves no part of it marked as message content; only the chat builder supplies
  // ranges.
  if (!prompt && request.input_text) prompt = openai::PromptText{std::move(*request.input_text), {}};
  // Moving the string out leaves the optional engaged, so it has to be cleared explicitly. The
  // tokeniser's result decides below whether the request carries text again.
  request.input_text.reset();
  const openai::LiveModel view = openai_routes::live_model_view(live);
  // The token ids and the prompt are both moved in, so the request holds neither until the two
  // assignments after this call put the results back. An error leaves as a gRPC status by way of
  // openai_error_to_status.
  ZO_TRY_WITH(auto tokenized,
              openai::tokenize_native_mlx_text_input(view, std::move(request.input_tokens), std::move(prompt)),
              openai_error_to_status);
  request.input_tokens = std::move(tokenized.tokens);
  request.input_text = std::move(tokenized.text);
  // A natively served request that cannot fit the context is refused here, as the HTTP routes
  // do: the engine would only fail it once the KV pool could not hold it, and the call would
  // then end with an OK status carrying a Failed result (a failure reported as success).
  if (live.service && !view.delegated && !request.input_tokens.empty()) {
    // This must follow tokenisation, since it needs the final token count along with the output
    // limit. It is skipped for delegated models, for a snapshot without a service, and when there
    // are no tokens to count.
    if (auto refused = openai::context_length_error(request.input_tokens.size(), request.max_output_tokens,
                                                    view.context_length())) {
      return base::err(openai_error_to_status(*refused));
    }
  }
  return request;
}

::grpc::Status http_like_status(int http_status, std::string message) {
  ::grpc::StatusCode code = ::grpc::StatusCode::INTERNAL;
  // Statuses not listed stay INTERNAL, 500 and 502 among them. session_error_status has its own
  // table, in which 502 becomes UNAVAILABLE.
  switch (http_status) {
    case 400: code = ::grpc::StatusCode::INVALID_ARGUMENT; break;
    case 401:
    case 403: code = ::grpc::StatusCode::PERMISSION_DENIED; break;
    case 404: code = ::grpc::StatusCode::NOT_FOUND; break;
    case 429: code = ::grpc::StatusCode::RESOURCE_EXHAUSTED; break;
    case 503: code = ::grpc::StatusCode::UNAVAILABLE; break;
    default: break;
  }
  return ::grpc::Status(code, std::move(message));
}

}  // namespace

std::uint64_t unix_now_secs() { return state::unix_now_secs(); }

GrpcResult<state::LiveState> grpc_model(const state::AppState& app, std::string_view model) {
  // An empty model name becomes no name at all, so the lookup can tell a client that named no
  // model from one that named an unknown one.
  std::optional<std::string_view> wanted;
  if (!model.empty()) wanted = model;
  if (auto live = app.snapshot_for_model(wanted)) return std::move(*live);
  // Lists the loaded ids for the error text, with a separator before each one but the first: ids a
  // and b give "a, b". With no model loaded the message ends after "loaded models: ".
  std::string loaded;
  for (const std::string& id : app.model_ids()) {
    if (!loaded.empty()) loaded += ", ";
    loaded += id;
  }
  return base::err(
      ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "requested model is not loaded; loaded models: " + loaded));
}

GrpcResult<sdk::GenerateRequest> proto_to_generate_request(const state::LiveState& live,
                                                           const proto::GenerateRequest& message) {
  sdk::GenerateRequest request = base_request(live, message.max_output_tokens());
  // Without a sampling message the defaults from base_request stand.
  if (message.has_sampling()) {
    const proto::GenerateSampling& s = message.sampling();
    request.sampling.temperature = s.temperature();
    // A top_p of 0 is read as not set and becomes 1.0, as does a repetition penalty of 0 below.
    // Temperature, top_k and seed are copied as they are, so a 0 there reaches the engine as 0.
    request.sampling.top_p = s.top_p() == 0.0f ? 1.0f : s.top_p();
    request.sampling.top_k = s.top_k();
    request.sampling.repetition_penalty = s.repetition_penalty() == 0.0f ? 1.0f : s.repetition_penalty();
    request.sampling.seed = s.seed();
  }
  // Token ids and text may both be present here; nothing in this builder chooses between them, and
  // both go on to the tokenising step.
  request.input_tokens.assign(message.input_tokens().begin(), message.input_tokens().end());
  request.input_text = text_or_none(message.input_text());
  request.metadata = text_or_none(message.metadata());
  return finalize_native_generate_request(live, std::move(request), std::nullopt);
}

GrpcResult<sdk::GenerateRequest> build_completion_generate_request(const state::LiveState& live,
                                                                   const proto::CompletionRequest& message) {
  sdk::GenerateRequest request = base_request(live, message.max_tokens());
  request.sampling.temperature = message.temperature();
  request.sampling.seed = message.seed();
  // The penalty is derived from whether the model is delegated, its id and the temperature, not
  // read from the message. The chat builder uses the same function, so both kinds of request get
  // the same default for the same inputs.
  request.sampling.repetition_penalty = openai::default_native_mlx_openai_repetition_penalty(
      meta::is_delegated(live), *live.model_id, message.temperature());
  request.input_text = message.prompt();  // present even when empty
  request.stop_sequences.assign(message.stop().begin(), message.stop().end());
  return finalize_native_generate_request(live, std::move(request), std::nullopt);
}

GrpcResult<sdk::GenerateRequest> build_chat_generate_request(const state::LiveState& live,
                                                             const proto::ChatCompletionRequest& message) {
  const std::string& model_id = *live.model_id;
  // Stays empty unless the snapshot has a session config and that config names an artifacts
  // directory; the check below is called either way.
  std::optional<std::string> artifacts_dir;
  if (live.session_config && live.session_config->mlx_model_artifacts_dir) {
    artifacts_dir = live.session_config->mlx_model_artifacts_dir->string();
  }
  // Checked before any rendering, so a model whose artifacts do not suit chat is refused with
  // INVALID_ARGUMENT and the checker's own text.
  if (auto valid = validate_native_chat_artifact(model_id, artifacts_dir); !valid.ok()) {
    return base::err(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, valid.error()));
  }
  // The prompt and the stops are those the HTTP chat route gives the same served model and
  // messages: its resolved template (the checkpoint's own where it carries one), and the
  // thinking default of a request that names the same model and sets no template switches.
  const openai::LiveModel view = openai_routes::live_model_view(live);
  std::vector<openai::OpenAiChatMessage> messages;
  messages.reserve(message.messages_size());
  for (const proto::ChatMessage& m : message.messages()) {
    openai::OpenAiChatMessage turn;
    turn.role = m.role();
    turn.content = openai::OpenAiChatContent{m.content()};
    messages.push_back(std::move(turn));
  }
  openai::OpenAiChatCompletionHttpRequest http_like;
  // The model is left unset when the client named none, so the render options can distinguish that
  // from a request naming an empty id.
  if (!message.model().empty()) http_like.model = message.model();
  const openai::ChatPromptRenderOptions render = openai::openai_chat_prompt_render_options_for_live(http_like, view);
  ZO_TRY_WITH(RenderedPrompt rendered,
              openai::render_served_openai_chat_prompt(view, messages, std::nullopt, std::nullopt, render),
              openai_error_to_status);

  sdk::GenerateRequest request = base_request(live, message.max_tokens());
  request.sampling.temperature = message.temperature();
  request.sampling.seed = message.seed();
  request.sampling.repetition_penalty =
      openai::default_native_mlx_openai_repetition_penalty(meta::is_delegated(live), model_id, message.temperature());
  // Applies only when sampling is on: at temperature 0 min_p stays absent, and at 0.7 a DeepSeek
  // model gets 0.05.
  if (message.temperature() > 0.0f && is_deepseek_model(model_id)) request.sampling.min_p = 0.05f;
  // The client's stops are combined with the served chat template's facts, so this replaces the
  // plain copy of message.stop() that the completion builder makes.
  request.stop_sequences = stop_sequences(view.render_facts.chat_template,
                                          std::vector<std::string>(message.stop().begin(), message.stop().end()));
  // Message content is tokenised as literal text, so control tokens typed by a client stay text.
  openai::PromptText prompt{std::move(rendered.text), std::move(rendered.content_ranges)};
  // The prompt travels as its own argument because input_text cannot carry the content ranges. The
  // text and its ranges must stay together and unedited, since the ranges refer to positions in
  // that text.
  return finalize_native_generate_request(live, std::move(request), std::move(prompt));
}

std::string_view finish_reason_str(sdk::GenerateFinishReason reason) {
  switch (reason) {
    case sdk::GenerateFinishReason::Stop: return "stop";
    case sdk::GenerateFinishReason::MaxOutputTokens: return "length";
    case sdk::GenerateFinishReason::ContentFilter: return "content_filter";
    case sdk::GenerateFinishReason::Cancelled: return "cancelled";
    case sdk::GenerateFinishReason::Error: return "error";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new reason is added without a name here.
  return "error";
}

// No reason gives an empty string, which keeps a request that has not ended distinct from one that
// ended with "error".
std::string finish_reason_text(const std::optional<sdk::GenerateFinishReason>& reason) {
  return reason ? std::string(finish_reason_str(*reason)) : std::string();
}

std::string_view status_name(sdk::GenerateStatus status) {
  switch (status) {
    case sdk::GenerateStatus::Pending: return "Pending";
    case sdk::GenerateStatus::Finished: return "Finished";
    case sdk::GenerateStatus::Cancelled: return "Cancelled";
    case sdk::GenerateStatus::Failed: return "Failed";
  }
  return "Failed";
}

std::string_view state_name(sdk::SessionRequestState state) {
  switch (state) {
    case sdk::SessionRequestState::Waiting: return "Waiting";
    case sdk::SessionRequestState::Runnable: return "Runnable";
    case sdk::SessionRequestState::Running: return "Running";
    case sdk::SessionRequestState::BlockedOnMemory: return "BlockedOnMemory";
    case sdk::SessionRequestState::Finished: return "Finished";
    case sdk::SessionRequestState::Cancelled: return "Cancelled";
    case sdk::SessionRequestState::Failed: return "Failed";
  }
  return "Failed";
}

// Takes the response by value so that the model id and output text can be moved into the message;
// a caller that is done with its response should pass it with std::move. The token lists are
// copied element by element.
proto::GenerateResponse sdk_response_to_proto(sdk::GenerateResponse response) {
  proto::GenerateResponse out;
  out.set_request_id(response.request_id);
  out.set_model_id(std::move(response.model_id));
  out.mutable_prompt_tokens()->Add(response.prompt_tokens.begin(), response.prompt_tokens.end());
  out.mutable_output_tokens()->Add(response.output_tokens.begin(), response.output_tokens.end());
  // Absent output text leaves the field unset.
  if (response.output_text) out.set_output_text(std::move(*response.output_text));
  out.set_status(std::string(status_name(response.status)));
  out.set_finish_reason(finish_reason_text(response.finish_reason));
  out.set_step_count(response.step_count);
  return out;
}

// Reads through a const reference and copies everything, so the caller's report stays usable
// afterwards.
proto::RequestReport sdk_request_report_to_proto(const sdk::SessionRequestReport& report) {
  proto::RequestReport out;
  out.set_request_id(report.request_id);
  out.set_model_id(report.model_id);
  out.set_state(std::string(state_name(report.state)));
  out.mutable_prompt_tokens()->Add(report.prompt_tokens.begin(), report.prompt_tokens.end());
  out.set_processed_prompt_tokens(report.processed_prompt_tokens);
  out.mutable_output_tokens()->Add(report.output_tokens.begin(), report.output_tokens.end());
  out.set_prompt_len(report.prompt_len);
  out.set_output_len(report.output_len);
  out.set_max_output_tokens(report.max_output_tokens);
  out.set_cancel_requested(report.cancel_requested);
  return out;
}

proto::StepReport sdk_step_report_to_proto(const sdk::EngineStepReport& report) {
  proto::StepReport out;
  out.set_scheduled_requests(report.scheduled_requests);
  out.set_scheduled_tokens(report.scheduled_tokens);
  out.set_ttft_events(report.ttft_events);
  out.set_prefix_hits(report.prefix_hits);
  out.set_kv_usage_blocks(report.kv_usage_blocks);
  out.set_evictions(report.evictions);
  out.set_cpu_time_us(report.cpu_time_us);
  out.set_runner_time_us(report.runner_time_us);
  return out;
}

::grpc::Status openai_error_to_status(const openai::ApiError& error) {
  return http_like_status(error.status, error.message);
}

::grpc::Status error_reply_status(const state::ErrorReply& reply) {
  return http_like_status(reply.status, reply.body.error.message);
}

// An engine session's error by the status its HTTP answer would carry: a bad request, an unknown
// request and an unreachable backend or worker have codes of their own, anything else (a feature
// this build lacks included, whose message says so) is internal.
::grpc::Status session_error_status(const sdk::EngineSessionError& error) {
  // Held as a non-const local so that the message can be moved out of it at the end.
  state::ErrorReply reply = state::map_session_error(error);
  ::grpc::StatusCode code = ::grpc::StatusCode::INTERNAL;
  switch (reply.status) {
    case 400: code = ::grpc::StatusCode::INVALID_ARGUMENT; break;
    case 404: code = ::grpc::StatusCode::NOT_FOUND; break;
    case 502:
    case 503: code = ::grpc::StatusCode::UNAVAILABLE; break;
    default: break;
  }
  return ::grpc::Status(code, std::move(reply.body.error.message));
}

::grpc::Status generation_service_status(const generation::GenerationServiceError& error) {
  using Kind = generation::GenerationServiceError::Kind;
  // The cases that break out of this switch share the generic UNAVAILABLE answer below. An Engine
  // error takes that way too when it carries no engine detail; with detail, session_error_status
  // picks the code.
  switch (error.kind) {
    case Kind::Engine:
      if (error.engine) return session_error_status(*error.engine);
      break;
    case Kind::Saturated:
    // A stepwise submission beyond the model's bounds for stepwise requests is refused for load,
    // as a saturated queue is.
    case Kind::StepwiseLimit: return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, error.message());
    case Kind::Unavailable: break;
    case Kind::DeadlineExceeded: return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, error.message());
    case Kind::ClientGone: break;  // nobody is left to read the status
  }
  // The text comes from a newly made Unavailable error and not from the one passed in, so every
  // kind that ends here reports the same message.
  return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE,
                        generation::GenerationServiceError::of(Kind::Unavailable).message());
}

::grpc::Status admission_status(const state::AdmissionError& error) {
  // Goes through the HTTP reply for the same error, so a refusal answered with 429 there becomes
  // RESOURCE_EXHAUSTED here, and one answered with 503 becomes UNAVAILABLE.
  return error_reply_status(state::admission_error_response(error));
}

}  // namespace zo::server::grpc
