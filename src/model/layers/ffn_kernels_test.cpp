/*
 * Compares the feed-forward kernels with results built from plain quantised products and
 * element-wise operations, and probes the inputs they must refuse. Most comparisons allow a
 * tolerance chosen by element type, but the several-row decode kernels must also match their
 * one-row calls exactly. The decode tests read the fast-path counters too; taking a snapshot
 * clears them, so each expected snapshot covers just the calls since the previous one.
 */
#include "model/layers/ffn_kernels.h"

#include <gtest/gtest.h>

#include "array/quantized.h"
#include "mlx_sys/activations.h"
#include "model/config/model_config.h"
#include "model/layers/layer_test_util.h"
#include "model/profile/forward_profile.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// Maps k inputs to n outputs, with k a multiple of group. The bit width is stored explicitly, so
// the same helper builds 4-bit and 8-bit weights.
QuantizedWeight affine_weight(int32_t n, int32_t k, int32_t group, int32_t bits, MlxDtype t, std::mt19937& rng) {
  QuantArrays q = random_quant(n, k, group, bits, t, rng);
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  w.group_size = group;
  w.bits = bits;
  return w;
}

// The reference dereferences scales and biases, so it takes affine weights only.
MlxArray plain_qmm(const MlxArray& x, const QuantizedWeight& w) {
  return ops::quantized_matmul_with_mode(x, w.weight, *w.scales, &*w.biases, w.group_size, w.bits,
                                         mlx_sys::QuantMode::Affine, QmmRows::kAlone);
}

TEST(FfnKernelsTest, PackedActivationsCheckTheirInput) {
  std::mt19937 rng(91);
  // The types cover both routes of the SwiGLU function: float32 runs the packed kernel, the two
  // 16-bit types are sliced and multiplied.
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Float16, MlxDtype::Bfloat16}) {
    MlxArray gu = random_array({3, 16}, t, rng, -3, 3);
    auto h = packed_swiglu_metal_impl(gu, 8);
    ASSERT_TRUE(h.has_value());
    MlxArray g = ops::slice_last_dim(gu, 0, 8), u = ops::slice_last_dim(gu, 8, 16);
    EXPECT_LT(max_abs_diff(*h, ops::multiply(ops::silu(g), u)), tolerance(t, 8));
    // The last dimension must be exactly twice hidden: 7 would need 14 columns and 9 would need
    // 18, while the input has 16.
    EXPECT_FALSE(packed_swiglu_metal_impl(gu, 7).has_value());
    EXPECT_FALSE(packed_glu_metal_impl(gu, 9, LayerKernel::kPackedGeglu).has_value());
    auto ge = packed_glu_metal_impl(gu, 8, LayerKernel::kPackedGeglu);
    ASSERT_TRUE(ge.has_value());
    EXPECT_LT(max_abs_diff(*ge, ops::multiply(ops::gelu_approx(g), u)), tolerance(t, 8));
  }
}

