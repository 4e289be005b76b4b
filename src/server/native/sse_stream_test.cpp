/*
 * Checks the streaming transport through real channels, relay threads and pool threads, with no
 * HTTP server in between. A test queues or produces events on the sender side, builds the response
 * and drains its receiver to the end, so a stream that failed to end would hang the test. Time
 * limits are tens of milliseconds where they should fire and seconds where they should not. State
 * changed on another thread after a close is polled with a bounded wait instead of being read
 * once.
 */
#include "server/native/sse_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "http/sse.h"
#include "http/test_support.h"

namespace zo::server::native {
namespace {

using namespace std::chrono_literals;

// Every SSE message the response yields until it ends.
std::vector<http::SseMessage> read_all(http::StreamReceiver& rx) {
  std::vector<http::SseMessage> out;
  // The parser outlives the chunk loop, so its state carries over from one chunk to the next. A
  // message is returned at the blank line that closes it.
  http::SseParser parser;
  while (auto chunk = rx.recv()) {
    std::string_view text = *chunk;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (auto m = parser.feed_line(text.substr(start, nl - start))) out.push_back(std::move(*m));
      // Steps past the newline. Framed chunks end in one, which brings start to text.size() and
      // ends the loop.
      start = nl + 1;
    }
  }
  return out;
}

std::string error_message_of(const http::SseMessage& m) {
  auto v = base::json::parse(m.data);
  EXPECT_TRUE(v.ok()) << m.data;
  const base::json::Value* err = v->find("error");
  // An envelope without the expected members gives an empty string, so the caller's comparison
  // fails with a readable difference.
  return err && err->find("message") ? std::string(err->find("message")->as_string()) : std::string();
}

TEST(SseStreamTest, ErrorEventsCarryTheEnvelopeThenDone) {
  // Room for both events matters: the sends block when the channel is full, and this same thread
  // reads only afterwards.
  auto [tx, rx] = http::make_stream(4);
  send_stream_error(tx, stream_engine_error("boom"));
  // Dropping the sender is what lets the recv loop below finish.
  tx.reset();
  std::string wire;
  while (auto chunk = rx->recv()) wire += *chunk;
  EXPECT_EQ(
      wire,
      "event: error\n"
      "data: {\"error\":{\"type\":\"server_error\",\"code\":\"engine_error\",\"param\":null,\"message\":\"boom\"}}\n"
      "\n"
      "data: [DONE]\n"
      "\n");
  EXPECT_EQ(kStreamErrorFallbackBody.size(), 113u);
}

TEST(SseStreamTest, WithoutLimitsTheResponseReadsTheRouteChannel) {
  auto [tx, rx] = http::make_stream(kEventChannelCapacity);
  // Taken before the move; finding the same pointer in the response shows that no relay channel
  // was put in between.
  http::StreamReceiver* route = rx.get();
  http::Response res = build_keep_alive_stream(std::move(rx), StreamLimits{});
  EXPECT_EQ(res.stream.get(), route);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(res.stream->keep_alive_chunk, ": keep-alive\n\n");
  EXPECT_EQ(res.stream->keep_alive_interval, 5000ms);
  EXPECT_EQ(stream_limits(state::ServerLimits{}).idle_timeout, std::nullopt);
  state::ServerLimits zero;
  zero.stream_idle_timeout = 0s;
  zero.stream_max_duration = 3s;
  StreamLimits limits = stream_limits(zero);
  EXPECT_EQ(limits.idle_timeout, std::nullopt);
  EXPECT_EQ(limits.max_duration, 3000ms);
}

TEST(SseStreamTest, RelayEndsAQuietStreamWithTheIdleError) {
  auto [tx, rx] = http::make_stream(kEventChannelCapacity);
  ASSERT_TRUE(tx.send(http::sse_event("request", "{}")));
  // The queued event is forwarded at once and the idle wait starts again, so the error follows
  // about 30 ms later. tx stays alive meanwhile: a dropped sender would end the stream normally,
  // without an error.
  http::Response res = build_keep_alive_stream(std::move(rx), StreamLimits{30ms, std::nullopt});
  std::vector<http::SseMessage> got = read_all(*res.stream);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "request");
  EXPECT_EQ(got[1].event, "error");
  EXPECT_EQ(error_message_of(got[1]), "stream exceeded the configured idle timeout");
  EXPECT_EQ(got[2].event, "");
  EXPECT_EQ(got[2].data, "[DONE]");
  // The relay let go of the route's channel: its producer sees the stream closed.
  EXPECT_TRUE(http::testing::eventually([&tx = tx] { return tx.is_closed(); }));
}

