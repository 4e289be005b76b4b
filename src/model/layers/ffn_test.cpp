/*
 * Checks the feed-forward block, and its entry that also adds a residual, against a plain float32
 * computation. make_fixture draws random quantised weights and keeps their dense matrices beside
 * the layer, so reference() forms the expected output from the same numbers without any fused or
 * quantised kernel. The tests vary weight layout, shape, element type, row relation and switches,
 * and mostly compare values; several also read counters, because a right value alone does not show
 * which route produced it. Those counters outlive a call, so a test drains them or notes their
 * value before the calls it measures.
 */
#include "model/layers/ffn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "array/kernels/quantized_int8.h"
#include "base/check.h"
#include "base/env.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/row_sharing.h"
#include "model/config/model_config.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/compile_cache.h"
#include "model/layers/layer_test_util.h"
#include "model/profile/forward_profile.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// Gate and up are [32, 64] and down is [64, 32]. With unequal widths a transposed weight fails on
// its shape instead of giving plausible numbers.
constexpr int32_t kFfnHidden = 64;
constexpr int32_t kFfnInter = 32;

// Which gate and up weights the layer carries: one packed array, two separate ones, or all three,
// where the block itself has to pick a route. down_proj is set in each case.
enum class Variant { kPacked, kSplit, kBoth };

// The block under test reads only layer, plus post_norm when a test passes it in; the dense
// matrices exist for reference().
struct Fixture {
  LayerWeights layer;
  MlxArray gate, up, down;  // dense reference matrices
  MlxArray post_norm;
};

// Leaves group_size as dense() set it, so a weight quantised in other groups needs that field
// corrected afterwards, as make_fixture does for down.
QuantizedWeight quant_weight(const QuantArrays& q) {
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  return w;
}

// Draws gate, up, down and post_norm in the same order for each variant, so the variant changes
// how the weights are stored but not how far the generator advances.
Fixture make_fixture(Variant v, MlxDtype t, std::mt19937& rng) {
  Fixture f;
  QuantArrays g = random_quant(kFfnInter, kFfnHidden, 64, 4, t, rng);
  QuantArrays u = random_quant(kFfnInter, kFfnHidden, 64, 4, t, rng);
  QuantArrays d = random_quant(kFfnHidden, kFfnInter, 32, 4, t, rng);
  f.gate = g.dense;
  f.up = u.dense;
  f.down = d.dense;
  if (v != Variant::kPacked) {
    f.layer.gate_proj = quant_weight(g);
    f.layer.up_proj = quant_weight(u);
  }
  if (v != Variant::kSplit) {
    // Gate rows come first, then up rows: outputs 0 to 31 of a packed product are the gate and 32
    // to 63 are up. Scales and biases belong to rows, so they must be joined in the same order as
    // the weights.
    QuantizedWeight packed = QuantizedWeight::dense(ops::concatenate({&g.w, &u.w}, 0));
    packed.scales = ops::concatenate({&g.scales, &u.scales}, 0);
    packed.biases = ops::concatenate({&g.biases, &u.biases}, 0);
    f.layer.gate_up_proj = packed;
  }
  QuantizedWeight down = quant_weight(d);
  // A down row has 32 columns, too few for a group of 64, so it was quantised in groups of 32. The
  // layer has to carry that size, or the scales would be matched to the wrong columns.
  down.group_size = 32;
  f.layer.down_proj = down;
  f.post_norm = random_array({kFfnHidden}, t, rng, 0.5f, 1.5f);
  return f;
}

