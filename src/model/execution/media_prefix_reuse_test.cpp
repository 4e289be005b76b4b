// Prefix caches and prompts with media (ZO_MLX_MULTIMODAL_PREFIX_REUSE) on a Qwen3-VL pack: a
// media prefill stores its prompt's snapshots under the media key and computes its whole prompt
// with the media afresh, so every request produces exactly the tokens of a run without the
// caches; a text prompt with the same tokens never meets a media prompt's snapshots, nor the
// other way round.
#include <gtest/gtest.h>

#include <random>

#include "base/env.h"
#include "model/execution/execution_test_util.h"
#include "model/fastpath/switch_cell.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::summed;

// A 16 x 24 pixel picture in the pack's 4-pixel patches, merged 2 x 2: 6 soft tokens from `at`.
core::Qwen3VlImageRuntimeInput picture(std::uint64_t at, std::uint32_t seed) {
  core::Qwen3VlImageRuntimeInput r;
  r.placeholder_index = at;
  r.height = 16;
  r.width = 24;
  r.patch_size = 4;
  r.spatial_merge_size = 2;
  r.soft_token_count = 6;
  r.num_patches = 24;
  r.patch_dim = 3 * 2 * 4 * 4;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  r.patches.resize(std::size_t{r.num_patches} * r.patch_dim);
  for (float& x : r.patches) x = d(rng);
  return r;
}

// `n` prompt tokens with the picture's pad tokens at [at, at + 6).
std::vector<std::uint32_t> prompt_with_picture(std::size_t n, std::uint64_t at) {
  std::vector<std::uint32_t> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = i >= at && i < at + 6 ? tools::kTestPackBaseVocab + 7 : static_cast<std::uint32_t>((i * 37 + 11) % 200 + 1);
  }
  return p;
}

struct MediaRun {
  std::vector<std::uint32_t> tokens;
  std::uint32_t reused = 0;  // prompt tokens restored from the prefix caches
  std::uint32_t hits = 0;
  std::uint32_t restore_notes = 0;  // misses and warmed tokens of the restore
};

MediaRun run_with_picture(ExecutionFixture& f, std::uint64_t id, const std::vector<std::uint32_t>& prompt,
                          const core::Qwen3VlImageRuntimeInput& image) {
  core::RequestSubmission sub = f.submission(id, prompt, 6);
  sub.sampling.ignore_eos = true;
  sub.multimodal_inputs.qwen3_vl = core::Qwen3VlRuntimeInputs{{image}};
  f.outcomes.clear();
  EXPECT_TRUE(f.core.submit(sub).ok());
  f.run_to_completion(256);
  return {f.snapshot(id).output_tokens, summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"),
          summed(f.outcomes, "zo_mlx_prefix_cache_hits"),
          summed(f.outcomes, "zo_mlx_prefix_cache_misses") + summed(f.outcomes, "zo_mlx_prefix_cache_warmup_tokens")};
}

TEST(MediaPrefixReuse, MediaPromptsGiveTheTokensOfAnUncachedRun) {
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Qwen3;
  pack.layers = 2;
  pack.vision = tools::TestPackVision::Qwen3Vl;

  struct Case {
    const char* what;
    std::vector<std::uint32_t> first;   // the prompt stored first
    std::vector<std::uint32_t> second;  // the prompt served next
    std::uint64_t at;                   // where the picture's soft tokens begin in both
    std::uint32_t second_seed;          // the second's picture (1: the first one's)
  };
  const std::vector<std::uint32_t> base = prompt_with_picture(40, 4);
  std::vector<std::uint32_t> longer = base;
  for (std::uint32_t t = 0; t < 21; ++t) longer.push_back(150 + t);
  const std::vector<Case> cases = {
      {"same prompt, same picture", base, base, 4, 1},
      {"a longer conversation with the same picture", base, longer, 4, 1},
      {"a prompt of whole blocks", prompt_with_picture(32, 4), prompt_with_picture(32, 4), 4, 1},
      {"another picture", base, base, 4, 2},
      {"a picture that crosses the only stored block", prompt_with_picture(24, 12), prompt_with_picture(24, 12), 12, 1},
  };

  // Reference tokens with the caches off (the switch unset). One engine serves every case in
  // turn, so later prompts find earlier prompts' blocks in the engine core (the 32-token prompt
  // is the 40-token one's first two blocks): a request with media still computes its whole
  // prompt with the picture.
  std::vector<std::vector<std::uint32_t>> uncached;
  ExecutionFixture off(std::nullopt, {16, 256, 0}, pack);
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    const MediaRun run = run_with_picture(off, id++, c.second, picture(c.at, c.second_seed));
    EXPECT_EQ(run.reused, 0u) << c.what;
    // With media prefix reuse off a media prefill runs no restore at all.
    EXPECT_EQ(run.hits + run.restore_notes, 0u) << c.what;
    EXPECT_EQ(run.tokens.size(), 6u) << c.what;
    uncached.push_back(run.tokens);
  }

  // The switch takes the words of every on/off switch, white space around them ignored. It is
  // read once per process, so the cells are read again under the override and after it.
  struct RereadSwitches {
    RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
    ~RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
  };
  base::ScopedEnvOverride reuse("ZO_MLX_MULTIMODAL_PREFIX_REUSE", "on ");
  RereadSwitches reread;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    const MediaRun stored = run_with_picture(f, 1, c.first, picture(c.at, 1));
    EXPECT_EQ(stored.reused, 0u) << c.what;
    if (c.first == c.second && c.second_seed == 1) {
      EXPECT_EQ(stored.tokens, uncached[i]) << c.what;
    }
    const MediaRun served = run_with_picture(f, 2, c.second, picture(c.at, c.second_seed));
    EXPECT_EQ(served.tokens, uncached[i]) << c.what;
  }
}

