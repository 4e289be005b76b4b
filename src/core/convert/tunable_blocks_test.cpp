/*
 * Runs both config readers on small JSON documents. For the strict block, a case edits a full set
 * of expected defaults and compares the whole result, so a member that changes by accident shows
 * up too; the failing documents are judged by the key named in the error. For the lenient block, a
 * case carries its own check of the members it concerns, and a few further members are expected to
 * be absent in all cases.
 */
#include "core/convert/tunable_blocks.h"

#include <gtest/gtest.h>

#include <functional>

namespace zo::core {
namespace {

// The text must parse, since the result is unwrapped at once; bad input in these tests means valid
// JSON with unsuitable values.
ConfigDoc tunable_doc(std::string_view text) { return base::json::parse(text).value(); }

// The expected block for an empty document. Members not set here, such as hc_count and
// ple_embed_dim, are expected to be absent. The numbers are written out again instead of being
// shared with the reader, so a changed default has to be changed in both places.
NativeQwen4ExpConfig deraz_defaults() {
  NativeQwen4ExpConfig c;
  c.output_gate_type = "sigmoid";
  c.ple_conv_kernel_size = 4;
  c.ngram_vocab_divisor = 128;
  c.ngram_seed = 1234;
  c.ngram_size = 3;
  c.ngram_vocab_size_base = 20000000;
  c.split_ngram_parts = 512;
  c.heads_per_ngram = 8;
  c.never_eval_ngram_at_load = true;
  return c;
}

TEST(TunableBlocks, DerazArizBlockDefaultsAndValues) {
  EXPECT_EQ(qwen4_exp_config(tunable_doc("{}"), "qwen4_exp").value(), deraz_defaults());
  EXPECT_EQ(qwen4_exp_config(tunable_doc("{}"), "qwen4_exp_text").value(), deraz_defaults());
  // Other families get the block with nothing set, whatever the document holds.
  EXPECT_TRUE(qwen4_exp_config(tunable_doc(R"({"seed": "x", "ngram_size": 5})"), "qwen3_5").value().is_disabled());

  struct Case {
    const char* doc;
    // Turns the defaults into the expected block, so a case spells out only what its document
    // changes.
    std::function<void(NativeQwen4ExpConfig&)> edit;
  };
  // Among the cases, hidden_size 2048 alone fills ple_embed_dim, but an explicit 256 wins over it.
  // An ngram_size of 0 must come back as 0 and not as the default 3, and nulls must act like
  // missing keys.
  const std::vector<Case> cases{
      {R"({"hidden_size": 2048})", [](auto& c) { c.ple_embed_dim = 2048; }},
      {R"({"hidden_size": 2048, "ple_embed_dim": 256})", [](auto& c) { c.ple_embed_dim = 256; }},
      {R"({"ple_layer_ids": [1, 5, 9]})",
       [](auto& c) {
         c.ple_layer_ids = {1, 5, 9};
       }},
      {R"({"ple_layer_ids": null, "seed": null})", [](auto&) {}},
      {R"({"seed": 18446744073709551615})", [](auto& c) { c.ngram_seed = UINT64_MAX; }},
      {R"({"ngram_size": 0})", [](auto& c) { c.ngram_size = 0; }},
      {R"({"output_gate_type": "swish", "make_ngram_vocab_size_divisible_by": 64})",
       [](auto& c) {
         // Gate names are not compared with a known list, so an unfamiliar string must come back
         // as written.
         c.output_gate_type = "swish";
         c.ngram_vocab_divisor = 64;
       }},
      {R"({"hc_count": 4, "hc_lowrank": 16, "indexer_budget": 2048, "indexer_head_dim": 128, "indexer_n_heads": 16,
           "indexer_kv_heads": 1, "indexer_compress_ratio": 64, "ple_conv_kernel_size": 3, "split_ngram_parts": 1,
           "heads_per_ngram": 2, "ngram_vocab_size_base": 4294967295})",
       [](auto& c) {
         c.hc_count = 4;
         c.hc_lowrank = 16;
         c.indexer_budget = 2048;
         c.indexer_head_dim = 128;
         c.indexer_n_heads = 16;
         c.indexer_kv_heads = 1;
         c.indexer_compress_ratio = 64;
         c.ple_conv_kernel_size = 3;
         c.split_ngram_parts = 1;
         c.heads_per_ngram = 2;
         // The largest accepted value; the error test below shows that 4294967296 is refused,
         // there for indexer_budget.
         c.ngram_vocab_size_base = 4294967295u;
       }},
      // The nested section answers for keys the top level lacks; a top-level null still wins.
      {R"({"text_config": {"ngram_size": 5, "hc_count": 2}, "hc_count": null})", [](auto& c) { c.ngram_size = 5; }},
      {R"({"text_config": {"hidden_size": 64}})", [](auto& c) { c.ple_embed_dim = 64; }},
      {R"({"text_config": "flat", "ngram_size": 4})", [](auto& c) { c.ngram_size = 4; }},
  };
  for (const Case& c : cases) {
    NativeQwen4ExpConfig want = deraz_defaults();
    c.edit(want);
    auto got = qwen4_exp_config(tunable_doc(c.doc), "qwen4_exp");
    // Has to end the test on failure, because the next line dereferences the result. The streamed
    // error is evaluated only when the assertion fails.
    ASSERT_TRUE(got.ok()) << c.doc << ": " << got.error().message();
    EXPECT_EQ(*got, want) << c.doc;
  }
}

