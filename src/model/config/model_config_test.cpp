/*
 * Builds ModelConfig from small manifests and checks the values that come out, family by family
 * and group by group. Every test takes a manifest from small_manifest, edits it where needed and
 * mostly goes through build, which records a failed load and hands back a config. The fixture
 * keeps the switches of one test from reaching the next, since the diffusion settings read them
 * during a build. Rotary tables are compared with double-precision formulas written out here. A
 * broken manifest shows up either as a thrown base::CheckFailure or as an error in the returned
 * result.
 */
#include "model/config/model_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/check.h"
#include "base/env.h"
#include "core/manifest/architecture_registry.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {
namespace {

using core::NativeModelManifest;

// A small manifest of `family` with the blocks a converter writes for it.
NativeModelManifest small_manifest(const std::string& family) {
  // Four heads of 64 make up the hidden size of 256. Many expected numbers below follow from that
  // head size, among them a rope_dims of 64 and an attention scale of 1/sqrt(64) = 0.125.
  NativeModelManifest m;
  m.schema_version = core::kNativeManifestSchemaVersion;
  m.model_family = family;
  m.layer_count = 4;
  m.hidden_size = 256;
  m.intermediate_size = 512;
  m.attention_head_count = 4;
  m.attention_head_dim = 64;
  m.kv_head_count = 2;
  m.vocab_size = 1000;
  // full_attention_interval is left unset, so the builder has to resolve it from the family. The
  // layer list has its full layer in fourth place, in step with the 4 that qwen3_5 resolves to.
  if (family == "qwen3_5" || family == "qwen3_next" || family == "qwen4_exp" || family == "minicpmv4_6") {
    m.linear_attention.num_value_heads = 8;
    m.linear_attention.num_key_heads = 4;
    m.linear_attention.key_head_dim = 64;
    m.linear_attention.value_head_dim = 64;
    m.linear_attention.conv_kernel_dim = 4;
    m.layer_types = {"linear_attention", "linear_attention", "linear_attention", "full_attention"};
  }
  if (family.starts_with("gemma") || family == "diffusion_gemma" || family == "embeddinggemma") {
    m.layer_types = {"sliding_attention", "sliding_attention", "sliding_attention", "full_attention"};
    m.sliding_window_size = 512;
  }
  if (family == "deepseek_v3" || family == "deepseek_v32" || family == "glm4_moe_lite") {
    // Filled by position. The 48 and 16 are the two query head parts, which add up to the
    // q_head_dim of 64 expected in ExpertsAndRouters.
    m.mla_attention = {32, 64, 48, 16, 64};
    m.moe.expert_count = 8;
    m.moe.experts_per_token = 2;
  }
  if (family == "glm4_moe_lite") m.glm_router = {1, 2.5f, 1, 1, true};
  if (family == "deepseek_v4") {
    auto& a = m.deepseek_v4.attention;
    a.head_dim = 64;
    // Smaller than attention_head_dim, so the registry test can see that rope_dims is taken from
    // this block: it expects 16 here and 64 for the other families.
    a.qk_rope_head_dim = 16;
    a.q_lora_rank = 32;
    a.o_lora_rank = 32;
    a.o_groups = 2;
    a.index_topk = 8;
    a.index_n_heads = 2;
    a.index_head_dim = 32;
    a.compress_rope_theta = 160000;
    m.deepseek_v4.hc_mult = 4;
    m.deepseek_v4.hc_sinkhorn_iters = 20;
    m.deepseek_v4.hc_eps = 1e-6f;
    m.deepseek_v4.num_hash_layers = 1;
    m.deepseek_v4.swiglu_limit = 7.0f;
    m.deepseek_v4.compress_ratios = {0, 4, 0, 4};
  }
  // This one field is enough to enable the block; the other diffusion settings fall back to their
  // defaults.
  if (family == "diffusion_gemma") m.diffusion.canvas_size = 128;
  if (family == "mixtral" || family == "gpt_oss" || family == "qwen3_vl_moe") {
    m.moe.expert_count = 8;
    m.moe.experts_per_token = 2;
  }
  return m;
}

// Clears the switch cells around each test so diffusion overrides can be set per test.
class ModelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { fastpath::reset_switch_cells_for_testing(); }
  void TearDown() override {
    // Drops the overrides before the reset, so the cells are cleared at a point where this test's
    // values are already out of the environment.
    env_.clear();
    fastpath::reset_switch_cells_for_testing();
  }
  void set_env(const char* variable, const char* value) {
    // Held in env_ so the override outlasts this call and stays until TearDown. The reset that
    // follows makes the next build see the new value; without it a value kept from an earlier
    // build could stand.
    env_.push_back(std::make_unique<base::ScopedEnvOverride>(variable, value));
    fastpath::reset_switch_cells_for_testing();
  }
  std::vector<std::unique_ptr<base::ScopedEnvOverride>> env_;
};

