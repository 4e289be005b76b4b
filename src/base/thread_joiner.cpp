#include "base/thread_joiner.h"

#include <atomic>
#include <condition_variable>
#include <deque>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace zo::base {
namespace {

std::atomic<bool> g_joiner_gone{false};

class ThreadJoiner {
 public:
  ThreadJoiner()
      : reaper_([this] {
          set_current_thread_name("zo-thread-join");
          run();
        }) {}

  ~ThreadJoiner() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    reaper_.join();
    g_joiner_gone.store(true);
  }

  void hand_over(std::thread t) {
    {
      MutexLock lock(mu_);
      threads_.push_back(std::move(t));
    }
    wake_.notify_all();
  }

 private:
  // Joins handed-over threads until stopped with none left.
  void run() {
    MutexLock lock(mu_);
    while (true) {
      lock.wait(wake_, [&]() ZO_REQUIRES(mu_) { return stopping_ || !threads_.empty(); });
      if (threads_.empty()) return;  // stopping, nothing left
      std::thread t = std::move(threads_.front());
      threads_.pop_front();
      lock.unlock();
      if (t.joinable()) t.join();
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::thread> threads_ ZO_GUARDED_BY(mu_);
  bool stopping_ ZO_GUARDED_BY(mu_) = false;
  std::thread reaper_;  // last: starts once the members above exist
};

}  // namespace

void join_in_background(std::thread thread) {
  if (!thread.joinable()) return;
  if (g_joiner_gone.load()) {
    thread.detach();
    return;
  }
  // Created on first use, so it is destroyed before the objects its threads were using that
  // were created earlier.
  static ThreadJoiner joiner;
  joiner.hand_over(std::move(thread));
}

}  // namespace zo::base
