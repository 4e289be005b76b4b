/*
 * Runs the worker thread that owns one engine session and serves the commands sent to it. A tick
 * expires idle stepwise requests, waits if there is nothing to do, drains the channel into two
 * queues, runs ordinary commands, then bulk jobs, and then steps the engine for the open streams.
 * Command handlers change the stream and stepwise maps directly, while other threads see progress
 * through the shared ServiceState. A job admitted for a stream or a stepwise request stays open
 * after its command returns and is completed when that entry leaves its map. Admission leases are
 * given up before the caller hears that a request was refused, and closing the command channel
 * leads to the orderly exit.
 */
#include "server/generation/worker.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "core/engine/engine_core.h"

namespace zo::server::generation {

namespace {

constexpr const char* kWorkerLogTarget = "zo_engine_server::generation";

// Kept for the fatal error log alone, so that a failure can be tied to the step recorded before
// it.
struct LastStep {
  std::optional<std::uint64_t> step_id;
  std::uint32_t kv_usage_blocks = 0;
};
// Outside a worker: in_worker false. Inside: the last step this worker recorded, if any.
thread_local bool tl_in_worker = false;
thread_local std::optional<LastStep> tl_last_step;

// Resets the counters and readiness whatever way the worker thread ends.
struct WorkerExitGuard {
  ServiceState& state;
  // Declared outside the try block in run_worker, so it runs after the loop and its maps are
  // destroyed. The counters are read before they are zeroed, because the warning reports what was
  // still counted at that point.
  ~WorkerExitGuard() {
    const std::uint64_t pending = state.pending_jobs.load(), queued = state.queued_commands.load(),
                        active = state.active_streams.load(), buffered = state.buffered_stream_events.load();
    if (pending != 0 || queued != 0 || active != 0 || buffered != 0) {
      ZO_WARN(kWorkerLogTarget,
              "native generation worker exiting with non-zero counters pending_jobs={} queued_commands={} "
              "active_streams={} buffered_stream_events={}",
              pending, queued, active, buffered);
    }
    state.pending_jobs.store(0);
    state.queued_commands.store(0);
    state.active_streams.store(0);
    state.buffered_stream_events.store(0);
    state.ready.store(false);
  }
};

// The text a fatal error carries: an exception's message, a thrown string, or a fixed text.
std::string panic_payload_message(std::exception_ptr e) {
  // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by the
  // handlers below.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

// Everything the tick loop owns; destroyed on any exit, including a fatal error's unwinding,
// which ends open streams' channels, closes pending replies and releases leases.
struct WorkerLoop {
  // Members are destroyed in reverse order, so the leases, streams and queued commands go before
  // the session they refer to by request id.
  sdk::EngineSession session;
  base::Receiver<ServiceCommand> commands;
  ServiceState& state;
  // Refers to the parameter of run_worker, which must not be cleared while this loop lives.
  SessionFactory& factory;
  // Counted in ticks that stepped the engine; 0 turns recycling off.
  std::uint64_t recycle_after;
  std::deque<ServiceCommand> ordinary;
  std::deque<ServiceCommand> bulk;
  StreamMap streams;
  StepwiseRequests stepwise_leases;
  std::uint64_t ticks_since_recycle = 0;
  bool recycle_disabled = false;

  void count_tick() {
    // Stops at the maximum instead of wrapping to 0, which would make a session long due for
    // recycling look new.
    if (ticks_since_recycle != std::numeric_limits<std::uint64_t>::max()) ++ticks_since_recycle;
  }
  // Execute commands go to the bulk queue and the other kinds to the ordinary one, so long jobs
  // cannot hold up short commands. Arrival order is kept within a queue but not between the two.
  void file(ServiceCommand cmd) {
    (std::holds_alternative<ExecuteCommand>(cmd) ? bulk : ordinary).push_back(std::move(cmd));
  }
  // Called only when both queues and the stream map are empty. Stepwise requests live inside the
  // session and would be lost with it, so a single one postpones the swap, as does a nonzero queue
  // counter. With recycle_after 1000, the swap can first happen at the first idle moment after
  // 1000 counted ticks.
  void maybe_recycle() {
    if (recycle_after == 0 || recycle_disabled || ticks_since_recycle < recycle_after || !stepwise_leases.empty() ||
        state.queued_commands.load() != 0)
      return;
    // The old session stays alive until the new one is built, so a failure leaves a working
    // session, at the price of two existing side by side for a moment.
    auto fresh = factory();
    if (fresh.ok()) {
      session = std::move(fresh).value();
      ticks_since_recycle = 0;
      ZO_INFO(kWorkerLogTarget,
              "recycled the native generation session at idle (ZO_SERVER_WORKER_RECYCLE_AFTER_TICKS) "
              "recycle_after={}",
              recycle_after);
    } else {
      // One failure ends the attempts for the life of this loop; otherwise a factory that keeps
      // failing would be called again at every idle moment.
      recycle_disabled = true;
      ZO_WARN(kWorkerLogTarget,
              "session recycle failed; keeping the live session and disabling further recycle attempts error={}",
              fresh.error().message());
    }
  }

  // Runs ticks until the queue closes.
  void run() {
    while (true) {
      // Comes before the idle test, so that entries already due are gone when recycling is
      // considered and the next expiry is computed.
      expire_idle_stepwise(session, stepwise_leases, state, std::chrono::steady_clock::now());
      if (streams.empty() && ordinary.empty() && bulk.empty()) {
        maybe_recycle();
        // Idle stepwise requests expire while nothing else happens, too: the wait ends at the
        // next expiry (see StepwiseBounds for why they expire).
        if (auto expiry = next_stepwise_expiry(stepwise_leases)) {
          auto cmd = commands.recv_until(*expiry);
          if (!cmd.ok()) {
            // A timeout means a stepwise request is due, and going round the loop expires it. Any
            // other error means the channel has closed.
            if (cmd.error() == base::RecvError::kTimeout) continue;
            break;
          }
          file(std::move(cmd).value());
        } else {
          // No stepwise request can expire here, so waiting without a deadline misses nothing.
          auto cmd = commands.recv();
          if (!cmd) break;
          file(std::move(*cmd));
        }
      }
      bool closed = false;
      // Empties the channel without blocking, so that the queues hold what has arrived before work
      // is chosen. The loop ends on the first failure, which is either an empty channel or a
      // closed one.
      while (true) {
        auto more = commands.try_recv();
        if (more.ok()) {
          file(std::move(more).value());
          continue;
        }
        closed = more.error() == base::RecvError::kClosed;
        break;
      }
      // Closing drops commands that were filed but not yet run, including those drained a moment
      // ago, and goes on to the orderly exit below.
      if (closed) {
        ordinary.clear();
        bulk.clear();
        break;
      }
      bool stepped = false;
      for (std::size_t i = 0; i < kCommandsPerTick && !ordinary.empty(); ++i) {
        ServiceCommand cmd = std::move(ordinary.front());
        ordinary.pop_front();
        begin_command(state);
        // A true result means the command has already advanced the engine, so the batch stops
        // there and the remaining commands wait for the next tick.
        if (handle_command(std::move(cmd), session, streams, stepwise_leases, state)) {
          stepped = true;
          break;
        }
      }
      // The shared step has served the open streams too, so bulk jobs and a second step are
      // skipped for this tick.
      if (stepped) {
        count_tick();
        state.active_streams.store(streams.size());
        continue;
      }
      // A job filed again after its slice waits for the next tick, where new commands and the
      // steps of open streams come first.
      const std::size_t bulk_limit = std::min(streams.empty() ? kCommandsPerTick : 1, bulk.size());
      // The limit is fixed before the loop, so jobs put back at the end of the queue are not run
      // twice in one tick. With three jobs and no stream open, three slices run even if all three
      // jobs come back; with a stream open, only one runs.
      for (std::size_t i = 0; i < bulk_limit; ++i) {
        ServiceCommand cmd = std::move(bulk.front());
        bulk.pop_front();
        // A job taken again after a slice was counted off the queue when it first arrived.
        if (!std::get<ExecuteCommand>(cmd).resumed) begin_command(state);
        handle_command(std::move(cmd), session, streams, stepwise_leases, state, &bulk);
      }
      if (!streams.empty()) {
        (void)advance_shared_engine(session, streams, stepwise_leases, state);
        count_tick();
      } else {
        maintain_streams(session, streams, state);
      }
      state.active_streams.store(streams.size());
    }
    // Orderly exit: end what is still open.
    while (!streams.empty()) {
      // Extracting the node takes the stream out of the map while its key and value stay usable
      // for the calls below.
      auto node = streams.extract(streams.begin());
      (void)session.cancel_request(node.key());
      // The backlog is discarded, so the shutdown error is the only item this call hands over.
      detach_terminal_events(
          node.mapped(), sdk::EngineSessionError::report_invariant(node.key(), "native generation worker shut down"),
          false, state);
      // Completes the job that was left open when the stream was accepted.
      complete_job(state);
    }
    cancel_all_stepwise(session, stepwise_leases, state);
    state.active_streams.store(0);
  }
};

}  // namespace

void record_step_report(ServiceState& state, const sdk::EngineStepReport& report) {
  if (tl_in_worker) tl_last_step = LastStep{report.step_id, report.kv_usage_blocks};
  // The runner's time is preferred and the CPU time stands in when it is 0: a runner time of 0
  // with a CPU time of 1500 stores 1500. If both are 0, the previous time and token count stay as
  // they were.
  const std::uint64_t time = report.runner_time_us != 0 ? report.runner_time_us : report.cpu_time_us;
  if (time != 0) {
    state.last_step_time_us.store(time);
    // Kept at 1 or more, so that a timed step never leaves a zero token count for readers of the
    // pair.
    state.last_step_tokens.store(report.scheduled_tokens < 1 ? 1 : report.scheduled_tokens);
  }
  state.step_report_callback.call(report);
}

void run_worker(SessionFactory factory, base::Receiver<ServiceCommand> commands,
                base::OneshotSender<std::variant<sdk::RuntimeReport, sdk::EngineSessionError>> ready,
                std::shared_ptr<ServiceState> state_ptr, std::uint64_t recycle_after) {
  ServiceState& state = *state_ptr;
  tl_in_worker = true;
  tl_last_step.reset();
  {
    // The inner scope makes the guard run before the function's parameters are destroyed, while
    // state_ptr still keeps the state alive.
    WorkerExitGuard guard{state};
    try {
      // Inside the try block, so a factory that throws is handled like a fatal error in the loop.
      // A factory that returns an error is reported through the ready channel instead and does not
      // set worker_failed.
      auto built = factory();
      if (!built.ok()) {
        (void)ready.send(std::move(built).error());
      } else {
        // The values are matched to the members by position, and the four empty braces are the two
        // queues and the two maps. A member added or moved in WorkerLoop must be reflected here.
        WorkerLoop loop{std::move(built).value(), std::move(commands), state, factory, recycle_after, {}, {}, {}, {}};
        sdk::RuntimeReport report = loop.session.runtime_report();
        const auto& core = loop.session.core();
        state.expert_streaming_active.store(core.runner && core.runner->native_expert_streaming_active());
        // Set before the report is sent, so a caller woken by the report already finds the worker
        // ready.
        state.ready.store(true);
        // If nobody is left to take the report, the loop is never entered and the guard withdraws
        // readiness.
        if (ready.send(std::move(report)).ok()) loop.run();
      }
    } catch (...) {
      // Unwinding has already destroyed the loop by now, so its streams and leases are gone before
      // the failure is recorded.
      state.worker_failed.store(true);
      const std::string what = panic_payload_message(std::current_exception());
      if (tl_last_step) {
        ZO_ERROR(kWorkerLogTarget,
                 "native generation worker panicked; this model's worker is retiring (in-flight requests fail, the "
                 "process and sibling models continue). Recover with POST /v1/model/load panic={} step_id={} "
                 "kv_usage_blocks={}",
                 what, tl_last_step->step_id ? std::to_string(*tl_last_step->step_id) : std::string("none"),
                 tl_last_step->kv_usage_blocks);
      } else {
        ZO_ERROR(kWorkerLogTarget,
                 "native generation worker panicked; this model's worker is retiring (in-flight requests fail, the "
                 "process and sibling models continue). Recover with POST /v1/model/load panic={}",
                 what);
      }
    }
    // Dropped here, on the worker thread, once the loop that refers to it is gone.
    factory = nullptr;
    tl_in_worker = false;
    tl_last_step.reset();
  }
}

// ---- stream delivery helpers -----------------------------------------------------------------

EnqueueOutcome enqueue_stream_event(ActiveStream& stream, StreamItem item, ServiceState& state) {
  // While older items wait, a new one must join them, since sending it directly would overtake
  // them. With 256 waiting, the next is not queued and the caller gets BacklogFull; ending the
  // stream is left to the caller.
  if (!stream.backlog.empty()) {
    if (stream.backlog.size() >= kStreamBacklogLimit) return EnqueueOutcome::BacklogFull;
    stream.backlog.push_back(std::move(item));
    state.buffered_stream_events.fetch_add(1);
    return EnqueueOutcome::Accepted;
  }
  auto sent = stream.events.try_send(std::move(item));
  if (sent.ok()) return EnqueueOutcome::Accepted;
  // A closed channel will never drain, so the item is not kept and the caller learns that the
  // reader has gone.
  if (sent.error() == base::SendError::kClosed) return EnqueueOutcome::ReceiverGone;
  stream.backlog.push_back(std::move(item));  // try_send leaves the value with us on failure
  state.buffered_stream_events.fetch_add(1);
  return EnqueueOutcome::Accepted;
}

// Hands the end of a stream over through the shared detached list instead of the channel, so a
// full channel cannot block it. The terminal item goes in last, after the backlog if that is kept.
void detach_terminal_events(ActiveStream& stream, StreamItem terminal, bool keep_backlog, ServiceState& state) {
  base::MutexLock lock(stream.detached_events->mu);
  const std::size_t n = stream.backlog.size();
  if (keep_backlog) {
    for (auto& item : stream.backlog) stream.detached_events->items.push_back(std::move(item));
  }
  stream.backlog.clear();
  // The items leave the backlog whether they were moved or dropped, so the counter falls by the
  // same amount: by 3 for a backlog of 3.
  decrement_buffered_stream_events(state, n);
  stream.detached_events->items.push_back(std::move(terminal));
  // Done while the lock is still held, so a reader that takes the lock and finds the terminal item
  // also finds the admission released.
  stream.leases.reset();
}

void release_terminal_stepwise_permit(std::uint64_t request_id, sdk::SessionRequestState request_state,
                                      StepwiseRequests& stepwise_leases, ServiceState& state) {
  // A request still running, or one no longer in the map, is left alone. That makes repeated calls
  // harmless: the job is completed only by the call that erases the entry.
  if (!sdk::is_terminal(request_state)) return;
  auto it = stepwise_leases.find(request_id);
  if (it == stepwise_leases.end()) return;
  stepwise_leases.erase(it);
  complete_job(state);
  record_stepwise_terminal(state, request_id);
}

void expire_idle_stepwise(sdk::EngineSession& session, StepwiseRequests& stepwise_leases, ServiceState& state,
                          std::chrono::steady_clock::time_point now) {
  for (auto it = stepwise_leases.begin(); it != stepwise_leases.end();) {
    const StepwiseRequest& entry = it->second;
    // An entry without a timeout never expires. Reaching the limit exactly is enough: with a
    // timeout of 60 s, an entry idle for 60 s is cancelled and one idle for 59 s stays.
    if (!entry.idle_timeout || now - entry.last_touched < *entry.idle_timeout) {
      ++it;
      continue;
    }
    // Both values are copied out because entry refers into the map and is invalid after the erase.
    const std::uint64_t id = it->first;
    const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.last_touched).count();
    (void)session.cancel_request(id);
    it = stepwise_leases.erase(it);
    complete_job(state);
    record_stepwise_terminal(state, id);
    ZO_INFO(kWorkerLogTarget,
            "cancelled stepwise request {}: no step, snapshot or cancel touched it for {} ms; its admission and KV "
            "are released",
            id, idle_ms);
  }
}

std::optional<std::chrono::steady_clock::time_point> next_stepwise_expiry(const StepwiseRequests& stepwise_leases) {
  std::optional<std::chrono::steady_clock::time_point> next;
  // The map is ordered by request id, not by time, so the whole of it is scanned. Entries touched
  // at 10 s with a 60 s timeout and at 40 s with a 20 s timeout expire at 70 s and 60 s, giving 60
  // s.
  for (const auto& [_, entry] : stepwise_leases) {
    if (!entry.idle_timeout) continue;
    const auto at = entry.last_touched + *entry.idle_timeout;
    if (!next || at < *next) next = at;
  }
  return next;
}

void cancel_all_stepwise(sdk::EngineSession& session, StepwiseRequests& stepwise_leases, ServiceState& state) {
  // The ids are copied first, so that erasing entries does not disturb the iteration.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, _] : stepwise_leases) ids.push_back(id);
  for (std::uint64_t id : ids) {
    (void)session.cancel_request(id);
    if (stepwise_leases.erase(id) != 0) {
      complete_job(state);
      record_stepwise_terminal(state, id);
    }
  }
}

// ---- command handling ------------------------------------------------------------------------

namespace {

using ReportResult = sdk::SessionResult<sdk::SessionRequestReport>;

// Has one overload for each kind of command, and returns true only if the engine was stepped. Each
// overload must settle the job counter: short commands complete their job before returning, while
// an accepted stream or submission leaves it open for the entry it adds.
struct CommandHandler {
  sdk::EngineSession& session;
  StreamMap& streams;
  StepwiseRequests& stepwise_leases;
  ServiceState& state;
  std::deque<ServiceCommand>* bulk_requeue;

