#include "array/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zo::array {
namespace {

thread_local bool t_in_worker = false;

class Pool {
 public:
  explicit Pool(int size) : size_(size), active_(size) {
    for (int i = 1; i < size; ++i) workers_.emplace_back([this, i] { run(i); });
  }
  // Workers are detached with the process: the pool lives for the whole program.

  int size() const { return size_; }
  int active() const { return active_.load(); }
  int set_active(int n) { return active_.exchange(std::clamp(n, 1, size_)); }

  void run_job(int64_t n, const std::function<void(int64_t, int64_t)>& fn, int nth) {
    std::unique_lock<std::mutex> job_lock(job_mu_);  // one job at a time
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn_ = &fn;
      n_ = n;
      nth_ = nth;
      pending_ = nth - 1;
      error_ = nullptr;
      ++generation_;
    }
    cv_.notify_all();
    t_in_worker = true;  // nested parallel_for calls from the caller's block run inline
    run_block(0);
    t_in_worker = false;
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return pending_ == 0; });
    fn_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void run_block(int ith) {
    int64_t begin = n_ * ith / nth_;
    int64_t end = n_ * (ith + 1) / nth_;
    if (begin >= end) return;
    try {
      (*fn_)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!error_) error_ = std::current_exception();
    }
  }

  void run(int ith) {
    t_in_worker = true;
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (ith >= nth_) continue;
      }
      run_block(ith);
      std::lock_guard<std::mutex> lock(mu_);
      if (--pending_ == 0) done_cv_.notify_one();
    }
  }

  int size_;
  std::atomic<int> active_;
  std::vector<std::thread> workers_;
  std::mutex job_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  const std::function<void(int64_t, int64_t)>* fn_ = nullptr;  // GUARDED_BY(mu_)
  int64_t n_ = 0;
  int nth_ = 1;
  int pending_ = 0;
  uint64_t generation_ = 0;
  std::exception_ptr error_;
};

Pool& pool() {
  // Never destroyed: worker threads block forever on the condition variable at exit.
  static Pool* p = new Pool(available_cpus());
  return *p;
}

}  // namespace

int available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int num_threads() { return pool().active(); }
int set_num_threads(int n) { return pool().set_active(n); }

void parallel_for(int64_t n, int64_t cost_per_row, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  int nth = t_in_worker ? 1 : pool().active();
  int64_t total = n * std::max<int64_t>(cost_per_row, 1);
  nth = static_cast<int>(std::min<int64_t>({nth, n, std::max<int64_t>(1, total / kMinParallelBytes)}));
  if (nth <= 1) {
    fn(0, n);
    return;
  }
  pool().run_job(n, fn, nth);
}

}  // namespace zo::array
