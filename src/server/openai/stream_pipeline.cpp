/*
 * Pulls events from a source in a loop and hands them to one driver object, which turns token ids
 * or text into JSON chunks and writes them to the sink. Text from steps and from the closing
 * response passes through the same stages: decoding, reasoning split, tool-call scan, stop scan,
 * send. Stages may hold back a tail that could be the start of a tag or a stop, so the response
 * handler must flush them in that same order before the finish chunk. A false result travels back
 * up to the loop and ends the stream; by then any error event or end marker still due has been
 * sent.
 */
#include "server/openai/stream_pipeline.h"

#include <exception>
#include <limits>

#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "server/openai/channel_filter.h"
#include "server/openai/chat_response.h"
#include "server/openai/incremental_decoder.h"
#include "server/openai/responses.h"

namespace zo::server::openai {
namespace {

using base::saturate_u32;
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
// Only Unicode white space (line breaks, spaces, U+3000 and the like): nothing visible.
bool is_blank(std::string_view s) { return base::trim_unicode_white_space(s).empty(); }

// The longest end of `text` (shorter than `tag`) that is a beginning of `tag`.
size_t partial_tag_suffix(std::string_view text, std::string_view tag) {
  // A complete tag is left to the caller's find(), so the search starts one byte short of it. For
  // "a</thi" and "</think>", length 6 fails and length 5 matches, so the caller holds back "</thi"
  // and may send "a".
  for (size_t len = std::min(text.size(), tag.size() - 1); len > 0; --len) {
    if (text.substr(text.size() - len) == tag.substr(0, len)) return len;
  }
  return 0;
}

ApiError engine_error(std::string message) { return api_error(500, "engine_error", std::move(message)); }

template <class Chunk>
bool send_serialized(SseEventSink& sink, const Chunk& chunk) {
  // Declared outside the try so that the send stays outside it too: only an exception from
  // write_json is reported as a serialisation failure.
  std::string data;
  try {
    data = write_json(chunk);
  } catch (const std::exception& e) {
    send_stream_error(sink, engine_error(std::string("failed to serialize OpenAI stream chunk: ") + e.what()));
    return false;
  }
  return sink.send({}, std::move(data));
}

template <class Chunk>
bool send_serialized_async(SseEventSink& sink, const Chunk& chunk) {
  std::string data;
  try {
    data = write_json(chunk);
  } catch (const std::exception& e) {
    std::string envelope;
    // Building the envelope can throw as well, and the inner try keeps that from escaping the
    // handler. The literal fallback needs no escaping.
    try {
      envelope =
          api_error_envelope_json(engine_error(std::string("failed to serialize OpenAI stream chunk: ") + e.what()));
    } catch (const std::exception&) {
      envelope = R"({"error":{"code":"server_error","message":"failed to serialize OpenAI stream chunk"}})";
    }
    sink.send("error", std::move(envelope));
    return false;
  }
  return sink.send({}, std::move(data));
}

// "<think>" ... "</think>" splitting over a stream of texts; phases only move forward.
struct ThinkSplitter {
  // kAwaitOpen lasts while the input is only white space or a beginning of the opening tag;
  // kAnswer passes text through untouched, later tags included.
  enum class Phase { kAwaitOpen, kReasoning, kAnswer };
  Phase phase = Phase::kAwaitOpen;
  // Text taken in but not yet given out. While awaiting the opening tag it is the whole input so
  // far; in reasoning it is at most a partial closing tag after each push; in the answer phase it
  // is empty.
  std::string pending;

  struct Parts {
    std::string reasoning;
    std::string answer;
  };