// A failed build is recorded but does not end the test, which goes on with a default config. The
// streamed message is evaluated on failure alone, so r.error() is not asked of a good result.
ModelConfig build(const NativeModelManifest& m) {
  auto r = ModelConfig::from_manifest(m);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : ModelConfig{};
}

// Walks the architecture registry, so a newly registered family is tested without a change to the
// loop. One missing from the special table must match the plain row: no Gemma flags, an epsilon of
// 1e-5 and no think ids. A family that differs needs its own entry.
TEST_F(ModelConfigTest, EveryRegisteredFamily) {
  struct Expect {
    bool gemma;
    bool gemma4;
    float eps;
    std::optional<std::uint32_t> think_start;
    std::optional<std::uint32_t> think_end;
  };
  const std::map<std::string, Expect> special = {
      {"qwen3", {false, false, 1e-6f, 151668, 151669}},
      {"qwen3_5", {false, false, 1e-6f, 151668, 151669}},
      {"qwen4_exp", {false, false, 1e-6f, 151668, 151669}},
      {"qwen3_next", {false, false, 1e-6f, 151668, 151669}},
      {"minicpmv4_6", {false, false, 1e-6f, 151668, 151669}},
      {"qwen3_vl", {false, false, 1e-6f, std::nullopt, std::nullopt}},
      {"qwen3_vl_moe", {false, false, 1e-6f, std::nullopt, std::nullopt}},
      {"gemma3", {true, false, 1e-6f, std::nullopt, std::nullopt}},
      {"embeddinggemma", {true, false, 1e-6f, std::nullopt, std::nullopt}},
      {"gemma4", {true, true, 1e-6f, std::nullopt, std::nullopt}},
      {"gemma4_vl", {true, true, 1e-6f, std::nullopt, std::nullopt}},
      {"gemma4_unified", {true, true, 1e-6f, std::nullopt, std::nullopt}},
      {"gemma4_assistant", {true, true, 1e-6f, std::nullopt, std::nullopt}},
      {"diffusion_gemma", {true, true, 1e-6f, std::nullopt, std::nullopt}},
      {"deepseek_v3", {false, false, 1e-6f, 128798, 128799}},
      {"deepseek_v32", {false, false, 1e-6f, 128798, 128799}},
      {"deepseek_v4", {false, false, 1e-6f, 128821, 128822}},
      {"raro_viderev", {false, false, 1e-6f, std::nullopt, std::nullopt}},
      {"unlimited_ocr", {false, false, 1e-6f, std::nullopt, std::nullopt}},
  };
  // Collects the serial of each config. insert reports a repeat through second, so two builds
  // sharing a serial fail, and 0 is not accepted as a serial.
  std::set<std::uint64_t> serials;
  for (const core::ArchitectureEntry& entry : core::architecture_registry()) {
    const std::string family(entry.model_family);
    SCOPED_TRACE(family);
    const NativeModelManifest m = small_manifest(family);
    const ModelConfig c = build(m);
    const auto it = special.find(family);
    const Expect e = it != special.end() ? it->second : Expect{false, false, 1e-5f, std::nullopt, std::nullopt};
    EXPECT_EQ(c.model_family, family);
    EXPECT_EQ(c.gemma_family, e.gemma);
    EXPECT_EQ(c.gemma4_family, e.gemma4);
    EXPECT_EQ(c.is_raro_viderev, family == "raro_viderev");
    EXPECT_FLOAT_EQ(c.rms_norm_eps, e.eps);
    EXPECT_EQ(c.think_start_token_id, e.think_start);
    EXPECT_EQ(c.think_end_token_id, e.think_end);
    EXPECT_EQ(c.generation_kind, core::generation_kind_from_manifest(m));
    // qwen4_exp is the exception: its manifest lists four layer types, yet the config must hold no
    // layer rows. The rest get one row per listed type, which is none where the list is empty.
    EXPECT_EQ(c.layers.size(), family == "qwen4_exp" ? 0 : m.layer_types.size());
    EXPECT_EQ(c.linear_attention.has_value(), m.linear_attention.is_enabled());
    EXPECT_EQ(c.mla.has_value(), m.mla_attention.is_enabled());
    EXPECT_EQ(c.deepseek_v4.has_value(), family == "deepseek_v4");
    EXPECT_EQ(c.glm_router.has_value(), family == "glm4_moe_lite");
    EXPECT_EQ(c.diffusion.has_value(), family == "diffusion_gemma");
    EXPECT_EQ(c.rope_dims, family == "deepseek_v4" ? 16u : 64u);
    EXPECT_FLOAT_EQ(c.attention_scale, e.gemma4 ? 1.0f : 0.125f);
    // One entry per layer, even though these manifests ask for no quantization.
    EXPECT_EQ(c.kv_quant_specs.size(), 4u);
    // The hybrid Qwen families renormalise top-k only when they have experts.
    EXPECT_FALSE(c.norm_topk_prob);
    EXPECT_TRUE(serials.insert(c.config_serial).second);
    EXPECT_GT(c.config_serial, 0u);
  }
  EXPECT_EQ(serials.size(), core::architecture_registry().size());
}