// The same patch values under the same prompt tokens, but spliced at another position or read
// as another grid, are other media: the request meets none of the stored snapshots and gives the
// tokens of an uncached run of itself.
TEST(MediaPrefixReuse, SameValuesPlacedOrShapedOtherwiseNeverShareAPrefix) {
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Qwen3;
  pack.layers = 2;
  pack.vision = tools::TestPackVision::Qwen3Vl;

  // Ten pad tokens at [4, 14): room for the 6-token picture at 4 or at 8.
  std::vector<std::uint32_t> prompt = prompt_with_picture(40, 4);
  for (std::size_t i = 10; i < 14; ++i) prompt[i] = prompt[4];
  const core::Qwen3VlImageRuntimeInput stored = picture(4, 1);
  core::Qwen3VlImageRuntimeInput moved = stored;
  moved.placeholder_index = 8;
  core::Qwen3VlImageRuntimeInput turned = stored;  // the same 24 patches as a 6 x 4 grid
  std::swap(turned.height, turned.width);
  struct Case {
    const char* what;
    core::Qwen3VlImageRuntimeInput second;
  };
  const std::vector<Case> cases = {{"the picture spliced four tokens later", moved},
                                   {"the picture read as a 24 x 16 grid", turned}};

  std::vector<std::vector<std::uint32_t>> uncached;
  {
    ExecutionFixture off(std::nullopt, {16, 256, 0}, pack);
    std::uint64_t id = 1;
    for (const Case& c : cases) uncached.push_back(run_with_picture(off, id++, prompt, c.second).tokens);
  }
  struct RereadSwitches {
    RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
    ~RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
  };
  base::ScopedEnvOverride reuse("ZO_MLX_MULTIMODAL_PREFIX_REUSE", "1");
  RereadSwitches reread;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    EXPECT_EQ(run_with_picture(f, 1, prompt, stored).reused, 0u) << c.what;
    const MediaRun served = run_with_picture(f, 2, prompt, c.second);
    EXPECT_EQ(served.reused, 0u) << c.what;
    EXPECT_EQ(served.hits, 0u) << c.what;
    EXPECT_EQ(served.tokens, uncached[i]) << c.what;
  }
}

// A prompt without media whose tokens equal those of an earlier prompt with a picture holds
// text embeddings where the earlier one held the picture: it must not take the earlier prompt's
// blocks, with or without the media caches.
TEST(MediaPrefixReuse, TextPromptNeverTakesTheBlocksOfAPromptWithMedia) {
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Qwen3;
  pack.layers = 2;
  pack.vision = tools::TestPackVision::Qwen3Vl;
  const std::vector<std::uint32_t> prompt = prompt_with_picture(40, 4);
  auto text_run = [&](ExecutionFixture& f, std::uint64_t id) {
    core::RequestSubmission sub = f.submission(id, prompt, 6);
    sub.sampling.ignore_eos = true;
    f.outcomes.clear();
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(256);
    return MediaRun{f.snapshot(id).output_tokens, summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"),
                    summed(f.outcomes, "zo_mlx_prefix_cache_hits")};
  };
  std::vector<std::uint32_t> alone;
  {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    alone = text_run(f, 1).tokens;
  }
  for (const char* reuse : {"0", "1"}) {
    struct RereadSwitches {
      RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
      ~RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
    };
    base::ScopedEnvOverride env("ZO_MLX_MULTIMODAL_PREFIX_REUSE", reuse);
    RereadSwitches reread;
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    run_with_picture(f, 1, prompt, picture(4, 1));
    const MediaRun after = text_run(f, 2);
    EXPECT_EQ(after.reused, 0u) << reuse;
    EXPECT_EQ(after.tokens, alone) << reuse;
    // And a picture after the text prompt restores nothing of it either.
    const MediaRun again = run_with_picture(f, 3, prompt, picture(4, 1));
    EXPECT_EQ(again.reused, 0u) << reuse;
    EXPECT_EQ(again.hits, 0u) << reuse;
  }
}

}  // namespace
}  // namespace zo::model