  // One push can yield both parts. Given "<th", "ink>a</thi", "nk>b": the first yields nothing,
  // the second drops the opening tag, gives reasoning "a" and holds "</thi", and the third
  // completes the closing tag and gives answer "b".
  Parts push(std::string_view text) {
    Parts out;
    if (phase == Phase::kAnswer) {
      out.answer = text;
      return out;
    }
    pending += text;
    if (phase == Phase::kAwaitOpen) {
      // A byte offset, not a character count: U+3000 and a line break before the tag make it 4.
      const size_t lead = base::skip_unicode_white_space(pending, 0);
      std::string_view trimmed = std::string_view(pending).substr(lead);
      // White space alone does not settle whether a tag follows, so it stays pending. If the
      // stream ends here, on_response sends it as answer text.
      if (trimmed.empty()) return out;
      if (trimmed.starts_with(kThinkOpen)) {
        out.answer = pending.substr(0, lead);
        // Removes the white space along with the tag. `trimmed` views this same string, so it must
        // not be read after the erase.
        pending.erase(0, lead + kThinkOpen.size());
      } else if (kThinkOpen.starts_with(trimmed)) {
        return out;
      }
      // Without the opening tag the output is reasoning from its first byte.
      phase = Phase::kReasoning;
    }
    if (size_t close = pending.find(kThinkClose); close != std::string::npos) {
      out.reasoning = pending.substr(0, close);
      // Appends rather than assigns, since `answer` may already have the white space that stood
      // before an opening tag in this same push.
      out.answer += pending.substr(close + kThinkClose.size());
      pending.clear();
      phase = Phase::kAnswer;
      return out;
    }
    // The tail that may still grow into the closing tag stays behind; sending it would show part
    // of the tag as reasoning.
    const size_t hold = partial_tag_suffix(pending, kThinkClose);
    out.reasoning = pending.substr(0, pending.size() - hold);
    pending.erase(0, pending.size() - hold);
    return out;
  }
};

// DeepSeek with thinking off: the answer ends at the first "</think>".
struct DeepSeekCleanup {
  bool closed = false;
  std::string pending;

  std::string push(std::string_view text) {
    // Later text is discarded, not stored, so a long tail after the tag costs no memory.
    if (closed) return {};
    pending += text;
    if (size_t close = pending.find(kThinkClose); close != std::string::npos) {
      std::string answer = pending.substr(0, close);
      pending.clear();
      closed = true;
      return answer;
    }
    // As in ThinkSplitter, a partial tag waits for the next push. If the tag never completes,
    // on_response sends the held bytes as answer text.
    const size_t hold = partial_tag_suffix(pending, kThinkClose);
    std::string answer = pending.substr(0, pending.size() - hold);
    pending.erase(0, pending.size() - hold);
    return answer;
  }
};

// The state of one stream. on_step may run many times; on_response finishes the decoders and
// scanners, so it comes last. The sink is held by reference and must outlive the driver.
class OpenAiStreamDriver {
 public:
  OpenAiStreamDriver(StreamOptions& options, OpenAiStreamPipeline pipeline, SseEventSink& sink)
      : sink_(sink), pipeline_(std::move(pipeline)), is_chat_(options.is_chat) {
    if (options.tokenizer) {
      decoder_.emplace(*options.tokenizer);
      if (is_chat_) filter_ = ChatChannelStreamFilter::from_tokenizer(*options.tokenizer);
    }
    // Completion streams drop the mode, so "<think>" in them is plain text and reasoning chunks,
    // which exist only in the chat format, are never built.
    mode_ = is_chat_ ? options.reasoning_mode : std::nullopt;
    if (mode_ == StreamReasoningMode::kGemma4ThoughtChannel) {
      if (!options.tokenizer) {
        // The thought channel is told apart by token ids, so without a tokenizer the text takes
        // the plain content path.
        mode_.reset();
      } else {
        // Reasoning gets its own decoder so that an unfinished character in one channel cannot mix
        // with bytes of the other.
        reasoning_decoder_.emplace(*options.tokenizer);
        if (filter_ && filter_->is_gemma4()) filter_->set_keep_reasoning();
      }
    }
    // Skips the wait for an opening tag: text is reasoning at once, and a "<think>" in it is
    // passed on as ordinary reasoning.
    if (mode_ == StreamReasoningMode::kDeepSeekReasoningSplit) think_.phase = ThinkSplitter::Phase::kReasoning;
  }

  // Keeps the latest counts for the usage chunk that follows a client stop. An event without a
  // cached count leaves the earlier one in place.
  void set_counts(const StreamCounts& c) {
    prompt_ = c.prompt_len;
    completion_ = c.output_len;
    if (c.cached) cached_ = c.cached;
  }

