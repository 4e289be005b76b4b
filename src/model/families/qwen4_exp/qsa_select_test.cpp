// The sparse-attention indexer's token choice in its three forms and the batched attention over
// host choices, against plain references on random scores and inputs: the host lists exactly,
// the device forms as the same positions in the same order (scores without ties), the -1 slots
// and counts of the multi-row form, and the refusals with their texts.
#include "model/families/qwen4_exp/qsa_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// The selection by its definition: rows see offset + 1 + j tokens; complete blocks sorted by
// score (higher first, ties to the lower block), the first budget of them, then the tail.
std::vector<std::vector<int32_t>> reference_selection(const QsaSelectGeometry& g, const std::vector<float>& scores) {
  std::vector<std::vector<int32_t>> out;
  for (int32_t j = 0; j < g.rows; ++j) {
    const auto visible = static_cast<int32_t>(g.offset) + 1 + j;
    // Integer division drops the unfinished block, whose tokens the last loop adds.
    const int32_t complete = visible / g.ratio;
    std::vector<int32_t> blocks(static_cast<size_t>(complete));
    for (int32_t b = 0; b < complete; ++b) blocks[static_cast<size_t>(b)] = b;
    const float* row = scores.data() + static_cast<size_t>(j) * static_cast<size_t>(g.blocks);
    // The ids start in ascending order, so a stable sort leaves equal scores with the lower block
    // first. The code under test reaches that order by an explicit tie-break instead.
    std::stable_sort(blocks.begin(), blocks.end(), [&](int32_t a, int32_t b) { return row[a] > row[b]; });
    std::vector<int32_t> list;
    // Blocks are written in rank order, not by position, so a list need not ascend: blocks 2 and 0
    // at ratio 4 give 8 to 11, then 0 to 3.
    for (int32_t k = 0; k < std::min(complete, g.budget_blocks); ++k) {
      for (int32_t t = 0; t < g.ratio; ++t) list.push_back(blocks[static_cast<size_t>(k)] * g.ratio + t);
    }
    for (int32_t t = complete * g.ratio; t < visible; ++t) list.push_back(t);
    out.push_back(list);
  }
  return out;
}

