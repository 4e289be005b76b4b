/*
 * Implements a bounded chunk queue whose sender and receiver handles share one mutex-guarded
 * state. Senders push while there is room and the receiver pops, each side signalling the other
 * through condition variables or a one-shot waker. The stream ends either when the sender count
 * falls to zero and the queue is drained, or when the receiver closes, which discards the queue.
 * Wakers, close callbacks and the observer are called after the lock is released, so they may use
 * the channel themselves.
 */
#include "http/stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/mutex.h"

namespace zo::http {

namespace detail {

struct StreamState {
  explicit StreamState(size_t cap) : capacity(cap) {}

  const size_t capacity;
  base::Mutex mu;
  std::condition_variable room;   // senders wait for space or close
  std::condition_variable items;  // a blocking receiver waits for items or the end
  std::condition_variable closed_cv;
  std::deque<std::string> queue ZO_GUARDED_BY(mu);
  size_t senders ZO_GUARDED_BY(mu) = 0;
  bool closed ZO_GUARDED_BY(mu) = false;
  std::function<void()> waker ZO_GUARDED_BY(mu);
  std::vector<std::function<void()>> close_callbacks ZO_GUARDED_BY(mu);
  // Held by its own shared pointer so that a flag handed out stays valid after the channel state
  // is destroyed.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  // Takes the waker out under the lock so it runs without it.
  std::function<void()> take_waker() ZO_REQUIRES(mu) {
    std::function<void()> w;
    w.swap(waker);
    return w;
  }
};

}  // namespace detail

using detail::StreamState;

StreamSender::StreamSender(std::shared_ptr<StreamState> state) : state_(std::move(state)) {
  // A null state, as in a default-constructed or moved-from sender, has no count to keep.
  if (state_) {
    base::MutexLock lock(state_->mu);
    ++state_->senders;
  }
}

// Delegates to the counting constructor, so each copy of a live sender adds one to the count.
StreamSender::StreamSender(const StreamSender& other) : StreamSender(other.state_) {}

StreamSender& StreamSender::operator=(const StreamSender& other) {
  if (this != &other) {
    // The copy is counted before the old state is released. When both handles share a channel, the
    // count goes from 2 to 3 and back to 2, never through zero, which would end the stream.
    StreamSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The source's share of the count passes over with the pointer, so no lock or increment is needed.
StreamSender::StreamSender(StreamSender&& other) noexcept : state_(std::move(other.state_)) {}

StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

StreamSender::~StreamSender() { reset(); }

void StreamSender::reset() {
  if (!state_) return;
  std::function<void()> waker;
  {
    base::MutexLock lock(state_->mu);
    // Only the last sender signals the end. The notify reaches a thread blocked in recv, and the
    // waker serves a receiver that polls.
    if (--state_->senders == 0) {
      waker = state_->take_waker();
      state_->items.notify_all();
    }
  }
  state_.reset();
  if (waker) waker();
}

StreamSender::SendResult StreamSender::send_for(std::string chunk, std::chrono::milliseconds timeout) {
  ZO_CHECK(state_ != nullptr);
  std::function<void()> waker;
  {
    base::MutexLock lock(state_->mu);
    // Closing also satisfies the wait, otherwise a sender blocked on a full queue would sleep on
    // after the receiver had gone.
    auto ready = [&]() ZO_REQUIRES(state_->mu) { return state_->closed || state_->queue.size() < state_->capacity; };
    // The maximum means no limit. It takes the untimed wait because a deadline of now plus that
    // maximum would overflow.
    if (timeout == std::chrono::milliseconds::max()) {
      lock.wait(state_->room, ready);
    } else if (!lock.wait_for(state_->room, timeout, ready)) {
      return SendResult::kTimedOut;
    }
    // The wait ends for room or for closing, so this decides which it was before anything is
    // queued.
    if (state_->closed) return SendResult::kClosed;
    state_->queue.push_back(std::move(chunk));
    waker = state_->take_waker();
    state_->items.notify_one();
  }
  if (waker) waker();
  return SendResult::kSent;
}

bool StreamSender::send(std::string chunk) {
  return send_for(std::move(chunk), std::chrono::milliseconds::max()) == SendResult::kSent;
}

bool StreamSender::is_closed() const {
  ZO_CHECK(state_ != nullptr);
  // Reads the atomic flag instead of closed, so polling does not contend for the lock.
  return state_->cancel->load(std::memory_order_acquire);
}

void StreamSender::wait_closed() const {
  ZO_CHECK(state_ != nullptr);
  base::MutexLock lock(state_->mu);
  lock.wait(state_->closed_cv, [&]() ZO_REQUIRES(state_->mu) { return state_->closed; });
}

std::shared_ptr<const std::atomic<bool>> StreamSender::cancel_flag() const {
  ZO_CHECK(state_ != nullptr);
  return state_->cancel;
}

void StreamSender::on_close(std::function<void()> fn) const {
  ZO_CHECK(state_ != nullptr);
  {
    base::MutexLock lock(state_->mu);
    // The test and the push share one lock hold with respect to close(): either close() finds fn
    // in the list, or this call sees closed and runs fn itself. It can neither be missed nor run
    // twice.
    if (!state_->closed) {
      state_->close_callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

StreamReceiver::StreamReceiver(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

StreamReceiver::~StreamReceiver() { close(); }

StreamReceiver::Poll StreamReceiver::try_recv(std::string* out) {
  {
    base::MutexLock lock(state_->mu);
    // The queue is looked at first, so chunks left by departed senders are still delivered before
    // the end is reported.
    if (state_->queue.empty()) return (state_->senders == 0 || state_->closed) ? Poll::kEnded : Poll::kEmpty;
    *out = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->room.notify_one();
  }
  if (observer_) observer_(*out);
  return Poll::kItem;
}

std::optional<std::string> StreamReceiver::recv() {
  std::optional<std::string> out;
  {
    base::MutexLock lock(state_->mu);
    lock.wait(state_->items, [&]() ZO_REQUIRES(state_->mu) {
      return !state_->queue.empty() || state_->senders == 0 || state_->closed;
    });
    // Waking with nothing queued can only mean that the senders are gone or the receiver was
    // closed.
    if (state_->queue.empty()) return std::nullopt;
    out = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->room.notify_one();
  }
  if (observer_) observer_(*out);
  return out;
}

void StreamReceiver::set_observer(std::function<void(const std::string&)> fn) { observer_ = std::move(fn); }

void StreamReceiver::set_waker(std::function<void()> waker) {
  {
    base::MutexLock lock(state_->mu);
    // Checked under the lock that senders push under, so a chunk arriving between an empty
    // try_recv and this call runs the waker at once instead of going unnoticed.
    if (state_->queue.empty() && state_->senders > 0 && !state_->closed) {
      state_->waker = std::move(waker);
      return;
    }
  }
  waker();
}

void StreamReceiver::close() {
  std::function<void()> waker;
  std::vector<std::function<void()>> callbacks;
  {
    base::MutexLock lock(state_->mu);
    // The destructor calls close() again after an explicit one; returning here keeps the callbacks
    // to a single run.
    if (state_->closed) return;
    state_->closed = true;
    state_->queue.clear();
    state_->cancel->store(true, std::memory_order_release);
    waker = state_->take_waker();
    state_->room.notify_all();
    state_->items.notify_all();
    state_->closed_cv.notify_all();
    // Taken out under the lock and run after it, so a callback may call on_close or is_closed on
    // the same channel.
    callbacks.swap(state_->close_callbacks);
  }
  for (auto& fn : callbacks) fn();
  // A pending waker is dropped, not run: the receiver's owner closed it and needs no news.
}

bool StreamReceiver::is_closed() const {
  base::MutexLock lock(state_->mu);
  return state_->closed;
}

Stream make_stream(size_t capacity) {
  ZO_CHECK(capacity >= 1);
  auto state = std::make_shared<StreamState>(capacity);
  // The count starts at zero and this sender raises it to 1, so a receiver that polls now sees an
  // empty stream, not an ended one.
  Stream s{StreamSender(state), std::make_shared<StreamReceiver>(state)};
  return s;
}

}  // namespace zo::http
