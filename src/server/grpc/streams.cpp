/*
 * Turns a generation request into a gRPC stream: it admits the request, opens the engine stream,
 * pulls items from it and writes them out as protobuf messages. build_grpc_stream_state picks
 * between a delegated stream, opened on the blocking pool, and one started on the model's worker.
 * NativeEventPull then yields items until the stream closes, a time limit passes or the call is
 * cancelled. The drive functions loop over such a source and a send callback; for text streams
 * each delta is decoded if needed, scanned for client stops and then sent. A driver returns OK
 * when its source simply runs dry, so a limit that ended the stream is found in the pull's
 * limit_status_, not in the driver's result.
 */
#include "server/grpc/streams.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <utility>
#include <variant>
#include <vector>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "server/meta/capabilities.h"
#include "server/state/owned_stream.h"
#include "server/state/served_model.h"

namespace zo::server::grpc {
namespace {

constexpr const char* kGrpcStreamLogTarget = "zo_engine_server::grpc";

::grpc::Status internal_status(std::string message) {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, std::move(message));
}

// Builds both text chunks and the closing one: text chunks carry an empty finish reason, the
// closing chunk an empty text. Request 7 gets the id "cmpl-7" in each of its chunks.
proto::CompletionChunk completion_chunk(std::uint64_t request_id, const std::string& model_id, std::string text,
                                        std::string finish_reason) {
  proto::CompletionChunk chunk;
  chunk.set_id("cmpl-" + std::to_string(request_id));
  chunk.set_object("text_completion.chunk");
  chunk.set_created(unix_now_secs());
  chunk.set_model(model_id);
  proto::CompletionChoice* choice = chunk.add_choices();
  choice->set_index(0);
  choice->set_text(std::move(text));
  choice->set_finish_reason(std::move(finish_reason));
  return chunk;
}

// Holds back from `text` what may begin one of the context's client stops, or cuts it before a
// stop reached; true when one was (the stream then ends with finish reason "stop").
bool cut_at_client_stop(TextStreamContext& context, std::string& text) {
  // Without client stops the text passes through untouched, and nothing is held back that would
  // need flushing later.
  if (!context.stops) return false;
  // The scanner keeps state between pushes, so a stop split over several deltas is still found.
  // With the stop "END", pushing "EN" leaves the text empty and returns false; pushing "D" next
  // leaves it empty again but returns true. Callers must therefore test the text and the result
  // separately.
  openai::StopSequenceScanner::Push pushed = context.stops->push(text);
  text = std::move(pushed.text);
  return pushed.stopped;
}

}  // namespace

// An unset, zero or negative setting leaves the matching limit at its default in StreamLimits, so
// zero does not mean "expire at once".
StreamLimits grpc_stream_limits(const state::ServerLimits& limits) {
  StreamLimits out;
  if (limits.stream_idle_timeout && limits.stream_idle_timeout->count() > 0)
    out.idle_timeout = *limits.stream_idle_timeout;
  if (limits.stream_max_duration && limits.stream_max_duration->count() > 0)
    out.max_duration = *limits.stream_max_duration;
  return out;
}

std::optional<generation::StreamItem> NativeEventPull::operator()() {
  using Clock = std::chrono::steady_clock;
  // The idle clock restarts with each call, so it measures the wait for one item and leaves out
  // the time the driver spends sending. The maximum duration counts from start_ and spans the
  // whole stream.
  const Clock::time_point idle_since = Clock::now();
  while (true) {
    const Clock::time_point now = Clock::now();
    const bool over_max = limits_.max_duration && now - start_ >= *limits_.max_duration;
    const bool idle = limits_.idle_timeout && now - idle_since >= *limits_.idle_timeout;
    // When both limits have passed, the message names the maximum duration.
    if (over_max || idle) {
      limit_status_ = ::grpc::Status(
          ::grpc::StatusCode::DEADLINE_EXCEEDED,
          over_max ? "stream exceeded the configured maximum duration" : "stream exceeded the configured idle timeout");
    }
    // limit_status_ stays set, so a further call also ends here without reading. A cancelled call
    // ends the stream the same way but records no status.
    if (limit_status_ || watch_.cancelled()) {
      // The worker reads the flag at its next upkeep and cancels the request there.
      receiver_.receiver_dropped_flag()->store(true, std::memory_order_release);
      return std::nullopt;
    }
    // The wait is cut into slices because a cancelled call does not wake the receiver; it is
    // noticed when the loop comes round. The earliest deadline wins: with a 100 ms interval and 30
    // ms left before the idle limit, the wait ends after 30 ms.
    Clock::time_point wake = now + kCallWatchInterval;
    if (limits_.max_duration) wake = std::min(wake, start_ + *limits_.max_duration);
    if (limits_.idle_timeout) wake = std::min(wake, idle_since + *limits_.idle_timeout);
    bool timed_out = false;
    std::optional<generation::StreamItem> item = receiver_.recv_until(wake, timed_out);
    // A timeout is not the end of the stream: go round again to test the limits and the watch. An
    // empty item without a timeout means the channel has closed.
    if (timed_out) continue;
    // A reading task that crashed closed the channel without the terminal item; its record is
    // in place by then.
    if (failure_) failure_->throw_if_recorded(item);
    return item;
  }
}

