// Prefix restore and store through the engine core: a request whose prompt starts with a prefix
// an earlier request stored is served from the dense or native cache, prefills only the rest,
// and produces exactly the tokens of an uncached run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/generation_ops.h"
#include "model/execution/prefix_restore.h"
#include "model/execution/prefix_store.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/fastpath/switch_cell.h"
#include "model/prefix_cache/disk_io.h"
#include "model/prefix_cache/prefix_demotion.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;
using testing::summed;
using testing::toy_forward;
using testing::toy_greedy;

constexpr std::uint32_t kPrefixToyVocab = 1000;

// The toy model with every layer of the cache filled (the toy forward itself fills layer 0 only):
// a real model's cache, which re-paging into the pool requires.
ChunkForwardFn all_layers_toy_forward() {
  ChunkForwardFn inner = toy_forward(kPrefixToyVocab);
  return [inner](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                 ForwardLogitsMode mode) -> mlx_sys::MlxArray {
    mlx_sys::MlxArray out = inner(tokens, cache, offset, mode);
    std::vector<float> vals(tokens.begin(), tokens.end());
    mlx_sys::MlxArray k =
        mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(vals), {1, 1, static_cast<int32_t>(vals.size()), 1});
    for (std::size_t il = 1; il < cache.layer_count(); ++il)
      (void)cache.append_with_retained_window(il, k, k, false, 0);
    return out;
  };
}

// Runs `prompt` as request `id` to completion and returns its output tokens.
std::vector<std::uint32_t> run_prefix_prompt(ExecutionFixture& f, std::uint64_t id,
                                             const std::vector<std::uint32_t>& prompt, std::uint32_t max_out,
                                             std::uint32_t budget) {
  EXPECT_TRUE(f.core.submit(f.submission(id, prompt, max_out)).ok());
  f.run_to_completion(budget);
  return f.snapshot(id).output_tokens;
}

TEST(PrefixCacheExecution, SecondRequestRestoresTheDensePrefix) {
  struct Case {
    const char* what;
    bool core_reuse;       // the engine core shares the first request's prompt blocks
    std::uint32_t budget;  // per-step token budget
  };
  for (const Case& c : std::vector<Case>{{"core claim", true, 64}, {"probe of the whole prompt", false, 256}}) {
    ExecutionFixture f(toy_forward(kPrefixToyVocab));
    f.core.prefix_reuse_enabled = c.core_reuse;
    const std::vector<std::uint32_t> prompt = prompt_of(65, 3);
    const auto want = toy_greedy(prompt, 6, kPrefixToyVocab, f.runner->model().terminal_tokens);
    EXPECT_EQ(run_prefix_prompt(f, 1, prompt, 6, c.budget), want) << c.what;
    EXPECT_GE(summed(f.outcomes, "zo_mlx_prefix_cache_stores"), 1u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 0u) << c.what;
    f.outcomes.clear();
    EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 6, c.budget), want) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 64u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_restore_source"), 2u) << c.what;
  }
}

// A prompt of whole blocks shared in full: the engine core claims all of it and schedules the
// second request's decode at once. Without a first token the runner may use (sampling that is
// greedy but not declared deterministic), the claim is rebuilt by the warm-up, which samples the
// first token, instead of decoding the prompt's last token a second time on the restored cache.
TEST(PrefixCacheExecution, WholePromptClaimWithoutAStoredFirstTokenIsRebuilt) {
  for (const bool deterministic : {false, true}) {
    ExecutionFixture f(toy_forward(kPrefixToyVocab));
    const std::vector<std::uint32_t> prompt = prompt_of(64, 5);
    const auto want = toy_greedy(prompt, 6, kPrefixToyVocab, f.runner->model().terminal_tokens);
    for (std::uint64_t id : {1, 2}) {
      f.outcomes.clear();
      auto sub = f.submission(id, prompt, 6);
      sub.sampling.deterministic = deterministic;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(64);
      EXPECT_EQ(f.snapshot(id).output_tokens, want) << "request " << id << " deterministic " << deterministic;
    }
    // The second request: a hit with its stored first token, or the warm-up of the claim.
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), deterministic ? 1u : 0u);
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_warmup_tokens"), deterministic ? 0u : 64u);
  }
}

