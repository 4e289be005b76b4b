/*
 * Feeds engine events through channel filter, incremental decoder and stop scanner, and writes
 * what comes out as JSON lines. `stream_ollama_native` checks the tokenizer and starts the engine
 * stream, then `ollama_stream_response` hands a producer to the blocking pool and returns the
 * reply while that producer still runs. The producer and the HTTP body share only the bounded line
 * queue and its close signals. Once the reply is returned its status is fixed, so later failures
 * can only appear as lines. The chunk builders are plain functions that depend on nothing but
 * their arguments and the clock.
 */
#include "server/ollama/ndjson.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "http/sse.h"
#include "http/stream.h"
#include "server/meta/capabilities.h"
#include "server/openai/channel_filter.h"
#include "server/openai/client_stops.h"
#include "server/openai/incremental_decoder.h"
#include "server/openai/responses.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/text_generation.h"
#include "server/state/owned_stream.h"
#include "server/state/served_model.h"
#include "server/state/session_errors.h"

namespace zo::server::ollama {
namespace {

// The bound gives back-pressure: with the queue full, the producer blocks in send and reads no
// further engine events until the client catches up.
constexpr size_t kLineQueueCapacity = 128;

// Sorting here means the order of `set` calls in the builders below never reaches the client. The
// streamed and the whole replies both go through it, so they share one format.
std::string sorted_line(const Value& object) {
  return http::ndjson_line(base::json::write(object, base::json::WriteOptions{.sort_keys = true}));
}

// Puts `object` on the queue as one compact JSON line, blocking while the queue is full (so only
// from a blocking-pool thread). True tells the producer to stop: the object could not be written
// as JSON (nothing is sent) or the client is gone.
bool send_ollama_ndjson_line(http::StreamSender& tx, const Value& object) {
  std::string line;
  try {
    line = sorted_line(object);
  } catch (const std::exception&) {
    return true;
  }
  // The sense flips here: the sender answers true for a queued line, while this function answers
  // true for "stop". `OllamaStreamProducer::send` flips it back.
  return !tx.send(std::move(line));
}

Value chat_message(std::string_view content) {
  Value m = Value::object();
  m.set("content", Value(content));
  m.set("role", Value("assistant"));
  return m;
}

Value error_line(std::string_view text) {
  Value o = Value::object();
  o.set("error", Value(text));
  return o;
}

// What the generate and chat final lines have in common; the caller adds its own empty `response`
// or `message` and then the reason. The record's text is left out because the delta lines have
// already carried it.
Value final_fields(const OllamaGenerateResponse& record) {
  Value o = Value::object();
  o.set("model", Value(record.model));
  o.set("created_at", Value(record.created_at));
  o.set("done", Value(true));
  o.set("total_duration", Value(record.total_duration));
  o.set("load_duration", Value(record.load_duration));
  o.set("prompt_eval_count", Value(record.prompt_eval_count));
  o.set("prompt_eval_duration", Value(record.prompt_eval_duration));
  o.set("eval_count", Value(record.eval_count));
  o.set("eval_duration", Value(record.eval_duration));
  return o;
}

// The producer of one native stream: engine events in, NDJSON lines out.
class OllamaStreamProducer {
 public:
  // The tokenizer is copied into `decoder_`, not moved, because the body still needs it to build
  // the filter. An absent filter or scanner means that stage is skipped, not that text is blocked.
  OllamaStreamProducer(generation::NativeEventReceiver rx, std::shared_ptr<state::OwnedStreamFailure> failure,
                       tokenizer::EngineTokenizer tokenizer, std::vector<std::string> stops, bool generate,
                       http::StreamSender tx)
      : rx_(std::move(rx)), failure_(std::move(failure)), decoder_(tokenizer), generate_(generate), tx_(std::move(tx)) {
    if (!generate_) filter_ = openai::ChatChannelStreamFilter::from_tokenizer(tokenizer);
    if (!stops.empty()) scanner_.emplace(std::move(stops));
  }

