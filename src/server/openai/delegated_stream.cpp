/*
 * Runs one loop that reads chunks from the source and writes them to the sink, with the final
 * chunk as the turning point: before it content is forwarded, after it only token counts are
 * collected. Any failed send ends the loop without further output, since the client is gone.
 */
#include "server/openai/delegated_stream.h"

#include "base/log.h"
#include "server/openai/responses.h"

namespace zo::server::openai {

bool DelegatedChunkSource::send_final_chunk(SseEventSink& sink, uint64_t request_id, const std::string& model,
                                            const DelegatedStreamChunk* finishing, std::optional<std::string> role) {
  OpenAiChatCompletionChunk chunk =
      chat_final_chunk_with_finish_reason(request_id, model, finishing ? finishing->finish_reason : std::nullopt);
  if (role && !chunk.choices.empty()) chunk.choices[0].delta.role = std::move(role);
  return send_openai_stream_chunk(sink, chunk);
}

void drive_delegated_chat_stream(DelegatedChunkSource& source, SseEventSink& sink, const std::atomic<bool>& cancelled,
                                 uint64_t request_id, const std::string& model, bool include_usage) {
  bool role_sent = false;
  bool final_sent = false;
  std::optional<uint32_t> prompt, completion, cached;
  auto send = [&](const auto& chunk) { return send_openai_stream_chunk(sink, chunk); };
  // The first chunk of the choice carries the role, also a final chunk of a stream that sent no
  // content: clients reject a choice whose role never came.
  auto send_final = [&](const DelegatedStreamChunk* finishing) {
    std::optional<std::string> role;
    if (!role_sent) role = "assistant";
    // Set before the send and whatever its result, because a failed final send ends the stream
    // anyway.
    role_sent = true;
    return source.send_final_chunk(sink, request_id, model, finishing, std::move(role));
  };
  // Sends the usage chunk when asked and both counts are known; true when nothing failed.
  auto send_usage = [&] {
    return send_stream_usage_from_counts(sink, request_id, model, /*is_chat=*/true, include_usage, prompt, completion,
                                         cached);
  };
  while (!cancelled.load(std::memory_order_acquire)) {
    auto next = source.next();
    if (!next.ok()) {
      send_stream_error(sink, next.error());
      return;
    }
    // The server closed. If it never sent a finishing chunk, a final one without a finish reason
    // is sent now; otherwise the loop was only waiting for counts. The `&&` chain keeps "[DONE]"
    // from following a failed send.
    if (!*next) {
      if ((final_sent || send_final(nullptr)) && send_usage()) sink.send({}, std::string(kSseDone));
      return;
    }
    DelegatedStreamChunk& chunk = **next;
    // A count is replaced only when the chunk has one, so a later chunk without counts does not
    // erase an earlier report.
    if (chunk.prompt_tokens) prompt = chunk.prompt_tokens;
    if (chunk.completion_tokens) completion = chunk.completion_tokens;
    if (chunk.cached_tokens) cached = chunk.cached_tokens;
    if (!final_sent) {
      if (!chunk.content.empty()) {
        if (!send(chat_delta_chunk(request_id, model,
                                   role_sent ? std::nullopt : std::optional<std::string>("assistant"),
                                   std::move(chunk.content)))) {
          return;
        }
        role_sent = true;
      }
      // A finishing chunk may carry content too; that went out just above as an ordinary delta,
      // before the final chunk.
      if (!chunk.ends) continue;
      if (!send_final(&chunk)) return;
    }
    // Reached by the finishing chunk and each one after it. A finish without counts followed by a
    // chunk with 5 and 2 therefore loops once more, then sends usage and ends.
    if (!include_usage || (prompt && completion)) {
      if (send_usage()) sink.send({}, std::string(kSseDone));
      return;
    }
    final_sent = true;
  }
  ZO_DEBUG("zo_engine_server::openai", "stream cancelled: client disconnected");
}

}  // namespace zo::server::openai
