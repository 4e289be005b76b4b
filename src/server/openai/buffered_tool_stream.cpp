/*
 * Turns a finished chat record into the chunk sequence of a streamed answer. The replay writes to
 * a sink chunk by chunk, and the events function runs the same replay into a sink that collects
 * the strings. The role goes on whichever chunk comes first, and a chunk send that returns false
 * stops the sequence but still counts as success.
 */
#include "server/openai/buffered_tool_stream.h"

#include "server/openai/stream_pipeline.h"

namespace zo::server::openai {
namespace {

// Keeps the data of every event in order.
class CollectingSink final : public SseEventSink {
 public:
  // Holds a reference, so the vector must outlive the sink.
  explicit CollectingSink(std::vector<std::string>& out) : out_(out) {}
  bool send(std::string_view, std::string data) override {
    out_.push_back(std::move(data));
    return true;
  }

 private:
  std::vector<std::string>& out_;
};

}  // namespace

base::Result<void, ApiError> replay_buffered_tool_stream(const OpenAiChatCompletionResponse& record,
                                                         uint64_t request_id, bool include_usage, SseEventSink& sink) {
  // Checked before the first send, so a refusal leaves the sink untouched.
  if (record.choices.empty())
    return base::err(api_error(500, "server_error", "OpenAI chat response did not contain a choice"));
  const OpenAiChatCompletionChoice& choice = record.choices[0];
  const std::string& model = record.model;
  bool role_sent = false;
  // Gives the role once: the first call returns "assistant", later calls nothing. With content and
  // calls the content chunk takes it; with calls alone the calls chunk does.
  auto role = [&role_sent]() -> std::optional<std::string> {
    if (role_sent) return std::nullopt;
    role_sent = true;
    return "assistant";
  };
  // A send that fails ends the replay: the client has gone, or an error event went out.
  // The replay is the answer's content and its calls; the separated reasoning is not replayed.
  const bool has_content = !choice.message.content.empty();
  if (has_content &&
      !send_openai_chunk_async(sink, chat_delta_chunk(request_id, model, role(), choice.message.content)))
    return {};
  // A list that is present but empty counts as no calls.
  const bool has_calls = choice.message.tool_calls && !choice.message.tool_calls->empty();
  if (has_calls) {
    OpenAiChatCompletionChunk chunk = chat_delta_chunk(request_id, model, role(), std::nullopt);
    std::vector<OpenAiToolCallDelta> deltas;
    for (const OpenAiToolCall& call : *choice.message.tool_calls) {
      OpenAiToolCallDelta d;
      // The size before the push is the call's position: 0 for the first, 1 for the second.
      d.index = static_cast<uint32_t>(deltas.size());
      d.id = call.id;
      d.type = call.type;
      d.function = OpenAiFunctionCallDelta{call.function.name, call.function.arguments};
      deltas.push_back(std::move(d));
    }
    chunk.choices[0].delta.tool_calls = std::move(deltas);
    if (!send_openai_chunk_async(sink, chunk)) return {};
  }
  if (!has_content && !has_calls && !send_openai_chunk_async(sink, chat_delta_chunk(request_id, model, role(), "")))
    return {};
  // The record's finish reason decides here, not has_calls; an absent reason compares unequal and
  // takes the second branch.
  const bool final_sent =
      choice.finish_reason == std::optional<std::string>("tool_calls")
          ? send_openai_chunk_async(sink, chat_tool_calls_final_chunk(request_id, model))
          : send_openai_chunk_async(sink, chat_final_chunk_with_finish_reason(request_id, model, choice.finish_reason));
  if (!final_sent) return {};
  if (include_usage && record.usage &&
      !send_openai_chunk_async(sink, stream_usage_chunk(request_id, model, true, *record.usage)))
    return {};
  // The result is ignored because nothing follows.
  sink.send({}, std::string(kSseDone));
  return {};
}

base::Result<std::vector<std::string>, ApiError> buffered_tool_stream_events(const OpenAiChatCompletionResponse& record,
                                                                             uint64_t request_id, bool include_usage) {
  std::vector<std::string> events;
  CollectingSink sink(events);
  ZO_RETURN_IF_ERROR(replay_buffered_tool_stream(record, request_id, include_usage, sink));
  return events;
}

}  // namespace zo::server::openai
