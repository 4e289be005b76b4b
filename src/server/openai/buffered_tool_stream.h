// The buffered tool stream: a streamed chat request with tools whose model writes its calls in a
// syntax the live stream does not read (or that runs on a delegated backend) is generated whole,
// parsed like a non-stream answer and then replayed as a short fixed sequence of chunks: the
// content (when any), one chunk with every tool call, the final chunk, the usage chunk when asked,
// and "[DONE]".
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/responses.h"
#include "server/openai/stream_pipeline.h"

namespace zo::server::openai {

// The replay sent on `sink`, each chunk through send_openai_chunk_async; a failed send ends it
// (nothing follows). Error, before anything is sent: 500 "OpenAI chat response did not contain a
// choice" for a record without a choice.
base::Result<void, ApiError> replay_buffered_tool_stream(const OpenAiChatCompletionResponse& record,
                                                         uint64_t request_id, bool include_usage, SseEventSink& sink);

// The data payloads of the replay, in order (at most five). Error: 500 "OpenAI chat response did
// not contain a choice" for a record without a choice.
base::Result<std::vector<std::string>, ApiError> buffered_tool_stream_events(const OpenAiChatCompletionResponse& record,
                                                                             uint64_t request_id, bool include_usage);

}  // namespace zo::server::openai
