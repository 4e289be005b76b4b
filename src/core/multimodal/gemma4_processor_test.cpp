/*
 * Checks how a model configuration and a processor configuration are combined, how many soft
 * tokens an image size yields, and which token runs media expand into. Configurations are written
 * as JSON text, parsed by one helper, then either read into a value whose settings are inspected
 * or reduced to "ok" or an error message. Messages are compared as whole strings, so a change of
 * wording, or of which missing field is reported first, can fail a test here. The replacement test
 * fills the configuration struct directly and needs no JSON.
 */
#include "core/multimodal/gemma4_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::core {
namespace {

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns void and cannot stand in a
// function that returns a value. Text that does not parse is recorded as a failure, and the test
// goes on with a default Value.
base::json::Value g4_json(const std::string& text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : base::json::Value();
}

// Folds success and failure into one string, so that both kinds of outcome fit the same table of
// expected values.
std::string g4_read(const std::string& model, const std::string& processor) {
  auto r = Gemma4UnifiedProcessorConfig::from_model_and_processor_config(g4_json(model), g4_json(processor));
  return r.ok() ? "ok" : r.error().message();
}

// Has the vision settings and the three image ids but no audio section or audio ids, and reads
// without any processor settings. The cell side is 16 x 3 = 48 pixels and the image cap 280.
const char* kG4Model = R"({"vision_config": {"patch_size": 16, "pooling_kernel_size": 3, "default_output_length": 280},
  "image_token_id": 10, "boi_token_id": 11, "eoi_token_id": 12, "model_type": "gemma4"})";

