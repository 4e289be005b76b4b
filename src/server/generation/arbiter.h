// Turn-taking between the generation workers of all resident models (one arbiter per process).
//
// Before a worker runs an engine step or a bulk job it takes a turn for its model; dropping
// the turn gives it back. At most `max_concurrent` models hold turns at once (one while an
// exclusive window is open); waiting models are served in model-id order, starting after the
// model served last.
//
//   auto arbiter = std::make_shared<ModelExecutionArbiter>(1, true);
//   {
//     ModelExecutionTurn turn = arbiter->acquire("model-a", ExecutionWorkClass::EngineStep);
//     ...  // run the step
//   }      // released here
//
// Thread-safe; acquire blocks the calling thread without a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace zo::server::generation {

enum class ExecutionWorkClass : std::uint8_t { EngineStep, BulkCommand };

// "engine_step" / "bulk_command": the metric label of the work class.
const char* label(ExecutionWorkClass c);

struct ModelExecutionStats {
  std::uint64_t turns = 0;
  std::uint64_t wait_us_total = 0;
  std::uint64_t wait_us_max = 0;
  std::uint64_t hold_us_total = 0;
  std::uint64_t hold_us_max = 0;
};

// Everything below is guarded by the arbiter's mutex.
struct ModelExecutionState {
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> last_granted;
  std::optional<Clock::time_point> exclusive_until;
  std::set<std::string> running;
  std::map<std::string, Clock::time_point> last_activity;
  std::map<std::string, std::uint64_t> waiting;
  std::map<std::pair<std::string, ExecutionWorkClass>, ModelExecutionStats> stats;
};

// The rotation candidate: the first waiting id after the last granted one, else the smallest.
std::optional<std::string> next_waiting_model(const ModelExecutionState& state);

// Whole microseconds from `from` to `to`, saturating; 0 when `to` is earlier.
std::uint64_t micros_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

class ModelExecutionArbiter;

// One held turn; released when destroyed. Move-only.
class ModelExecutionTurn {
 public:
  ModelExecutionTurn(ModelExecutionTurn&& o) noexcept
      : arbiter_(std::exchange(o.arbiter_, nullptr)),
        model_id_(std::move(o.model_id_)),
        granted_at_(o.granted_at_),
        work_class_(o.work_class_) {}
  ModelExecutionTurn& operator=(ModelExecutionTurn&&) = delete;
  ModelExecutionTurn(const ModelExecutionTurn&) = delete;
  ModelExecutionTurn& operator=(const ModelExecutionTurn&) = delete;
  ~ModelExecutionTurn();

  const std::string& model_id() const { return model_id_; }
  ExecutionWorkClass work_class() const { return work_class_; }

 private:
  friend class ModelExecutionArbiter;
  ModelExecutionTurn(ModelExecutionArbiter* arbiter, std::string model_id, std::chrono::steady_clock::time_point at,
                     ExecutionWorkClass c)
      : arbiter_(arbiter), model_id_(std::move(model_id)), granted_at_(at), work_class_(c) {}

  ModelExecutionArbiter* arbiter_;  // the arbiter outlives its turns (holders keep it shared)
  std::string model_id_;
  std::chrono::steady_clock::time_point granted_at_;
  ExecutionWorkClass work_class_;
};

class ModelExecutionArbiter {
 public:
  // `max_concurrent` below 1 is raised to 1.
  ModelExecutionArbiter(std::uint64_t max_concurrent, bool long_prefill_exclusive)
      : max_concurrent_(max_concurrent < 1 ? 1 : max_concurrent), long_prefill_exclusive_(long_prefill_exclusive) {}
  ModelExecutionArbiter(const ModelExecutionArbiter&) = delete;
  ModelExecutionArbiter& operator=(const ModelExecutionArbiter&) = delete;

  std::uint64_t max_concurrent() const { return max_concurrent_; }
  bool long_prefill_exclusive() const { return long_prefill_exclusive_; }

  // Blocks until the model may run, then grants it a turn.
  ModelExecutionTurn acquire(const std::string& model_id, ExecutionWorkClass work_class);
  // True when the arbiter knows of any model other than `model_id`.
  bool tracks_multiple_models(const std::string& model_id) const;
  // Forgets a model that left service: its statistics of every work class, its waiting count
  // when that is zero, and the last-granted mark when it names this model. Its last activity
  // stays (the sibling checks remember that a second model once held a turn).
  void forget_model(const std::string& model_id);
  // Runs `fn` with the state locked (sibling checks, opening the exclusive window, metrics).
  template <class Fn>
  auto with_state(Fn&& fn) const {
    base::MutexLock lock(mu_);
    return fn(state_);
  }

 private:
  friend class ModelExecutionTurn;
  void release(const std::string& model_id, ExecutionWorkClass work_class,
               std::chrono::steady_clock::time_point granted_at);

  const std::uint64_t max_concurrent_;
  const bool long_prefill_exclusive_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  mutable ModelExecutionState state_ ZO_GUARDED_BY(mu_);
};

// The (model id, arbiter) pair a worker takes its turns from.
struct ModelExecutionTarget {
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<ModelExecutionArbiter> arbiter;
};

}  // namespace zo::server::generation
