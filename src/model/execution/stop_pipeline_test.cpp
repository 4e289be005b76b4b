#include "model/execution/stop_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/manifest/architecture_registry.h"
#include "model/execution/generation_ops.h"
#include "model/execution/request_state.h"
#include "model/sampling/cpu_sampler.h"

namespace zo::model {
namespace {

using core::StopReason;
using Tokens = std::vector<std::uint32_t>;

RequestState empty_state() { return RequestState(MlxKVCache(1), SamplingRng::for_request(0, 1)); }

TEST(StopPipeline, TruncationByBudgetAndStopTokens) {
  struct Case {
    Tokens tokens;
    std::uint32_t generated, max;
    Tokens stop;
    Tokens want;
    std::optional<StopReason> reason;
  };
  const Tokens many_stops = {90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 7};
  const Case cases[] = {
      {{1, 2, 3}, 0, 2, {}, {1, 2}, StopReason::MaxOutputTokens},
      {{1, 2, 3}, 0, 2, {2}, {1, 2}, StopReason::EosToken},  // a stop token at the budget is eos
      {{1, 2, 3}, 0, 10, {}, {1, 2, 3}, std::nullopt},
      {{1, 2, 3}, 5, 5, {}, {1}, StopReason::MaxOutputTokens},  // at the maximum one token still passes
      {{1, 2, 3}, 9, 5, {}, {1}, StopReason::MaxOutputTokens},
      {{}, 0, 5, {1}, {}, std::nullopt},
      {{4, 7, 8}, 0, 10, many_stops, {4, 7}, StopReason::EosToken},  // found past the first sixteen ids
  };
  for (const Case& c : cases) {
    StopCut cut = truncate_sampled_tokens_for_stop(c.tokens, c.generated, c.max, c.stop);
    EXPECT_EQ(cut.tokens, c.want);
    EXPECT_EQ(cut.stop_reason, c.reason);
  }
}

TEST(StopPipeline, LoopDetection) {
  const auto on = LoopDetectionSettings::standard();
  // x y x y x y then [x y z]: four copies of (x y) after y.
  StopCut a = apply_loop_detection_stop(StopCut{{1, 2, 3}, std::nullopt}, Tokens{1, 2, 1, 2, 1, 2}, on);
  EXPECT_EQ(a.tokens, (Tokens{1, 2}));
  EXPECT_EQ(a.stop_reason, StopReason::LoopDetected);
  // Twenty identical tokens stop at the fourth.
  StopCut b = apply_loop_detection_stop(StopCut{Tokens(20, 5), std::nullopt}, {}, on);
  EXPECT_EQ(b.tokens, Tokens(4, 5));
  EXPECT_EQ(b.stop_reason, StopReason::LoopDetected);
  // A set reason, an empty list and disabled settings pass through.
  StopCut c = apply_loop_detection_stop(StopCut{Tokens(6, 5), StopReason::MaxOutputTokens}, {}, on);
  EXPECT_EQ(c.tokens.size(), 6u);
  EXPECT_EQ(c.stop_reason, StopReason::MaxOutputTokens);
  EXPECT_FALSE(apply_loop_detection_stop(StopCut{Tokens(6, 5), std::nullopt}, {}, LoopDetectionSettings::disabled())
                   .stop_reason.has_value());
  EXPECT_FALSE(apply_loop_detection_stop(StopCut{{1, 2, 3, 4}, std::nullopt}, {}, on).stop_reason.has_value());
  // Only Gemma 4 families detect loops by default; ignore_eos turns detection off.
  EXPECT_TRUE(loop_detection_settings_for(core::family_traits("gemma4_vl"), false).enabled);
  EXPECT_FALSE(loop_detection_settings_for(core::family_traits("gemma3"), false).enabled);
  EXPECT_FALSE(loop_detection_settings_for(core::family_traits("gemma4"), true).enabled);
}

TEST(StopPipeline, DecodeResultCopiesThroughFirstStopToken) {
  RequestState s = empty_state();
  EXPECT_EQ(apply_decode_result(s, Tokens{1, 9, 2}, Tokens{9}), (Tokens{1, 9}));
  EXPECT_EQ(s.last_token, 9u);
  EXPECT_TRUE(apply_decode_result(s, Tokens{}, Tokens{9}).empty());
  EXPECT_FALSE(s.last_token.has_value());
}

TEST(StopPipeline, UpdateFromCut) {
  const struct {
    StopCut cut;
    std::optional<std::uint32_t> first;
    Tokens rest;
  } cases[] = {
      {{{}, StopReason::MaxOutputTokens}, std::nullopt, {}},
      {{{7}, std::nullopt}, 7, {}},
      {{{7, 8, 9}, StopReason::EosToken}, 7, {8, 9}},
  };
  for (const auto& c : cases) {
    const core::RequestExecutionUpdate u = update_from_cut(core::RequestId{4}, 3, c.cut);
    EXPECT_EQ(u.request_id, core::RequestId{4});
    EXPECT_EQ(u.tokens_executed, 3u);
    EXPECT_EQ(u.output_token, c.first);
    EXPECT_EQ(u.output_tokens, c.rest);
    EXPECT_EQ(u.stop_reason, c.cut.stop_reason);
  }
}

TEST(StopPipeline, ThinkingForcingAndBookkeeping) {
  const ThinkingControls base{100, 101, 100, std::nullopt, true, 10, 500};
  {
    // The cap is reached inside thinking: the think-end token replaces the step's output.
    RequestState s = empty_state();
    s.inside_thinking = true;
    s.think_token_count = 100;
    s.decided_tokens = {5, 6};
    StopCut cut{{7}, std::nullopt};
    apply_thinking_and_history(s, cut, base);
    EXPECT_EQ(cut.tokens, (Tokens{101}));
    EXPECT_FALSE(cut.stop_reason.has_value());
    EXPECT_FALSE(s.inside_thinking);
    EXPECT_TRUE(s.decided_tokens.empty());
    EXPECT_EQ(s.last_token, 101u);
    EXPECT_EQ(s.generated_tokens, (Tokens{101}));
    EXPECT_EQ(s.think_token_count, 101u);
  }
  {
    // A loop inside thinking ends the request with the think-end token last.
    RequestState s = empty_state();
    s.inside_thinking = true;
    StopCut cut{{7, 7}, StopReason::LoopDetected};
    apply_thinking_and_history(s, cut, base);
    EXPECT_EQ(cut.tokens, (Tokens{101}));
    EXPECT_EQ(cut.stop_reason, StopReason::LoopDetected);
  }
  {
    // Outside thinking the think-start token opens a section; a budget stop records nothing.
    RequestState s = empty_state();
    StopCut cut{{3, 100, 4}, std::nullopt};
    apply_thinking_and_history(s, cut, base);
    EXPECT_TRUE(s.inside_thinking);
    EXPECT_EQ(s.think_token_count, 0u);
    StopCut done{{8}, StopReason::MaxOutputTokens};
    apply_thinking_and_history(s, done, base);
    EXPECT_EQ(s.generated_tokens, (Tokens{3, 100, 4}));
  }
}

TEST(RequestStateTest, RepetitionHistoryWindows) {
  RequestState s = empty_state();
  s.prompt_prefix_tokens = {1, 2, 3};
  s.generated_tokens = {6, 7, 8, 9};
  const Tokens given = {4, 5};
  // The four settings the history reads, each case's own; the rest keep their defaults.
  struct Case {
    float repetition_penalty;
    std::optional<std::uint32_t> repetition_context_size;
    std::uint32_t no_repeat_ngram_size;
    std::uint32_t ngram_window;
    Tokens want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {1.0f, std::nullopt, 0, 0, {}},
      {1.1f, std::nullopt, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {1.1f, 4, 0, 0, {6, 7, 8, 9}},
      {1.1f, 4, 3, 128, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {1.0f, std::nullopt, 3, 2, {7, 8, 9}},
      {0.0f, std::nullopt, 0, 0, {}},
      {-1.0f, std::nullopt, 0, 0, {}},
      {nan, std::nullopt, 0, 0, {}},
      {std::numeric_limits<float>::infinity(), std::nullopt, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SamplingParams p;
    p.repetition_penalty = c.repetition_penalty;
    p.repetition_context_size = c.repetition_context_size;
    p.no_repeat_ngram_size = c.no_repeat_ngram_size;
    p.ngram_window = c.ngram_window;
    EXPECT_EQ(repetition_history(s, given, p), c.want);
  }
}

TEST(RequestStateTest, RegistryTakeInsertReplace) {
  RequestStateRegistry reg;
  EXPECT_FALSE(reg.take(core::RequestId{1}).has_value());
  RequestState a = empty_state();
  a.generated_tokens = {1};
  reg.insert(core::RequestId{1}, std::move(a));
  RequestState b = empty_state();
  b.generated_tokens = {2};
  reg.insert(core::RequestId{1}, std::move(b));  // replaces
  EXPECT_EQ(reg.size(), 1u);
  auto got = reg.take(core::RequestId{1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->generated_tokens, (Tokens{2}));
  EXPECT_FALSE(reg.contains(core::RequestId{1}));
}

// The first token of a staged prefill: greedy rows take the argmax and leave the generator
// alone; a NaN temperature counts as above 0 (the sampler's draw, not the device argmax);
// penalised rows draw on the CPU with the full parameters. Each draw matches the CPU sampler run
// on a copy of the generator, which ends in the same state as the copy.
TEST(PrefillSampling, FirstTokenFromStagedPrefillLogits) {
  const std::vector<float> row = {0.1f, 2.0f, 0.3f, 1.9f, -1.0f, 1.95f, 0.0f, 0.2f};
  const mlx_sys::MlxArray logits = mlx_sys::MlxArray::from_f32_slice(row);
  const std::vector<std::uint32_t> history = {1, 5};
  struct Case {
    const char* name;
    SamplingParams params;
    bool draws;  // consumes the generator like the CPU sampler
  };
  SamplingParams greedy;
  SamplingParams nan_temperature;
  nan_temperature.temperature = std::nanf("");
  SamplingParams penalised_greedy;
  penalised_greedy.repetition_penalty = 1.5f;
  SamplingParams warm;
  warm.temperature = 0.7f;
  const Case cases[] = {
      {"greedy", greedy, false},
      {"nan temperature", nan_temperature, true},
      {"penalised at temperature 0", penalised_greedy, true},
      {"plain temperature", warm, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplingRng rng = SamplingRng::for_request(42, 7);
    SamplingRng reference_rng = rng;
    SamplingBuffers buffers, reference_buffers;
    const std::uint32_t got = sample_token_from_prefill_logits(logits, SamplerInputs{c.params, history, rng, buffers});
    if (!c.draws) {
      EXPECT_EQ(got, 1u);
      EXPECT_EQ(rng.state(), reference_rng.state());
      continue;
    }
    const std::uint32_t want = sample_categorical_into(row, c.params, history, reference_rng, reference_buffers);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rng.state(), reference_rng.state());
  }
}

// The first token at the end of a single-graph prefill: the cache takes the prefilled tokens;
// a NaN temperature without penalties is greedy here.
TEST(PrefillSampling, FinishPrefillSamplingAdvancesTheCacheAndSamples) {
  const std::vector<float> row = {0.1f, 0.3f, 3.0f, 1.0f};
  const mlx_sys::MlxArray logits = mlx_sys::MlxArray::from_f32_slice(row);
  SamplingParams nan_temperature;
  nan_temperature.temperature = std::nanf("");
  SamplingRng rng = SamplingRng::for_request(9, 1);
  const std::uint64_t before = rng.state();
  SamplingBuffers buffers;
  MlxKVCache cache(1);
  auto first = finish_prefill_sampling(logits, 3, cache, SamplerInputs{nan_temperature, {}, rng, buffers});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 2u);
  EXPECT_EQ(cache.seq_len(), 3u);
  EXPECT_EQ(rng.state(), before);

  SamplingParams penalised;
  penalised.repetition_penalty = 2.0f;
  const std::vector<std::uint32_t> history = {2};
  SamplingRng reference_rng = rng;
  SamplingBuffers reference_buffers;
  auto drawn = finish_prefill_sampling(logits, 1, cache, SamplerInputs{penalised, history, rng, buffers});
  ASSERT_TRUE(drawn.ok());
  EXPECT_EQ(*drawn, sample_categorical_into(row, penalised, history, reference_rng, reference_buffers));
  EXPECT_EQ(cache.seq_len(), 4u);
}

}  // namespace
}  // namespace zo::model