::grpc::Status monitor_grpc_stream_task(std::string_view label, const std::function<::grpc::Status()>& produce) {
  // Runs produce and turns an exception leaving it into an INTERNAL status, including the one
  // NativeEventPull raises for a crashed reading task. A status that produce returns normally
  // passes through unlogged.
  std::string what;
  try {
    return produce();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  ZO_ERROR(kGrpcStreamLogTarget, "gRPC stream task failed task={} error={}", label, what);
  return internal_status(fmt::format("{} task failed: {}", label, what));
}

GrpcResult<StreamStateSource> build_grpc_stream_state(const state::AppState& app, const state::LiveState& live,
                                                      sdk::GenerateRequest request, const CallWatch& watch) {
  ZO_TRY_WITH(state::AdmittedRequest admitted, app.admit_request(live), admission_status);
  const std::uint64_t request_id = admitted.request_id;
  // The permit has to follow the work: the delegated branch moves it whole into the job, the
  // native branch hands its leases to the service.
  state::AdmissionPermit permit = std::move(admitted.permit);
  if (meta::is_delegated(live)) {
    // The worker cannot step a delegated stream: it runs over the model's stateless context, and
    // opening it (the backend's answer to the request) runs as a job of the blocking pool.
    // A crash of the task reading it is reported by the call (monitor_grpc_stream_task).
    auto failure = std::make_shared<state::OwnedStreamFailure>();
    using Opened = base::Result<generation::NativeEventReceiver, state::OwnedStreamError>;
    // The job owns everything it uses, by copy, move or shared pointer, because the wait below can
    // give up and return while the job is still running. A reference to a local here would then
    // dangle.
    std::future<Opened> job = base::default_blocking_pool().submit(
        [live, request = std::move(request), request_id, permit = std::move(permit), failure]() mutable -> Opened {
          return state::start_owned_stream(live, std::move(request), request_id, std::move(permit), failure);
        });
    if (::grpc::Status waited = wait_under_watch(job, watch); !waited.ok()) return base::err(std::move(waited));
    std::optional<Opened> started;
    try {
      // get() rethrows what the job threw, which becomes an INTERNAL status here. The optional
      // lets the result outlive the try block.
      started.emplace(job.get());
    } catch (const std::exception& e) {
      return base::err(internal_status(e.what()));
    }
    // An engine session error keeps its own status mapping; otherwise the failure text is reported
    // as INTERNAL.
    if (!started->ok()) {
      const state::OwnedStreamError& error = started->error();
      if (error.session) return base::err(session_error_status(*error.session));
      return base::err(internal_status(error.task_failure));
    }
    // The failure record travels with the receiver so that the reader can tell a crash from a
    // normal end of the stream.
    return StreamStateSource{std::move(*started).value(), std::move(failure)};
  }
  // A native model without a running worker: the worker-gone answer.
  if (!live.service) {
    return base::err(generation_service_status(
        generation::GenerationServiceError::of(generation::GenerationServiceError::Kind::Unavailable)));
  }
  ZO_TRY_WITH(auto started, live.service->start_stream(std::move(request), std::move(permit.leases), request_id),
              generation_service_status);
  // There is no separate reading task to watch on this path, hence the null failure record;
  // NativeEventPull checks for null before using it.
  return StreamStateSource{std::move(started), nullptr};
}

GrpcResult<std::optional<tokenizer::EngineTokenizer>> native_grpc_stream_tokenizer(const state::LiveState& live) {
  // An empty optional is a success, not an error: the text drivers then run without a decoder and
  // take their text from delta_text alone.
  if (meta::is_delegated(live)) return std::optional<tokenizer::EngineTokenizer>();
  const state::TokenizerHandle tok = state::served_tokenizer(live);
  if (!tok) {
    return base::err(internal_status("native MLX gRPC streaming requires mlx_model_artifacts_dir with tokenizer.json"));
  }
  if (!tok->ok()) {
    return base::err(
        internal_status("failed to load tokenizer for native MLX gRPC stream decode: " + tok->error().to_string()));
  }
  return std::optional<tokenizer::EngineTokenizer>(tok->value());
}

GrpcResult<std::optional<std::string>> grpc_stream_delta_text(const std::optional<std::string>& delta_text,
                                                              std::span<const std::uint32_t> delta_tokens,
                                                              openai::IncrementalDecoder* decoder) {
  // Text supplied by the engine wins over the tokens, which are then not pushed into the decoder.
  // No value means there was nothing to decode, while an empty string can come from either source;
  // callers skip both.
  if (delta_text) return std::optional<std::string>(*delta_text);
  if (delta_tokens.empty() || decoder == nullptr) return std::optional<std::string>();
  // The decoder carries state from one push to the next, so deltas must arrive in stream order,
  // each one once.
  auto text = decoder->push(delta_tokens);
  if (!text.ok()) {
    return base::err(internal_status("failed to decode native MLX gRPC stream tokens: " + text.error().to_string()));
  }
  return std::optional<std::string>(std::move(text).value());
}

proto::ChatCompletionChunk chat_delta_chunk_proto(std::uint64_t request_id, std::string model_id, std::string role,
                                                  std::string content) {
  proto::ChatCompletionChunk chunk;
  chunk.set_id("chatcmpl-" + std::to_string(request_id));
  chunk.set_object("chat.completion.chunk");
  chunk.set_created(unix_now_secs());
  chunk.set_model(std::move(model_id));
  proto::ChatChoice* choice = chunk.add_choices();
  choice->set_index(0);
  choice->mutable_message()->set_role(std::move(role));
  choice->mutable_message()->set_content(std::move(content));
  return chunk;
}

TextStreamContext text_stream_context(std::string model_id, std::optional<tokenizer::EngineTokenizer> tokenizer,
                                      bool chat) {
  TextStreamContext context;
  context.model_id = std::move(model_id);
  if (tokenizer) {
    // The filter has to be built first, since the next statement moves the tokenizer into the
    // decoder.
    if (chat) context.filter = openai::ChatChannelStreamFilter::from_tokenizer(*tokenizer);
    context.decoder.emplace(std::move(*tokenizer));
  }
  return context;
}

::grpc::Status drive_grpc_generate_stream(const NextItem& next, const SendItem<proto::GenerateStreamEvent>& send) {
  while (std::optional<generation::StreamItem> item = next()) {
    // An error item ends the stream with its mapped status; messages already sent stand.
    if (auto* error = std::get_if<sdk::EngineSessionError>(&*item)) return session_error_status(*error);
    auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    proto::GenerateStreamEvent out;
    if (auto* request = std::get_if<sdk::GenerateStreamRequestEvent>(&event)) {
      out.set_event("request");
      *out.mutable_request() = sdk_request_report_to_proto(request->request);
    } else if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
      out.set_event("step");
      proto::GenerateStepEvent* s = out.mutable_step();
      *s->mutable_request() = sdk_request_report_to_proto(step->request);
      *s->mutable_step() = sdk_step_report_to_proto(step->step);
      // Token ids go out unfiltered and undecoded here, and client stops are not applied; that
      // happens in the two text drivers.
      s->mutable_delta_tokens()->Add(step->delta_tokens.begin(), step->delta_tokens.end());
      if (step->delta_text) s->set_delta_text(std::move(*step->delta_text));
    } else {
      out.set_event("response");
      *out.mutable_response() = sdk_response_to_proto(std::move(std::get<sdk::GenerateResponse>(event)));
    }
    // A false from send means no more can be written, so the driver quits with OK rather than
    // reporting an error.
    if (!send(std::move(out))) return ::grpc::Status::OK;
  }
  return ::grpc::Status::OK;
}

