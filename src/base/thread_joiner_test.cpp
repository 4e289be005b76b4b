#include "base/thread_joiner.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace zo::base {
namespace {

// A thread can be handed over by another thread or by itself (an owner dropped on the very
// thread it owns); either way the call returns at once and the thread runs to its end.
TEST(ThreadJoiner, TakesThreadsFromOthersAndFromThemselves) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> other_done;
  std::thread other([released, &other_done] {
    released.wait();
    other_done.set_value();
  });
  join_in_background(std::move(other));  // still running: must not wait for it
  EXPECT_FALSE(other.joinable());

  auto self = std::make_shared<std::thread>();
  std::promise<void> self_owned;
  std::promise<void> self_done;
  *self = std::thread([self, owned = self_owned.get_future(), &self_done]() mutable {
    owned.wait();
    join_in_background(std::move(*self));  // its own handle, from inside
    self_done.set_value();
  });
  self_owned.set_value();

  release.set_value();
  EXPECT_EQ(other_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(self_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  join_in_background(std::thread());  // an empty handle is ignored
}

}  // namespace
}  // namespace zo::base
