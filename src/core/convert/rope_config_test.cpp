/*
 * Pins down how rotary settings are chosen and filtered, using small JSON texts parsed in place.
 * The cases pair a document with a model type, because the same keys give different results under
 * different families. Whole structs are compared where fields that must stay absent matter as much
 * as those that are set. The last test covers the per-layer check, including its exact message.
 */
#include "core/convert/rope_config.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

// The parse result is unwrapped without a test, so the text given here must be valid JSON.
ConfigDoc rope_doc(std::string_view text) { return base::json::parse(text).value(); }

TEST(RopeConfig, WholeNumberBases) {
  // The value is raw JSON text spliced in after the key, which is why the string case carries its
  // own quotes.
  struct Case {
    const char* value;
    std::optional<std::uint32_t> theta;
  };
  // Both spellings of one million give the same base. 10000.5 has a fraction, -1 is negative and
  // 5e9 is above 4294967295, so each is refused; the quoted 10000 is no number at all and there is
  // no nested key to turn to.
  for (const Case& c : {Case{"1000000.0", 1000000u}, Case{"1e6", 1000000u}, Case{"500000", 500000u}, Case{"-0.0", 0u},
                        Case{"10000.5", std::nullopt}, Case{"-1", std::nullopt}, Case{"5e9", std::nullopt},
                        Case{"\"10000\"", std::nullopt}}) {
    EXPECT_EQ(parse_rope_params(rope_doc(std::string(R"({"rope_theta": )") + c.value + "}"), "llama").rope_theta,
              c.theta)
        << c.value;
  }
  // A number past the double range is still a number: the base is absent, with no fall back.
  EXPECT_EQ(
      parse_rope_params(rope_doc(R"({"rope_theta": 1e400, "text_config": {"rope_parameters": {"rope_theta": 10000}}})"),
                        "llama")
          .rope_theta,
      std::nullopt);
  // The nested rope_parameters form when the key is missing at the top.
  EXPECT_EQ(
      parse_rope_params(rope_doc(R"({"text_config": {"rope_parameters": {"rope_theta": 10000}}})"), "llama").rope_theta,
      10000u);
}

TEST(RopeConfig, FamilyRows) {
  // The local base has a key of its own in this family, and the partial factor is left unset.
  auto g3 = parse_rope_params(rope_doc(R"({"rope_theta": 1000000, "rope_local_base_freq": 10000})"), "gemma3_text");
  EXPECT_EQ(g3, (CheckpointRopeParams{1000000u, 10000u, std::nullopt}));
  // Without the local key, the local base repeats the main one.
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"rope_theta": 1000000})"), "gemma3_text").rope_theta_local, 1000000u);
  // 10000.5 is present, so it is chosen ahead of 1000000 and then refused for its fraction. The
  // result is absent, not 1000000.
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"rope_theta": 1000000, "rope_local_base_freq": 10000.5})"), "gemma3_text")
                .rope_theta_local,
            std::nullopt);
  // Each base comes from its own half, while the factor comes from the full-attention half.
  const char* gemma4 = R"({"text_config": {"rope_parameters": {"full_attention": {"rope_theta": 1000000,
      "partial_rotary_factor": 0.25}, "sliding_attention": {"rope_theta": 10000}}}})";
  EXPECT_EQ(parse_rope_params(rope_doc(gemma4), "gemma4"), (CheckpointRopeParams{1000000u, 10000u, 0.25f}));
  // The plain key is read because no halves exist. 1.5 is over the bound and this family applies
  // no default, so nothing remains.
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"partial_rotary_factor": 1.5})"), "gemma4").partial_rotary_factor,
            std::nullopt);
  // These four show the default at work: 0.25 replaces a missing or refused factor, 0.5 is kept as
  // given, and a family without a default ends with none.
  EXPECT_EQ(parse_rope_params(rope_doc("{}"), "qwen4_exp").partial_rotary_factor, 0.25f);
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"partial_rotary_factor": 0.5})"), "qwen4_exp").partial_rotary_factor, 0.5f);
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"partial_rotary_factor": 2.0})"), "qwen4_exp").partial_rotary_factor, 0.25f);
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"partial_rotary_factor": 2.0})"), "qwen3_5").partial_rotary_factor,
            std::nullopt);
  // One base serves both kinds of layer in this family.
  EXPECT_EQ(parse_rope_params(rope_doc(R"({"rope_theta": 5000})"), "raro_viderev"),
            (CheckpointRopeParams{5000u, 5000u, std::nullopt}));
}

