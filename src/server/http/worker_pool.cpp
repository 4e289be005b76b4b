/*
 * Runs posted jobs on a fixed set of threads that share one queue, a stop flag, a mutex and a
 * condition variable. post appends a job and wakes one thread; run takes jobs from the front and
 * executes them outside the lock, so a long job does not block posting.
 */
#include "server/http/worker_pool.h"

#include <pthread.h>

namespace zo::server::http {

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

WorkerPool::WorkerPool(int threads, const std::string& name) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, n = name + std::to_string(i)] {
      set_current_thread_name(n);
      run();
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // The wait ended with no job left, so the pool is stopping; testing the queue, not the flag,
      // drains it first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace zo::server::http