// Reads a device array back as a flat row-major list. The contiguous copy matters because the raw
// bytes are read straight through, and a sliced or transposed array may be laid out differently.
std::vector<int32_t> int_values(const MlxArray& a) {
  MlxArray c = ops::contiguous(ops::astype(a, MlxDtype::Int32));
  // MLX arrays are lazy; the bytes exist only after evaluation.
  mlx_sys::eval({&c});
  std::span<const uint8_t> bytes = c.data_bytes();
  std::vector<int32_t> out(bytes.size() / sizeof(int32_t));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Values lie in [-1, 1), so they are finite and pass the host form's check. The generator is taken
// by reference, so successive calls go on through one sequence instead of repeating it.
std::vector<float> random_scores(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

MlxArray float_array(const std::vector<float>& v, const std::vector<int32_t>& shape) {
  return ops::reshape(MlxArray::from_f32_slice(v), shape);
}

// Runs each geometry through the reference, the host form, the single-row form where there is one
// row, and the multi-row form where the block count allows it. Lists are compared with their
// order, so a right set in a wrong rank order fails too.
TEST(QsaSelect, EveryFormChoosesTheReferenceTokens) {
  struct Case {
    int32_t ratio, budget_blocks, rows;
    uint64_t offset;
  };
  // The fixed seed repeats the scores from run to run, so a failing case can be reproduced.
  std::mt19937 rng(7);
  // The cases sit on the edges of the rule. Offset 11 at ratio 4 ends on a block boundary and 12
  // leaves one trailing token; offset 2 has no whole block; budget 8 exceeds the 6 blocks of 24
  // tokens; ratio 1 has no tail slots; and offset 0 with ratio 5 begins with rows that have only a
  // tail.
  for (const Case& c : std::vector<Case>{{4, 2, 1, 11},
                                         {4, 2, 1, 12},
                                         {4, 2, 1, 2},
                                         {4, 8, 1, 23},
                                         {3, 2, 4, 9},
                                         {4, 3, 3, 11},
                                         {4, 2, 4, 40},
                                         {2, 4, 16, 5},
                                         {1, 3, 2, 6},
                                         {5, 2, 24, 0}}) {
    // The block count is that of the last row. For ratio 3, offset 9 and 4 rows it is 13 / 3 = 4,
    // while rows 0 and 1 complete only 3. Their fourth score is random as well, so a form that
    // ranked it could pick a block the row can't see.
    const QsaSelectGeometry g{c.ratio, c.budget_blocks, c.offset, c.rows,
                              static_cast<int32_t>((c.offset + c.rows) / c.ratio)};
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " budget " << c.budget_blocks << " rows " << c.rows
                                    << " offset " << c.offset);
    const std::vector<float> scores = random_scores(static_cast<size_t>(c.rows) * g.blocks, rng);
    const auto want = reference_selection(g, scores);
    auto host = select_tokens(g, scores);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(*host, want);
    std::optional<MlxArray> device_scores;
    // Stays absent without a whole block, as the single-row form then builds its result from the
    // tail alone.
    if (g.blocks > 0) device_scores = float_array(scores, {1, c.rows, g.blocks});
    if (c.rows == 1) {
      auto one = select_tokens_device(g, device_scores);
      ASSERT_TRUE(one.ok()) << one.error();
      EXPECT_EQ(one->shape(), (std::vector<int32_t>{1, 1, static_cast<int32_t>(want[0].size())}));
      EXPECT_EQ(int_values(*one), want[0]);
      // The empty tally selects the single-row path, which should only drop the two leading axes.
      auto row = qsa_device_row_indices(*one, {}, 0, 0);
      ASSERT_TRUE(row.ok()) << row.error();
      EXPECT_EQ(int_values(*row), want[0]);
    }
    // The block count is checked before the scores, so the case with no blocks and no scores gets
    // this same text.
    if (g.blocks < c.budget_blocks) {
      auto refused = select_tokens_device_multi(g, device_scores);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "qwen4_exp QSA multi-query device block tally must be finite and positive");
      continue;
    }
    auto multi = select_tokens_device_multi(g, device_scores);
    ASSERT_TRUE(multi.ok()) << multi.error();
    // At ratio 3 and budget 2 this is 6 block slots plus 2 tail slots, 8 in all, whatever a row
    // really uses.
    const int32_t width = c.budget_blocks * c.ratio + c.ratio - 1;
    EXPECT_EQ(multi->indices.shape(), (std::vector<int32_t>{1, c.rows, width}));
    EXPECT_EQ(multi->tail_width, static_cast<uint32_t>(c.ratio - 1));
    const std::vector<int32_t> all = int_values(multi->indices);
    for (int32_t j = 0; j < c.rows; ++j) {
      const auto visible = static_cast<int32_t>(c.offset) + 1 + j;
      const int32_t complete = visible / c.ratio;
      const auto blocks = static_cast<uint32_t>(std::min(complete, c.budget_blocks) * c.ratio);
      const auto trailing = static_cast<uint32_t>(visible - complete * c.ratio);
      EXPECT_EQ(multi->tally[static_cast<size_t>(j)], std::make_pair(blocks, trailing)) << "row " << j;
      // Empty slots hold -1: ranks beyond the row's keep and tail slots beyond its trailing tokens.
      std::vector<int32_t> row(all.begin() + static_cast<std::ptrdiff_t>(j) * width,
                               all.begin() + static_cast<std::ptrdiff_t>(j + 1) * width);
      for (int32_t i = 0; i < width; ++i) {
        // For ratio 5, budget 2 and offset 0, row 0 sees one token: slots 0 to 9 are empty, slot
        // 10 holds position 0 and slots 11 to 13 are empty.
        const bool block_slot = i < c.budget_blocks * c.ratio;
        const bool used = block_slot ? static_cast<uint32_t>(i) < blocks
                                     : static_cast<uint32_t>(i - c.budget_blocks * c.ratio) < trailing;
        // Real positions start at 0, so the sign alone tells a used slot from an empty one.
        EXPECT_EQ(row[static_cast<size_t>(i)] < 0, !used) << "row " << j << " slot " << i;
      }
      // Unpacking with the tally must give the reference list with no -1 left in it.
      auto picked = qsa_device_row_indices(multi->indices, multi->tally, multi->tail_width, j);
      ASSERT_TRUE(picked.ok()) << picked.error();
      EXPECT_EQ(int_values(*picked), want[static_cast<size_t>(j)]) << "row " << j;
    }
  }
}