// Works in float32 even for bfloat16 inputs, so the expected value adds no low-precision rounding
// of its own. Weights are stored [out, in], hence the transposes: [.., 64] times [64, 32] gives
// [.., 32], and down leads back to [.., 64].
MlxArray reference(const ModelConfig& config, const Fixture& f, const MlxArray& x, bool post_norm) {
  auto f32 = [](const MlxArray& a) { return ops::astype(a, MlxDtype::Float32); };
  MlxArray xf = f32(x);
  MlxArray g = ops::matmul(xf, ops::transpose(f32(f.gate), {1, 0}));
  MlxArray u = ops::matmul(xf, ops::transpose(f32(f.up), {1, 0}));
  // Only the gate passes through the activation, so a route that swaps gate and up gives different
  // numbers although the shapes agree.
  MlxArray act = config.gemma_family ? ops::multiply(ops::gelu_approx(g), u) : ops::multiply(ops::silu(g), u);
  MlxArray y = ops::matmul(act, ops::transpose(f32(f.down), {1, 0}));
  if (post_norm) {
    MlxArray w = f32(f.post_norm);
    y = mlx_sys::fast::rms_norm(y, &w, config.rms_norm_eps);
  }
  return y;
}

// The tests start from separate serials (0xF0000, 0xF1000 and so on), so configs that share a
// family name still differ from one test to another.
ModelConfig config_for(const char* family, bool gemma, uint64_t serial) {
  ModelConfig c;
  c.model_family = family;
  c.gemma_family = gemma;
  c.rms_norm_eps = 1e-6f;
  c.config_serial = serial;
  return c;
}

TEST(FfnTest, EveryRouteEqualsThePlainBlock) {
  // Families x weight layouts x shapes x dtypes x post norm x batch invariance. The shapes cover
  // one decode row (compiled decode closures, the matvec kernels), rows of one token each,
  // short prompts, Gemma 4 split prompts (>= 127 rows) and compiled packed prefill (>= 256).
  struct Fam {
    const char* name;
    bool gemma;
  };
  const Fam families[] = {{"llama", false}, {"qwen3", false}, {"gemma3", true}, {"gemma4", true}};
  const std::vector<std::vector<int32_t>> shapes = {{1, 1, kFfnHidden}, {kFfnHidden},      {4, 1, kFfnHidden},
                                                    {1, 7, kFfnHidden}, {130, kFfnHidden}, {1, 260, kFfnHidden}};
  // Products of many rows run on int8 dot products where that path is on (x rounded to int8
  // per block: about 1% of a product's size, more for heavy-tailed activations). Once with it
  // off, every route must equal the plain block within float rounding; once with it on, the
  // many-row shapes within 4% relative (||got - want|| / ||want||; 2.3% seen), where a wrong scale,
  // column or order gives O(1).
  for (bool int8 : {false, true}) {
    array::kernels::qmm_int8_enable_for_test(int8);
    // Seed and serial restart for each pass, and x is drawn before the skip below, so the int8
    // pass meets the same weights and inputs as the float pass.
    std::mt19937 rng(71);
    uint64_t serial = 0xF0000;
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      for (const Fam& fam : families) {
        for (Variant v : {Variant::kPacked, Variant::kSplit, Variant::kBoth}) {
          const ModelConfig config = config_for(fam.name, fam.gemma, ++serial);
          const Fixture f = make_fixture(v, t, rng);
          for (const auto& shape : shapes) {
            MlxArray x = random_array(shape, t, rng);
            // The product of the leading dimensions: {64} and {1, 1, 64} give 1, {4, 1, 64} gives
            // 4, {130, 64} gives 130 and {1, 260, 64} gives 260.
            const int64_t rows = shape.size() == 1 ? 1 : int64_t(shape[0]) * (shape.size() == 3 ? shape[1] : 1);
            // Shapes under the kernel's own minimum were already compared in the first pass, at
            // the tighter tolerance.
            if (int8 && rows < array::kernels::qmm_int8_min_rows()) continue;
            for (bool norm : {false, true}) {
              MlxArray want = reference(config, f, x, norm);
              for (bool invariant : {false, true}) {
                MlxArray got = ffn_swiglu_with_policy(config, f.layer, x, norm ? &f.post_norm : nullptr, 3, invariant,
                                                      QmmRows::kAlone);
                // Fatal rather than EXPECT, because the comparisons below walk both arrays by one
                // index.
                ASSERT_EQ(got.shape(), want.shape());
                EXPECT_EQ(got.dtype(), t);
                if (int8) {
                  const std::vector<float> g = host(got), w = host(want);
                  double num = 0, den = 0;
                  // The error is relative over the whole array, so one element may be off by more
                  // than 4%. For want {3, 4} and got {3, 4.1} it is 0.1 / 5 = 0.02, which passes.
                  for (size_t i = 0; i < w.size(); ++i) num += (g[i] - w[i]) * (g[i] - w[i]), den += w[i] * w[i];
                  EXPECT_LT(std::sqrt(num / den), 0.04) << fam.name << " variant " << int(v) << " rows " << rows;
                  continue;
                }
                EXPECT_LT(max_abs_diff(got, want), tolerance(t, 8))
                    << fam.name << " variant " << int(v) << " rows " << shape.size() << "/" << shape[0] << " norm "
                    << norm << " invariant " << invariant << " int8 " << int8;
              }
            }
          }
        }
      }
    }
  }
  array::kernels::qmm_int8_enable_for_test(true);
}

