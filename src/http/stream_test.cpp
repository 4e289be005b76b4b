/*
 * Exercises the channel's delivery, back-pressure, closing and wakers, then the event framing and
 * its parser. The channel tests use small capacities so that a full queue is reached after one or
 * two sends. Where a second thread is involved, the assertions hold whichever thread gets ahead,
 * so no sleeps are needed to order them.
 */
#include "http/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/sse.h"

namespace zo::http {
namespace {

TEST(StreamTest, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_stream(2);
  // Moving tx leaves the test without a sender of its own. A live one here would keep the count
  // above zero, and the recv after the join would block forever.
  std::thread producer([tx = std::move(tx)]() mutable {
    StreamSender second = tx;  // copies count as senders
    for (int i = 0; i < 50; ++i) ASSERT_TRUE((i % 2 ? second : tx).send(std::to_string(i)));
  });
  // With room for 2 of the 50 chunks, the producer has to wait for this loop, so ordering is
  // checked across blocked sends too.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rx->recv().value_or("end"), std::to_string(i));
  producer.join();
  EXPECT_FALSE(rx->recv().has_value());
  std::string out;
  EXPECT_EQ(rx->try_recv(&out), StreamReceiver::Poll::kEnded);
}

TEST(StreamTest, CloseCallbacksRunOnceWhenTheReceiverGoesOrAtOnceAfterward) {
  auto [tx, rx] = make_stream(1);
  int early = 0;
  tx.on_close([&] { ++early; });
  EXPECT_EQ(early, 0);
  // rx is the only owner, so this runs the destructor.
  rx.reset();  // destroying the receiver closes it
  EXPECT_EQ(early, 1);
  int late = 0;
  tx.on_close([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(early, 1);
}

TEST(StreamTest, FullChannelBlocksTheProducerUntilTheReceiverTakesOne) {
  auto [tx, rx] = make_stream(1);
  ASSERT_TRUE(tx.send("a"));
  EXPECT_EQ(tx.send_for("b", std::chrono::milliseconds(10)), StreamSender::SendResult::kTimedOut);
  std::string out;
  ASSERT_EQ(rx->try_recv(&out), StreamReceiver::Poll::kItem);
  EXPECT_EQ(out, "a");
  // Empty, which shows that the timed-out "b" was not left in the queue.
  EXPECT_EQ(rx->try_recv(&out), StreamReceiver::Poll::kEmpty);
  EXPECT_EQ(tx.send_for("b", std::chrono::milliseconds(10)), StreamSender::SendResult::kSent);
}

TEST(StreamTest, ClosingTheReceiverFailsBlockedSendsAndRaisesTheCancelFlag) {
  auto [tx, rx] = make_stream(1);
  auto flag = tx.cancel_flag();
  ASSERT_TRUE(tx.send("fill"));
  std::atomic<bool> send_result{true};
  // Captures a copy of tx, so the outer sender stays usable for the checks after the join.
  std::thread producer([&, tx = tx]() mutable {
    send_result = tx.send("blocked");
    tx.wait_closed();
  });
  // May happen before or during the blocked send. The result is false either way, since the queue
  // is full until the close.
  rx->close();
  producer.join();
  EXPECT_FALSE(send_result);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late"));
}

TEST(StreamTest, WakerRunsOnTheNextItemOrAtOnceWhenReady) {
  auto [tx, rx] = make_stream(4);
  int wakes = 0;
  rx->set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(tx.send("x"));
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(tx.send("y"));
  EXPECT_EQ(wakes, 1);  // one-shot
  rx->set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);  // items already queued
  std::string out;
  // Drains "x" and "y"; with anything still queued, the next set_waker would fire at once and hide
  // the effect of the reset.
  while (rx->try_recv(&out) == StreamReceiver::Poll::kItem) {
  }
  rx->set_waker([&] { ++wakes; });
  tx.reset();
  EXPECT_EQ(wakes, 3);  // the last sender going away wakes too
}

TEST(SseTest, FramesEventsCommentsAndNdjson) {
  EXPECT_EQ(sse_event("step", "{\"a\":1}"), "event: step\ndata: {\"a\":1}\n\n");
  EXPECT_EQ(sse_data("[DONE]"), "data: [DONE]\n\n");
  EXPECT_EQ(sse_event("", "a\nb"), "data: a\ndata: b\n\n");
  EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n");
  EXPECT_EQ(ndjson_line("{}"), "{}\n");
  // The only line feed sits inside the JSON text, which breaks the precondition.
  EXPECT_THROW(ndjson_line("{\n}"), base::CheckFailure);
}

TEST(SseTest, ParserReadsBackWhatTheWriterFrames) {
  // Covers a named event, a comment, two-line data without a name, and a block with carriage
  // returns and no space after the colon.
  std::string wire = sse_event("request", "{}") + sse_comment("keep-alive") + sse_event("", "a\nb") +
                     "event: x\r\ndata:nospace\r\n\r\n";
  SseParser parser;
  std::vector<SseMessage> got;
  size_t start = 0;
  while (start < wire.size()) {
    // Each block ends in a line feed, so the search succeeds on every pass.
    size_t nl = wire.find('\n', start);
    if (auto m = parser.feed_line(std::string_view(wire).substr(start, nl - start))) got.push_back(*m);
    start = nl + 1;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].event, "request");
  EXPECT_EQ(got[0].data, "{}");
  EXPECT_TRUE(got[1].comment_only);
  EXPECT_EQ(got[1].comment, "keep-alive");
  EXPECT_EQ(got[2].event, "");
  EXPECT_EQ(got[2].data, "a\nb");
  EXPECT_EQ(got[3].event, "x");
  EXPECT_EQ(got[3].data, "nospace");
}

}  // namespace
}  // namespace zo::http
