/*
 * Feeds small constant-valued tensor sets to the weight sanitizer and checks which transform is
 * detected, which one is applied and what the arrays hold afterwards. A probe reads the family,
 * the specs and the arrays and only reports a kind, while the loading call changes the tensor map
 * in place and returns the kind it used. That is why a test builds a fresh set before a second
 * application. The rotation part needs no arrays: it parses a mode string and lists candidate
 * tensors from the roles and shapes in their specs.
 */
#include <gtest/gtest.h>

#include "mlx_sys/ops.h"
#include "model/weights/test_arrays.h"
#include "model/weights/weight_rotation.h"
#include "model/weights/weight_sanitize.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using core::WeightSanitize;
using mlx_sys::MlxDtype;
using testing::spec;
using testing::values_f32;

// The value is broadcast onto Float32 zeros and cast last, so a Bfloat16 array holds the rounded
// value and the mean of its elements is that same value.
MlxArray filled(std::vector<int32_t> shape, float v, MlxDtype dtype = MlxDtype::Float32) {
  return ops::astype(ops::add(ops::zeros(shape, MlxDtype::Float32), MlxArray::from_f32(v)), dtype);
}

struct Pack {
  std::vector<core::NativeTensorSpec> specs;
  LoadedTensors tensors;
};

// Spec names and map keys must agree, since the specs are how an array gets its role. "final" has
// no layer and the others belong to layer 0. "proj" and "lan" hold 0.01 whatever norm_value is, so
// a transform that picked tensors by value instead of by role would show up in them.
Pack hybrid(float norm_value, std::vector<int32_t> conv_shape) {
  Pack p;
  p.specs = {spec("final", Role::FinalNorm, std::nullopt), spec("n0", Role::AttentionNorm, 0),
             spec("c0", Role::LinearAttentionConv1d, 0), spec("proj", Role::FfnDown, 0),
             spec("lan", Role::LinearAttentionNorm, 0)};
  p.tensors = {{"final", filled({16}, norm_value)},
               {"n0", filled({16}, norm_value, MlxDtype::Bfloat16)},
               {"c0", filled(conv_shape, 0.5f)},
               {"proj", filled({4, 4}, 0.01f)},
               {"lan", filled({16}, 0.01f)}};
  return p;
}

TEST(WeightSanitize, Probe) {
  // A norm mean of 0.01 together with a convolution shaped [64, 1, 4] gives the full conversion.
  Pack p = hybrid(0.01f, {64, 1, 4});
  EXPECT_EQ(probe_weight_sanitize(FamilyFacts::resolve("qwen3_next"), p.specs, p.tensors).kind,
            WeightSanitize::HfToMlx);
  // The trailing 1 means the convolution is already in MLX layout, so just the norm shift remains
  // to be done.
  p = hybrid(0.01f, {64, 4, 1});
  EXPECT_EQ(probe_weight_sanitize(FamilyFacts::resolve("qwen3_next"), p.specs, p.tensors).kind,
            WeightSanitize::HfNormOnly);
  // With a norm mean of 0.15 the norms count as converted, and the [64, 1, 4] convolution alone
  // does not trigger a transform.
  p = hybrid(0.15f, {64, 1, 4});
  EXPECT_EQ(probe_weight_sanitize(FamilyFacts::resolve("qwen3_next"), p.specs, p.tensors).kind, WeightSanitize::None);
  // Without conv1d entries only gemma families are probed.
  Pack dense;
  dense.specs = {spec("n0", Role::AttentionNorm, 0)};
  dense.tensors = {{"n0", filled({16}, 0.01f)}};
  EXPECT_EQ(probe_weight_sanitize(FamilyFacts::resolve("llama3"), dense.specs, dense.tensors).kind,
            WeightSanitize::None);
  // The specs and tensors are those of the llama3 check above, so the different result comes from
  // the family alone.
  SanitizeProbe g = probe_weight_sanitize(FamilyFacts::resolve("gemma3"), dense.specs, dense.tensors);
  EXPECT_EQ(g.kind, WeightSanitize::HfNormOnly);
  EXPECT_EQ(sanitize_detection_line(g),
            "[zo_mlx::weights] auto-detected unsanitized weights (norm mean_abs=0.010000, conv1d_hf_layout=false); "
            "applying HfNormOnly sanitize transform. Set weight_sanitize in model-manifest.json to silence this "
            "warning.");
  dense.tensors = {{"n0", filled({7}, 0.01f)}};  // too few elements to measure
  EXPECT_EQ(probe_weight_sanitize(FamilyFacts::resolve("gemma3"), dense.specs, dense.tensors).kind,
            WeightSanitize::None);
}

