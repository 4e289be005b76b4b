// What users see of one request's execution on generated packs: the greedy tokens do not
// depend on how the prompt was cut into chunks, concurrent rows (batched or alone) each get
// their own tokens, the output budget and stop tokens end a request exactly where they should,
// and no runner state outlives a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/sampling/cpu_sampler.h"
#include "test_pack/reference_forward.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;
using testing::toy_forward;
using testing::toy_greedy;
using testing::ToyForce;

struct ItemPack {
  const char* name;
  tools::TestPackOptions options;
};

std::vector<ItemPack> item_packs() {
  std::vector<ItemPack> out;
  {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Llama3;
    o.bits = 16;
    out.push_back({"llama3 plain", o});
  }
  {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.bits = 4;
    out.push_back({"qwen3 4-bit", o});
  }
  {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen35;
    o.layers = 4;
    out.push_back({"qwen3.5 hybrid", o});
  }
  return out;
}

struct ItemRequest {
  std::vector<std::uint32_t> prompt;
  std::uint32_t max_out = 8;
  float temperature = 0.0f;
  std::uint32_t top_k = 0;
  float top_p = 1.0f;
  std::uint64_t seed = 0;
};

core::RequestSubmission item_submission(const ExecutionFixture& f, std::uint64_t id, const ItemRequest& r) {
  auto s = f.submission(id, r.prompt, r.max_out);
  s.sampling.ignore_eos = true;
  s.sampling.temperature = r.temperature;
  s.sampling.top_k = r.top_k;
  s.sampling.top_p = r.top_p;
  s.sampling.seed = r.seed;
  return s;
}

// The request's output when it runs alone under the step budget `budget`.
std::vector<std::uint32_t> output_alone(const tools::TestPackOptions& pack, const ItemRequest& r,
                                        std::uint32_t budget = 512) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
  EXPECT_TRUE(f.core.submit(item_submission(f, 1, r)).ok());
  f.run_to_completion(budget, 2000);
  return f.snapshot(1).output_tokens;
}

// Each greedy token must be the reference's arg-max over the same history, or a near-tie of it
// that reduced-precision arithmetic may order either way (a different cut of the prompt rounds
// differently). Returns how many were the exact arg-max.
std::size_t exact_reference_tokens(const ExecutionFixture& f, const std::vector<std::uint32_t>& prompt,
                                   const std::vector<std::uint32_t>& out, const std::string& name) {
  auto ref = tools::load_reference_weights(f.dir.path());
  EXPECT_TRUE(ref.ok()) << name;
  if (!ref.ok()) return 0;
  tools::ReferenceCache cache(ref.value());
  std::vector<double> logits = tools::reference_forward(ref.value(), cache, prompt).back();
  std::size_t exact = 0;
  for (std::uint32_t t : out) {
    const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    const auto [lo, hi] = std::minmax_element(logits.begin(), logits.end());
    if (t == best) {
      ++exact;
    } else {
      EXPECT_LT(logits[best] - logits[t], 1e-2 * (*hi - *lo))
          << name << ": token " << t << " is not a near-tie of " << best;
    }
    const std::uint32_t one[1] = {t};
    logits = tools::reference_forward(ref.value(), cache, one).back();
  }
  return exact;
}

TEST(ChunkedPrefill, AnyChunkSizeGivesTheReferenceGreedyTokens) {
  // 37 prompt tokens: past two KV blocks of 16, not a multiple of any chunk tried.
  const ItemRequest req{prompt_of(37, 3), 12};
  std::vector<ItemPack> packs = item_packs();
  // In f32 no cut of the prompt rounds a token the other way: every cut gives the one-chunk
  // tokens exactly.
  tools::TestPackOptions f32;
  f32.family = tools::TestPackFamily::Llama3;
  f32.bits = 16;
  f32.float_dtype = tools::TestPackFloat::F32;
  packs.push_back({"llama3 f32", f32});
  for (const ItemPack& pc : packs) {
    const bool exact = pc.options.float_dtype == tools::TestPackFloat::F32;
    const std::vector<std::uint32_t> one_chunk = output_alone(pc.options, req);
    ASSERT_EQ(one_chunk.size(), req.max_out) << pc.name;
    // Engine step budgets cut the prompt into items; the runner's own chunk cuts each item.
    for (std::uint32_t budget : {1u, 2u, 5u, 16u, 512u}) {
      for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{2048}}) {
        MlxRunnerOptions options;
        options.prefill_chunk = chunk;
        ExecutionFixture f(std::nullopt, {16, 256, 0}, pc.options, std::move(options));
        ASSERT_TRUE(f.core.submit(item_submission(f, 1, req)).ok());
        f.run_to_completion(budget, 2000);
        const std::string name = std::string(pc.name) + ": step budget " + std::to_string(budget) + ", runner chunk " +
                                 std::to_string(chunk);
        const auto out = f.snapshot(1).output_tokens;
        ASSERT_EQ(out.size(), req.max_out) << name;
        EXPECT_GE(exact_reference_tokens(f, req.prompt, out, name), req.max_out - 2) << name;
        if (exact) {
          EXPECT_EQ(out, one_chunk) << name;
        }
        EXPECT_EQ(f.runner->request_states().size(), 0u) << name;
      }
    }
  }
}

