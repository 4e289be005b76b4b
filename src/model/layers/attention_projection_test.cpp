#include "model/layers/attention_projection.h"

#include <gtest/gtest.h>

#include "base/check.h"
#include "mlx_sys/fast.h"
#include "model/config/model_config.h"
#include "model/layers/layer_test_util.h"
#include "model/layers/projection.h"

namespace zo::model::layers {
namespace {

using namespace testing;

QuantizedWeight dense(const MlxArray& m) { return QuantizedWeight::dense(m); }

TEST(AttentionProjectionTest, PackedAndSeparateWeightsAgree) {
  std::mt19937 rng(111);
  const int32_t hidden = 32, heads = 4, hd = 8, kv = 2;
  for (bool gated : {false, true}) {
    ModelConfig config;
    config.model_family = "llama";
    config.attention_head_count = heads;
    config.attn_output_gate = gated;
    const int32_t qrows = heads * hd * (gated ? 2 : 1);
    MlxArray wq = random_array({qrows, hidden}, MlxDtype::Float32, rng);
    MlxArray wk = random_array({kv * hd, hidden}, MlxDtype::Float32, rng);
    MlxArray wv = random_array({kv * hd, hidden}, MlxDtype::Float32, rng);
    LayerWeights separate;
    separate.q_proj = dense(wq);
    separate.k_proj = dense(wk);
    separate.v_proj = dense(wv);
    LayerWeights packed;
    packed.qkv_proj = dense(ops::concatenate({&wq, &wk, &wv}, 0));
    MlxArray norm = random_array({hidden}, MlxDtype::Float32, rng, 0.5f, 1.5f);
    MlxArray x = random_array({1, 5, hidden}, MlxDtype::Float32, rng);
    QkvProjection a = qkv_project_inner(config, separate, x, hd, false, false, &norm, 1e-6f, nullptr, QmmRows::kAlone);
    QkvProjection b = qkv_project_inner(config, packed, x, hd, false, false, &norm, 1e-6f, nullptr, QmmRows::kAlone);
    EXPECT_LT(max_abs_diff(a.q, b.q), 1e-5f);
    EXPECT_LT(max_abs_diff(a.k, b.k), 1e-5f);
    EXPECT_LT(max_abs_diff(a.v, b.v), 1e-5f);
    EXPECT_EQ(a.has_gate, gated);
    EXPECT_EQ(b.has_gate, gated);
    if (gated) {
      EXPECT_LT(max_abs_diff(*a.gate, *b.gate), 1e-5f);
      // Per head: the first head_dim columns are the query, the next head_dim the gate.
      MlxArray full = qw_with_policy(mlx_sys::fast::rms_norm(x, &norm, 1e-6f), dense(wq), false, QmmRows::kAlone);
      MlxArray head0 = ops::slice(full, {0, 0, hd}, {1, 5, 2 * hd}, {1, 1, 1});
      EXPECT_LT(max_abs_diff(ops::slice(*a.gate, {0, 0, 0}, {1, 5, hd}, {1, 1, 1}), head0), 1e-5f);
    }
  }
}

TEST(AttentionProjectionTest, KeysServeAsValuesWithoutVProj) {
  std::mt19937 rng(112);
  ModelConfig config;
  config.model_family = "llama";
  config.attention_head_count = 2;
  LayerWeights layer;
  layer.q_proj = dense(random_array({16, 16}, MlxDtype::Float32, rng));
  layer.k_proj = dense(random_array({8, 16}, MlxDtype::Float32, rng));
  MlxArray x = random_array({1, 3, 16}, MlxDtype::Float32, rng);
  QkvProjection p = qkv_project_inner(config, layer, x, 8, false, false, nullptr, 1e-6f, nullptr, QmmRows::kAlone);
  EXPECT_EQ(max_abs_diff(p.k, p.v), 0.0f);
  LayerWeights broken;
  broken.q_proj = layer.q_proj;
  EXPECT_THROW(qkv_project_inner(config, broken, x, 8, false, false, nullptr, 1e-6f, nullptr, QmmRows::kAlone),
               base::CheckFailure);
}

TEST(AttentionProjectionTest, OutputProjectionGateAndPostNorm) {
  std::mt19937 rng(113);
  MlxArray attn = random_array({1, 3, 16}, MlxDtype::Float32, rng);
  MlxArray gate = random_array({1, 3, 16}, MlxDtype::Float32, rng);
  QuantizedWeight o = dense(random_array({8, 16}, MlxDtype::Float32, rng));
  MlxArray norm = random_array({8}, MlxDtype::Float32, rng, 0.5f, 1.5f);
  MlxArray want = mlx_sys::fast::rms_norm(
      qw_with_policy(ops::multiply(attn, ops::sigmoid(gate)), o, false, QmmRows::kAlone), &norm, 1e-6f);
  EXPECT_LT(max_abs_diff(
                attention_output_projection_with_post_norm_policy(attn, &gate, o, &norm, false, 1e-6f, QmmRows::kAlone),
                want),
            1e-5f);
}

}  // namespace
}  // namespace zo::model::layers