  // Runs once, to the end of the stream. Every return either follows a last line or means that
  // nothing more can be sent; an exception leaves through here to the catch in
  // `ollama_stream_response`.
  void run() {
    auto cancelled = tx_.cancel_flag();
    while (true) {
      // Looked at before each fetch, because steps whose tokens are all hidden send nothing and so
      // would never learn from a failed send that the client is gone.
      if (cancelled->load(std::memory_order_acquire)) {
        ZO_DEBUG("zo_engine_server::ollama", "Ollama stream cancelled: client disconnected");
        return;
      }
      std::optional<generation::StreamItem> item = rx_.recv();
      // The reading task of a delegated stream that crashed closes the channel without the
      // terminal item, its failure recorded by then: that crash is this stream task's failure.
      if (failure_) failure_->throw_if_recorded(item);
      // This comes after the recorded-failure check, so a crash is reported with its own message
      // and this general one is left for a channel that closed without a recorded cause.
      if (!item) {
        send(error_line("generation stream ended before a terminal frame"));
        return;
      }
      if (auto* error = std::get_if<sdk::EngineSessionError>(&*item)) {
        send(error_line(state::map_session_error(*error).body.error.message));
        return;
      }
      auto& event = std::get<sdk::GenerateStreamEvent>(*item);
      if (std::holds_alternative<sdk::GenerateStreamRequestEvent>(event)) continue;
      if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
        if (!on_step(*step)) return;
        continue;
      }
      // The request and step events were dealt with above, so the event must now hold the finished
      // response; its content is moved out, as the event is not used again.
      on_final(openai_routes::from_sdk_response(std::move(std::get<sdk::GenerateResponse>(event))));
      return;
    }
  }

 private:
  // False once the stream has ended (a stop, a failure or a gone client).
  bool on_step(const sdk::GenerateStreamStepEvent& step) {
    std::string text;
    if (step.delta_text) {
      // Delegated streams carry their text; it is taken as it is.
      text = *step.delta_text;
    } else {
      // Copied because the step is const and the filter replaces the list with the ids that may be
      // shown.
      std::vector<uint32_t> ids = step.delta_tokens;
      if (filter_) ids = filter_->filter(ids);
      // A step made up only of hidden tokens is normal: return true to keep reading, and leave the
      // decoder untouched.
      if (ids.empty()) return true;
      auto decoded = decoder_.push(ids);
      if (!decoded.ok()) {
        send(error_line("failed to decode native MLX Ollama stream tokens: " + decoded.error().to_string()));
        return false;
      }
      text = std::move(decoded).value();
    }
    if (text.empty()) return true;
    // Told before the stop scanner runs, so text the scanner holds back still counts as visible.
    // Delegated text counts too.
    if (filter_) filter_->set_visible_content();
    return show(step.request.model_id, text);
  }

  // Sends the part of `text` the stop scanner lets through; false when the stream ended.
  bool show(const std::string& model_id, std::string_view text) {
    // Without a scanner this initial value stands: the whole text passes and nothing has stopped.
    openai::StopSequenceScanner::Push pushed{std::string(text), false};
    if (scanner_) pushed = scanner_->push(text);
    // Text released together with a stop goes out first as a normal delta, and the stop line
    // follows it. An empty release sends no line.
    if (!pushed.text.empty() && !send(ollama_native_delta_chunk(generate_, model_id, pushed.text))) return false;
    if (pushed.stopped) {
      send(ollama_native_stop_final_chunk(generate_, model_id));
      return false;
    }
    return true;
  }

