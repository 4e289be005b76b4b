/*
 * Exercises channels and oneshots across real threads, checking delivery, order, capacity and the
 * ways a connection ends. Channel endpoints are copied into threads, so a channel's end depends on
 * dropping the last handle of one side or on an explicit close. Oneshot senders are moved into
 * their threads instead. Main-thread handles are dropped by moving them into a short-lived local,
 * and where that drop is what lets a thread finish, it has to come before the join.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/oneshot.h"

namespace zo::base {
namespace {

using std::chrono::milliseconds;

TEST(Channel, ManyProducersManyConsumersDeliverEverythingOnce) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{7}}) {
    auto [tx, rx] = make_channel<int>(capacity);
    constexpr int kProducers = 6, kPerProducer = 1000, kConsumers = 3;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> got(kConsumers);
    for (int c = 0; c < kConsumers; ++c) {
      // Each consumer appends only to its own got[c], and got is never resized after this point,
      // so the vectors need no lock.
      threads.emplace_back([&, c, rx = rx] {
        while (auto v = rx.recv()) got[c].push_back(*v);
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([p, tx = tx] {
        // The value encodes its producer: producer 2's item 5 is 2005, and 2005 / 1000 gives 2
        // back.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).ok());
      });
    }
    { auto drop = std::move(tx); }  // the producer threads hold the remaining senders
    // Consumers leave their loop only once recv reports the end, so a sender still held here would
    // make this join hang.
    for (auto& t : threads) t.join();
    std::vector<int> all;
    for (int c = 0; c < kConsumers; ++c) {
      // Each producer's values arrive in its order at any one consumer.
      std::vector<int> last(kProducers, -1);
      for (int v : got[c]) {
        EXPECT_GT(v, last[v / kPerProducer]);
        last[v / kPerProducer] = v;
      }
      all.insert(all.end(), got[c].begin(), got[c].end());
    }
    // Arrival order across consumers is arbitrary. Sorted, the values must be exactly 0 to 5999,
    // so a lost value and a duplicate both fail.
    std::sort(all.begin(), all.end());
    std::vector<int> want(kProducers * kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want) << "capacity " << capacity;
  }
}

TEST(Channel, BoundedTrySendAndBlockingSend) {
  auto [tx, rx] = bounded_channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a").ok());
  EXPECT_TRUE(tx.try_send("b").ok());
  std::string c = "c";
  auto full = tx.try_send(std::move(c));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), SendError::kFull);
  EXPECT_EQ(c, "c");  // not moved from on failure
  // Either order of this send and the first recv passes, because "d" is queued behind "b" in both.
  std::thread blocked([tx = tx] { EXPECT_TRUE(tx.send("d").ok()); });
  EXPECT_EQ(*rx.recv(), "a");
  // Only "a" has been taken, so the join returns only if one freed slot is enough for the send.
  blocked.join();
  EXPECT_EQ(*rx.recv(), "b");
  EXPECT_EQ(*rx.recv(), "d");
  // tx is still alive, so a drained queue reads as empty, not closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
}

TEST(Channel, CloseSemantics) {
  {  // Last sender dropped: queued values drain, then the end.
    auto [tx, rx] = channel<int>();
    ASSERT_TRUE(tx.send(1).ok());
    { auto drop = std::move(tx); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::kClosed);
    EXPECT_EQ(rx.recv_for(milliseconds(1)).error(), RecvError::kClosed);
  }
  {  // Explicit close while a clone of the sender lives.
    auto [tx, rx] = channel<int>();
    Sender<int> other = tx;
    ASSERT_TRUE(other.send(5).ok());
    tx.close();
    EXPECT_EQ(other.send(6).error(), SendError::kClosed);
    EXPECT_TRUE(other.is_closed());
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {  // Every receiver gone: senders learn it, and a sender blocked on a full channel wakes.
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1).ok());
    EXPECT_FALSE(tx.is_closed());
    std::thread blocked([tx = tx] { EXPECT_EQ(tx.send(2).error(), SendError::kClosed); });
    // Gives the thread time to block on the full queue. If it starts late, its send still finds
    // the receiver gone and the expectation holds.
    std::this_thread::sleep_for(milliseconds(20));
    { auto drop = std::move(rx); }
    blocked.join();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error(), SendError::kClosed);
  }
  {  // A receiver blocked in recv wakes on close.
    auto [tx, rx] = channel<int>();
    std::thread waiter([rx = rx] { EXPECT_EQ(rx.recv(), std::nullopt); });
    std::this_thread::sleep_for(milliseconds(20));
    rx.close();
    waiter.join();
  }
}

TEST(Channel, TimedReceive) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(milliseconds(20)).error(), RecvError::kTimeout);
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(tx.send(9).ok());
  });
  // The ten seconds are only an upper bound; the value normally ends the wait after about 20 ms.
  auto v = rx.recv_for(milliseconds(10000));
  later.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 9);
}

TEST(Oneshot, ReplyDropAndTimeout) {
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    std::thread worker([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(std::make_unique<int>(42)).ok()); });
    auto v = rx.recv();
    worker.join();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(**v, 42);
    EXPECT_EQ(rx.try_recv().error(), RecvError::kClosed);  // taken already
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
    EXPECT_EQ(rx.recv_for(milliseconds(10)).error(), RecvError::kTimeout);
    // The empty body is enough: the closure owns the sender and is destroyed with the thread,
    // unsent.
    std::thread dropper([tx = std::move(tx)] {});
    dropper.join();
    EXPECT_EQ(rx.recv().error(), RecvError::kClosed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error(), SendError::kClosed);
  }
}

}  // namespace
}  // namespace zo::base