// Facts handed to the build are kept when they describe the manifest's family; facts of another
// name are not taken for it.
TEST_F(ModelConfigTest, GivenFactsAreKeptOnlyForTheirOwnFamily) {
  // Crosses three manifests with four sets of facts, so each manifest meets its own facts once and
  // foreign ones three times. GEMMA4 differs from gemma4 by case alone and still must not be kept
  // under that spelling.
  for (const char* family : {"gemma4", "qwen3_5", "llama3"}) {
    SCOPED_TRACE(family);
    const NativeModelManifest m = small_manifest(family);
    const ModelConfig searched = build(m);
    for (const char* facts_of : {"gemma4", "qwen3_5", "llama3", "GEMMA4"}) {
      auto given = ModelConfig::from_manifest(m, FamilyFacts::resolve(facts_of));
      ASSERT_TRUE(given.ok()) << given.error();
      EXPECT_EQ(given->family_facts.family, family) << facts_of;
      // Compares addresses, not contents: both configs must refer to the very same traits object.
      EXPECT_EQ(&given->traits(), &searched.traits()) << facts_of;
      EXPECT_EQ(&given->traits_ignoring_case(), &searched.traits_ignoring_case()) << facts_of;
      EXPECT_EQ(given->gemma_family, searched.gemma_family) << facts_of;
      EXPECT_EQ(given->gemma4_family, searched.gemma4_family) << facts_of;
      EXPECT_EQ(given->attention_scale, searched.attention_scale) << facts_of;
    }
  }
}

TEST_F(ModelConfigTest, GeometryDefaults) {
  // The expected widths are 8/3 of the hidden size rounded up to a multiple of 256. 2048 gives
  // 5461.3 and so 5632, while 768 gives exactly 2048, which must not be rounded further. An
  // intermediate_size of 0 is what asks for this default.
  const struct {
    std::uint32_t hidden;
    std::uint64_t intermediate;
  } widths[] = {{2048, 5632}, {768, 2048}, {96, 256}};
  for (const auto& w : widths) {
    NativeModelManifest m = small_manifest("llama3");
    m.hidden_size = w.hidden;
    m.intermediate_size = 0;
    EXPECT_EQ(build(m).intermediate_size, w.intermediate) << w.hidden;
  }
  // Rotation works on pairs, so the rotated width must come out even: 0.5 x 50 is 25 and becomes
  // 26, while 0.25 x 128 = 32 stays as it is.
  const struct {
    float factor;
    std::uint32_t head_dim;
    std::uint64_t rope_dims;
  } partial[] = {{0.25f, 128, 32}, {0.5f, 50, 26}, {1.0f, 64, 64}};
  for (const auto& p : partial) {
    NativeModelManifest m = small_manifest("llama3");
    m.partial_rotary_factor = p.factor;
    m.attention_head_dim = p.head_dim;
    EXPECT_EQ(build(m).rope_dims, p.rope_dims) << p.factor << " x " << p.head_dim;
  }
  NativeModelManifest m = small_manifest("llama3");
  // The scalar takes the place of the head size: 1/sqrt(256) = 0.0625, doubled by the multiplier
  // to 0.125.
  m.query_pre_attn_scalar = 256;
  m.attention_scale_multiplier = 2.0f;
  m.post_norm_eps = 1e-3f;
  m.rms_norm_eps = 1e-4f;
  const ModelConfig c = build(m);
  EXPECT_FLOAT_EQ(c.attention_scale, 0.125f);
  EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-4f);
  EXPECT_FLOAT_EQ(c.post_norm_eps, 1e-3f);
  EXPECT_FLOAT_EQ(c.rope_theta, 10000.0f);
  EXPECT_FLOAT_EQ(c.attn_temperature_floor, 8192.0f);
  EXPECT_FLOAT_EQ(c.attn_temperature_scale, 0.1f);
  EXPECT_EQ(c.layer_freq, 1u);
  EXPECT_EQ(c.n_group, 1u);
  EXPECT_FLOAT_EQ(c.routed_scaling_factor, 1.0f);
  EXPECT_FLOAT_EQ(build(small_manifest("llama3")).post_norm_eps, 1e-5f);
}