TEST(ConcurrentRows, EachRowGetsTheTokensItGetsAlone) {
  // Greedy rows of different lengths (they join and leave the batched decode at different
  // steps), a seeded plain-sampling row and a seeded top-k row, arriving in two waves. The
  // budget lets every prompt prefill in one item, as it does alone, so each row must give
  // exactly its own tokens.
  const std::vector<ItemRequest> reqs = {
      {prompt_of(5, 1), 14},
      {prompt_of(17, 2), 5},
      {prompt_of(30, 3), 20, 0.9f, 0, 1.0f, 11},
      {prompt_of(9, 4), 1},
      {prompt_of(12, 5), 9, 0.7f, 8, 1.0f, 23},
      {prompt_of(21, 6), 11},
  };
  for (const ItemPack& pc : item_packs()) {
    std::vector<std::vector<std::uint32_t>> want;
    for (const ItemRequest& r : reqs) want.push_back(output_alone(pc.options, r));
    // Uncertified, the greedy rows decode alone or in row-exact groups; allowed, they decode in
    // the batched session beside the sampled rows.
    for (bool batched : {false, true}) {
      std::optional<testing::ScopedProcessEnv> allow;
      if (batched) allow.emplace("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
      const std::string name = std::string(pc.name) + (batched ? ", batched session" : ", rows alone");
      ExecutionFixture f(std::nullopt, {16, 256, 0}, pc.options);
      for (std::size_t i = 0; i < reqs.size(); ++i) {
        ASSERT_TRUE(f.core.submit(item_submission(f, i + 1, reqs[i])).ok());
        // The second wave arrives while the first decodes.
        if (i == 2) {
          for (int s = 0; s < 4; ++s) ASSERT_TRUE(f.core.step(512, false).ok());
        }
      }
      f.run_to_completion(512, 2000);
      for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(f.snapshot(i + 1).output_tokens, want[i]) << name << ": request " << i + 1;
      }
      if (batched) {
        EXPECT_GE(testing::summed(f.outcomes, "zo_mlx_batched_decode_forward_rows"), 2u)
            << name << ": no rows decoded in the batched session";
      }
      EXPECT_EQ(f.runner->request_states().size(), 0u) << name;
      base::MutexLock lock(f.runner->runner().batched_decode_mutex());
      EXPECT_EQ(const_cast<MlxRunner&>(f.runner->runner()).batched_decode_session().active(), 0u) << name;
    }
  }
}

// The toy model (its logits a function of the whole history in the cache), with a forced token
// at one history length.
struct ItemStopCase {
  const char* name;
  std::uint32_t max_out;
  std::size_t forced_output_index;  // the output position the forced token takes
  bool forced_is_stop;
  std::size_t want_len;  // output tokens the engine core keeps (a stop token is not kept)
  core::StopReason want_reason;
};