  // False ends the stream.
  bool on_step(const StreamStepEvent& step) {
    set_counts(step.counts);
    const uint64_t id = step.request_id;
    const std::string& model = step.model_id;
    std::optional<std::string> text;
    // Delivered text takes precedence: the step's token ids are then neither filtered nor decoded.
    if (step.delta_text) {
      text = step.delta_text;
    } else if (is_chat_ && filter_) {
      std::vector<uint32_t> kept = filter_->filter(step.delta_tokens);
      if (!kept.empty() && decoder_) {
        if (!map_stream_decode_result(decoder_->push(kept), text)) return false;
      }
    } else if (!step.delta_tokens.empty() && decoder_) {
      if (!map_stream_decode_result(decoder_->push(step.delta_tokens), text)) return false;
    }
    // Runs before the check for empty text, because a step may carry reasoning only. When one step
    // closes the channel and begins the answer, this also puts the reasoning first.
    if (!emit_gemma4_reasoning(id, model)) return false;
    if (!text || text->empty()) return true;
    // Blank text does not count as visible, so an answer that sits wholly in the thought channel
    // still gets its fallback content at the end, even after a stray line break.
    if (filter_ && filter_->is_gemma4() && !is_blank(*text)) filter_->set_visible_content();
    return route_text(id, model, *text);
  }

  // False ends the stream.
  bool on_response(const StreamResponseEvent& ev) {
    const uint64_t id = ev.request_id;
    const GenerateResponse& r = ev.response;
    const std::string& model = r.model_id;
    if (r.error) {
      // A failed generation: finishing it with a final chunk would report the failure as a
      // normal end of partial output, so the stream ends with the engine's error event instead.
      send_stream_error(sink_, generation_failed_error(r));
      return false;
    }
    // Tokens the filter still has must reach the reasoning decoder before its finish() below.
    if (!emit_gemma4_reasoning(id, model)) return false;
    if (mode_ == StreamReasoningMode::kGemma4ThoughtChannel) {
      std::optional<std::string> rest;
      // The dereference relies on the constructor, which keeps this mode only when it has created
      // the reasoning decoder.
      if (!map_stream_decode_result(reasoning_decoder_->finish(), rest, /*reasoning=*/true)) return false;
      if (rest && !rest->empty() && !emit_reasoning_chunk(id, model, *rest)) return false;
    } else if (filter_ && decoder_) {
      if (auto fallback = filter_->take_fallback_text(*decoder_)) {
        // The fallback is already answer text, so it skips the reasoning split but still passes
        // the tool and stop scanners.
        if (!process_text(id, model, *fallback)) return false;
      }
    }
    if (decoder_) {
      std::optional<std::string> rest;
      if (!map_stream_decode_result(decoder_->finish(), rest)) return false;
      // The decoder's last bytes go through the reasoning split like every other decoded text:
      // inside reasoning they are reasoning, and sent straight as content they would be shown as
      // answer text, ahead of the reasoning still held for the closing tag.
      if (rest && !rest->empty() && !route_text(id, model, *rest)) return false;
    }
    // Must follow the decoder's finish, whose last text can add to `pending`. With "why</th" the
    // step has sent "why", and "</th", now known not to be a tag, goes out here as reasoning. Text
    // held while still awaiting the opening tag goes out as answer.
    if (mode_ == StreamReasoningMode::kThinkTagSplit || mode_ == StreamReasoningMode::kDeepSeekReasoningSplit) {
      std::string pending = std::exchange(think_.pending, {});
      const bool reasoning = think_.phase == ThinkSplitter::Phase::kReasoning;
      think_.phase = ThinkSplitter::Phase::kAnswer;
      if (!pending.empty()) {
        if (reasoning ? !emit_reasoning_chunk(id, model, pending) : !process_text(id, model, pending)) return false;
      }
    } else if (mode_ == StreamReasoningMode::kDeepSeekNonThinking && !cleanup_.closed) {
      std::string pending = std::exchange(cleanup_.pending, {});
      if (!pending.empty() && !process_text(id, model, pending)) return false;
    }
    // Comes after all text has been appended and before the stop scanner is emptied, since the
    // events released here can feed that scanner.
    if (pipeline_.tool_scanner) {
      std::vector<ToolScanEvent> events = pipeline_.tool_scanner->finish();
      if (!emit_tool_events(id, model, std::move(events))) return false;
    }
    // No more text can complete a stop, so the held beginning of one is ordinary content. After a
    // match it is not sent.
    if (pipeline_.stop_scanner && !pipeline_.stop_scanner->stopped()) {
      std::string held = pipeline_.stop_scanner->take_pending();
      if (!held.empty() && !send_content_chunk(id, model, held)) return false;
    }
    bool sent;
    // A sent call decides the finish reason, whatever reason the engine gave.
    if (tool_calls_sent_ > 0) {
      sent = send_chat_chunk(chat_tool_calls_final_chunk(id, model));
    } else if (is_chat_) {
      sent = send_chat_chunk(chat_final_chunk_with_finish_reason(id, model, openai_finish_reason(r.finish_reason)));
    } else {
      sent = send_chunk(completion_final_chunk(id, model, r.finish_reason));
    }
    if (!sent) return false;
    // Uses the response's own figures, not the counts gathered from steps; when they yield no
    // usage, the chunk is left out.
    if (pipeline_.include_usage) {
      if (auto usage = generate_response_usage(r)) {
        if (!send_chunk(stream_usage_chunk(id, model, is_chat_, *usage))) return false;
      }
    }
    // True sends no end marker: the loop writes it once the source reports its end.
    return true;
  }