TEST(SseStreamTest, MaximumDurationEndsAStreamWhoseEventsKeepComing) {
  auto [tx, rx] = http::make_stream(kEventChannelCapacity);
  ASSERT_TRUE(tx.send(http::sse_event("step", "0")));
  // Events every 2 ms keep renewing the 10 s idle wait, but the time left of the 80 ms keeps
  // shrinking and becomes the shorter wait.
  http::Response res = build_keep_alive_stream(std::move(rx), StreamLimits{10s, 80ms});
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; tx.send(http::sse_event("step", std::to_string(i))); ++i) std::this_thread::sleep_for(2ms);
  });
  std::vector<http::SseMessage> got = read_all(*res.stream);
  producer.join();  // ends once the relay dropped the route's channel
  ASSERT_GE(got.size(), 3u);
  // Leaves out the closing error and "[DONE]". Numbers matching their index show that nothing was
  // lost or reordered; writing i + 2 avoids unsigned wrap-around on a short result.
  for (size_t i = 0; i + 2 < got.size(); ++i) {
    EXPECT_EQ(got[i].event, "step");
    EXPECT_EQ(got[i].data, std::to_string(i));
  }
  EXPECT_EQ(error_message_of(got[got.size() - 2]), "stream exceeded the configured maximum duration");
  EXPECT_EQ(got.back().data, "[DONE]");
}

TEST(SseStreamTest, RelayForwardsAStreamThatEndsInTimeWithoutDone) {
  auto [tx, rx] = http::make_stream(kEventChannelCapacity);
  http::Response res = build_keep_alive_stream(std::move(rx), StreamLimits{10s, 20s});
  for (const char* name : {"request", "step", "response"}) ASSERT_TRUE(tx.send(http::sse_event(name, "{}")));
  // Events still queued are delivered before the relay sees the end, and a normal end adds
  // nothing, hence exactly three messages.
  tx.reset();
  std::vector<http::SseMessage> got = read_all(*res.stream);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].event, "response");
}

TEST(SseStreamTest, ClientLeavingTheRelayClosesTheRouteChannelAndRaisesTheFlags) {
  auto [tx, rx] = http::make_stream(kEventChannelCapacity);
  http::Response res = build_keep_alive_stream(std::move(rx), StreamLimits{10s, std::nullopt});
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> saw_disconnect;
  spawn_stream_task(std::move(tx), dropped, [&](http::StreamSender& out, const std::atomic<bool>& gone) {
    while (!gone.load(std::memory_order_relaxed)) {
      // Nobody reads after the first event, so both channels can fill and this send can block. The
      // loop may therefore leave through a failed send or through the flag, and either one fulfils
      // the promise.
      if (!out.send(http::sse_event("step", "{}"))) break;
    }
    saw_disconnect.set_value(true);
  });
  ASSERT_TRUE(res.stream->recv().has_value());
  // The close travels backwards: the relay is woken, finds its output closed and closes the
  // route's receiver, which raises both flags.
  res.stream->close();  // what the transport does when the client goes
  EXPECT_TRUE(saw_disconnect.get_future().get());
  // The watch runs on the closing thread right after the close itself.
  EXPECT_TRUE(http::testing::eventually([&] { return dropped->load(); }));
}

TEST(SseStreamTest, AFailingProducerEndsTheStreamWithItsError) {
  auto [tx, rx] = http::make_stream(kEventChannelCapacity);
  spawn_stream_task(std::move(tx), nullptr, [](http::StreamSender& out, const std::atomic<bool>&) {
    ASSERT_TRUE(out.send(http::sse_event("request", "{}")));
    throw std::runtime_error("boom");
  });
  std::vector<http::SseMessage> got = read_all(*rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(error_message_of(got[1]), "generate stream task failed: boom");
  EXPECT_EQ(got[2].data, "[DONE]");

  auto [tx2, rx2] = http::make_stream(kEventChannelCapacity);
  spawn_sse_blocking_stream_task(
      "openai llama.cpp chat stream", std::move(tx2),
      [](http::StreamSender&, const std::atomic<bool>&) { throw std::runtime_error("gone"); });
  got = read_all(*rx2);
  // This producer throws before sending anything, so just the error and "[DONE]" arrive.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(error_message_of(got[0]), "openai llama.cpp chat stream task failed: gone");
}

}  // namespace
}  // namespace zo::server::native