TEST(WeightSanitize, ApplyingKinds) {
  // The manifest's kind wins over the probe (HfToMlx here).
  Pack p = hybrid(0.01f, {64, 1, 4});
  EXPECT_EQ(
      sanitize_loaded_tensors(WeightSanitize::HfLayerNormsOnly, FamilyFacts::resolve("qwen3_next"), p.specs, p.tensors),
      WeightSanitize::HfLayerNormsOnly);
  // The shift must keep the stored type: a norm that comes back as Float32 would fail here.
  EXPECT_EQ(p.tensors.at("n0").dtype(), MlxDtype::Bfloat16);
  // Bfloat16 values just above 1 are 1/128 apart, so 1.01 is stored as about 1.0078. The tolerance
  // of 0.01 allows for that error of roughly 0.002.
  EXPECT_NEAR(values_f32(p.tensors.at("n0"))[0], 1.01f, 1e-2);
  // The final norm has no layer, so this kind leaves it at 0.01, while HfToMlx below raises it to
  // 1.01.
  EXPECT_FLOAT_EQ(values_f32(p.tensors.at("final"))[0], 0.01f);
  EXPECT_EQ(p.tensors.at("c0").shape(), (std::vector<int32_t>{64, 1, 4}));
  EXPECT_FLOAT_EQ(values_f32(p.tensors.at("lan"))[0], 0.01f);

  // The previous call has already shifted "n0", so the set is rebuilt before the probe measures
  // it.
  p = hybrid(0.01f, {64, 1, 4});
  // None in the manifest leaves the choice to the probe, and the returned kind is the detected
  // one, not the argument.
  EXPECT_EQ(sanitize_loaded_tensors(WeightSanitize::None, FamilyFacts::resolve("qwen3_next"), p.specs, p.tensors),
            WeightSanitize::HfToMlx);
  EXPECT_FLOAT_EQ(values_f32(p.tensors.at("final"))[0], 1.01f);
  EXPECT_EQ(p.tensors.at("c0").shape(), (std::vector<int32_t>{64, 4, 1}));
  EXPECT_FLOAT_EQ(values_f32(p.tensors.at("proj"))[0], 0.01f);
}

TEST(WeightRotation, ModeAndInventory) {
  std::string warning;
  EXPECT_EQ(parse_weight_rotation_mode(std::nullopt, &warning), WeightRotationMode::Off);
  EXPECT_EQ(parse_weight_rotation_mode("Shadow", &warning), WeightRotationMode::Shadow);
  EXPECT_EQ(parse_weight_rotation_mode("APPLY", &warning), WeightRotationMode::Apply);
  EXPECT_EQ(parse_weight_rotation_mode("enable", &warning), WeightRotationMode::Enable);
  // One string is shared by the calls above, so this shows that neither an absent value nor a
  // different letter case produces a warning.
  EXPECT_TRUE(warning.empty());
  // Letter case is ignored but blanks are not trimmed, so a leading space makes the value unknown.
  EXPECT_EQ(parse_weight_rotation_mode(" apply", &warning), WeightRotationMode::Off);
  EXPECT_EQ(warning,
            "ZO_MLX_EXPERIMENTAL_WEIGHT_ROTATION must be one of off|shadow|enable|apply; got \" apply\"; falling back "
            "to off");

  std::vector<core::NativeTensorSpec> specs{spec("a", Role::AttentionQ, 3), spec("b", Role::FfnDown, 3),
                                            spec("c", Role::AttentionNorm, 3), spec("d", Role::FfnUp, std::nullopt)};
  // 4096 is 2^12, while 11008 is 256 * 43 and 5120 is 1024 * 5, so "a" has one usable axis and "b"
  // has none. In [1, 64] the axis of length 1 is not reported although 1 is 2^0. "c" is a norm and
  // drops out, which makes d[2] the entry of specs[3].
  specs[0].shape = {4096, 11008};
  specs[1].shape = {11008, 5120};
  specs[3].shape = {1, 64};
  auto d = detail_rotation_candidates(specs);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].pow2_axes, (std::vector<size_t>{0}));
  EXPECT_TRUE(d[1].pow2_axes.empty());
  EXPECT_EQ(d[2].pow2_axes, (std::vector<size_t>{1}));
  auto lines = rotation_inventory_lines(specs, true);
  // One summary line plus a line for each of the three candidates. "a" and "d" are the two
  // eligible ones and "b" is the blocked one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "[zo_mlx::weight_rotation shadow] total_candidates=3 power_of_two_eligible=2 non_power_of_two_blocked=1");
  EXPECT_EQ(
      lines[1],
      "[zo_mlx::weight_rotation shadow] tensor=a role=AttentionQ layer=Some(3) shape=[4096, 11008] pow2_axes=[0]");
}

}  // namespace
}  // namespace zo::model
