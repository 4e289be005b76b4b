#include "server/native/sse_stream.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "base/blocking_pool.h"
#include "base/log.h"
#include "base/mutex.h"
#include "http/sse.h"

namespace zo::server::native {

namespace {

constexpr const char* kTarget = "zo_engine_server::generation::streaming";
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<milliseconds> positive(std::optional<std::chrono::seconds> s) {
  if (!s || s->count() <= 0) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(*s);
}

// A wake-up flag that both the route's channel (new item, last sender gone) and the response's
// channel (receiver closed) can raise.
struct RelayWake {
  base::Mutex mu;
  std::condition_variable cv;
  bool signalled ZO_GUARDED_BY(mu) = false;

  void notify() {
    {
      base::MutexLock lock(mu);
      signalled = true;
    }
    cv.notify_all();
  }
  void reset() {
    base::MutexLock lock(mu);
    signalled = false;
  }
  // False when the deadline passed without a signal.
  bool wait_until(Clock::time_point deadline) {
    base::MutexLock lock(mu);
    return lock.wait_until(cv, deadline, [&]() ZO_REQUIRES(mu) { return signalled; });
  }
};

// Forwards the route's events into the response's channel until the route's channel ends,
// the client goes, a forward times out, or a limit is reached (then an error event). The
// maximum duration counts from `start`, when the response was built.
void run_deadline_relay(std::shared_ptr<http::StreamReceiver> in, http::StreamSender out, StreamLimits limits,
                        Clock::time_point start) {
  auto wake = std::make_shared<RelayWake>();
  out.on_close([wake] { wake->notify(); });
  auto fail = [&](std::string_view message) {
    send_stream_error_within(out, stream_engine_error(std::string(message)), kRelaySendTimeout);
  };
  while (true) {
    std::optional<Clock::duration> remaining;
    if (limits.max_duration) {
      const Clock::duration elapsed = Clock::now() - start;
      remaining = elapsed >= *limits.max_duration ? Clock::duration::zero() : *limits.max_duration - elapsed;
      if (*remaining == Clock::duration::zero()) {
        fail("stream exceeded the configured maximum duration");
        break;
      }
    }
    Clock::duration wait;
    if (limits.idle_timeout && remaining) {
      wait = std::min<Clock::duration>(*limits.idle_timeout, *remaining);
    } else if (limits.idle_timeout) {
      wait = *limits.idle_timeout;
    } else if (remaining) {
      wait = *remaining;
    } else {
      break;  // no limit: nothing to relay for
    }
    const Clock::time_point deadline = Clock::now() + wait;

    enum class Next { kForwarded, kEnd, kTimedOut } next = Next::kEnd;
    while (true) {
      wake->reset();
      if (out.is_closed()) {
        next = Next::kEnd;  // the client is gone: end without a word
        break;
      }
      std::string chunk;
      const http::StreamReceiver::Poll poll = in->try_recv(&chunk);
      if (poll == http::StreamReceiver::Poll::kItem) {
        next = out.send_for(std::move(chunk), kRelaySendTimeout) == http::StreamSender::SendResult::kSent
                   ? Next::kForwarded
                   : Next::kEnd;
        break;
      }
      if (poll == http::StreamReceiver::Poll::kEnded) {
        next = Next::kEnd;
        break;
      }
      in->set_waker([wake] { wake->notify(); });
      if (!wake->wait_until(deadline)) {
        next = Next::kTimedOut;
        break;
      }
    }
    if (next == Next::kForwarded) continue;
    if (next == Next::kTimedOut) {
      const bool over_max = limits.max_duration && Clock::now() - start >= *limits.max_duration;
      fail(over_max ? "stream exceeded the configured maximum duration"
                    : "stream exceeded the configured idle timeout");
    }
    break;
  }
  // Closing the route's receiver tells its producer (and disconnect watch) that the stream is
  // over; dropping `out` lets the response end after what it holds.
  in->close();
}

// The relay is a task of its own beside the stream's producer. This server runs such work on
// threads (its handlers are synchronous; there is no task runtime to park a waiting relay on),
// so relays get a pool of their own: each waits on its stream for the stream's whole life and
// must not take the threads of the shared blocking pool that runs handlers and producers. The
// pool is as large as the number of connections the HTTP server holds at most (its default
// limit of 8192, lowered where the descriptor limit is lower), so every open stream has its
// relay at once: a relay left waiting for a thread would hold its stream's events back.
// Threads start on demand and are reused by later streams. Never destroyed, like the shared pool.
constexpr std::size_t kMaxDeadlineRelayThreads = 8192;

base::BlockingPool& deadline_relay_pool() {
  static base::BlockingPool* pool = new base::BlockingPool(kMaxDeadlineRelayThreads, "zo-stream-relay");
  return *pool;
}

using StreamFailureReport = std::function<void(http::StreamSender&, const std::string&)>;

// Runs the producer loop on the pool thread that watches its end: a loop that throws is caught
// here and reported on the stream's channel through `on_failure`, as a monitor waiting on the
// producer's future would report it. The watch is the producer's own task rather than a second
// task blocked on that future, which would hold a second pool thread for every open stream.
void monitor_stream_task(ProducerLoop& loop, http::StreamSender& tx, const std::atomic<bool>& disconnected,
                         const StreamFailureReport& on_failure) {
  std::string failure;
  try {
    loop(tx, disconnected);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown failure";
  } catch (...) {
    failure = "unknown failure";
  }
  // The loop and what it captured (a native receiver, admission) go before the failure
  // report, as a finished task would release them.
  loop = nullptr;
  if (!failure.empty()) on_failure(tx, failure);
  tx.reset();
}

void spawn_producer(http::StreamSender tx, std::shared_ptr<std::atomic<bool>> receiver_dropped, ProducerLoop loop,
                    StreamFailureReport on_failure) {
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  // The disconnect watch: runs when the route's receiver closes (client gone, or the relay
  // ended), on the thread that closed it.
  tx.on_close([disconnected, receiver_dropped] {
    disconnected->store(true, std::memory_order_relaxed);
    if (receiver_dropped) receiver_dropped->store(true, std::memory_order_release);
  });
  // The task's future is not kept: the loop reports its own end through the channel.
  (void)base::default_blocking_pool().submit(
      [tx = std::move(tx), disconnected, loop = std::move(loop), on_failure = std::move(on_failure)]() mutable {
        monitor_stream_task(loop, tx, *disconnected, on_failure);
      });
}

}  // namespace

StreamLimits stream_limits(const state::ServerLimits& limits) {
  return StreamLimits{positive(limits.stream_idle_timeout), positive(limits.stream_max_duration)};
}

state::ErrorResponse stream_engine_error(std::string message) {
  return state::ErrorResponse{state::ErrorBody{"server_error", "engine_error", std::nullopt, std::move(message)}};
}

std::string stream_error_event(const state::ErrorResponse& error) {
  std::string body;
  try {
    body = error.to_json();
  } catch (const std::exception&) {
    body = std::string(kStreamErrorFallbackBody);
  }
  return http::sse_event("error", body);
}

// Both sends are made whatever the first gave: when the client is gone both fail quietly.
void send_stream_error(http::StreamSender& tx, const state::ErrorResponse& error) {
  (void)tx.send(stream_error_event(error));
  (void)tx.send(http::sse_data(kDoneData));
}

void send_stream_error_within(http::StreamSender& tx, const state::ErrorResponse& error, milliseconds budget) {
  const Clock::time_point deadline = Clock::now() + budget;
  auto left = [&] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  };
  (void)tx.send_for(stream_error_event(error), left());
  (void)tx.send_for(http::sse_data(kDoneData), left());
}