// A request that asks for log-probabilities gets one for its first token however its prompt is
// found again: rebuilt by the warm-up of the engine core's claim with the prefix cache off, or
// restored from the dense or native cache in whole or in part. Its sampling is deterministic, so
// a stored first token would be usable; it carries no log-probability, so the first token is
// computed from the prompt's logits instead. The second request's values are the bits of the
// first's, which prefilled from an empty cache with the same arithmetic.
TEST(PrefixCacheExecution, FirstTokenCarriesItsLogProbabilityOnEveryReusePath) {
  struct Case {
    const char* what;
    bool cache_on;
    bool native;             // the shared block pool and its native snapshots
    bool core_reuse;         // the engine core's block index shares the first request's prompt blocks
    std::size_t prompt_len;  // 64: four whole blocks, shared in full; 70: a tail to prefill
    std::uint32_t budget;
  };
  constexpr std::uint32_t kOut = 5;
  // One case per call, so that a case that fails leaves the others to run.
  auto check = [](const Case& c) {
    std::optional<base::ScopedEnvOverride> off, pool, sharing;
    if (!c.cache_on) off.emplace("ZO_MLX_PREFIX_CACHE_MAX_BYTES", "0");
    if (c.native) {
      pool.emplace("ZO_MLX_FA_KV_BLOCK_POOL", "1");
      sharing.emplace("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
    }
    fastpath::reset_switch_cells_for_testing();  // the paging switches are read once per process
    ExecutionFixture f(c.native ? all_layers_toy_forward() : toy_forward(kPrefixToyVocab));
    off.reset();
    if (c.native) ASSERT_TRUE(f.runner->model().prefix_caches->native_eligible) << c.what;
    f.core.prefix_reuse_enabled = c.core_reuse;
    const std::vector<std::uint32_t> prompt = prompt_of(c.prompt_len, 6);
    const auto want = toy_greedy(prompt, kOut, kPrefixToyVocab, f.runner->model().terminal_tokens);
    std::vector<std::optional<float>> logprobs[2];
    for (std::uint64_t id : {1, 2}) {
      f.outcomes.clear();
      auto sub = f.submission(id, prompt, kOut);
      sub.sampling.deterministic = true;
      sub.sampling.logprobs = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(c.budget);
      EXPECT_EQ(f.snapshot(id).output_tokens, want) << c.what << ", request " << id;
      logprobs[id - 1] = f.snapshot(id).output_token_logprobs;
    }
    // The second request did find its prompt again.
    EXPECT_GT(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens") +
                  summed(f.outcomes, "zo_mlx_prefix_cache_warmup_tokens"),
              0u)
        << c.what;
    ASSERT_EQ(logprobs[0].size(), want.size()) << c.what;
    ASSERT_EQ(logprobs[1].size(), want.size()) << c.what;
    std::vector<std::uint32_t> history = prompt;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(logprobs[0][i].has_value()) << c.what << ", first request, token " << i;
      EXPECT_NEAR(*logprobs[0][i], testing::toy_logprob(history, kPrefixToyVocab, want[i]), 1e-4)
          << c.what << ", token " << i;
      history.push_back(want[i]);
      ASSERT_TRUE(logprobs[1][i].has_value()) << c.what << ", second request, token " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*logprobs[1][i]), std::bit_cast<std::uint32_t>(*logprobs[0][i]))
          << c.what << ", token " << i << ": " << *logprobs[1][i] << " against " << *logprobs[0][i];
    }
  };
  for (const Case& c : std::vector<Case>{
           {"cache off, block index claims the whole prompt", false, false, true, 64, 64},
           {"cache off, block index claims part of the prompt", false, false, true, 70, 64},
           {"dense cache, whole-prompt claim", true, false, true, 64, 64},
           {"dense cache, whole-prompt probe", true, false, false, 64, 256},
           {"dense cache, partial hit", true, false, true, 70, 64},
           {"native cache, whole-prompt probe", true, true, false, 64, 256},
       }) {
    check(c);
  }
}

// The engine core claims every whole block of a shared prompt. When the restorable length,
// cut to the warm prefill chunk, falls short of that claim, nothing is restored: the whole
// claim is counted as warm-up and computed again from an empty cache, and the output is the
// uncached run's. A claim on a chunk boundary is restored whole.
TEST(PrefixCacheExecution, ClaimRestoredOnlyWhenItsChunkAlignedLengthCoversIt) {
  ExecutionFixture f(toy_forward(kPrefixToyVocab), {8, 256, 0}, {}, testing::chunked_options(16));
  ASSERT_EQ(f.runner->model().warm_prefill_chunk, 16u);
  ASSERT_TRUE(f.core.prefix_reuse_enabled);
  struct Case {
    std::size_t prompt_len;
    std::uint32_t seed;
    std::uint64_t hits, reused, warmup;
  };
  // 44 tokens: a claim of 40 (five blocks of 8), four left; 40 cut to chunks of 16 is 32 < 40.
  // 11 tokens: a claim of 8, cut to 0. 33 tokens: a claim of 32, two whole chunks.
  const std::vector<Case> cases = {{44, 7, 0, 0, 40}, {11, 11, 0, 0, 8}, {33, 5, 1, 32, 0}};
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> prompt = prompt_of(c.prompt_len, c.seed);
    const auto want = toy_greedy(prompt, 5, kPrefixToyVocab, f.runner->model().terminal_tokens);
    EXPECT_EQ(run_prefix_prompt(f, id++, prompt, 5, 256), want) << c.prompt_len;
    f.outcomes.clear();
    EXPECT_EQ(run_prefix_prompt(f, id++, prompt, 5, 256), want) << c.prompt_len;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), c.hits) << c.prompt_len;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), c.reused) << c.prompt_len;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_warmup_tokens"), c.warmup) << c.prompt_len;
  }
}