TEST(RopeConfig, ScalingForms) {
  const char* llama3 = R"({"rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
      "original_max_position_embeddings": 8192, "rope_type": "llama3"}})";
  EXPECT_EQ(parse_rope_scaling(rope_doc(llama3), "llama"),
            (CheckpointRopeScaling{"llama3", 8.0f, 1.0f, 4.0f, 8192u, std::nullopt, std::nullopt}));
  // This form uses the "type" spelling and whole numbers for float fields; the unread "mscale" key
  // has no effect.
  const char* yarn = R"({"rope_scaling": {"beta_fast": 32, "beta_slow": 1, "factor": 40, "mscale": 1.0,
      "original_max_position_embeddings": 4096, "type": "yarn"}})";
  EXPECT_EQ(parse_rope_scaling(rope_doc(yarn), "deepseek_v3"),
            (CheckpointRopeScaling{"yarn", 40.0f, std::nullopt, std::nullopt, 4096u, 32.0f, 1.0f}));
  // A rope_type of the wrong kind still blocks "type", so no name is taken from either.
  EXPECT_EQ(parse_rope_scaling(rope_doc(R"({"rope_scaling": {"rope_type": 3, "type": "yarn"}})"), "llama").rope_type,
            std::nullopt);
  CheckpointRopeScaling linear;
  linear.rope_type = "linear";
  linear.factor = 4.0f;
  EXPECT_EQ(parse_rope_scaling(rope_doc(R"({"rope_scaling": {"type": "linear", "factor": 4}})"), "llama"), linear);
  // The original length must be written as an integer: 8192.0 is refused here, although the same
  // form is accepted for a base.
  EXPECT_EQ(parse_rope_scaling(rope_doc(R"({"rope_scaling": {"original_max_position_embeddings": 8192.0}})"), "llama")
                .original_max_position_embeddings,
            std::nullopt);
  // Nested-section families read only the nested one.
  const char* nested = R"({"rope_scaling": {"type": "yarn"}, "text_config": {"rope_scaling": {"type": "dynamic"}}})";
  EXPECT_EQ(parse_rope_scaling(rope_doc(nested), "qwen3_5").rope_type, "dynamic");
  EXPECT_EQ(parse_rope_scaling(rope_doc(nested), "llama").rope_type, "yarn");
  // A top-level block is not a substitute when the nested section is missing.
  EXPECT_EQ(parse_rope_scaling(rope_doc(R"({"rope_scaling": {"type": "yarn"}})"), "qwen3_5"), CheckpointRopeScaling{});
  // This model type has no rope_scaling entry here, so the block is taken from rope_parameters.
  EXPECT_EQ(parse_rope_scaling(rope_doc(R"({"rope_parameters": {"rope_type": "llama3"}})"), "nemotron_embed").rope_type,
            "llama3");
  // An explicit null is not an object and gives the same result as no block.
  EXPECT_EQ(parse_rope_scaling(rope_doc(R"({"rope_scaling": null})"), "llama"), CheckpointRopeScaling{});
}

TEST(RopeConfig, MuseLayerThetas) {
  // Layer 0 is the sliding one and layer 1 the full one; the two lists below are matched to these
  // by index.
  const std::vector<std::string> kinds = {"sliding_attention", "full_attention"};
  // Entry 0 is off by 0.4, within the tolerance. Entry 1 is far from the base but belongs to a
  // full-attention layer, so it is not compared.
  EXPECT_TRUE(validate_muse_layer_rope_theta(rope_doc(R"({"layer_rope_theta": [1000000.4, 10000]})"), "raro_viderev",
                                             kinds, 1000000u)
                  .ok());
  // Swapping the values puts 10000 on the sliding layer, which differs by 990000.
  auto bad = validate_muse_layer_rope_theta(rope_doc(R"({"layer_rope_theta": [10000, 1000000]})"), "raro_viderev",
                                            kinds, 1000000u);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid raro_viderev conversion contract: layer_rope_theta[0] = 10000 differs from the uniform rope theta "
            "1000000; per-layer sliding thetas are not supported by the raro_viderev manifest");
  // The entry 1 would differ from nearly any base, but without a base the check has nothing to
  // hold it against.
  EXPECT_TRUE(
      validate_muse_layer_rope_theta(rope_doc(R"({"layer_rope_theta": [1]})"), "raro_viderev", kinds, std::nullopt)
          .ok());
  // A number past the double range is a number too, and differs from every base.
  auto huge =
      validate_muse_layer_rope_theta(rope_doc(R"({"layer_rope_theta": [1e400]})"), "raro_viderev", kinds, 1000000u);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "invalid raro_viderev conversion contract: layer_rope_theta[0] = inf differs from the uniform rope theta "
            "1000000; per-layer sliding thetas are not supported by the raro_viderev manifest");
}

}  // namespace
}  // namespace zo::core