 private:
  template <class Chunk>
  bool send_chunk(const Chunk& chunk) {
    return send_openai_stream_chunk(sink_, chunk);
  }

  // The first chunk of the choice carries the role even when it has no content (a stream that
  // stops or ends before any text): clients assemble the message from it and refuse a choice
  // whose role never came.
  bool send_chat_chunk(OpenAiChatCompletionChunk chunk) {
    if (!chunk.choices.empty() && !chunk.choices[0].delta.role) chunk.choices[0].delta.role = take_role();
    return send_chunk(chunk);
  }

  // A decoder result: true with the text, or an error event and false.
  bool map_stream_decode_result(IncrementalDecoder::DecodeResult result, std::optional<std::string>& text,
                                bool reasoning = false) {
    if (!result.ok()) {
      send_stream_error(sink_,
                        engine_error(std::string(reasoning ? "failed to decode native MLX reasoning stream tokens: "
                                                           : "failed to decode native MLX OpenAI stream tokens: ") +
                                     result.error().to_string()));
      return false;
    }
    text = std::move(result).value();
    return true;
  }

  // Empty output from a splitter counts as success, because it may only be holding text back.
  // Gemma 4 text goes straight on, its reasoning having been separated at token level.
  bool route_text(uint64_t id, const std::string& model, const std::string& text) {
    if (!mode_ || mode_ == StreamReasoningMode::kGemma4ThoughtChannel) return process_text(id, model, text);
    if (mode_ == StreamReasoningMode::kDeepSeekNonThinking) {
      std::string answer = cleanup_.push(text);
      return answer.empty() || process_text(id, model, answer);
    }
    ThinkSplitter::Parts parts = think_.push(text);
    // Reasoning goes first, as it came before the closing tag that started the answer.
    if (!parts.reasoning.empty() && !emit_reasoning_chunk(id, model, parts.reasoning)) return false;
    return parts.answer.empty() || process_text(id, model, parts.answer);
  }

  bool emit_gemma4_reasoning(uint64_t id, const std::string& model) {
    if (mode_ != StreamReasoningMode::kGemma4ThoughtChannel || !filter_ || !filter_->is_gemma4()) return true;
    std::vector<uint32_t> tokens = filter_->take_reasoning_tokens();
    if (tokens.empty()) return true;
    std::optional<std::string> text;
    if (!map_stream_decode_result(reasoning_decoder_->push(tokens), text, /*reasoning=*/true)) return false;
    // Reasoning goes out as the thought channel's tokens arrive.
    return text->empty() || emit_reasoning_chunk(id, model, *text);
  }

  bool process_text(uint64_t id, const std::string& model, const std::string& text) {
    if (!pipeline_.tool_scanner) return emit_content(id, model, text);
    // Passing false leaves a possible start of a call in the scanner; on_response releases the
    // rest through finish().
    pipeline_.tool_scanner->append(text);
    return emit_tool_events(id, model, pipeline_.tool_scanner->drain_events(false));
  }

