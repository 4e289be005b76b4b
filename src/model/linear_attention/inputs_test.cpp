// The input projections of the gated-delta mixer take the rows' relation they are given.
#include "model/linear_attention/inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "array/kernels/quantized_int8.h"
#include "base/env.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/compile_cache.h"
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
    if (w == &packed) {
      // Tried and skipped for the profile: no fallback is counted.
      EXPECT_EQ(snap.direct_inputs, (FastPathCounters{.attempts = 1, .profile_blocked = 1}));
    }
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

// Long prefills of a Qwen hybrid family may read a contiguous copy of x and contiguous copies of
// the packed pair, kept per thread: the four arrays are those of the loaded pair, and the copy of
// a weight is made once.
TEST(LinearAttentionInputs, LongPrefillContiguousCopiesKeepTheProjections) {
  std::mt19937 rng(61);
  LinearAttentionWeights w;
  w.in_proj_qkvz = affine4(2 * kHk * kDk + 2 * kHv * kDv, rng);
  w.in_proj_ba = affine4(2 * kHv, rng);
  const MlxArray x = random_array({1, 1024, kHidden}, MlxDtype::Bfloat16, rng);
  ModelConfig qwen = inputs_config();
  ModelConfig other = inputs_config();
  other.model_family = "QWEN3_NEXT";
  const LinearAttentionInputs want = split_packed_qkvz_ba_projection(
      *qwen.linear_attention, layers::qw_with_policy(x, *w.in_proj_qkvz, false, QmmRows::kAlone),
      layers::qw_with_policy(x, *w.in_proj_ba, false, QmmRows::kAlone));
  const char* kInput = "ZO_MLX_QWEN_PREFILL_CONTIGUOUS_LA_INPUT";
  const char* kWeights = "ZO_MLX_QWEN_PREFILL_CONTIGUOUS_LA_WEIGHTS";
  struct Case {
    const char* name;
    const char* input;
    const char* weights;
    const ModelConfig* config;
  };
  const Case cases[] = {
      {"contiguous input", "1", nullptr, &qwen},
      {"contiguous input, family in capitals", "1", nullptr, &other},
      {"contiguous weights", nullptr, "1", &qwen},
      {"both", "1", "1", &qwen},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::ScopedEnvOverride input(kInput, k.input ? std::optional<std::string>(k.input) : std::nullopt);
    base::ScopedEnvOverride weights(kWeights, k.weights ? std::optional<std::string>(k.weights) : std::nullopt);
    fastpath::reset_switch_cells_for_testing();
    const LinearAttentionInputs got = linear_attention_inputs(*k.config, w, x, false, QmmRows::kAlone);
    EXPECT_EQ(host(got.qkv), host(want.qkv));
    EXPECT_EQ(host(got.z), host(want.z));
    EXPECT_EQ(host(got.a), host(want.a));
    EXPECT_EQ(host(got.b), host(want.b));
  }
  fastpath::reset_switch_cells_for_testing();
  const QuantizedWeight first = cached_prefill_la_contiguous_weight(*w.in_proj_qkvz);
  const QuantizedWeight again = cached_prefill_la_contiguous_weight(*w.in_proj_qkvz);
  EXPECT_EQ(first.weight.identity(), again.weight.identity());
  EXPECT_EQ(host(first.weight), host(w.in_proj_qkvz->weight));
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

// The exact scope keeps its decode steps and verify windows off the direct native entry (which
// is tried, and counted, for the same rows outside it and for rows past the verify limit).
TEST(LinearAttentionInputs, ExactScopeRowsSkipTheDirectEntry) {
  const ModelConfig c = inputs_config();
  std::mt19937 rng(59);
  LinearAttentionWeights w;
  w.in_proj_qkvz = affine4(2 * kHk * kDk + 2 * kHv * kDv, rng);
  w.in_proj_ba = affine4(2 * kHv, rng);
  const int32_t past_limit = static_cast<int32_t>(fastpath::qwen_linear_mtp_max_verify_seq()) + 1;
  struct Case {
    const char* name;
    bool exact;
    int32_t rows;
    uint32_t attempts;
  };
  const Case cases[] = {
      {"decode step, exact scope", true, 1, 0},
      {"verify window, exact scope", true, 3, 0},
      {"past the verify limit, exact scope", true, past_limit, 1},
      {"decode step", false, 1, 1},
      {"three rows", false, 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const MlxArray x = random_array({1, k.rows, kHidden}, MlxDtype::Bfloat16, rng);
    reset_forward_profile_records();
    std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
    if (k.exact) scope.emplace(true);
    (void)linear_attention_inputs(c, w, x, false, QmmRows::kAlone);
    scope.reset();
    EXPECT_EQ(take_linear_attention_profile_snapshot().direct_inputs.attempts, k.attempts);
  }
  reset_forward_profile_records();
}

QuantizedWeight mxfp4(int32_t rows, std::mt19937& rng);

// With the fused input norm bound, each packed product of an affine or MXFP4 pair is one fused
// native norm-and-product operation: the call costs what the unbound call on a normalised x
// costs, and gives its values.
TEST(LinearAttentionInputs, BoundNormFoldsIntoEachPackedProduct) {
  const ModelConfig c = inputs_config();
  std::mt19937 rng(61);
  const MlxArray gain = random_array({kHidden}, MlxDtype::Bfloat16, rng);
  const MlxArray x = random_array({1, 3, kHidden}, MlxDtype::Bfloat16, rng);
  const MlxArray normed = mlx_sys::fast::rms_norm(x, &gain, 1e-6f);
  base::ScopedEnvOverride direct("ZO_MLX_QWEN_DIRECT_CPP_LINEAR_ATTENTION_INPUTS", std::string("0"));
  fastpath::reset_switch_cells_for_testing();
  for (const bool fp4 : {false, true}) {
    SCOPED_TRACE(fp4 ? "mxfp4" : "affine");
    LinearAttentionWeights w;
    const int32_t qkvz_rows = 2 * kHk * kDk + 2 * kHv * kDv, ba_rows = 2 * kHv;
    w.in_proj_qkvz = fp4 ? mxfp4(qkvz_rows, rng) : affine4(qkvz_rows, rng);
    w.in_proj_ba = fp4 ? mxfp4(ba_rows, rng) : affine4(ba_rows, rng);
    uint64_t before = mlx_sys::op_count::get();
    const LinearAttentionInputs plain = linear_attention_inputs(c, w, normed, false, QmmRows::kAlone);
    const uint64_t plain_ops = mlx_sys::op_count::get() - before;
    LinearAttentionInputs bound;
    {
      ScopedLaNormBinding bind(LaNormSlot::kNormQkvzFuse, LaNormBinding{gain, 1e-6f});
      before = mlx_sys::op_count::get();
      bound = linear_attention_inputs(c, w, x, false, QmmRows::kAlone);
    }
    EXPECT_EQ(mlx_sys::op_count::get() - before, plain_ops);
    EXPECT_EQ(host(bound.qkv), host(plain.qkv));
    EXPECT_EQ(host(bound.z), host(plain.z));
    EXPECT_EQ(host(bound.a), host(plain.a));
    EXPECT_EQ(host(bound.b), host(plain.b));
  }
  fastpath::reset_switch_cells_for_testing();
}

// Packed words with uint8 exponent scales, group 32 and no biases: an MXFP4 projection.
QuantizedWeight mxfp4(int32_t rows, std::mt19937& rng) {
  std::vector<MlxArray> fp4 = mlx_sys::ops::quantize(random_array({rows, kHidden}, MlxDtype::Bfloat16, rng), 32, 4);
  QuantizedWeight w = QuantizedWeight::dense(fp4.at(0));
  w.scales = mlx_sys::ops::astype(fp4.at(1), MlxDtype::Uint8);
  w.group_size = 32;
  w.bits = 4;
  return w;
}

// In the exact scope a verify window (2 rows up to the verify limit) projects an MXFP4 pair as one
// product of the joined weight (the loader's, when it has one), with or without the compiled
// unpacking graphs; one row, the scope off, or an affine pair keep the two products. A joined
// product gives each column what its own product gives, so the pair's values do not change.
TEST(LinearAttentionInputs, ExactScopeProjectsAnMxfp4PairAsOneJoinedProduct) {
  const ModelConfig c = inputs_config();
  std::mt19937 rng(53);
  const int32_t qkvz_rows = 2 * kHk * kDk + 2 * kHv * kDv, ba_rows = 2 * kHv;
  LinearAttentionWeights w;
  w.in_proj_qkvz = mxfp4(qkvz_rows, rng);
  w.in_proj_ba = mxfp4(ba_rows, rng);
  ASSERT_TRUE(w.in_proj_qkvz->matching_mxfp4_quant(*w.in_proj_ba));
  LinearAttentionWeights planted = w;
  const QuantizedWeight planted_qkvz = mxfp4(qkvz_rows, rng), planted_ba = mxfp4(ba_rows, rng);
  planted.fused_qkvz_ba_prefill = planted_qkvz.concat_output_rows(planted_ba);
  ASSERT_TRUE(planted.fused_qkvz_ba_prefill.has_value());
  LinearAttentionWeights affine;
  affine.in_proj_qkvz = affine4(qkvz_rows, rng);
  affine.in_proj_ba = affine4(ba_rows, rng);
  affine.fused_qkvz_ba_prefill = planted.fused_qkvz_ba_prefill;
  auto product = [&](const MlxArray& x, const QuantizedWeight& qkvz, const QuantizedWeight& ba) {
    return split_packed_qkvz_ba_projection(*c.linear_attention, layers::qw_with_policy(x, qkvz, false, QmmRows::kAlone),
                                           layers::qw_with_policy(x, ba, false, QmmRows::kAlone));
  };
  const MlxArray x3 = random_array({1, 3, kHidden}, MlxDtype::Bfloat16, rng);
  const MlxArray x1 = random_array({1, 1, kHidden}, MlxDtype::Bfloat16, rng);
  const LinearAttentionInputs pair3 = product(x3, *w.in_proj_qkvz, *w.in_proj_ba);
  const LinearAttentionInputs pair1 = product(x1, *w.in_proj_qkvz, *w.in_proj_ba);
  const LinearAttentionInputs planted3 = product(x3, planted_qkvz, planted_ba);
  const LinearAttentionInputs affine3 = product(x3, *affine.in_proj_qkvz, *affine.in_proj_ba);
  struct Case {
    const char* name;
    bool exact;
    bool compiled;
    const LinearAttentionWeights* weights;
    const MlxArray* x;
    const LinearAttentionInputs* expected;
  };
  const Case cases[] = {
      {"the loader's joined weight", true, true, &planted, &x3, &planted3},
      {"the loader's joined weight, uncompiled", true, false, &planted, &x3, &planted3},
      {"joined per call", true, true, &w, &x3, &pair3},
      {"joined per call, uncompiled", true, false, &w, &x3, &pair3},
      {"one row", true, true, &planted, &x1, &pair1},
      {"outside the exact scope", false, true, &planted, &x3, &pair3},
      {"an affine pair", true, true, &affine, &x3, &affine3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::ScopedEnvOverride compile("ZO_MLX_DENSE_FFN_COMPILE_PREFILL", std::string(k.compiled ? "1" : "0"));
    base::ScopedEnvOverride direct("ZO_MLX_QWEN_DIRECT_CPP_LINEAR_ATTENTION_INPUTS", std::string("0"));
    fastpath::reset_switch_cells_for_testing();
    const uint64_t compiles = layers::compile_cache_stats(layers::CompileCache::kDenseFfnPrefill).compiles;
    std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
    if (k.exact) scope.emplace(true);
    const LinearAttentionInputs got = linear_attention_inputs(c, *k.weights, *k.x, false, QmmRows::kAlone);
    scope.reset();
    EXPECT_EQ(host(got.qkv), host(k.expected->qkv));
    EXPECT_EQ(host(got.z), host(k.expected->z));
    EXPECT_EQ(host(got.a), host(k.expected->a));
    EXPECT_EQ(host(got.b), host(k.expected->b));
    const bool joined = k.exact && k.x == &x3 && k.weights != &affine;
    const uint64_t compiled_now = layers::compile_cache_stats(layers::CompileCache::kDenseFfnPrefill).compiles;
    if (!joined || !k.compiled) EXPECT_EQ(compiled_now, compiles);
    // The first window of the process compiles its graph; later ones of that shape reuse it.
    if (&k == &cases[0]) EXPECT_GT(compiled_now, compiles);
  }
  fastpath::reset_switch_cells_for_testing();
}

// The thread's exact attention norm: unbound, x passes unchanged; bound, x comes back
// RMS-normalised with the bound weight and epsilon (against a host reference); cleared again,
// unchanged. A scoped binding restores the setter's value when it ends.
TEST(LinearAttentionInputs, BoundExactAttentionNormThroughItsSetter) {
  std::mt19937 rng(5);
  const MlxArray x = random_array({1, 2, kHidden}, MlxDtype::Float32, rng);
  const MlxArray weight = random_array({kHidden}, MlxDtype::Float32, rng, 0.5f, 1.5f);
  constexpr float kBoundEps = 1e-5f;
  EXPECT_EQ(host(apply_bound_exact_attn_norm(x)), host(x));
  set_qwen_la_exact_attn_norm(LaNormBinding{weight, kBoundEps});
  EXPECT_TRUE(la_norm_bound(LaNormSlot::kExactAttnNorm));
  const std::vector<float> xv = host(x), wv = host(weight), got = host(apply_bound_exact_attn_norm(x));
  for (int32_t r = 0; r < 2; ++r) {
    double ss = 0;
    for (int32_t i = 0; i < kHidden; ++i) ss += static_cast<double>(xv[r * kHidden + i]) * xv[r * kHidden + i];
    const double inv = 1.0 / std::sqrt(ss / kHidden + kBoundEps);
    for (int32_t i = 0; i < kHidden; ++i) {
      EXPECT_NEAR(got[r * kHidden + i], xv[r * kHidden + i] * inv * wv[i], 1e-5) << "row " << r << " column " << i;
    }
  }
  {
    ScopedLaNormBinding none(LaNormSlot::kExactAttnNorm, std::nullopt);
    EXPECT_EQ(host(apply_bound_exact_attn_norm(x)), xv);
  }
  EXPECT_TRUE(la_norm_bound(LaNormSlot::kExactAttnNorm));
  set_qwen_la_exact_attn_norm(std::nullopt);
  EXPECT_FALSE(la_norm_bound(LaNormSlot::kExactAttnNorm));
  EXPECT_EQ(host(apply_bound_exact_attn_norm(x)), xv);
}

}  // namespace
}  // namespace zo::model::linear_attention
