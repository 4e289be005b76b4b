// The body of a delegated chat stream: reads the chunks a delegated server (mlx-lm or
// llama.cpp) streams back and writes the OpenAI chat chunk stream: a delta per piece of content
// (the first with the role), the final chunk, the usage chunk when asked and known, "[DONE]".
// The server is asked for usage, which may come with or after the finishing chunk: with
// include_usage the drive keeps reading after the final chunk until both counts are known or
// the server's stream ends, forwarding nothing but the counts.
//
// The server side is abstract (DelegatedChunkSource) and so is the wire (SseEventSink), so
// tests drive it directly. Blocking; run it on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/stream_pipeline.h"

namespace zo::server::openai {

struct DelegatedStreamChunk {
  std::string content;
  bool ends = false;                         // the chunk ends the generation
  std::optional<std::string> finish_reason;  // the final chunk's text when it ends it; none is null
  std::optional<uint32_t> prompt_tokens;     // each replaces an earlier report
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> cached_tokens;
};

class DelegatedChunkSource {
 public:
  virtual ~DelegatedChunkSource() = default;
  // The next chunk; none at the end of the server's stream; an error ends the stream with an
  // error event.
  virtual base::Result<std::optional<DelegatedStreamChunk>, ApiError> next() = 0;
  // Sends the final chunk: its finish reason is the one of `finishing`, the chunk that ended the
  // generation (none when the server's stream ended without one), mapped as the twin maps it;
  // `role`, when given, goes on its delta. True when it was sent. This one takes the chunk's
  // `finish_reason` text as it is.
  virtual bool send_final_chunk(SseEventSink& sink, uint64_t request_id, const std::string& model,
                                const DelegatedStreamChunk* finishing, std::optional<std::string> role);
};

// Returns when the stream ended, failed, a send failed (client gone) or `cancelled` rose
// (tested before every read).
void drive_delegated_chat_stream(DelegatedChunkSource& source, SseEventSink& sink, const std::atomic<bool>& cancelled,
                                 uint64_t request_id, const std::string& model, bool include_usage);

}  // namespace zo::server::openai
