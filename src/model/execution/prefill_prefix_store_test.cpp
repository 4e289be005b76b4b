// Prompt-prefix stores through the engine: the prefill that yields the first token stores the
// prompt in its own step, and the next request with the prompt restores it whichever way the
// first request ended.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/mutex.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/generation_ops.h"
#include "model/execution/prefix_store.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;
using testing::summed;
using testing::toy_forward;
using testing::toy_greedy;

constexpr std::uint32_t kToyVocab = 1000;
constexpr std::uint32_t kBlock = 16;

std::uint32_t dense_entries(const ExecutionModel& model) {
  SharedDensePrefixCache& dense = *model.prefix_caches->store.dense;
  base::MutexLock lock(dense.mu);
  return dense.cache.entries_u32();
}

// A request state whose cache holds `prompt`.
RequestState prefilled_state(const ExecutionModel& model, const std::vector<std::uint32_t>& prompt) {
  RequestState state(MlxKVCache(model.layer_count), SamplingRng::from_state(1, false));
  chunked_prefill_cache_only(model, prompt, state.cache, kBlock, 0, false);
  state.prompt_prefix_tokens = prompt;
  return state;
}

// The prefill that yields the first token stores the prompt's snapshots in its own step and
// publishes their counts there; decode steps whose route telemetry is switched off publish no
// prefix-cache keys, and the next request with the prompt restores it.
TEST(PrefillPrefixStore, ThePrefillStepCarriesTheStoreAndQuietDecodeStepsNone) {
  // The switch is read once per process: fresh cells read it under the override, and again
  // without it afterwards.
  const fastpath::FreshSwitchCellsForTesting after;
  base::ScopedEnvOverride quiet("ZO_MLX_SKIP_DECODE_ROUTE_TELEMETRY", "1");
  const fastpath::FreshSwitchCellsForTesting before;
  const std::vector<std::uint32_t> prompt = prompt_of(65, 3);
  ExecutionFixture f(toy_forward(kToyVocab));
  ASSERT_TRUE(f.core.submit(f.submission(1, prompt, 6)).ok());
  f.run_to_completion(256);
  ASSERT_GE(f.outcomes.size(), 2u);
  const std::uint32_t first_stores = testing::decision_value(f.outcomes[0], "zo_mlx_prefix_cache_stores");
  EXPECT_GE(first_stores, 1u);
  EXPECT_NE(first_stores, UINT32_MAX);
  for (std::size_t i = 1; i < f.outcomes.size(); ++i) {
    for (const core::RouteDecision& d : f.outcomes[i].crossover_decisions) {
      EXPECT_NE(d.name.rfind("zo_mlx_prefix_cache_", 0), 0u) << "step " << i << " wrote " << d.name;
    }
  }
  const std::size_t before_second = f.outcomes.size();
  ASSERT_TRUE(f.core.submit(f.submission(2, prompt, 6)).ok());
  f.run_to_completion(256);
  ASSERT_GT(f.outcomes.size(), before_second);
  const core::RouteMetadata& prefill = f.outcomes[before_second];
  EXPECT_EQ(testing::decision_value(prefill, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_stores"),
            first_stores + testing::decision_value(prefill, "zo_mlx_prefix_cache_stores"));
}

TEST(PrefillPrefixStore, NextRequestRestoresThePromptWhicheverWayTheFirstEnded) {
  struct Case {
    const char* what;
    std::uint32_t max_out;
    bool cancel_after_first;  // the client goes away once the first token is out
  };
  const std::vector<std::uint32_t> prompt = prompt_of(65, 3);
  // What the store at the prefill counts for this prompt.
  MlxPrefixCacheTelemetry immediate;
  {
    ExecutionFixture f(toy_forward(kToyVocab));
    const ExecutionModel& model = f.runner->model();
    RequestState state = prefilled_state(model, prompt);
    PrefixStoreRequest req;
    req.model_id = "test";
    req.block_size = kBlock;
    req.completes_prompt = true;
    immediate = store_prompt_prefix_snapshots(model, state, req);
  }
  ASSERT_GE(immediate.stores, 1u);
  for (const Case& c : std::vector<Case>{
           {"ends at its first token", 1, false},
           {"decodes on", 6, false},
           {"cancelled after its first token", 6, true},
       }) {
    ExecutionFixture f(toy_forward(kToyVocab));
    const auto want = toy_greedy(prompt, 6, kToyVocab, f.runner->model().terminal_tokens);
    ASSERT_TRUE(f.core.submit(f.submission(1, prompt, c.max_out)).ok());
    auto first = f.core.step(256, false);
    ASSERT_TRUE(first.ok()) << c.what;
    ASSERT_TRUE(first.value().runner_output.has_value());
    f.outcomes.push_back(first.value().runner_output->route_metadata);
    ASSERT_EQ(f.snapshot(1).output_tokens.size(), 1u) << c.what << ": the whole prompt in one step";
    // The step that yields the first token has stored the prompt.
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_stores"), immediate.stores) << c.what;
    EXPECT_EQ(dense_entries(f.runner->model()), immediate.entries) << c.what;
    if (c.cancel_after_first) {
      ASSERT_TRUE(f.core.cancel(core::RequestId{1}).ok()) << c.what;
    }
    f.run_to_completion(256);
    if (c.max_out > 1 && !c.cancel_after_first) {
      EXPECT_EQ(f.snapshot(1).output_tokens, want) << c.what;
    }

    ASSERT_TRUE(f.core.submit(f.submission(2, prompt, 6)).ok());
    const std::size_t before_second = f.outcomes.size();
    f.run_to_completion(256);
    EXPECT_EQ(f.snapshot(2).output_tokens, want) << c.what;
    const std::vector<core::RouteMetadata> second(f.outcomes.begin() + static_cast<std::ptrdiff_t>(before_second),
                                                  f.outcomes.end());
    EXPECT_EQ(summed(second, "zo_mlx_prefix_cache_hits"), 1u) << c.what;
    EXPECT_EQ(summed(second, "zo_mlx_prefix_cache_reused_tokens"), 64u) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_stores"), immediate.stores) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_evictions"), immediate.evictions) << c.what;
    EXPECT_EQ(summed(f.outcomes, "zo_mlx_prefix_cache_blocked"), immediate.blocked) << c.what;
  }
}

}  // namespace
}  // namespace zo::model
