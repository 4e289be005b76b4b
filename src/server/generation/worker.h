// The generation worker's own side: the record of one open stream, the worker body, command
// handling, the shared engine step with its stream fan-out, and the helpers they share. All of
// it runs on the worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "server/generation/service.h"

namespace zo::server::generation {

// Most items a stream keeps waiting for room in its channel before it is failed.
inline constexpr std::size_t kStreamBacklogLimit = 256;
// Room in a stream's event channel.
inline constexpr std::size_t kStreamChannelCapacity = 512;
// Commands refused as saturated once more than this many wait.
inline constexpr std::uint64_t kMaxQueuedCommands = 255;
// Ordinary commands, and bulk jobs while no stream is open, run per tick.
inline constexpr std::size_t kCommandsPerTick = 64;
// Longest run of steps for a lone stream without returning to the queue.
inline constexpr std::uint64_t kLoneStreamBurst = 64;

struct ActiveStream {
  sdk::GenerateStreamState state;
  std::optional<sdk::EngineStepReport> last_step_report{};
  std::deque<StreamItem> backlog{};
  std::vector<std::uint32_t> pending_tokens{};
  std::vector<std::optional<float>> pending_logprobs{};
  std::optional<AdmissionLeases> leases;
  std::optional<sdk::SessionRequestReport> last_request_report{};
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> batch_started_at{};
  base::Sender<StreamItem> events;
  std::shared_ptr<DetachedEvents> detached_events;
  std::shared_ptr<std::atomic<bool>> receiver_dropped;
  std::uint64_t first_batch_token_count = 0;
  std::uint64_t emitted_token_count = 0;
  bool awaiting_initial_event = true;
  bool step_event_emitted = false;
};

using StreamMap = std::map<std::uint64_t, ActiveStream>;

// A stepwise request the worker holds: its admission, what it reserves of the KV pool and when
// anything last touched it (a step of the model, a stream's step that scheduled it, a snapshot
// or a cancel of it).
struct StepwiseRequest {
  AdmissionLeases leases;
  std::uint64_t reserved_blocks = 0;
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
  std::chrono::steady_clock::time_point last_touched = std::chrono::steady_clock::now();
};
using StepwiseRequests = std::map<std::uint64_t, StepwiseRequest>;

enum class EnqueueOutcome : std::uint8_t { Accepted = 0, ReceiverGone = 1, BacklogFull = 2 };

// The thread body of one worker: builds the session, reports readiness, runs the tick loop.
void run_worker(SessionFactory factory, base::Receiver<ServiceCommand> commands,
                base::OneshotSender<std::variant<sdk::RuntimeReport, sdk::EngineSessionError>> ready,
                std::shared_ptr<ServiceState> state, std::uint64_t recycle_after);

// Executes one command; true only for a Step command. A bulk job with more to do after its
// slice goes to the back of `bulk_requeue` (without one, its slice is its last).
bool handle_command(ServiceCommand command, sdk::EngineSession& session, StreamMap& streams,
                    StepwiseRequests& stepwise_leases, ServiceState& state,
                    std::deque<ServiceCommand>* bulk_requeue = nullptr);

sdk::SessionResult<sdk::EngineStepReport> advance_shared_engine(sdk::EngineSession& session, StreamMap& streams,
                                                                StepwiseRequests& stepwise_leases, ServiceState& state);
void apply_step_to_streams(sdk::EngineSession& session, StreamMap& streams, const std::vector<std::uint64_t>& ids,
                           const sdk::EngineStepReport& report, ServiceState& state);
void maintain_streams(sdk::EngineSession& session, StreamMap& streams, ServiceState& state);

EnqueueOutcome enqueue_stream_event(ActiveStream& stream, StreamItem item, ServiceState& state);
void detach_terminal_events(ActiveStream& stream, StreamItem terminal, bool keep_backlog, ServiceState& state);
void release_terminal_stepwise_permit(std::uint64_t request_id, sdk::SessionRequestState request_state,
                                      StepwiseRequests& stepwise_leases, ServiceState& state);
void cancel_all_stepwise(sdk::EngineSession& session, StepwiseRequests& stepwise_leases, ServiceState& state);
// Cancels every stepwise request idle for its idle time at `now` and releases its admission.
void expire_idle_stepwise(sdk::EngineSession& session, StepwiseRequests& stepwise_leases, ServiceState& state,
                          std::chrono::steady_clock::time_point now);
// When the next stepwise request would expire; none when none can.
std::optional<std::chrono::steady_clock::time_point> next_stepwise_expiry(const StepwiseRequests& stepwise_leases);

// The new per-request prefill cap while a sibling model is active, before the chunk cap:
// T the last step's time in microseconds, N its token count, A the current cap.
std::uint32_t sibling_prefill_cap(std::uint64_t last_step_time_us, std::uint32_t last_step_tokens,
                                  std::uint32_t current_cap);

// The sibling policy of one gated step: with a sibling `active`, the adaptive prefill cap R from
// sibling_prefill_cap (then the chunk cap) becomes the session's fair-prefill cap per request
// and step; without one, the adaptive cap returns to the latency cap and fair prefill goes off.
// Also sets the process-wide sibling-contention flag.
void apply_sibling_policy(sdk::EngineSession& session, bool active, ServiceState& state,
                          const std::shared_ptr<ModelExecutionArbiter>& arbiter);

}  // namespace zo::server::generation
