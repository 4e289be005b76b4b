// Family facts are resolved when a model is loaded: running a request must not search the
// architecture registry by family name again for every layer or every token.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/temp_dir.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/execution/execution_test_util.h"
#include "model/fastpath/switch_cell.h"
#include "model/forward/chunk_forward.h"
#include "model/runner/load_weights.h"

namespace zo::model::testing {
namespace {

using F = tools::TestPackFamily;
constexpr F kFamilies[] = {F::Llama3, F::Qwen35, F::Gemma4, F::GptOss, F::Glm4MoeLite, F::NemotronH, F::Mixtral};

// A two-layer pack of `family`; the mixture-of-experts families route every layer over a few
// experts.
tools::TestPackOptions two_layer_pack(F family) {
  tools::TestPackOptions o;
  o.family = family;
  o.layers = 2;
  o.full_attention_interval = 2;
  if (family == F::GptOss || family == F::Glm4MoeLite || family == F::Mixtral) o.experts = 4;
  return o;
}

// Registry searches made by one greedy request of `max_out` tokens after a prompt of
// `prompt_tokens`, counted after the pack is loaded.
std::uint64_t lookups_of_one_request(tools::TestPackOptions pack, std::uint32_t max_out,
                                     std::size_t prompt_tokens = 6) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
  auto s = f.submission(1, prompt_of(prompt_tokens, 3), max_out);
  s.sampling.ignore_eos = true;
  const std::uint64_t before = core::family_lookup_count();
  EXPECT_TRUE(f.core.submit(s).ok());
  f.run_to_completion(64);
  const std::uint64_t after = core::family_lookup_count();
  EXPECT_EQ(f.snapshot(1).output_tokens.size(), max_out);
  return after - before;
}

TEST(FamilyLookups, ARequestSearchesTheRegistryNeverAfterLoadWhateverItsLayersAndTokens) {
  for (const F family : kFamilies) {
    SCOPED_TRACE(std::string(tools::family_name(family)));
    const tools::TestPackOptions two = two_layer_pack(family);
    tools::TestPackOptions four = two;
    four.layers = 4;
    const std::uint64_t base = lookups_of_one_request(two, 4);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(lookups_of_one_request(four, 4), base) << "more layers";
    EXPECT_EQ(lookups_of_one_request(two, 8), base) << "more tokens";
  }
}

// Once a model's configuration is built from its manifest, loading the weights with the
// configuration's family facts and running a chunk through every layer search the registry no more.
TEST(FamilyLookups, ALoadGivenTheConfigurationsFactsAndAForwardSearchNothing) {
  for (const F family : kFamilies) {
    SCOPED_TRACE(std::string(tools::family_name(family)));
    base::TempDir dir;
    ASSERT_TRUE(tools::write_test_pack(dir.path(), two_layer_pack(family)).ok());
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    ASSERT_TRUE(art.ok()) << art.error().to_string();
    auto config = ModelConfig::from_manifest(art->manifest);
    ASSERT_TRUE(config.ok()) << config.error();
    maybe_raise_metal_buffer_caps(*art);  // decided once per process, by the first load
    const std::uint64_t before = core::family_lookup_count();
    auto weights = load_weights_with_session_budget(*art, config->family_facts, std::nullopt);
    ASSERT_TRUE(weights.ok()) << weights.error().to_string();
    MlxKVCache cache(config->layer_count);
    const std::vector<std::uint32_t> ids = prompt_of(6, 3);
    mlx_sys::MlxArray logits =
        forward::forward_and_logits_mode(*config, *weights, ids, cache, 0, forward::kLogitsModeGreedy);
    mlx_sys::eval({&logits});
    EXPECT_EQ(core::family_lookup_count() - before, 0u);
  }
}

// Turns on, for its lifetime, the switches that put a prefill on the family fast paths (most are
// off by default, and an off switch answers before the family is asked).
class FamilyFastPathsOn {
 public:
  FamilyFastPathsOn() {
    for (const char* variable :
         {"ZO_MLX_GEMMA4_PACKED_FFN_COMPILE_P128", "ZO_MLX_GEMMA4_DUAL_STREAM_GATE_UP_P128",
          "ZO_MLX_GEMMA4_PREFILL_LAST_QUERY_P128", "ZO_MLX_GEMMA4_PREFILL_PIPELINE_HINT_P128",
          "ZO_MLX_GEMMA4_ASYNC_FIRST_KV_P128", "ZO_MLX_QWEN_PREFILL_CONTIGUOUS_ATTN_WEIGHTS",
          "ZO_MLX_QWEN_PREFILL_LAST_TOKEN_O_PROJ", "ZO_MLX_QWEN_LA_NORM_QKVZ_FUSE",
          "ZO_MLX_QWEN_PREFILL_INTERLAYER_ADD_RMS", "ZO_MLX_QWEN_PREFILL_PIPELINE_BLOCK",
          "ZO_MLX_QWEN_PREFILL_ASYNC_EMBED", "ZO_MLX_FUSED_PREFILL_ATTENTION", "ZO_MLX_QWEN_FUSED_PREFILL_ATTENTION"}) {
      overrides_.push_back(std::make_unique<base::ScopedEnvOverride>(variable, "1"));
    }
    fastpath::reset_switch_cells_for_testing();
  }
  ~FamilyFastPathsOn() {
    overrides_.clear();
    fastpath::reset_switch_cells_for_testing();
  }
  FamilyFastPathsOn(const FamilyFastPathsOn&) = delete;
  FamilyFastPathsOn& operator=(const FamilyFastPathsOn&) = delete;