  // The order matters: error first, then the fallback text, then what the scanner still holds, and
  // the final line last.
  void on_final(const openai::GenerateResponse& result) {
    // A failed generation ends the stream with its error, as the whole reply answers it, not
    // with a done line that reads as a normal end.
    if (result.error) {
      send(error_line(openai::generation_failed_error(result).message));
      return;
    }
    if (filter_) {
      // The fallback goes through `show`, so client stop strings apply to it as well; if one
      // matches there, the stop line has ended the stream and no final line may follow.
      if (std::optional<std::string> fallback = filter_->take_fallback_text(decoder_); fallback && !fallback->empty()) {
        if (!show(result.model_id, *fallback)) return;
      }
    }
    // No more text can arrive to complete a stop string, so the held part is ordinary output now.
    // This must come after the fallback, which may itself leave text in the scanner.
    if (scanner_ && !scanner_->stopped()) {
      std::string held = scanner_->take_pending();
      if (!held.empty() && !send(ollama_native_delta_chunk(generate_, result.model_id, held))) return;
    }
    const OllamaGenerateResponse record = ollama_generate_response_from_generate(result);
    send(generate_ ? ollama_generate_final_chunk(record) : ollama_chat_final_chunk(record));
  }

  // False when the producer must stop (client gone, line not writable).
  bool send(const Value& line) { return !send_ollama_ndjson_line(tx_, line); }

  generation::NativeEventReceiver rx_;
  std::shared_ptr<state::OwnedStreamFailure> failure_;
  openai::IncrementalDecoder decoder_;
  // Empty in generate mode, where every token id is decoded.
  std::optional<openai::ChatChannelStreamFilter> filter_;
  std::optional<openai::StopSequenceScanner> scanner_;
  bool generate_;
  http::StreamSender tx_;
};

}  // namespace

// For example 1709210096 is day 19782 and second 45296. Then z = 739250, era = 5, doe = 8765, yoe
// = 23, doy = 365 and mp = 11, which gives day 29, month 2 and year 23 + 2000 + 1; the result is
// 2024-02-29T12:34:56Z.
std::string rfc3339_from_unix_secs(uint64_t secs) {
  // Days to the proleptic Gregorian calendar, eras of 400 years counted from March.
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const uint64_t sod = secs % 86400;
  // Moves day 0 from 1970-01-01 to 0000-03-01. As `secs` is unsigned, z is never negative and
  // plain division gives the right era.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
  // era, 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, which puts the leap day at the very end of the year; any five
  // months from March or August on span 153 days.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the extra 1.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<unsigned long long>(sod / 3600),
                static_cast<unsigned long long>(sod / 60 % 60), static_cast<unsigned long long>(sod % 60));
  return buf;
}

std::string rfc3339_now() { return rfc3339_from_unix_secs(state::unix_now_secs()); }

Value ollama_native_delta_chunk(bool generate, std::string_view model_id, std::string_view text) {
  Value o = Value::object();
  o.set("model", Value(model_id));
  o.set("created_at", Value(rfc3339_now()));
  o.set("done", Value(false));
  if (generate) {
    o.set("response", Value(text));
  } else {
    o.set("message", chat_message(text));
  }
  return o;
}

// Sent before the engine's finished response has been read, so it has no counts or durations,
// unlike the normal final lines.
Value ollama_native_stop_final_chunk(bool generate, std::string_view model_id) {
  Value o = Value::object();
  o.set("model", Value(model_id));
  o.set("created_at", Value(rfc3339_now()));
  o.set("done", Value(true));
  o.set("done_reason", Value("stop"));
  if (generate) {
    o.set("response", Value(""));
  } else {
    o.set("message", chat_message(""));
  }
  return o;
}

// Without a reason the key is left out altogether, not written as null.
Value with_done_reason(Value value, const std::optional<std::string>& reason) {
  if (reason && value.is_object()) value.set("done_reason", Value(*reason));
  return value;
}

Value ollama_generate_final_chunk(const OllamaGenerateResponse& record) {
  Value o = final_fields(record);
  o.set("response", Value(""));
  return with_done_reason(std::move(o), record.done_reason);
}

Value ollama_chat_final_chunk(const OllamaGenerateResponse& record) {
  Value o = final_fields(record);
  o.set("message", chat_message(""));
  return with_done_reason(std::move(o), record.done_reason);
}