TEST_F(ModelConfigTest, LayerRows) {
  // Layers 0 to 2 slide and layer 3 is the full one. The global head size, partial factor and base
  // set here must show up in row 3 and stay out of row 0.
  NativeModelManifest m = small_manifest("gemma4");
  m.global_head_dim = 512;
  m.partial_rotary_factor = 0.25f;
  m.rope_theta = 1000000;
  m.kv_shared_source_layers = {{3, 1}};
  m.attention_v_norm_no_scale_layers = {2};
  const ModelConfig c = build(m);
  ASSERT_EQ(c.layers.size(), 4u);
  const LayerConfig& full = c.layers[3];
  ASSERT_TRUE(full.rope_freqs);
  ASSERT_EQ(full.rope_freqs->size(), 256u);
  // A head of 512 has 256 pairs, and a quarter of it, 128 dimensions or 64 pairs, rotates. The
  // table still has a slot for every pair, but those from 64 on are not finite. The exponent in
  // the next check runs over the full 512, not the rotated 128.
  for (std::size_t j = 0; j < 256; ++j) EXPECT_EQ(std::isfinite((*full.rope_freqs)[j]), j < 64) << j;
  EXPECT_FLOAT_EQ((*full.rope_freqs)[1], std::pow(1000000.0f, 2.0f / 512.0f));
  EXPECT_EQ(full.rope_dims, 512u);
  EXPECT_EQ(full.head_dim, 512u);
  EXPECT_EQ(full.sliding_window, std::nullopt);
  EXPECT_EQ(full.kv_shared_source, 1u);
  EXPECT_FLOAT_EQ(full.rope_theta, 1000000.0f);
  const LayerConfig& sliding = c.layers[0];
  EXPECT_EQ(sliding.rope_dims, 64u);  // the Gemma 4 local rotation spans the whole head
  EXPECT_EQ(sliding.head_dim, 64u);
  EXPECT_EQ(sliding.sliding_window, 512u);
  EXPECT_FLOAT_EQ(sliding.rope_theta, 10000.0f);  // no rope_theta_swa: not the global base
  EXPECT_FALSE(sliding.rope_freqs);
  EXPECT_TRUE(c.layers[2].v_norm_no_scale);
  EXPECT_FALSE(c.layers[3].v_norm_no_scale);
  EXPECT_EQ(c.sliding_window, std::nullopt);  // per-layer rows carry the window

  // Copies share the tables instead of recomputing them.
  const ModelConfig copy = c;
  EXPECT_EQ(copy.layers[3].rope_freqs.get(), full.rope_freqs.get());

  NativeModelManifest raro = small_manifest("raro_viderev");
  raro.layer_types = {"sliding_attention", "full_attention", "mystery", "full_attention"};
  raro.sliding_window_size = 128;
  // With a local base given, sliding rows use it; the Gemma 4 manifest above had none and fell
  // back to 10000.
  raro.rope_theta_swa = 5000;
  const ModelConfig r = build(raro);
  EXPECT_EQ(r.layers[1].rope_dims, 0u);
  EXPECT_EQ(r.layers[2].sliding_window, 128u);  // unknown types are sliding-style rows
  EXPECT_EQ(r.layers[2].rope_dims, 64u);
  EXPECT_FLOAT_EQ(r.layers[2].rope_theta, 5000.0f);

  // Without layer types there are no rows to carry the window, so it sits on the config itself.
  // unlimited_ocr puts it in a field of its own and must leave sliding_window empty.
  NativeModelManifest plain = small_manifest("llama3");
  plain.sliding_window_size = 4096;
  EXPECT_EQ(build(plain).sliding_window, 4096u);
  NativeModelManifest ocr = small_manifest("unlimited_ocr");
  ocr.sliding_window_size = 1024;
  const ModelConfig o = build(ocr);
  EXPECT_EQ(o.ocr_sliding_window, 1024u);
  EXPECT_EQ(o.sliding_window, std::nullopt);
}

