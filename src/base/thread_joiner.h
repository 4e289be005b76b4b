// Joining threads off the caller's thread.
//
// An owner that must let go of a thread without waiting for it (a generation service dropped
// while its worker finishes the command in hand, or dropped on that very worker) hands the
// thread over instead of detaching it:
//
//   join_in_background(std::move(worker_));
//
// One process-wide joiner thread joins the threads handed over, in order. When static objects
// are destroyed at exit, the joiner joins every thread still handed over before it goes, so no
// such thread is still running while the process tears down the libraries it uses. A thread
// handed over after that point is detached (there is nobody left to join it). Thread-safe.
#pragma once

#include <thread>

namespace zo::base {

// REQUIRES: `thread` ends by itself (the caller has told it to stop).
void join_in_background(std::thread thread);

}  // namespace zo::base
