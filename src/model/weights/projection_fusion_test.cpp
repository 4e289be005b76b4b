/*
 * Checks the joining of projections along their output rows, from the bare concatenation up to the
 * packed, row-sharing and expert-stack forms. Inputs are seeded random matrices, and expected
 * values are built by appending the parts' own values and comparing exactly. Refusals are matched
 * against the full error text, which fixes which check reports first when records differ in
 * several ways. Reading an array's data before it is evaluated is fatal, so the fatal_text probes
 * tell lazy results from computed ones.
 */
#include "model/weights/projection_fusion.h"

#include <gtest/gtest.h>

#include "mlx_sys/fatal_testing.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;
using testing::random_f32;
using testing::spec;
using testing::values_f32;

using testing::error_text;

// Quantises along the last axis, which therefore has to be a multiple of group. A row of 64 values
// at 4 bits packs into 64 * 4 / 32 = 8 words, and group 64 gives it one scale and one offset.
QuantizedWeight affine_stack(std::vector<int32_t> shape, int32_t group, int32_t bits, uint32_t seed) {
  auto q = ops::quantize(random_f32(shape, seed), group, bits);
  core::NativeTensorQuantization d{"affine", static_cast<uint32_t>(group), static_cast<uint32_t>(bits)};
  return QuantizedWeight::with_quantization(q[0], q[1], q[2], &d);
}

TEST(ProjectionFusion, JoinsStacksAlongOutputRows) {
  // Different seeds give the stacks different values, so swapped or repeated rows would fail the
  // comparison below.
  QuantizedWeight a = affine_stack({8, 16, 64}, 64, 4, 1), b = affine_stack({8, 16, 64}, 64, 4, 2);
  auto j = concat_quantized_weight_rows(a, b);
  ASSERT_TRUE(j.ok()) << error_text(j);
  // The rows add up, 16 + 16 = 32, while the expert count stays 8 and the row width stays 8 packed
  // words.
  EXPECT_EQ(j->weight.shape(), (std::vector<int32_t>{8, 32, 8}));
  EXPECT_EQ(j->scales->shape(), (std::vector<int32_t>{8, 32, 1}));
  // Expert 0's rows: a's 16 rows then b's 16 rows.
  auto dense = [](const QuantizedWeight& w) {
    // Scales and offsets are joined along with the weight, so comparing expanded values also
    // catches a scale paired with the wrong row.
    return values_f32(ops::dequantize(w.weight, *w.scales, &*w.biases, w.group_size, w.bits));
  };
  std::vector<float> da = dense(a), db = dense(b), dj = dense(*j);
  // Values are flat with expert 0 first, 64 per row. Floats 0 to 1023 must be a's expert 0 and
  // floats 1024 to 2047 b's expert 0; a join on the expert axis would put a's expert 1 in the
  // second range.
  EXPECT_EQ(std::vector<float>(dj.begin(), dj.begin() + 16 * 64), std::vector<float>(da.begin(), da.begin() + 16 * 64));
  EXPECT_EQ(std::vector<float>(dj.begin() + 16 * 64, dj.begin() + 32 * 64),
            std::vector<float>(db.begin(), db.begin() + 16 * 64));
}