TEST(FfnKernelsTest, DecodeMatvecPreconditionsAndCounters) {
  std::mt19937 rng(92);
  ModelConfig qwen;
  qwen.model_family = "qwen3";
  const int32_t f = 128, e = 48;
  // 128 inputs in groups of 64 give two groups per output, and at 4 bits 16 packed words per row.
  QuantizedWeight gate = affine_weight(e, f, 64, 4, MlxDtype::Bfloat16, rng);
  QuantizedWeight up = affine_weight(e, f, 64, 4, MlxDtype::Bfloat16, rng);
  MlxArray x = random_array({1, 1, f}, MlxDtype::Bfloat16, rng);
  (void)take_dense_ffn_fastpath_snapshot();  // counts from here
  auto h = qwen_dense_ffn_gate_up_swiglu_metal(qwen, x, gate, up);
  ASSERT_TRUE(h.has_value());
  EXPECT_LT(max_abs_diff(*h, ops::multiply(ops::silu(plain_qmm(x, gate)), plain_qmm(x, up))),
            tolerance(MlxDtype::Bfloat16, 8));
  // Taking the snapshot also resets the counters, so the next one starts from zero.
  EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), (DenseFfnFastpathSnapshot{.attempts = 1, .hits = 1, .fallbacks = 0}));
  // Two rows are refused before counting; mismatched group sizes count a fallback.
  EXPECT_FALSE(qwen_dense_ffn_gate_up_swiglu_metal(qwen, random_array({2, f}, MlxDtype::Bfloat16, rng), gate, up));
  QuantizedWeight up32 = affine_weight(e, f, 32, 4, MlxDtype::Bfloat16, rng);
  EXPECT_FALSE(qwen_dense_ffn_gate_up_swiglu_metal(qwen, x, gate, up32));
  EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), (DenseFfnFastpathSnapshot{.attempts = 1, .hits = 0, .fallbacks = 1}));
  // 8-bit weights need the extended-bits switch (off): no attempt is counted.
  QuantizedWeight g8 = affine_weight(e, f, 64, 8, MlxDtype::Bfloat16, rng);
  EXPECT_FALSE(qwen_dense_ffn_gate_up_swiglu_metal(qwen, x, g8, g8));
  EXPECT_EQ(take_dense_ffn_fastpath_snapshot().attempts, 0u);
  ModelConfig llama;
  llama.model_family = "llama";
  EXPECT_FALSE(qwen_dense_ffn_gate_up_swiglu_metal(llama, x, gate, up));

  // Down projection, with and without the residual.
  QuantizedWeight down = affine_weight(f, 64, 32, 4, MlxDtype::Bfloat16, rng);
  // The down weight runs the other way, from 64 inputs in two groups of 32 to 128 outputs.
  MlxArray hx = random_array({1, 1, 64}, MlxDtype::Bfloat16, rng);
  MlxArray res = random_array({1, 1, f}, MlxDtype::Bfloat16, rng);
  auto d = qwen_dense_ffn_down_matvec_metal_impl(hx, down, nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_LT(max_abs_diff(*d, plain_qmm(hx, down)), tolerance(MlxDtype::Bfloat16, 4));
  auto dr = qwen_dense_ffn_down_matvec_metal_impl(hx, down, &res);
  ASSERT_TRUE(dr.has_value());
  EXPECT_LT(max_abs_diff(*dr, ops::add(plain_qmm(hx, down), res)), tolerance(MlxDtype::Bfloat16, 4));
  MlxArray res32 = ops::astype(res, MlxDtype::Float32);
  // The kernel uses one element type for x, residual and output, so a float32 residual beside a
  // bfloat16 x is refused instead of converted.
  EXPECT_FALSE(qwen_dense_ffn_down_matvec_metal_impl(hx, down, &res32).has_value());
}

// The decode matvecs over several rows: each row bit for bit the one-row call's result on
// that row (odd output widths leave part vectors at the rows' ends), for every row count below
// the runtime's batch-invariant limit and none from it.
TEST(FfnKernelsTest, DecodeMatvecsOverRowsGiveEveryRowItsOneRowBits) {
  struct Case {
    MlxDtype t;
    int32_t f, e, group, rows;
  };
  // The gate and up weights give e outputs and the down weight e + 1, so every case has one odd
  // output width, such as 37 and 38 or 48 and 49. Between them the cases use three element types
  // and groups of 32, 64 and 128.
  const Case cases[] = {{MlxDtype::Bfloat16, 128, 48, 64, 2},
                        {MlxDtype::Bfloat16, 192, 37, 64, 5},
                        {MlxDtype::Float32, 96, 21, 32, 8},
                        {MlxDtype::Float16, 320, 24, 32, 3},
                        {MlxDtype::Bfloat16, 256, 64, 128, 31}};
  std::mt19937 rng(94);
  ModelConfig qwen;
  qwen.model_family = "qwen3";
  // Slicing keeps all three dimensions, so one row is [1, 1, width] and counts as a single row.
  auto row = [](const MlxArray& a, int32_t r) {
    const std::vector<int32_t> s = a.shape();
    return ops::slice(a, {r, 0, 0}, {r + 1, s[1], s[2]}, {1, 1, 1});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "f " << c.f << " e " << c.e << " rows " << c.rows);
    QuantizedWeight gate = affine_weight(c.e, c.f, c.group, 4, c.t, rng);
    QuantizedWeight up = affine_weight(c.e, c.f, c.group, 4, c.t, rng);
    // The down weight maps f inputs (a multiple of the group) to e + 1 outputs.
    QuantizedWeight down = affine_weight(c.e + 1, c.f, c.group, 4, c.t, rng);
    const MlxArray x = random_array({c.rows, 1, c.f}, c.t, rng);
    const MlxArray res = random_array({c.rows, 1, c.e + 1}, c.t, rng);
    (void)take_dense_ffn_fastpath_snapshot();
    auto h = qwen_dense_ffn_gate_up_swiglu_rows(qwen, x, gate, up);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), (DenseFfnFastpathSnapshot{.attempts = 1, .hits = 1, .fallbacks = 0}));
    // This checks the values themselves; the loop below would also pass if both calls were wrong
    // in the same way.
    EXPECT_LT(max_abs_diff(*h, ops::multiply(ops::silu(plain_qmm(x, gate)), plain_qmm(x, up))), tolerance(c.t, 8));
    auto d = qwen_dense_ffn_down_matvec_rows(x, down, res);
    ASSERT_TRUE(d.has_value());
    EXPECT_LT(max_abs_diff(*d, ops::add(plain_qmm(x, down), res)), tolerance(c.t, 8));
    for (int32_t r = 0; r < c.rows; ++r) {
      auto h1 = qwen_dense_ffn_gate_up_swiglu_metal(qwen, row(x, r), gate, up);
      // The one-row call takes the residual by pointer, so the slice needs a named variable whose
      // address can be taken.
      const MlxArray res_r = row(res, r);
      auto d1 = qwen_dense_ffn_down_matvec_metal_impl(row(x, r), down, &res_r);
      ASSERT_TRUE(h1.has_value() && d1.has_value());
      // Host copies are compared for equality, without a tolerance: a difference in the last bit
      // fails the test.
      EXPECT_EQ(host(row(*h, r)), host(*h1)) << "row " << r;
      EXPECT_EQ(host(row(*d, r)), host(*d1)) << "row " << r;
    }
  }
  // From the runtime's batch-invariant limit on, rows would round differently: refused.
  const int32_t many = static_cast<int32_t>(array::quantized_matmul_invariant_rows());
  // One weight serves as gate, up and down, since only acceptance is tested: 64 inputs in a single
  // group, 16 outputs.
  QuantizedWeight w = affine_weight(16, 64, 64, 4, MlxDtype::Bfloat16, rng);
  const MlxArray x = random_array({many, 1, 64}, MlxDtype::Bfloat16, rng);
  EXPECT_FALSE(qwen_dense_ffn_gate_up_swiglu_rows(qwen, x, w, w).has_value());
  EXPECT_FALSE(qwen_dense_ffn_down_matvec_rows(x, w, random_array({many, 1, 16}, MlxDtype::Bfloat16, rng)));
  // One row fewer is accepted, which shows that the row count alone caused the gate/up refusal
  // above.
  EXPECT_TRUE(qwen_dense_ffn_gate_up_swiglu_rows(qwen, ops::slice(x, {0, 0, 0}, {many - 1, 1, 64}, {1, 1, 1}), w, w));
}

