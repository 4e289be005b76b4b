/*
 * Checks the compiled feed-forward graphs against the same arithmetic assembled from separate
 * runtime operations. Random affine weights feed both sides: the function under test returns an
 * optional array, and the helpers here build the expected one, compared by largest absolute
 * difference. Where a precondition is broken, the test expects no value instead. Each test seeds
 * its own generator and draws from it in order, so adding a draw changes the arrays drawn after
 * it.
 */
#include "model/layers/ffn_graphs.h"

#include <gtest/gtest.h>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "model/config/model_config.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// Both widths divide evenly into the groups used below: 64 inputs form one group of 64, and 32
// inputs form one group of 32.
constexpr int32_t kHidden = 64, kInter = 32;

// Maps k inputs to n outputs, with k a multiple of group. The bit width is not assigned here, so
// the value left by dense() has to agree with the 4 bits given to random_quant.
QuantizedWeight affine_weight(int32_t n, int32_t k, int32_t group, std::mt19937& rng) {
  QuantArrays q = random_quant(n, k, group, 4, MlxDtype::Float32, rng);
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  w.group_size = group;
  return w;
}

MlxArray qmm(const MlxArray& x, const QuantizedWeight& w) {
  return ops::quantized_matmul_with_mode(x, w.weight, *w.scales, &*w.biases, w.group_size, w.bits,
                                         mlx_sys::QuantMode::Affine, QmmRows::kAlone);
}

struct Layer {
  LayerWeights w;
  MlxArray ffn(const MlxArray& n) const {
    // The gate passes through SiLU before it scales the up product; the down product then returns
    // to the hidden width.
    return qmm(ops::multiply(ops::silu(qmm(n, *w.gate_proj)), qmm(n, *w.up_proj)), *w.down_proj);
  }
};

Layer make_layer(std::mt19937& rng) {
  Layer l;
  l.w.gate_proj = affine_weight(kInter, kHidden, 64, rng);
  l.w.up_proj = affine_weight(kInter, kHidden, 64, rng);
  // The down projection reads only kInter = 32 values, which a group of 64 could not divide.
  l.w.down_proj = affine_weight(kHidden, kInter, 32, rng);
  l.w.ffn_norm = random_array({kHidden}, MlxDtype::Float32, rng, 0.5f, 1.5f);
  l.w.o_proj = affine_weight(kHidden, 2 * 32, 64, rng);
  return l;
}

TEST(FfnGraphsTest, VerifyFfnPlusResidualWindows) {
  std::mt19937 rng(101);
  ModelConfig config;
  config.model_family = "qwen3";
  config.rms_norm_eps = 1e-6f;
  config.config_serial = 0xD1;
  Layer l = make_layer(rng);
  MlxArray x = random_array({1, 3, kHidden}, MlxDtype::Float32, rng);
  MlxArray r = random_array({1, 3, kHidden}, MlxDtype::Float32, rng);
  EXPECT_FALSE(
      qwen_compiled_split_verify_ffn_plus_residual(config, l.w, x, r, QmmRows::kAlone).has_value());  // no exact mode
  // The scope stays open to the end of the test, so the refusals below come from the window length
  // or the family, not from a missing exact mode.
  fastpath::ScopedQwenLinearMtpExact exact(true);
  auto out = qwen_compiled_split_verify_ffn_plus_residual(config, l.w, x, r, QmmRows::kAlone);
  ASSERT_TRUE(out.has_value());
  // The sum is used twice: normalised as the feed-forward input, and added back unnormalised as
  // the residual.
  MlxArray s = ops::add(x, r);
  MlxArray want = ops::add(s, l.ffn(mlx_sys::fast::rms_norm(s, &l.w.ffn_norm, 1e-6f)));
  EXPECT_LT(max_abs_diff(*out, want), 1e-4f);
  MlxArray x1 = random_array({1, 1, kHidden}, MlxDtype::Float32, rng);
  EXPECT_FALSE(qwen_compiled_split_verify_ffn_plus_residual(config, l.w, x1, x1, QmmRows::kAlone).has_value());
  MlxArray x9 = random_array({1, 9, kHidden}, MlxDtype::Float32, rng);
  EXPECT_FALSE(qwen_compiled_split_verify_ffn_plus_residual(config, l.w, x9, x9, QmmRows::kAlone).has_value());
  ModelConfig gemma = config;
  gemma.model_family = "gemma3";
  gemma.gemma_family = true;
  EXPECT_FALSE(qwen_compiled_split_verify_ffn_plus_residual(gemma, l.w, x, r, QmmRows::kAlone).has_value());
}

TEST(FfnGraphsTest, VerifyAttentionOutputProjectionPlusFfn) {
  std::mt19937 rng(102);
  ModelConfig config;
  config.model_family = "qwen3";
  config.rms_norm_eps = 1e-6f;
  config.config_serial = 0xD2;
  Layer l = make_layer(rng);
  const int32_t heads = 2, hd = 32, len = 3;
  MlxArray attn = random_array({1, heads, len, hd}, MlxDtype::Float32, rng);
  MlxArray residual = random_array({1, len, kHidden}, MlxDtype::Float32, rng);
  auto out = qwen_compiled_split_verify_fa_o_proj_ffn(config, l.w, residual, attn, 1, len, heads, hd, QmmRows::kAlone);
  ASSERT_TRUE(out.has_value());
  // Moves the heads next to their values before joining them: [1, 2, 3, 32] becomes [1, 3, 2, 32],
  // then [1, 3, 64]. Reshaping without the transpose would mix positions.
  MlxArray t = ops::reshape(ops::transpose(attn, {0, 2, 1, 3}), {1, len, heads * hd});
  MlxArray s = ops::add(residual, qmm(t, *l.w.o_proj));
  MlxArray want = ops::add(s, l.ffn(mlx_sys::fast::rms_norm(s, &l.w.ffn_norm, 1e-6f)));
  EXPECT_LT(max_abs_diff(*out, want), 1e-4f);
}

TEST(FfnGraphsTest, PrefillDownProjection) {
  std::mt19937 rng(103);
  QuantizedWeight down = affine_weight(kHidden, kInter, 32, rng);
  // 127 and 128 rows pin the lower bound of this graph from both sides.
  MlxArray h127 = random_array({127, kInter}, MlxDtype::Float32, rng);
  EXPECT_FALSE(qwen_compiled_prefill_down_qmm_for(0xD3, 5, h127, down, 127, QmmRows::kAlone).has_value());
  MlxArray h128 = random_array({128, kInter}, MlxDtype::Float32, rng);
  auto out = qwen_compiled_prefill_down_qmm_for(0xD3, 5, h128, down, 128, QmmRows::kAlone);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(max_abs_diff(*out, qmm(h128, down)), 1e-5f);
}

}  // namespace
}  // namespace zo::model::layers