// Does not look at `result.error`; `on_final` handles that before calling. A finish reason other
// than the two below leaves `done_reason` unset.
OllamaGenerateResponse ollama_generate_response_from_generate(const openai::GenerateResponse& result) {
  OllamaGenerateResponse r;
  r.model = result.model_id;
  r.created_at = rfc3339_now();
  r.response = result.output_text.value_or("");
  r.done = true;
  if (result.finish_reason == openai::GenerateFinishReason::kStop) {
    r.done_reason = "stop";
  } else if (result.finish_reason == openai::GenerateFinishReason::kMaxOutputTokens) {
    r.done_reason = "length";
  }
  // Only a missing count falls back to the list: no count with 12 prompt ids gives 12, but an
  // explicit 0 stays 0.
  r.prompt_eval_count = result.prompt_token_count.value_or(static_cast<uint32_t>(result.prompt_tokens.size()));
  r.eval_count = result.output_token_count.value_or(static_cast<uint32_t>(result.output_tokens.size()));
  return r;
}

http::Response ollama_ndjson_response(const std::vector<Value>& lines) {
  std::string body;
  // Each piece already ends in its newline, so plain joining is enough; an empty list gives an
  // empty body.
  for (const Value& line : lines) body += sorted_line(line);
  http::Response res = http::Response::json(200, std::move(body));
  res.headers.set("content-type", "application/x-ndjson");
  return res;
}

base::Result<http::Response, state::ErrorReply> stream_ollama_native(const state::AppState& state,
                                                                     const state::LiveState& live,
                                                                     openai::GenerateRequest request,
                                                                     std::vector<std::string> stop_strings,
                                                                     bool generate) {
  auto server_error = [](std::string message) {
    return state::error_response(500, "server_error", std::move(message));
  };
  // The tokenizer is checked before the engine stream is built, so a model without a usable one is
  // refused before any generation starts.
  const state::TokenizerHandle tok = state::served_tokenizer(live);
  if (!tok) {
    return base::err(server_error("native MLX Ollama streaming requires mlx_model_artifacts_dir with tokenizer.json"));
  }
  if (!tok->ok()) {
    return base::err(
        server_error("failed to load tokenizer for native MLX Ollama stream decode: " + tok->error().to_string()));
  }
  // A delegated stream's reading task hands its failure to this stream, whose task reports it.
  auto failure = meta::is_delegated(live) ? std::make_shared<state::OwnedStreamFailure>() : nullptr;
  ZO_TRY(generation::NativeEventReceiver rx,
         openai_routes::build_stream_state(state, live, std::move(request), generate ? "/api/generate" : "/api/chat",
                                           failure));
  return ollama_stream_response(std::move(rx), std::move(failure), tok->value(), std::move(stop_strings), generate);
}

http::Response ollama_stream_response(generation::NativeEventReceiver rx,
                                      std::shared_ptr<state::OwnedStreamFailure> failure,
                                      tokenizer::EngineTokenizer tokenizer, std::vector<std::string> stop_strings,
                                      bool generate) {
  http::Stream channel = http::make_stream(kLineQueueCapacity);
  // Disconnect watcher: a closed body cancels the request even while the producer waits for the
  // engine's next event.
  channel.sender.on_close([dropped = rx.receiver_dropped_flag()] { dropped->store(true, std::memory_order_release); });
  // `rx` is moved away here, which is why its dropped flag had to be taken above. The producer
  // gets a copy of the sender; the task below keeps the other, so it can still write an error line
  // after the producer has thrown.
  auto producer = std::make_shared<OllamaStreamProducer>(std::move(rx), std::move(failure), std::move(tokenizer),
                                                         std::move(stop_strings), generate, channel.sender);
  // Join watcher: a producer that fails ends the stream with its failure.
  base::default_blocking_pool().submit([producer, tx = std::move(channel.sender)]() mutable {
    try {
      producer->run();
    } catch (const std::exception& e) {
      ZO_ERROR("zo_engine_server::ollama", "Ollama stream task failed error={}", e.what());
      (void)send_ollama_ndjson_line(tx, error_line(std::string("generation stream task failed: ") + e.what()));
    }
    // Gives up the task's hold on the producer now, without waiting for the pool to destroy the
    // callable.
    producer.reset();
  });
  return http::ndjson_response(std::move(channel.receiver));
}

}  // namespace zo::server::ollama
