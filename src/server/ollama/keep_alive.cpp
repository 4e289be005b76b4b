#include "server/ollama/keep_alive.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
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

// The one thread that runs the unloads native streams ask for, in the order asked. It starts
// with the first unload and runs until stop, which lets it finish every unload queued.
class KeepAliveWorker {
 public:
  ~KeepAliveWorker() { stop(); }

  void submit(state::AppState state, std::string model_id) ZO_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    jobs_.push_back(Job{std::move(state), std::move(model_id)});
    if (!running_) {
      // A thread that ran out of work after a stop has returned already; join it first.
      if (worker_.joinable()) worker_.join();
      running_ = true;
      worker_ = std::thread([this] { run(); });
    }
    ready_.notify_one();
  }

  void stop() ZO_EXCLUDES(mu_) {
    for (;;) {
      std::thread worker;
      {
        base::MutexLock lock(mu_);
        if (!worker_.joinable()) break;
        stopping_ = true;
        ready_.notify_one();
        worker = std::move(worker_);
      }
      worker.join();
    }
    base::MutexLock lock(mu_);
    stopping_ = false;
  }

 private:
  struct Job {
    state::AppState state;
    std::string model_id;
  };

  void run() ZO_EXCLUDES(mu_) {
    base::set_current_thread_name("zo-keep-alive");
    base::MutexLock lock(mu_);
    for (;;) {
      lock.wait(ready_, [&]() ZO_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        unload_model_after_keep_alive(job.state, job.model_id);
      }  // the job's state copy is released before the lock is taken again
      lock.lock();
    }
    running_ = false;
  }

  base::Mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> jobs_ ZO_GUARDED_BY(mu_);
  bool running_ ZO_GUARDED_BY(mu_) = false;
  bool stopping_ ZO_GUARDED_BY(mu_) = false;
  std::thread worker_ ZO_GUARDED_BY(mu_);
};

KeepAliveWorker& keep_alive_worker() {
  static KeepAliveWorker worker;
  return worker;
}

}  // namespace

void spawn_keep_alive_unload(state::AppState state, std::string model_id) {
  keep_alive_worker().submit(std::move(state), std::move(model_id));
}

void stop_keep_alive_unloads() { keep_alive_worker().stop(); }

}  // namespace zo::server::ollama