TEST(QsaSelect, TiesNonFiniteScoresAndRefusals) {
  // Equal scores: the lower block first.
  const QsaSelectGeometry g{4, 2, 15, 1, 4};
  // 16 visible tokens make 4 whole blocks and no tail. Blocks 1 and 3 share the top score and both
  // fit the budget of 2, so block 1 comes first.
  auto tied = select_tokens(g, std::vector<float>{0.5f, 0.9f, 0.5f, 0.9f});
  ASSERT_TRUE(tied.ok());
  EXPECT_EQ(tied->at(0), (std::vector<int32_t>{4, 5, 6, 7, 12, 13, 14, 15}));
  // The scan goes in block order and stops at the first bad score, so the NaN in block 1 is named
  // and the infinity in block 3 is not reached.
  auto nan = select_tokens(g, std::vector<float>{0.5f, NAN, 0.5f, INFINITY});
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error(), "qwen4_exp QSA nonfinite score at batch 0, query 0, block 1");
  // A row that sees exactly 8 tokens has two complete blocks and no tail; 11 tokens leave a
  // 3-token tail.
  const QsaSelectGeometry two{4, 4, 7, 4, 2};
  // Rows 0 to 3 see 8 to 11 tokens and share two whole blocks. The budget of 4 exceeds those two,
  // so both are kept, with block 1 ahead on its score of 2.
  auto lists = select_tokens(two, std::vector<float>{1, 2, 1, 2, 1, 2, 1, 2});
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(lists->at(0), (std::vector<int32_t>{4, 5, 6, 7, 0, 1, 2, 3}));
  EXPECT_EQ(lists->at(3), (std::vector<int32_t>{4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10}));
  // Device forms without the scores they need, or with a block count the row cannot have.
  auto missing = select_tokens_device(QsaSelectGeometry{4, 2, 7, 1, 2}, std::nullopt);
  // Offset 7 at ratio 4 really has the 2 blocks claimed, so the count check passes and the absent
  // scores are what is refused.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "qwen4_exp QSA block scores must be finite and positive");
  auto miscounted = select_tokens_device(QsaSelectGeometry{4, 2, 7, 1, 3}, std::nullopt);
  // Here 3 blocks are claimed where the row has 2. The scores are absent too, but the count is
  // checked first and decides the text.
  ASSERT_FALSE(miscounted.ok());
  EXPECT_EQ(miscounted.error(), "qwen4_exp QSA complete block count must be finite and positive");
  auto beyond = qsa_device_row_indices(ops::zeros({1, 1, 3}, MlxDtype::Int32), {}, 0, 1);
  // With an empty tally only row 0 exists, so row 1 is refused.
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), "qwen4_exp QSA selected token count must be finite and positive");
}

