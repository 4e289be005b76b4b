/*
 * Builds the 408 and 429 replies for media jobs and takes job slots by compare-and-swap, without a
 * mutex.
 */
#include "server/state/blocking_task.h"

namespace zo::server::state {

ErrorReply media_timeout_response(std::string message) {
  return error_response(408, "media_timeout", std::move(message));
}

ErrorReply media_capacity_response() {
  return error_response(429, "media_capacity_exceeded",
                        "inline media preprocessing is at capacity; retry after an active request finishes");
}

bool MediaPreprocessor::Slots::try_take() {
  std::size_t current = used.load(std::memory_order_acquire);
  while (current < permits) {
    // A failed exchange reloads `current`, so the loop tests the cap again before retrying.
    if (used.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace zo::server::state
