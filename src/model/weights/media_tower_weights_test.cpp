// The optional layerless towers beside the layers: the unified Gemma 4 vision tower and the
// block-diffusion self-conditioning block. Each is absent without its anchoring roles and then
// requires the rest of its roles.
#include <gtest/gtest.h>

#include "model/families/gemma4/gemma4_vl_weights.h"
#include "model/weights/diffusion_self_conditioning.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

using testing::error_text;
using testing::random_f32;
using testing::spec;
using testing::values_f32;
using R = core::NativeTensorRole;

// One tensor of a made-up checkpoint. The name ties a spec to its array, the role goes into the
// spec, and the shape only sizes the random data.
struct Entry {
  std::string name;
  R role;
  std::vector<int32_t> shape;
};

// Every role of the unified vision tower, with shapes the loader accepts.
std::vector<Entry> unified_vision_entries() {
  // The shapes agree on a width of 8: the patch dense weight maps 12 inputs to 8, the norms and
  // biases hold 8 values, and the projection maps 8 to 6. The patch bias is named
  // "v.patch_dense_bias", with an underscore, so it can be found by its role but is not the
  // ".bias" sibling of "v.patch_dense.weight".
  return {{"v.patch_dense.weight", R::Gemma4UnifiedVisionPatchDense, {8, 12}},
          {"v.patch_dense_bias", R::Gemma4UnifiedVisionPatchDenseBias, {8}},
          {"v.patch_ln1.weight", R::Gemma4UnifiedVisionPatchNorm1, {8}},
          {"v.patch_ln1.bias", R::Gemma4UnifiedVisionPatchNorm1Bias, {8}},
          {"v.patch_ln2.weight", R::Gemma4UnifiedVisionPatchNorm2, {8}},
          {"v.patch_ln2.bias", R::Gemma4UnifiedVisionPatchNorm2Bias, {8}},
          {"v.pos_embedding", R::Gemma4UnifiedVisionPositionEmbedding, {4, 2, 8}},
          {"v.pos_norm.weight", R::Gemma4UnifiedVisionPositionNorm, {8}},
          {"v.pos_norm.bias", R::Gemma4UnifiedVisionPositionNormBias, {8}},
          {"v.embedding_projection.weight", R::Gemma4UnifiedVisionProjection, {6, 8}}};
}

// Fills both loader inputs in step, so each entry has a spec and an array under the same name. The
// seed goes up per entry, which gives the tensors different values, and restarts at 1 on every
// call.
void add(const std::vector<Entry>& entries, std::vector<core::NativeTensorSpec>& specs, LoadedTensors& tensors) {
  uint32_t seed = 1;
  for (const Entry& e : entries) {
    // No layer index, because these towers sit outside the layers; the expected errors show this
    // as "[None]".
    specs.push_back(spec(e.name, e.role, std::nullopt));
    tensors.emplace(e.name, random_f32(e.shape, seed++));
  }
}

// Keeps the order of `all`, not of `roles`. A role that `all` lacks is skipped silently.
std::vector<Entry> only(const std::vector<Entry>& all, std::initializer_list<R> roles) {
  std::vector<Entry> out;
  for (const Entry& e : all) {
    if (std::find(roles.begin(), roles.end(), e.role) != roles.end()) out.push_back(e);
  }
  return out;
}

// If no entry has the role, the result is a full copy, so a wrong role here would turn a
// missing-tensor case into a complete tower.
std::vector<Entry> without(const std::vector<Entry>& all, R role) {
  std::vector<Entry> out;
  for (const Entry& e : all) {
    if (e.role != role) out.push_back(e);
  }
  return out;
}