  bool emit_tool_events(uint64_t id, const std::string& model, std::vector<ToolScanEvent> events) {
    bool has_call = false;
    // The whole batch is examined before anything is sent, so one call in it lifts the stop
    // sequences for all of its text, including text ahead of the call.
    for (const ToolScanEvent& ev : events) has_call = has_call || ev.call.has_value();
    if (has_call && pipeline_.stop_scanner) {
      // Once a call went out, stop sequences no longer apply; text the stop scanner held goes first.
      std::string held = pipeline_.stop_scanner->take_pending();
      pipeline_.stop_scanner.reset();
      if (!held.empty() && !send_content_chunk(id, model, held)) return false;
    }
    for (ToolScanEvent& ev : events) {
      // An event without text must hold a call, which is dereferenced below without a check.
      if (ev.text) {
        if (!emit_content(id, model, *ev.text)) return false;
        continue;
      }
      OpenAiToolCallDelta delta;
      delta.index = tool_calls_sent_;
      delta.id = ev.call->id;
      delta.type = ev.call->type;
      delta.function = OpenAiFunctionCallDelta{ev.call->function.name, ev.call->function.arguments};
      // A call can be the first thing sent, so the role is taken here; with the role settled,
      // plain send_chunk is enough.
      OpenAiChatCompletionChunk chunk = chat_delta_chunk(id, model, take_role(), std::nullopt);
      chunk.choices[0].delta.tool_calls = std::vector<OpenAiToolCallDelta>{std::move(delta)};
      if (!send_chunk(chunk)) return false;
      // Raised only after a successful send. The count is both the next call's index, from 0, and
      // the sign that the stream must finish with tool calls.
      ++tool_calls_sent_;
    }
    return true;
  }

  bool emit_content(uint64_t id, const std::string& model, const std::string& text) {
    if (!pipeline_.stop_scanner) return text.empty() || send_content_chunk(id, model, text);
    // The scanner returns only text that can no longer belong to a stop. For the stop "END", "abc
    // E" gives "abc " and keeps "E"; a following "ND" completes the match.
    StopSequenceScanner::Push push = pipeline_.stop_scanner->push(text);
    // A stop ends the stream only when the tool scanner holds nothing. With "a END <tool_" the
    // tail may open a call, so the stream goes on; the next text, "x", empties the buffer and ends
    // it.
    const bool counts = push.stopped && (!pipeline_.tool_scanner || pipeline_.tool_scanner->buffer().empty());
    if (!push.text.empty() && !send_content_chunk(id, model, push.text)) return false;
    if (!counts) return true;
    const bool sent = is_chat_ ? send_chat_chunk(chat_final_chunk_with_finish_reason(id, model, "stop"))
                               : send_chunk(completion_final_chunk(id, model, GenerateFinishReason::kStop));
    // The end marker follows only if the sends before it succeeded. The result is false either
    // way, so the loop does not send a second one.
    if (sent && send_stream_usage_from_counts(id, model)) sink_.send({}, std::string(kSseDone));
    return false;
  }

  bool send_stream_usage_from_counts(uint64_t id, const std::string& model) {
    // The qualifier is needed: unqualified, the name would find this member and not the free
    // function.
    return openai::send_stream_usage_from_counts(sink_, id, model, is_chat_, pipeline_.include_usage, prompt_,
                                                 completion_, cached_);
  }

  // Yields the role once per stream and marks it as sent at that moment, so call it only while
  // building a chunk that is about to go out.
  std::optional<std::string> take_role() {
    if (role_sent_) return std::nullopt;
    role_sent_ = true;
    return "assistant";
  }

  bool send_content_chunk(uint64_t id, const std::string& model, const std::string& text) {
    if (is_chat_) return send_chunk(chat_delta_chunk(id, model, take_role(), text));
    // Without a finish reason the final-chunk builder serves as the frame for an ordinary text
    // chunk; completions carry no role.
    OpenAiCompletionChunk chunk = completion_final_chunk(id, model, std::nullopt);
    chunk.choices[0].text = text;
    return send_chunk(chunk);
  }

  bool emit_reasoning_chunk(uint64_t id, const std::string& model, const std::string& text) {
    OpenAiChatCompletionChunk chunk = chat_delta_chunk(id, model, take_role(), std::nullopt);
    chunk.choices[0].delta.reasoning_content = text;
    return send_chunk(chunk);
  }

