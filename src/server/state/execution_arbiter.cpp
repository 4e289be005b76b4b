/*
 * Keeps the per-model turn counts, last-served instants and waiting counts that workers report,
 * with each method here taking the same mutex for its whole run. The instants come from a counter
 * that rises by one per served turn, so they give an order, not a time.
 */
#include "server/state/execution_arbiter.h"

namespace zo::server::state {

void ModelExecutionArbiter::forget_model(const std::string& model_id) {
  std::lock_guard lock(mu_);
  for (auto it = turns_.begin(); it != turns_.end();) {
    it = it->first.first == model_id ? turns_.erase(it) : std::next(it);
  }
  instants_.erase(model_id);
  // A nonzero count stays, because workers still waiting will report their negative delta later.
  // Erasing a count of 1 would let that -1 create a new entry at -1.
  if (auto it = waiting_.find(model_id); it != waiting_.end() && it->second == 0) {
    waiting_.erase(it);
  }
  if (last_served_ == model_id) last_served_.reset();
}

void ModelExecutionArbiter::note_waiting(const std::string& model_id, std::int64_t delta) {
  std::lock_guard lock(mu_);
  waiting_[model_id] += delta;
}

void ModelExecutionArbiter::note_served(const std::string& model_id, std::uint8_t work_class) {
  std::lock_guard lock(mu_);
  ++turns_[{model_id, work_class}];
  instants_[model_id] = ++clock_;
  last_served_ = model_id;
}

bool ModelExecutionArbiter::knows_model(const std::string& model_id) const {
  std::lock_guard lock(mu_);
  if (instants_.count(model_id) || waiting_.count(model_id) || last_served_ == model_id) {
    return true;
  }
  for (const auto& [key, n] : turns_) {
    if (key.first == model_id) return true;
  }
  return false;
}

}  // namespace zo::server::state