// Plain double-precision references of the two scaling tables.
std::vector<double> yarn_reference(int dims, double ctx, double base, double factor, double fast, double slow) {
  const double pi = 3.14159265358979;
  // Finds the range of pairs over which the stretch fades in. For 128 dimensions, context 4096,
  // base 500000 and limits 32 and 1, low is 14 (from 14.7) and high is 32 (from 31.6). Low cannot
  // drop below 0 and high cannot pass dims - 1.
  const double low = std::max(std::floor(dims * std::log(ctx / (2 * pi * fast)) / (2 * std::log(base))), 0.0);
  const double high = std::min(std::ceil(dims * std::log(ctx / (2 * pi * slow)) / (2 * std::log(base))), dims - 1.0);
  std::vector<double> out;
  for (int i = 0; i < dims / 2; ++i) {
    const double f = std::pow(base, 2.0 * i / dims);
    // Pairs up to low keep f, and those from high on get the full factor. Halfway, at pair 23
    // between 14 and 32, ramp is 0.5 and a factor of 4 gives f / 0.625 = 1.6 f.
    const double ramp = std::clamp((i - low) / (high - low), 0.0, 1.0);
    // Blend of the inverse frequencies: 1/out = (1-ramp)/f + ramp/(factor f).
    out.push_back(1.0 / ((1 - ramp) / f + ramp / (factor * f)));
  }
  return out;
}

