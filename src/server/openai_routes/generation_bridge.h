// Where the OpenAI request layer (plain records, no engine dependency) meets the server state
// and the native generation service: model selection over the live models, the request and
// response records converted to and from the session's, and the error replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/generate.h"
#include "server/generation/service.h"
#include "server/openai/api_error.h"
#include "server/openai/engine_request.h"
#include "server/openai/live_model.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"
#include "server/state/session_errors.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai_routes {

// The OpenAI layer's view of a live model (family, artefact directory, geometry, capabilities).
openai::LiveModel live_model_view(const state::LiveState& live);

// The named (or default) model, refusing speech models on text routes; errors as the OpenAI
// layer words them.
base::Result<state::LiveState, state::ErrorReply> select_openai_live(const state::AppState& state,
                                                                     const std::optional<std::string>& model_id);

// The named (or default) model without the speech-model refusal, for routes that only read a
// model's tokenizer or chat template.
base::Result<state::LiveState, state::ErrorReply> select_live(const state::AppState& state,
                                                              const std::optional<std::string>& model_id);

// The shared tokenizer of the model's artefacts directory; `label` names the caller in the
// 400 "{label} requires mlx_model_artifacts_dir with tokenizer.json" of a model without one.
// A tokenizer that cannot be loaded is 500 "failed to load tokenizer: ...".
base::Result<tokenizer::EngineTokenizer, state::ErrorReply> tokenizer_for_live_op(const state::LiveState& live,
                                                                                  std::string_view label);

state::ErrorReply to_reply(const openai::ApiError& error);
openai::ApiError to_api_error(const state::ErrorReply& reply);
using state::map_generation_service_error;

sdk::GenerateRequest to_sdk_request(openai::GenerateRequest request);
openai::GenerateResponse from_sdk_response(sdk::GenerateResponse response);
std::optional<openai::GenerateFinishReason> from_sdk_finish(std::optional<sdk::GenerateFinishReason> reason);
openai::RouteReport from_sdk_route(const sdk::GenerateRouteReport& route);

}  // namespace zo::server::openai_routes
