/*
 * Checks the mask builders against small host-side models of the same rules. Each builder is
 * compared first with hand-written tables, then with randomly sized cases whose expected cells
 * come from visible(), directly or through a simulated ring. host_table turns a mask into rows of
 * 0 and 1 so that both sides compare as plain vectors. The last test covers the argument checks
 * and their messages.
 */
#include "model/kv/attention_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using Table = std::vector<std::vector<int>>;

// Host rows of a boolean mask whose leading dimensions are folded into rows.
Table host_table(const MlxArray& mask) {
  EXPECT_EQ(mask.dtype(), MlxDtype::Bool);
  const std::vector<int32_t> shape = mask.shape();
  const int32_t cols = shape.back();
  // The values are read back as a flat float span, so the mask is converted and made contiguous
  // first, which gives plain row-major order.
  MlxArray f = ops::contiguous(ops::astype(mask, MlxDtype::Float32));
  mlx_sys::eval({&f});
  std::span<const float> data = f.data_f32();
  // Everything but the last axis becomes rows, so a [3, 1, 1, 7] mask reads as 3 rows of 7.
  Table t(data.size() / cols, std::vector<int>(cols));
  for (size_t i = 0; i < data.size(); ++i) t[i / cols][i % cols] = data[i] != 0.0f;
  return t;
}

// Runs f and hands back the text of the std::exception it throws, so that a case can look for its
// message. Other thrown types are not caught.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Plain reference: query at position q sees key position k.
bool visible(int64_t q, int64_t k, std::optional<uint64_t> w) {
  // Signed positions keep q - k meaningful, and the k <= q test runs first, so the distance
  // compared with the window is never negative.
  return k <= q && (!w || q - k < static_cast<int64_t>(*w));
}

TEST(AttentionMaskTest, CausalMatchesReference) {
  EXPECT_EQ(host_table(create_causal_mask(3, 2, std::nullopt)),
            (Table{{1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}}));
  // The single query sits at position 9, so a window of 4 leaves keys 6 to 9.
  EXPECT_EQ(host_table(create_causal_mask(1, 9, 4)), (Table{{0, 0, 0, 0, 0, 0, 1, 1, 1, 1}}));
  // The fixed seed repeats the same cases on each run, and the values streamed after the assertion
  // identify a failing one.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const uint64_t s = 1 + rng() % 9;
    const uint64_t offset = rng() % 12;
    std::optional<uint64_t> w;
    // Every third round runs without a window. Round 1 is not one of them, and it replaces its
    // window with the huge one below, which exercises the clamp.
    if (round % 3 != 0) w = 1 + rng() % 10;
    if (round == 1) w = uint64_t{1} << 40;  // a window longer than any range
    const MlxArray m = create_causal_mask(s, offset, w);
    ASSERT_EQ(m.shape(), (std::vector<int32_t>{static_cast<int32_t>(s), static_cast<int32_t>(offset + s)}));
    const Table got = host_table(m);
    for (uint64_t i = 0; i < s; ++i)
      for (uint64_t j = 0; j < offset + s; ++j)
        ASSERT_EQ(got[i][j], visible(offset + i, j, w)) << s << " " << offset << " " << i << " " << j;
  }
}

// Reference ring: write positions 0 .. last into slot p mod capacity, in order.
Table ring_reference(uint64_t s, uint64_t window, uint64_t capacity, uint64_t offset) {
  // -1 marks a slot that was never written, and the loop below lets later positions overwrite
  // earlier ones. This finds each slot's content by simulation instead of the builder's remainder
  // formula.
  std::vector<int64_t> slot(capacity, -1);
  for (uint64_t p = 0; p < offset + s; ++p) slot[p % capacity] = static_cast<int64_t>(p);
  Table t(s, std::vector<int>(capacity));
  for (uint64_t r = 0; r < s; ++r)
    for (uint64_t c = 0; c < capacity; ++c) t[r][c] = slot[c] >= 0 && visible(offset + r, slot[c], window);
  return t;
}