TEST_F(ModelConfigTest, RotaryScalingTables) {
  // One manifest is reused down to the per-layer part, so a section inherits what the earlier ones
  // set. The context length cleared for llama3, for instance, has to be set again for dynamic.
  NativeModelManifest m = small_manifest("llama3");
  m.attention_head_dim = 128;
  m.rope_theta = 500000;
  m.rope_scaling_type = "yarn";
  m.rope_scaling_factor = 4.0f;
  m.rope_original_context_len = 4096;
  const ModelConfig y = build(m);
  ASSERT_TRUE(y.rope_freqs);
  const auto ref = yarn_reference(128, 4096, 500000, 4, 32, 1);
  ASSERT_EQ(y.rope_freqs->size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR((*y.rope_freqs)[i] / ref[i], 1.0, 2e-5) << i;
  EXPECT_FLOAT_EQ(y.rope_attention_factor, 0.1f * std::log(4.0f) + 1.0f);

  m.rope_scaling_type = "Yarn";  // spellings are exact
  const ModelConfig none = build(m);
  EXPECT_FALSE(none.rope_freqs);
  EXPECT_FLOAT_EQ(none.rope_attention_factor, 1.0f);

  // Here llama3 names the scaling type, not the family.
  m.rope_scaling_type = "llama3";
  m.rope_scaling_factor = std::nullopt;  // defaults: factor 8, low 1, high 4, context 8192
  m.rope_original_context_len = std::nullopt;
  const ModelConfig l = build(m);
  ASSERT_TRUE(l.rope_freqs);
  ASSERT_EQ(l.rope_freqs->size(), 64u);
  for (int j = 0; j < 64; ++j) {
    const double f = std::pow(500000.0, 2.0 * j / 128);
    // The wavelength w decides the case. Above 8192 the entry grows 8 times, below 2048 it is left
    // alone, and between them the two are blended: w = 4096 gives s = 1/3 and f / (1/3 + 2/3 / 8)
    // = 2.4 f. The blend meets its neighbour at both limits, so there is no jump.
    const double w = 2 * 3.14159265358979 * f;
    double want = f;
    if (w > 8192.0 / 1) {
      want = 8 * f;
    } else if (w >= 8192.0 / 4) {
      const double s = (8192.0 / w - 1) / (4 - 1);
      want = f / (s + (1 - s) / 8);
    }
    EXPECT_NEAR((*l.rope_freqs)[j] / want, 1.0, 2e-5) << j;
  }
  EXPECT_FLOAT_EQ(l.rope_attention_factor, 1.0f);

  // Linear: every pair stretched by the factor; a factor of 1 scales nothing.
  m.rope_scaling_type = "linear";
  m.rope_scaling_factor = 4.0f;
  const ModelConfig lin = build(m);
  ASSERT_TRUE(lin.rope_freqs);
  ASSERT_EQ(lin.rope_freqs->size(), 64u);
  for (int j = 0; j < 64; ++j) EXPECT_NEAR((*lin.rope_freqs)[j] / (4 * std::pow(500000.0, 2.0 * j / 128)), 1.0, 2e-5);
  EXPECT_FLOAT_EQ(lin.rope_attention_factor, 1.0f);
  m.rope_scaling_factor = 1.0f;
  EXPECT_FALSE(build(m).rope_freqs);

  // Dynamic: no table; the base grows once the sequence passes the original context.
  m.rope_scaling_type = "dynamic";
  m.rope_scaling_factor = 2.0f;
  m.rope_original_context_len = 4096;
  const ModelConfig dyn = build(m);
  EXPECT_FALSE(dyn.rope_freqs);
  ASSERT_TRUE(dyn.rope_dynamic);
  EXPECT_EQ(dyn.rope_dynamic->original_context, 4096u);
  // At exactly the original context the base is unchanged. At twice that length the bracket is 2 x
  // 2 - 1 = 3, and raised to 128/126 it lifts the base to about 1526000.
  EXPECT_FLOAT_EQ(dynamic_rope_theta(500000.0f, 128, 2.0f, 4096, 4096), 500000.0f);
  const double want = 500000.0 * std::pow(2.0 * 8192 / 4096 - 1.0, 128.0 / 126.0);
  EXPECT_NEAR(dynamic_rope_theta(500000.0f, 128, 2.0f, 4096, 8192) / want, 1.0, 1e-6);
  m.rope_original_context_len = std::nullopt;  // nothing to stretch past
  EXPECT_FALSE(build(m).rope_dynamic);

  // Per-layer rows: the layers on the global base are stretched, sliding layers with a local base
  // of their own rotate unscaled (and the model-wide table stays unset).
  NativeModelManifest rows = small_manifest("llama3");
  rows.layer_count = 2;
  rows.layer_types = {"sliding_attention", "full_attention"};
  rows.sliding_window_size = 64;
  rows.rope_theta = 1000000;
  rows.rope_theta_swa = 10000;
  rows.rope_scaling_type = "linear";
  rows.rope_scaling_factor = 8.0f;
  const ModelConfig r = build(rows);
  ASSERT_EQ(r.layers.size(), 2u);
  EXPECT_FALSE(r.layers[0].rope_freqs);
  ASSERT_TRUE(r.layers[1].rope_freqs);
  EXPECT_NEAR((*r.layers[1].rope_freqs)[1] / (8 * std::pow(1000000.0, 2.0 / 64)), 1.0, 2e-5);
  EXPECT_FALSE(r.rope_freqs);
}

TEST_F(ModelConfigTest, KvQuantSpecsAndThinkTokens) {
  NativeModelManifest m = small_manifest("llama3");
  // Bits and group sizes are paired by index. 16 bits yields an empty spec, 4 bits takes the 64
  // beside it, and the third group size has no partner, so two specs come out.
  m.kv_cache_quantization = core::KvCacheQuantizationManifest{{16, 4}, {32, 64, 128}, "per_layer"};
  const ModelConfig c = build(m);
  ASSERT_EQ(c.kv_quant_specs.size(), 2u);
  EXPECT_EQ(c.kv_quant_specs[0], std::nullopt);
  EXPECT_EQ(c.kv_quant_specs[1], (KvQuantSpec{4, 64}));
  EXPECT_EQ(debug_text(c.kv_quant_specs[1]), "Some(KvQuantSpec { bits: 4, group_size: 64 })");
  try {
    assert_kv_quant_spec_unchanged(KvQuantSpec{4, 64}, KvQuantSpec{8, 64});
    ADD_FAILURE() << "no failure";
  } catch (const base::CheckFailure& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("KV quant spec cannot change mid-request for an existing layer"), std::string::npos) << what;
    EXPECT_NE(what.find("KvQuantSpec { bits: 8, group_size: 64 }"), std::string::npos) << what;
  }
  assert_kv_quant_spec_unchanged(std::nullopt, std::nullopt);

  NativeModelManifest q = small_manifest("qwen3");
  q.think_end_token_id = 7;
  EXPECT_EQ(think_token_ids_from_manifest(q, core::family_traits(q.model_family)),
            std::make_pair(std::optional<std::uint32_t>(151668), std::optional<std::uint32_t>(7)));
  q.vocab_size = 248320;
  q.think_end_token_id = std::nullopt;
  EXPECT_EQ(think_token_ids_from_manifest(q, core::family_traits(q.model_family)).first, 248068u);
  NativeModelManifest other = small_manifest("llama3");
  other.think_start_token_id = 5;
  EXPECT_EQ(think_token_ids_from_manifest(other, core::family_traits(other.model_family)),
            std::make_pair(std::optional<std::uint32_t>(5), std::optional<std::uint32_t>()));
}

