// Row-exact coalesced groups: the eligibility rule of batched decode work, the group's
// helpers, and concurrent greedy requests through the engine core that must give exactly the
// tokens each gives alone while their decode rows run as groups.
#include "model/execution/row_exact_group.h"

#include <gtest/gtest.h>

#include "base/check.h"
#include "base/env.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/ops.h"
#include "model/execution/execution_test_util.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;
using testing::summed;
using testing::toy_forward;
using testing::toy_greedy;

core::RunnerRequestContext greedy_context(std::uint32_t generated) {
  core::RunnerRequestContext c;
  c.output_len = generated;
  c.max_output_tokens = 100;
  c.greedy = true;
  return c;
}

TEST(BatchedEligibility, RuleTable) {
  struct Case {
    const char* name;
    core::RunnerRequestContext ctx;
    BatchedEligibility rule;
    bool bypass;
    bool want;
  };
  auto sampled = [](float temp, std::uint32_t top_k, float top_p, std::optional<float> min_p) {
    core::RunnerRequestContext c = greedy_context(3);
    c.greedy = false;
    c.sampling.temperature = temp;
    c.sampling.top_k = top_k;
    c.sampling.top_p = top_p;
    c.sampling.min_p = min_p;
    return c;
  };
  core::RunnerRequestContext capped = greedy_context(3);
  capped.workload_hints.max_think_tokens = 10;
  core::RunnerRequestContext reserved = greedy_context(3);
  reserved.workload_hints.answer_reserve_tokens = 4;
  core::RunnerRequestContext temp0_penalty = sampled(0.0f, 0, 1.0f, std::nullopt);
  temp0_penalty.sampling.repetition_penalty = 1.1f;
  core::RunnerRequestContext temp0_no_repeat = sampled(0.0f, 0, 1.0f, std::nullopt);
  temp0_no_repeat.sampling.no_repeat_ngram_size = 3;
  core::RunnerRequestContext nan_temp = sampled(std::nanf(""), 5, 0.5f, std::nullopt);
  const BatchedEligibility dflt{};
  const BatchedEligibility with_sampling{false, true, true};
  const BatchedEligibility sampling_no_gpu_topk{false, true, false};
  const BatchedEligibility mtp{true, false, true};
  const Case cases[] = {
      {"greedy row past its first token", greedy_context(3), dflt, false, true},
      {"first token comes from prefill", greedy_context(0), dflt, false, false},
      {"think cap", capped, dflt, false, false},
      {"answer reserve", reserved, dflt, false, false},
      {"active MTP policy, no bypass", greedy_context(3), mtp, false, false},
      {"active MTP policy, bypass", greedy_context(3), mtp, true, true},
      {"temperature 0 with top-k only", sampled(0.0f, 5, 1.0f, std::nullopt), dflt, false, true},
      {"NaN temperature counts as greedy", nan_temp, dflt, false, true},
      {"temperature 0 with a penalty", temp0_penalty, dflt, false, false},
      {"temperature 0 with a penalty, sampling on", temp0_penalty, with_sampling, false, true},
      {"temperature 0 with no-repeat n-grams", temp0_no_repeat, dflt, false, false},
      {"plain temperature", sampled(0.7f, 0, 1.0f, std::nullopt), dflt, false, false},
      {"plain temperature, sampling on", sampled(0.7f, 0, 1.0f, std::nullopt), with_sampling, false, false},
      {"temperature with min_p", sampled(0.7f, 0, 1.0f, 0.05f), dflt, false, false},
      {"temperature with min_p, sampling on", sampled(0.7f, 0, 1.0f, 0.05f), with_sampling, false, true},
      {"temperature with min_p 0 is plain", sampled(0.7f, 0, 1.0f, 0.0f), with_sampling, false, false},
      {"top-k, device top-k on", sampled(0.7f, 40, 1.0f, std::nullopt), with_sampling, false, false},
      {"top-k, device top-k off", sampled(0.7f, 40, 1.0f, std::nullopt), sampling_no_gpu_topk, false, true},
      {"top-p, device top-k off", sampled(0.7f, 0, 0.9f, std::nullopt), sampling_no_gpu_topk, false, true},
      {"top-p, sampling off", sampled(0.7f, 0, 0.9f, std::nullopt), dflt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batched_item_eligible(c.rule, 1, true, &c.ctx, c.bypass), c.want) << c.name;
  }
  const core::RunnerRequestContext g = greedy_context(3);
  EXPECT_FALSE(batched_item_eligible(dflt, 2, true, &g, false)) << "two input tokens";
  EXPECT_FALSE(batched_item_eligible(dflt, 1, false, &g, false)) << "prefill item";
  EXPECT_FALSE(batched_item_eligible(dflt, 1, true, nullptr, false)) << "no context";
}