  bool operator()(ExecuteCommand& cmd) {
    bool resume = false;
    {
      // Holds the model's execution turn for this slice only. Without an execution target there is
      // nothing to arbitrate and the job runs at once.
      std::optional<ModelExecutionTurn> turn;
      if (auto target = state.execution_target())
        turn.emplace(target->arbiter->acquire(*target->model_id, ExecutionWorkClass::BulkCommand));
      cmd.job->run(session);
      // Without a queue to return to, the job counts as finished after this slice, whatever it has
      // left.
      resume = bulk_requeue != nullptr && cmd.job->has_more();
      // The job is over before its turn goes to the next waiting model.
      if (!resume) complete_job(state);
    }
    // Queued again after the turn is released. The resumed mark keeps the tick loop from counting
    // the job off the queue a second time.
    if (resume) bulk_requeue->push_back(ExecuteCommand{std::move(cmd.job), /*resumed=*/true});
    return false;
  }

  bool operator()(StreamCommand& cmd) {
    auto opened = session.stream_generate_state_with_request_id(cmd.request_id, std::move(cmd.request));
    if (!opened.ok()) {
      // The admission goes before the caller hears of the refusal: released after the reply, a
      // caller that retries at once (or the next request it lets through) could be refused as
      // over the concurrency limit by the permit of a request that no longer exists.
      cmd.leases.clear();
      (void)cmd.ack.send(std::optional<sdk::EngineSessionError>(std::move(opened).error()));
      complete_job(state);
      return false;
    }
    ActiveStream stream{.state = std::move(opened).value(),
                        .leases = std::move(cmd.leases),
                        .events = std::move(cmd.events),
                        .detached_events = std::move(cmd.detached_events),
                        .receiver_dropped = std::move(cmd.receiver_dropped)};
    streams.insert_or_assign(cmd.request_id, std::move(stream));
    state.active_streams.store(streams.size());
    // An empty optional tells the caller that the stream is open. If the caller has gone, the
    // request, the map entry and the job are undone here, since nobody would read the events.
    if (!cmd.ack.send(std::optional<sdk::EngineSessionError>()).ok()) {
      (void)session.cancel_request(cmd.request_id);
      streams.erase(cmd.request_id);
      state.active_streams.store(streams.size());
      complete_job(state);
    }
    return false;
  }