TEST_F(ModelConfigTest, ExpertsAndRouters) {
  NativeModelManifest m = small_manifest("qwen3_next");
  m.moe.expert_count = 64;
  EXPECT_TRUE(build(m).norm_topk_prob);  // hybrid Qwen with experts
  NativeModelManifest d = small_manifest("deepseek_v3");
  // This manifest has 8 experts, and still norm_topk_prob stays off until moe_norm_topk_prob asks
  // for it. Having experts turns it on by itself for the hybrid Qwen family above, not here.
  EXPECT_FALSE(build(d).norm_topk_prob);
  d.moe_norm_topk_prob = true;
  d.moe.n_group = 8;
  d.moe.routed_scaling_factor = 2.5f;
  const ModelConfig c = build(d);
  EXPECT_TRUE(c.norm_topk_prob);
  EXPECT_EQ(c.n_group, 8u);
  EXPECT_FLOAT_EQ(c.routed_scaling_factor, 2.5f);
  ASSERT_TRUE(c.mla);
  EXPECT_EQ(c.mla->q_head_dim, 64u);
  EXPECT_FLOAT_EQ(c.mla->scale, 0.125f);

  NativeModelManifest q = small_manifest("qwen3_5");
  const ModelConfig l = build(q);
  ASSERT_TRUE(l.linear_attention);
  EXPECT_EQ(l.linear_attention->full_attention_interval, 4u);
  EXPECT_FLOAT_EQ(l.linear_attention->key_scale, 0.125f);
  EXPECT_FLOAT_EQ(l.linear_attention->key_scale_squared, 1.0f / 64);

  // The manifest gives no rope scaling and no num_nextn_predict_layers, so the scalars checked
  // here are the fallbacks of deepseek_v4_group.
  const ModelConfig v4 = build(small_manifest("deepseek_v4"));
  ASSERT_TRUE(v4.deepseek_v4);
  EXPECT_EQ(v4.deepseek_v4->num_nextn_predict_layers, 0u);
  EXPECT_EQ(v4.deepseek_v4->compress_rope_context_len, 4096u);
  EXPECT_FALSE(v4.deepseek_v4->compress_rope_yarn);
  EXPECT_EQ(v4.deepseek_v4->compress_ratios, (std::vector<std::uint32_t>{0, 4, 0, 4}));
}