TEST(RowExactHelpers, SharesFamiliesAndBatchedArgmax) {
  EXPECT_EQ(share_of(7, 3, 0), 3u);
  EXPECT_EQ(share_of(7, 3, 1), 2u);
  EXPECT_EQ(share_of(7, 3, 2), 2u);
  EXPECT_EQ(share_of(UINT32_MAX, 1, 0), UINT32_MAX);
  EXPECT_THROW(share_of(1, 2, 2), base::CheckFailure);
  for (const char* f : {"qwen3", "qwen3_5", "qwen3_next", "gemma3", "gemma4"})
    EXPECT_TRUE(core::family_traits(f).row_exact_batching) << f;
  for (const char* f : {"llama3", "gemma", "qwen3_vl", ""})
    EXPECT_FALSE(core::family_traits(f).row_exact_batching) << f;

  const std::vector<float> v = {0.1f, 0.9f, -1.0f, 0.2f, 5.0f, 3.0f, 0.0f, 0.0f, 7.0f, 1.0f, 2.0f, 3.0f};
  mlx_sys::MlxArray two = mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(v), {2, 1, 6});
  EXPECT_EQ(argmax_batched(two), (std::vector<std::uint32_t>{4, 2}));
  mlx_sys::MlxArray three = mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(v), {3, 4});
  EXPECT_EQ(argmax_batched(three), (std::vector<std::uint32_t>{1, 0, 0}));
  mlx_sys::MlxArray bad = mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(v), {2, 3, 2});
  try {
    argmax_batched(bad);
    ADD_FAILURE() << "a [2, 3, V] input must stop";
  } catch (const base::CheckFailure& e) {
    EXPECT_NE(std::string(e.what()).find("batched logits must be [B, vocab] or [B, 1, vocab], got [2, 3, 2]"),
              std::string::npos)
        << e.what();
  }
}

tools::TestPackOptions qwen3_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  return o;
}

