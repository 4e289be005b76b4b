/*
 * Checks quantised-weight records: defaults, mode decisions, cache-key words, row joins and
 * slices, requantisation and output-head preparation. Numeric tests use really quantised random
 * matrices and compare expanded values exactly, while decision tests use records whose fields are
 * set by hand. A few expected constants pin the exact bit layout and hash, so a change to either
 * shows up here.
 */
#include "model/weights/quantized_weight.h"

#include <gtest/gtest.h>

#include "core/manifest/tensor_spec.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using testing::random_f32;
using testing::values_f32;

// A quantised record of a random [rows, cols] matrix.
QuantizedWeight affine(int32_t rows, int32_t cols, int32_t group, int32_t bits, uint32_t seed) {
  // Quantising works along a row, so cols has to be a multiple of group. The descriptor repeats
  // the geometry because the record cannot learn it from the arrays.
  auto q = ops::quantize(random_f32({rows, cols}, seed), group, bits);
  core::NativeTensorQuantization d{"affine", static_cast<uint32_t>(group), static_cast<uint32_t>(bits)};
  return QuantizedWeight::with_quantization(q[0], q[1], q[2], &d);
}

// The weight is plain floats with one made-up scale per row, so this record suits code that looks
// at fields and at which companions exist; expanding it would be meaningless.
QuantizedWeight scales_only(std::string mode, int32_t group, int32_t bits) {
  QuantizedWeight w = QuantizedWeight::dense(random_f32({4, 8}, 1));
  w.scales = random_f32({4, 1}, 2);
  w.mode = std::move(mode);
  w.group_size = group;
  w.bits = bits;
  return w;
}

TEST(QuantizedWeight, DescriptorDefaults) {
  QuantizedWeight plain =
      QuantizedWeight::with_quantization(random_f32({2, 2}, 0), std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(plain.mode, "affine");
  EXPECT_EQ(plain.group_size, 64);
  EXPECT_EQ(plain.bits, 4);
  EXPECT_EQ(plain.mlx_quantization_mode(), mlx_sys::QuantMode::Affine);
  // The geometry is taken from the descriptor even though no scales are given; only the empty mode
  // text is replaced.
  core::NativeTensorQuantization empty_mode{"", 32, 8};
  QuantizedWeight d =
      QuantizedWeight::with_quantization(random_f32({2, 2}, 0), std::nullopt, std::nullopt, &empty_mode);
  EXPECT_EQ(d.mode, "affine");
  EXPECT_EQ(d.group_size, 32);
  EXPECT_EQ(d.bits, 8);
}

TEST(QuantizedWeight, ModeCodesAndFusedEligibility) {
  struct Case {
    std::string mode;
    bool biases;
    int32_t group, bits;
    // Expected numeric value of the mode: 0 Affine, 1 Mxfp4, 2 Mxfp8, 3 Nvfp4.
    uint8_t code;
    bool fused;
  };
  // Upper-case "MXFP4" is not a recognised name, so its result follows the geometry: group 32
  // gives code 1, group 64 gives code 0 and no fused path. Lower-case "mxfp4" with offsets keeps
  // code 1 but is refused for fusing.
  const Case cases[] = {
      {"affine", true, 64, 4, 0, true},   {"affine", false, 32, 4, 1, true},  // implicit MXFP4
      {"MXFP4", false, 32, 4, 1, true},   {"MXFP4", false, 64, 4, 0, false}, {"mxfp4", false, 64, 4, 1, true},
      {"mxfp8", false, 32, 8, 2, false},  {"nvfp4", false, 16, 4, 3, false}, {"mxfp4", true, 32, 4, 1, false},
      {"affine", false, 64, 4, 0, false},
  };
  for (const Case& c : cases) {
    QuantizedWeight w = scales_only(c.mode, c.group, c.bits);
    if (c.biases) w.biases = random_f32({4, 1}, 3);
    EXPECT_EQ(uint8_t(w.mlx_quantization_mode()), c.code) << c.mode << " " << c.group;
    EXPECT_EQ(w.is_fused_qmm_quantized(), c.fused) << c.mode << " " << c.group;
  }
  EXPECT_FALSE(QuantizedWeight::dense(random_f32({2, 2}, 0)).is_fused_qmm_quantized());
  // The mode texts differ on purpose: both records resolve to Mxfp4, and that is what has to
  // match.
  EXPECT_TRUE(scales_only("affine", 32, 4).matching_mxfp4_quant(scales_only("mxfp4", 32, 4)));
  // The shift binds tighter than the mask, so this reads bits 24 to 27, the mode field.
  EXPECT_EQ(scales_only("affine", 32, 4).contract_word() >> 24 & 0xf, 1u);
}

TEST(QuantizedWeight, ContractSalt) {
  QuantizedWeight a = affine(4, 64, 64, 4, 1);
  EXPECT_EQ(a.contract_word(), 0x30004004u);
  // Pins the hash itself: changing the word layout, starting value, rotation or multiplier breaks
  // this line.
  EXPECT_EQ(compile_quant_contract_salt({&a}), 0x49760b85a0acbc1aull);
  QuantizedWeight b = affine(4, 64, 32, 8, 2);
  EXPECT_NE(compile_quant_contract_salt({&a, &b}), compile_quant_contract_salt({&b, &a}));
  b.bias = random_f32({4}, 3);
  // Bit 31 is unused, so the top two bits equal 1 exactly when the linear-bias flag is set.
  EXPECT_EQ(b.contract_word() >> 30, 1u);
}

TEST(QuantizedWeight, ConcatOutputRows) {
  QuantizedWeight a = affine(4, 64, 32, 4, 1), b = affine(6, 64, 32, 4, 2);
  // A linear bias on one side does not block this join; it is left out of the result, as the check
  // below shows.
  a.bias = random_f32({4}, 9);
  auto joined = a.concat_output_rows(b);
  ASSERT_TRUE(joined.has_value());
  // 4 + 6 = 10 rows, each of 64 * 4 / 32 = 8 packed words.
  EXPECT_EQ(joined->weight.shape(), (std::vector<int32_t>{10, 8}));
  EXPECT_FALSE(joined->bias.has_value());
  std::vector<float> want = values_f32(ops::dequantize(a.weight, *a.scales, &*a.biases, 32, 4));
  std::vector<float> wb = values_f32(ops::dequantize(b.weight, *b.scales, &*b.biases, 32, 4));
  want.insert(want.end(), wb.begin(), wb.end());
  // Exact equality is right here, because the join copies packed words, scales and offsets without
  // quantising again.
  EXPECT_EQ(values_f32(ops::dequantize(joined->weight, *joined->scales, &*joined->biases, 32, 4)), want);

  QuantizedWeight empty_mode = b;
  // Setting the field directly bypasses with_quantization, which would have turned the empty text
  // into "affine".
  empty_mode.mode = "";
  EXPECT_FALSE(a.concat_output_rows(empty_mode).has_value());
  EXPECT_FALSE(a.concat_output_rows(affine(4, 128, 32, 4, 3)).has_value());  // input widths differ
  EXPECT_FALSE(a.concat_output_rows(affine(4, 64, 32, 8, 3)).has_value());   // bit widths differ
}

TEST(QuantizedWeight, RowSlicing) {
  MlxArray m = random_f32({5, 3}, 4);
  EXPECT_FALSE(slice_leading_rows(m, 2, 2).has_value());
  EXPECT_FALSE(slice_leading_rows(m, 2, 6).has_value());
  auto tail = slice_leading_rows(m, 3, 5);
  ASSERT_TRUE(tail.has_value());
  std::vector<float> all = values_f32(m);
  // Three values per row, so row 3 starts at float 9 and the slice runs to the end.
  EXPECT_EQ(values_f32(*tail), std::vector<float>(all.begin() + 9, all.end()));

  QuantizedWeight a = affine(8, 64, 64, 4, 5);
  auto rows = slice_quantized_weight_rows(a, 2, 6);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->scales->shape(), (std::vector<int32_t>{4, 1}));
  // Slicing changes the row count alone; a row keeps its 8 packed words and its one scale.
  EXPECT_EQ(rows->weight.shape(), (std::vector<int32_t>{4, 8}));
}

