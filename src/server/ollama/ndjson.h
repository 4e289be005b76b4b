// Ollama's newline-delimited JSON replies: one compact JSON object per line, keys in ascending
// byte order, the last line `done` true or an {"error": ...} line.
//
// - The native stream (`stream_ollama_native`): a producer on the blocking pool reads the
//   engine's stream events, decodes the new token ids incrementally, hides non-visible channel
//   output in chat mode, applies the client's stop strings and queues one line per piece of new
//   text on a 128-line channel, then a final line with the finish reason and token counts (or a
//   stop line when a stop string was reached). Failures after the reply has started are written
//   as an error line. A client that goes away ends the producer at its next send or fetch and
//   cancels the request.
// - The line builders and the whole-reply form (`ollama_ndjson_response`), used where a route
//   has the finished result before it answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"
#include "server/generation/service.h"
#include "server/ollama/wire.h"
#include "server/openai/engine_request.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"
#include "server/state/owned_stream.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::ollama {

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (whole seconds).
std::string rfc3339_now();
// `secs` since the Unix epoch in the same form; the year has at least four digits.
std::string rfc3339_from_unix_secs(uint64_t secs);

// A delta line: `response` (generate) or `message` {content, role "assistant"} (chat).
Value ollama_native_delta_chunk(bool generate, std::string_view model_id, std::string_view text);
// The line after a client stop string: `done` true, `done_reason` "stop", empty text.
Value ollama_native_stop_final_chunk(bool generate, std::string_view model_id);
// The final line of a generate stream, from the reply record (its text, warning and context are
// not written).
Value ollama_generate_final_chunk(const OllamaGenerateResponse& record);
// The final line of a chat stream, from the same record: an empty assistant message.
Value ollama_chat_final_chunk(const OllamaGenerateResponse& record);
// `value` with "done_reason" added when a reason is given and it is an object.
Value with_done_reason(Value value, const std::optional<std::string>& reason);

// The reply record of a finished engine result: its text, "stop"/"length" from the finish
// reason, the explicit counts or else the id lists' sizes, every duration 0.
OllamaGenerateResponse ollama_generate_response_from_generate(const openai::GenerateResponse& result);

// Every value as one line: 200 "application/x-ndjson".
http::Response ollama_ndjson_response(const std::vector<Value>& lines);

// Starts a native stream of a built engine request. Set-up failures (no artefacts directory,
// tokenizer, admission, engine) are returned before any line is written.
base::Result<http::Response, state::ErrorReply> stream_ollama_native(const state::AppState& state,
                                                                     const state::LiveState& live,
                                                                     openai::GenerateRequest request,
                                                                     std::vector<std::string> stop_strings,
                                                                     bool generate);

// The stream reply over an engine stream already started: the producer task and its disconnect
// and join watchers. `failure`: where a delegated stream's reading task records its failure (none
// for a native stream); a recorded failure ends the stream as this stream task's own failure (an
// "Ollama stream task failed" record and a "generation stream task failed: {}" line).
http::Response ollama_stream_response(generation::NativeEventReceiver rx,
                                      std::shared_ptr<state::OwnedStreamFailure> failure,
                                      tokenizer::EngineTokenizer tokenizer, std::vector<std::string> stop_strings,
                                      bool generate);

}  // namespace zo::server::ollama