TEST(PrefixCacheExecution, SharedBeginningIsRestoredAtTheLongestStoredBlock) {
  ExecutionFixture f(toy_forward(kPrefixToyVocab), {16, 256, 0}, {}, testing::chunked_options(16));
  f.core.prefix_reuse_enabled = false;
  const std::vector<std::uint32_t> first = prompt_of(70, 1);
  std::vector<std::uint32_t> second(first.begin(), first.begin() + 50);
  for (std::uint32_t i = 0; i < 20; ++i) second.push_back(900 + i);
  (void)run_prefix_prompt(f, 1, first, 3, 256);
  f.outcomes.clear();
  const auto want = toy_greedy(second, 5, kPrefixToyVocab, f.runner->model().terminal_tokens);
  EXPECT_EQ(run_prefix_prompt(f, 2, second, 5, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 48u);
}

// With one-token prefill chunks every length is a chunk boundary: a stored prefix of an odd
// number of tokens (5-token blocks) is restored whole, and the output is the uncached run's.
TEST(PrefixCacheExecution, OneTokenChunksRestoreAStoredPrefixOfAnyLength) {
  ExecutionFixture f(toy_forward(kPrefixToyVocab), {5, 256, 0}, {}, testing::chunked_options(1));
  ASSERT_EQ(f.runner->model().warm_prefill_chunk, 1u);
  f.core.prefix_reuse_enabled = false;
  const std::vector<std::uint32_t> first = prompt_of(23, 6);
  std::vector<std::uint32_t> second(first.begin(), first.begin() + 15);
  for (std::uint32_t i = 0; i < 8; ++i) second.push_back(900 + i);
  (void)run_prefix_prompt(f, 1, first, 3, 256);
  f.outcomes.clear();
  const auto want = toy_greedy(second, 4, kPrefixToyVocab, f.runner->model().terminal_tokens);
  EXPECT_EQ(run_prefix_prompt(f, 2, second, 4, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_misses"), 0u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 15u);
}

TEST(PrefixCacheExecution, ZeroBudgetSwitchesRestoreAndStoreOff) {
  ::setenv("ZO_MLX_PREFIX_CACHE_MAX_BYTES", "0", 1);
  ExecutionFixture f(toy_forward(kPrefixToyVocab));
  ::unsetenv("ZO_MLX_PREFIX_CACHE_MAX_BYTES");
  f.core.prefix_reuse_enabled = false;
  const std::vector<std::uint32_t> prompt = prompt_of(40, 2);
  const auto want = toy_greedy(prompt, 4, kPrefixToyVocab, f.runner->model().terminal_tokens);
  EXPECT_EQ(run_prefix_prompt(f, 1, prompt, 4, 256), want);
  EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 4, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_stores"), 0u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 0u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_blocked_policy_disabled"), 2u);  // one store per request
}

TEST(PrefixCacheExecution, NativeSnapshotsShareThePoolAndDemoteToDense) {
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  fastpath::reset_switch_cells_for_testing();
  ExecutionFixture f(all_layers_toy_forward());
  ASSERT_TRUE(f.runner->model().prefix_caches->native_eligible);
  f.core.prefix_reuse_enabled = false;
  const std::vector<std::uint32_t> prompt = prompt_of(65, 4);
  const auto want = toy_greedy(prompt, 5, kPrefixToyVocab, f.runner->model().terminal_tokens);
  EXPECT_EQ(run_prefix_prompt(f, 1, prompt, 5, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_native_stores"), 1u);
  f.outcomes.clear();
  EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 5, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_native_hits"), 1u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 64u);

  // A snapshot leaving the native cache is demoted into a dense cache: into a fresh one it is
  // stored with its first token; the runner's own dense cache already holds the same prefix.
  RunnerPrefixCaches& caches = *f.runner->model().prefix_caches;
  std::optional<std::pair<PrefixKeyPtr, NativeSnapshotPtr>> lru;
  {
    base::MutexLock lock(caches.native_mu);
    lru = caches.native.take_lru();
  }
  ASSERT_TRUE(lru.has_value());
  SharedDensePrefixCache fresh(DensePrefixCacheBudgets{});
  MlxPrefixCacheTelemetry t;
  demote_native_prefix_snapshot(fresh, *lru->first, lru->second, t);
  EXPECT_EQ(t.demotions, 1u);
  EXPECT_GT(t.demoted_bytes, 64u * 4);
  {
    base::MutexLock lock(fresh.mu);
    EXPECT_EQ(fresh.cache.len(), 1u);
  }
  demote_native_prefix_snapshot(*caches.store.dense, *lru->first, std::move(lru->second), t);
  EXPECT_EQ(t.demotions, 1u);
  EXPECT_EQ(t.demotion_skips, 1u);
  f.outcomes.clear();
  EXPECT_EQ(run_prefix_prompt(f, 3, prompt, 5, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_native_hits"), 0u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 64u);
}

TEST(PrefixCacheExecution, DemotionSwitchOffSkips) {
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  fastpath::reset_switch_cells_for_testing();
  ExecutionFixture f(toy_forward(kPrefixToyVocab));
  f.core.prefix_reuse_enabled = false;
  (void)run_prefix_prompt(f, 1, prompt_of(33, 5), 2, 256);
  RunnerPrefixCaches& caches = *f.runner->model().prefix_caches;
  std::optional<std::pair<PrefixKeyPtr, NativeSnapshotPtr>> lru;
  {
    base::MutexLock lock(caches.native_mu);
    lru = caches.native.take_lru();
  }
  ASSERT_TRUE(lru.has_value());
  MlxPrefixCacheTelemetry t;
  {
    base::ScopedEnvOverride off("ZO_MLX_PREFIX_DEMOTE_ON_EVICT", "0");
    demote_native_prefix_snapshot(*caches.store.dense, *lru->first, lru->second, t);
  }
  EXPECT_EQ(t.demotion_skips, 1u);
  EXPECT_EQ(t.demotions, 0u);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// The generated model's own forward: the restored request prefills only the last token and its
// greedy output equals the uncached run's.
TEST(PrefixCacheExecution, RealModelGreedyOutputMatchesTheUncachedRun) {
  for (bool core_reuse : {true, false}) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, {}, testing::chunked_options(32));
    f.core.prefix_reuse_enabled = core_reuse;
    const std::vector<std::uint32_t> prompt = prompt_of(65, 9);
    const std::uint32_t budget = core_reuse ? 64 : 256;
    const auto uncached = run_prefix_prompt(f, 1, prompt, 8, budget);
    ASSERT_EQ(uncached.size(), 8u);
    f.outcomes.clear();
    EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 8, budget), uncached) << core_reuse;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 64u) << core_reuse;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u) << core_reuse;
  }
}