// Covers one decode row through both entries. A fallback would also give correct values, so the
// hit counts are what show that the kernel ran.
TEST(FfnTest, QwenDecodeUsesTheMatvecKernelsAndPlusResidualMatches) {
  std::mt19937 rng(72);
  const ModelConfig config = config_for("qwen3", false, 0xF1000);
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    const Fixture f = make_fixture(Variant::kBoth, t, rng);
    (void)take_dense_ffn_fastpath_snapshot();  // counts from here
    MlxArray x = random_array({1, 1, kFfnHidden}, t, rng);
    MlxArray residual = random_array({1, 1, kFfnHidden}, t, rng);
    // The residual is added in float32 here, so the bfloat16 pass is measured against a sum of
    // higher precision than its own.
    MlxArray want = ops::add(ops::astype(residual, MlxDtype::Float32), reference(config, f, x, false));
    EXPECT_LT(max_abs_diff(ffn_swiglu_plus_residual(config, f.layer, x, 0, residual, QmmRows::kAlone), want),
              tolerance(t, 8));
    EXPECT_LT(max_abs_diff(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, QmmRows::kAlone),
                           reference(config, f, x, false)),
              tolerance(t, 8));
    // Both calls reach the kernel through the forward profile's dense fast-path record.
    EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), (DenseFfnFastpathSnapshot{.attempts = 2, .hits = 2, .fallbacks = 0}));
    // Several rows take the general path through the plus-residual entry.
    MlxArray xs = random_array({1, 5, kFfnHidden}, t, rng);
    MlxArray rs = random_array({1, 5, kFfnHidden}, t, rng);
    // This call comes after the counts were read; anything it adds to them is discarded by the
    // snapshot taken at the top of the next pass.
    EXPECT_LT(max_abs_diff(ffn_swiglu_plus_residual(config, f.layer, xs, 0, rs, QmmRows::kAlone),
                           ops::add(ops::astype(rs, MlxDtype::Float32), reference(config, f, xs, false))),
              tolerance(t, 8));
  }
}