namespace {

// Starts the relay from the route's receiver into the response's channel under the limits,
// counted from now. The relay reports its own end through the response's channel; its future
// is not kept.
void spawn_deadline_relay(std::shared_ptr<http::StreamReceiver> in, http::StreamSender out, StreamLimits limits) {
  (void)deadline_relay_pool().submit(
      [in = std::move(in), out = std::move(out), limits, start = Clock::now()]() mutable {
        run_deadline_relay(std::move(in), std::move(out), limits, start);
      });
}

}  // namespace

http::Response build_keep_alive_stream(std::shared_ptr<http::StreamReceiver> rx, StreamLimits limits) {
  if (!limits.idle_timeout && !limits.max_duration) return http::sse_response(std::move(rx));
  http::Stream relayed = http::make_stream(kEventChannelCapacity);
  spawn_deadline_relay(std::move(rx), std::move(relayed.sender), limits);
  return http::sse_response(std::move(relayed.receiver));
}

void spawn_stream_task(http::StreamSender tx, std::shared_ptr<std::atomic<bool>> receiver_dropped, ProducerLoop loop) {
  spawn_producer(std::move(tx), std::move(receiver_dropped), std::move(loop),
                 [](http::StreamSender& out, const std::string& failure) {
                   ZO_ERROR(kTarget, "generate stream task failed error={}", failure);
                   send_stream_error(out, stream_engine_error("generate stream task failed: " + failure));
                 });
}

void spawn_sse_blocking_stream_task(std::string label, http::StreamSender tx, ProducerLoop loop) {
  spawn_producer(std::move(tx), nullptr, std::move(loop),
                 [label = std::move(label)](http::StreamSender& out, const std::string& failure) {
                   ZO_ERROR(kTarget, "SSE stream task failed error={} task={}", failure, label);
                   send_stream_error(out, stream_engine_error(label + " task failed: " + failure));
                 });
}

}  // namespace zo::server::native
