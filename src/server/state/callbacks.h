// The slots through which a model's generation worker reports to the server state, and
// attach_live_state, which fills them.
//
// A generation service owns one ServiceCallbacks. The worker reads a slot (shared lock), copies
// the callback out and calls it outside the lock. The installed callbacks hold only weak
// references to the server's records (no cycle between the state, which owns the services,
// and the services, which own the callbacks) and do nothing once the state is gone. They never
// take the model registry lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "server/state/execution_arbiter.h"
#include "server/state/metrics.h"
#include "server/state/request_owners.h"

namespace zo::server::state {

// One optional callback under its own reader-writer lock.
template <class Fn>
class CallbackSlot {
 public:
  void set(Fn fn) {
    auto next = std::make_shared<const Fn>(std::move(fn));
    std::shared_ptr<const Fn> old;
    {
      std::unique_lock lock(mu_);
      old = std::exchange(fn_, std::move(next));
    }
  }
  // The callback, or null when none is installed.
  std::shared_ptr<const Fn> get() const {
    std::shared_lock lock(mu_);
    return fn_;
  }
  // Calls the installed callback, if any, outside the lock.
  template <class... Args>
  void call(Args&&... args) const {
    if (std::shared_ptr<const Fn> fn = get()) (*fn)(std::forward<Args>(args)...);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

// The (model id, arbiter) pair the worker takes its execution turns from.
struct ExecutionTarget {
  std::string model_id;
  std::shared_ptr<ModelExecutionArbiter> arbiter;
};

// Owners of stepwise requests behind their reader-writer lock (shared with AppState).
struct SharedRequestOwners {
  mutable std::shared_mutex mu;
  RequestOwners owners;  // GUARDED_BY(mu)
};

struct ServiceCallbacks {
  CallbackSlot<std::function<void(std::uint64_t)>> request_terminal;
  CallbackSlot<std::function<void(const EngineStepSample&)>> step_report;
  CallbackSlot<std::function<void(GenerationPressureEvent)>> pressure;
  CallbackSlot<std::function<void(const TerminalRequestStats&)>> terminal_stats;

  void set_execution_target(ExecutionTarget target);
  std::optional<ExecutionTarget> execution_target() const;

 private:
  mutable std::shared_mutex target_mu_;
  std::optional<ExecutionTarget> target_;  // GUARDED_BY(target_mu_)
};

// Points the service at (model id, arbiter) and installs the four callbacks, replacing any
// installed before (publishing a model again re-attaches it).
void attach_live_state(const std::shared_ptr<const std::string>& model_id,
                       ServiceCallbacks& callbacks, const std::shared_ptr<ServerMetrics>& metrics,
                       const std::shared_ptr<ModelExecutionArbiter>& arbiter,
                       const std::shared_ptr<SharedRequestOwners>& owners);

}  // namespace zo::server::state
