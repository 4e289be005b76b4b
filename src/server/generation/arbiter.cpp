/*
 * Decides which model's worker runs next and measures how long turns are awaited and held. A
 * worker registers as waiting, sleeps until the grant test passes for its model, and receives a
 * turn whose destructor calls release. Releasing removes the model from the running set and wakes
 * the sleepers, which test again. The waiting map, running set and last-granted mark drive the
 * choice, and they change under one mutex.
 */
#include "server/generation/arbiter.h"

#include <iterator>
#include <limits>

#include "base/mutex.h"
#include "base/saturating.h"

namespace zo::server::generation {

namespace {

using base::sat_add;

}  // namespace

const char* label(ExecutionWorkClass c) { return c == ExecutionWorkClass::EngineStep ? "engine_step" : "bulk_command"; }

std::uint64_t micros_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // Without this test a negative difference would wrap to a huge unsigned number. The division
  // rounds down: 1999 ns counts as 1 us.
  if (to <= from) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<std::uint64_t>(ns) / 1000;
}

std::optional<std::string> next_waiting_model(const ModelExecutionState& state) {
  if (state.waiting.empty()) return std::nullopt;
  if (state.last_granted) {
    // upper_bound looks for an id strictly greater than the last one, which need not be waiting
    // itself. With a, b and c waiting, a last grant of "b" gives "c"; after "c" the search reaches
    // the end and wraps to "a".
    auto it = state.waiting.upper_bound(*state.last_granted);
    if (it != state.waiting.end()) return it->first;
  }
  return state.waiting.begin()->first;
}

ModelExecutionTurn::~ModelExecutionTurn() {
  if (arbiter_ != nullptr) arbiter_->release(model_id_, work_class_, granted_at_);
}

ModelExecutionTurn ModelExecutionArbiter::acquire(const std::string& model_id, ExecutionWorkClass work_class) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  base::MutexLock lock(mu_);
  // Threads of the same model share one entry, so the map's size is the number of waiting models,
  // not of threads.
  ++state_.waiting[model_id];
  while (true) {
    std::uint64_t limit = max_concurrent_;
    // The limit is worked out again after each wake-up, because the exclusive window can open or
    // close during the wait.
    if (max_concurrent_ < 2 || (state_.exclusive_until && Clock::now() < *state_.exclusive_until)) limit = 1;
    const std::uint64_t running = state_.running.size();
    bool grant = false;
    // A model holds at most one turn whatever the limit, which is why the running set can be keyed
    // by id alone.
    if (state_.running.count(model_id) != 0 || running >= limit) {
      grant = false;
    } else if (limit > 1 && state_.waiting.size() <= limit - running) {
      grant = true;
    } else {
      // Rotation decides when the free places do not cover the waiting models, or when the limit
      // is 1. With a limit of 3 and one model running, two waiting models are granted without
      // regard to order, but three must follow the rotation.
      grant = next_waiting_model(state_) == model_id;
    }
    if (grant) break;
    lock.wait(cv_);
  }
  // The entry goes with its last waiter; a leftover zero would let the rotation pick a model that
  // has no thread to take the turn.
  if (auto it = state_.waiting.find(model_id); it != state_.waiting.end() && --it->second == 0)
    state_.waiting.erase(it);
  state_.running.insert(model_id);
  state_.last_granted = model_id;
  const Clock::time_point now = Clock::now();
  state_.last_activity[model_id] = now;
  const std::uint64_t wait = micros_between(start, now);
  ModelExecutionStats& stats = state_.stats[{model_id, work_class}];
  stats.turns = sat_add(stats.turns, 1);
  stats.wait_us_total = sat_add(stats.wait_us_total, wait);
  if (wait > stats.wait_us_max) stats.wait_us_max = wait;
  return ModelExecutionTurn(this, model_id, now, work_class);
}

void ModelExecutionArbiter::release(const std::string& model_id, ExecutionWorkClass work_class,
                                    std::chrono::steady_clock::time_point granted_at) {
  {
    base::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t hold = micros_between(granted_at, now);
    ModelExecutionStats& stats = state_.stats[{model_id, work_class}];
    stats.hold_us_total = sat_add(stats.hold_us_total, hold);
    if (hold > stats.hold_us_max) stats.hold_us_max = hold;
    state_.running.erase(model_id);
    state_.last_activity[model_id] = now;
  }
  // Every sleeper is woken because the grant may fit just one particular model. Waking a single
  // thread could reach the wrong one, which would sleep again and leave the place unused.
  cv_.notify_all();
}

bool ModelExecutionArbiter::tracks_multiple_models(const std::string& model_id) const {
  base::MutexLock lock(mu_);
  for (const auto& [id, _] : state_.last_activity)
    if (id != model_id) return true;
  for (const auto& [id, _] : state_.waiting)
    if (id != model_id) return true;
  for (const auto& id : state_.running)
    if (id != model_id) return true;
  return false;
}

// The model's statistics, a zero waiting count and the last-grant mark go; its last-activity
// instant stays, since the activity map never loses an entry (the arbiter's own rule, which
// the sibling test of the shared step reads: a model that just left still counts as recently
// active for the 250 ms window).
void ModelExecutionArbiter::forget_model(const std::string& model_id) {
  base::MutexLock lock(mu_);
  for (auto it = state_.stats.begin(); it != state_.stats.end();) {
    it = it->first.first == model_id ? state_.stats.erase(it) : std::next(it);
  }
  // An entry with live waiters must stay, since the rotation finds candidates only through this
  // map and those threads still have to count themselves out.
  if (auto it = state_.waiting.find(model_id); it != state_.waiting.end() && it->second == 0) state_.waiting.erase(it);
  if (state_.last_granted == model_id) state_.last_granted.reset();
}

}  // namespace zo::server::generation
