#include "server/ollama/keep_alive.h"

#include <memory>
#include <utility>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "server/lifecycle/unload.h"

namespace zo::server::ollama {

bool keep_alive_requests_unload(const std::optional<base::json::Value>& keep_alive) {
  if (!keep_alive) return false;
  if (keep_alive->is_string()) {
    const std::string text = base::ascii_lowercase(base::trim_unicode_white_space(keep_alive->as_string()));
    return text == "0" || text == "0s" || text == "0m" || text == "0h";
  }
  if (keep_alive->is_number()) {
    std::optional<double> v = keep_alive->as_f64();
    return v && *v == 0.0;
  }
  return false;
}

void unload_model_after_keep_alive(const state::AppState& state, const std::string& model_id) {
  auto unloaded = lifecycle::perform_unload(state, model_id, /*refuse_when_busy=*/false);
  if (unloaded.ok()) return;
  ZO_WARN("zo_engine_server::ollama", "keep_alive unload after Ollama response failed: {} model_id={} status={}",
          unloaded.error().body.error.message, model_id, unloaded.error().status);
}

namespace {

// Unloads that native streams ask for run side by side, each on a thread of its own as soon as
// it is asked: one that meets another load or unload in progress (another stream's unload still
// waiting for its stream, say) is refused and logged there and then, never queued behind it.
// Threads start on demand, up to this many; a pool made with the first unload; stopping lets
// every started unload end and joins the threads, and the next unload makes a new pool.
constexpr size_t kMaxConcurrentUnloads = 64;

struct KeepAliveUnloads {
  base::Mutex mu;
  std::unique_ptr<base::BlockingPool> pool ZO_GUARDED_BY(mu);
};

KeepAliveUnloads& keep_alive_unloads() {
  static KeepAliveUnloads unloads;
  return unloads;
}

}  // namespace

void spawn_keep_alive_unload(state::AppState state, std::string model_id) {
  KeepAliveUnloads& u = keep_alive_unloads();
  base::MutexLock lock(u.mu);
  if (u.pool == nullptr) u.pool = std::make_unique<base::BlockingPool>(kMaxConcurrentUnloads, "zo-keep-alive");
  (void)u.pool->submit(
      [state = std::move(state), model_id = std::move(model_id)] { unload_model_after_keep_alive(state, model_id); });
}

void stop_keep_alive_unloads() {
  std::unique_ptr<base::BlockingPool> pool;
  {
    KeepAliveUnloads& u = keep_alive_unloads();
    base::MutexLock lock(u.mu);
    pool = std::move(u.pool);
  }
  pool.reset();  // runs the queued unloads, then joins
}

}  // namespace zo::server::ollama