TEST(QuantizedWeight, PrefillRequantisation) {
  // Three different refusals: too few bits, no scales, and a mode other than "affine". The last
  // returns before the made-up arrays would be expanded.
  EXPECT_FALSE(requant_affine_to_prefill_q2(affine(4, 64, 32, 2, 1)).has_value());
  EXPECT_FALSE(requant_affine_to_prefill_q2(QuantizedWeight::dense(random_f32({4, 64}, 1))).has_value());
  EXPECT_FALSE(requant_affine_to_prefill_q2(scales_only("mxfp4", 32, 4)).has_value());
  auto q2 = requant_affine_to_prefill_q2(affine(4, 4096, 64, 4, 2));
  ASSERT_TRUE(q2.has_value());
  EXPECT_EQ(q2->bits, 2);
  EXPECT_EQ(q2->group_size, 32);
  // 4096 columns at 2 bits are 4096 * 2 / 32 = 256 words per row.
  EXPECT_EQ(q2->weight.shape(), (std::vector<int32_t>{4, 256}));

  auto r = requantize_affine_weight(random_f32({4, 64}, 3), 64, 8, "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mode, "affine");
  EXPECT_EQ(r->bits, 8);
  EXPECT_TRUE(r->biases.has_value());
}

TEST(QuantizedWeight, LmHeadPreparation) {
  QuantizedWeight head = QuantizedWeight::dense(random_f32({6, 4}, 7));
  std::vector<float> before = values_f32(head.weight);
  // The contents do not matter; the member is filled so that clearing it can be observed.
  head.decode_q2_weight = random_f32({1}, 1);
  head.prepare_lm_head_for_inference();
  EXPECT_FALSE(head.decode_q2_weight.has_value());
  ASSERT_TRUE(head.weight_t.has_value());
  EXPECT_EQ(head.weight_t->shape(), (std::vector<int32_t>{4, 6}));
  // The weight is now a view of the transposed copy, so its values have to survive two
  // transpositions.
  EXPECT_EQ(values_f32(head.weight), before);
  mlx_array raw = head.weight_t->raw();
  head.prepare_lm_head_for_inference();
  // The same handle after a second call shows that the copy was kept, not rebuilt with equal
  // values.
  EXPECT_EQ(head.weight_t->raw().ctx, raw.ctx);

  QuantizedWeight q = affine(4, 64, 64, 4, 8);
  q.prepare_lm_head_for_inference();
  EXPECT_FALSE(q.weight_t.has_value());
}

}  // namespace
}  // namespace zo::model
