/*
 * Opens streaming generations on llama.cpp and mlx-lm servers and hands their output out piece by
 * piece. Data is pulled: a handle's next_chunk asks SseEventReader for one payload, which reads as
 * many lines as it needs, and the payload is then bound to a record and reduced to the chunk type
 * of that backend. An empty optional means the end of the stream at both levels, while failures
 * carry the endpoint and a kind that tells reading from parsing. The start functions check
 * configuration and prompt before any request is sent. Handles keep state between calls, so chunks
 * must be taken in order from one handle.
 */
#include "sdk/delegated_stream.h"

#include <tuple>

#include "base/json.h"
#include "base/json_bind.h"
#include "base/text.h"
#include "sdk/delegated_generate.h"
#include "sdk/delegated_records.h"

namespace zo::sdk {

namespace {

// Used by the choices of both servers. `content` is optional because a delta may come without
// text, for example one that only names the role.
struct ChatDelta {
  std::optional<std::string> content;
};
struct ChatChoice {
  std::optional<ChatDelta> delta;
  std::optional<std::string> finish_reason;
};
struct ChatUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};
struct ChatChunk {
  std::vector<ChatChoice> choices;
  std::optional<ChatUsage> usage;
};

// Covers both stream shapes of mlx-lm: completions fill `text`, chat fills `delta`.
// parse_mlx_lm_stream_chunk picks between them.
struct MlxChoice {
  std::string text;
  std::optional<ChatDelta> delta;
  std::optional<std::string> finish_reason;
};
// Same fields as ChatUsage but a type of its own, because the binding rules of the two differ: see
// their RecordSpec tables.
struct MlxUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};
struct MlxChunk {
  std::vector<MlxChoice> choices;
  std::optional<MlxUsage> usage;
};

}  // namespace
}  // namespace zo::sdk

namespace zo::base::json {

using zo::sdk::ChatChoice;
using zo::sdk::ChatChunk;
using zo::sdk::ChatDelta;
using zo::sdk::ChatUsage;
using zo::sdk::LlamaCppPromptProgress;
using zo::sdk::LlamaCppStreamChunk;
using zo::sdk::MlxChoice;
using zo::sdk::MlxChunk;
using zo::sdk::MlxUsage;

// The tables from here on tell json::from_text which key fills which member. They have to stand
// before `bind` is instantiated for these types, since a specialisation must be declared before
// its first use. `kDefault` marks keys that may be missing, leaving the member's initial value.
template <>
struct RecordSpec<LlamaCppPromptProgress> {
  static constexpr std::string_view kName = "LlamaCppPromptProgress";
  static constexpr auto kFields = std::tuple{
      field("total", &LlamaCppPromptProgress::total, kDefault),
      field("cache", &LlamaCppPromptProgress::cache, kDefault),
      field("processed", &LlamaCppPromptProgress::processed, kDefault),
  };
};

// The members without `kDefault` are tested as optionals in carries_nothing, so an absent key has
// to stay distinguishable from a zero or empty value. The two counts also have an alias, which is
// the name in the server's own completion answers.
template <>
struct RecordSpec<LlamaCppStreamChunk> {
  static constexpr std::string_view kName = "LlamaCppStreamChunk";
  static constexpr auto kFields = std::tuple{
      field("content", &LlamaCppStreamChunk::content, kDefault),
      field("tokens", &LlamaCppStreamChunk::tokens, kDefault),
      field("stop", &LlamaCppStreamChunk::stop, kDefault),
      field("stop_type", &LlamaCppStreamChunk::stop_type),
      field("prompt_progress", &LlamaCppStreamChunk::prompt_progress),
      field("prompt_token_count", &LlamaCppStreamChunk::prompt_token_count).with_alias("tokens_evaluated"),
      field("output_token_count", &LlamaCppStreamChunk::output_token_count).with_alias("tokens_predicted"),
  };
};

template <>
struct RecordSpec<ChatDelta> {
  static constexpr std::string_view kName = "ChatCompletionStreamDelta";
  static constexpr auto kFields = std::tuple{field("content", &ChatDelta::content)};
};

template <>
struct RecordSpec<ChatChoice> {
  static constexpr std::string_view kName = "LlamaCppChatCompletionStreamChoice";
  static constexpr auto kFields = std::tuple{
      field("delta", &ChatChoice::delta),
      field("finish_reason", &ChatChoice::finish_reason),
  };
};

template <>
struct RecordSpec<ChatUsage> {
  static constexpr std::string_view kName = "LlamaCppCompletionUsage";
  static constexpr auto kFields = std::tuple{
      field("prompt_tokens", &ChatUsage::prompt_tokens, kDefault),
      field("completion_tokens", &ChatUsage::completion_tokens, kDefault),
  };
};

template <>
struct RecordSpec<ChatChunk> {
  static constexpr std::string_view kName = "LlamaCppChatCompletionStreamChunk";
  static constexpr auto kFields = std::tuple{
      field("choices", &ChatChunk::choices, kDefault),
      field("usage", &ChatChunk::usage),
  };
};

template <>
struct RecordSpec<MlxChoice> {
  static constexpr std::string_view kName = "MlxLmStreamChoice";
  static constexpr auto kFields = std::tuple{
      field("text", &MlxChoice::text, kDefault),
      field("delta", &MlxChoice::delta),
      field("finish_reason", &MlxChoice::finish_reason),
  };
};

// Unlike in ChatUsage, the counters have no `kDefault`: a usage object that lacks one of them
// fails the chunk. This matches the whole-answer parser, which asks for both as well.
template <>
struct RecordSpec<MlxUsage> {
  static constexpr std::string_view kName = "MlxLmCompletionUsage";
  static constexpr auto kFields = std::tuple{
      field("prompt_tokens", &MlxUsage::prompt_tokens),
      field("completion_tokens", &MlxUsage::completion_tokens),
  };
};

template <>
struct RecordSpec<MlxChunk> {
  static constexpr std::string_view kName = "MlxLmStreamChunk";
  static constexpr auto kFields = std::tuple{
      field("choices", &MlxChunk::choices, kDefault),
      field("usage", &MlxChunk::usage),
  };
};

}  // namespace zo::base::json

