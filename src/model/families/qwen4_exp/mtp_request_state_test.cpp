#include <gtest/gtest.h>

#include <algorithm>

#include "model/families/qwen4_exp/mtp_request_state.h"

namespace zo::model {
namespace {

// The cursor type belongs to the hybrid trunk; an opaque handle whose deleter counts releases is
// enough to watch ownership here.
std::shared_ptr<Qwen4ExpDraftCursor> fake_cursor(int* released) {
  static int storage;
  return std::shared_ptr<Qwen4ExpDraftCursor>(reinterpret_cast<Qwen4ExpDraftCursor*>(&storage),
                                              [released](Qwen4ExpDraftCursor*) { ++*released; });
}

TEST(FlashNextState, DropCursorReleasesCursorAndPauseBuffer) {
  int released = 0;
  FlashNextMtpRequestState s;
  s.cursor = fake_cursor(&released);
  s.restored_cursor = fake_cursor(&released);
  s.pause_buffer.emplace();
  s.pause_buffer->emplace_back(5, mlx_sys::MlxArray::from_f32(1.0f));
  s.drop_cursor();
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(s.cursor);
  EXPECT_TRUE(s.restored_cursor);  // untouched
  EXPECT_FALSE(s.pause_buffer.has_value());
  EXPECT_EQ(s.counters.cursor_dropped, 1u);
  // Without a cursor nothing is counted, but a pause buffer still goes.
  s.pause_buffer.emplace();
  s.drop_cursor();
  EXPECT_EQ(s.counters.cursor_dropped, 1u);
  EXPECT_FALSE(s.pause_buffer.has_value());
}

TEST(FlashNextState, CountersMergeAndPublish) {
  FlashNextMtpCounters a, b;
  a.verified_steps = UINT32_MAX;
  b.verified_steps = 3;
  a.fallback_reasons[4] = 1;
  b.fallback_reasons[4] = 2;
  b.min_correction_margin_milli = 40;
  a.merge_from(b);
  EXPECT_EQ(a.verified_steps, UINT32_MAX);
  EXPECT_EQ(a.fallback_reasons[4], 3u);
  EXPECT_EQ(a.min_correction_margin_milli, 40u);
  FlashNextMtpCounters c;
  c.min_correction_margin_milli = 25;
  a.merge_from(c);
  EXPECT_EQ(a.min_correction_margin_milli, 25u);
  std::vector<core::RouteDecision> d;
  a.publish(d);
  EXPECT_EQ(d.size(), 24u);
  EXPECT_EQ(d.front().name, "zo_mlx_flash_next_mtp_cursor_initialized");
  auto it = std::find_if(d.begin(), d.end(), [](const core::RouteDecision& r) {
    return r.name == "zo_mlx_flash_next_mtp_direct_fallback_cursor_unavailable";
  });
  ASSERT_NE(it, d.end());
  EXPECT_EQ(it->value, 3u);
  EXPECT_EQ(d.back().name, "zo_mlx_flash_next_mtp_min_correction_margin_milli");
}

}  // namespace
}  // namespace zo::model
