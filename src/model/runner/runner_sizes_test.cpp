/*
 * Checks the runner's size decisions, then the admission of MTP drafters and the parsing of their
 * runtime metadata. Most tests start from a small valid configuration or manifest, change one
 * property and compare the result with exact numbers. Expected values rest on the default switch
 * settings, except where a test sets a variable itself.
 */
#include "model/runner/runner_sizes.h"

#include <gtest/gtest.h>

#include "model/runner/mtp_admission.h"
#include "model/runner/runner_test_util.h"

// The drafter tables name only the drafters present.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zo::model {
namespace {

// Baseline that qualifies for both pool sharing and native use. Each row's head size must equal
// `attention_head_dim`, since a mismatch would refuse native use and hide what the pool cases mean
// to show.
ModelConfig plain_config() {
  ModelConfig c;
  c.model_family = "llama3";
  c.layer_count = 4;
  c.attention_head_dim = 64;
  LayerConfig row;
  row.head_dim = 64;
  c.layers.assign(4, row);
  return c;
}

TEST(RunnerSizes, PrefillChunksByModelKind) {
  ModelConfig plain = plain_config();
  ModelConfig linear = plain_config();
  linear.model_family = "qwen3_5";
  linear.linear_attention = LinearAttentionConfig{.full_attention_interval = 4};
  ModelConfig linear_moe = linear;
  linear_moe.expert_count = 64;
  // Copied from `linear`, so the attention settings are present and only the interval differs.
  // That separates "has settings" from "has gated-delta layers": no capacity is set, and a session
  // chunk of 4096 comes through whole.
  ModelConfig all_full = linear;
  all_full.linear_attention->full_attention_interval = 1;
  ModelConfig mla = plain_config();
  mla.mla = MlaAttentionConfig{};
  struct Case {
    const char* name;
    const ModelConfig* config;
    std::uint64_t session;
    PrefillChunks want;
  };
  // The third expected value is the linear-attention capacity. It stays 1024 even when a session
  // chunk of 1 makes both chunks 1, because the cap is recorded apart from the chunks it limits.
  // The MoE row shows its default capacity of 2048 cutting 4096 down.
  const std::vector<Case> cases = {
      {"plain", &plain, 2048, {2048, 2048, std::nullopt}},
      {"plain chunk of 1", &plain, 1, {1, 1, std::nullopt}},
      {"linear", &linear, 2048, {1024, 1024, 1024}},
      {"linear chunk of 1", &linear, 1, {1, 1, 1024}},
      {"linear moe", &linear_moe, 4096, {2048, 2048, 2048}},
      {"interval 1 is not linear", &all_full, 4096, {4096, 4096, std::nullopt}},
      {"mla", &mla, 2048, {16, 16, std::nullopt}},
      {"mla ignores the session chunk", &mla, 1, {16, 16, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_prefill_chunks(*c.config, c.session), c.want) << c.name;
}

// The generation warm-up's prompt lengths: 8, 32, 34 and 64, with a latent-attention model's
// warm-extend chunk in place of 8.
TEST(RunnerSizes, GenerationWarmupPromptLengths) {
  ModelConfig plain = plain_config();
  ModelConfig mla = plain_config();
  mla.mla = MlaAttentionConfig{};
  using L = std::vector<std::uint64_t>;
  EXPECT_EQ(generation_warmup_prompt_lengths(plain, decide_prefill_chunks(plain, 2048)), (L{8, 32, 34, 64}));
  EXPECT_EQ(generation_warmup_prompt_lengths(mla, decide_prefill_chunks(mla, 2048)), (L{16, 32, 34, 64}));
  // A chunk of 64 is already in the list, so it appears once and nothing takes the place of 8.
  EXPECT_EQ(generation_warmup_prompt_lengths(mla, PrefillChunks{64, 64, std::nullopt}), (L{32, 34, 64}));
  // A chunk of 128 lands at the end, keeping the lengths ascending.
  EXPECT_EQ(generation_warmup_prompt_lengths(mla, PrefillChunks{128, 128, std::nullopt}), (L{32, 34, 64, 128}));
  // Without latent attention the chunk is ignored: 8 stays although the chunk is 64.
  EXPECT_EQ(generation_warmup_prompt_lengths(plain, PrefillChunks{64, 64, std::nullopt}), (L{8, 32, 34, 64}));
}

TEST(RunnerSizes, PoolEligibility) {
  ModelConfig plain = plain_config();
  auto e = decide_pool_eligibility(plain, 0, {});
  EXPECT_TRUE(e.sharing);
  EXPECT_TRUE(e.native);
  // An attention sink blocks native use alone, so the two answers must be checked separately.
  e = decide_pool_eligibility(plain, 0, PoolWeightFacts{.any_attention_sink = true});
  EXPECT_TRUE(e.sharing);
  EXPECT_FALSE(e.native);
  EXPECT_FALSE(decide_pool_eligibility(plain, 1, {}).sharing);  // a model-based drafter
  ModelConfig windowed = plain_config();
  // One windowed row out of four is enough to refuse sharing for the whole model.
  windowed.layers[1].sliding_window = 512;
  EXPECT_FALSE(decide_pool_eligibility(windowed, 0, {}).sharing);
  ModelConfig shared_kv = plain_config();
  // A layer that reuses another layer's KV still allows sharing and loses only native use.
  shared_kv.layers[3].kv_shared_source = 1;
  EXPECT_TRUE(decide_pool_eligibility(shared_kv, 0, {}).sharing);
  EXPECT_FALSE(decide_pool_eligibility(shared_kv, 0, {}).native);
  EXPECT_FALSE(decide_pool_eligibility(plain, 0, PoolWeightFacts{.has_vision_encoder = true}).sharing);
}

TEST(RunnerSizes, SwitchTexts) {
  EXPECT_EQ(batched_decode_row_limit(std::nullopt), 8u);
  EXPECT_EQ(batched_decode_row_limit("+12"), 12u);
  EXPECT_EQ(batched_decode_row_limit("0"), 8u);
  EXPECT_EQ(batched_decode_row_limit("-3"), 8u);
  EXPECT_EQ(batched_decode_row_limit(""), 8u);
  // Zero means no block limit value here, whereas the row limit above falls back to 8.
  EXPECT_EQ(fa_block_pool_max_blocks_from_text("0"), std::nullopt);
  EXPECT_EQ(fa_block_pool_max_blocks_from_text("+5"), 5u);
  EXPECT_EQ(fa_block_pool_max_blocks_from_text("16777216"), 16777216u);
  // One past the largest accepted count is rejected as a whole, not reduced to 16777216.
  EXPECT_EQ(fa_block_pool_max_blocks_from_text("16777217"), std::nullopt);
  EXPECT_EQ(fa_pool_config_from_env(), std::nullopt);  // default: no pool configuration
}

TEST(RunnerMtpAdmission, PolicyCodes) {
  core::NativeModelManifest m;
  m.model_family = "qwen3";
  struct Case {
    const char* name;
    DrafterPresence d;
    bool no_spec;
    std::uint8_t code;
    std::uint32_t depth;
    bool route_safe;
    bool requested;
  };
  // The family stays "qwen3" throughout, so the drafters present decide the code. `no_spec` clears
  // `requested` but leaves the code and route safety as they were. With two drafters the code is 9
  // and the route is unsafe, while the depth is still reported, here 4 from depths 2 and 4.
  const std::vector<Case> cases = {
      {"no drafter", {}, false, 0, 0, true, true},
      {"no drafter, no spec", {}, true, 0, 0, true, false},
      {"qwen head, uncertified", {.qwen_mtp_depth = 2}, false, 1, 2, true, false},
      {"glm head", {.glm_mtp_depth = 1}, false, 5, 1, true, true},
      {"assistant", {.attached_drafter_depth = 3}, false, 6, 3, true, true},
      {"deepseek nextn", {.deepseek_v4_nextn = true}, false, 8, 1, false, false},
      {"deraz ariz", {.deraz_ariz_draft = true}, false, 10, 1, true, false},
      {"two drafters", {.qwen_mtp_depth = 2, .attached_drafter_depth = 4}, false, 9, 4, false, false},
  };
  for (const Case& c : cases) {
    MtpAdmission a = decide_mtp_admission(m, core::family_traits(m.model_family), false, c.d, {}, c.no_spec);
    EXPECT_EQ(a.policy_code, c.code) << c.name;
    EXPECT_EQ(a.depth, c.depth) << c.name;
    EXPECT_EQ(a.route_safe, c.route_safe) << c.name;
    EXPECT_EQ(a.requested, c.requested) << c.name;
  }
  // A certified runtime file makes the Qwen head draft by default.
  MtpRuntimeMetadata certified{.enabled_by_default = true, .optimized = true};
  // The table's Qwen head without metadata was admitted with the same code but not requested; the
  // metadata passed here is what turns the request on.
  EXPECT_TRUE(
      decide_mtp_admission(m, core::family_traits(m.model_family), false, {.qwen_mtp_depth = 1}, certified, false)
          .requested);
}

// The certification-candidate switches are read afresh at each decision (each runner
// construction) by the common flag rule: white space around the value ignored.
TEST(RunnerMtpAdmission, CandidateSwitchesAreReadAtEachDecision) {
  core::NativeModelManifest m;
  m.model_family = "qwen3";
  // Code 7 means the switch was taken as on, 8 as off. "2" gives 8, so a nonzero number is not
  // enough.
  const struct {
    const char* value;
    std::uint8_t code;
  } cases[] = {{"1", 7}, {" 1 ", 7}, {"\tTrue", 7}, {"yes", 7}, {"0", 8}, {"", 8}, {"off", 8}, {"2", 8}};
  for (const auto& c : cases) {
    // Scoped to one iteration, so each value is seen by its own decision and none reaches the
    // check after the loop.
    testing::ScopedProcessEnv v4("ZO_MLX_DEEPSEEK_V4_MTP_CERTIFICATION_CANDIDATE", c.value);
    EXPECT_EQ(
        decide_mtp_admission(m, core::family_traits(m.model_family), false, {.deepseek_v4_nextn = true}, {}, false)
            .policy_code,
        c.code)
        << c.value;
  }
  // With the variable no longer set by this test, the result must match the "off" rows.
  EXPECT_EQ(decide_mtp_admission(m, core::family_traits(m.model_family), false, {.deepseek_v4_nextn = true}, {}, false)
                .policy_code,
            8u);
}

TEST(RunnerMtpAdmission, RuntimeMetadata) {
  // 0.9995 times 1000 is 999.5, which rounds up to 1000. That speedup certifies the default even
  // though `optimized` is absent.
  auto r = parse_mtp_runtime_metadata(R"({"mtp": {"enabled_by_default": true, "measured_speedup": 0.9995}})");
  EXPECT_EQ(r.measured_speedup_x1000, 1000u);
  EXPECT_TRUE(r.certified_default_on());
  // The string "yes" is not a JSON boolean and leaves `optimized` false, so a speedup of 500 has
  // nothing else to support it.
  r = parse_mtp_runtime_metadata(
      R"({"mtp": {"enabled_by_default": true, "optimized": "yes", "measured_speedup": 0.5}})");
  EXPECT_EQ(r.measured_speedup_x1000, 500u);
  EXPECT_FALSE(r.optimized);
  EXPECT_FALSE(r.certified_default_on());
  // A negative speedup is dropped, not stored as 0; `optimized` then certifies without any
  // measurement.
  r = parse_mtp_runtime_metadata(R"({"mtp": {"enabled_by_default": true, "optimized": true, "measured_speedup": -1}})");
  EXPECT_EQ(r.measured_speedup_x1000, std::nullopt);
  EXPECT_TRUE(r.certified_default_on());
  // An `mtp` value of the wrong type and malformed JSON both yield the default record instead of
  // an error.
  EXPECT_EQ(parse_mtp_runtime_metadata(R"({"mtp": [1]})"), MtpRuntimeMetadata{});
  EXPECT_EQ(parse_mtp_runtime_metadata("{bad"), MtpRuntimeMetadata{});
  // 1e12 times 1000 exceeds 32 bits, so the stored value saturates at the maximum instead of
  // wrapping.
  EXPECT_EQ(parse_mtp_runtime_metadata(R"({"mtp": {"measured_speedup": 1e12}})").measured_speedup_x1000, 4294967295u);
}

}  // namespace
}  // namespace zo::model
