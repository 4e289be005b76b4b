// The model lifecycle lock: at most one model load or unload runs in the server at a time. A
// second one is refused at once, never queued.
//
//   auto lock = LifecycleLock::try_acquire(app);
//   if (!lock) return busy_refusal;
//   ...                                   // released when `lock` is destroyed
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "server/state/app_state.h"

namespace zo::server::lifecycle {

class LifecycleLock {
 public:
  // Sets the state's lifecycle flag from clear to set; none when it was set already.
  static std::optional<LifecycleLock> try_acquire(const state::AppState& app) {
    bool expected = false;
    if (!app.lifecycle_busy().compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return LifecycleLock(&app.lifecycle_busy());
  }
  LifecycleLock(LifecycleLock&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  LifecycleLock& operator=(LifecycleLock&&) = delete;
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;
  ~LifecycleLock() {
    if (flag_) flag_->store(false, std::memory_order_release);
  }

 private:
  explicit LifecycleLock(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_;  // the state's flag; the state outlives every lifecycle operation
};

}  // namespace zo::server::lifecycle
