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
#include "server/openai/responses.h"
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

// One chunk serialised to compact JSON and sent as a data event, waiting while the channel is
// full. False when the receiver has gone (the event is dropped) or when the chunk could not be
// serialised; then an error event "failed to serialize OpenAI stream chunk: ..." and "[DONE]"
// went out instead.
bool send_openai_stream_chunk(SseEventSink& sink, const OpenAiChatCompletionChunk& chunk);
bool send_openai_stream_chunk(SseEventSink& sink, const OpenAiCompletionChunk& chunk);
bool send_openai_stream_chunk(SseEventSink& sink, const OpenAiStreamUsageChunk& chunk);

// The same for the route's own thread, which replays a finished answer into a channel with room
// for every event of the replay (so the send never waits). On a serialisation failure it sends
// the error event itself, the envelope as data (or the fixed text
// {"error":{"code":"server_error","message":"failed to serialize OpenAI stream chunk"}} when even
// the envelope cannot be written), with no "[DONE]" after it, and yields false.
bool send_openai_chunk_async(SseEventSink& sink, const OpenAiChatCompletionChunk& chunk);
bool send_openai_chunk_async(SseEventSink& sink, const OpenAiStreamUsageChunk& chunk);

// The usage chunk (chat or completion kind) from the counts a stream has seen: nothing is sent,
// and the result is true, when include_usage is off or either count is unknown. The total
// saturates; "cached_tokens" only when the cached count is known and not 0.
bool send_stream_usage_from_counts(SseEventSink& sink, uint64_t request_id, const std::string& model, bool is_chat,
                                   bool include_usage, std::optional<uint32_t> prompt_tokens,
                                   std::optional<uint32_t> completion_tokens, std::optional<uint64_t> cached_tokens);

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