// A request of a model with recurrent state (Deraz Ariz, the hybrid gated-delta family) whose
// prompt starts with a prefix an earlier request stored restores that state at the prefix's
// block boundary and gives the greedy tokens of a cold run: for a prompt that ends on a block
// boundary and for one that does not (its boundary state is taken on the way through the
// prefill), with and without the core's claim. The whole prompt is one prefill item: a boundary
// checkpoint is taken only inside an item.
TEST(PrefixCacheExecution, RecurrentStatePrefixRestoreMatchesAColdRun) {
  struct Case {
    const char* what;
    tools::TestPackOptions pack;
    std::size_t prompt_len;
    bool core_reuse;
  };
  for (const Case& c :
       std::vector<Case>{{"Deraz Ariz, aligned prompt, probe", testing::deraz_ariz_f32_pack(), 64, false},
                         {"Deraz Ariz, unaligned prompt, probe", testing::deraz_ariz_f32_pack(), 70, false},
                         {"Deraz Ariz, unaligned prompt, core claim", testing::deraz_ariz_f32_pack(), 70, true},
                         {"hybrid, unaligned prompt, probe", testing::hybrid_f32_pack(), 70, false},
                         // Its layers follow the mixer pattern, not the full-attention interval:
                         // the attention and MLP layers hold no recurrent state.
                         {"Nemotron H, unaligned prompt, probe", testing::nemotron_h_f32_pack(), 70, false}}) {
    const std::vector<std::uint32_t> prompt = prompt_of(c.prompt_len, 17);
    std::vector<std::uint32_t> cold;
    {
      std::optional<base::ScopedEnvOverride> off(std::in_place, "ZO_MLX_PREFIX_CACHE_MAX_BYTES", "0");
      ExecutionFixture f(std::nullopt, {16, 256, 0}, c.pack, testing::chunked_options(16));
      off.reset();
      f.core.prefix_reuse_enabled = false;
      cold = run_prefix_prompt(f, 1, prompt, 12, 256);
      ASSERT_GE(cold.size(), 4u) << c.what;
    }
    ExecutionFixture f(std::nullopt, {16, 256, 0}, c.pack, testing::chunked_options(16));
    f.core.prefix_reuse_enabled = c.core_reuse;
    EXPECT_EQ(run_prefix_prompt(f, 1, prompt, 12, 256), cold) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_stores"), 1u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_blocked_trim_failure"), 0u) << c.what;
    f.outcomes.clear();
    EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 12, 256), cold) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 64u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_blocked_snapshot_incomplete"), 0u) << c.what;
  }
}

// A restored Deraz Ariz cache is checked against the serving model and bound to it: a snapshot
// another runner of the same pack wrote is taken over with this runner's binding; a cache of
// another family, a Deraz Ariz cache on another family's model and one with position offsets
// are refused.
TEST(PrefixCacheExecution, RestoredDerazArizStateIsReboundToTheModel) {
  ExecutionFixture writer(std::nullopt, {16, 256, 0}, testing::deraz_ariz_f32_pack(), testing::chunked_options(16));
  ExecutionFixture reader(std::nullopt, {16, 256, 0}, testing::deraz_ariz_f32_pack(), testing::chunked_options(16));
  const ExecutionModel& wm = writer.runner->model();
  const RunnerPrefixCaches& caches = *reader.runner->model().prefix_caches;
  const Qwen4ExpWeights* trunk = family_weights_as<Qwen4ExpModelWeights>(caches.family.get()).trunk.get();
  ASSERT_NE(trunk, nullptr);
  MlxKVCache written(wm.layer_count);
  chunked_prefill_cache_only(wm, prompt_of(32, 5), written, 16, 0, false);
  const std::vector<std::uint8_t> blob = written.serialize_to_bytes();
  auto restore = [&] {
    kv_blob::SliceSource source(blob);
    return MlxKVCache::try_deserialize_from_reader(source).value();
  };
  MlxKVCache restored = restore();
  ASSERT_NE(qwen4_exp_state(restored)->binding_id, trunk->binding_id);
  auto ok = verify_restored_prefix_snapshot(caches, restored, 32);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(qwen4_exp_state(restored)->binding_id, trunk->binding_id);
  EXPECT_EQ(qwen4_exp_state(restored)->position, 32u);

  MlxKVCache wrong_length = restore();
  EXPECT_EQ(verify_restored_prefix_snapshot(caches, wrong_length, 16).error(),
            "kv-cache payload holds 32 tokens but 16 were requested");
  MlxKVCache offset = restore();
  offset.set_position_offset(3);
  EXPECT_EQ(verify_restored_prefix_snapshot(caches, offset, 32).error(), "unsupported position offsets");
  MlxKVCache plain(wm.layer_count);
  EXPECT_EQ(verify_restored_prefix_snapshot(caches, plain, 0).error(), "snapshot family does not match the model");
  ExecutionFixture other(std::nullopt, {16, 256, 0}, testing::hybrid_f32_pack(), testing::chunked_options(16));
  const RunnerPrefixCaches& other_caches = *other.runner->model().prefix_caches;
  ASSERT_EQ(other_caches.layer_count, wm.layer_count);
  MlxKVCache foreign = restore();
  EXPECT_EQ(verify_restored_prefix_snapshot(other_caches, foreign, 32).error(),
            "snapshot family does not match the model");
}