// Either anchor commits the loader to the whole tower: the projection alone fails on the absent
// patch_dense, while norms alone count as no tower and load successfully as empty.
TEST(MediaTowerWeights, UnifiedVisionTowerIsAnchoredOnItsPatchEmbedderOrProjection) {
  const std::vector<Entry> all = unified_vision_entries();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // "<ok>" for success
    // Compared only when loading succeeds; in the error rows the value is never read.
    bool present;
  };
  const Case cases[] = {
      {"no roles", {}, "<ok>", false},
      {"norms alone", only(all, {R::Gemma4UnifiedVisionPositionNorm, R::Gemma4UnifiedVisionPatchNorm1}), "<ok>", false},
      {"projection alone", only(all, {R::Gemma4UnifiedVisionProjection}),
       "required tensor role missing: gemma4_unified.patch_dense[None]", false},
      {"every role", all, "<ok>", true},
      {"no patch bias", without(all, R::Gemma4UnifiedVisionPatchDenseBias),
       "required tensor role missing: gemma4_unified.patch_dense.bias[None]", false},
  };
  for (const Case& c : cases) {
    std::vector<core::NativeTensorSpec> specs;
    LoadedTensors tensors;
    add(c.entries, specs, tensors);
    auto r = load_gemma4_unified_vision_weights(specs, tensors);
    EXPECT_EQ(error_text(r), c.error) << c.name;
    // Success has two forms: an empty optional means the tower is absent, a filled one that it was
    // loaded.
    if (r.ok()) EXPECT_EQ(r->has_value(), c.present) << c.name;
  }
}

// With no spec for the bias role, the loader must still find the bias through the weight's name:
// "v.patch_dense.weight" leads to "v.patch_dense.bias".
TEST(MediaTowerWeights, UnifiedPatchBiasMayTravelAsTheWeightsCompanion) {
  std::vector<core::NativeTensorSpec> specs;
  LoadedTensors tensors;
  add(without(unified_vision_entries(), R::Gemma4UnifiedVisionPatchDenseBias), specs, tensors);
  // Seed 99 lies outside the seeds 1 to 9 that add() used for the nine entries, so matching values
  // below can only come from this array.
  const MlxArray companion = random_f32({8}, 99);
  // Goes into the tensors alone, without a spec.
  tensors.emplace("v.patch_dense.bias", companion);
  auto r = load_gemma4_unified_vision_weights(specs, tensors);
  // These two must be ASSERTs: the double dereference below needs both a successful result and a
  // filled optional.
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_TRUE(r->has_value());
  const Gemma4UnifiedVisionWeights& w = **r;
  // The companion has to end up in the separate patch_dense_bias field and not stay in the dense
  // layer's own optional bias as well.
  EXPECT_FALSE(w.patch_dense.bias.has_value());
  EXPECT_EQ(values_f32(w.patch_dense_bias), values_f32(companion));
}

// The pre-norm is the sole anchor: without it the block is absent even though gate, up and down
// are all supplied. With it, a missing up projection is an error.
TEST(MediaTowerWeights, SelfConditioningBlockIsAnchoredOnItsPreNorm) {
  // Gate and up map width 8 to 16, and down maps 16 back to 8.
  const std::vector<Entry> all = {{"sc.pre_norm", R::DiffusionSelfConditionPreNorm, {8}},
                                  {"sc.gate.weight", R::DiffusionSelfConditionGate, {16, 8}},
                                  {"sc.up.weight", R::DiffusionSelfConditionUp, {16, 8}},
                                  {"sc.down.weight", R::DiffusionSelfConditionDown, {8, 16}}};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
    bool present;
  };
  const Case cases[] = {
      {"no pre-norm", without(all, R::DiffusionSelfConditionPreNorm), "<ok>", false},
      {"every role", all, "<ok>", true},
      {"no up projection", without(all, R::DiffusionSelfConditionUp),
       "required tensor role missing: diffusion_self_conditioning.up_proj[None]", false},
  };
  for (const Case& c : cases) {
    // Fresh containers for each case, so tensors from an earlier row cannot fill a gap in a later
    // one.
    std::vector<core::NativeTensorSpec> specs;
    LoadedTensors tensors;
    add(c.entries, specs, tensors);
    auto r = load_diffusion_self_conditioning_weights(specs, tensors);
    EXPECT_EQ(error_text(r), c.error) << c.name;
    if (r.ok()) EXPECT_EQ(r->has_value(), c.present) << c.name;
  }
}

}  // namespace
}  // namespace zo::model
