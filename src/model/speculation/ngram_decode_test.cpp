/*
 * Drives the decode step end to end on a fake model and checks that drafting changes how tokens
 * are produced but not which ones. A reference loop gives the expected greedy output, and
 * telemetry shows whether drafts really took place. The remaining tests cover requests too short
 * to draft and the settling of a pending pipelined step.
 */
#include <gtest/gtest.h>

#include "mlx_sys/stream.h"
#include "model/sampling/cpu_sampler.h"
#include "model/speculation/ngram_decode.h"
#include "model/speculation/ngram_test_model.h"

namespace zo::model {
namespace {

using mlx_sys::MlxArray;
using ngram_testing::FakeModel;

// The reference picks each token from the whole sequence so far and takes the model as const, so
// it leaves the cache under test untouched.
std::vector<std::uint32_t> plain_greedy(const FakeModel& m, std::vector<std::uint32_t> seq, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(greedy_pick(m.row_after(seq)));
    seq.push_back(out.back());
  }
  return out;
}

// Greedy output through the whole n-gram road, with or without a fake direct pipeline, on
// dense and linear-attention models, equals plain greedy decoding token for token.
TEST(NgramDecode, GreedyRoadEqualsPlainGreedy) {
  for (bool linear : {false, true}) {
    for (bool pipelined : {false, true}) {
      FakeModel model(linear, 11);
      std::vector<std::uint32_t> prompt{3, 1, 4, 1, 5, 3, 1, 4, 1, 5, 3, 1};
      // The cache starts with the prompt alone: the first token is picked but not yet fed to the
      // model.
      model.cache = prompt;
      const std::uint32_t first = greedy_pick(model.row_after(prompt));
      NgramRequestState req;
      NgramModelFacts facts;
      facts.linear_attention = linear;
      ngram_start_generation(req.table, req.control, req.telemetry, facts, {prompt, first, 1000});
      if (linear) req.control.ngram_disabled = false;  // exercise drafting even without a probe hit

      // The fake pipeline decodes one step ahead: a pending token waits until the next call.
      std::optional<std::uint32_t> pending;
      std::vector<std::uint32_t> out{first};
      DirectPipelineHooks hooks;
      hooks.decode_one = [&] {
        // Feeds only the last emitted token, the one the cache still lacks.
        const std::uint32_t one[1] = {out.back()};
        MlxArray logits = model.forward(one, true);
        mlx_sys::eval({&logits});
        std::vector<float> row(logits.data_f32().begin(), logits.data_f32().end());
        return greedy_pick(row);
      };
      hooks.has_pending = [&] { return pending.has_value(); };
      hooks.finish_pending = [&] { return std::exchange(pending, std::nullopt); };
      hooks.reset = [&] { pending.reset(); };

      SamplingParams params;
      SamplingRng rng = SamplingRng::for_request(0, 1);
      SamplingBuffers buffers;
      SamplerInputs ctx{params, {}, rng, buffers};
      std::uint32_t verified_steps = 0;
      while (out.size() < 120) {
        NgramDecodeResult r = ngram_decode_step(model, req, facts, out.back(), ctx, pipelined ? &hooks : nullptr);
        ASSERT_FALSE(r.tokens.empty());
        verified_steps += r.verified ? 1 : 0;
        out.insert(out.end(), r.tokens.begin(), r.tokens.end());
        // The cache holds everything except the newest token. Before the first step that is 12 + 1
        // - 1 = 12 entries; a rejected draft token left behind would break the equality.
        ASSERT_EQ(model.cache.size(), prompt.size() + out.size() - 1);
      }
      // A verified step can emit several tokens and overshoot 120, so the surplus is cut before
      // comparing.
      out.resize(120);
      EXPECT_EQ(out, plain_greedy(model, prompt, 120)) << "linear " << linear << " pipelined " << pipelined;
      // Without this check the comparison would also pass if no draft were ever tried.
      EXPECT_GT(req.telemetry.draft_attempts, 0u);
      // Exactly the steps that verified a draft report it (the runner times those).
      EXPECT_EQ(verified_steps, req.telemetry.draft_attempts);
      EXPECT_EQ(model.illegal_trims, 0);
    }
  }
}

// The prompt repeats the pair 1 2, yet all five steps must count as short-output fallbacks with no
// draft attempted.
TEST(NgramDecode, ShortOutputRequestsNeverDraft) {
  FakeModel model(false, 2);
  std::vector<std::uint32_t> prompt{1, 2, 1, 2, 1, 2};
  model.cache = prompt;
  NgramRequestState req;
  NgramModelFacts facts;
  ngram_start_generation(req.table, req.control, req.telemetry, facts, {prompt, 1, 32});
  SamplingParams params;
  SamplingRng rng = SamplingRng::for_request(0, 1);
  SamplingBuffers buffers;
  SamplerInputs ctx{params, {}, rng, buffers};
  std::uint32_t last = 1;
  // The at(0) call throws if a step returns no token, so an empty step cannot pass unnoticed.
  for (int i = 0; i < 5; ++i) last = ngram_decode_step(model, req, facts, last, ctx, nullptr).tokens.at(0);
  EXPECT_EQ(req.telemetry.fallback_short_output_steps, 5u);
  EXPECT_EQ(req.telemetry.draft_attempts, 0u);
}

TEST(NgramDecode, TransitionWithoutPendingStepEmitsNothing) {
  NgramRequestState req;
  DirectPipelineHooks hooks;
  // Only the two hooks that the transition calls are set; calling an empty std::function would
  // throw.
  hooks.finish_pending = [] { return std::optional<std::uint32_t>(); };
  hooks.reset = [] {};
  EXPECT_TRUE(finish_pending_direct_for_ngram_transition(req, hooks).empty());
  hooks.finish_pending = [] { return std::optional<std::uint32_t>(7); };
  EXPECT_EQ(finish_pending_direct_for_ngram_transition(req, hooks), std::vector<std::uint32_t>{7});
  // The settled token must also reach the table, not just the returned list.
  EXPECT_EQ(req.table.history().back(), 7u);
}

}  // namespace
}  // namespace zo::model
