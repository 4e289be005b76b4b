#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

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
  EXPECT_EQ(d.back().name, "zo_mlx_flash_next_mtp_direct_fallback_step_error");
  EXPECT_EQ(d[16].name, "zo_mlx_flash_next_mtp_min_correction_margin_milli");
  EXPECT_EQ(d[16].value, 25u);
}

// The minimum margin has an explicit "none" before the first step (published at rest, as the
// 32-bit maximum). A zero or negative margin sets it to 0; NaN, infinity and values past the range
// count as the 32-bit maximum and so leave a smaller minimum as it is; a real 0 survives merges.
TEST(FlashNextState, MinimumMarginKeepsNoneApartFromARealZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> margins;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {{}, std::nullopt},    {{nan, 0.5f}, 500u},       {{0.0123f}, 12u},     {{0.0f}, 0u},        {{0.5f, -1.0f}, 0u},
      {{0.0004f, 0.5f}, 0u}, {{0.5f, nan, 0.2f}, 200u}, {{1e9f}, UINT32_MAX}, {{0.3f, inf}, 300u}, {{nan}, UINT32_MAX},
  };
  for (const auto& c : cases) {
    FlashNextMtpCounters k;
    for (float m : c.margins) k.note_correction_margin(m);
    EXPECT_EQ(k.min_correction_margin_milli, c.want) << c.margins.size();
    std::vector<core::RouteDecision> d;
    k.publish(d);
    EXPECT_EQ(d[16].value, c.want.value_or(UINT32_MAX));
  }
  FlashNextMtpCounters zero, none, forty;
  zero.min_correction_margin_milli = 0;
  forty.min_correction_margin_milli = 40;
  none.merge_from(zero);
  EXPECT_EQ(none.min_correction_margin_milli, 0u);
  zero.merge_from(forty);
  EXPECT_EQ(zero.min_correction_margin_milli, 0u);
  forty.merge_from(FlashNextMtpCounters{});
  EXPECT_EQ(forty.min_correction_margin_milli, 40u);
}

}  // namespace
}  // namespace zo::model
