/*
 * Checks the model-free sampler, plan resolver and runner through small hand-built inputs whose
 * results can be worked out on paper, plus the row access of the embedding matrix. The sampler
 * cases call deterministic_sample_one directly on a request from one shared builder, then change
 * single fields between calls to show which input moves the answer. The resolver case walks one
 * snapshot from prefill through decode to a full output. The runner case feeds a mixed decode and
 * prefill batch and reads back the combined report.
 */
#include "core/engine/deterministic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zo::core {
namespace {

// Passing nullopt and passing an empty vector are different cases: without logits the sampler
// continues from previous_token, while an empty vector is an error. The limit of 100 keeps the
// output limit from ending a case that does not set its own.
SamplerRequest job(std::optional<std::vector<float>> logits, std::vector<std::uint32_t> recent = {}) {
  SamplerRequest r;
  r.request_id = RequestId{1};
  r.logits = std::move(logits);
  r.recent_tokens = std::move(recent);
  r.max_output_tokens = 100;
  return r;
}

TEST(DeterministicSampler, LogitsHandleYieldsPreviousPlusOne) {
  SamplerRequest r = job(std::nullopt);
  r.previous_token = 41;
  SampledToken t = deterministic_sample_one(r);
  EXPECT_EQ(t.token, 42u);
  EXPECT_EQ(t.logprob, 0.0f);
  EXPECT_EQ(t.stop_reason, std::nullopt);
  // The increment saturates, so the largest token id does not wrap round to 0.
  r.previous_token = UINT32_MAX;
  EXPECT_EQ(deterministic_sample_one(r).token, UINT32_MAX);
  // The token being sampled counts towards the limit: with 9 already generated it is the tenth of
  // 10 and stops the request, while with 8 it is the ninth and the request goes on.
  r.generated_tokens = 9;
  r.max_output_tokens = 10;
  EXPECT_EQ(deterministic_sample_one(r).stop_reason, StopReason::MaxOutputTokens);
  r.generated_tokens = 8;
  EXPECT_EQ(deterministic_sample_one(r).stop_reason, std::nullopt);
}

// Equal maxima go to the highest index, so the two 3.0 entries give token 2. Under the total order
// 0.0 ranks above -0.0, so the next case gives 0 and not the later index.
TEST(DeterministicSampler, ArgMaxUnderTotalOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(deterministic_sample_one(job(std::vector<float>{1.0f, 3.0f, 3.0f})).token, 2u);
  EXPECT_EQ(deterministic_sample_one(job(std::vector<float>{0.0f, -0.0f})).token, 0u);
  // With no finite winner the result is token 0, no logprob and an Error stop. A single NaN is
  // enough, even next to a usable 1.0.
  for (auto bad : {std::vector<float>{-inf, -inf}, std::vector<float>{}, std::vector<float>{1.0f, std::nanf("")}}) {
    SampledToken t = deterministic_sample_one(job(bad));
    EXPECT_EQ(t.token, 0u);
    EXPECT_EQ(t.logprob, std::nullopt);
    EXPECT_EQ(t.stop_reason, StopReason::Error);
  }
  // The weights are 1, 3 and 0, so token 1 has probability 3/4. A -inf entry adds nothing to the
  // sum and is no error while the maximum is finite.
  SampledToken t = deterministic_sample_one(job(std::vector<float>{0.0f, std::log(3.0f), -inf}));
  EXPECT_EQ(t.token, 1u);
  EXPECT_NEAR(*t.logprob, std::log(0.75f), 1e-6);
}

TEST(DeterministicSampler, RepetitionPenaltyAndNgramBan) {
  // Penalty 2.0 on recent [5, 5, 7]: 4.0 at 5 becomes 2.0 once; -4.0 at 7 becomes -8.0.
  std::vector<float> logits(8, 0.0f);
  logits[5] = 4.0f;
  logits[7] = -4.0f;
  logits[2] = 3.0f;
  // Token 99 lies outside the 8-entry vocabulary and must be skipped, not used as an index.
  SamplerRequest r = job(logits, {5, 5, 7, 99});
  r.sampling.repetition_penalty = 2.0f;
  SampledToken t = deterministic_sample_one(r);
  EXPECT_EQ(t.token, 2u);  // 3.0 beats the penalised 2.0
  // The logprob comes from the penalised logits, relative to the winner's 3.0: the winner itself
  // gives 1, token 5 counts at 2.0, token 7 at -8.0, and the five untouched tokens at 0.0.
  const float expected = -std::log(1.0f + std::exp(2.0f - 3.0f) + std::exp(-8.0f - 3.0f) + 5 * std::exp(-3.0f));
  EXPECT_NEAR(*t.logprob, expected, 1e-5);
  r.sampling.repetition_context_size = 1;  // window [99]: out of vocabulary, nothing penalised
  EXPECT_EQ(deterministic_sample_one(r).token, 5u);

  struct Case {
    std::uint32_t n, window;
    std::vector<std::uint32_t> recent;
    std::uint32_t expected;
  } cases[] = {
      {2, 128, {1, 2, 1}, 1},  // pair (1, 2) seen and last token is 1: 2 banned, 1 wins next
      {2, 0, {1, 2, 1}, 2},    // window only [2, 1]: nothing banned
      {1, 128, {2, 1}, 0},     // every token of the window banned
  };
  // The logits rise with the token id, so the expected token is the highest id that is not banned.
  // A window of 0 still covers the last n tokens: for n = 2 that is the pair (2, 1), which bans
  // nothing after a final 1.
  for (const Case& c : cases) {
    SamplerRequest b = job(std::vector<float>{0.0f, 1.0f, 2.0f}, c.recent);
    b.sampling.no_repeat_ngram_size = c.n;
    b.sampling.ngram_window = c.window;
    EXPECT_EQ(deterministic_sample_one(b).token, c.expected) << c.n << " " << c.window;
  }
}

TEST(DeterministicResolver, PlanReferencesAndRoutes) {
  EXPECT_EQ(model_id_slug("Qwen3 8B--Instruct!"), "qwen3_8b_instruct");
  // The two bytes of the accented letter are both replaced and collapse into one underscore;
  // underscores at either end are dropped.
  EXPECT_EQ(model_id_slug("__x\xC3\xA9y__"), "x_y");
  DeterministicExecutionPlanResolver resolver;
  RequestSnapshot s;
  s.model_id = "Llama-3.1 8B";
  s.prompt_len = 5;
  s.max_output_tokens = 16;
  auto prefill = resolver.resolve(s);
  ASSERT_TRUE(prefill.has_value());
  EXPECT_EQ(prefill->plan_ref, "phase1.llama_3_1_8b.dense_prefill");
  EXPECT_EQ(prefill->route.execution_plan, prefill->plan_ref);
  EXPECT_EQ(prefill->route.attention_route, "llama_3_1_8b_prefill");
  EXPECT_EQ(prefill->route.kv_mode, "paged_metadata");
  EXPECT_EQ(prefill->route.barrier_mode, "serial");
  EXPECT_FALSE(prefill->route.prefix_cache_path.has_value());
  // All 5 prompt tokens are now processed, which alone moves the route from prefill to decode.
  s.processed_prompt_tokens = 5;
  EXPECT_EQ(resolver.resolve(s)->route.attention_route, "llama_3_1_8b_paged_decode");
  s.output_len = 16;
  EXPECT_FALSE(resolver.resolve(s).has_value());
}

TEST(DeterministicRunner, ReportsEveryItemExecuted) {
  DeterministicRunner runner;
  RunnerInput in;
  in.execution_batch.step_id = StepId{4};
  in.execution_batch.total_scheduled_tokens = 6;
  ExecutionItem decode;
  decode.request_id = RequestId{1};
  decode.mode = ExecutionMode::Decode;
  decode.scheduled_token_count = 1;
  // The mode stays at its default here, and the item must not show up among the logits handles
  // below.
  ExecutionItem prefill;
  prefill.request_id = RequestId{2};
  prefill.scheduled_token_count = 5;
  in.execution_batch.items = {decode, prefill};
  // The tables list five entries but only blocks 3, 4 and 7 are distinct, so shared blocks count
  // once and the total is 3.
  in.block_tables = {{RequestId{1}, {3, 4, 7}, 0}, {RequestId{2}, {3, 4}, 0}};
  RunnerOutput out = runner.run(in);
  ASSERT_EQ(out.updates.size(), 2u);
  EXPECT_EQ(out.updates[1].tokens_executed, 5u);
  EXPECT_EQ(out.updates[1].schedule_phase, 2u);
  EXPECT_EQ(out.logits_handles, std::vector<RequestId>{RequestId{1}});
  EXPECT_EQ(out.kv_block_count, 3u);
  EXPECT_EQ(out.step_id, StepId{4});
  EXPECT_EQ(out.executed_token_count, 6u);
  EXPECT_EQ(runner.embed({1}, EmbeddingPooling::Mean, false).error(), "embedding not supported by this runner");
  EXPECT_EQ(runner.embed_batch_flat({{1}}, EmbeddingPooling::Last, true).error(),
            "batch embedding not supported by this runner");
  EXPECT_FALSE(runner.native_expert_streaming_active());
}

TEST(EmbeddingMatrix, RowsAndBounds) {
  // Two rows of three values lie end to end, so row 1 starts at element 3 and row 2 is the first
  // index past the end.
  EmbeddingMatrix m{{1, 2, 3, 4, 5, 6}, 2, 3};
  EXPECT_EQ(m.row(1), (std::vector<float>{4, 5, 6}));
  try {
    (void)m.row(2);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("row index 2 out of bounds"), std::string::npos);
  }
}

}  // namespace
}  // namespace zo::core