TEST(TunableBlocks, DerazArizBlockNamesTheFirstBadKey) {
  struct Case {
    const char* doc;
    const char* key;
  };
  // No value is converted to fit: 3.0 is refused although it is whole, and so is the text "2048".
  // The hidden_size row also shows that the key is checked when ple_embed_dim already supplies the
  // dimension.
  for (const Case& c : std::vector<Case>{
           {R"({"ple_layer_ids": [0, 5]})", "ple_layer_ids"},
           {R"({"ple_layer_ids": "1,5"})", "ple_layer_ids"},
           {R"({"ple_layer_ids": [1, 4294967296]})", "ple_layer_ids"},
           {R"({"ple_layer_ids": [1, 2.0]})", "ple_layer_ids"},
           {R"({"seed": -1})", "seed"},
           {R"({"seed": 1.5, "output_gate_type": 3})", "seed"},
           {R"({"output_gate_type": 3})", "output_gate_type"},
           {R"({"ple_embed_dim": 256, "hidden_size": "2048"})", "hidden_size"},
           {R"({"ngram_size": 3.0})", "ngram_size"},
           {R"({"indexer_budget": 4294967296})", "indexer_budget"},
           {R"({"hc_count": true, "indexer_kv_heads": -1})", "hc_count"},
           {R"({"text_config": {"indexer_compress_ratio": "64"}})", "indexer_compress_ratio"},
       }) {
    auto got = qwen4_exp_config(tunable_doc(c.doc), "qwen4_exp");
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().kind, ConvertError::Kind::InvalidModelContract) << c.doc;
    EXPECT_EQ(got.error().text, "qwen4_exp") << c.doc;
    // Compares the complete message, so a change of wording in the reader breaks these cases as
    // well as a wrong key does.
    EXPECT_EQ(got.error().text2, std::string("invalid qwen4_exp field ") + c.key) << c.doc;
  }
}

