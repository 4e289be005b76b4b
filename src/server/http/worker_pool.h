// WorkerPool: a fixed set of threads running queued jobs in order of arrival.
//
// The server runs its handlers here. The pool never grows: with every thread busy, jobs wait
// in the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zo::server::http {

class WorkerPool {
 public:
  // Threads are named "<name><i>" (cut to 15 bytes).
  WorkerPool(int threads, const std::string& name);
  ~WorkerPool();  // stop()

  void post(std::function<void()> job);
  // Runs the jobs already queued, then joins the threads. Later posts are dropped.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                   // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;
};

// Names the calling thread (Linux keeps 15 bytes).
void set_current_thread_name(const std::string& name);

}  // namespace zo::server::http