  // Refuses a submission. The admission goes first, as for a refused stream: released after the
  // reply, a caller that retries at once could be refused by the permit of a request that no
  // longer exists.
  bool refuse(SubmitCommand& cmd, GenerationServiceError error) {
    cmd.leases.clear();
    (void)cmd.reply.send(ServiceResult<sdk::SessionRequestReport>(base::err(std::move(error))));
    complete_job(state);
    return false;
  }

  // The KV blocks the stepwise requests together may reserve: half the pool, when bounded and
  // the session has one.
  std::optional<std::uint64_t> stepwise_block_budget(const StepwiseBounds& bounds) const {
    const core::KvManager& kv = session.core().kv_manager;
    // No value means no limit. The zero block size is excluded because the submission divides by
    // it. The half is rounded down, so a pool of 101 blocks allows 50.
    if (!bounds.half_kv_pool || kv.total_blocks() == 0 || kv.block_size_tokens() == 0) return std::nullopt;
    return kv.total_blocks() / 2;
  }

  bool operator()(SubmitCommand& cmd) {
    // Checked before the engine sees the request, so a refusal here leaves nothing to cancel. With
    // a maximum of 4 and 4 held, the next is refused.
    if (cmd.bounds.max_requests && stepwise_leases.size() >= *cmd.bounds.max_requests) {
      return refuse(cmd, GenerationServiceError::stepwise_limit(fmt::format(
                             "the model holds its maximum of {} stepwise requests (--max-stepwise-requests, at most "
                             "half of a concurrency limit); step, read or cancel them, or retry after they finish "
                             "or expire",
                             *cmd.bounds.max_requests)));
    }
    auto submitted = session.submit_generate_with_request_id(cmd.request_id, std::move(cmd.request));
    if (!submitted.ok()) return refuse(cmd, GenerationServiceError::from_engine(std::move(submitted).error()));
    // The reservation is worked out from the engine's own report of the prompt length and output
    // limit, so the request has to be submitted before its size can be checked.
    auto report = session.request_report(cmd.request_id);
    if (!report) {
      return refuse(cmd, GenerationServiceError::from_engine(sdk::EngineSessionError::report_invariant(
                             cmd.request_id, "request missing immediately after submission")));
    }
    // What the request may come to hold: its prompt and its whole output budget.
    std::uint64_t reserved_blocks = 0;
    if (auto budget = stepwise_block_budget(cmd.bounds)) {
      const std::uint64_t block = session.core().kv_manager.block_size_tokens();
      // Rounds up to whole blocks, summing in 64 bits. A prompt of 100 and an output budget of 50
      // with blocks of 64 give (150 + 63) / 64 = 3 blocks.
      reserved_blocks = (std::uint64_t{report->prompt_len} + report->max_output_tokens + block - 1) / block;
      std::uint64_t held = 0;
      for (const auto& [_, entry] : stepwise_leases) held += entry.reserved_blocks;
      // Filling the budget exactly is allowed: with a budget of 50 and 48 held, 2 more blocks fit
      // and 3 do not. The engine already holds the request at this point, so it is cancelled
      // before the refusal.
      if (held + reserved_blocks > *budget) {
        (void)session.cancel_request(cmd.request_id);
        return refuse(cmd, GenerationServiceError::stepwise_limit(fmt::format(
                               "stepwise requests may reserve at most {} KV tokens of this model ({} reserved, this "
                               "request needs {} for its prompt and output budget); step, read or cancel them, or "
                               "retry after they finish or expire",
                               *budget * block, held * block, reserved_blocks * block)));
      }
    }
    // The idle clock starts now, through the default of last_touched. Without a block budget the
    // reservation is recorded as 0.
    stepwise_leases.insert_or_assign(cmd.request_id, StepwiseRequest{.leases = std::move(cmd.leases),
                                                                     .reserved_blocks = reserved_blocks,
                                                                     .idle_timeout = cmd.bounds.idle_timeout});
    if (!cmd.reply.send(ServiceResult<sdk::SessionRequestReport>(std::move(*report))).ok()) {
      (void)session.cancel_request(cmd.request_id);
      // The job is completed only if the entry was still there to erase, so it cannot be counted
      // off twice.
      if (stepwise_leases.erase(cmd.request_id) != 0) {
        complete_job(state);
        record_stepwise_terminal(state, cmd.request_id);
      }
    }
    return false;
  }