TEST(Gemma4Processor, SoftTokensAndTargets) {
  // Aggregate order matters: patch 16, model patch 48 (16 x 3), pooling kernel 3, cap 280.
  const Gemma4UnifiedVisionProcessor v{16, 48, 3, 280};
  struct Case {
    std::uint32_t w, h, tokens, tw, th;
  };
  // Both target sides are multiples of 48 and the token count is the number of cells. For 640x480
  // the target 912x672 is 19 x 14 cells, so 266 tokens. The extreme shapes keep at least one cell
  // on the short side: 10000x10 becomes 280 x 1 cells, which is exactly the cap.
  const std::vector<Case> cases = {
      {1, 1, 256, 768, 768},       {640, 480, 266, 912, 672}, {1920, 1080, 264, 1056, 576},
      {10000, 10, 280, 13440, 48}, {100, 1, 167, 8016, 48},   {1024, 1024, 256, 768, 768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.compute_soft_tokens(c.w, c.h).value(), c.tokens) << c.w << "x" << c.h;
    EXPECT_EQ(gemma4_target_size(16, 3, 280, c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
  // With a cap of 70 the 4:3 picture gets 9 x 7 = 63 cells; the count may stay below the cap.
  EXPECT_EQ((Gemma4UnifiedVisionProcessor{16, 48, 3, 70}).compute_soft_tokens(1024, 768).value(), 63u);
  EXPECT_EQ(v.compute_soft_tokens(0, 5).error().message(),
            "invalid Gemma4 unified config field image_size: width and height must be greater than zero");
  EXPECT_EQ((Gemma4UnifiedVisionProcessor{16, 48, 3, 0}).compute_soft_tokens(5, 5).error().message(),
            "invalid Gemma4 unified config field vision: patch_size, pooling_kernel_size, and max_soft_tokens must be "
            "greater than zero");
  // The pooling kernel squared is 2^32, one more than 32 bits can hold, and an error is expected
  // in place of a count.
  EXPECT_FALSE((Gemma4UnifiedVisionProcessor{1, 65536, 65536, 5}).compute_soft_tokens(5, 5).ok());
  // Caps so large that the resized picture holds more than 2^32 patches (about K x K times the
  // cap): the count must not wrap in 32 bits (wrapped, these give 45513707 and 1073610753).
  EXPECT_EQ((Gemma4UnifiedVisionProcessor{16, 48, 3, 1000000000u}).compute_soft_tokens(8192, 8192).value(), 999950884u);
  // The expected count is 65535 x 65535 cells, just under the 32-bit limit, while the patches are
  // four times as many.
  EXPECT_EQ((Gemma4UnifiedVisionProcessor{1, 2, 2, UINT32_MAX}).compute_soft_tokens(8192, 8192).value(), 4294836225u);
}

TEST(Gemma4Processor, ReadsConfigurations) {
  // The vision settings stand in the processor argument here, and they are not accepted from
  // there.
  EXPECT_EQ(g4_read("{}", kG4Model), "missing Gemma4 unified config field vision_config");
  EXPECT_EQ(g4_read(kG4Model, "{}"), "ok");
  auto c = Gemma4UnifiedProcessorConfig::from_model_and_processor_config(g4_json(kG4Model), g4_json("{}")).value();
  EXPECT_EQ(c.vision.model_patch_size, 48u);
  EXPECT_EQ(c.vision.max_soft_tokens, 280u);
  // Nothing in the input sets a video cap, so this is the default of 70 and not the image cap of
  // 280.
  EXPECT_EQ(c.video_vision.max_soft_tokens, 70u);
  EXPECT_EQ(c.num_frames, 24u);
  EXPECT_FALSE(c.audio.has_value());
  EXPECT_FLOAT_EQ(c.normalization.rescale_factor, 1.0f / 255.0f);

  // A float-looking or negative id is missing.
  EXPECT_EQ(
      g4_read(R"({"vision_config": {"patch_size": 16, "pooling_kernel_size": 3}, "image_token_id": 262144.0})", "{}"),
      "missing Gemma4 unified config field image_token_id");
  // Audio config on a vision-only type: audio ids required, audio settings dropped.
  const std::string audio_model = R"({"vision_config": {"patch_size": 16, "pooling_kernel_size": 3,
      "default_output_length": 280}, "audio_config": {}, "image_token_id": 10, "boi_token_id": 11,
      "eoi_token_id": 12, "model_type": "gemma4")";
  EXPECT_EQ(g4_read(audio_model + "}", "{}"), "missing Gemma4 unified config field audio_token_id");
  auto va = Gemma4UnifiedProcessorConfig::from_model_and_processor_config(
      g4_json(audio_model +
              R"(, "audio_token_id": 20, "boa_token_id": 21, "eoa_token_id": 22, "eoa_token_index": 23})"),
      g4_json("{}"));
  // Stops the test on failure, since the lines below read through the result.
  ASSERT_TRUE(va.ok());
  EXPECT_EQ(va->eoa_token_id, 23u);  // the index key wins
  // The audio ids were read, but without audio settings an audio clip cannot be expanded, so the
  // error comes at expansion time and not when the configuration is read.
  EXPECT_EQ(va->audio_replacement_tokens({5}).error().message(),
            "missing Gemma4 unified config field feature_extractor");
  // No model type and a null feature extractor: the model has an audio path.
  EXPECT_EQ(g4_read(R"({"vision_config": {"patch_size": 16, "pooling_kernel_size": 3, "default_output_length": 9},
                        "image_token_id": 1, "boi_token_id": 2, "eoi_token_id": 3})",
                    R"({"feature_extractor": null})"),
            "missing Gemma4 unified config field audio_token_id");
  // A zero deviation is refused only when normalisation is switched on; the same array passes
  // below with do_normalize false. This message has no "invalid Gemma4 unified config field"
  // prefix because it is reported as bare text.
  EXPECT_EQ(g4_read(kG4Model, R"({"do_normalize": true, "image_std": [0.5, 0, 0.5]})"),
            "preprocessor_config.json image_std contains a channel that "
            "is not a positive normal float32 value (parsed as 0); cannot normalize image pixels");
  EXPECT_EQ(g4_read(kG4Model, R"({"do_normalize": false, "image_std": [0.5, 0, 0.5]})"), "ok");
  auto two = Gemma4UnifiedProcessorConfig::from_model_and_processor_config(
      g4_json(kG4Model), g4_json(R"({"image_mean": [0.1, 0.2], "video_processor": {"num_frames": 8}})"));
  // An image_mean with two entries instead of three is ignored as a whole: channel 0 keeps the
  // default 0.5, not 0.1.
  EXPECT_FLOAT_EQ(two->normalization.image_mean[0], 0.5f);
  EXPECT_EQ(two->num_frames, 8u);
}

