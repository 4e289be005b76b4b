// Streamed response bodies: a bounded channel of body chunks from a producer to the transport.
//
// A producer thread (normally a blocking-pool thread) writes chunks with StreamSender::send,
// which blocks while the channel is full, so a slow client slows the producer (back-pressure).
// The transport drains the StreamReceiver without blocking: try_recv, and set_waker to be told
// when more arrives. When the client disconnects the transport closes the receiver: every send
// then fails at once and the cancel flag is raised, so a producer learns of it within one send
// (or by polling cancel_flag() while it waits on its own source).
//
// The stream ends when every sender copy is gone and the buffered chunks have been drained.
//
//   auto [tx, rx] = make_stream(128);
//   std::thread([tx = std::move(tx)]() mutable {
//     while (auto ev = next_event()) if (!tx.send(sse_event("step", *ev))) break;
//   }).detach();
//   return sse_response(std::move(rx));
//
// Thread rules: senders may be copied and used from any threads; the receiver is consumed by
// one thread at a time (the connection's).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zo::http {

namespace detail {
struct StreamState;
}

class StreamSender {
 public:
  enum class SendResult { kSent, kClosed, kTimedOut };

  StreamSender() = default;
  explicit StreamSender(std::shared_ptr<detail::StreamState> state);
  StreamSender(const StreamSender& other);
  StreamSender& operator=(const StreamSender& other);
  StreamSender(StreamSender&& other) noexcept;
  StreamSender& operator=(StreamSender&& other) noexcept;
  ~StreamSender();

  // Queues a chunk, blocking while the channel is full. False when the receiving side is gone
  // (the chunk is dropped): the producer should stop.
  bool send(std::string chunk);
  // As send, waiting at most `timeout` for room.
  SendResult send_for(std::string chunk, std::chrono::milliseconds timeout);
  // True once the receiver is closed or destroyed.
  bool is_closed() const;
  // Blocks until the receiver is closed (a disconnect watcher's wait).
  void wait_closed() const;
  // The flag raised when the receiver closes; outlives the channel.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const;
  // Registers `fn` to run once when the receiver closes (or is destroyed), on the closing
  // thread and outside the channel's lock; runs it at once when that already happened. A
  // disconnect watcher without a thread of its own.
  void on_close(std::function<void()> fn) const;
  // Drops this sender early (as destruction does).
  void reset();

 private:
  std::shared_ptr<detail::StreamState> state_;
};

class StreamReceiver {
 public:
  enum class Poll { kItem, kEmpty, kEnded };

  explicit StreamReceiver(std::shared_ptr<detail::StreamState> state);
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;
  ~StreamReceiver();

  // Non-blocking. kItem moves the next chunk into *out; kEmpty means nothing queued yet while
  // senders remain; kEnded means every sender is gone and nothing is queued.
  Poll try_recv(std::string* out);
  // Blocking: the next chunk, or nullopt once the stream has ended.
  std::optional<std::string> recv();
  // Registers a one-shot callback, run when an item arrives or the last sender goes (on the
  // thread that caused it), or at once when either is already so. Replaces an earlier waker.
  void set_waker(std::function<void()> waker);
  // Closes the receiving side: raises the cancel flag, drops queued chunks and fails every
  // current and later send. Idempotent.
  void close();
  bool is_closed() const;
  // Registers `fn` to see every chunk the receiver hands out (try_recv and recv), on the
  // receiving thread, after the chunk has left the channel. A middleware's view of a streamed
  // body (a failure logger). Set before the response is handed over; replaces an earlier one.
  void set_observer(std::function<void(const std::string&)> fn);

  // Transport hints: when no chunk has been written for keep_alive_interval (zero: never), the
  // transport writes keep_alive_chunk. Set before the response is handed over.
  std::chrono::milliseconds keep_alive_interval{0};
  std::string keep_alive_chunk;

 private:
  std::shared_ptr<detail::StreamState> state_;
  std::function<void(const std::string&)> observer_;  // used only by the receiving thread
};

struct Stream {
  StreamSender sender;
  std::shared_ptr<StreamReceiver> receiver;
};

// A channel holding at most `capacity` (>= 1) chunks.
Stream make_stream(size_t capacity);

}  // namespace zo::http
