// The bounds of a chat-template render: steps, bytes built and cancellation, charged against the
// render running on this thread; and the nesting bound of the values it builds.
#include <string>

#include "server/templates/jinja_internal.h"

namespace zo::server::jinja {
namespace internal {
namespace {

// The render of this thread; null while none runs (parsing charges nothing).
thread_local Budget* active_budget = nullptr;

std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

void Budget::steps(uint64_t n) {
  steps_ += n;
  if (steps_ > kMaxRenderSteps) {
    fail_bound("template render exceeded its step budget of " + std::to_string(kMaxRenderSteps) + " steps");
  }
  if (steps_ >= next_poll_) {
    next_poll_ = steps_ + kCancelPollSteps;
    if (options_.cancelled && options_.cancelled()) fail_bound("template render was cancelled");
  }
}

void Budget::bytes(size_t n) {
  bytes_ += n;
  if (bytes_ > kMaxBuiltBytes) fail_bound("template render built more than " + mib(kMaxBuiltBytes) + " of values");
}

void Budget::room(size_t pending) const {
  if (pending > kMaxBuiltBytes - bytes_)
    fail_bound("template render built more than " + mib(kMaxBuiltBytes) + " of values");
}

BudgetScope::BudgetScope(Budget& budget) : previous_(active_budget) { active_budget = &budget; }

BudgetScope::~BudgetScope() { active_budget = previous_; }

void spend_steps(uint64_t n) {
  if (active_budget) active_budget->steps(n);
}

void spend_scan(size_t n_bytes) { spend_steps(1 + n_bytes / kBytesPerStep); }

const Val& spend_copy(const Val& v) {
  spend_steps(v.s.size() / kBytesPerStep);
  return v;
}

void spend_bytes(size_t n) {
  if (active_budget) active_budget->bytes(n);
}

void check_room(size_t pending) {
  if (active_budget) active_budget->room(pending);
}

void check_value_depth(size_t depth) {
  if (depth > kMaxValueNesting)
    fail_bound("template value nested deeper than " + std::to_string(kMaxValueNesting) + " levels");
}

}  // namespace internal
}  // namespace zo::server::jinja
