// A one-shot reply channel: one value, sent at most once, from one producer to one consumer.
//
//   auto [reply_tx, reply_rx] = oneshot<Reply>();
//   submit(Request{..., std::move(reply_tx)});     // the worker calls reply_tx.send(...)
//   auto reply = reply_rx.recv_for(5s);            // kClosed if the worker dropped reply_tx
//
// Dropping the sender without sending closes the channel; dropping the receiver makes send()
// fail with kClosed, and is_closed() lets the producer notice an abandoned request before
// doing the work. Both ends are move-only; each may be used from any one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/mutex.h"

namespace zo::base {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace oneshot_internal {

template <class T>
struct State {
  Mutex mu;
  std::condition_variable cv;
  std::optional<T> value ZO_GUARDED_BY(mu);
  bool sender_gone ZO_GUARDED_BY(mu) = false;
  bool receiver_gone ZO_GUARDED_BY(mu) = false;
};

}  // namespace oneshot_internal

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; kClosed (value left with the caller) when the receiver is gone.
  // REQUIRES: not sent before.
  Result<void, SendError> send(T&& value) {
    ZO_CHECK_MSG(s_ != nullptr, "oneshot sender used after send");
    {
      MutexLock lock(s_->mu);
      if (s_->receiver_gone) return err(SendError::kClosed);
      s_->value.emplace(std::move(value));
      s_->sender_gone = true;
      s_->cv.notify_all();
    }
    s_.reset();
    return {};
  }
  Result<void, SendError> send(const T& value) {
    T copy = value;
    return send(std::move(copy));
  }

  // True when the receiver is gone: the value would be thrown away.
  bool is_closed() const {
    if (!s_) return true;
    MutexLock lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<oneshot_internal::State<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    {
      MutexLock lock(s_->mu);
      s_->sender_gone = true;
      s_->cv.notify_all();
    }
    s_.reset();  // after unlocking: this may free the state and its mutex
  }
  std::shared_ptr<oneshot_internal::State<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits for the value; kClosed when the sender was dropped without sending (or the value
  // was already taken).
  Result<T, RecvError> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

  Result<T, RecvError> try_recv() {
    MutexLock lock(s_->mu);
    return take_locked(RecvError::kEmpty);
  }

  Result<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(s_->mu);
    auto ready = [&]() ZO_REQUIRES(s_->mu) { return s_->value.has_value() || s_->sender_gone; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      lock.wait(s_->cv, ready);
    } else if (!lock.wait_until(s_->cv, deadline, ready)) {
      return err(RecvError::kTimeout);
    }
    return take_locked(RecvError::kClosed);
  }
  template <class Rep, class Period>
  Result<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<oneshot_internal::State<T>> s) : s_(std::move(s)) {}
  Result<T, RecvError> take_locked(RecvError when_empty) ZO_REQUIRES(s_->mu) {
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    return err(s_->sender_gone ? RecvError::kClosed : when_empty);
  }
  void drop() {
    if (!s_) return;
    MutexLock lock(s_->mu);
    s_->receiver_gone = true;
    s_->value.reset();
  }
  std::shared_ptr<oneshot_internal::State<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<oneshot_internal::State<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace zo::base
