/*
 * Runs one model's generation on a dedicated worker thread and gives callers blocking calls that
 * talk to it by message. Each request becomes a command that enqueue counts against a limit and
 * sends over a channel; the answer returns on a one-shot channel, or for streams through a bounded
 * event channel wrapped in a receiver. ServiceState is shared by worker and handle and holds the
 * counters and the failure flag. Starting waits for the worker's readiness report before a handle
 * exists, and closing the command sender is what lets the worker end, so each path that joins it
 * closes the sender first.
 */
#include "server/generation/service.h"

#include <fmt/core.h>

#include <limits>
#include <system_error>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_joiner.h"
#include "base/thread_name.h"
#include "sdk/generate_performance.h"
#include "server/generation/worker.h"

namespace zo::server::generation {

namespace {

constexpr const char* kTarget = "zo_engine_server::generation";
using Kind = GenerationServiceError::Kind;

GenerationServiceError unavailable() { return GenerationServiceError::of(Kind::Unavailable); }

// Lowers a counter by `count` unless that would take it below zero.
bool checked_sub(std::atomic<std::uint64_t>& counter, std::uint64_t count) {
  std::uint64_t cur = counter.load();
  // A compare-and-swap that fails, even spuriously, reloads cur, so the check for going below zero
  // is repeated against the fresh value. With the counter at 5 and count 2 it stores 3; with the
  // counter at 1 and count 2 it returns false and leaves the 1 in place, where a plain fetch_sub
  // would wrap to a huge number.
  while (true) {
    if (cur < count) return false;
    if (counter.compare_exchange_weak(cur, cur - count)) return true;
  }
}

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

GenerationServiceError GenerationServiceError::of(Kind k) { return GenerationServiceError{k, std::nullopt, 0, 0}; }
GenerationServiceError GenerationServiceError::from_engine(sdk::EngineSessionError e) {
  return GenerationServiceError{Kind::Engine, std::move(e), 0, 0};
}
GenerationServiceError GenerationServiceError::deadline(std::uint64_t id, std::uint64_t events) {
  return GenerationServiceError{Kind::DeadlineExceeded, std::nullopt, id, events};
}
GenerationServiceError GenerationServiceError::stepwise_limit(std::string text) {
  return GenerationServiceError{Kind::StepwiseLimit, std::nullopt, 0, 0, std::move(text)};
}

std::string GenerationServiceError::message() const {
  switch (kind) {
    case Kind::Engine: return engine ? engine->message() : std::string();
    case Kind::Saturated: return "native generation command queue is saturated";
    case Kind::Unavailable: return "native generation worker is unavailable";
    case Kind::ClientGone: return "the client closed the connection before the response was ready";
    case Kind::StepwiseLimit: return detail;
    case Kind::DeadlineExceeded:
      return fmt::format(
          "generation request {} did not complete within the configured deadline ({} stream event(s) observed)",
          request_id, observed_event_count);
  }
  // Reached only when kind holds a value outside the enum, since each enumerator returns from the
  // switch.
  return {};
}

std::string GenerationServiceError::debug_string() const {
  switch (kind) {
    case Kind::Engine: return "Engine(" + (engine ? engine->debug_string() : std::string()) + ")";
    case Kind::Saturated: return "Saturated";
    case Kind::Unavailable: return "Unavailable";
    case Kind::ClientGone: return "ClientGone";
    case Kind::StepwiseLimit: return fmt::format("StepwiseLimit({})", detail);
    case Kind::DeadlineExceeded:
      return fmt::format("DeadlineExceeded {{ request_id: {}, observed_event_count: {} }}", request_id,
                         observed_event_count);
  }
  return {};
}

std::string GenerationServiceStartError::message() const {
  switch (kind) {
    case Kind::Engine: return engine ? engine->message() : std::string();
    case Kind::ReadinessChannelClosed: return "native generation worker exited before reporting readiness";
    case Kind::ThreadStart: return "failed to start native generation worker: " + os_error;
    case Kind::WorkerPanicked: return "native generation worker panicked during startup";
  }
  return {};
}

std::string GenerationServiceStartError::debug_string() const {
  switch (kind) {
    case Kind::Engine: return "Engine(" + (engine ? engine->debug_string() : std::string()) + ")";
    case Kind::ReadinessChannelClosed: return "ReadinessChannelClosed";
    case Kind::ThreadStart: return "ThreadStart(" + os_error + ")";
    case Kind::WorkerPanicked: return "WorkerPanicked";
  }
  return {};
}

// Works through two nested variants: a StreamItem is an error or an event, and an event may in
// turn be the final response. The error is tested first because std::get for the event would throw
// on an item holding an error.
bool is_terminal_item(const StreamItem& item) {
  if (std::holds_alternative<sdk::EngineSessionError>(item)) return true;
  return std::holds_alternative<sdk::GenerateResponse>(std::get<sdk::GenerateStreamEvent>(item));
}

// ---- state helpers ---------------------------------------------------------------------------

void begin_command(ServiceState& state) {
  // An underflow is logged and the counter left as it was, so an unmatched call cannot wrap it and
  // make the queue look full to enqueue.
  if (!checked_sub(state.queued_commands, 1)) ZO_ERROR(kTarget, "native generation queued-command counter underflow");
}

// enqueue raises queued_commands and pending_jobs together, but they are lowered separately: a
// command that has passed begin_command still counts as pending until this is called for it.
void complete_job(ServiceState& state) {
  if (!checked_sub(state.pending_jobs, 1)) ZO_ERROR(kTarget, "native generation pending-job counter underflow");
}

void decrement_buffered_stream_events(ServiceState& state, std::uint64_t count) {
  if (count == 0) return;
  // The subtraction is all or nothing: with 3 events buffered and a count of 5, the counter stays
  // at 3 and the mismatch is logged.
  if (!checked_sub(state.buffered_stream_events, count))
    ZO_ERROR(kTarget, "native generation buffered-event counter underflow count={}", count);
}

void record_pressure_event(const ServiceState& state, GenerationPressureEvent event) {
  state.pressure_callback.call(event);
}

void record_stepwise_terminal(const ServiceState& state, std::uint64_t request_id) {
  state.stepwise_terminal_callback.call(request_id);
}

// ---- receiver --------------------------------------------------------------------------------

NativeEventReceiver::~NativeEventReceiver() {
  // The pointer is null in a receiver that has been moved from, because the defaulted move empties
  // it. Without this test, returning a receiver from start_stream could dereference null, and the
  // moved-from shell must not raise the flag for a stream that lives on. The flag goes up before
  // the channel end is released, so a sender that finds the channel closed because of this
  // destructor can already see why.
  if (receiver_dropped_) receiver_dropped_->store(true);
  events_.reset();
  detached_.reset();
}

// Items from the channel and from the detached queue both pass through here, so the count and the
// terminal flag cover both sources. The count stops at its maximum instead of wrapping to zero.
std::optional<StreamItem> NativeEventReceiver::take(StreamItem item) {
  if (observed_ != std::numeric_limits<std::uint64_t>::max()) ++observed_;
  if (is_terminal_item(item)) terminal_seen_ = true;
  return item;
}

// Called once the channel has ended, so the detached items come after everything the channel
// carried. If a step and a response are left there, the first call returns the step, the second
// returns the response and sets terminal_seen_, and the third returns none.
std::optional<StreamItem> NativeEventReceiver::after_channel_end() {
  if (detached_) {
    std::optional<StreamItem> front;
    {
      // The lock covers only taking the front item out; the bookkeeping in take touches this
      // receiver's own fields and needs no lock.
      base::MutexLock lock(detached_->mu);
      if (!detached_->items.empty()) {
        front.emplace(std::move(detached_->items.front()));
        detached_->items.pop_front();
      }
    }
    if (front) return take(std::move(*front));
  }
  // Either flag means the reader already has its ending: a response or error from the stream, or
  // the error made below. Setting end_reported_ keeps that error from being returned twice.
  if (terminal_seen_ || end_reported_) return std::nullopt;
  end_reported_ = true;
  // This error bypasses take, so observed_ still counts only the items that really arrived.
  return StreamItem{sdk::EngineSessionError::stream_ended_without_response(request_id_, observed_)};
}

std::optional<StreamItem> NativeEventReceiver::recv() {
  // A closed channel keeps giving no item, so later calls fall through here again and go on
  // emptying the detached queue one item per call.
  if (events_) {
    if (auto item = events_->recv()) return take(std::move(*item));
  }
  return after_channel_end();
}

std::optional<StreamItem> NativeEventReceiver::recv_until(std::chrono::steady_clock::time_point deadline,
                                                          bool& timed_out) {
  timed_out = false;
  if (events_) {
    auto item = events_->recv_until(deadline);
    if (item.ok()) return take(std::move(item).value());
    // A timeout means the channel is still open, so the detached queue is not consulted and no
    // ending is recorded; the caller can simply call again. Any other error is treated as the end
    // of the channel.
    if (item.error() == base::RecvError::kTimeout) {
      timed_out = true;
      return std::nullopt;
    }
  }
  return after_channel_end();
}

// ---- service ---------------------------------------------------------------------------------

base::Result<NativeGenerationService::Started, GenerationServiceStartError> NativeGenerationService::spawn(
    const sdk::EngineSessionConfig& config, const WorkerTuning& tuning) {
  // The configuration is captured by value because the factory runs on another thread and can be
  // called again after this function's reference is gone.
  SessionFactory session_factory = [config] { return sdk::EngineSession::create(config); };
  return spawn_with_recycle_threshold(std::move(session_factory), tuning);
}

base::Result<NativeGenerationService::Started, GenerationServiceStartError> NativeGenerationService::spawn_replacement(
    const sdk::EngineSessionConfig& config, const WorkerTuning& tuning) {
  return spawn_with_recycle_threshold(
      [config] {
        // Clearing is part of the factory, so it happens on the worker thread and again on each
        // later call of the factory, just before the session is created.
        sdk::EngineSession::clear_native_model_compile_caches();
        return sdk::EngineSession::create(config);
      },
      tuning);
}

base::Result<NativeGenerationService::Started, GenerationServiceStartError>
NativeGenerationService::spawn_with_recycle_threshold(SessionFactory factory, const WorkerTuning& tuning) {
  using StartKind = GenerationServiceStartError::Kind;
  // Shared ownership lets the state outlive whichever of the worker and the service handle goes
  // first.
  auto state = std::make_shared<ServiceState>(tuning);
  auto [tx, rx] = base::channel<ServiceCommand>();
  // Carries exactly one startup outcome: the runtime report or the session's error. A worker that
  // ends without sending closes it, which shows up below as a failed receive.
  auto [ready_tx, ready_rx] = base::oneshot<std::variant<sdk::RuntimeReport, sdk::EngineSessionError>>();
  std::thread worker;
  try {
    // The lambda is mutable so that the captured channel ends can be moved on into run_worker.
    // Moving ready_tx into the thread matters: if this function kept it, a worker that died early
    // would leave the receive below waiting forever.
    worker = std::thread([factory = std::move(factory), rx = std::move(rx), ready_tx = std::move(ready_tx), state,
                          recycle = tuning.recycle_after_ticks]() mutable {
      base::set_current_thread_name("zo-native-generation");
      run_worker(std::move(factory), std::move(rx), std::move(ready_tx), std::move(state), recycle);
    });
  } catch (const std::system_error& e) {
    return base::err(GenerationServiceStartError{StartKind::ThreadStart, std::nullopt, e.what()});
  }
  // Blocks until the session is built or has failed, so a caller never receives a service whose
  // worker is not ready.
  auto got = ready_rx.recv();
  if (got.ok() && std::holds_alternative<sdk::RuntimeReport>(got.value())) {
    sdk::RuntimeReport report = std::get<sdk::RuntimeReport>(std::move(got).value());
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<NativeGenerationService> service(
        new NativeGenerationService(state, std::move(tx), std::move(worker)));
    return Started{std::move(service), std::move(report)};
  }
  { auto closing = std::move(tx); }
  // The sender was closed just above so that a worker waiting for commands sees the end of its
  // queue and this join can finish. Joining is also required, as destroying a joinable std::thread
  // terminates the process, and it makes worker_failed final before it is read below.
  worker.join();
  if (got.ok()) {
    return base::err(
        GenerationServiceStartError{StartKind::Engine, std::get<sdk::EngineSessionError>(std::move(got).value()), {}});
  }
  return base::err(GenerationServiceStartError{
      state->worker_failed.load() ? StartKind::WorkerPanicked : StartKind::ReadinessChannelClosed, std::nullopt, {}});
}

NativeGenerationService::~NativeGenerationService() {
  {
    base::MutexLock lock(sender_mu_);
    sender_.reset();
  }
  // The worker ends once it has finished the command in hand and seen the queue closed; it is
  // joined off this thread, which may be the worker itself.
  base::MutexLock lock(worker_mu_);
  // After shutdown the thread has been moved out and is no longer joinable, so nothing is left to
  // hand over.
  if (worker_.joinable()) base::join_in_background(std::move(worker_));
}

// Holds sender_mu_ from the check of sender_ to the send, so shutdown cannot close the queue in
// between. The pressure callback therefore also runs under this lock and must not call back into
// enqueue or shutdown.
ServiceResult<void> NativeGenerationService::enqueue(ServiceCommand command) {
  base::MutexLock lock(sender_mu_);
  if (!sender_) return base::err(unavailable());
  std::uint64_t queued = state_->queued_commands.load();
  while (true) {
    if (queued > kMaxQueuedCommands) {
      record_pressure_event(*state_, GenerationPressureEvent::QueueSaturated);
      return base::err(GenerationServiceError::of(Kind::Saturated));
    }
    // On failure queued is refreshed with the current value and the limit is tested again. The
    // loop is needed because the worker's side can lower the counter without holding sender_mu_.
    if (state_->queued_commands.compare_exchange_weak(queued, queued + 1)) break;
  }
  // Both counters go up before the send, since the worker may take the command at once and lower
  // them; counting afterwards could make begin_command find zero.
  state_->pending_jobs.fetch_add(1);
  if (!sender_->send(std::move(command)).ok()) {
    // The command never reached the queue, so both counts are taken back here.
    checked_sub(state_->queued_commands, 1);
    checked_sub(state_->pending_jobs, 1);
    return base::err(unavailable());
  }
  return {};
}

ServiceResult<NativeEventReceiver> NativeGenerationService::start_stream(sdk::GenerateRequest request,
                                                                         AdmissionLeases leases,
                                                                         std::uint64_t request_id) {
  // The bounded channel carries the events; detached takes the last items if that channel is full
  // when the stream ends, and dropped tells the worker that the reader has gone. The command and
  // the receiver share both objects.
  auto [events_tx, events_rx] = base::bounded_channel<StreamItem>(kStreamChannelCapacity);
  auto detached = std::make_shared<DetachedEvents>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto [ack_tx, ack_rx] = base::oneshot<std::optional<sdk::EngineSessionError>>();
  ZO_RETURN_IF_ERROR(enqueue(StreamCommand{std::move(request), std::move(leases), std::move(events_tx), detached,
                                           dropped, request_id, std::move(ack_tx)}));
  // Built before waiting so that a stream whose acknowledgement is lost is still abandoned.
  NativeEventReceiver receiver(request_id, std::move(events_rx), std::move(detached), std::move(dropped));
  auto ack = ack_rx.recv();
  // A failed receive means the acknowledgement's sender went away unanswered, while a received
  // value that is not empty is the session's refusal. Both returns destroy the local receiver,
  // which raises the dropped flag.
  if (!ack.ok()) return base::err(unavailable());
  if (ack.value()) return base::err(GenerationServiceError::from_engine(std::move(*std::move(ack).value())));
  return receiver;
}

ServiceResult<sdk::GenerateResponse> NativeGenerationService::generate(
    sdk::GenerateRequest request, AdmissionLeases leases, std::uint64_t request_id,
    std::optional<std::chrono::steady_clock::duration> deadline, std::shared_ptr<const std::atomic<bool>> client_gone) {
  using Clock = std::chrono::steady_clock;
  // How often a waiting caller looks at `client_gone`.
  constexpr auto kClientPoll = std::chrono::milliseconds(20);
  ZO_TRY(NativeEventReceiver receiver, start_stream(std::move(request), std::move(leases), request_id));
  // Taken after the stream was acknowledged, so neither the deadline nor the meter includes the
  // time the command spent waiting for that.
  const auto started = Clock::now();
  // The worker's response event carries no timings (the stream path leaves them to whoever ran
  // the generation), so a worker-run response would report every timing as zero: they are
  // measured here, from the events as they arrive, as the session's own generate does.
  sdk::GeneratePerformanceMeter meter(started);
  std::uint64_t count = 0;
  while (true) {
    std::optional<StreamItem> item;
    if (deadline || client_gone) {
      const auto now = Clock::now();
      // This return also destroys the receiver, so a request that has run out of time is abandoned
      // on the worker just like one whose client has left.
      if (deadline && now - started > *deadline) return base::err(GenerationServiceError::deadline(request_id, count));
      if (client_gone && client_gone->load(std::memory_order_acquire)) {
        // Dropping the receiver (on return) makes the worker cancel the request.
        return base::err(GenerationServiceError::of(GenerationServiceError::Kind::ClientGone));
      }
      auto until = deadline ? started + *deadline : Clock::time_point::max();
      // Wakes at the earlier of the deadline and the next poll. With a 60 s deadline, a wait begun
      // at 10 s ends by 10.02 s, and one begun at 59.99 s ends at 60 s, not 60.01 s.
      if (client_gone) until = std::min(until, now + kClientPoll);
      bool timed_out = false;
      item = receiver.recv_until(until, timed_out);
      // A timeout is not yet a result: the checks at the top of the loop decide whether the
      // deadline has passed, the client has gone, or it was just a poll.
      if (timed_out) continue;
    } else {
      item = receiver.recv();
    }
    if (!item) {
      return base::err(GenerationServiceError::from_engine(
          sdk::EngineSessionError::stream_ended_without_response(request_id, count)));
    }
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
    // The error is tested before std::get asks for an event, which would throw on an error item.
    if (auto* error = std::get_if<sdk::EngineSessionError>(&*item))
      return base::err(GenerationServiceError::from_engine(std::move(*error)));
    auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    if (auto* response = std::get_if<sdk::GenerateResponse>(&event)) {
      meter.fill(*response, Clock::now());
      return std::move(*response);
    }
    // Only step events feed the meter; any other event that is not the response has been counted
    // above and is otherwise ignored.
    if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) meter.observe_step(*step, Clock::now());
  }
}

ServiceResult<sdk::SessionRequestReport> NativeGenerationService::submit_stepwise(sdk::GenerateRequest request,
                                                                                  AdmissionLeases leases,
                                                                                  std::uint64_t request_id,
                                                                                  StepwiseBounds bounds) {
  auto [tx, rx] = base::oneshot<ServiceResult<sdk::SessionRequestReport>>();
  ZO_RETURN_IF_ERROR(enqueue(SubmitCommand{std::move(request), std::move(leases), request_id, bounds, std::move(tx)}));
  // Two failures are kept apart: a reply channel closed without an answer becomes Unavailable,
  // while a refusal by the worker, such as StepwiseLimit, arrives inside answer and is returned as
  // it is.
  ZO_TRY_WITH(ServiceResult<sdk::SessionRequestReport> answer, rx.recv(), [](auto) { return unavailable(); });
  return answer;
}

ServiceResult<sdk::SessionRequestReport> NativeGenerationService::snapshot_stepwise(std::uint64_t request_id) {
  auto [tx, rx] = base::oneshot<sdk::SessionResult<sdk::SessionRequestReport>>();
  ZO_RETURN_IF_ERROR(enqueue(SnapshotCommand{request_id, std::move(tx)}));
  // The reply carries a session result, which this helper turns into a service result: a session
  // error becomes Engine and a closed channel Unavailable.
  return receive_engine_response<sdk::SessionRequestReport>(rx);
}

ServiceResult<sdk::SessionRequestReport> NativeGenerationService::cancel_stepwise(std::uint64_t request_id) {
  auto [tx, rx] = base::oneshot<sdk::SessionResult<sdk::SessionRequestReport>>();
  ZO_RETURN_IF_ERROR(enqueue(CancelCommand{request_id, std::move(tx)}));
  return receive_engine_response<sdk::SessionRequestReport>(rx);
}

ServiceResult<sdk::EngineStepReport> NativeGenerationService::advance() {
  auto [tx, rx] = base::oneshot<sdk::SessionResult<sdk::EngineStepReport>>();
  ZO_RETURN_IF_ERROR(enqueue(StepCommand{std::move(tx)}));
  return receive_engine_response<sdk::EngineStepReport>(rx);
}

ServiceResult<bool> NativeGenerationService::has_active_stepwise() {
  auto [tx, rx] = base::oneshot<bool>();
  ZO_RETURN_IF_ERROR(enqueue(HasActiveStepwiseCommand{std::move(tx)}));
  // The reply is a bare bool with no session error to convert, so a closed channel is the only
  // failure after enqueue succeeds.
  ZO_TRY_WITH(auto got, rx.recv(), [](auto) { return unavailable(); });
  return got;
}

ServiceResult<void> NativeGenerationService::shutdown() {
  {
    base::MutexLock lock(sender_mu_);
    sender_.reset();
  }
  std::thread worker;
  {
    base::MutexLock lock(worker_mu_);
    if (!worker_.joinable()) return {};
    // Moving the thread out under the lock gives it one owner, so of several concurrent callers
    // just one joins. The others return success at once, possibly before the worker has ended.
    worker = std::move(worker_);
  }
  // Joined with no lock held, so other callers do not wait behind it. It must not run on the
  // worker itself, because a thread cannot join itself.
  worker.join();
  // Read after the join, when the worker can no longer change it.
  if (state_->worker_failed.load()) return base::err(unavailable());
  return {};
}

}  // namespace zo::server::generation