  // A client reading or cancelling a stepwise request keeps it from expiring.
  void touch(std::uint64_t id) {
    // An id with no stepwise entry is ignored, and the command goes on to report on the request
    // itself.
    if (auto it = stepwise_leases.find(id); it != stepwise_leases.end())
      it->second.last_touched = std::chrono::steady_clock::now();
  }

  bool operator()(SnapshotCommand& cmd) {
    touch(cmd.request_id);
    auto report = session.request_report(cmd.request_id);
    if (!report) {
      (void)cmd.reply.send(ReportResult(base::err(
          sdk::EngineSessionError::report_invariant(cmd.request_id, "request missing from preview session state"))));
    } else {
      // Runs before the reply, so a client that reads a finished state can submit again without
      // meeting its own old permit. It must also come before the report is moved into the reply.
      release_terminal_stepwise_permit(report->request_id, report->state, stepwise_leases, state);
      (void)cmd.reply.send(ReportResult(std::move(*report)));
    }
    // Completes the job of the snapshot command itself; the job of the submission is completed
    // separately, when its entry is erased.
    complete_job(state);
    return false;
  }

  bool operator()(CancelCommand& cmd) {
    touch(cmd.request_id);
    sdk::SessionResult<sdk::SessionRequestReport> result = cancel(cmd.request_id);
    if (result.ok())
      release_terminal_stepwise_permit(result.value().request_id, result.value().state, stepwise_leases, state);
    (void)cmd.reply.send(std::move(result));
    complete_job(state);
    return false;
  }