 private:
  std::vector<std::unique_ptr<base::ScopedEnvOverride>> overrides_;
};

// The prompt lengths at which the fast paths of each tuned family apply: 128 rows for the Gemma 4
// pair, a long prefill for the Qwen hybrid backbones.
struct FastPathCase {
  F family;
  std::size_t prompt_tokens;
};
constexpr FastPathCase kFastPathCases[] = {{F::Gemma4, 128}, {F::Qwen35, 1024}, {F::Llama3, 128}};

// With the fast-path switches on, a prefill at the lengths those paths take and a decode step
// after it ask the configuration's traits, never the registry.
TEST(FamilyLookups, APrefillOnTheFamilyFastPathsAndADecodeStepSearchNothing) {
  const FamilyFastPathsOn on;
  for (const FastPathCase& c : kFastPathCases) {
    SCOPED_TRACE(std::string(tools::family_name(c.family)) + " " + std::to_string(c.prompt_tokens));
    base::TempDir dir;
    ASSERT_TRUE(tools::write_test_pack(dir.path(), two_layer_pack(c.family)).ok());
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    ASSERT_TRUE(art.ok()) << art.error().to_string();
    auto config = ModelConfig::from_manifest(art->manifest);
    ASSERT_TRUE(config.ok()) << config.error();
    auto weights = load_weights_with_session_budget(*art, config->family_facts, std::nullopt);
    ASSERT_TRUE(weights.ok()) << weights.error().to_string();
    MlxKVCache cache(config->layer_count);
    const std::vector<std::uint32_t> prompt = prompt_of(c.prompt_tokens, 5);
    const std::uint64_t before = core::family_lookup_count();
    mlx_sys::MlxArray logits =
        forward::forward_and_logits_mode(*config, *weights, prompt, cache, 0, forward::kLogitsModeGreedy);
    mlx_sys::eval({&logits});
    EXPECT_EQ(core::family_lookup_count() - before, 0u) << "prefill";
    const std::vector<std::uint32_t> next = prompt_of(1, 7);
    mlx_sys::MlxArray step =
        forward::forward_and_logits_mode(*config, *weights, next, cache, c.prompt_tokens, forward::kLogitsModeGreedy);
    mlx_sys::eval({&step});
    EXPECT_EQ(core::family_lookup_count() - before, 0u) << "decode step";
    EXPECT_EQ(lookups_of_one_request(two_layer_pack(c.family), 2, c.prompt_tokens), 0u) << "request";
  }
}

// The command-buffer caps decision given a configuration's facts searches nothing for a
// registered family, and decides as the search by name does, for any spelling.
TEST(FamilyLookups, TheBufferCapsDecisionGivenTheFamilyFactsSearchesNothing) {
  std::vector<std::string> names = {"QWEN3_NEXT", "deepseekocr", "unknown_family", ""};
  for (const core::ArchitectureEntry& e : core::architecture_registry()) names.emplace_back(e.model_family);
  for (const std::string& name : names) {
    core::NativeModelManifest m;
    m.model_family = name;
    const FamilyFacts facts = FamilyFacts::resolve(name);
    const bool registered = core::registered_traits(name) != nullptr;
    for (const bool na_active : {false, true}) {
      SCOPED_TRACE(name + (na_active ? " with accelerator" : ""));
      const std::uint64_t before = core::family_lookup_count();
      const MetalBufferCaps given = decide_metal_buffer_caps(m, facts, true, na_active, false, false);
      if (registered) EXPECT_EQ(core::family_lookup_count() - before, 0u);
      const MetalBufferCaps searched = decide_metal_buffer_caps(m, true, na_active, false, false);
      EXPECT_EQ(given.raised, searched.raised);
      EXPECT_EQ(given.mb_applied, searched.mb_applied);
    }
  }
}

}  // namespace
}  // namespace zo::model::testing
