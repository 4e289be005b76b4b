// A mutex and its scoped lock that clang's lock analysis can follow (base/thread_annotations.h):
// std::mutex carries no annotations in libstdc++, so members it guards cannot be checked.
//
//   base::Mutex mu_;
//   std::deque<Job> jobs_ ZO_GUARDED_BY(mu_);
//   std::condition_variable ready_;
//
//   void push(Job j) {
//     base::MutexLock lock(mu_);
//     jobs_.push_back(std::move(j));
//   }
//   Job pop() {
//     base::MutexLock lock(mu_);
//     lock.wait(ready_, [&]() ZO_REQUIRES(mu_) { return !jobs_.empty(); });
//     ...
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace zo::base {

class ZO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZO_ACQUIRE() { mu_.lock(); }
  void unlock() ZO_RELEASE() { mu_.unlock(); }
  bool try_lock() ZO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; may let it go and take it back in between
// (unlock/lock) and waits on standard condition variables.
class ZO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() ZO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ZO_RELEASE() { lock_.unlock(); }
  void lock() ZO_ACQUIRE() { lock_.lock(); }

  // Waits for a notification (or a spurious wake-up); the mutex is released while waiting.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Waits until `pred` holds; the mutex is released while waiting and held when `pred` runs
  // (annotate a lambda predicate ZO_REQUIRES(mu)).
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  // As wait, giving up at `deadline`; returns pred's last value.
  template <class Clock, class Duration, class Pred>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    return cv.wait_for(lock_, timeout, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a Mutex from construction to destruction, like MutexLock, and raises `*poisoned` (a flag
// the mutex guards) when an exception leaves the scope while it is held: the guarded state may
// be half-updated, so later holders test the flag and keep away from it.
class ZO_SCOPED_CAPABILITY PoisoningMutexLock {
 public:
  PoisoningMutexLock(Mutex& mu, bool* poisoned) ZO_ACQUIRE(mu) : mu_(mu), poisoned_(poisoned) { mu_.lock(); }
  ~PoisoningMutexLock() ZO_RELEASE() {
    if (std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
    mu_.unlock();
  }
  PoisoningMutexLock(const PoisoningMutexLock&) = delete;
  PoisoningMutexLock& operator=(const PoisoningMutexLock&) = delete;

 private:
  Mutex& mu_;
  bool* poisoned_;
  int exceptions_ = std::uncaught_exceptions();
};

// A reader-writer mutex: many readers (ReaderLock) or one writer (WriterLock).
class ZO_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ZO_ACQUIRE() { mu_.lock(); }
  void unlock() ZO_RELEASE() { mu_.unlock(); }
  void lock_shared() ZO_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() ZO_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared (for reading) from construction to destruction.
class ZO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ZO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() ZO_RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively (for writing) from construction to destruction.
class ZO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ZO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() ZO_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace zo::base
