/*
 * Runs a background thread that wakes at a fixed interval, asks which non-default models have gone
 * unused for the timeout, and unloads them in turn. The thread alternates between a timed wait on
 * a condition variable and an eviction pass; both look at one stop flag, which is read and written
 * under the mutex. Destroying the handle sets that flag, wakes the wait and joins the thread, so a
 * running pass ends before its next model.
 */
#include "server/lifecycle/idle_evictor.h"

#include <algorithm>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "server/lifecycle/unload.h"

namespace zo::server::lifecycle {
namespace {

constexpr const char* kEvictLogTarget = "zo_engine_server::model_load";

}  // namespace

std::chrono::seconds idle_check_interval(std::chrono::seconds timeout, std::chrono::seconds min_interval) {
  // The upper bound is raised to min_interval as well, because std::clamp is undefined when its
  // low bound exceeds its high one.
  return std::clamp(timeout / 4, min_interval, std::max(min_interval, std::chrono::seconds(60)));
}

std::vector<std::string> idle_models(const state::AppState& app, std::chrono::seconds timeout,
                                     std::uint64_t now_unix_secs) {
  const std::string default_id = app.default_model_id();
  std::vector<std::string> out;
  for (const state::LiveState& live : app.snapshots()) {
    if (*live.model_id == default_id) continue;
    const std::uint64_t last = live.last_used_unix_secs->load(std::memory_order_relaxed);
    // An unsigned difference would wrap if the stamp lay ahead of now and make a model just used
    // look idle for ages; it counts as idle for 0 s instead.
    const std::uint64_t idle = now_unix_secs > last ? now_unix_secs - last : 0;
    if (idle >= static_cast<std::uint64_t>(timeout.count())) out.push_back(*live.model_id);
  }
  return out;
}

void evict_idle_models(const state::AppState& app, std::chrono::seconds timeout, std::uint64_t now_unix_secs,
                       const std::function<bool()>& stop) {
  for (const std::string& id : idle_models(app, timeout, now_unix_secs)) {
    if (stop && stop()) return;
    auto done = perform_unload(app, id, /*refuse_when_busy=*/true);
    if (done.ok()) {
      ZO_INFO(kEvictLogTarget, "idle-evicted resident model model_id={}", id);
    } else {
      // The whole refusal: its status and its envelope, whose code tells the reasons apart.
      ZO_DEBUG(kEvictLogTarget, "idle eviction skipped model_id={} error={} {}", id, done.error().status,
               done.error().body.to_json());
    }
  }
}

std::unique_ptr<IdleEvictor> IdleEvictor::spawn(state::AppState app, std::chrono::seconds timeout,
                                                std::chrono::seconds min_interval) {
  std::unique_ptr<IdleEvictor> evictor(new IdleEvictor());
  const std::chrono::seconds interval = idle_check_interval(timeout, min_interval);
  evictor->thread_ = std::thread([e = evictor.get(), app = std::move(app), timeout, interval]() mutable {
    (void)base::set_current_thread_name("zo-idle-evict");
    e->run(std::move(app), timeout, interval);
  });
  return evictor;
}

std::unique_ptr<IdleEvictor> spawn_model_idle_evictor(state::AppState app, std::chrono::seconds timeout) {
  return IdleEvictor::spawn(std::move(app), timeout);
}

void IdleEvictor::run(state::AppState app, std::chrono::seconds timeout, std::chrono::seconds interval) {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // The predicate is checked before sleeping too, so a stop set before the wait begins is not
      // missed. False means that the interval has passed.
      if (lock.wait_for(cv_, interval, [this]() ZO_REQUIRES(mu_) { return stop_; })) return;
    }
    evict_idle_models(app, timeout, state::unix_now_secs(), [this] {
      base::MutexLock lock(mu_);
      return stop_;
    });
  }
}

IdleEvictor::~IdleEvictor() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zo::server::lifecycle