// Several greedy requests of a qwen3 model decode side by side: their pipelined rows run as
// row-exact groups and every request gets the tokens of host greedy decoding, whatever road
// its rows take (drafting off for the runner, off for short requests, or drafting with
// cooldowns), also when one of them stops on a terminal token in the middle of the group.
TEST(RowExactGroups, ConcurrentGreedyRequestsGiveTheirOwnTokens) {
  struct Case {
    const char* name;
    bool no_spec;
    std::uint32_t max_out;
    std::size_t window;  // the toy model's history window (small: it cycles, drafts verify)
    bool force_stop;
    std::uint32_t requests;
  };
  const Case cases[] = {
      {"drafting off for the runner", true, 12, SIZE_MAX, false, 3},
      {"short requests, drafting off for each", false, 12, SIZE_MAX, false, 4},
      {"long requests that draft and cool down", false, 80, 2, false, 3},
      {"a stop token inside the group", true, 12, SIZE_MAX, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint32_t>> prompts;
    for (std::uint32_t i = 0; i < c.requests; ++i) prompts.push_back(prompt_of(9 + 2 * i, 20 + i));
    if (c.window != SIZE_MAX) {
      for (std::uint32_t i = 0; i < c.requests; ++i) prompts[i] = {7, 8, 9, 7, 8, 9, 7 + i, 8};
    }
    // The terminal token is forced where the second prompt's history has 14 tokens.
    std::optional<testing::ToyForce> force;
    std::vector<std::uint32_t> stops;
    {
      ExecutionFixture probe(toy_forward(1152), {16, 256, 0}, qwen3_pack());
      stops = probe.runner->model().terminal_tokens;
      if (c.force_stop) force = testing::ToyForce{prompts[1].size() + 3, stops.at(0)};
    }
    MlxRunnerOptions options;
    options.disable_ngram_acceleration = c.no_spec;
    ExecutionFixture f(toy_forward(1152, force, c.window), {16, 256, 0}, qwen3_pack(), std::move(options));
    for (std::uint32_t i = 0; i < c.requests; ++i) {
      auto s = f.submission(i + 1, prompts[i], c.max_out);
      s.sampling.ignore_eos = !c.force_stop;
      ASSERT_TRUE(f.core.submit(s).ok());
    }
    f.run_to_completion(128, 1000);
    for (std::uint32_t i = 0; i < c.requests; ++i) {
      auto want = toy_greedy(prompts[i], c.max_out, f.vocab, c.force_stop ? stops : std::vector<std::uint32_t>{}, force,
                             c.window);
      const auto s = f.snapshot(i + 1);
      if (c.force_stop && !want.empty() && want.back() == stops.at(0)) {
        want.pop_back();  // the engine core keeps the stop token out of the output
        EXPECT_EQ(s.terminal_stop_reason, core::StopReason::EosToken) << "request " << i + 1;
      }
      EXPECT_EQ(s.output_tokens, want) << "request " << i + 1;
    }
    EXPECT_EQ(f.runner->request_states().size(), 0u);
    const std::uint32_t rows = summed(f.outcomes, "zo_mlx_row_exact_coalesced_decode_rows");
    EXPECT_GE(rows, 2u) << "no row-exact group ran";
    EXPECT_LE(summed(f.outcomes, "zo_mlx_row_exact_coalesced_decode_forward_rows"), rows);
    EXPECT_GE(summed(f.outcomes, "zo_mlx_direct_pipeline_steps"), rows);
  }
}

// The switch that turns batched decode work off also turns the groups off; a llama family
// never groups. The tokens are the same either way.
TEST(RowExactGroups, SwitchAndFamilyKeepRowsAlone) {
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(10, 1), prompt_of(13, 2)};
  auto run = [&](tools::TestPackFamily family, bool grouping) {
    std::optional<base::ScopedEnvOverride> off;
    if (!grouping) off.emplace("ZO_MLX_BATCHED_DECODE", "0");
    tools::TestPackOptions pack;
    pack.family = family;
    ExecutionFixture f(toy_forward(1152), {16, 256, 0}, pack);
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto s = f.submission(i + 1, prompts[i], 10);
      s.sampling.ignore_eos = true;
      EXPECT_TRUE(f.core.submit(s).ok());
    }
    f.run_to_completion();
    return std::make_pair(summed(f.outcomes, "zo_mlx_row_exact_coalesced_decode_rows"),
                          std::vector{f.snapshot(1).output_tokens, f.snapshot(2).output_tokens});
  };
  const auto grouped = run(tools::TestPackFamily::Qwen3, true);
  EXPECT_GT(grouped.first, 0u);
  const auto off = run(tools::TestPackFamily::Qwen3, false);
  EXPECT_EQ(off.first, 0u);
  EXPECT_EQ(off.second, grouped.second);
  const auto llama = run(tools::TestPackFamily::Llama3, true);
  EXPECT_EQ(llama.first, 0u);
  EXPECT_EQ(llama.second, grouped.second);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(grouped.second[i], toy_greedy(prompts[i], 10, 1152, {}));
}