// With the decode and prefill profile switches on, the feed-forward stages land in the forward
// profile's decode and prefill records (the ones a step publishes), and the output is unchanged.
TEST(FfnTest, ProfiledStagesReachTheForwardProfileRecords) {
  // Both switches are on for all cases, so a case can show that it fills its own record and leaves
  // the other one untouched.
  base::ScopedEnvOverride decode("ZO_MLX_DECODE_PROFILE", "1");
  base::ScopedEnvOverride prefill("ZO_MLX_PREFILL_PROFILE", "1");
  std::mt19937 rng(76);
  struct Case {
    const char* family;
    Variant variant;
    int rows;
    bool decode;
  };
  // One Qwen decode row through the matvec kernels; several rows through the packed and split
  // general routes.
  const Case cases[] = {
      {"qwen3", Variant::kBoth, 1, true}, {"llama", Variant::kPacked, 6, false}, {"llama", Variant::kSplit, 6, false}};
  uint64_t serial = 0xF6000;
  for (const Case& c : cases) {
    const ModelConfig config = config_for(c.family, false, ++serial);
    const Fixture f = make_fixture(c.variant, MlxDtype::Float32, rng);
    (void)take_decode_profile_snapshot();
    (void)take_prefill_profile_snapshot();
    MlxArray x = random_array({1, c.rows, kFfnHidden}, MlxDtype::Float32, rng);
    EXPECT_LT(max_abs_diff(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, QmmRows::kAlone),
                           reference(config, f, x, false)),
              tolerance(MlxDtype::Float32, 8));
    const DecodeProfileSnapshot d = take_decode_profile_snapshot();
    const PrefillProfileSnapshot p = take_prefill_profile_snapshot();
    // Exactly one of the two records may be enabled: a single row counts as decode, six rows count
    // as prefill.
    EXPECT_EQ(d.enabled, c.decode ? 1u : 0u) << c.family << " " << c.rows;
    EXPECT_EQ(p.enabled, c.decode ? 0u : 1u) << c.family << " " << c.rows;
    EXPECT_EQ(d.stages[kStageSdpa] + p.stages[kStageSdpa], 0u);  // only feed-forward stages
  }
}

TEST(FfnTest, CompiledClosuresAreReusedPerLayerAndShape) {
  std::mt19937 rng(73);
  const ModelConfig config = config_for("llama", false, 0xF2000);
  const Fixture f = make_fixture(Variant::kPacked, MlxDtype::Float32, rng);
  // The counters keep running across the tests of a process, so the checks compare with these
  // starting values and not with zero.
  const uint64_t decode0 = compile_cache_stats(CompileCache::kDenseFfnDecode).compiles;
  const uint64_t prefill0 = compile_cache_stats(CompileCache::kDenseFfnPrefill).compiles;
  for (int i = 0; i < 3; ++i) {
    MlxArray x = random_array({1, 1, kFfnHidden}, MlxDtype::Float32, rng);
    (void)host(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, QmmRows::kAlone));
  }
  // Three different inputs of one shape cost a single compile; new values of x alone must not
  // build a new closure.
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).compiles, decode0 + 1);
  // The two calls with 256 rows share a closure and 300 rows need another, so three calls add two
  // compiles.
  for (int rows : {256, 256, 300}) {
    MlxArray x = random_array({1, rows, kFfnHidden}, MlxDtype::Float32, rng);
    (void)host(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, QmmRows::kAlone));
  }
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnPrefill).compiles, prefill0 + 2);
}

TEST(FfnTest, QwenVerifyWindowUsesTheSplitVerifyClosure) {
  std::mt19937 rng(74);
  const ModelConfig config = config_for("qwen3", false, 0xF3000);
  const Fixture f = make_fixture(Variant::kBoth, MlxDtype::Float32, rng);
  const uint64_t prefill0 = compile_cache_stats(CompileCache::kDenseFfnPrefill).compiles;
  // Has to be in force before the call, since the route is chosen inside it, and stays so until
  // the test ends.
  fastpath::ScopedQwenLinearMtpExact exact(true);
  // Three rows are far below the 256 at which packed prefill is compiled, so the one extra compile
  // counted below cannot come from that route.
  MlxArray x = random_array({1, 3, kFfnHidden}, MlxDtype::Float32, rng);
  EXPECT_LT(max_abs_diff(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 1, false, QmmRows::kAlone),
                         reference(config, f, x, false)),
            tolerance(MlxDtype::Float32, 8));
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnPrefill).compiles, prefill0 + 1);
}

