// The translation layer between the gRPC messages of `zo_engine.v1` and the engine: model
// selection, engine requests built from the three request messages, engine results and reports
// as reply messages, finish-reason texts, and every failure as a gRPC status.
//
// A status here is a code and a fixed message text, with no details; the texts are part of the
// interface. HTTP-style failures map by their status: 400 INVALID_ARGUMENT, 401/403
// PERMISSION_DENIED, 404 NOT_FOUND, 429 RESOURCE_EXHAUSTED, 503 (and, for engine errors, 502)
// UNAVAILABLE, anything else INTERNAL.
//
//   ZO_TRY(state::LiveState live, grpc_model(app, message.model()));
//   ZO_TRY(sdk::GenerateRequest request, proto_to_generate_request(live, message));
//
// Nothing here keeps state or blocks on the engine; text prompts of natively served models are
// tokenised with the model's cached tokenizer.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/generate.h"
#include "sdk/session_error.h"
#include "sdk/step_report.h"
#include "server/generation/service.h"
#include "server/grpc/zo_engine.pb.h"
#include "server/openai/api_error.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::grpc {

namespace proto = ::zo_engine::v1;

template <class T>
using GrpcResult = base::Result<T, ::grpc::Status>;

// The live model the message names, or the default model for an empty name; else NOT_FOUND
// "requested model is not loaded; loaded models: {}" (all loaded ids joined by ", ").
GrpcResult<state::LiveState> grpc_model(const state::AppState& app, std::string_view model);

// Engine requests for the live model. The engine's model id is the live model's, never the
// message's text; a limit of 0 becomes 256. Text prompts of natively served models are
// tokenised; a tokenizer refusal is mapped by openai_error_to_status.
GrpcResult<sdk::GenerateRequest> proto_to_generate_request(const state::LiveState& live,
                                                           const proto::GenerateRequest& message);
GrpcResult<sdk::GenerateRequest> build_completion_generate_request(const state::LiveState& live,
                                                                   const proto::CompletionRequest& message);
// Renders the messages as the HTTP chat route renders them for the same served model (its
// resolved template, the checkpoint's own where it carries one) with that route's default stops;
// a refused artefact directory or a rendering error (e.g. "chat.completions requires at least one
// message") is INVALID_ARGUMENT.
GrpcResult<sdk::GenerateRequest> build_chat_generate_request(const state::LiveState& live,
                                                             const proto::ChatCompletionRequest& message);

// Engine results as messages. `status` and `state` carry capitalised names ("Finished",
// "BlockedOnMemory"); an absent finish reason is the empty text.
proto::GenerateResponse sdk_response_to_proto(sdk::GenerateResponse response);
proto::RequestReport sdk_request_report_to_proto(const sdk::SessionRequestReport& report);
proto::StepReport sdk_step_report_to_proto(const sdk::EngineStepReport& report);
// "stop", "length", "content_filter", "cancelled", "error".
std::string_view finish_reason_str(sdk::GenerateFinishReason reason);
std::string finish_reason_text(const std::optional<sdk::GenerateFinishReason>& reason);
std::string_view status_name(sdk::GenerateStatus status);
std::string_view state_name(sdk::SessionRequestState state);

// Failures as statuses.
::grpc::Status openai_error_to_status(const openai::ApiError& error);
::grpc::Status error_reply_status(const state::ErrorReply& reply);  // the same table
::grpc::Status session_error_status(const sdk::EngineSessionError& error);
::grpc::Status generation_service_status(const generation::GenerationServiceError& error);
::grpc::Status admission_status(const state::AdmissionError& error);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_secs();

}  // namespace zo::server::grpc
