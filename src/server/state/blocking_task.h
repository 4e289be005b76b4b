// Blocking work off the request threads: cooperative cancellation for media decoding, the
// process-wide media preprocessing cap, and blocking jobs whose failure becomes an error reply.
//
//   MediaPreprocessor media;                                   // 2 jobs at once, 60 s each
//   auto samples = media.run<std::vector<float>>([&](const BlockingTaskControl& control)
//       -> base::Result<std::vector<float>, ErrorReply> {
//     for (...) { if (auto s = control.check(); !s.ok()) return base::err(media_timeout(...)); }
//   });
//
// A media job either gets a slot at once or is refused (429 "media_capacity_exceeded"); the
// slot follows the job, not the caller, so a job that outlives its caller's 408 still counts
// until it ends. The jobs run on the process's blocking pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "base/blocking_pool.h"
#include "base/result.h"
#include "server/state/errors.h"
#include "server/state/session_errors.h"

namespace zo::server::state {

// A shared cancellation flag and a monotonic deadline, copied freely into a job.
class BlockingTaskControl {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BlockingTaskControl(Clock::duration limit)
      : cancelled_(std::make_shared<std::atomic<bool>>(false)), deadline_(Clock::now() + limit) {}

  // Success, or "media preprocessing was cancelled" (tested first) or "media preprocessing
  // exceeded its time limit". Inline, so the media renderers that poll it need only this header.
  base::Status check() const {
    if (is_cancelled()) return base::err("media preprocessing was cancelled");
    if (Clock::now() >= deadline_) return base::err("media preprocessing exceeded its time limit");
    return {};
  }
  void cancel() const { cancelled_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return cancelled_->load(std::memory_order_acquire); }
  Clock::time_point deadline() const { return deadline_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  Clock::time_point deadline_;
};

// 408 "media_timeout" with `message`.
ErrorReply media_timeout_response(std::string message);
// 429 "media_capacity_exceeded".
ErrorReply media_capacity_response();

class MediaPreprocessor {
 public:
  static constexpr std::size_t kPermits = 2;
  static constexpr std::chrono::seconds kTimeLimit{60};
  // How often a waiting run looks whether its client has gone.
  static constexpr std::chrono::milliseconds kClientWatchInterval{20};

  explicit MediaPreprocessor(std::size_t permits = kPermits,
                             std::chrono::steady_clock::duration time_limit = kTimeLimit)
      : slots_(std::make_shared<Slots>(permits)), time_limit_(time_limit) {}

  // Media slots taken now (jobs running or queued, including abandoned ones).
  std::size_t in_use() const { return slots_->used.load(std::memory_order_acquire); }

  // Runs `job(control)` on the blocking pool under a media slot and the time limit. Returns
  // the job's result, or 429 (no slot), 408 (deadline reached, or a check failed before or
  // after the job: a result that arrives too late is discarded), or 500 when the job threw.
  // When `client_gone` is raised while the job runs (the client disconnected), the wait ends
  // at once with 408 "media preprocessing was cancelled". When this returns, the control is
  // cancelled, so an abandoned job stops at its next check. A handler here runs on a thread
  // of its own and is never dropped midway, so the client's disconnect is what stands for the
  // caller abandoning the wait; the reply it returns then reaches no one.
  template <class T, class Job>
  base::Result<T, ErrorReply> run(Job job, std::shared_ptr<const std::atomic<bool>> client_gone = nullptr) const {
    using Outcome = base::Result<T, ErrorReply>;
    if (!slots_->try_take()) return base::err(media_capacity_response());
    BlockingTaskControl control(time_limit_);
    struct CancelOnExit {
      BlockingTaskControl control;
      ~CancelOnExit() { control.cancel(); }
    } cancel_on_exit{control};
    std::future<Outcome> done =
        base::default_blocking_pool().submit([slots = slots_, control, job = std::move(job)]() mutable -> Outcome {
          struct SlotRelease {
            std::shared_ptr<Slots> slots;
            ~SlotRelease() { slots->release(); }
          } release{slots};
          if (base::Status s = control.check(); !s.ok()) {
            return base::err(media_timeout_response(s.error()));
          }
          Outcome result = job(control);
          if (base::Status s = control.check(); !s.ok()) {
            return base::err(media_timeout_response(s.error()));
          }
          return result;
        });
    for (;;) {
      // Without a client to watch, one wait until the deadline; else short waits between looks.
      const auto until = client_gone == nullptr
                             ? control.deadline()
                             : std::min(control.deadline(), BlockingTaskControl::Clock::now() + kClientWatchInterval);
      if (done.wait_until(until) == std::future_status::ready) break;
      if (BlockingTaskControl::Clock::now() >= control.deadline()) {
        return base::err(media_timeout_response("media preprocessing exceeded its time limit"));
      }
      if (client_gone != nullptr && client_gone->load(std::memory_order_acquire)) {
        return base::err(media_timeout_response("media preprocessing was cancelled"));
      }
    }
    try {
      return done.get();
    } catch (const std::exception& e) {
      return base::err(map_blocking_task_error(e.what()));
    } catch (...) {
      return base::err(map_blocking_task_error("unknown failure"));
    }
  }

 private:
  struct Slots {
    explicit Slots(std::size_t n) : permits(n) {}
    bool try_take();
    void release() { used.fetch_sub(1, std::memory_order_acq_rel); }
    const std::size_t permits;
    std::atomic<std::size_t> used{0};
  };

  std::shared_ptr<Slots> slots_;
  std::chrono::steady_clock::duration time_limit_;
};

// Runs a blocking job on the blocking pool and waits for it; a job that throws becomes
// 500 "engine_error" ("blocking server task failed: ..."). No time limit, no admission: the
// caller admits first and the permit travels with the job.
template <class T, class Job>
base::Result<T, ErrorReply> run_blocking_task(Job job) {
  std::future<base::Result<T, ErrorReply>> done = base::default_blocking_pool().submit(std::move(job));
  try {
    return done.get();
  } catch (const std::exception& e) {
    return base::err(map_blocking_task_error(e.what()));
  } catch (...) {
    return base::err(map_blocking_task_error("unknown failure"));
  }
}

// Runs a session job on the blocking pool and waits for it: its value, or the reply of
// map_session_error for its session error, or 500 "engine_error" ("blocking server task failed:
// ...") when it throws. No time limit, no admission (the caller admits first; the permit travels
// with the job or its result); a job whose caller stops waiting still runs to its end.
template <class T, class Job>
base::Result<T, ErrorReply> run_blocking_session_task(Job job) {
  return run_blocking_task<T>([job = std::move(job)]() mutable -> base::Result<T, ErrorReply> {
    base::Result<T, sdk::EngineSessionError> done = job();
    if (!done.ok()) return base::err(map_session_error(done.error()));
    return std::move(done).value();
  });
}

}  // namespace zo::server::state