TEST(ProjectionFusion, JoinRefusals) {
  QuantizedWeight a = affine_stack({8, 16, 64}, 64, 4, 1);
  struct Case {
    QuantizedWeight b;
    std::string error;
  };
  // Four experts against eight: an axis other than the joined one has to agree.
  QuantizedWeight fewer = affine_stack({4, 16, 64}, 64, 4, 2);
  // The arrays have the same shapes as a's, so the mode text alone causes this refusal.
  QuantizedWeight mx = affine_stack({8, 16, 64}, 64, 4, 3);
  mx.mode = "mxfp4";
  // At 4 bits the packed row is 8 words whatever the group size, so the weight shapes agree and
  // the group sizes are what gets reported.
  QuantizedWeight group = affine_stack({8, 16, 64}, 32, 4, 4);
  // At 8 bits a row of 64 values takes 16 words against 8 at 4 bits, which would be refused as a
  // shape mismatch before the bit widths were compared.
  QuantizedWeight bits = affine_stack({8, 16, 64}, 64, 8, 5);
  bits.weight = a.weight;  // equal word widths so the shape check passes
  QuantizedWeight no_offsets = affine_stack({8, 16, 64}, 64, 4, 6);
  no_offsets.biases.reset();
  QuantizedWeight with_bias = affine_stack({8, 16, 64}, 64, 4, 7);
  // One value per expert and output row. As a has no linear bias, the join could not fill its half
  // of the joined one.
  with_bias.bias = random_f32({8, 16}, 8);
  const Case cases[] = {
      {fewer, "invalid layer tensor layout: cannot fuse projection weights with mismatched dim 0: 8 vs 4"},
      {mx, "invalid layer tensor layout: cannot fuse projections with different quant modes: affine vs mxfp4"},
      {group, "invalid layer tensor layout: cannot fuse quantized projections with different group sizes: 64 vs 32"},
      {bits, "invalid layer tensor layout: cannot fuse quantized projections with different bit widths: 4 vs 8"},
      {no_offsets, "invalid layer tensor layout: cannot fuse projections where only one has quantization biases"},
      {with_bias, "invalid layer tensor layout: cannot fuse projections where only one has dense linear bias"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(concat_quantized_weight_rows(a, c.b)), c.error);
  // A rank-1 array has no axis ndim-2, so there are no output rows to join, even with itself.
  QuantizedWeight rank1 = QuantizedWeight::dense(random_f32({4}, 1));
  EXPECT_EQ(error_text(concat_quantized_weight_rows(rank1, rank1)),
            "invalid layer tensor layout: cannot fuse rank-1 quantized projection");
  // This record also lacks scales and offsets, yet the expected text names the ranks: that check
  // comes ahead of the companion checks.
  QuantizedWeight dense = QuantizedWeight::dense(random_f32({4, 64}, 1));
  EXPECT_EQ(error_text(concat_quantized_weight_rows(a, dense)),
            "invalid layer tensor layout: cannot fuse projection weights with ranks 3 vs 2");
}

TEST(ProjectionFusion, DenseBiasesJoinOnLastAxis) {
  // Unequal row counts, 3 and 5, make a swapped order visible in the joined bias. The matrices
  // join on axis 0 and the rank-1 biases on theirs, both to length 8.
  QuantizedWeight a = QuantizedWeight::dense(random_f32({3, 8}, 1)), b = QuantizedWeight::dense(random_f32({5, 8}, 2));
  a.bias = random_f32({3}, 3);
  b.bias = random_f32({5}, 4);
  auto j = pack_glm_mla_qa_kva_projection(a, b);
  ASSERT_TRUE(j.ok()) << error_text(j);
  EXPECT_EQ(j->weight.shape(), (std::vector<int32_t>{8, 8}));
  std::vector<float> want = values_f32(*a.bias), vb = values_f32(*b.bias);
  want.insert(want.end(), vb.begin(), vb.end());
  EXPECT_EQ(values_f32(*j->bias), want);
}

// A packed projection is evaluated at once, its quantised matrix only: the joined linear bias
// stays lazy until it is used, then holds both parts' values.
TEST(ProjectionFusion, PackedProjectionEvaluatesTheMatrixNotTheLinearBias) {
  QuantizedWeight a = QuantizedWeight::dense(random_f32({3, 8}, 1)), b = QuantizedWeight::dense(random_f32({5, 8}, 2));
  a.bias = random_f32({3}, 3);
  b.bias = random_f32({5}, 4);
  auto j = pack_glm_mla_qa_kva_projection(a, b);
  ASSERT_TRUE(j.ok()) << error_text(j);
  // fatal_text gives "<no fatal error>" when the callback returns normally, so this passes only if
  // the pack call has already computed the matrix.
  EXPECT_EQ(mlx_sys::fatal_text([&] { (void)j->weight.data_f32(); }), "<no fatal error>");
  // This probe has to run before anything evaluates the joined bias, or the array would no longer
  // be lazy.
  EXPECT_NE(mlx_sys::fatal_text([&] { (void)j->bias->data_f32(); }).find("array not evaluated"), std::string::npos);

  QuantizedWeight q1 = affine_stack({16, 64}, 64, 4, 5), q2 = affine_stack({8, 64}, 64, 4, 6);
  // The sum makes this bias itself an uncomputed expression, so the join is also tried on an input
  // that has not been evaluated.
  q1.bias = ops::add(random_f32({16}, 7), random_f32({16}, 8));
  q2.bias = random_f32({8}, 9);
  auto qj = concat_quantized_weight_rows(q1, q2);
  ASSERT_TRUE(qj.ok()) << error_text(qj);
  // The plain join leaves its result lazy, so evaluation is a separate call here, unlike in the
  // pack call above.
  ASSERT_TRUE(try_eval_packed_projection(*qj).ok());
  for (const MlxArray* m : {&qj->weight, &*qj->scales, &*qj->biases}) {
    EXPECT_EQ(mlx_sys::fatal_text([&] { (void)m->data_bytes(); }), "<no fatal error>");
  }
  EXPECT_NE(mlx_sys::fatal_text([&] { (void)qj->bias->data_f32(); }).find("array not evaluated"), std::string::npos);
  std::vector<float> want = values_f32(*q1.bias), v2 = values_f32(*q2.bias);
  want.insert(want.end(), v2.begin(), v2.end());
  EXPECT_EQ(values_f32(*qj->bias), want);
}

// Three parts (q, k and v) join in one copy: the joined rows are the parts' rows in order, each
// part becomes a view of its own rows, and a third part that does not fit refuses the join and
// leaves all three as they were.
TEST(ProjectionFusion, ThreePartsShareOneJoinedBuffer) {
  QuantizedWeight q = QuantizedWeight::dense(random_f32({4, 8}, 11));
  QuantizedWeight k = QuantizedWeight::dense(random_f32({2, 8}, 12));
  QuantizedWeight v = QuantizedWeight::dense(random_f32({2, 8}, 13));
  // The values are copied out before packing, because the call replaces the arrays inside q, k and
  // v.
  const std::vector<float> vq = values_f32(q.weight), vk = values_f32(k.weight), vv = values_f32(v.weight);
  auto j = pack_projection_sharing_rows({&q, &k, &v});
  ASSERT_TRUE(j.ok()) << error_text(j);
  EXPECT_EQ(j->weight.shape(), (std::vector<int32_t>{8, 8}));
  std::vector<float> want = vq;
  want.insert(want.end(), vk.begin(), vk.end());
  want.insert(want.end(), vv.begin(), vv.end());
  EXPECT_EQ(values_f32(j->weight), want);
  EXPECT_EQ(values_f32(q.weight), vq);
  EXPECT_EQ(values_f32(k.weight), vk);
  EXPECT_EQ(values_f32(v.weight), vv);
  // The parts read the joined buffer: their data lies inside it, one after another.
  const auto* base = j->weight.data_bytes().data();
  EXPECT_EQ(q.weight.data_bytes().data(), base);
  // k starts after q's 4 rows of 8 floats, at byte 128, and v after 6 rows, at byte 192. Equal
  // pointers prove sharing, which equal values alone would not.
  EXPECT_EQ(k.weight.data_bytes().data(), base + 4 * 8 * sizeof(float));
  EXPECT_EQ(v.weight.data_bytes().data(), base + 6 * 8 * sizeof(float));

  QuantizedWeight a = QuantizedWeight::dense(random_f32({4, 8}, 14));
  QuantizedWeight b = QuantizedWeight::dense(random_f32({2, 8}, 15));
  // a and b would fit together; the mismatch appears only at the third part, 6 columns against 8.
  // A join that rewrote parts as it went would already have changed a.
  QuantizedWeight c = QuantizedWeight::dense(random_f32({2, 6}, 16));
  auto refused = pack_projection_sharing_rows({&a, &b, &c});
  EXPECT_EQ(error_text(refused),
            "invalid layer tensor layout: cannot fuse projection weights with mismatched dim 1: 8 vs 6");
  EXPECT_EQ(a.weight.shape(), (std::vector<int32_t>{4, 8}));
  EXPECT_EQ(c.weight.shape(), (std::vector<int32_t>{2, 6}));
}

TEST(ProjectionFusion, SplitExpertFusion) {
  QuantizedWeight gate = affine_stack({2, 8, 64}, 64, 4, 1), up = affine_stack({2, 8, 64}, 64, 4, 2);
  bool fused = false;
  // The slots are in the order gate_up, gate, up. On success the split slots come back empty, so
  // the stacks are not held twice.
  ExpertGateUp out = fuse_split_moe_experts({std::nullopt, gate, up}, &fused);
  EXPECT_TRUE(fused);
  ASSERT_TRUE(out.gate_up.has_value());
  EXPECT_FALSE(out.gate || out.up);
  EXPECT_EQ(out.gate_up->weight.shape(), (std::vector<int32_t>{2, 16, 8}));

  // fused is still true from the call above, so the next check also proves that the function
  // writes false when it does nothing.
  out = fuse_split_moe_experts({gate, gate, up}, &fused);  // a packed stack wins
  EXPECT_FALSE(fused);
  EXPECT_TRUE(out.gate && out.up);

  QuantizedWeight mx = up;
  mx.mode = "mxfp4";
  // A join that is refused is not an error here: the caller gets the split stacks back and can go
  // on using them.
  out = fuse_split_moe_experts({std::nullopt, gate, mx}, &fused);  // refused join keeps split stacks
  EXPECT_FALSE(fused);
  EXPECT_TRUE(out.gate && out.up && !out.gate_up);

  // The paged form wraps the slots in a result, so ok() covers evaluation; whether fusion happened
  // shows in the gate_up slot.
  auto paged = try_fuse_paged_split_moe_experts({std::nullopt, gate, up});
  ASSERT_TRUE(paged.ok());
  EXPECT_TRUE(paged->gate_up.has_value());
}

}  // namespace
}  // namespace zo::model