// With shared rows switched to the int8 kernel from 2 rows, the block's products take int8
// activations exactly where the caller's word shares the rows, on the packed and the split
// routes; a compiled route keeps one closure per choice.
TEST(FfnTest, ProductsTakeTheCallersRowsRelation) {
  if (array::kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  struct Case {
    const char* name;
    QmmRows rows;
    bool int8;
  };
  const Case cases[] = {
      {"shared", QmmRows::kShared, true},
      {"alone", QmmRows::kAlone, false},
  };
  std::mt19937 rng(77);
  uint64_t serial = 0xF7000;
  {
    // Confined to this inner block, so the closure count after it runs without the lowered
    // minimum.
    const array::kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
    for (Variant v : {Variant::kPacked, Variant::kSplit}) {
      const ModelConfig config = config_for("llama", false, ++serial);
      const Fixture f = make_fixture(v, MlxDtype::Bfloat16, rng);
      // Four rows exceed the minimum of 2, which leaves the row relation as the only thing that
      // differs between the calls.
      const MlxArray x = random_array({4, 1, kFfnHidden}, MlxDtype::Bfloat16, rng);
      const std::vector<float> alone =
          host(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, QmmRows::kAlone));
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (v == Variant::kPacked ? ", packed" : ", split"));
        const std::vector<float> got = host(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, c.rows));
        // The comparison is exact both ways: a shared call must differ from the baseline in at
        // least one element to show that int8 was used, while an alone call must match it in every
        // element.
        if (c.int8) {
          EXPECT_NE(got, alone);
        } else {
          EXPECT_EQ(got, alone);
        }
      }
    }
  }

  const ModelConfig config = config_for("llama", false, ++serial);
  const Fixture f = make_fixture(Variant::kPacked, MlxDtype::Float32, rng);
  const MlxArray x = random_array({1, 1, kFfnHidden}, MlxDtype::Float32, rng);
  const uint64_t decode0 = compile_cache_stats(CompileCache::kDenseFfnDecode).compiles;
  // The order alternates so that the last two calls return to choices already compiled. One
  // compile would mean that both choices share a closure, four that each switch rebuilds it.
  for (QmmRows rows : {QmmRows::kAlone, QmmRows::kShared, QmmRows::kAlone, QmmRows::kShared}) {
    (void)host(ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, rows));
  }
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).compiles, decode0 + 2);
}

// Returns the message of the CheckFailure that fn throws. Other exceptions pass through and fail
// the test. Callers compare the whole text, so rewording a check's message means changing it here
// too.
std::string failure_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::CheckFailure& e) {
    return e.what();
  }
  return "";
}

TEST(FfnTest, BrokenLayersStopWithTheirMessage) {
  std::mt19937 rng(75);
  const ModelConfig config = config_for("llama", false, 0xF4000);
  MlxArray x = random_array({1, 3, kFfnHidden}, MlxDtype::Float32, rng);
  // Eleven packed rows give an output 11 wide, which cannot be halved into gate and up. down_proj
  // is filled in so that its absence cannot be what stops the call.
  LayerWeights odd;
  odd.gate_up_proj = QuantizedWeight::dense(random_array({11, kFfnHidden}, MlxDtype::Float32, rng));
  odd.down_proj = QuantizedWeight::dense(random_array({kFfnHidden, 5}, MlxDtype::Float32, rng));
  EXPECT_EQ(failure_text([&] { (void)ffn_swiglu_with_policy(config, odd, x, nullptr, 0, false, QmmRows::kAlone); }),
            "packed FFN output last dimension must be positive and even, got 11");
  Fixture f = make_fixture(Variant::kSplit, MlxDtype::Float32, rng);
  f.layer.down_proj.reset();
  EXPECT_EQ(failure_text([&] { (void)ffn_swiglu_with_policy(config, f.layer, x, nullptr, 0, false, QmmRows::kAlone); }),
            "dense FFN layer must have down_proj");
  // A split layer has no gate_up_proj to fall back on, so without gate_proj nothing can supply the
  // gate. The other two weights stay in place to keep that the only defect.
  LayerWeights no_gate = make_fixture(Variant::kSplit, MlxDtype::Float32, rng).layer;
  no_gate.gate_proj.reset();
  EXPECT_EQ(failure_text([&] { (void)ffn_swiglu_with_policy(config, no_gate, x, nullptr, 0, false, QmmRows::kAlone); }),
            "dense FFN split path requires gate_proj or packed");
}

}  // namespace
}  // namespace zo::model::layers
