// Reading the event streams of the delegated servers: the server-sent-event framing, the JSON
// record of one event of each stream kind, and the two handles that turn a streaming HTTP
// response into chunks (llama.cpp) or updates (mlx-lm). Also the calls that open those streams.
//
//   ZO_TRY(auto opened, start_llama_cpp_stream_prevalidated(config, runtime, request));
//   while (true) {
//     ZO_TRY(std::optional<LlamaCppStreamChunk> chunk, opened.handle.next_chunk());
//     if (!chunk) break;  // end of the stream
//     ...
//   }
//
// A handle is used by one thread at a time and moved, never shared; dropping it closes the
// connection. Reads block until an event is complete, the body ends or the client's read timeout
// fires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/delegated_http.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"

namespace zo::sdk {

struct LlamaCppPromptProgress {
  std::uint32_t total = 0;      // prompt length
  std::uint32_t cache = 0;      // prompt tokens served from the server's prompt cache
  std::uint32_t processed = 0;  // prompt tokens processed so far
  friend bool operator==(const LlamaCppPromptProgress&, const LlamaCppPromptProgress&) = default;
};

// One event of a llama.cpp completion stream (chat streams are normalised to it).
struct LlamaCppStreamChunk {
  std::string content;
  std::vector<std::uint32_t> tokens;
  bool stop = false;
  std::optional<std::string> stop_type;
  std::optional<LlamaCppPromptProgress> prompt_progress;
  std::optional<std::uint32_t> prompt_token_count;  // alias "tokens_evaluated"
  std::optional<std::uint32_t> output_token_count;  // alias "tokens_predicted"

  // True when the chunk carries no content, token, stop flag, stop type, progress or count.
  bool carries_nothing() const;
  friend bool operator==(const LlamaCppStreamChunk&, const LlamaCppStreamChunk&) = default;
};

// What one mlx-lm event yields. The two counts are both present or both absent.
struct MlxLmStreamUpdate {
  std::string text;
  std::optional<std::string> finish_reason;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  friend bool operator==(const MlxLmStreamUpdate&, const MlxLmStreamUpdate&) = default;
};

// Events and payloads are bounded so that a hostile server cannot grow memory without end.
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxSseEventBytes = std::size_t{16} << 20;

// The framing shared by both handles: "data:" lines form event payloads, "[DONE]" ends the
// stream. With `multi_line_data` the data lines of one event are joined with line feeds until
// an empty line; without it every data line is one event.
class SseEventReader {
 public:
  SseEventReader(DelegatedHttpResponse body, bool multi_line_data);

  // The next payload; none at the end of the stream. Errors are read failures (I/O, timeout,
  // invalid UTF-8, an oversized line or event) as text.
  base::Result<std::optional<std::string>> next_payload();
  bool stream_done() const { return stream_done_; }

 private:
  DelegatedHttpResponse body_;
  bool multi_line_data_;
  bool stream_done_ = false;
};

class LlamaCppStreamHandle {
 public:
  LlamaCppStreamHandle(std::string endpoint, DelegatedHttpResponse body, bool chat_stream);

  // The next chunk, or none at the end of the stream.
  base::Result<std::optional<LlamaCppStreamChunk>, LlamaCppBackendError> next_chunk();
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  SseEventReader reader_;
  bool chat_stream_;
  bool leading_space_checked_ = false;
};

class MlxLmStreamHandle {
 public:
  MlxLmStreamHandle(std::string endpoint, DelegatedHttpResponse body);

  // The next update, or none at the end of the stream.
  base::Result<std::optional<MlxLmStreamUpdate>, MlxLmBackendError> next_chunk();
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  SseEventReader reader_;
};

// Payload parsers, exposed for the server's delegated chat streaming and for tests. Errors are
// the JSON reader's texts.
base::Result<LlamaCppStreamChunk> parse_llama_cpp_stream_chunk(std::string_view payload, bool chat_stream);
// An mlx-lm payload with neither a choice nor usage yields none.
base::Result<std::optional<MlxLmStreamUpdate>> parse_mlx_lm_stream_chunk(std::string_view payload);

// An open llama.cpp completion stream (POST /completion), before any event was read.
struct LlamaCppStreamStart {
  LlamaCppStreamHandle handle;
  RuntimeReport runtime;
  SelectedBackend selected_backend = SelectedBackend::LlamaCpp;
};

// Opens a streaming completion on the configured llama.cpp server for a validated request.
base::Result<LlamaCppStreamStart, EngineSessionError> start_llama_cpp_stream_prevalidated(
    const EngineSessionConfig& config, const RuntimeReport& runtime, const GenerateRequest& request);

namespace mlx_lm {
// Opens a streaming completion (POST /v1/completions) on the mlx-lm server.
base::Result<MlxLmStreamHandle, MlxLmBackendError> start_streaming_generate(SelectedBackend resolved_backend,
                                                                            const MlxLmConfig& config,
                                                                            const GenerateRequest& request);
}  // namespace mlx_lm

}  // namespace zo::sdk