// A restored hybrid cache must hold convolution and recurrent state in every layer the
// full-attention interval leaves out; a Nemotron H cache, whose attention and MLP layers follow
// its mixer pattern, is not judged by the interval.
TEST(PrefixCacheExecution, RestoredLinearStateIsCheckedWhereTheIntervalPlacesIt) {
  struct Case {
    const char* what;
    bool interval_layers;                 // the model's linear layers follow the interval
    std::vector<std::size_t> with_state;  // layers holding convolution and recurrent state
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"interval hybrid, every linear layer with state", true, {0, 1, 2}, std::nullopt},
      {"interval hybrid, layer 1 without state",
       true,
       {0, 2},
       "prefix snapshot layer 1 lacks its linear-attention state"},
      {"Nemotron H pattern, state in its one mixer layer", false, {0}, std::nullopt},
  };
  for (const Case& c : cases) {
    RunnerPrefixCaches caches(MlxPrefixCacheStore{}, DensePrefixCacheBudgets{});
    caches.layer_count = 4;
    caches.linear_attention = true;
    caches.full_attention_interval = 4;
    caches.interval_linear_layers = c.interval_layers;
    MlxKVCache cache(4);
    for (std::size_t il : c.with_state) {
      cache.set_linear_state(il, mlx_sys::MlxArray::from_f32_slice(std::vector<float>{0.0f, 1.0f}),
                             mlx_sys::MlxArray::from_f32_slice(std::vector<float>{2.0f, 3.0f}));
    }
    auto verified = verify_restored_prefix_snapshot(caches, cache, 0);
    if (c.error) {
      ASSERT_FALSE(verified.ok()) << c.what;
      EXPECT_EQ(verified.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(verified.ok()) << c.what << ": " << verified.error();
    }
  }
}

// Without the dense cache no boundary checkpoint is taken, and an unaligned prompt of a model
// with recurrent state counts the trim failure of the snapshot it cannot store.
TEST(PrefixCacheExecution, UnalignedRecurrentPromptWithoutCheckpointCountsATrimFailure) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, testing::deraz_ariz_f32_pack(), testing::chunked_options(16));
  f.core.prefix_reuse_enabled = false;
  const ExecutionModel& model = f.runner->model();
  RequestState state(MlxKVCache(model.layer_count), SamplingRng::from_state(1, false));
  const std::vector<std::uint32_t> prompt = prompt_of(40, 3);
  chunked_prefill_cache_only(model, prompt, state.cache, 16, 0, false);
  state.prompt_prefix_tokens = prompt;
  PrefixStoreRequest req;
  req.model_id = "test";
  req.block_size = 16;
  req.completes_prompt = true;
  MlxPrefixCacheTelemetry t = store_prompt_prefix_snapshots(model, state, req);
  EXPECT_EQ(t.blocked_trim_failure, 1u);
  EXPECT_EQ(t.stores, 0u);
  // A checkpoint at another boundary than the full-block length is no use either.
  MlxKVCache early = MlxKVCache(model.layer_count);
  chunked_prefill_cache_only(model, std::span(prompt).first(16), early, 16, 0, false);
  req.boundary_checkpoint = &early;
  t = store_prompt_prefix_snapshots(model, state, req);
  EXPECT_EQ(t.blocked_trim_failure, 1u);
  // At the full-block length it is stored.
  MlxKVCache at_full = MlxKVCache(model.layer_count);
  chunked_prefill_cache_only(model, std::span(prompt).first(32), at_full, 16, 0, false);
  req.boundary_checkpoint = &at_full;
  t = store_prompt_prefix_snapshots(model, state, req);
  EXPECT_EQ(t.blocked_trim_failure, 0u);
  EXPECT_EQ(t.stores, 1u);
  EXPECT_EQ(t.evictions, 0u);
}

// A boundary snapshot that takes the place of an older entry is stored, and its store
// reports the dense cache's totals but no eviction.
TEST(PrefixCacheExecution, BoundarySnapshotReportsNoEviction) {
  base::ScopedEnvOverride entries("ZO_MLX_PREFIX_CACHE_MAX_ENTRIES", "1");
  ExecutionFixture f(std::nullopt, {16, 256, 0}, testing::deraz_ariz_f32_pack(), testing::chunked_options(16));
  const ExecutionModel& model = f.runner->model();
  std::uint32_t evictions[2] = {};
  for (std::uint32_t salt : {3u, 4u}) {
    RequestState state(MlxKVCache(model.layer_count), SamplingRng::from_state(1, false));
    const std::vector<std::uint32_t> prompt = prompt_of(40, salt);
    chunked_prefill_cache_only(model, prompt, state.cache, 16, 0, false);
    state.prompt_prefix_tokens = prompt;
    MlxKVCache at_full = MlxKVCache(model.layer_count);
    chunked_prefill_cache_only(model, std::span(prompt).first(32), at_full, 16, 0, false);
    PrefixStoreRequest req;
    req.model_id = "test";
    req.block_size = 16;
    req.completes_prompt = true;
    req.boundary_checkpoint = &at_full;
    const MlxPrefixCacheTelemetry t = store_prompt_prefix_snapshots(model, state, req);
    EXPECT_EQ(t.stores, 1u) << salt;
    EXPECT_EQ(t.entries, 1u) << salt;
    evictions[salt - 3] = t.evictions;
  }
  EXPECT_EQ(evictions[0], 0u);
  EXPECT_EQ(evictions[1], 0u);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// Lays the pack's weight files out as a hub cache does (each a link to a blob named by its
// digest), which gives the runner an artifact fingerprint: without one the disk cache is never
// consulted. The blobs sit in a folder inside the pack's, so that they go with its temporary
// folder.
void hub_blob_layout(core::NativeModelArtifacts& art) {
  namespace fs = std::filesystem;
  const fs::path blobs = art.root_dir / "blobs";
  fs::create_directories(blobs);
  std::set<std::string> files;
  for (const auto& t : art.manifest.tensors) files.insert(t.file);
  for (const std::string& name : files) {
    const fs::path file = art.root_dir / name;
    const fs::path blob = blobs / base::sha256_hex(base::read_file(file.string()).value());
    fs::rename(file, blob);
    fs::create_symlink(blob, file);
  }
}

MlxRunnerOptions with_disk(const std::filesystem::path& dir, bool writer = true) {
  MlxRunnerOptions o = testing::chunked_options(32);
  MlxPrefixCacheStore store = MlxPrefixCacheStore::with_disk_dir(dir.string());
  EXPECT_NE(store.disk, nullptr);
  if (!writer) store.writer.reset();
  o.prefix_cache_store = std::move(store);
  return o;
}

// A runner restarted on the same cache directory restores the prefix from disk, and its greedy
// output equals the uncached run's.
TEST(PrefixCacheExecution, DiskEntryServesARestartedRunner) {
  base::TempDir dir("zo-prefix-disk");
  base::ScopedEnvOverride always("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always");
  const std::vector<std::uint32_t> prompt = prompt_of(65, 11);
  std::vector<std::uint32_t> uncached;
  {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, {}, with_disk(dir.path()), hub_blob_layout);
    f.core.prefix_reuse_enabled = false;
    uncached = run_prefix_prompt(f, 1, prompt, 8, 256);
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_admitted"), 1u);
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_reason_admitted_always"), 1u);
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_store_enqueued"), 1u);
  }  // the writer drains when the runner goes
  ExecutionFixture g(std::nullopt, {16, 256, 0}, {}, with_disk(dir.path()), hub_blob_layout);
  ASSERT_TRUE(g.runner->model().prefix_caches->artifact_fingerprint.has_value());
  g.core.prefix_reuse_enabled = false;
  EXPECT_EQ(run_prefix_prompt(g, 1, prompt, 8, 256), uncached);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_disk_hits"), 1u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_restore_source"), 3u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 64u);
  EXPECT_GT(summed(g.outcomes, "zo_mlx_prefix_cache_disk_bytes_read_kib"), 0u);
  // The restored prefix reaches the dense cache again by the store after prefill, and that
  // full-block snapshot is offered to the disk cache like any other: admission decides, not
  // whether the entry file exists.
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_disk_admitted"), 1u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_disk_store_enqueued"), 1u);
}

