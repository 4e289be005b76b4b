// A pool of threads for blocking work (file reads, child processes, hashing large files) that
// must not hold up the threads that serve requests or run models.
//
//   BlockingPool pool(8, "zo-blocking");
//   auto handle = pool.submit([&] { return sha256_hex(read_file(path).value()); });
//   std::string digest = handle.get();       // rethrows what the task threw
//
// Threads start on demand up to `max_threads` and then stay until the pool is destroyed; tasks
// beyond that wait in FIFO order. Destruction stops new submissions, lets every queued task
// run, and joins the threads. submit() is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/mutex.h"

namespace zo::base {

class BlockingPool {
 public:
  // REQUIRES: max_threads > 0. Threads carry `name` (cut to 15 bytes).
  explicit BlockingPool(size_t max_threads, std::string name = "zo-blocking");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues fn; the future yields its result (or its exception). REQUIRES: the pool is not
  // being destroyed.
  template <class F>
  std::future<std::invoke_result_t<F&>> submit(F fn) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  size_t max_threads() const { return max_threads_; }
  // Threads started so far.
  size_t thread_count() const;

 private:
  void enqueue(std::function<void()> job) ZO_EXCLUDES(mu_);
  void worker() ZO_EXCLUDES(mu_);

  const size_t max_threads_;
  const std::string name_;
  mutable Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_ ZO_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ZO_GUARDED_BY(mu_);
  size_t idle_ ZO_GUARDED_BY(mu_) = 0;      // threads waiting for a job
  size_t starting_ ZO_GUARDED_BY(mu_) = 0;  // threads started, not yet waiting
  bool stopping_ ZO_GUARDED_BY(mu_) = false;
};

// The process-wide pool (512 threads at most), created on first use.
BlockingPool& default_blocking_pool();

}  // namespace zo::base
