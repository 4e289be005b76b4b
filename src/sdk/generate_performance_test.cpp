/*
 * Feeds hand-made step events with fixed arrival times through a meter and compares the finished
 * report with sums worked out by hand. The step table, the event builder and the measuring helper
 * let a test state a whole run as rows of numbers, with no real clock involved.
 */
#include "sdk/generate_performance.h"

#include <gtest/gtest.h>

namespace zo::sdk {
namespace {

using Clock = GeneratePerformanceMeter::Clock;
using std::chrono::microseconds;

struct Step {
  std::uint32_t scheduled_tokens;
  std::uint64_t cpu_us;
  std::uint64_t runner_us;
  std::uint32_t delta_tokens;
  std::int64_t arrives_at_us;
};

// Leaves delta_text unset, so a step has output here exactly when its token count is above zero.
GenerateStreamStepEvent step_event(const Step& s) {
  GenerateStreamStepEvent e;
  e.step.scheduled_tokens = s.scheduled_tokens;
  e.step.cpu_time_us = s.cpu_us;
  e.step.runner_time_us = s.runner_us;
  // The id is arbitrary; the meter looks only at how many tokens there are.
  e.delta_tokens.assign(s.delta_tokens, 7);
  e.delta_token_logprobs.assign(s.delta_tokens, std::nullopt);
  return e;
}

// Runs the steps through a meter started at t0 and fills a response that arrives at `end_us`.
GeneratePerformanceReport measure(const std::vector<Step>& steps, std::int64_t end_us, std::size_t output_tokens,
                                  bool block_diffusion) {
  const Clock::time_point t0{};
  GeneratePerformanceMeter meter(t0);
  for (const Step& s : steps) meter.observe_step(step_event(s), t0 + microseconds(s.arrives_at_us));
  GenerateResponse response;
  response.output_tokens.assign(output_tokens, 7);
  if (block_diffusion) response.route.crossover_decisions["zo_mlx_generation_kind"] = 1;
  meter.fill(response, t0 + microseconds(end_us));
  return response.performance;
}

TEST(GeneratePerformanceMeter, PromptAndModelPhases) {
  // Prefill (no output), first output of 1 token, an empty step, then two decode steps.
  const std::vector<Step> steps = {
      {8, 100, 80, 0, 10}, {1, 20, 15, 1, 30}, {0, 5, 0, 0, 35}, {1, 10, 9, 1, 50}, {1, 11, 8, 2, 70},
  };
  // Prompt CPU time is 100 + 20 = 120 and runner time 80 + 15 = 95; the model phase has 10 + 11 =
  // 21 and 9 + 8 = 17. Generation runs from the first output at 30 to the response at 90.
  const GeneratePerformanceReport p = measure(steps, 90, 4, false);
  EXPECT_EQ(p.metrics_version, 2u);
  EXPECT_EQ(p.total_time_us, 90u);
  EXPECT_EQ(p.time_to_first_token_us, 30u);
  EXPECT_EQ(p.generation_time_us, 60u);
  EXPECT_EQ(p.generation_token_count, 3u);  // 4 output tokens less the first output step's one
  EXPECT_EQ(p.prompt_eval_time_us, 120u);   // up to and including the first output step
  EXPECT_EQ(p.prompt_runner_time_us, 95u);
  EXPECT_EQ(p.model_eval_time_us, 21u);  // the empty step adds no time
  EXPECT_EQ(p.model_runner_time_us, 17u);
  EXPECT_EQ(p.model_eval_token_count, 3u);
}

TEST(GeneratePerformanceMeter, OutputInTheFirstStepLeavesNoModelPhase) {
  // The only step carries the first output, so its 50 and 40 go to the prompt and both its tokens
  // are subtracted from the output count.
  const GeneratePerformanceReport p = measure({{4, 50, 40, 2, 20}}, 25, 2, false);
  EXPECT_EQ(p.generation_token_count, 0u);
  EXPECT_EQ(p.model_eval_time_us, std::nullopt);
  EXPECT_EQ(p.model_eval_token_count, std::nullopt);
  EXPECT_EQ(p.prompt_eval_time_us, 50u);
}

TEST(GeneratePerformanceMeter, WithoutOutputTheGenerationFiguresAreAbsent) {
  const GeneratePerformanceReport p = measure({{4, 50, 40, 0, 20}}, 25, 0, false);
  EXPECT_EQ(p.time_to_first_token_us, std::nullopt);
  EXPECT_EQ(p.generation_time_us, std::nullopt);
  // fill does not write this count without output, so the report's initial value shows.
  EXPECT_EQ(p.generation_token_count, 0u);
}

TEST(GeneratePerformanceMeter, BlockDiffusionCountsEveryStepInTheModelPhase) {
  const std::vector<Step> steps = {{16, 100, 80, 0, 10}, {0, 7, 0, 0, 20}, {16, 30, 25, 16, 40}};
  // CPU time is 100 + 7 + 30 = 137 and runner time 80 + 0 + 25 = 105.
  const GeneratePerformanceReport p = measure(steps, 50, 16, true);
  EXPECT_EQ(p.prompt_eval_time_us, std::nullopt);
  EXPECT_EQ(p.prompt_runner_time_us, std::nullopt);
  EXPECT_EQ(p.model_eval_time_us, 137u);  // the empty step's time included
  EXPECT_EQ(p.model_runner_time_us, 105u);
  EXPECT_EQ(p.generation_time_us, p.total_time_us);
  // Nothing is subtracted for the first output step, which holds all 16 tokens; the split account
  // would give 0.
  EXPECT_EQ(p.generation_token_count, 16u);
  EXPECT_EQ(p.model_eval_token_count, 16u);
}

}  // namespace
}  // namespace zo::sdk
