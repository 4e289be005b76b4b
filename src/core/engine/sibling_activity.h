// Whether another model's engine in this process is active. The generation service writes it on
// every step it takes beside other models; a runner's execution switches left on their automatic
// setting follow it (rotating sliding-window prefill, for one).
#pragma once

#include <atomic>

namespace zo::core {

// The process-wide flag, false at start (release stores, acquire loads).
std::atomic<bool>& sibling_engine_active_flag();

inline bool sibling_engine_active() { return sibling_engine_active_flag().load(std::memory_order_acquire); }

}  // namespace zo::core