// Started as a child by the test below: stores the prefixes of ever new prompts on disk until
// it is killed.
TEST(PrefixCacheExecutionChild, StoreUntilKilled) {
  const auto dir = base::env_var_now("ZO_TEST_PREFIX_DISK_DIR");
  if (!dir) GTEST_SKIP();
  base::ScopedEnvOverride always("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always");
  ExecutionFixture f(std::nullopt, {16, 256, 0}, {}, with_disk(*dir), hub_blob_layout);
  f.core.prefix_reuse_enabled = false;
  for (std::uint32_t i = 0;; ++i) {
    (void)run_prefix_prompt(f, i + 1, prompt_of(65, 40 + i), 1, 256);
    std::ofstream(*dir + "/progress.tmp") << i;
    std::filesystem::rename(*dir + "/progress.tmp", *dir + "/progress");
  }
}

// A runner killed at a random moment while its writer thread stores prefixes on disk (inline
// entries, then paged ones under a tight entry budget, so that eviction and collection run as
// well): a runner restarted on the directory starts, leaves no temporary file behind, and the
// greedy output of every prompt, restored from disk or not, equals the uncached run's.
TEST(PrefixCacheExecution, KilledWriterNeverChangesARestartedRunnersOutput) {
  // The reference: every prompt prefilled in full, with the prefix caches off.
  std::optional<base::ScopedEnvOverride> no_cache;
  no_cache.emplace("ZO_MLX_PREFIX_CACHE_MAX_BYTES", "0");
  ExecutionFixture u(std::nullopt, {16, 256, 0}, {}, testing::chunked_options(32));
  no_cache.reset();
  u.core.prefix_reuse_enabled = false;
  std::uint64_t uncached_id = 0;
  std::mt19937 rng(1220);
  std::uint32_t disk_hits = 0;
  for (bool pages : {false, true}) {
    base::TempDir dir("zo-prefix-disk");
    std::map<std::string, std::string> env{{"ZO_TEST_PREFIX_DISK_DIR", dir.path().string()},
                                           {"ZO_MLX_PREFIX_CACHE_DISK_MAX_ENTRIES", "3"},
                                           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_GC_GRACE_MS", "0"},
                                           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_BYTES", "65536"}};
    if (pages) env["ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE"] = "1";
    std::vector<std::unique_ptr<base::ScopedEnvOverride>> same_policy;
    for (const auto& [name, value] : env) same_policy.push_back(std::make_unique<base::ScopedEnvOverride>(name, value));
    base::ProcessOptions o;
    o.env_set = env;
    // The killed child never removes its own pack folder: it makes it in one this test removes.
    base::TempDir child_temp_root("zo-prefix-child");
    o.env_set["TMPDIR"] = child_temp_root.path().string();
    o.stdout_mode = base::Stdio::kNull;
    auto child = base::Child::spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=PrefixCacheExecutionChild.StoreUntilKilled"},
                                    o);
    ASSERT_TRUE(child.ok());
    const std::filesystem::path progress = dir.path() / "progress";
    for (int i = 0; i < 3000 && !std::filesystem::exists(progress); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(progress));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 150));
    child.value().signal(SIGKILL);
    const std::string child_tmp = ".tmp." + std::to_string(child.value().pid());
    auto made_by_child = [&](const std::string& name) {
      const std::size_t at = name.find(child_tmp);
      return at != std::string::npos && (at + child_tmp.size() == name.size() || name[at + child_tmp.size()] == '.');
    };
    ASSERT_EQ(child.value().wait().value().signal, SIGKILL);
    const std::uint32_t last = static_cast<std::uint32_t>(std::stoul(base::read_file(progress.string()).value()));

    base::ScopedEnvOverride always("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always");
    ExecutionFixture g(std::nullopt, {16, 256, 0}, {}, with_disk(dir.path()), hub_blob_layout);
    g.core.prefix_reuse_enabled = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(made_by_child(e.path().filename().string())) << "left over: " << e.path();
    // Every prompt the child finished, the one in hand at the kill and one never stored.
    for (std::uint32_t i = 0; i <= last + 2; ++i) {
      const std::vector<std::uint32_t> prompt = prompt_of(65, 40 + i);
      const auto want = run_prefix_prompt(u, ++uncached_id, prompt, 4, 256);
      g.outcomes.clear();
      EXPECT_EQ(run_prefix_prompt(g, i + 1, prompt, 4, 256), want) << pages << " " << i;
      EXPECT_EQ(summed(u.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 0u);
      disk_hits += summed(g.outcomes, "zo_mlx_prefix_cache_disk_hits");
    }
  }
  EXPECT_GT(disk_hits, 0u) << "no prefix written before the kill was restored";
}

