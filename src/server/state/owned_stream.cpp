/*
 * Runs generation requests on the shared blocking pool, as a stream or as one whole response. For
 * a stream, start_owned_stream waits while a pool task opens the source, then read_owned_stream
 * starts a second task that moves items from the source into a bounded channel, whose receiver
 * goes to the caller. A whole response is a single task, which run_delegated_generate waits for.
 * The admission permit travels with the work and not with the caller: it sits in the stream's
 * source or in the task.
 */
#include "server/state/owned_stream.h"

#include <atomic>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "base/blocking_pool.h"
#include "base/channel.h"
#include "base/log.h"
#include "sdk/delegated_stream_state.h"
#include "server/state/session_errors.h"

namespace zo::server::state {
namespace {

constexpr const char* kOwnedStreamLogTarget = "zo_engine_server::generation::streaming";

// As many items as a worker's stream buffers: a consumer that falls behind holds the reading
// task at its next send.
constexpr std::size_t kOwnedStreamChannelCapacity = 512;

// An error becomes an item of its own, so the consumer gets it through the same channel as the
// events. No item at all means the stream has ended.
std::optional<generation::StreamItem> as_item(sdk::SessionResult<std::optional<sdk::GenerateStreamEvent>> next) {
  if (!next.ok()) return generation::StreamItem{std::move(next).error()};
  if (!next.value()) return std::nullopt;
  return generation::StreamItem{std::move(*std::move(next).value())};
}

bool is_terminal(const generation::StreamItem& item) {
  // Has to come first: std::get below throws when the item holds an error and not an event.
  if (std::holds_alternative<sdk::EngineSessionError>(item)) return true;
  return std::holds_alternative<sdk::GenerateResponse>(std::get<sdk::GenerateStreamEvent>(item));
}

// The reading task: items of `next` into the channel until the terminal one, the end of the
// stream, or the consumer's departure. `next` (which holds the source, and with it the permit)
// goes before the channel closes. A failure of the task is handed to `failure` when the consumer
// gave one (it reports the failure itself), else logged here.
void pump_owned_stream(OwnedStreamReader next, base::Sender<generation::StreamItem> tx,
                       std::shared_ptr<std::atomic<bool>> dropped, std::shared_ptr<OwnedStreamFailure> failure) {
  auto failed = [&](std::string what) {
    // The channel closes without a terminal item: the receiver reports the stream as ended
    // without a response, after the failure's record is in place.
    if (failure) {
      failure->record(std::move(what));
    } else {
      ZO_ERROR(kOwnedStreamLogTarget, "delegated stream task failed: {}", what);
    }
  };
  try {
    // Departure shows either in the flag shared with the receiver or in the closed channel. Both
    // are checked before each read, so no further event is produced for a consumer known to be
    // gone.
    while (!dropped->load(std::memory_order_acquire) && !tx.is_closed()) {
      std::optional<generation::StreamItem> item = next();
      if (!item) break;
      if (is_terminal(*item)) {
        // Lets go of the source and its permit before the consumer can see the last item, so a
        // consumer that reacts with a new request does not compete with its own finished one.
        next = nullptr;
        (void)tx.send(std::move(*item));
        return;
      }
      if (!tx.send(std::move(*item)).ok()) break;
    }
    // The loop also ends when the source runs out, so departure is tested again before it is
    // logged.
    if (dropped->load(std::memory_order_acquire) || tx.is_closed()) {
      ZO_DEBUG(kOwnedStreamLogTarget, "stream cancelled: client disconnected");
    }
  } catch (const std::exception& e) {
    next = nullptr;
    failed(e.what());
  } catch (...) {
    next = nullptr;
    failed("unknown failure");
  }
  // Done by hand so that the release does not depend on the order in which the parameters are
  // destroyed; `tx` still keeps the channel open here.
  next = nullptr;
}

}  // namespace

std::optional<generation::StreamItem> OwnedStreamSource::next() {
  // A stream opened through a session must be continued by that same session. Without one, the
  // kind of `state` selects the reader, and a kind that has none yields an error item, which
  // pump_owned_stream treats as terminal.
  if (session) return as_item(session->next_stream_event(state));
  if (auto* llama = std::get_if<sdk::LlamaCppGenerateStreamState>(&state)) {
    return as_item(sdk::next_llama_cpp_stream_event(*llama, context->config.selected_backend));
  }
  if (auto* mlx_lm = std::get_if<sdk::MlxLmGenerateStreamState>(&state)) {
    return as_item(sdk::next_mlx_lm_stream_event(*mlx_lm));
  }
  return generation::StreamItem{sdk::EngineSessionError::native_stateless_stream(context->config.selected_backend)};
}

ErrorReply owned_stream_error_reply(const OwnedStreamError& error) {
  // When `session` is set the engine itself returned the error; otherwise the pool task threw, and
  // task_failure holds the text.
  if (error.session) return map_session_error(*error.session);
  return map_blocking_task_error(error.task_failure);
}

base::Result<std::shared_ptr<OwnedStreamSource>, OwnedStreamError> open_owned_stream(const LiveState& live,
                                                                                     sdk::GenerateRequest request,
                                                                                     std::uint64_t request_id,
                                                                                     AdmissionPermit permit) {
  std::shared_ptr<const sdk::StatelessGenerateContext> context = stateless_context_of(live);
  using Opened = base::Result<std::shared_ptr<OwnedStreamSource>, sdk::EngineSessionError>;
  std::future<Opened> job = base::default_blocking_pool().submit(
      [context, request = std::move(request), request_id, permit = std::move(permit)]() mutable -> Opened {
        // As a local, the permit is released as soon as an early return leaves the task. Left in
        // the closure, it would last as long as the closure does.
        AdmissionPermit held = std::move(permit);
        std::optional<sdk::EngineSession> session;
        sdk::SessionResult<sdk::GenerateStreamState> opened = base::err(sdk::EngineSessionError{});
        // Mlx streams need a session of their own, which is kept in the source because later
        // events are read through it. For the other backends the context alone opens the stream
        // and `session` stays empty.
        if (context->config.selected_backend == sdk::SelectedBackend::Mlx) {
          auto built = context->build_stateful_session();
          if (!built.ok()) return base::err(std::move(built).error());
          session.emplace(std::move(built).value());
          opened = session->stream_generate_state_with_request_id(request_id, std::move(request));
        } else {
          opened = context->stream_state_with_request_id(request_id, std::move(request));
        }
        if (!opened.ok()) return base::err(std::move(opened).error());
        return std::make_shared<OwnedStreamSource>(
            OwnedStreamSource{context, std::move(session), std::move(opened).value(), std::move(held)});
      });
  try {
    // Blocks the calling thread until the stream is open, and rethrows whatever the task threw.
    // This is where engine errors and task failures part into the two fields of OwnedStreamError.
    Opened opened = job.get();
    if (!opened.ok()) return base::err(OwnedStreamError{std::move(opened).error(), {}});
    return std::move(opened).value();
  } catch (const std::exception& e) {
    return base::err(OwnedStreamError{std::nullopt, e.what()});
  } catch (...) {
    return base::err(OwnedStreamError{std::nullopt, "unknown failure"});
  }
}

void OwnedStreamFailure::record(std::string what) {
  base::MutexLock lock(mu_);
  // The first failure is kept and later ones are dropped.
  if (!text_) text_ = std::move(what);
}

void OwnedStreamFailure::throw_if_recorded(const std::optional<generation::StreamItem>& item) const {
  // An event that did arrive is passed over even if a failure is on record. Only a missing item or
  // an error item makes the recorded failure surface as an exception.
  if (item && !std::holds_alternative<sdk::EngineSessionError>(*item)) return;
  // text() takes mu_ itself, so this method must not hold it.
  if (std::optional<std::string> what = text()) throw std::runtime_error(*what);
}

std::optional<std::string> OwnedStreamFailure::text() const {
  base::MutexLock lock(mu_);
  return text_;
}

generation::NativeEventReceiver read_owned_stream(std::uint64_t request_id, OwnedStreamReader next,
                                                  std::shared_ptr<OwnedStreamFailure> failure) {
  auto [tx, rx] = base::bounded_channel<generation::StreamItem>(kOwnedStreamChannelCapacity);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // Built before the task is submitted, because the submission moves the original `dropped` handle
  // away. Both sides then share one flag.
  generation::NativeEventReceiver receiver(request_id, std::move(rx), nullptr, dropped);
  (void)base::default_blocking_pool().submit([next = std::move(next), tx = std::move(tx), dropped = std::move(dropped),
                                              failure = std::move(failure)]() mutable {
    // The task's future is discarded, so nobody would see an exception that left this call; that
    // is why the pump catches and reports failures itself.
    pump_owned_stream(std::move(next), std::move(tx), std::move(dropped), std::move(failure));
  });
  return receiver;
}

base::Result<generation::NativeEventReceiver, OwnedStreamError> start_owned_stream(
    const LiveState& live, sdk::GenerateRequest request, std::uint64_t request_id, AdmissionPermit permit,
    std::shared_ptr<OwnedStreamFailure> failure) {
  // An error while opening returns here, before any channel exists. Later errors reach the caller
  // as stream items.
  ZO_TRY(std::shared_ptr<OwnedStreamSource> source,
         open_owned_stream(live, std::move(request), request_id, std::move(permit)));
  // The closure holds the only handle to the source, so clearing the reader in the pump destroys
  // the source.
  return read_owned_stream(
      request_id, [source = std::move(source)] { return source->next(); }, std::move(failure));
}

std::future<sdk::SessionResult<sdk::GenerateResponse>> submit_delegated_generate(const LiveState& live,
                                                                                 sdk::GenerateRequest request,
                                                                                 std::uint64_t request_id,
                                                                                 AdmissionPermit permit) {
  // The task gets its own handle to the context and does not refer to `live`, which may be gone
  // before the task runs.
  return base::default_blocking_pool().submit([context = stateless_context_of(live), request_id,
                                               request = std::move(request), permit = std::move(permit)]() mutable {
    // Released when the body returns or throws, thus before the caller can collect the result.
    AdmissionPermit held = std::move(permit);
    return context->generate_with_request_id(request_id, std::move(request));
  });
}

base::Result<sdk::GenerateResponse, ErrorReply> run_delegated_generate(
    const LiveState& live, sdk::GenerateRequest request, std::uint64_t request_id, AdmissionPermit permit,
    std::optional<std::chrono::steady_clock::duration> limit) {
  // Taken before the submission, so time spent waiting for a pool thread counts against the limit.
  const auto started = std::chrono::steady_clock::now();
  std::future<sdk::SessionResult<sdk::GenerateResponse>> job =
      submit_delegated_generate(live, std::move(request), request_id, std::move(permit));
  // Nothing here cancels the task at the deadline: it runs on and keeps its permit until it is
  // done, and its result is not used. Without a limit the wait happens in get() below and has no
  // bound.
  if (limit && job.wait_until(started + *limit) != std::future_status::ready) {
    return base::err(generation_deadline_response(request_id, 0));
  }
  sdk::SessionResult<sdk::GenerateResponse> generated = base::err(sdk::EngineSessionError{});
  try {
    generated = job.get();
  } catch (const std::exception& e) {
    return base::err(map_blocking_task_error(e.what()));
  } catch (...) {
    return base::err(map_blocking_task_error("unknown failure"));
  }
  if (!generated.ok()) return base::err(map_session_error(generated.error()));
  return std::move(generated).value();
}

}  // namespace zo::server::state