::grpc::Status drive_grpc_completion_stream(const NextItem& next, TextStreamContext& context,
                                            const SendItem<proto::CompletionChunk>& send) {
  // Points into the context, which must stay in place for the whole loop. Null makes steps without
  // delta_text produce nothing.
  openai::IncrementalDecoder* decoder = context.decoder ? &*context.decoder : nullptr;
  while (std::optional<generation::StreamItem> item = next()) {
    if (auto* error = std::get_if<sdk::EngineSessionError>(&*item)) return session_error_status(*error);
    auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
      auto text = grpc_stream_delta_text(step->delta_text, step->delta_tokens, decoder);
      if (!text.ok()) return std::move(text).error();
      if (!*text || (*text)->empty()) continue;
      const std::uint64_t request_id = step->request.request_id;
      const bool stopped = cut_at_client_stop(context, **text);
      // Text before the stop still goes out, and an empty remainder is skipped without missing the
      // stop check below.
      if (!(*text)->empty() && !send(completion_chunk(request_id, context.model_id, std::move(**text), ""))) {
        return ::grpc::Status::OK;
      }
      // Ending here drops the engine stream, which cancels the request on the worker.
      if (stopped) {
        (void)send(completion_chunk(request_id, context.model_id, "", "stop"));
        return ::grpc::Status::OK;
      }
    } else if (auto* response = std::get_if<sdk::GenerateResponse>(&event)) {
      // Text held back as a possible stop turned out to be ordinary output, so it is released
      // before the closing chunk. With the stop "END" and output finishing in "EN", the client
      // gets "EN" first and then the finish reason.
      if (context.stops && !context.stops->pending().empty() &&
          !send(completion_chunk(response->request_id, context.model_id, context.stops->take_pending(), ""))) {
        return ::grpc::Status::OK;
      }
      if (!send(completion_chunk(response->request_id, context.model_id, "",
                                 finish_reason_text(response->finish_reason)))) {
        return ::grpc::Status::OK;
      }
    }
  }
  return ::grpc::Status::OK;
}

