// The runner admits a Llama 4 pack only with the structure its layer needs, asked through the
// family module between the linear-attention and the interleaved-attention checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "model/runner/manifest_checks.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

using core::NativeModelManifest;
using R = core::NativeTensorRole;

// A generated llama3 pack's manifest (dense feed-forward roles on every layer) as a llama4 one.
NativeModelManifest llama4_manifest() {
  static const NativeModelManifest m = [] {
    testing::RunnerTempDir dir;
    NativeModelManifest out = testing::generated_artifacts(dir.path(), tools::TestPackOptions{}).manifest;
    out.model_family = "llama4";
    return out;
  }();
  return m;
}

TEST(Llama4ManifestChecks, DenseAndExpertLayoutsPass) {
  NativeModelManifest m = llama4_manifest();
  ASSERT_GE(m.layer_count, 2u);
  auto r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
  // Every second layer an expert layer: its router and shared expert stand in for the dense
  // projections; rotary-free layers with a positive floor and a finite scale.
  m.moe.expert_count = 4;
  m.moe.experts_per_token = 1;
  m.moe.layer_freq = 2;
  m.no_rope_layer_interval = 4;
  m.attn_temperature_floor = 8192;
  m.attn_temperature_scale = 0.1f;
  for (std::uint32_t layer = 1; layer < m.layer_count; layer += 2) {
    for (R role : {R::FfnGateInp, R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown}) {
      core::NativeTensorSpec t;
      t.name = "experts." + std::to_string(m.tensors.size());
      t.role = role;
      t.layer_index = layer;
      m.tensors.push_back(t);
    }
  }
  r = check_runner_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
}

// A written expert block whose expert layers never come.
void zero_expert_frequency(NativeModelManifest& m) {
  m.moe.expert_count = 4;
  m.moe.layer_freq = 0;
}

// Each case edits the passing llama4 manifest; the first failing check's text is the refusal.
TEST(Llama4ManifestChecks, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(NativeModelManifest&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero expert layer frequency", zero_expert_frequency, "llama4 moe.layer_freq must be greater than zero"},
      {"rotary-free layers with a zero temperature floor",
       [](auto& m) {
         m.no_rope_layer_interval = 4;
         m.attn_temperature_floor = 0;
       },
       "llama4 attn_temperature_floor must be greater than zero"},
      {"rotary-free layers with a NaN temperature scale",
       [](auto& m) {
         m.no_rope_layer_interval = 4;
         m.attn_temperature_scale = std::nanf("");
       },
       "llama4 attn_temperature_scale must be finite and non-negative"},
      {"rotary-free layers with a negative temperature scale",
       [](auto& m) {
         m.no_rope_layer_interval = 4;
         m.attn_temperature_scale = -1.0f;
       },
       "llama4 attn_temperature_scale must be finite and non-negative"},
      {"expert layer without its router",
       [](auto& m) {
         m.moe.expert_count = 4;
         m.moe.layer_freq = 2;
       },
       "llama4 layer 1 is missing required tensor role FfnGateInp"},
      {"the linear-attention checks come first",
       [](auto& m) {
         zero_expert_frequency(m);
         m.linear_attention.key_head_dim = 128;
       },
       "linear_attention is currently supported only for qwen3_5/qwen3_next/MiniCPM-V 4.6 MLX manifests"},
      {"the interleaved-attention checks come after",
       [](auto& m) {
         zero_expert_frequency(m);
         m.layer_types = {"full_attention", "local"};
       },
       "llama4 moe.layer_freq must be greater than zero"},
  };
  for (const Case& c : cases) {
    NativeModelManifest m = llama4_manifest();
    c.edit(m);
    auto r = check_runner_manifest(m);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zo::model
