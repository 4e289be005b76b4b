// The body of one live OpenAI stream (chat completions or completions): reads the engine's
// stream events one by one and writes the OpenAI server-sent-event stream.
//
// Stages of every step, in order: channel filter on token ids (chat only) -> incremental
// decoding -> Gemma 4 thought-channel reasoning -> reasoning split by the stream's mode ->
// tool-call scanner -> client stop-sequence scanner -> chunk. The stream ends at the first of:
// the end of the event source (after "[DONE]"), an error event (error event, "[DONE]"), a client
// stop sequence (final chunk "stop", usage when asked, "[DONE]"), a failed send (the client has
// gone: nothing more, no "[DONE]"), or the raised cancellation flag.
//
// The engine side is abstract (StreamEventSource) and so is the wire (SseEventSink), so the
// same body serves native and delegated streams and tests drive it directly. It blocks on the
// source and on the sink; run it on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/openai/api_error.h"
#include "server/openai/client_stops.h"
#include "server/openai/engine_request.h"
#include "server/openai/tool_stream.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

// How reasoning is separated from the answer on a chat stream.
enum class StreamReasoningMode : uint8_t {
  kThinkTagSplit,           // Qwen ChatML, thinking on: "<think>" optional, "</think>" ends it
  kDeepSeekReasoningSplit,  // DeepSeek, thinking on: reasoning from the first byte
  kDeepSeekNonThinking,     // DeepSeek, thinking off: everything from "</think>" on is dropped
  kGemma4ThoughtChannel,    // Gemma 4, thinking on: the thought channel streams as reasoning
};

// The request's per-stream scanners.
struct OpenAiStreamPipeline {
  std::optional<ToolCallStreamScanner> tool_scanner;  // chat streams with tools enabled
  std::optional<StopSequenceScanner> stop_scanner;    // at least one client stop
  bool include_usage = false;
};

// Token counts an engine event reports.
struct StreamCounts {
  uint32_t prompt_len = 0;
  uint32_t output_len = 0;
  std::optional<uint64_t> cached;  // prompt tokens served from the prefix cache, when known
};

struct StreamRequestEvent {
  StreamCounts counts;
};
struct StreamStepEvent {
  uint64_t request_id = 0;
  std::string model_id;
  StreamCounts counts;
  std::vector<uint32_t> delta_tokens;
  std::optional<std::string> delta_text;  // backends that deliver text
};
struct StreamResponseEvent {
  uint64_t request_id = 0;
  GenerateResponse response;
};
struct StreamErrorEvent {
  ApiError error;
};
using StreamEvent = std::variant<StreamRequestEvent, StreamStepEvent, StreamResponseEvent, StreamErrorEvent>;

class StreamEventSource {
 public:
  virtual ~StreamEventSource() = default;
  // Blocks until the next event; none once the stream is over.
  virtual std::optional<StreamEvent> next() = 0;
};

// The sending end of the stream's bounded event channel.
class SseEventSink {
 public:
  virtual ~SseEventSink() = default;
  // One event: `name` empty for a data event. Blocks while the channel is full; false when the
  // receiving side is gone (the event is dropped).
  virtual bool send(std::string_view name, std::string data) = 0;
};

inline constexpr std::string_view kSseDone = "[DONE]";

// {"error":{"type","code","param":null,"message"}}.
std::string api_error_envelope_json(const ApiError& error);
// One "error" event with the envelope, then the data event "[DONE]"; the result of the sends.
bool send_stream_error(SseEventSink& sink, const ApiError& error);

struct StreamOptions {
  std::optional<tokenizer::EngineTokenizer> tokenizer;  // absent when the backend delivers text
  bool is_chat = true;
  std::optional<StreamReasoningMode> reasoning_mode;
  const std::atomic<bool>* cancelled = nullptr;  // raised once the client has gone
};

// Runs the whole stream.
void stream_openai_request(StreamOptions options, OpenAiStreamPipeline pipeline, StreamEventSource& source,
                           SseEventSink& sink);

}  // namespace zo::server::openai