::grpc::Status drive_grpc_chat_stream(const NextItem& next, TextStreamContext& context,
                                      const SendItem<proto::ChatCompletionChunk>& send) {
  openai::IncrementalDecoder* decoder = context.decoder ? &*context.decoder : nullptr;
  bool role_sent = false;
  auto send_delta = [&](std::uint64_t request_id, std::string content) {
    // The first delta carries the role "assistant" and later ones an empty role.
    if (!send(chat_delta_chunk_proto(request_id, context.model_id, role_sent ? "" : "assistant", std::move(content)))) {
      return false;
    }
    role_sent = true;
    return true;
  };
  // The last chunk of a stream a client stop ended: like every final chunk, empty role and content.
  auto send_stop = [&](std::uint64_t request_id) {
    proto::ChatCompletionChunk last = chat_delta_chunk_proto(request_id, context.model_id, "", "");
    last.mutable_choices(0)->set_finish_reason("stop");
    (void)send(std::move(last));
  };
  while (std::optional<generation::StreamItem> item = next()) {
    if (auto* error = std::get_if<sdk::EngineSessionError>(&*item)) return session_error_status(*error);
    auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
      // Declared outside the branch because ids may view it until the text is decoded.
      std::vector<std::uint32_t> kept;
      std::span<const std::uint32_t> ids = step->delta_tokens;
      // The filter works on token ids, so a step that brings its own text bypasses it.
      if (context.filter && !step->delta_text) {
        kept = context.filter->filter(step->delta_tokens);
        if (kept.empty()) continue;
        ids = kept;
      }
      auto text = grpc_stream_delta_text(step->delta_text, ids, decoder);
      if (!text.ok()) return std::move(text).error();
      if (!*text || (*text)->empty()) continue;
      // Marked before the stop scan, so text the scanner holds back entirely still counts as
      // visible content when the fallback is asked for at the end.
      if (context.filter) context.filter->set_visible_content();
      const std::uint64_t request_id = step->request.request_id;
      const bool stopped = cut_at_client_stop(context, **text);
      if (!(*text)->empty() && !send_delta(request_id, std::move(**text))) return ::grpc::Status::OK;
      // Ending here drops the engine stream, which cancels the request on the worker.
      if (stopped) {
        send_stop(request_id);
        return ::grpc::Status::OK;
      }
    } else if (auto* response = std::get_if<sdk::GenerateResponse>(&event)) {
      std::string tail;
      if (decoder && context.filter) {
        // Asked for once the response arrives, when the filter has seen all the steps. It needs
        // the same decoder that the deltas went through.
        std::optional<std::string> fallback = context.filter->take_fallback_text(*decoder);
        if (fallback) tail = std::move(*fallback);
      }
      // The fallback text is subject to client stops too, and joins whatever the scanner still
      // holds from earlier deltas.
      const bool stopped = cut_at_client_stop(context, tail);
      // Pending text follows what the scan released, which keeps the order: with the stop "END", a
      // tail "abE" comes back as "ab" and regains its "E" here. After a stop nothing is added,
      // since output ends before it.
      if (context.stops && !stopped) tail += context.stops->take_pending();
      if (!tail.empty() && !send_delta(response->request_id, std::move(tail))) return ::grpc::Status::OK;
      if (stopped) {
        send_stop(response->request_id);
        return ::grpc::Status::OK;
      }
      proto::ChatCompletionChunk last = chat_delta_chunk_proto(response->request_id, context.model_id, "", "");
      last.mutable_choices(0)->set_finish_reason(finish_reason_text(response->finish_reason));
      if (!send(std::move(last))) return ::grpc::Status::OK;
    }
  }
  return ::grpc::Status::OK;
}

}  // namespace zo::server::grpc