TEST(TunableBlocks, DiffusionBlockSearchesItsSections) {
  // Two separate ways to a disabled block: a family without it, even though the document sets
  // canvas_size, and the right family with nothing to read.
  EXPECT_TRUE(
      parse_diffusion_config(tunable_doc(R"({"diffusion_config": {"canvas_size": 32}})"), "gemma4").is_disabled());
  EXPECT_TRUE(parse_diffusion_config(tunable_doc("{}"), "diffusion_gemma").is_disabled());

  using Check = std::function<void(const NativeDiffusionConfig&)>;
  struct Case {
    const char* doc;
    Check check;
  };
  // The canvas cases separate three kinds of unusable value. The text "big" is passed over and 64
  // is found in text_config, 4294967296 is passed over in favour of canvas_length 48, but 0 ends
  // the search and leaves the member absent despite a canvas_length of 256.
  const std::vector<Case> cases{
      {R"({"diffusion_config": {"canvas_length": 256}})", [](const auto& c) { EXPECT_EQ(c.canvas_size, 256u); }},
      {R"({"diffusion_config": {"canvas_size": 0, "canvas_length": 256}})",
       [](const auto& c) { EXPECT_EQ(c.canvas_size, std::nullopt); }},
      {R"({"diffusion_config": {"canvas_size": "big"}, "text_config": {"canvas_size": 64}})",
       [](const auto& c) { EXPECT_EQ(c.canvas_size, 64u); }},
      {R"({"diffusion_config": {"canvas_size": 4294967296, "canvas_length": 48}})",
       [](const auto& c) { EXPECT_EQ(c.canvas_size, 48u); }},
      {R"({"generation_config": {"max_denoising_steps": 64}})",
       [](const auto& c) { EXPECT_EQ(c.max_denoise_steps, 64u); }},
      {R"({"generation_config": {"max_denoise_steps": 8}, "diffusion_config": {"max_denoising_steps": 16}})",
       [](const auto& c) { EXPECT_EQ(c.max_denoise_steps, 8u); }},
      {R"({"diffusion_config": {"stability_threshold": 3}, "convergence_steps": 5})",
       [](const auto& c) { EXPECT_EQ(c.convergence_steps, 5u); }},
      {R"({"generation_config": {"stability_threshold": 2}})",
       [](const auto& c) { EXPECT_EQ(c.convergence_steps, 2u); }},
      {R"({"diffusion_config": {"self_conditioning": true}, "self_conditioning": false})",
       [](const auto& c) { EXPECT_EQ(c.self_conditioning, true); }},
      {R"({"diffusion_config": {"self_conditioning": 1}, "self_conditioning": false})",
       [](const auto& c) { EXPECT_EQ(c.self_conditioning, false); }},
      {R"({"sampler_config": {"t_max": 1.0, "t_min": 0.1}})",
       [](const auto& c) {
         EXPECT_EQ(c.temperature_start, 1.0f);
         EXPECT_EQ(c.temperature_end, 0.1f);
       }},
      {R"({"sampler_config": {"t_max": 1.0, "t_min": 0.1}, "diffusion_config": {"temperature_start": 0.7}})",
       [](const auto& c) {
         // The two temperatures are looked up independently: the start comes from the diffusion
         // section, ahead of the sampler's t_max, while the end still comes from t_min.
         EXPECT_EQ(c.temperature_start, 0.7f);
         EXPECT_EQ(c.temperature_end, 0.1f);
       }},
      {R"({"generation_config": {"sampler_config": {"entropy_bound": 2}, "entropy_bound": 3},
           "sampler_config": {"confidence_threshold": 0.9}})",
       [](const auto& c) {
         // The sampler_config nested in generation_config is asked before generation_config
         // itself, so 2 wins over 3. The 0.9 was given as confidence_threshold and lands in
         // entropy_threshold.
         EXPECT_EQ(c.entropy_bound, 2.0f);
         EXPECT_EQ(c.entropy_threshold, 0.9f);
       }},
      {R"({"diffusion_config": {"entropy_threshold": "high"}, "generation_config": {"entropy_threshold": 0.25}})",
       [](const auto& c) { EXPECT_EQ(c.entropy_threshold, 0.25f); }},
      // A diffusion section that is not an object: the other sections still answer.
      {R"({"diffusion_config": "fast", "canvas_size": 32, "sampler_config": {"t_min": 0.5}})",
       [](const auto& c) {
         EXPECT_EQ(c.canvas_size, 32u);
         EXPECT_EQ(c.temperature_end, 0.5f);
       }},
  };
  for (const Case& c : cases) {
    // Adds the document to failures raised inside the check functions, which do not print it
    // themselves.
    SCOPED_TRACE(c.doc);
    const NativeDiffusionConfig got = parse_diffusion_config(tunable_doc(c.doc), "diffusion_gemma");
    c.check(got);
    EXPECT_EQ(got.sampler, std::nullopt);
    // The key confidence_threshold only feeds entropy_threshold, so the member of the same name
    // stays absent even in the case that supplies the key.
    EXPECT_EQ(got.confidence_threshold, std::nullopt);
    EXPECT_EQ(got.convergence_check_interval, std::nullopt);
    EXPECT_EQ(got.acceptance_rate_threshold, std::nullopt);
  }
}

}  // namespace
}  // namespace zo::core