  sdk::SessionResult<sdk::SessionRequestReport> cancel(std::uint64_t id) {
    auto report = session.request_report(id);
    if (!report)
      return base::err(sdk::EngineSessionError::report_invariant(id, "request missing from preview session state"));
    // Cancelling a finished request is not an error: its report is returned unchanged.
    if (sdk::is_terminal(report->state)) return std::move(*report);
    ZO_RETURN_IF_ERROR(session.cancel_request(id));
    // Read again because the first report shows the state before the cancellation, and the caller
    // needs the new one to release the permit.
    auto after = session.request_report(id);
    if (!after) return base::err(sdk::EngineSessionError::report_invariant(id, "request missing after cancellation"));
    return std::move(*after);
  }

  bool operator()(StepCommand& cmd) {
    // A client stepping the model steps every stepwise request of it, scheduled or not.
    const auto now = std::chrono::steady_clock::now();
    // Touching them all keeps requests that are waiting for their turn in the engine from expiring
    // while the client is still stepping.
    for (auto& [_, entry] : stepwise_leases) entry.last_touched = now;
    (void)cmd.reply.send(advance_shared_engine(session, streams, stepwise_leases, state));
    complete_job(state);
    // Tells the tick loop that this tick's step is already done.
    return true;
  }

  bool operator()(HasActiveStepwiseCommand& cmd) {
    (void)cmd.reply.send(!stepwise_leases.empty());
    complete_job(state);
    return false;
  }
};

}  // namespace

bool handle_command(ServiceCommand command, sdk::EngineSession& session, StreamMap& streams,
                    StepwiseRequests& stepwise_leases, ServiceState& state, std::deque<ServiceCommand>* bulk_requeue) {
  // The command is visited as an lvalue, so the handlers take it by reference and move out what
  // they keep. What they leave behind is destroyed when this function returns.
  return std::visit(CommandHandler{session, streams, stepwise_leases, state, bulk_requeue}, command);
}

}  // namespace zo::server::generation