TEST(AttentionMaskTest, RingMatchesReferenceAfterWrap) {
  // Capacity 8, window 4, offset 10, two queries: slot 3 holds 11, slot 4 holds 4.
  const Table t = host_table(create_ring_sliding_mask(2, 4, 8, 10));
  // The query at 10 sees positions 7 to 10, held in slots 7, 0, 1 and 2, but not 11 in slot 3. The
  // query at 11 sees 8 to 11 in slots 0 to 3.
  EXPECT_EQ(t, (Table{{1, 1, 1, 0, 0, 0, 0, 1}, {1, 1, 1, 1, 0, 0, 0, 0}}));
  // Only position 0 has been written, so the four empty slots must stay hidden although the window
  // is 3.
  EXPECT_EQ(host_table(create_ring_sliding_mask(1, 3, 5, 0)), (Table{{1, 0, 0, 0, 0}}));
  std::mt19937 rng(12);
  for (int round = 0; round < 60; ++round) {
    const uint64_t window = 1 + rng() % 8;
    const uint64_t slack = rng() % 6;
    const uint64_t capacity = window + slack;
    const uint64_t s = 1 + rng() % (slack + 1);  // the caller's contract: at most slack + 1 rows
    // Capacity is at most 13 here, so offsets up to 39 cover rings that are partly filled as well
    // as rings that have wrapped several times.
    const uint64_t offset = rng() % 40;
    ASSERT_EQ(host_table(create_ring_sliding_mask(s, window, capacity, offset)),
              ring_reference(s, window, capacity, offset))
        << s << " " << window << " " << capacity << " " << offset;
  }
}

TEST(AttentionMaskTest, BatchedValidityMatchesReference) {
  EXPECT_EQ(host_table(batched_decode_validity_mask_with_window({3, 5}, 5, std::nullopt)),
            (Table{{1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}}));
  // With a window of 2 the row of length 3 keeps keys 1 and 2, and the row of length 5 keeps keys
  // 3 and 4.
  EXPECT_EQ(host_table(batched_decode_validity_mask_with_window({3, 5}, 5, 2)),
            (Table{{0, 1, 1, 0, 0}, {0, 0, 0, 1, 1}}));
  // host_table folds the leading axes away, so the four-axis shape needs its own check.
  EXPECT_EQ(batched_decode_validity_mask_with_window({1, 2, 3}, 7, 1).shape(), (std::vector<int32_t>{3, 1, 1, 7}));
  std::mt19937 rng(13);
  for (int round = 0; round < 20; ++round) {
    const uint64_t key_len = 1 + rng() % 12;
    std::vector<uint64_t> lens(1 + rng() % 5);
    for (uint64_t& n : lens) n = 1 + rng() % key_len;
    std::optional<uint64_t> w;
    if (round % 2) w = 1 + rng() % 6;
    const Table got = host_table(batched_decode_validity_mask_with_window(lens, key_len, w));
    // A row's query is its last valid token, at lens[b] - 1, and the window counts back from
    // there.
    for (size_t b = 0; b < lens.size(); ++b)
      for (uint64_t j = 0; j < key_len; ++j)
        ASSERT_EQ(got[b][j], j < lens[b] && visible(lens[b] - 1, j, w)) << b << " " << j;
  }
}

TEST(AttentionMaskTest, ContractViolationsStop) {
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[] { create_ring_sliding_mask(0, 4, 8, 0); }, "ring mask requires at least one query"},
      {[] { create_ring_sliding_mask(1, 9, 8, 0); }, "ring capacity 8 must contain the sliding window 9"},
      {[] { create_ring_sliding_mask(1, 0, 8, 0); }, "ring capacity 8 must contain the sliding window 0"},
      {[] { batched_decode_validity_mask_with_window({}, 5, std::nullopt); },
       "batched decode mask requires at least one row"},
      {[] { batched_decode_validity_mask_with_window({1}, 0, std::nullopt); },
       "batched decode mask requires key_len > 0"},
      {[] { batched_decode_validity_mask_with_window({1}, 4, 0); }, "batched decode sliding window must be positive"},
      {[] {
         // The first length is valid and the second is not, which shows that rows after the first
         // are checked too.
         batched_decode_validity_mask_with_window({3, 0}, 5, std::nullopt);
       },
       "row valid length 0 out of range 1..=5"},
      {[] { batched_decode_validity_mask_with_window({6}, 5, std::nullopt); }, "row valid length 6 out of range 1..=5"},
  };
  for (const auto& c : cases) {
    const std::string what = failure_of(c.call);
    // A substring search lets the exception text carry more than the message, such as the check's
    // name.
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace zo::model
