#include "server/openai/buffered_tool_stream.h"

#include "server/openai/stream_pipeline.h"

namespace zo::server::openai {

base::Result<std::vector<std::string>, ApiError> buffered_tool_stream_events(const OpenAiChatCompletionResponse& record,
                                                                             uint64_t request_id, bool include_usage) {
  if (record.choices.empty())
    return base::err(api_error(500, "server_error", "OpenAI chat response did not contain a choice"));
  const OpenAiChatCompletionChoice& choice = record.choices[0];
  const std::string& model = record.model;
  std::vector<std::string> events;
  bool role_sent = false;
  auto role = [&role_sent]() -> std::optional<std::string> {
    if (role_sent) return std::nullopt;
    role_sent = true;
    return "assistant";
  };
  // The replay is the answer's content and its calls; the separated reasoning is not replayed.
  const bool has_content = !choice.message.content.empty();
  if (has_content) events.push_back(write_json(chat_delta_chunk(request_id, model, role(), choice.message.content)));
  const bool has_calls = choice.message.tool_calls && !choice.message.tool_calls->empty();
  if (has_calls) {
    OpenAiChatCompletionChunk chunk = chat_delta_chunk(request_id, model, role(), std::nullopt);
    std::vector<OpenAiToolCallDelta> deltas;
    for (const OpenAiToolCall& call : *choice.message.tool_calls) {
      OpenAiToolCallDelta d;
      d.index = static_cast<uint32_t>(deltas.size());
      d.id = call.id;
      d.type = call.type;
      d.function = OpenAiFunctionCallDelta{call.function.name, call.function.arguments};
      deltas.push_back(std::move(d));
    }
    chunk.choices[0].delta.tool_calls = std::move(deltas);
    events.push_back(write_json(chunk));
  }
  if (!has_content && !has_calls) {
    events.push_back(write_json(chat_delta_chunk(request_id, model, role(), "")));
  }
  events.push_back(choice.finish_reason == std::optional<std::string>("tool_calls")
                       ? write_json(chat_tool_calls_final_chunk(request_id, model))
                       : write_json(chat_final_chunk_with_finish_reason(request_id, model, choice.finish_reason)));
  if (include_usage && record.usage)
    events.push_back(write_json(stream_usage_chunk(request_id, model, true, *record.usage)));
  events.emplace_back(kSseDone);
  return events;
}

}  // namespace zo::server::openai