TEST(PrefixCacheExecution, AdaptiveAdmissionReasons) {
  base::TempDir dir("zo-prefix-disk");
  struct Case {
    const char* admission;
    const char* min_tokens;
    const char* reason_key;
  };
  for (const Case& c : std::vector<Case>{
           {"adaptive", "2048", "zo_mlx_prefix_cache_disk_reason_prefix_too_short"},
           {"adaptive", "16", "zo_mlx_prefix_cache_disk_reason_no_cost_model"},
           {"disabled", "16", "zo_mlx_prefix_cache_disk_reason_disabled"},
       }) {
    base::ScopedEnvOverride admission("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", c.admission);
    base::ScopedEnvOverride min("ZO_MLX_PREFIX_CACHE_DISK_MIN_PREFIX_TOKENS", c.min_tokens);
    ExecutionFixture f(toy_forward(kPrefixToyVocab), {16, 256, 0}, {}, with_disk(dir.path() / c.admission, false),
                       hub_blob_layout);
    f.core.prefix_reuse_enabled = false;
    // The toy forward's prefill time is tiny but not zero; without a writer there is no cost model.
    (void)run_prefix_prompt(f, 1, prompt_of(40, 6), 2, 256);
    EXPECT_EQ(summed(f.outcomes, c.reason_key), 1u) << c.admission << " " << c.min_tokens;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_admitted"), 0u);
  }
}

// Started as a child by the test below: a file-size limit makes every disk write fail while
// generation goes on with the same tokens.
TEST(PrefixCacheExecutionChild, GenerateUnderFileSizeLimit) {
  const auto dir = base::env_var_now("ZO_TEST_PREFIX_DISK_DIR");
  if (!dir) GTEST_SKIP();
  base::ScopedEnvOverride always("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always");
  ExecutionFixture f(toy_forward(kPrefixToyVocab), {16, 256, 0}, {}, with_disk(*dir, false), hub_blob_layout);
  f.core.prefix_reuse_enabled = false;
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit original {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  const struct rlimit limit { 256, original.rlim_max };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::vector<std::uint32_t> prompt = prompt_of(70, 8);
  const auto want = toy_greedy(prompt, 5, kPrefixToyVocab, f.runner->model().terminal_tokens);
  EXPECT_EQ(run_prefix_prompt(f, 1, prompt, 5, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_store_commit_failed"), 1u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_stores"), 4u);  // the memory cache still works
  EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 5, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
  std::ofstream(*dir + "/ran") << "1";
}

TEST(PrefixCacheExecution, FullDiskFailsWritesWhileGenerationGoesOn) {
  base::TempDir dir("zo-prefix-disk");
  base::ProcessOptions o;
  o.env_set["ZO_TEST_PREFIX_DISK_DIR"] = dir.path().string();
  o.stdout_mode = base::Stdio::kNull;
  auto child = base::Child::spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=PrefixCacheExecutionChild.GenerateUnderFileSizeLimit"},
                                  o);
  ASSERT_TRUE(child.ok());
  auto status = child.value().wait_with_timeout(std::chrono::seconds(120));
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().status.success()) << status.value().status.text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ran"));
}

// A file system with no room left (every write of the disk cache refused with ENOSPC): each
// prompt's disk store is attempted, fails and is counted on its own; the next prompt is still
// admitted to the disk and tries again, and generation is unchanged.
TEST(PrefixCacheExecution, FullFileSystemFailsEachDiskStoreOnItsOwn) {
  base::TempDir dir("zo-prefix-disk");
  base::ScopedEnvOverride always("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always");
  ExecutionFixture f(toy_forward(kPrefixToyVocab), {16, 256, 0}, {}, with_disk(dir.path(), false), hub_blob_layout);
  f.core.prefix_reuse_enabled = false;
  std::atomic<int> writes{0};
  set_disk_write_fault_for_testing([&writes](int, std::size_t) {
    writes.fetch_add(1);
    return ENOSPC;
  });
  struct ClearFault {
    ~ClearFault() { set_disk_write_fault_for_testing({}); }
  } clear;
  const auto& terminal = f.runner->model().terminal_tokens;
  const std::vector<std::uint32_t> first = prompt_of(70, 8);
  EXPECT_EQ(run_prefix_prompt(f, 1, first, 5, 256), toy_greedy(first, 5, kPrefixToyVocab, terminal));
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_store_commit_failed"), 1u);
  EXPECT_GT(writes.load(), 0);
  const int writes_before = writes.load();
  const std::vector<std::uint32_t> second = prompt_of(70, 9);
  EXPECT_EQ(run_prefix_prompt(f, 2, second, 5, 256), toy_greedy(second, 5, kPrefixToyVocab, terminal));
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_store_commit_failed"), 2u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_reason_disabled"), 0u);
  EXPECT_GT(writes.load(), writes_before);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// A snapshot of a model that quantises one layer's KV, written by a runner without a block pool