TEST_F(ModelConfigTest, MissingValidatedValuesAndUnrunnableGeometry) {
  // Each case makes one edit to a small manifest and lists the exact text expected. The lambdas
  // capture nothing, which is what lets them convert to the plain function pointer edit.
  const struct {
    const char* family;
    void (*edit)(NativeModelManifest&);
    const char* error;
  } cases[] = {
      {"deepseek_v4", [](NativeModelManifest& m) { m.deepseek_v4.attention.qk_rope_head_dim.reset(); },
       "validated deepseek_v4.attention.qk_rope_head_dim"},
      {"deepseek_v4", [](NativeModelManifest& m) { m.deepseek_v4.hc_eps.reset(); }, "validated deepseek_v4.hc_eps"},
      {"deepseek_v4", [](NativeModelManifest& m) { m.deepseek_v4.attention.compress_rope_theta.reset(); },
       "validated deepseek_v4.attention.compress_rope_theta"},
      {"deepseek_v3", [](NativeModelManifest& m) { m.mla_attention.q_lora_rank.reset(); },
       "validated mla_attention.q_lora_rank"},
      {"deepseek_v3", [](NativeModelManifest& m) { m.mla_attention.qk_rope_head_dim.reset(); },
       "validated mla_attention.qk_rope_head_dim"},
      {"qwen3_5", [](NativeModelManifest& m) { m.linear_attention.key_head_dim.reset(); },
       "validated linear_attention.key_head_dim"},
      {"llama3", [](NativeModelManifest& m) { m.linear_attention.key_head_dim = 64; },
       "validated linear_attention.full_attention_interval"},
      {"qwen3_5", [](NativeModelManifest& m) { m.linear_attention.conv_kernel_dim.reset(); },
       "validated linear_attention.conv_kernel_dim"},
      {"llama3", [](NativeModelManifest& m) { m.glm_router.has_shared_experts = true; },
       "validated glm_router.first_dense_layer_count"},
      {"glm4_moe_lite", [](NativeModelManifest& m) { m.glm_router.n_group.reset(); }, "validated glm_router.n_group"},
      {"llama3", [](NativeModelManifest& m) { m.sliding_window_size = 0; },
       "invalid model configuration: sliding_window_size must be > 0, got 0 (a window of 0 hides every key)"},
      {"gemma4", [](NativeModelManifest& m) { m.sliding_window_size = 0; },
       "invalid model configuration: sliding_window_size must be > 0, got 0 (a window of 0 hides every key)"},
  };
  for (const auto& c : cases) {
    NativeModelManifest m = small_manifest(c.family);
    c.edit(m);
    const std::string_view text = c.error;
    // The prefix of the expected text picks the path, so a new case for a value that validation
    // requires must keep it, and one for an ordinary load error must not have it.
    if (text.starts_with("validated ")) {
      // A value validation requires is a broken invariant: the build stops with its text.
      try {
        (void)ModelConfig::from_manifest(m);
        ADD_FAILURE() << "no stop for " << c.error;
      } catch (const base::CheckFailure& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const auto r = ModelConfig::from_manifest(m);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ModelConfigTest, DiffusionSettingsAndOverrides) {
  NativeModelManifest m = small_manifest("llama3");
  m.diffusion.canvas_size = 0;
  EXPECT_FALSE(build(m).diffusion);  // a zero count leaves no settings, without an error
  // Clears the zero canvas size. Setting just the sampler afterwards enables the block, so the
  // numbers checked below are defaults.
  m.diffusion = {};
  m.diffusion.sampler = core::NativeDiffusionSampler::EntropyBound;
  auto d = build(m).diffusion;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->canvas_size, 256u);
  EXPECT_EQ(d->max_denoise_steps, 48u);
  EXPECT_FLOAT_EQ(d->entropy_threshold, 0.02f);
  EXPECT_FLOAT_EQ(d->sc_skip_acceptance_rate, 0.95f);
  EXPECT_FALSE(d->confidence_sampler);
  EXPECT_TRUE(d->self_conditioning);
  EXPECT_FALSE(d->exponential_temperature);

  m.diffusion.max_denoise_steps = 32;
  m.diffusion.entropy_threshold = 0.5f;
  set_env("ZO_DIFFUSION_MAX_STEPS", "0");          // absent: the manifest stands
  set_env("ZO_DIFFUSION_ENTROPY_THRESHOLD", "0");  // zero is a value
  // The spaces and capitals must be gone before the value reaches diffusion_group, which compares
  // with lower-case spellings. The same goes for EXP below.
  set_env("ZO_DIFFUSION_SAMPLER", " Confidence ");
  set_env("ZO_DIFFUSION_TEMPERATURE_SCHEDULE", "EXP");
  set_env("ZO_DIFFUSION_CHECK_INTERVAL", "3");
  d = build(m).diffusion;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_denoise_steps, 32u);
  EXPECT_FLOAT_EQ(d->entropy_threshold, 0.0f);
  EXPECT_TRUE(d->confidence_sampler);
  EXPECT_TRUE(d->exponential_temperature);
  EXPECT_EQ(d->convergence_check_interval, 3u);

  set_env("ZO_DIFFUSION_SAMPLER", "");  // set but empty: the entropy-bound sampler
  set_env("ZO_DIFFUSION_MAX_STEPS", "64");
  // The manifest now asks for the confidence sampler, yet the empty switch set above still wins.
  // The step count of 64 likewise beats the manifest's 32.
  m.diffusion.sampler = core::NativeDiffusionSampler::ConfidenceThreshold;
  d = build(m).diffusion;
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->confidence_sampler);
  EXPECT_EQ(d->max_denoise_steps, 64u);
  EXPECT_FALSE(build(small_manifest("llama3")).diffusion);  // no block: overrides do nothing
}

}  // namespace
}  // namespace zo::model
