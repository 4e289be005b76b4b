// Multi-producer, multi-consumer channels, unbounded or bounded.
//
//   auto [tx, rx] = channel<Event>();            // unbounded
//   auto [tx, rx] = bounded_channel<Job>(16);    // senders wait (send) or fail (try_send) when full
//   std::thread([tx = tx] { tx.send(Event{}); }).detach();
//   while (auto ev = rx.recv()) handle(*ev);     // nullopt once closed and drained
//
// Senders and receivers are cheap handles to one shared queue; copying a handle adds a
// producer or consumer. The channel closes when the last Sender is destroyed or close() is
// called on any handle: sends then fail with kClosed, and receivers still get every value
// already queued before they see the end. When the last Receiver is destroyed, sends fail with
// kClosed, so producers learn nobody listens any more (is_closed() asks without sending).
//
// Send calls take the value by rvalue reference and move from it only on success: on an error
// the caller still holds it. All handles are thread-safe; one handle may be used by many
// threads at once. A moved-from handle may only be destroyed or assigned to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/mutex.h"
#include "base/result.h"

namespace zo::base {

enum class SendError {
  kFull,    // bounded channel at capacity (try_send only)
  kClosed,  // closed, or every receiver is gone
};

enum class RecvError {
  kEmpty,    // nothing queued yet (try_recv only)
  kTimeout,  // nothing arrived in time
  kClosed,   // closed and drained
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

namespace channel_internal {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}
  Mutex mu;
  std::condition_variable readable;  // a value arrived or the channel closed
  std::condition_variable writable;  // room freed or the channel closed
  std::deque<T> queue ZO_GUARDED_BY(mu);
  const size_t capacity;  // 0 = unbounded
  size_t senders ZO_GUARDED_BY(mu) = 0;
  size_t receivers ZO_GUARDED_BY(mu) = 0;
  bool closed ZO_GUARDED_BY(mu) = false;  // set by close() or the last sender

  bool send_closed() const ZO_REQUIRES(mu) { return closed || receivers == 0; }
  bool full() const ZO_REQUIRES(mu) { return capacity != 0 && queue.size() >= capacity; }
  void close_locked() ZO_REQUIRES(mu) {
    closed = true;
    readable.notify_all();
    writable.notify_all();
  }
};

}  // namespace channel_internal

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    MutexLock lock(s_->mu);
    if (--s_->senders == 0) s_->close_locked();
  }

  // Queues the value, waiting for room in a bounded channel. Fails only with kClosed.
  Result<void, SendError> send(T&& value) const {
    MutexLock lock(s_->mu);
    lock.wait(s_->writable, [&]() ZO_REQUIRES(s_->mu) { return s_->send_closed() || !s_->full(); });
    if (s_->send_closed()) return err(SendError::kClosed);
    s_->queue.push_back(std::move(value));
    s_->readable.notify_one();
    return {};
  }
  Result<void, SendError> send(const T& value) const {
    T copy = value;
    return send(std::move(copy));
  }

  // Queues the value if there is room now.
  Result<void, SendError> try_send(T&& value) const {
    MutexLock lock(s_->mu);
    if (s_->send_closed()) return err(SendError::kClosed);
    if (s_->full()) return err(SendError::kFull);
    s_->queue.push_back(std::move(value));
    s_->readable.notify_one();
    return {};
  }
  Result<void, SendError> try_send(const T& value) const {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Closes the channel for every handle (queued values stay readable).
  void close() const {
    MutexLock lock(s_->mu);
    s_->close_locked();
  }
  // True when sends can no longer succeed.
  bool is_closed() const {
    MutexLock lock(s_->mu);
    return s_->send_closed();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<channel_internal::State<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    MutexLock lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<channel_internal::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    MutexLock lock(s_->mu);
    if (--s_->receivers == 0) {
      // Nobody will read the queued values: free them now and wake blocked senders.
      s_->queue.clear();
      s_->writable.notify_all();
    }
  }

  // The next value, waiting as long as needed; nullopt once the channel is closed and empty.
  std::optional<T> recv() const {
    MutexLock lock(s_->mu);
    lock.wait(s_->readable, [&]() ZO_REQUIRES(s_->mu) { return !s_->queue.empty() || s_->closed; });
    if (s_->queue.empty()) return std::nullopt;
    return pop_locked();
  }

  // The next value if one is queued: kEmpty or kClosed otherwise.
  Result<T, RecvError> try_recv() const {
    MutexLock lock(s_->mu);
    if (s_->queue.empty()) return err(s_->closed ? RecvError::kClosed : RecvError::kEmpty);
    return pop_locked();
  }

  // The next value, waiting until `deadline`: kTimeout or kClosed otherwise.
  Result<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) const {
    MutexLock lock(s_->mu);
    if (!lock.wait_until(s_->readable, deadline,
                         [&]() ZO_REQUIRES(s_->mu) { return !s_->queue.empty() || s_->closed; }))
      return err(RecvError::kTimeout);
    if (s_->queue.empty()) return err(RecvError::kClosed);
    return pop_locked();
  }
  template <class Rep, class Period>
  Result<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) const {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Closes the channel: senders fail from now on; values already queued can still be read.
  void close() const {
    MutexLock lock(s_->mu);
    s_->close_locked();
  }
  // Number of values queued now.
  size_t size() const {
    MutexLock lock(s_->mu);
    return s_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Receiver(std::shared_ptr<channel_internal::State<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    if (!s_) return;
    MutexLock lock(s_->mu);
    ++s_->receivers;
  }
  T pop_locked() const ZO_REQUIRES(s_->mu) {
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->writable.notify_one();
    return v;
  }
  std::shared_ptr<channel_internal::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto s = std::make_shared<channel_internal::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// An unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return make_channel<T>(0);
}

// A channel holding at most `capacity` queued values. REQUIRES: capacity > 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  ZO_CHECK(capacity > 0);
  return make_channel<T>(capacity);
}

}  // namespace zo::base