// (here through the disk cache), is restored on a runner whose snapshots re-page into its pool,
// and the greedy output is the writer's.
TEST(PrefixCacheExecution, SnapshotOfAQuantisedModelIsRepagedIntoThePool) {
  base::TempDir dir("zo-prefix-quant");
  base::ScopedEnvOverride always("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always");
  tools::TestPackOptions pack;
  pack.head_dim = 32;
  auto quantised = [](core::NativeModelArtifacts& art) {
    art.manifest.kv_cache_quantization = core::KvCacheQuantizationManifest{{16, 8}, {32, 32}, "per_layer"};
    hub_blob_layout(art);
  };
  const std::vector<std::uint32_t> prompt = prompt_of(40, 13);
  std::vector<std::uint32_t> uncached;
  {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack, with_disk(dir.path()), quantised);
    ASSERT_FALSE(f.runner->model().prefix_caches->native_eligible);
    f.core.prefix_reuse_enabled = false;
    uncached = run_prefix_prompt(f, 1, prompt, 6, 256);
    ASSERT_EQ(uncached.size(), 6u);
    EXPECT_EQ(testing::decision_value(f.outcomes.back(), "zo_mlx_kv_quantized_layers"), 1u);
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_disk_store_enqueued"), 1u);
  }  // the writer drains when the runner goes
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  fastpath::reset_switch_cells_for_testing();
  ExecutionFixture g(std::nullopt, {16, 256, 0}, pack, with_disk(dir.path()), quantised);
  ASSERT_TRUE(g.runner->model().prefix_caches->native_eligible);
  g.core.prefix_reuse_enabled = false;
  EXPECT_EQ(run_prefix_prompt(g, 1, prompt, 6, 256), uncached);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_disk_hits"), 1u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_blocked_restore_error"), 0u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_disk_fallback_recompute"), 0u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_restore_source"), 3u);
  EXPECT_EQ(summed(g.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 32u);
}

// Pool blocks come back: a request cancelled in the middle of its prefill gives back every block
// its cache held, a request served from the native snapshots keeps none once it is done, and
// once the native cache is emptied the pool is whole again.
TEST(PrefixCacheExecution, CancelledAndRestoredRequestsKeepNoPoolBlocks) {
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  fastpath::reset_switch_cells_for_testing();
  ExecutionFixture f(all_layers_toy_forward(), {16, 256, 0}, {}, testing::chunked_options(16));
  RunnerPrefixCaches& caches = *f.runner->model().prefix_caches;
  ASSERT_TRUE(caches.native_eligible);
  f.core.prefix_reuse_enabled = false;
  const std::uint32_t free_at_start = caches.pool->snapshot().free_blocks;
  auto drain_native = [&] {
    for (;;) {
      std::optional<std::pair<PrefixKeyPtr, NativeSnapshotPtr>> lru;
      {
        base::MutexLock lock(caches.native_mu);
        lru = caches.native.take_lru();
      }
      if (!lru) return;
    }
  };
  const std::vector<std::uint32_t> prompt = prompt_of(80, 9);
  ASSERT_TRUE(f.core.submit(f.submission(1, prompt, 4)).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.core.step(16, false).ok());
  {
    base::MutexLock lock(caches.native_mu);
    EXPECT_GE(caches.native.len(), 1u);  // the finished chunks were stored as native snapshots
  }
  ASSERT_TRUE(f.core.cancel(core::RequestId{1}).ok());
  drain_native();
  EXPECT_EQ(caches.pool->snapshot().free_blocks, free_at_start);

  const auto want = toy_greedy(prompt, 4, kPrefixToyVocab, f.runner->model().terminal_tokens);
  EXPECT_EQ(run_prefix_prompt(f, 2, prompt, 4, 256), want);
  std::size_t stored = 0;
  {
    base::MutexLock lock(caches.native_mu);
    stored = caches.native.len();
  }
  const std::uint32_t free_with_snapshots = caches.pool->snapshot().free_blocks;
  // The same prompt again: restored from the native cache (sharing its blocks); it stores no
  // new snapshot and the pool ends as it was.
  f.outcomes.clear();
  EXPECT_EQ(run_prefix_prompt(f, 3, prompt, 4, 256), want);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_native_hits"), 1u);
  {
    base::MutexLock lock(caches.native_mu);
    EXPECT_EQ(caches.native.len(), stored);
  }
  EXPECT_EQ(caches.pool->snapshot().free_blocks, free_with_snapshots);
  drain_native();
  EXPECT_EQ(caches.pool->snapshot().free_blocks, free_at_start);
}

// Native snapshots hold pool blocks; a request that needs them gets them back (the snapshots are
// demoted into the dense cache) instead of failing on a pool sized by an explicit limit.
TEST(PrefixCacheExecution, NativeSnapshotsGiveTheirBlocksBackToNewRequests) {
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  base::ScopedEnvOverride cap("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", "12");
  fastpath::reset_switch_cells_for_testing();
  ExecutionFixture f(all_layers_toy_forward());
  ASSERT_TRUE(f.runner->model().prefix_caches->native_eligible);
  ASSERT_EQ(f.runner->model().layer_count, 2u);  // 65 tokens: 5 blocks per layer, 10 of 12
  f.core.prefix_reuse_enabled = false;
  for (std::uint32_t salt : {21u, 22u, 23u}) {
    const std::vector<std::uint32_t> prompt = prompt_of(65, salt);
    const auto want = toy_greedy(prompt, 3, kPrefixToyVocab, f.runner->model().terminal_tokens);
    EXPECT_EQ(run_prefix_prompt(f, salt, prompt, 3, 256), want) << salt;
  }
  EXPECT_GE(summed(f.outcomes, "zo_mlx_prefix_cache_native_evictions"), 2u);
  EXPECT_GE(summed(f.outcomes, "zo_mlx_prefix_cache_native_stores"), 3u);
}

}  // namespace
}  // namespace zo::model
