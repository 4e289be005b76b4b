#include "model/layers/ffn_kernels.h"

#include <gtest/gtest.h>

#include "mlx_sys/activations.h"
#include "model/config/model_config.h"
#include "model/layers/layer_test_util.h"
#include "model/profile/forward_profile.h"

namespace zo::model::layers {
namespace {

using namespace testing;

QuantizedWeight affine_weight(int32_t n, int32_t k, int32_t group, int32_t bits, MlxDtype t, std::mt19937& rng) {
  QuantArrays q = random_quant(n, k, group, bits, t, rng);
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  w.group_size = group;
  w.bits = bits;
  return w;
}

MlxArray plain_qmm(const MlxArray& x, const QuantizedWeight& w) {
  return ops::quantized_matmul_with_mode(x, w.weight, *w.scales, &*w.biases, w.group_size, w.bits, 0);
}

TEST(FfnKernelsTest, PackedActivationsCheckTheirInput) {
  std::mt19937 rng(91);
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Float16, MlxDtype::Bfloat16}) {
    MlxArray gu = random_array({3, 16}, t, rng, -3, 3);
    auto h = packed_swiglu_metal_impl(gu, 8);
    ASSERT_TRUE(h.has_value());
    MlxArray g = ops::slice_last_dim(gu, 0, 8), u = ops::slice_last_dim(gu, 8, 16);
    EXPECT_LT(max_abs_diff(*h, ops::multiply(ops::silu(g), u)), tolerance(t, 8));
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
  QuantizedWeight gate = affine_weight(e, f, 64, 4, MlxDtype::Bfloat16, rng);
  QuantizedWeight up = affine_weight(e, f, 64, 4, MlxDtype::Bfloat16, rng);
  MlxArray x = random_array({1, 1, f}, MlxDtype::Bfloat16, rng);
  (void)take_dense_ffn_fastpath_snapshot();  // counts from here
  auto h = qwen_dense_ffn_gate_up_swiglu_metal(qwen, x, gate, up);
  ASSERT_TRUE(h.has_value());
  EXPECT_LT(max_abs_diff(*h, ops::multiply(ops::silu(plain_qmm(x, gate)), plain_qmm(x, up))),
            tolerance(MlxDtype::Bfloat16, 8));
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
  MlxArray hx = random_array({1, 1, 64}, MlxDtype::Bfloat16, rng);
  MlxArray res = random_array({1, 1, f}, MlxDtype::Bfloat16, rng);
  auto d = qwen_dense_ffn_down_matvec_metal_impl(hx, down, nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_LT(max_abs_diff(*d, plain_qmm(hx, down)), tolerance(MlxDtype::Bfloat16, 4));
  auto dr = qwen_dense_ffn_down_matvec_metal_impl(hx, down, &res);
  ASSERT_TRUE(dr.has_value());
  EXPECT_LT(max_abs_diff(*dr, ops::add(plain_qmm(hx, down), res)), tolerance(MlxDtype::Bfloat16, 4));
  MlxArray res32 = ops::astype(res, MlxDtype::Float32);
  EXPECT_FALSE(qwen_dense_ffn_down_matvec_metal_impl(hx, down, &res32).has_value());
}

TEST(FfnKernelsTest, PrefillDualKernelsCoverTwoTo2048Rows) {
  std::mt19937 rng(93);
  const int32_t f = 128, e = 12;
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    QuantizedWeight gate = affine_weight(e, f, 64, 4, t, rng), up = affine_weight(e, f, 64, 4, t, rng);
    MlxArray x = random_array({1, 13, f}, t, rng);
    auto q = qwen_prefill_dual_qmm_swiglu_metal(x, gate, up);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->shape(), (std::vector<int32_t>{1, 13, e}));
    EXPECT_LT(max_abs_diff(*q, ops::multiply(ops::silu(plain_qmm(x, gate)), plain_qmm(x, up))), tolerance(t, 8));
    auto g = gemma_dense_ffn_dual_gate_up_geglu_metal(x, gate, up);
    ASSERT_TRUE(g.has_value());
    EXPECT_LT(max_abs_diff(*g, ops::multiply(ops::gelu_approx(plain_qmm(x, gate)), plain_qmm(x, up))), tolerance(t, 8));
    EXPECT_FALSE(qwen_prefill_dual_qmm_swiglu_metal(random_array({1, f}, t, rng), gate, up).has_value());
    EXPECT_FALSE(qwen_prefill_dual_qmm_swiglu_metal(ops::zeros({2049, f}, t), gate, up).has_value());
    EXPECT_TRUE(qwen_prefill_dual_qmm_swiglu_metal(ops::zeros({2048, f}, t), gate, up).has_value());
    // Group size 32 is Qwen-only; 8 bits Gemma-only.
    QuantizedWeight g32 = affine_weight(e, f, 32, 4, t, rng), u32 = affine_weight(e, f, 32, 4, t, rng);
    EXPECT_TRUE(qwen_prefill_dual_qmm_swiglu_metal(x, g32, u32).has_value());
    EXPECT_FALSE(gemma_dense_ffn_dual_gate_up_geglu_metal(x, g32, u32).has_value());
  }
}

}  // namespace
}  // namespace zo::model::layers
