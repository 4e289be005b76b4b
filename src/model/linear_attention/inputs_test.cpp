// The input projections of the gated-delta mixer take the rows' relation they are given.
#include "model/linear_attention/inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "array/kernels/quantized_int8.h"
#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/switch_cell.h"
#include "model/layers/layer_test_util.h"
#include "model/layers/projection.h"
#include "model/profile/forward_profile.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {
namespace {

using layers::QmmRows;
using layers::testing::host;
using layers::testing::random_array;
using layers::testing::random_quant;
using mlx_sys::MlxDtype;

// Hk = 2 key heads of 32, Hv = 4 value heads of 8; a hidden width of one quantisation group.
constexpr int32_t kHidden = 64, kHk = 2, kDk = 32, kHv = 4, kDv = 8;
constexpr int32_t kConv = 2 * kHk * kDk + kHv * kDv;

ModelConfig inputs_config() {
  ModelConfig c;
  c.model_family = "qwen3_5";
  c.rms_norm_eps = 1e-6f;
  LinearAttentionConfig la;
  la.full_attention_interval = 4;
  la.num_value_heads = kHv;
  la.num_key_heads = kHk;
  la.key_head_dim = kDk;
  la.value_head_dim = kDv;
  la.conv_kernel_dim = 4;
  c.linear_attention = la;
  return c;
}

QuantizedWeight affine4(int32_t rows, std::mt19937& rng) {
  const layers::testing::QuantArrays q = random_quant(rows, kHidden, 64, 4, MlxDtype::Bfloat16, rng);
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  return w;
}

// With shared rows switched to the int8 kernel from 2 rows, the split and the packed input
// projections of four rows are, bit for bit, the projections of the relation given: the int8
// product for shared rows, the float one for rows alone.
TEST(LinearAttentionInputs, ProjectionsTakeTheRowsRelationGiven) {
  if (array::kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  const ModelConfig c = inputs_config();
  std::mt19937 rng(41);
  LinearAttentionWeights split;
  split.in_proj_qkv = affine4(kConv, rng);
  split.in_proj_z = affine4(kHv * kDv, rng);
  split.in_proj_a = affine4(kHv, rng);
  split.in_proj_b = affine4(kHv, rng);
  LinearAttentionWeights packed;
  packed.in_proj_qkvz = affine4(2 * kHk * kDk + 2 * kHv * kDv, rng);
  packed.in_proj_ba = affine4(2 * kHv, rng);
  const MlxArray x = random_array({1, 4, kHidden}, MlxDtype::Bfloat16, rng);
  const array::kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
  auto want = [&](const LinearAttentionWeights& w, QmmRows rows) {
    if (w.in_proj_qkv) {
      return LinearAttentionInputs{
          layers::qw_with_policy(x, *w.in_proj_qkv, false, rows), layers::qw_with_policy(x, *w.in_proj_z, false, rows),
          layers::qw_with_policy(x, *w.in_proj_a, false, rows), layers::qw_with_policy(x, *w.in_proj_b, false, rows)};
    }
    return split_packed_qkvz_ba_projection(*c.linear_attention, layers::qw_with_policy(x, *w.in_proj_qkvz, false, rows),
                                           layers::qw_with_policy(x, *w.in_proj_ba, false, rows));
  };
  for (const LinearAttentionWeights* w : {&split, &packed}) {
    const std::string form = w == &split ? "split" : "packed";
    ASSERT_NE(host(want(*w, QmmRows::kShared).qkv), host(want(*w, QmmRows::kAlone).qkv))
        << form << ": the int8 kernel is not taken";
    for (QmmRows rows : {QmmRows::kAlone, QmmRows::kShared}) {
      SCOPED_TRACE(form + (rows == QmmRows::kShared ? ", shared" : ", alone"));
      const LinearAttentionInputs got = linear_attention_inputs(c, *w, x, false, rows);
      const LinearAttentionInputs expected = want(*w, rows);
      EXPECT_EQ(host(got.qkv), host(expected.qkv));
      EXPECT_EQ(host(got.z), host(mlx_sys::ops::reshape(expected.z, {1, 4, kHv, kDv})));
      EXPECT_EQ(host(got.a), host(expected.a));
      EXPECT_EQ(host(got.b), host(expected.b));
    }
  }
}

// With the layer's profiling on, the input products are the profile's stages: the split products
// stages 3 to 6, the packed ones (the direct route declines while profiling) stages 1 and 2.
// Profiled or not, the four arrays are the same.
TEST(LinearAttentionInputs, ProfilingRecordsTheProjectionStages) {
  const ModelConfig c = inputs_config();
  std::mt19937 rng(47);
  LinearAttentionWeights split;
  split.in_proj_qkv = affine4(kConv, rng);
  split.in_proj_z = affine4(kHv * kDv, rng);
  split.in_proj_a = affine4(kHv, rng);
  split.in_proj_b = affine4(kHv, rng);
  LinearAttentionWeights packed;
  packed.in_proj_qkvz = affine4(2 * kHk * kDk + 2 * kHv * kDv, rng);
  packed.in_proj_ba = affine4(2 * kHv, rng);
  const MlxArray x = random_array({1, 3, kHidden}, MlxDtype::Bfloat16, rng);
  for (const LinearAttentionWeights* w : {&split, &packed}) {
    SCOPED_TRACE(w == &split ? "split" : "packed");
    reset_forward_profile_records();
    const LinearAttentionInputs plain = linear_attention_inputs(c, *w, x, false, QmmRows::kAlone);
    EXPECT_EQ(take_linear_attention_profile_snapshot().enabled, 0u);
    const LinearAttentionInputs profiled = linear_attention_inputs(c, *w, x, true, QmmRows::kAlone);
    const LinearAttentionProfileSnapshot snap = take_linear_attention_profile_snapshot();
    EXPECT_EQ(snap.enabled, 1u);
    EXPECT_EQ(snap.stages[0], 0u);
    for (std::size_t stage = 7; stage < snap.stages.size(); ++stage) EXPECT_EQ(snap.stages[stage], 0u) << stage;
    if (w == &packed) EXPECT_EQ(snap.direct_inputs.profile_blocked, 1u);
    EXPECT_EQ(host(profiled.qkv), host(plain.qkv));
    EXPECT_EQ(host(profiled.z), host(plain.z));
    EXPECT_EQ(host(profiled.a), host(plain.a));
    EXPECT_EQ(host(profiled.b), host(plain.b));
  }
  reset_forward_profile_records();
}

// A prefill of 1024 rows or more with ZO_MLX_QWEN_LA_PREFILL_Q2_PROJ on projects through the
// layer's 2-bit copies of the packed pair; shorter inputs, the switch off, or a layer with only
// one copy keep the loaded weights.
TEST(LinearAttentionInputs, LongPrefillTakesTheTwoBitPairUnderItsSwitch) {
  const ModelConfig c = inputs_config();
  std::mt19937 rng(43);
  LinearAttentionWeights w;
  w.in_proj_qkvz = affine4(2 * kHk * kDk + 2 * kHv * kDv, rng);
  w.in_proj_ba = affine4(2 * kHv, rng);
  w.prepare_prefill_q2_projections();
  ASSERT_TRUE(w.prefill_q2_qkvz && w.prefill_q2_ba);
  LinearAttentionWeights one_copy = w;
  one_copy.prefill_q2_ba.reset();
  const MlxArray long_x = random_array({1, 1024, kHidden}, MlxDtype::Bfloat16, rng);
  const MlxArray short_x = mlx_sys::ops::slice(long_x, {0, 0, 0}, {1, 1023, kHidden}, {1, 1, 1});
  auto product = [&](const MlxArray& x, const QuantizedWeight& qkvz, const QuantizedWeight& ba) {
    return split_packed_qkvz_ba_projection(*c.linear_attention, layers::qw_with_policy(x, qkvz, false, QmmRows::kAlone),
                                           layers::qw_with_policy(x, ba, false, QmmRows::kAlone));
  };
  const LinearAttentionInputs loaded = product(long_x, *w.in_proj_qkvz, *w.in_proj_ba);
  const LinearAttentionInputs q2 = product(long_x, *w.prefill_q2_qkvz, *w.prefill_q2_ba);
  ASSERT_NE(host(loaded.qkv), host(q2.qkv)) << "the 2-bit copies must round differently";
  const LinearAttentionInputs short_loaded = product(short_x, *w.in_proj_qkvz, *w.in_proj_ba);
  struct Case {
    const char* name;
    const char* value;  // the switch, nullptr = unset
    const LinearAttentionWeights* weights;
    const MlxArray* x;
    const LinearAttentionInputs* expected;
  };
  const Case cases[] = {
      {"unset", nullptr, &w, &long_x, &loaded},
      {"off", "0", &w, &long_x, &loaded},
      {"on", "1", &w, &long_x, &q2},
      {"on, 1023 rows", "1", &w, &short_x, &short_loaded},
      {"on, one copy only", "1", &one_copy, &long_x, &loaded},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::ScopedEnvOverride env("ZO_MLX_QWEN_LA_PREFILL_Q2_PROJ",
                                k.value ? std::optional<std::string>(k.value) : std::nullopt);
    fastpath::reset_switch_cells_for_testing();
    const LinearAttentionInputs got = linear_attention_inputs(c, *k.weights, *k.x, false, QmmRows::kAlone);
    EXPECT_EQ(host(got.qkv), host(k.expected->qkv));
    EXPECT_EQ(host(got.z), host(k.expected->z));
    EXPECT_EQ(host(got.a), host(k.expected->a));
    EXPECT_EQ(host(got.b), host(k.expected->b));
  }
  fastpath::reset_switch_cells_for_testing();
}

// With ZO_MLX_QWEN_LA_FUSED_QKVZ_BA_QMM on, inputs of two or more rows run one product by the
// layer's joined weight (planted here with other values, so its use shows) and cut it into the
// four streams; one row, the switch off, or a pair of differing quantisations keep the pair.
TEST(LinearAttentionInputs, FusedSwitchRunsOneProductOfTheJoinedWeight) {
  const ModelConfig c = inputs_config();
  std::mt19937 rng(47);
  const int32_t qkvz_rows = 2 * kHk * kDk + 2 * kHv * kDv, ba_rows = 2 * kHv;
  LinearAttentionWeights w;
  w.in_proj_qkvz = affine4(qkvz_rows, rng);
  w.in_proj_ba = affine4(ba_rows, rng);
  const QuantizedWeight planted_qkvz = affine4(qkvz_rows, rng), planted_ba = affine4(ba_rows, rng);
  w.fused_qkvz_ba_prefill = planted_qkvz.concat_output_rows(planted_ba);
  ASSERT_TRUE(w.fused_qkvz_ba_prefill.has_value());
  LinearAttentionWeights unjoined = w;  // no prebuilt weight: the pair is joined per call
  unjoined.fused_qkvz_ba_prefill.reset();
  LinearAttentionWeights mixed = w;  // 8-bit b/a rows: the pair shares no quantisation
  const layers::testing::QuantArrays q8 = random_quant(ba_rows, kHidden, 64, 8, MlxDtype::Bfloat16, rng);
  mixed.in_proj_ba = QuantizedWeight::dense(q8.w);
  mixed.in_proj_ba->scales = q8.scales;
  mixed.in_proj_ba->biases = q8.biases;
  mixed.in_proj_ba->bits = 8;
  auto product = [&](const MlxArray& x, const QuantizedWeight& qkvz, const QuantizedWeight& ba) {
    return split_packed_qkvz_ba_projection(*c.linear_attention, layers::qw_with_policy(x, qkvz, false, QmmRows::kAlone),
                                           layers::qw_with_policy(x, ba, false, QmmRows::kAlone));
  };
  const MlxArray x4 = random_array({1, 4, kHidden}, MlxDtype::Bfloat16, rng);
  const MlxArray x1 = random_array({1, 1, kHidden}, MlxDtype::Bfloat16, rng);
  const LinearAttentionInputs pair4 = product(x4, *w.in_proj_qkvz, *w.in_proj_ba);
  const LinearAttentionInputs planted4 = product(x4, planted_qkvz, planted_ba);
  const LinearAttentionInputs pair1 = product(x1, *w.in_proj_qkvz, *w.in_proj_ba);
  const LinearAttentionInputs mixed4 = product(x4, *mixed.in_proj_qkvz, *mixed.in_proj_ba);
  struct Case {
    const char* name;
    const char* value;
    const LinearAttentionWeights* weights;
    const MlxArray* x;
    const LinearAttentionInputs* expected;
  };
  const Case cases[] = {
      {"off", "0", &w, &x4, &pair4},
      {"on", "1", &w, &x4, &planted4},
      {"on, joined per call", "1", &unjoined, &x4, &pair4},
      {"on, one row", "1", &w, &x1, &pair1},
      {"on, differing quantisations", "1", &mixed, &x4, &mixed4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::ScopedEnvOverride env("ZO_MLX_QWEN_LA_FUSED_QKVZ_BA_QMM", std::string(k.value));
    // The direct native route would take the pair first; this test is about the fused one.
    base::ScopedEnvOverride direct("ZO_MLX_QWEN_DIRECT_CPP_LINEAR_ATTENTION_INPUTS", std::string("0"));
    fastpath::reset_switch_cells_for_testing();
    const LinearAttentionInputs got = linear_attention_inputs(c, *k.weights, *k.x, false, QmmRows::kAlone);
    EXPECT_EQ(host(got.qkv), host(k.expected->qkv));
    EXPECT_EQ(host(got.z), host(k.expected->z));
    EXPECT_EQ(host(got.a), host(k.expected->a));
    EXPECT_EQ(host(got.b), host(k.expected->b));
  }
  fastpath::reset_switch_cells_for_testing();
}

}  // namespace
}  // namespace zo::model::linear_attention
