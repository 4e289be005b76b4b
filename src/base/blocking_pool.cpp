#include "base/blocking_pool.h"

#include "base/check.h"
#include "base/thread_name.h"

namespace zo::base {

BlockingPool::BlockingPool(size_t max_threads, std::string name) : max_threads_(max_threads), name_(std::move(name)) {
  ZO_CHECK(max_threads > 0);
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

size_t BlockingPool::thread_count() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void BlockingPool::enqueue(std::function<void()> job) {
  MutexLock lock(mu_);
  ZO_CHECK_MSG(!stopping_, "task submitted to a blocking pool that is shutting down");
  jobs_.push_back(std::move(job));
  // Start a thread when every running one is busy with earlier jobs.
  if (idle_ + starting_ < jobs_.size() && threads_.size() < max_threads_) {
    ++starting_;
    threads_.emplace_back([this] { worker(); });
  } else {
    wake_.notify_one();
  }
}

void BlockingPool::worker() {
  set_current_thread_name(name_);
  MutexLock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    lock.wait(wake_, [&]() ZO_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // packaged_task keeps exceptions in the future
    lock.lock();
  }
}

BlockingPool& default_blocking_pool() {
  // Never destroyed: tasks may still be submitted while static objects are torn down.
  // Streamed responses keep one task here for their whole life (their producers), so the cap
  // is sized for hundreds of open streams: a smaller one leaves the streams beyond it without
  // events until earlier ones end, while the engine has already run them.
  static BlockingPool* pool = new BlockingPool(512, "zo-blocking");
  return *pool;
}

}  // namespace zo::base