  SseEventSink& sink_;
  OpenAiStreamPipeline pipeline_;
  bool is_chat_;
  std::optional<StreamReasoningMode> mode_;
  std::optional<IncrementalDecoder> decoder_;
  std::optional<IncrementalDecoder> reasoning_decoder_;
  std::optional<ChatChannelStreamFilter> filter_;
  ThinkSplitter think_;
  DeepSeekCleanup cleanup_;
  // Empty until a request or step event arrives; while either is empty, a client stop sends no
  // usage chunk.
  std::optional<uint32_t> prompt_, completion_;
  std::optional<uint64_t> cached_;
  bool role_sent_ = false;
  uint32_t tool_calls_sent_ = 0;
};

}  // namespace

// Written by hand with a fixed key order. The variable strings go through write_string, which
// escapes them: bad "x" becomes bad \"x\".
std::string api_error_envelope_json(const ApiError& error) {
  std::string out = "{\"error\":{\"type\":";
  base::json::write_string(out, error.type());
  out += ",\"code\":";
  base::json::write_string(out, error.code);
  out += ",\"param\":null,\"message\":";
  base::json::write_string(out, error.message);
  out += "}}";
  return out;
}

bool send_stream_error(SseEventSink& sink, const ApiError& error) {
  // The short circuit skips the end marker when the error event could not be delivered.
  return sink.send("error", api_error_envelope_json(error)) && sink.send({}, std::string(kSseDone));
}

bool send_openai_stream_chunk(SseEventSink& sink, const OpenAiChatCompletionChunk& chunk) {
  return send_serialized(sink, chunk);
}
bool send_openai_stream_chunk(SseEventSink& sink, const OpenAiCompletionChunk& chunk) {
  return send_serialized(sink, chunk);
}
bool send_openai_stream_chunk(SseEventSink& sink, const OpenAiStreamUsageChunk& chunk) {
  return send_serialized(sink, chunk);
}

bool send_openai_chunk_async(SseEventSink& sink, const OpenAiChatCompletionChunk& chunk) {
  return send_serialized_async(sink, chunk);
}
bool send_openai_chunk_async(SseEventSink& sink, const OpenAiStreamUsageChunk& chunk) {
  return send_serialized_async(sink, chunk);
}

bool send_stream_usage_from_counts(SseEventSink& sink, uint64_t request_id, const std::string& model, bool is_chat,
                                   bool include_usage, std::optional<uint32_t> prompt_tokens,
                                   std::optional<uint32_t> completion_tokens, std::optional<uint64_t> cached_tokens) {
  // Only an absent count suppresses the chunk; a count of 0 is still reported.
  if (!include_usage || !prompt_tokens || !completion_tokens) return true;
  OpenAiUsage usage;
  usage.prompt_tokens = *prompt_tokens;
  usage.completion_tokens = *completion_tokens;
  // Widened before the addition: 4000000000 + 400000000 is 4400000000, which is clamped to
  // 4294967295, where a 32-bit sum would wrap to 105032704.
  usage.total_tokens = saturate_u32(static_cast<uint64_t>(*prompt_tokens) + *completion_tokens);
  if (cached_tokens && *cached_tokens > 0) {
    usage.prompt_tokens_details = OpenAiPromptTokensDetails{saturate_u32(*cached_tokens)};
  }
  return send_openai_stream_chunk(sink, stream_usage_chunk(request_id, model, is_chat, usage));
}

void stream_openai_request(StreamOptions options, OpenAiStreamPipeline pipeline, StreamEventSource& source,
                           SseEventSink& sink) {
  // The driver reads `options` by reference in its constructor and takes over the pipeline, which
  // must not be used here afterwards.
  OpenAiStreamDriver driver(options, std::move(pipeline), sink);
  while (true) {
    // Checked before each blocking read, so a flag raised during next() takes effect only after
    // the event it returns has been handled. A null pointer means the stream cannot be cancelled
    // this way.
    if (options.cancelled && options.cancelled->load(std::memory_order_acquire)) {
      ZO_DEBUG("zo_engine_server::openai", "stream cancelled: client disconnected");
      return;
    }
    std::optional<StreamEvent> event = source.next();
    if (!event) {
      // Also the normal ending: after a successful response the loop comes round once more and
      // finds the source finished.
      sink.send({}, std::string(kSseDone));
      return;
    }
    if (auto* error = std::get_if<StreamErrorEvent>(&*event)) {
      send_stream_error(sink, error->error);
      return;
    }
    if (auto* request = std::get_if<StreamRequestEvent>(&*event)) {
      // Only records the counts; nothing is sent, so the role still waits for the first real
      // chunk.
      driver.set_counts(request->counts);
      continue;
    }
    if (auto* step = std::get_if<StreamStepEvent>(&*event)) {
      if (!driver.on_step(*step)) return;
      continue;
    }
    // The response is the one alternative left. A new event type needs its own branch above, or
    // std::get throws here.
    if (!driver.on_response(std::get<StreamResponseEvent>(*event))) return;
  }
}

}  // namespace zo::server::openai
