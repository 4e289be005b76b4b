/*
 * Runs one scheduling tick of an engine session shared by streaming and stepwise requests. A tick
 * flushes each stream's backlog and initial event, tunes the prefill cap if other models may be
 * competing, takes the model's execution turn, runs an engine step and hands the result to the
 * streams it scheduled. A lone stream may get further steps in the same tick, and finished
 * stepwise leases are swept last. Streams that end are marked during a loop and erased after it,
 * and that is where their job is completed. ServiceState carries the counters and the step timing
 * that feed the next tick's cap.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "base/saturating.h"
#include "server/generation/worker.h"

namespace zo::server::generation {

namespace {

using base::sat_add;
constexpr const char* kStepLogTarget = "zo_engine_server::generation";
using Clock = std::chrono::steady_clock;

// Adds no newline, so callers end the line themselves. A failed write becomes an exception, which
// advance_shared_engine lets through to its caller.
void sched_debug_line(const std::string& line) {
  if (std::fputs(line.c_str(), stderr) < 0) throw std::runtime_error("failed to write scheduling debug line");
}

// Ends a stream with an error its consumer reads after the items already in its channel.
void fail_stream(sdk::EngineSession& session, std::uint64_t id, ActiveStream& stream, sdk::EngineSessionError error,
                 ServiceState& state) {
  (void)session.cancel_request(id);
  // The record stays in the map after this; the caller still has to mark the id so that
  // remove_marked erases it and completes the job.
  detach_terminal_events(stream, StreamItem{std::move(error)}, false, state);
}

// The client is gone: cancel its request (freeing its blocks) and release its admission. Its
// backlog goes too, also when the fan-out finds the receiver gone: the stream record is about to
// be dropped, and its backlogged events would otherwise stay counted in buffered_stream_events
// for the life of the worker.
void abandon_stream(sdk::EngineSession& session, std::uint64_t id, ActiveStream& stream, ServiceState& state) {
  (void)session.cancel_request(id);
  stream.leases.reset();
  // The count is lowered by the backlog's size before the backlog is cleared; the other way round
  // it would subtract zero.
  decrement_buffered_stream_events(state, stream.backlog.size());
  stream.backlog.clear();
}

// Ends a stream whose event was refused: a full backlog fails it, a receiver that went away
// abandons it. Returns whether the stream ended.
bool end_on_refused_event(sdk::EngineSession& session, std::uint64_t id, ActiveStream& stream, EnqueueOutcome outcome,
                          ServiceState& state) {
  switch (outcome) {
    case EnqueueOutcome::Accepted: return false;
    case EnqueueOutcome::BacklogFull:
      record_pressure_event(state, GenerationPressureEvent::StreamBacklogOverflow);
      fail_stream(session, id, stream,
                  sdk::EngineSessionError::report_invariant(id, "stream consumer exceeded the bounded worker backlog"),
                  state);
      // True obliges the caller to mark the id and leave the stream alone for the rest of the
      // pass.
      return true;
    case EnqueueOutcome::ReceiverGone: abandon_stream(session, id, stream, state); return true;
  }
  return false;
}

// Runs after the caller's loop because erasing an entry of the map being walked would invalidate
// the iterator. A job is completed only if the erase removed something, so an id marked twice is
// counted once.
void remove_marked(StreamMap& streams, const std::vector<std::uint64_t>& marked, ServiceState& state) {
  for (std::uint64_t id : marked) {
    if (streams.erase(id) != 0) complete_job(state);
  }
}

void report_terminal_stats(const ActiveStream& stream, ServiceState& state) {
  // Fetched once, so the null check and the call below use the same callback.
  auto callback = state.terminal_stats_callback.get();
  if (!callback) return;
  TerminalRequestStats stats;
  // A stream that never delivered a token has no batch start, and its stats go out with their
  // default values.
  if (stream.batch_started_at) {
    stats.time_to_first_token_us = micros_between(stream.started_at, *stream.batch_started_at);
    const std::uint64_t us = micros_between(*stream.batch_started_at, Clock::now());
    // The first batch is left out of the rate because its time belongs to the time to first token.
    // With 1 token in the first batch, 101 in total and 2,000,000 us since, the rate is 100 * 1e6
    // / 2,000,000 = 50 tokens per second. The guard avoids a division by zero and an unsigned
    // subtraction below zero.
    if (us > 0 && stream.emitted_token_count > stream.first_batch_token_count) {
      stats.decode_tokens_per_second =
          static_cast<double>(stream.emitted_token_count - stream.first_batch_token_count) * 1e6 /
          static_cast<double>(us);
    }
  }
  (*callback)(stats);
}

// Delivers the stream's response after its final step; false when it could not be produced.
void finish_stream(sdk::EngineSession& session, std::uint64_t id, ActiveStream& stream, ServiceState& state) {
  report_terminal_stats(stream, state);
  auto next = session.next_stream_event(stream.state);
  // Starts out as the error and is replaced only by a real response or the session's own error, so
  // a missing event or one of another kind still gives the consumer a terminal item.
  StreamItem item =
      sdk::EngineSessionError::report_invariant(id, "terminal native stream did not produce a response event");
  if (!next.ok()) {
    item = std::move(next).error();
  } else if (auto& event = next.value(); event && std::holds_alternative<sdk::GenerateResponse>(*event)) {
    item = std::move(*event);
  }
  detach_terminal_events(stream, std::move(item), true, state);
}

// Whether another model is running, waiting, or was active within the last 250 ms.
bool sibling_active(const ModelExecutionArbiter& arbiter, const std::string& model_id) {
  // Read before the arbiter's state is entered, so a sibling may record activity later than this;
  // the at >= now test below counts that as active.
  const auto now = Clock::now();
  return arbiter.with_state([&](const ModelExecutionState& s) {
    for (const auto& id : s.running)
      if (id != model_id) return true;
    // An entry may remain with a count of zero, so its presence alone doesn't mean that a sibling
    // is waiting.
    for (const auto& [id, count] : s.waiting)
      if (id != model_id && count != 0) return true;
    for (const auto& [id, at] : s.last_activity) {
      if (id == model_id) continue;
      if (at >= now || now - at <= std::chrono::milliseconds(250)) return true;
    }
    return false;
  });
}

}  // namespace

// Sets the prefill cap for the coming step. The value stored in adaptive_prefill_chunk is read
// back as the starting point on the next contended tick, so the cap moves by feedback from step to
// step.
void apply_sibling_policy(sdk::EngineSession& session, bool active, ServiceState& state,
                          const std::shared_ptr<ModelExecutionArbiter>& arbiter) {
  const std::optional<std::size_t> chunk = session.config().prefill_chunk;
  if (!active) {
    const std::uint32_t latency = state.adaptive_prefill_latency_tokens;
    // Takes the smaller of the configured chunk and the latency limit: with a limit of 512, a
    // chunk of 128 gives 128, while 1024 or no chunk gives 512.
    state.adaptive_prefill_chunk.store(chunk && *chunk < latency ? static_cast<std::uint32_t>(*chunk) : latency);
    SIBLING_CONTENTION.store(false, std::memory_order_release);
    // Fair prefill only shares steps with a sibling; alone, the model takes whole chunks again
    // (this also turns off a fair mode the operator configured).
    if (session.config().multi_prefill_fair) session.set_fair_prefill(false, 0);
    return;
  }
  std::uint32_t r = sibling_prefill_cap(state.last_step_time_us.load(), state.last_step_tokens.load(),
                                        state.adaptive_prefill_chunk.load());
  if (chunk) {
    const auto low = static_cast<std::uint32_t>(*chunk & 0xffffffffu);
    // The configured chunk is normally an upper bound on the adaptive cap. In exclusive mode it
    // replaces the cap: with a chunk of 512 and a computed cap of 100, the result is 512 instead
    // of 100.
    r = state.long_prefill_exclusive && low >= 1 ? low : std::min(low, r);
  }
  state.adaptive_prefill_chunk.store(r);
  if (arbiter->long_prefill_exclusive()) {
    // Each contended tick moves the deadline to 80 ms from now, so the window lapses by itself
    // once these ticks stop.
    arbiter->with_state(
        [](ModelExecutionState& s) { s.exclusive_until = Clock::now() + std::chrono::milliseconds(80); });
  }
  SIBLING_CONTENTION.store(true, std::memory_order_release);
  // The cap takes effect through the scheduler's fair multi-prefill settings.
  const sdk::EngineSessionConfig& config = session.config();
  // The session is only called when the mode or the cap differs, so a steady cap causes no
  // repeated updates.
  if (!config.multi_prefill_fair || config.max_prefill_tokens_per_request_per_step != r) {
    session.set_fair_prefill(true, r);
  }
}

// Picks the next cap from the last step's time t in microseconds, its token count n and the
// current cap a, aiming at steps of about 40000 us. An overlong step jumps straight to the
// estimate; otherwise the cap goes half the distance, which damps swings.
std::uint32_t sibling_prefill_cap(std::uint64_t t, std::uint32_t n, std::uint32_t a) {
  const std::uint64_t v = a == 0 ? 1 : a;
  // Fewer than two tokens say little about prefill cost, so the current cap is kept, here without
  // the 256 ceiling: 1000 stays 1000 and 0 becomes 1.
  if (n < 2) return static_cast<std::uint32_t>(v);
  const std::uint64_t c = std::min<std::uint64_t>(v, 256);
  if (t == 0) return static_cast<std::uint32_t>(c);
  // Time per token, rounded up, then the number of tokens that fit in the budget. For t = 80000
  // and n = 200, p is 400 and q is 100, and since t is over budget 100 is returned at once.
  const std::uint64_t p = std::max<std::uint64_t>((t + n - 1) / n, 1);
  const std::uint64_t q = std::max<std::uint64_t>(40000 / p, 1);
  const std::uint64_t g = std::min<std::uint64_t>(q, 256);
  if (t > 40000) return static_cast<std::uint32_t>(g);
  std::uint64_t r;
  if (v < g) {
    // Growing: t = 20000, n = 100 and a = 64 give p = 200 and g = 200, so r = 64 + 68 = 132. The
    // minimum of 1 keeps the cap moving when the halved gap rounds to zero.
    r = c + std::max<std::uint64_t>((g - c) / 2, 1);
  } else if (c <= q) {
    r = c;
  } else {
    // Shrinking: t = 30000, n = 50 and a = 200 give p = 600 and g = 66, so dec = 67 and r = 133.
    const std::uint64_t dec = std::max<std::uint64_t>((c - g) / 2, 1);
    r = c > dec ? c - dec : 0;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(r, 1, 256));
}

// Has to run before the engine step: apply_step_to_streams skips streams still awaiting their
// initial event, and older backlogged items must reach the consumer ahead of new ones.
void maintain_streams(sdk::EngineSession& session, StreamMap& streams, ServiceState& state) {
  std::vector<std::uint64_t> marked;
  for (auto& [id, stream] : streams) {
    if (stream.receiver_dropped->load() || stream.events.is_closed()) {
      abandon_stream(session, id, stream, state);
      marked.push_back(id);
      continue;
    }
    bool gone = false;
    while (!stream.backlog.empty()) {
      StreamItem item = std::move(stream.backlog.front());
      stream.backlog.pop_front();
      decrement_buffered_stream_events(state, 1);
      auto sent = stream.events.try_send(std::move(item));
      if (sent.ok()) continue;
      if (sent.error() == base::SendError::kFull) {
        // Goes back to the front to keep the order, and the count taken off above is restored.
        // With three items and room for one, the first is sent, the second returns here, and the
        // count ends one lower.
        stream.backlog.push_front(std::move(item));
        state.buffered_stream_events.fetch_add(1);
        break;
      }
      gone = true;
      break;
    }
    if (gone) {
      // The item that could not be sent has already been uncounted, so abandon_stream only
      // subtracts those still in the backlog.
      abandon_stream(session, id, stream, state);
      marked.push_back(id);
      continue;
    }
    if (!stream.awaiting_initial_event) continue;
    auto next = session.next_stream_event(stream.state);
    if (!next.ok()) {
      fail_stream(session, id, stream, std::move(next).error(), state);
      marked.push_back(id);
      continue;
    }
    if (!next.value()) {
      marked.push_back(id);
      continue;
    }
    stream.awaiting_initial_event = false;
    const EnqueueOutcome outcome = enqueue_stream_event(stream, StreamItem{std::move(*next.value())}, state);
    if (end_on_refused_event(session, id, stream, outcome, state)) {
      marked.push_back(id);
    } else if (!std::holds_alternative<sdk::NativeGenerateStreamState>(stream.state)) {
      // A delegated backend's stream is not part of any engine step, so no shared step would
      // ever advance it: the worker would spin on it while its consumer waited for good. It is
      // failed after its request event, as a delegated stream met in a native step is.
      fail_stream(
          session, id, stream,
          sdk::EngineSessionError::report_invariant(id, "externally stepped advancement requires a native MLX stream"),
          state);
      marked.push_back(id);
    }
  }
  remove_marked(streams, marked, state);
}

// Applies one step report to each stream the step scheduled. Ids without a stream, such as
// stepwise requests, are passed over. Tokens collect in the stream's pending buffers and are
// flushed as one event.
void apply_step_to_streams(sdk::EngineSession& session, StreamMap& streams, const std::vector<std::uint64_t>& ids,
                           const sdk::EngineStepReport& report, ServiceState& state) {
  std::vector<std::uint64_t> marked;
  for (std::uint64_t id : ids) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second.awaiting_initial_event) continue;
    ActiveStream& stream = it->second;
    auto* native = std::get_if<sdk::NativeGenerateStreamState>(&stream.state);
    if (native == nullptr) {
      fail_stream(
          session, id, stream,
          sdk::EngineSessionError::report_invariant(id, "externally stepped advancement requires a native MLX stream"),
          state);
      marked.push_back(id);
      continue;
    }
    if (native->phase != sdk::NativeStreamPhase::Stepping || sdk::is_terminal(native->report.state)) {
      fail_stream(session, id, stream,
                  sdk::EngineSessionError::report_invariant(
                      id, "native stream cannot consume an engine step in its current phase"),
                  state);
      marked.push_back(id);
      continue;
    }
    auto applied = session.apply_native_stream_step(*native, report);
    if (!applied.ok()) {
      fail_stream(session, id, stream, std::move(applied).error(), state);
      marked.push_back(id);
      continue;
    }
    sdk::GenerateStreamStepEvent event = std::move(applied).value();
    stream.emitted_token_count = sat_add(stream.emitted_token_count, event.delta_tokens.size());
    stream.pending_tokens.insert(stream.pending_tokens.end(), event.delta_tokens.begin(), event.delta_tokens.end());
    stream.pending_logprobs.insert(stream.pending_logprobs.end(), event.delta_token_logprobs.begin(),
                                   event.delta_token_logprobs.end());
    // Must be read before event.request is moved into the stream below.
    const bool terminal = sdk::is_terminal(event.request.state);
    stream.last_step_report = std::move(event.step);
    stream.last_request_report = std::move(event.request);
    // The first step is reported even without tokens; after that, steps that yield none only
    // refresh the stored reports. If three steps give no token and the fourth gives one, events go
    // out for the first and the fourth. A terminal step is always flushed.
    if (!terminal && stream.step_event_emitted && stream.pending_tokens.empty()) continue;
    if (!stream.batch_started_at && !stream.pending_tokens.empty()) {
      stream.batch_started_at = Clock::now();
      // The tokens of this first batch are already in emitted_token_count, so
      // report_terminal_stats can subtract them later.
      stream.first_batch_token_count = stream.emitted_token_count;
    }
    stream.step_event_emitted = true;
    sdk::GenerateStreamStepEvent out;
    out.delta_tokens = std::exchange(stream.pending_tokens, {});
    out.delta_token_logprobs = std::exchange(stream.pending_logprobs, {});
    std::optional<sdk::EngineStepReport> step = std::exchange(stream.last_step_report, std::nullopt);
    std::optional<sdk::SessionRequestReport> request = std::exchange(stream.last_request_report, std::nullopt);
    if (!step || !request) {
      fail_stream(
          session, id, stream,
          sdk::EngineSessionError::report_invariant(id, "stream batch flushed without pending request metadata"),
          state);
      marked.push_back(id);
      continue;
    }
    out.step = std::move(*step);
    out.request = std::move(*request);
    const EnqueueOutcome outcome =
        enqueue_stream_event(stream, StreamItem{sdk::GenerateStreamEvent{std::move(out)}}, state);
    if (end_on_refused_event(session, id, stream, outcome, state)) {
      marked.push_back(id);
    } else if (terminal) {
      // Comes after the last step event was accepted, so the consumer gets the final tokens before
      // the response.
      finish_stream(session, id, stream, state);
      marked.push_back(id);
    }
  }
  remove_marked(streams, marked, state);
}

// Returns the first step's report even when burst steps follow, and an error only if that first
// step fails.
sdk::SessionResult<sdk::EngineStepReport> advance_shared_engine(sdk::EngineSession& session, StreamMap& streams,
                                                                StepwiseRequests& stepwise_leases,
                                                                ServiceState& state) {
  maintain_streams(session, streams, state);
  const std::optional<ModelExecutionTarget> target = state.execution_target();
  bool gated = false;
  if (target)
    gated = state.sibling_models_resident.load() || target->arbiter->tracks_multiple_models(*target->model_id);
  if (state.sched_debug) {
    sched_debug_line(std::string("ZO_SCHED_DEBUG tick gate=") +
                     (target ? (gated ? "Some(true)" : "Some(false)") : "None") + "\n");
  }
  bool active = false;
  if (gated) {
    // Only reached with a target, since gated stays false without one; active therefore also stays
    // false for an ungated model.
    active = sibling_active(*target->arbiter, *target->model_id);
    if (state.sched_debug) {
      const auto& cfg = session.config();
      sched_debug_line("ZO_SCHED_DEBUG model=" + *target->model_id + " sibling_active=" + (active ? "true" : "false") +
                       " fair_enabled=" + (cfg.multi_prefill_fair ? "true" : "false") +
                       " fair_tokens=" + std::to_string(cfg.max_prefill_tokens_per_request_per_step) +
                       " inflight=" + std::to_string(cfg.max_inflight_prefill_requests) +
                       " adaptive_tokens=" + std::to_string(state.adaptive_prefill_chunk.load()) + "\n");
    }
    apply_sibling_policy(session, active, state, target->arbiter);
  }
  // Declared at function scope so that the turn is held through the burst below as well as the
  // first step.
  std::optional<ModelExecutionTurn> turn;
  if (target) turn.emplace(target->arbiter->acquire(*target->model_id, ExecutionWorkClass::EngineStep));

  auto first = session.step_report_with_request_ids();
  if (!first.ok()) {
    sdk::EngineSessionError error = std::move(first).error();
    ZO_ERROR(kStepLogTarget, "shared native generation step failed error={}", error.message());
    for (auto& [id, stream] : streams) {
      // Consumers get a general message, while the session's own error goes to the log and the
      // caller.
      fail_stream(session, id, stream,
                  sdk::EngineSessionError::report_invariant(id, "shared native generation step failed"), state);
    }
    // Taken before the clear, because one job has to be completed for each stream dropped.
    const std::size_t n = streams.size();
    streams.clear();
    for (std::size_t i = 0; i < n; ++i) complete_job(state);
    cancel_all_stepwise(session, stepwise_leases, state);
    return base::err(std::move(error));
  }
  auto [report, ids] = std::move(first).value();
  record_step_report(state, report);
  // A stepwise request this step scheduled is in use, whoever's step it was.
  const auto stepped_at = Clock::now();
  for (std::uint64_t id : ids) {
    if (auto it = stepwise_leases.find(id); it != stepwise_leases.end()) it->second.last_touched = stepped_at;
  }
  apply_step_to_streams(session, streams, ids, report, state);

  const std::uint64_t limit = active ? state.sibling_engine_step_burst : kLoneStreamBurst;
  // With an active sibling, a burst needs a last step of at most one token, which keeps longer
  // prefill steps from extending the turn. A limit below 2 means no burst.
  if (streams.size() == 1 && ids.size() == 1 && limit >= 2 && (!active || state.last_step_tokens.load() <= 1)) {
    const std::uint64_t lone = ids.front();
    // Starts at 1 because the step above counts towards the limit: a limit of 4 allows three more.
    for (std::uint64_t i = 1; i < limit; ++i) {
      // The lone id may belong to a stepwise request instead of the stream, or its stream may have
      // just ended; either way the count is zero. Queued commands end the burst so that they don't
      // wait for it to finish.
      if (streams.count(lone) == 0 || state.queued_commands.load() != 0) break;
      auto more = session.step_report_with_request_ids();
      if (!more.ok()) {
        ZO_WARN(kStepLogTarget, "single-stream burst engine step failed; retrying on the next tick error={}",
                more.error().message());
        // Unlike a failure of the first step, this leaves the streams and leases in place.
        break;
      }
      auto [more_report, more_ids] = std::move(more).value();
      record_step_report(state, more_report);
      apply_step_to_streams(session, streams, more_ids, more_report, state);
      if (active && state.last_step_tokens.load() > 1) break;
    }
  }

  // Ended ids are gathered first because erasing a lease inside the loop would invalidate its
  // iterator. The sweep covers all leases, not just those in ids, so requests that ended during
  // burst steps are found too.
  std::vector<std::uint64_t> ended;
  for (const auto& [id, _] : stepwise_leases) {
    auto r = session.request_report(id);
    if (r && sdk::is_terminal(r->state)) ended.push_back(id);
  }
  for (std::uint64_t id : ended) {
    stepwise_leases.erase(id);
    complete_job(state);
    record_stepwise_terminal(state, id);
  }
  return report;
}

}  // namespace zo::server::generation