TEST(StopHandling, BudgetAndStopTokensEndRequestsExactly) {
  const auto prompt = prompt_of(11, 7);
  const ItemStopCase cases[] = {
      {"budget of one", 1, 5, false, 1, core::StopReason::MaxOutputTokens},
      {"budget of two", 2, 5, false, 2, core::StopReason::MaxOutputTokens},
      {"stop token as the first token", 4, 0, true, 0, core::StopReason::EosToken},
      {"stop token exactly at the budget", 4, 3, true, 3, core::StopReason::EosToken},
      {"stop token one past the budget", 4, 4, true, 4, core::StopReason::MaxOutputTokens},
      {"stop token inside the budget", 9, 2, true, 2, core::StopReason::EosToken},
  };
  ExecutionFixture probe(toy_forward(1152));
  const std::uint32_t stop = probe.runner->model().terminal_tokens.at(0);
  for (const ItemStopCase& c : cases) {
    const std::uint32_t forced = c.forced_is_stop ? stop : 17;
    const ToyForce force{prompt.size() + c.forced_output_index, forced};
    for (std::uint32_t budget : {1u, 64u}) {
      ExecutionFixture f(toy_forward(1152, force));
      ASSERT_TRUE(f.core.submit(f.submission(1, prompt, c.max_out)).ok());
      f.run_to_completion(budget);
      const auto s = f.snapshot(1);
      auto want = toy_greedy(prompt, c.max_out, f.vocab, f.runner->model().terminal_tokens, force);
      if (!want.empty() && want.back() == stop) want.pop_back();
      EXPECT_EQ(s.output_tokens, want) << c.name;
      EXPECT_EQ(s.output_tokens.size(), c.want_len) << c.name;
      EXPECT_EQ(s.terminal_stop_reason, c.want_reason) << c.name;
      EXPECT_EQ(f.runner->request_states().size(), 0u) << c.name;
    }
  }
}

// The first token of a sampled request comes from its prompt's logits through the request's own
// generator: without a seed that generator starts from the request id, so the token is the host
// sampler's draw for that id (a prompt's first token never takes the device's global random
// draw), and the same request id draws it again on every run.
TEST(PrefillSampling, UnseededFirstTokensAreTheRequestGeneratorsDraws) {
  const auto prompt = prompt_of(13, 9);
  SamplingParams params;
  params.temperature = 8.0f;
  const std::vector<float> row = testing::toy_logits(prompt, 1152);
  std::set<std::uint32_t> drawn;
  // Ids far apart: a generator's first step keeps ids that differ in low bits close together.
  for (std::uint64_t id : {std::uint64_t{1}, std::uint64_t{1} << 45, std::uint64_t{1} << 50, std::uint64_t{1} << 55,
                           std::uint64_t{1} << 60, std::uint64_t{3} << 61}) {
    SamplingRng rng = SamplingRng::for_request(0, id);
    SamplingBuffers buffers;
    const std::uint32_t want = sample_categorical_into(row, params, {}, rng, buffers);
    drawn.insert(want);
    for (int run = 0; run < 2; ++run) {
      ExecutionFixture f(toy_forward(1152));
      auto s = f.submission(id, prompt, 1);
      s.sampling.temperature = params.temperature;
      ASSERT_TRUE(f.core.submit(s).ok());
      f.run_to_completion();
      const auto out = f.snapshot(id).output_tokens;
      ASSERT_EQ(out.size(), 1u) << "request " << id;
      EXPECT_EQ(out[0], want) << "request " << id << ", run " << run;
    }
  }
  // At this temperature the ids draw different tokens.
  EXPECT_GE(drawn.size(), 3u);
}

// No runner state outlives a request, whichever way it ends, also on a real pack whose greedy
// rows decode in the batched session.
TEST(RequestStates, NoneOutliveFinishedCancelledOrFailedRequests) {
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Llama3;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
  ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(9, 1), 30)).ok());
  ASSERT_TRUE(f.core.submit(f.submission(2, prompt_of(13, 2), 30)).ok());
  ASSERT_TRUE(f.core.submit(f.submission(3, prompt_of(7, 3), 3)).ok());
  ASSERT_TRUE(f.core.submit(f.submission(4, {5, 6, 99999}, 4)).ok());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.core.step(64, false).ok());
  ASSERT_TRUE(f.runner->request_states().contains(core::RequestId{1}) ||
              f.runner->request_states().contains(core::RequestId{2}));
  ASSERT_TRUE(f.core.cancel(core::RequestId{1}).ok());
  f.run_to_completion();
  EXPECT_EQ(f.snapshot(1).state, core::RequestState::Cancelled);
  EXPECT_EQ(f.snapshot(2).state, core::RequestState::Finished);
  EXPECT_EQ(f.snapshot(3).state, core::RequestState::Finished);
  EXPECT_EQ(f.snapshot(4).state, core::RequestState::Failed);
  EXPECT_EQ(f.runner->request_states().size(), 0u);
  // The cancelled and finished rows left the batched decode session too.
  MlxRunner& runner = const_cast<MlxRunner&>(f.runner->runner());
  base::MutexLock lock(runner.batched_decode_mutex());
  EXPECT_EQ(runner.batched_decode_session().active(), 0u);
}

}  // namespace
}  // namespace zo::model