namespace zo::sdk {

namespace json = base::json;

namespace {

using LK = LlamaCppBackendError::Kind;
using MK = MlxLmBackendError::Kind;

// Turns the binder's error into plain text, so that the parsers below share one error type and the
// handles can store it as the error's source.
template <class T>
base::Result<T> bind(std::string_view payload) {
  ZO_TRY_WITH(T value, json::from_text<T>(payload), [](const auto& e) { return e.to_string(); });
  return value;
}

// The message of an error object a llama.cpp server sends in place of a chunk, if any.
std::optional<std::string> error_object_message(std::string_view payload) {
  // A payload that does not parse is no error object, so the answer is none instead of a second
  // failure.
  auto doc = json::parse(payload);
  if (!doc.ok()) return std::nullopt;
  const json::Value* e = doc->find("error");
  if (!e || e->is_null()) return std::nullopt;
  // Three forms are understood: {"error":"busy"} gives "busy", {"error":{"message":"busy"}} gives
  // the same, and an error object without a text message is returned as its JSON, so that no
  // detail is lost.
  if (e->is_string()) return e->as_string();
  if (const json::Value* m = e->find("message"); m && m->is_string()) return m->as_string();
  return json::write(*e);
}

// The server's own message goes to `text`, while the client's read and parse failures go to
// `source`; whoever reports the error has to look at the field that fits the kind.
LlamaCppBackendError llama_stream_error(LK kind, const std::string& endpoint, std::string source) {
  LlamaCppBackendError e;
  e.kind = kind;
  e.endpoint = endpoint;
  if (kind == LK::StreamErrorObject) {
    e.text = std::move(source);
  } else {
    e.source = std::move(source);
  }
  return e;
}

MlxLmBackendError mlx_stream_error(MK kind, const std::string& endpoint, std::string source = {}) {
  MlxLmBackendError e;
  e.kind = kind;
  e.endpoint = endpoint;
  e.source = std::move(source);
  return e;
}

}  // namespace

// True when no member differs from its default. A count of 0 that was sent still counts as
// content, because the optional is set. next_chunk uses this to decide whether a payload deserves
// a look for an error object, so a new member has to be added here too.
bool LlamaCppStreamChunk::carries_nothing() const {
  return content.empty() && tokens.empty() && !stop && !stop_type && !prompt_progress && !prompt_token_count &&
         !output_token_count;
}

// ---- framing -----------------------------------------------------------------------------

SseEventReader::SseEventReader(DelegatedHttpResponse body, bool multi_line_data)
    : body_(std::move(body)), multi_line_data_(multi_line_data) {}

// Returns the data of the next event, or none at the end. `pending` is local: an event is gathered
// completely within one call, and `stream_done_` is the only flag carried over to the next.
base::Result<std::optional<std::string>> SseEventReader::next_payload() {
  if (stream_done_) return std::optional<std::string>{};
  std::string pending;
  while (true) {
    ZO_TRY(std::optional<std::string> line, body_.read_line(kMaxSseLineBytes));
    if (!line) {
      // A body that ends without the closing blank line still delivers the event gathered so far.
      if (!pending.empty()) return std::optional<std::string>(std::move(pending));
      return std::optional<std::string>{};
    }
    // Checked on the raw line, before the prefix is looked at, so that invalid bytes in a comment
    // line end the stream as well.
    if (!base::is_valid_utf8(*line)) return base::err(std::string("stream did not contain valid UTF-8"));
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    if (line->empty()) {
      // A blank line closes an event. With nothing gathered it is only a separator, such as the
      // one after a comment or after a payload already returned in single-line mode.
      if (!pending.empty()) return std::optional<std::string>(std::move(pending));
      continue;
    }
    if (line->size() < 5 || !line->starts_with("data:")) continue;  // comments, event:, id:, retry:
    std::string_view payload = std::string_view(*line).substr(5);
    // Removes one space at most, as the event stream format asks: "data: x" and "data:x" both give
    // "x", while "data:  x" gives " x".
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    if (payload == "[DONE]") {
      // Set before the return, so that an event still pending is delivered now and the next call
      // ends the stream without touching the connection.
      stream_done_ = true;
      if (!pending.empty()) return std::optional<std::string>(std::move(pending));
      return std::optional<std::string>{};
    }
    // In single-line mode a data line is a payload by itself, and `pending` stays empty for the
    // whole call.
    if (!multi_line_data_) return std::optional<std::string>(std::string(payload));
    // Data lines of one event are joined with a line feed. The lines {"stop": and true} become one
    // JSON text, in which the line feed is mere white space.
    if (!pending.empty()) pending.push_back('\n');
    pending.append(payload);
    // The line limit alone would not bound memory, since an event may have any number of lines.
    // The check follows the append, so the buffer can pass the limit by one line before the read
    // fails.
    if (pending.size() > kMaxSseEventBytes) {
      return base::err("event exceeds " + std::to_string(kMaxSseEventBytes) + " bytes");
    }
  }
}

// ---- payloads ----------------------------------------------------------------------------

base::Result<LlamaCppStreamChunk> parse_llama_cpp_stream_chunk(std::string_view payload, bool chat_stream) {
  // The completion endpoint already sends the chunk's own keys; the chat endpoint sends
  // OpenAI-shaped chunks, which are translated below so that callers see one type.
  if (!chat_stream) return bind<LlamaCppStreamChunk>(payload);
  ZO_TRY(ChatChunk chat, bind<ChatChunk>(payload));
  LlamaCppStreamChunk chunk;
  if (!chat.choices.empty()) {
    // Only the first choice is used; text in further choices is dropped.
    ChatChoice& first = chat.choices.front();
    if (first.delta && first.delta->content) chunk.content = std::move(*first.delta->content);
    if (first.finish_reason) {
      std::string reason = std::move(*first.finish_reason);
      // Both tool-call reasons are reported as a normal stop. Other reasons pass unchanged:
      // "length" gives `stop_type` "length" with `stop` true.
      if (reason == "tool_calls" || reason == "function_call") reason = "stop";
      chunk.stop_type = std::move(reason);
      chunk.stop = true;
    }
  }
  // The usage chunk at the end of a stream can come with no choices. Setting the counts, even to
  // 0, keeps it from looking like an empty chunk in next_chunk.
  if (chat.usage) {
    chunk.prompt_token_count = chat.usage->prompt_tokens;
    chunk.output_token_count = chat.usage->completion_tokens;
  }
  return chunk;
}

base::Result<std::optional<MlxLmStreamUpdate>> parse_mlx_lm_stream_chunk(std::string_view payload) {
  ZO_TRY(MlxChunk chunk, bind<MlxChunk>(payload));
  // None here means a payload with neither choices nor usage, not the end of the stream;
  // next_chunk turns it into MissingStreamChoice.
  if (chunk.choices.empty() && !chunk.usage) return std::optional<MlxLmStreamUpdate>{};
  MlxLmStreamUpdate update;
  if (!chunk.choices.empty()) {
    MlxChoice& first = chunk.choices.front();
    // Chat text wins when the delta has content, even an empty one; a missing delta or missing
    // content falls back to `text`, which is empty when the key was absent.
    update.text = first.delta && first.delta->content ? std::move(*first.delta->content) : std::move(first.text);
    update.finish_reason = std::move(first.finish_reason);
  }
  if (chunk.usage) {
    update.prompt_tokens = chunk.usage->prompt_tokens;
    update.completion_tokens = chunk.usage->completion_tokens;
  }
  return std::optional<MlxLmStreamUpdate>(std::move(update));
}

// ---- handles -----------------------------------------------------------------------------

LlamaCppStreamHandle::LlamaCppStreamHandle(std::string endpoint, DelegatedHttpResponse body, bool chat_stream)
    : endpoint_(std::move(endpoint)), reader_(std::move(body), /*multi_line_data=*/true), chat_stream_(chat_stream) {}

// An empty optional is the end of the stream. A chunk with no content is a normal result, so
// callers must not take empty text for the end.
base::Result<std::optional<LlamaCppStreamChunk>, LlamaCppBackendError> LlamaCppStreamHandle::next_chunk() {
  auto payload = reader_.next_payload();
  if (!payload.ok()) return base::err(llama_stream_error(LK::HttpResponseRead, endpoint_, std::move(payload).error()));
  if (!*payload) return std::optional<LlamaCppStreamChunk>{};
  auto parsed = parse_llama_cpp_stream_chunk(**payload, chat_stream_);
  if (!parsed.ok()) return base::err(llama_stream_error(LK::InvalidResponseJson, endpoint_, std::move(parsed).error()));
  LlamaCppStreamChunk chunk = std::move(parsed).value();
  if (!chunk.content.empty() && !chat_stream_ && !leading_space_checked_) {
    // Set at the first chunk with text, whether or not it starts with a space, so that later
    // spaces between words survive: " Hello" then " world" comes out as "Hello" and " world".
    leading_space_checked_ = true;
    // The completion endpoint puts a space before the first word of its output.
    if (chunk.content.front() == ' ') chunk.content.erase(0, 1);
  }
  // An error object has none of the chunk's keys, so it binds without complaint to an empty chunk.
  // Parsing the payload a second time is therefore kept to empty chunks, and ordinary ones pay
  // nothing for it.
  if (chunk.carries_nothing()) {
    if (auto message = error_object_message(**payload)) {
      return base::err(llama_stream_error(LK::StreamErrorObject, endpoint_, std::move(*message)));
    }
  }
  return std::optional<LlamaCppStreamChunk>(std::move(chunk));
}

MlxLmStreamHandle::MlxLmStreamHandle(std::string endpoint, DelegatedHttpResponse body)
    : endpoint_(std::move(endpoint)), reader_(std::move(body), /*multi_line_data=*/false) {}

base::Result<std::optional<MlxLmStreamUpdate>, MlxLmBackendError> MlxLmStreamHandle::next_chunk() {
  auto payload = reader_.next_payload();
  if (!payload.ok()) return base::err(mlx_stream_error(MK::SseRead, endpoint_, std::move(payload).error()));
  if (!*payload) return std::optional<MlxLmStreamUpdate>{};
  auto parsed = parse_mlx_lm_stream_chunk(**payload);
  if (!parsed.ok()) return base::err(mlx_stream_error(MK::InvalidStreamChunk, endpoint_, std::move(parsed).error()));
  // The outer result is fine but holds no update. Returning it as it is would tell the caller that
  // the stream had ended.
  if (!*parsed) return base::err(mlx_stream_error(MK::MissingStreamChoice, endpoint_));
  return std::move(parsed).value();
}

// ---- opening -----------------------------------------------------------------------------

base::Result<LlamaCppStreamStart, EngineSessionError> start_llama_cpp_stream_prevalidated(
    const EngineSessionConfig& config, const RuntimeReport& runtime, const GenerateRequest& request) {
  // Has to come first, because the server lookup below dereferences this optional.
  if (!config.llama_backend) return base::err(EngineSessionError::missing_llama_cpp_config(config.selected_backend));
  if (runtime.selected_backend != SelectedBackend::LlamaCpp) {
    LlamaCppBackendError e;
    e.kind = LK::BackendConfigMismatch;
    e.selected_backend = SelectedBackend::LlamaCpp;
    e.resolved_backend = runtime.selected_backend;
    return base::err(EngineSessionError(std::move(e)));
  }
  // The backend setting is a variant, and streaming needs the alternative that names a server; any
  // other is answered with StreamingNotSupported.
  const auto* server = std::get_if<LlamaCppServerConfig>(&*config.llama_backend);
  if (!server) {
    LlamaCppBackendError e;
    e.kind = LK::StreamingNotSupported;
    e.selected_backend = SelectedBackend::LlamaCpp;
    return base::err(EngineSessionError(std::move(e)));
  }
  ZO_TRY(LlamaCppPrompt prompt, choose_llama_cpp_prompt(request));
  std::string endpoint = server->base_url + std::string(LlamaCppCompletionRequest::kPath);
  ZO_TRY(
      DelegatedHttpResponse sent,
      send_json_post_request(endpoint, LlamaCppCompletionRequest{llama_cpp_completion_request(prompt, request, true)},
                             "text/event-stream", server->timeouts));
  // The endpoint is moved only now, after the request has used it. The false selects the
  // completion format, which also turns on the removal of the leading space.
  return LlamaCppStreamStart{LlamaCppStreamHandle(std::move(endpoint), std::move(sent), false), runtime,
                             config.selected_backend};
}

namespace mlx_lm {

// The backend is checked first, then the prompt, and the request goes out only after both. The
// handle takes over the open response and keeps the endpoint for later errors.
base::Result<MlxLmStreamHandle, MlxLmBackendError> start_streaming_generate(SelectedBackend resolved_backend,
                                                                            const MlxLmConfig& config,
                                                                            const GenerateRequest& request) {
  if (resolved_backend != SelectedBackend::MlxLmDelegated) {
    MlxLmBackendError e;
    e.kind = MK::BackendConfigMismatch;
    e.configured_backend = SelectedBackend::MlxLmDelegated;
    e.resolved_backend = resolved_backend;
    return base::err(std::move(e));
  }
  std::string endpoint = config.base_url + std::string(MlxLmCompletionRequest::kPath);
  // Tokens are checked before text, so a request with both is refused instead of silently losing
  // its tokens. These two errors leave the endpoint empty, as nothing has been sent.
  if (!request.input_tokens.empty()) return base::err(mlx_stream_error(MK::UnsupportedTokenPrompt, {}));
  // Tests for presence, not length: an empty text that was set goes to the server.
  if (!request.input_text) return base::err(mlx_stream_error(MK::MissingInputText, {}));
  ZO_TRY(DelegatedHttpResponse sent,
         send_json_post_request(endpoint, MlxLmCompletionRequest{mlx_lm_completion_request(request, true)},
                                "text/event-stream", config.timeouts));
  return MlxLmStreamHandle(std::move(endpoint), std::move(sent));
}

}  // namespace mlx_lm

}  // namespace zo::sdk