// On the synthetic model's own forward (which takes the in-flight token as an array, so a
// group builds its next steps before it reads the tokens), grouped rows give the tokens of
// ungrouped decoding, with or without the barrier that evaluates the next steps at once.
TEST(RowExactGroups, DeviceTokenRowsMatchUngroupedDecoding) {
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(10, 1), prompt_of(13, 2), prompt_of(7, 3)};
  auto run = [&](bool grouping, bool barrier) {
    std::optional<base::ScopedEnvOverride> off, sync;
    if (!grouping) off.emplace("ZO_MLX_BATCHED_DECODE", "0");
    if (barrier) sync.emplace("ZO_MLX_DIRECT_PIPELINE_BARRIER", "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, qwen3_pack());
    EXPECT_TRUE(static_cast<bool>(f.runner->model().forward_device_token));
    for (std::uint32_t i = 0; i < prompts.size(); ++i) {
      auto s = f.submission(i + 1, prompts[i], 12);
      s.sampling.ignore_eos = true;
      EXPECT_TRUE(f.core.submit(s).ok());
    }
    f.run_to_completion();
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint32_t i = 0; i < prompts.size(); ++i) out.push_back(f.snapshot(i + 1).output_tokens);
    return std::make_pair(summed(f.outcomes, "zo_mlx_row_exact_coalesced_decode_rows"), out);
  };
  const auto alone = run(false, false);
  EXPECT_EQ(alone.first, 0u);
  for (const bool barrier : {false, true}) {
    SCOPED_TRACE(barrier ? "barrier" : "no barrier");
    const auto grouped = run(true, barrier);
    EXPECT_GT(grouped.first, 0u) << "no row-exact group ran";
    EXPECT_EQ(grouped.second, alone.second);
  }
}

// A KV pool sized by an explicit cap that runs out while requests decode in groups fails each
// request that ran out with the cap's error at the step that ran out, exactly where it fails
// when its rows decode alone: no group row decodes on past the cap.
TEST(RowExactGroups, PoolExhaustionUnderExplicitCapFailsTheRow) {
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  base::ScopedEnvOverride cap("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", "3");
  fastpath::reset_switch_cells_for_testing();
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(9, 1), prompt_of(9, 2)};
  auto run = [&](bool grouping) {
    std::optional<base::ScopedEnvOverride> off;
    if (!grouping) off.emplace("ZO_MLX_BATCHED_DECODE", "0");
    ExecutionFixture f(toy_forward(1152), {16, 256, 0}, qwen3_pack());
    for (std::uint32_t i = 0; i < prompts.size(); ++i) {
      auto s = f.submission(i + 1, prompts[i], 80);
      s.sampling.ignore_eos = true;
      EXPECT_TRUE(f.core.submit(s).ok());
    }
    f.run_to_completion(128, 1000);
    std::vector<std::size_t> produced;
    for (std::uint64_t id = 1; id <= prompts.size(); ++id) {
      const core::RequestSnapshot s = f.snapshot(id);
      EXPECT_EQ(s.state, core::RequestState::Failed) << "request " << id;
      EXPECT_EQ(s.last_error.value_or(""),
                "FA KV block pool exhausted under explicit ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS cap")
          << "request " << id;
      produced.push_back(s.output_tokens.size());
    }
    EXPECT_EQ(f.runner->request_states().size(), 0u);
    return std::make_pair(summed(f.outcomes, "zo_mlx_row_exact_coalesced_decode_rows"), produced);
  };
  const auto alone = run(false);
  const auto grouped = run(true);
  EXPECT_EQ(alone.first, 0u);
  EXPECT_GT(grouped.first, 0u) << "no row-exact group ran";
  EXPECT_EQ(grouped.second, alone.second);
  // Three blocks of 16 hold the 9 prompt tokens and 39 outputs.
  for (std::size_t n : alone.second) EXPECT_LE(n, 3u * 16u - 9u);
}

}  // namespace
}  // namespace zo::model