TEST(FfnKernelsTest, PrefillDualKernelsCoverTwoTo2048Rows) {
  std::mt19937 rng(93);
  // 12 outputs and the 13 rows below are not multiples of the kernels' block sizes, so partial
  // blocks at both edges are exercised.
  const int32_t f = 128, e = 12;
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    QuantizedWeight gate = affine_weight(e, f, 64, 4, t, rng), up = affine_weight(e, f, 64, 4, t, rng);
    MlxArray x = random_array({1, 13, f}, t, rng);
    auto q = qwen_prefill_dual_qmm_swiglu_metal(x, gate, up, QmmRows::kAlone);
    ASSERT_TRUE(q.has_value());
    // The kernel works on [13, 128]; the leading dimension of 1 has to be back in the result.
    EXPECT_EQ(q->shape(), (std::vector<int32_t>{1, 13, e}));
    EXPECT_LT(max_abs_diff(*q, ops::multiply(ops::silu(plain_qmm(x, gate)), plain_qmm(x, up))), tolerance(t, 8));
    auto g = gemma_dense_ffn_dual_gate_up_geglu_metal(x, gate, up, QmmRows::kAlone);
    ASSERT_TRUE(g.has_value());
    EXPECT_LT(max_abs_diff(*g, ops::multiply(ops::gelu_approx(plain_qmm(x, gate)), plain_qmm(x, up))), tolerance(t, 8));
    EXPECT_FALSE(
        qwen_prefill_dual_qmm_swiglu_metal(random_array({1, f}, t, rng), gate, up, QmmRows::kAlone).has_value());
    // The upper limit is tested on both sides, 2049 refused and 2048 accepted. Zeros suffice
    // because only the presence of a result is checked.
    EXPECT_FALSE(qwen_prefill_dual_qmm_swiglu_metal(ops::zeros({2049, f}, t), gate, up, QmmRows::kAlone).has_value());
    EXPECT_TRUE(qwen_prefill_dual_qmm_swiglu_metal(ops::zeros({2048, f}, t), gate, up, QmmRows::kAlone).has_value());
    // Group size 32 is Qwen-only; 8 bits Gemma-only.
    QuantizedWeight g32 = affine_weight(e, f, 32, 4, t, rng), u32 = affine_weight(e, f, 32, 4, t, rng);
    EXPECT_TRUE(qwen_prefill_dual_qmm_swiglu_metal(x, g32, u32, QmmRows::kAlone).has_value());
    EXPECT_FALSE(gemma_dense_ffn_dual_gate_up_geglu_metal(x, g32, u32, QmmRows::kAlone).has_value());
  }
}

}  // namespace
}  // namespace zo::model::layers
