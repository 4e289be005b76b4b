// The state one model's generation worker shares with every handle of its service: tuning
// copied at spawn, counters, readiness flags, callback slots and the execution target. It
// holds only atomics and locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "core/engine/sibling_activity.h"
#include "sdk/step_report.h"
#include "server/generation/admission.h"
#include "server/generation/arbiter.h"

namespace zo::server::generation {

// The admission leases of one engine job (an AdmissionPermit's). The service only moves them
// with the job and drops them when the job is over, which releases the admission.
using AdmissionLeases = std::vector<AdmissionLease>;

// Worker tuning read from the server's environment configuration at start-up.
struct WorkerTuning {
  std::uint64_t sibling_engine_step_burst = 16;
  std::uint32_t adaptive_prefill_latency_tokens = 64;
  bool long_prefill_exclusive = true;
  bool sched_debug = false;
  std::uint64_t recycle_after_ticks = 0;  // 0: never rebuild the session
};

enum class GenerationPressureEvent : std::uint8_t { QueueSaturated = 0, StreamBacklogOverflow = 1 };

struct TerminalRequestStats {
  std::optional<std::uint64_t> time_to_first_token_us;
  std::optional<double> decode_tokens_per_second;
};

// One optional callback under its own reader-writer lock; called on a copy taken under the
// read lock, after the lock is released.
template <class Fn>
class CallbackSlot {
 public:
  void set(Fn fn) {
    auto next = std::make_shared<const Fn>(std::move(fn));
    base::WriterLock lock(mu_);
    fn_.swap(next);
  }
  std::shared_ptr<const Fn> get() const {
    base::ReaderLock lock(mu_);
    return fn_;
  }
  template <class... Args>
  void call(Args&&... args) const {
    if (auto fn = get()) (*fn)(std::forward<Args>(args)...);
  }

 private:
  mutable base::SharedMutex mu_;
  std::shared_ptr<const Fn> fn_ ZO_GUARDED_BY(mu_);
};

struct ServiceState {
  explicit ServiceState(const WorkerTuning& t)
      : sibling_engine_step_burst(t.sibling_engine_step_burst),
        adaptive_prefill_latency_tokens(t.adaptive_prefill_latency_tokens),
        long_prefill_exclusive(t.long_prefill_exclusive),
        sched_debug(t.sched_debug) {}

  const std::uint64_t sibling_engine_step_burst;
  const std::uint32_t adaptive_prefill_latency_tokens;
  const bool long_prefill_exclusive;
  const bool sched_debug;

  std::atomic<std::uint64_t> pending_jobs{0};
  std::atomic<std::uint64_t> queued_commands{0};
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> buffered_stream_events{0};

  CallbackSlot<std::function<void(const sdk::EngineStepReport&)>> step_report_callback;
  CallbackSlot<std::function<void(GenerationPressureEvent)>> pressure_callback;
  CallbackSlot<std::function<void(std::uint64_t)>> stepwise_terminal_callback;
  CallbackSlot<std::function<void(const TerminalRequestStats&)>> terminal_stats_callback;

  void set_execution_target(ModelExecutionTarget target) {
    base::WriterLock lock(target_mu_);
    target_ = std::move(target);
  }
  std::optional<ModelExecutionTarget> execution_target() const {
    base::ReaderLock lock(target_mu_);
    return target_;
  }

  std::atomic<std::uint64_t> last_step_time_us{0};
  std::atomic<std::uint32_t> last_step_tokens{0};
  std::atomic<std::uint32_t> adaptive_prefill_chunk{64};
  std::atomic<bool> ready{false};
  std::atomic<bool> expert_streaming_active{false};
  std::atomic<bool> sibling_models_resident{false};
  // Set when the worker thread ended through a caught fatal error.
  std::atomic<bool> worker_failed{false};

 private:
  mutable base::SharedMutex target_mu_;
  std::optional<ModelExecutionTarget> target_ ZO_GUARDED_BY(target_mu_);
};

// The process-wide contention flag the runner's automatic execution switches follow.
inline std::atomic<bool>& SIBLING_CONTENTION = core::sibling_engine_active_flag();

// Counter helpers: each clamps at zero and logs an underflow instead of wrapping.
void begin_command(ServiceState& state);
void complete_job(ServiceState& state);
void decrement_buffered_stream_events(ServiceState& state, std::uint64_t count);
void record_pressure_event(const ServiceState& state, GenerationPressureEvent event);
void record_step_report(ServiceState& state, const sdk::EngineStepReport& report);
void record_stepwise_terminal(const ServiceState& state, std::uint64_t request_id);

}  // namespace zo::server::generation