TEST(Gemma4Processor, RefusesSoftTokenCapsBeyondTheContext) {
  // Vision settings of kG4Model with a chosen image cap and an optional context.
  auto model = [](const std::string& cap, const std::string& context) {
    // The context text is pasted between two members, so a non-empty one must end with a comma.
    // The cap is pasted as a bare number.
    return R"({"vision_config": {"patch_size": 16, "pooling_kernel_size": 3, "default_output_length": )" + cap + "}, " +
           context + R"("image_token_id": 10, "boi_token_id": 11, "eoi_token_id": 12, "model_type": "gemma4"})";
  };
  struct Case {
    std::string model, processor, expected;
  };
  // The limit is inclusive: 131072 passes and 131073 does not. For the accepted video cap,
  // 4294967366 is 2^32 + 70, whose low 32 bits are 70. In the last case the image cap of 100
  // equals the context and passes, so that the video cap of 101 is what fails.
  const std::vector<Case> cases = {
      {model("4294967295", ""), "{}",
       "invalid Gemma4 unified config field vision.max_soft_tokens: max_soft_tokens 4294967295 exceeds the model "
       "context of 131072 tokens"},
      {model("280", ""), R"({"image_processor": {"max_soft_tokens": 4294967000}})",
       "invalid Gemma4 unified config field vision.max_soft_tokens: max_soft_tokens 4294967000 exceeds the model "
       "context of 131072 tokens"},
      {model("131072", ""), "{}", "ok"},
      {model("131073", ""), "{}",
       "invalid Gemma4 unified config field vision.max_soft_tokens: max_soft_tokens 131073 exceeds the model "
       "context of 131072 tokens"},
      // The text model's context wins over the top-level one, which wins over the fallback.
      {model("2048", R"("text_config": {"max_position_embeddings": 1024}, "max_position_embeddings": 4096, )"), "{}",
       "invalid Gemma4 unified config field vision.max_soft_tokens: max_soft_tokens 2048 exceeds the model "
       "context of 1024 tokens"},
      {model("2048", R"("max_position_embeddings": 4096, )"), "{}", "ok"},
      {model("280", R"("max_position_embeddings": 200, )"), "{}",
       "invalid Gemma4 unified config field vision.max_soft_tokens: max_soft_tokens 280 exceeds the model "
       "context of 200 tokens"},
      // Video caps: the low 32 bits of the value are the cap, and it is bounded the same way.
      {model("280", ""), R"({"video_processor": {"max_soft_tokens": 4294967295}})",
       "invalid Gemma4 unified config field video.max_soft_tokens: max_soft_tokens 4294967295 exceeds the model "
       "context of 131072 tokens"},
      {model("280", ""), R"({"video_processor": {"max_soft_tokens": 4294967366}})", "ok"},
      {model("100", R"("max_position_embeddings": 100, )"), R"({"video_processor": {"max_soft_tokens": 101}})",
       "invalid Gemma4 unified config field video.max_soft_tokens: max_soft_tokens 101 exceeds the model "
       "context of 100 tokens"},
  };
  for (const Case& c : cases) EXPECT_EQ(g4_read(c.model, c.processor), c.expected) << c.model << " " << c.processor;
}

TEST(Gemma4Processor, ReplacementTokens) {
  Gemma4UnifiedProcessorConfig c;
  c.boi_token_id = 1, c.eoi_token_id = 2, c.video_token_id = 3, c.boa_token_id = 4, c.eoa_token_id = 5;
  c.audio_token_id = 6;
  c.audio = Gemma4UnifiedAudioProcessor{};
  // A clip without samples still yields its begin and end markers, with nothing between them.
  EXPECT_EQ(c.audio_replacement_tokens({0}).value().tokens, (std::vector<std::uint32_t>{4, 5}));
  // A started token counts in full: 641 samples at 640 per token make 2.
  EXPECT_EQ(c.audio_replacement_tokens({641}).value().soft_token_count, 2u);
  // 480001 samples would round up to 751 tokens; the sequence length holds the count at 750.
  EXPECT_EQ(c.audio_replacement_tokens({750 * 640 + 1}).value().soft_token_count, 750u);
  // Each frame is its timestamp tokens, the begin marker, three video tokens and the end marker.
  // Frame one takes 6 tokens with its run at offset 2; frame two adds two timestamps and a marker,
  // so its run starts at 6 + 3 = 9.
  auto v = c.video_replacement_tokens_with_ranges({{{7}, {8, 9}}, 2, 3}).value();
  EXPECT_EQ(v.tokens, (std::vector<std::uint32_t>{7, 1, 3, 3, 3, 2, 8, 9, 1, 3, 3, 3, 2}));
  ASSERT_EQ(v.ranges.size(), 2u);
  EXPECT_EQ(v.ranges[0], std::make_pair(std::uint64_t{2}, 3u));
  EXPECT_EQ(v.ranges[1], std::make_pair(std::uint64_t{9}, 3u));
  EXPECT_EQ(c.video_replacement_tokens_with_ranges({{{7}, {8}}, 3, 3}).error().message(),
            "invalid Gemma4 unified config field video.timestamp_token_ids_per_frame: expected 3 timestamp entries, "
            "found 2");
  // 65536 frames of 65536 tokens make 2^32, one past the 32-bit range. The empty timestamp list is
  // valid, so the check reaches the count.
  EXPECT_EQ(c.video_replacement_tokens_with_ranges({{}, 65536, 65536}).error().message(),
            "invalid Gemma4 unified config field video: soft token count overflow");
}

}  // namespace
}  // namespace zo::core