// Plain attention of one query row over its tokens, in double precision.
std::vector<double> reference_attend_row(const std::vector<float>& q, const std::vector<float>& k,
                                         const std::vector<float>& v, int32_t hq, int32_t s, int32_t hkv, int32_t d,
                                         int32_t row, const std::vector<int32_t>& list, double scale) {
  std::vector<double> out(static_cast<size_t>(hq) * d, 0.0);
  for (int32_t h = 0; h < hq; ++h) {
    // Several query heads share one key head. With 4 and 2, heads 0 and 1 use key head 0, and
    // heads 2 and 3 use key head 1.
    const int32_t kh = h / (hq / hkv);
    std::vector<double> logits;
    for (int32_t t : list) {
      double dot = 0;
      for (int32_t i = 0; i < d; ++i) {
        // Queries are laid out head, row, component, but keys and values token, head, component,
        // matching the shapes given to the tested call.
        dot += static_cast<double>(q[((static_cast<size_t>(h) * s) + row) * d + i]) *
               k[((static_cast<size_t>(t) * hkv) + kh) * d + i];
      }
      logits.push_back(dot * scale);
    }
    // Subtracting the largest logit makes the largest exponential 1, which avoids overflow and
    // leaves the normalized weights unchanged.
    const double top = *std::max_element(logits.begin(), logits.end());
    double z = 0;
    // Overwrites each logit with its exponential while summing, so `logits` holds unnormalized
    // weights from here on.
    for (double& l : logits) z += (l = std::exp(l - top));
    for (size_t j = 0; j < list.size(); ++j) {
      for (int32_t i = 0; i < d; ++i) {
        // Weights are indexed by place in the list, so a position listed twice counts twice, just
        // as it fills two gathered slots in the batched form.
        out[static_cast<size_t>(h) * d + i] += logits[j] / z * v[((static_cast<size_t>(list[j]) * hkv) + kh) * d + i];
      }
    }
  }
  return out;
}

// Compares the batched call with the per-row reference on grouped heads and uneven lists. At most
// 13 tokens cost 2 * 13 * 2 * 8 * 4 = 1664 bytes per row, so all 20 rows share one chunk, and
// shorter lists are correct only if their padding is masked out.
TEST(QsaSelect, BatchedAttentionMatchesPlainAttention) {
  const int32_t hq = 4, hkv = 2, d = 8, tokens = 40, s = 20;
  std::mt19937 rng(11);
  const std::vector<float> q = random_scores(static_cast<size_t>(hq) * s * d, rng);
  const std::vector<float> k = random_scores(static_cast<size_t>(tokens) * hkv * d, rng);
  const std::vector<float> v = random_scores(static_cast<size_t>(tokens) * hkv * d, rng);
  // Lists of different lengths, in no particular order (repeats allowed).
  std::vector<std::vector<int32_t>> lists(s);
  // Lengths start at 1 because an empty list is refused.
  std::uniform_int_distribution<int32_t> pos(0, tokens - 1), len(1, 13);
  for (auto& list : lists) {
    for (int32_t i = len(rng); i > 0; --i) list.push_back(pos(rng));
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  auto got = attend_selected_batched(float_array(q, {1, hq, s, d}), float_array(k, {1, tokens, hkv, d}),
                                     float_array(v, {1, tokens, hkv, d}), lists, scale);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->shape(), (std::vector<int32_t>{1, hq, s, d}));
  // The result comes out of a transpose, so it is made contiguous before its floats are indexed as
  // head, row, component.
  MlxArray out = ops::contiguous(*got);
  mlx_sys::eval({&out});
  const std::span<const float> o = out.data_f32();
  double worst = 0;
  for (int32_t j = 0; j < s; ++j) {
    const std::vector<double> want =
        reference_attend_row(q, k, v, hq, s, hkv, d, j, lists[static_cast<size_t>(j)], scale);
    for (int32_t h = 0; h < hq; ++h) {
      for (int32_t i = 0; i < d; ++i) {
        const double diff =
            std::abs(o[((static_cast<size_t>(h) * s) + j) * d + i] - want[static_cast<size_t>(h) * d + i]);
        worst = std::max(worst, diff);
      }
    }
  }
  // The tolerance leaves room for float32 rounding against the double-precision reference.
  EXPECT_LT(worst, 1e-5);
  // Only one row is emptied, so the widest list is still non-zero and the refusal has to come from
  // the check on each row.
  lists[3].clear();
  auto empty = attend_selected_batched(float_array(q, {1, hq, s, d}), float_array(k, {1, tokens, hkv, d}),
                                       float_array(v, {1, tokens, hkv, d}), lists, scale);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "qwen4_exp QSA selected token count must be finite and positive");
}

}  // namespace
}  // namespace zo::model
