// Chat completions on a delegated backend (an mlx-lm server or a llama.cpp server): the request
// goes out as plain role/content messages to the server's /v1/chat/completions and the answer
// comes back as one chat.completion or as the server's stream translated chunk by chunk. The
// whole generation runs on the blocking pool; a stream's reading runs in a blocking task
// feeding the response's 128-event channel, under the server's stream limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "http/message.h"
#include "sdk/delegated_generate.h"
#include "sdk/delegated_stream.h"
#include "sdk/runtime_report.h"
#include "server/openai/chat_request.h"
#include "server/openai/engine_request.h"
#include "server/openai/response_options.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::backends::llama_cpp {
// A copy of the llama.cpp configuration (program or server form) of the model's session
// configuration; MissingLlamaCppConfig with the model's selected backend when it has none.
base::Result<sdk::LlamaCppConfig, sdk::EngineSessionError> config(const state::LiveState& live);
}  // namespace zo::server::backends::llama_cpp

namespace zo::server::backends::mlx_lm {
// A copy of the mlx-lm server configuration of the model's session configuration;
// MissingMlxLmConfig when it has none.
base::Result<sdk::MlxLmConfig, sdk::EngineSessionError> config(const state::LiveState& live);
}  // namespace zo::server::backends::mlx_lm

namespace zo::server::openai_routes {

// REQUIRES: `live` is served by a delegated backend.
http::Response run_openai_delegated_chat(const state::AppState& state, const state::LiveState& live,
                                         openai::OpenAiChatCompletionHttpRequest request);

// True when the chat front ends (Ollama, Anthropic) send a chat on `live` to its delegated chat
// server: an mlx-lm model, or a llama.cpp model configured with a server. A llama.cpp program
// runs through the session instead, as a native model does.
bool uses_delegated_chat_server(const state::LiveState& live);

// The stream openers (blocking): the backend that `runtime` (the model's runtime report) selected
// must be the twin's (BackendConfigMismatch otherwise), and a llama.cpp backend must be reached
// as a server (StreamingNotSupported for a program); then the streaming chat request is posted
// to "/v1/chat/completions" under the configured base URL, asking the server for usage.
base::Result<sdk::MlxLmStreamHandle, sdk::EngineSessionError> open_mlx_lm_chat_stream(
    const sdk::MlxLmConfig& config, const sdk::DelegatedChatGenerateRequest& request,
    const sdk::RuntimeReport& runtime);
base::Result<sdk::LlamaCppStreamHandle, sdk::EngineSessionError> open_llama_cpp_chat_stream(
    const sdk::LlamaCppConfig& config, const sdk::DelegatedChatGenerateRequest& request,
    const sdk::RuntimeReport& runtime);

// A chat request built for the model's delegated server.
struct DelegatedChat {
  bool mlx_lm = false;
  sdk::DelegatedChatGenerateRequest request;
  openai::OpenAiResponseOptions response_options;
  bool stream = false;
};
base::Result<DelegatedChat, state::ErrorReply> build_delegated_chat(const state::LiveState& live,
                                                                    openai::OpenAiChatCompletionHttpRequest request);

// One finished delegated chat: the request id it was numbered with and the server's answer.
struct DelegatedChatGeneration {
  std::uint64_t request_id = 0;
  openai::GenerateResponse response;
};
// Numbers the chat, checks the model's delegated configuration, admits it and runs it to its end
// as one task on the blocking pool, which releases the admission leases when the call returns.
base::Result<DelegatedChatGeneration, state::ErrorReply> generate_delegated_chat(const state::AppState& state,
                                                                                 const state::LiveState& live,
                                                                                 const DelegatedChat& chat);

// The tokenizer of the session's model-artefacts directory, for decoding output; none when the
// configuration names no directory or loading fails.
std::optional<tokenizer::EngineTokenizer> delegated_output_tokenizer(const state::LiveState& live);

}  // namespace zo::server::openai_routes
