// Idle eviction: with a model idle timeout configured, every non-default model that has not
// admitted a request for at least that long is unloaded (and parked) by a background thread.
// Each pass sleeps for a quarter of the timeout (at least 10 s, at most 60 s), picks the idle
// models in ascending id order and unloads them one by one, refusing when busy, so eviction
// never waits for running requests. The default model is never evicted.
//
//   auto evictor = spawn_model_idle_evictor(app, std::chrono::seconds(600));   // stops when destroyed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "server/state/app_state.h"

namespace zo::server::lifecycle {

// The pause between passes: timeout / 4, clamped to [10 s, 60 s] (`min_interval` lowers the
// floor for tests).
std::chrono::seconds idle_check_interval(std::chrono::seconds timeout,
                                         std::chrono::seconds min_interval = std::chrono::seconds(10));

// The non-default models idle for at least `timeout` at `now_unix_secs`, ascending id.
std::vector<std::string> idle_models(const state::AppState& app, std::chrono::seconds timeout,
                                     std::uint64_t now_unix_secs);

// One pass: unloads the models `idle_models` names, one by one, refusing when busy. Each
// eviction is logged at info ("idle-evicted resident model"), each refusal at debug ("idle
// eviction skipped" with the refusal's status and error envelope). Stops early, between two
// unloads, once `stop` (when given) returns true.
void evict_idle_models(const state::AppState& app, std::chrono::seconds timeout, std::uint64_t now_unix_secs,
                       const std::function<bool()>& stop = nullptr);

// The evictor's thread. It runs for the life of the server; destroying the handle (the last
// step of the server's shutdown) stops and joins it, so that no pass of it touches the server
// state while the process takes that state down: an unload started then would run into the
// generation workers being stopped and the state's handles being released under it.
class IdleEvictor {
 public:
  static std::unique_ptr<IdleEvictor> spawn(state::AppState app, std::chrono::seconds timeout,
                                            std::chrono::seconds min_interval = std::chrono::seconds(10));
  IdleEvictor(const IdleEvictor&) = delete;
  IdleEvictor& operator=(const IdleEvictor&) = delete;
  // Stops the thread (an unload in progress finishes first).
  ~IdleEvictor();

 private:
  IdleEvictor() = default;
  void run(state::AppState app, std::chrono::seconds timeout, std::chrono::seconds interval);

  base::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ ZO_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Starts the idle evictor of `app` with `timeout` and returns at once; start-up calls it once,
// only when a model idle timeout is set. The evictor lives as long as the returned handle.
std::unique_ptr<IdleEvictor> spawn_model_idle_evictor(state::AppState app, std::chrono::seconds timeout);

}  // namespace zo::server::lifecycle
