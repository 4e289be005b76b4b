// What users see of one request's execution on generated packs: the greedy tokens do not
// depend on how the prompt was cut into chunks, concurrent rows (batched or alone) each get
// their own tokens, the output budget and stop tokens end a request exactly where they should,
// and no runner state outlives a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/mutex.h"
#include "core/engine/sibling_activity.h"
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

TEST(ChunkedPrefill, AnyChunkSizeGivesTheReferenceGreedyTokens) {
  // 37 prompt tokens: past two KV blocks of 16, not a multiple of any chunk tried. On the bf16
  // hybrid pack a step's logits stay within a few hundredths of the logit range of the float64
  // reference, more than the near-tie bound below, so some prompts take a token the reference
  // ranks clearly second whichever rounding the gated norm has (of seeds 3 to 10: 3 and 6 with
  // the one-pass norm, 5 and 6 with the separate operations); this one does under neither.
  const ItemRequest req{prompt_of(37, 4), 12};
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
        EXPECT_GE(testing::exact_reference_tokens(f.dir.path(), req.prompt, out, name), req.max_out - 2) << name;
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
      std::optional<base::ScopedEnvOverride> allow;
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

// Edge values of the sampling settings give the tokens of the settings they reduce to:
// temperature 0 is greedy whatever the filters say, top_k above the vocabulary keeps the whole
// vocabulary, and top_p at or above 1 applies no nucleus. Seeded runs repeat themselves.
TEST(SamplingEdges, EdgeValuesReduceToTheirPlainSettings) {
  const std::uint32_t vocab = 1152;
  const auto prompt = prompt_of(14, 8);
  struct Settings {
    float temperature = 0.0f;
    std::uint32_t top_k = 0;
    float top_p = 1.0f;
    std::optional<float> min_p;
    std::uint64_t seed = 0;
  };
  auto run = [&](const Settings& st, std::uint32_t budget) {
    ExecutionFixture f(toy_forward(vocab));
    auto s = f.submission(3, prompt, 12);
    s.sampling.ignore_eos = true;
    s.sampling.temperature = st.temperature;
    s.sampling.top_k = st.top_k;
    s.sampling.top_p = st.top_p;
    s.sampling.min_p = st.min_p;
    s.sampling.seed = st.seed;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion(budget);
    return f.snapshot(3).output_tokens;
  };
  const auto greedy = toy_greedy(prompt, 12, vocab, {});
  EXPECT_EQ(run(Settings{}, 64), greedy);
  EXPECT_EQ(run(Settings{0.0f, 5000, 1.0f, std::nullopt, 0}, 64), greedy) << "temperature 0 with top_k";
  EXPECT_EQ(run(Settings{0.0f, 0, 0.3f, 0.5f, 0}, 64), greedy) << "temperature 0 with top_p and min_p";
  EXPECT_EQ(run(Settings{-1.0f, 3, 0.9f, std::nullopt, 0}, 5), greedy) << "negative temperature";
  struct Pair {
    const char* name;
    Settings a, b;
  };
  for (const Pair& p : {
           Pair{"top_k above the vocabulary",
                {2.0f, 100000, 1.0f, std::nullopt, 17},
                {2.0f, vocab, 1.0f, std::nullopt, 17}},
           Pair{"top_p above 1", {2.0f, 0, 1.5f, std::nullopt, 17}, {2.0f, 0, 1.0f, std::nullopt, 17}},
           Pair{"seeded top-p, again", {2.0f, 0, 0.9f, std::nullopt, 29}, {2.0f, 0, 0.9f, std::nullopt, 29}},
           Pair{"seeded min-p, again", {2.0f, 0, 1.0f, 0.2f, 31}, {2.0f, 0, 1.0f, 0.2f, 31}},
       }) {
    const auto a = run(p.a, 64);
    EXPECT_EQ(a.size(), 12u) << p.name;
    EXPECT_EQ(a, run(p.b, 64)) << p.name;
    EXPECT_EQ(a, run(p.a, 3)) << p.name << ", prompt in several items";
  }
  // A seeded sampled request does not simply follow the arg-max.
  EXPECT_NE(run(Settings{2.0f, 0, 1.0f, std::nullopt, 17}, 64), greedy);
}

// Asking for log-probabilities changes no token: seeded sampled and greedy requests give the
// tokens they give without them, each with a finite log-probability of at most 0 (the toy
// model's: ln softmax of its row at the chosen token).
TEST(SamplingEdges, LogprobsLeaveTheTokensUnchanged) {
  const std::uint32_t vocab = 1152;
  const auto prompt = prompt_of(11, 6);
  struct LogprobCase {
    const char* name;
    float temperature;
    std::uint32_t top_k;
    float top_p;
    std::uint64_t seed;
  };
  for (const LogprobCase& c :
       {LogprobCase{"greedy", 0.0f, 0, 1.0f, 0}, LogprobCase{"seeded plain", 2.0f, 0, 1.0f, 3},
        LogprobCase{"seeded top-k", 2.0f, 7, 1.0f, 5}, LogprobCase{"seeded top-p", 2.0f, 0, 0.8f, 7}}) {
    std::vector<std::uint32_t> tokens[2];
    std::vector<std::optional<float>> logprobs;
    for (int asked = 0; asked < 2; ++asked) {
      ExecutionFixture f(toy_forward(vocab));
      auto s = f.submission(2, prompt, 10);
      s.sampling.ignore_eos = true;
      s.sampling.temperature = c.temperature;
      s.sampling.top_k = c.top_k;
      s.sampling.top_p = c.top_p;
      s.sampling.seed = c.seed;
      s.sampling.logprobs = asked == 1;
      ASSERT_TRUE(f.core.submit(s).ok());
      f.run_to_completion();
      tokens[asked] = f.snapshot(2).output_tokens;
      if (asked == 1) logprobs = f.snapshot(2).output_token_logprobs;
    }
    ASSERT_EQ(tokens[0].size(), 10u) << c.name;
    EXPECT_EQ(tokens[1], tokens[0]) << c.name;
    ASSERT_EQ(logprobs.size(), tokens[1].size()) << c.name;
    std::vector<std::uint32_t> history = prompt;
    for (std::size_t i = 0; i < logprobs.size(); ++i) {
      ASSERT_TRUE(logprobs[i].has_value()) << c.name << ", token " << i;
      EXPECT_NEAR(*logprobs[i], testing::toy_logprob(history, vocab, tokens[1][i]), 1e-4) << c.name << ", token " << i;
      history.push_back(tokens[1][i]);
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

// Penalised requests see the whole history the rules name: the prompt (also when it was
// prefilled in several items) and every token generated so far. The runner's tokens are the
// host sampler's over the toy model's rows with that history and the request's generator.
TEST(PenalisedSampling, TokensFollowTheHostSamplerOverPromptAndOutput) {
  struct PenaltyCase {
    const char* name;
    float temperature;
    std::uint32_t top_k;
    float penalty;
    std::optional<std::uint32_t> context_size;
    std::uint32_t no_repeat;
    std::uint64_t seed;
  };
  const PenaltyCase cases[] = {
      {"greedy, repetition penalty", 0.0f, 0, 1.8f, std::nullopt, 0, 0},
      {"greedy, penalty over the last 3 tokens", 0.0f, 0, 1.8f, 3, 0, 0},
      {"greedy, no-repeat bigrams", 0.0f, 0, 1.0f, std::nullopt, 2, 0},
      {"seeded sampling, penalty and no-repeat trigrams", 0.9f, 0, 1.4f, std::nullopt, 3, 5},
      {"seeded top-k, penalty", 0.7f, 6, 1.6f, 8, 0, 9},
  };
  const std::uint32_t vocab = 1152;
  const std::size_t window = 3;  // the toy model repeats itself within a few tokens
  const std::vector<std::uint32_t> prompt = {3, 7, 3, 7, 1, 3, 7, 2, 5};
  const std::uint32_t max_out = 16;
  for (const PenaltyCase& c : cases) {
    SamplingParams params;
    params.temperature = c.temperature;
    params.top_k = c.top_k;
    params.repetition_penalty = c.penalty;
    params.repetition_context_size = c.context_size;
    params.no_repeat_ngram_size = c.no_repeat;
    params.ngram_window = 128;
    const std::uint64_t id = 4;
    SamplingRng rng = SamplingRng::for_request(c.seed, id);
    SamplingBuffers buffers;
    std::vector<std::uint32_t> seq = prompt, want;
    while (want.size() < max_out) {
      const std::vector<float> row = testing::toy_logits(seq, vocab, std::nullopt, window);
      const std::uint32_t t = sample_categorical_into(row, params, seq, rng, buffers);
      want.push_back(t);
      seq.push_back(t);
    }
    // The penalties matter: plain greedy decoding of the same prompt gives other tokens.
    if (c.temperature <= 0.0f) {
      EXPECT_NE(want, toy_greedy(prompt, max_out, vocab, {}, std::nullopt, window)) << c.name;
    }
    for (std::uint32_t budget : {4u, 64u}) {
      ExecutionFixture f(toy_forward(vocab, std::nullopt, window));
      auto s = f.submission(id, prompt, max_out);
      s.sampling.ignore_eos = true;
      s.sampling.temperature = c.temperature;
      s.sampling.top_k = c.top_k;
      s.sampling.repetition_penalty = c.penalty;
      s.sampling.repetition_context_size = c.context_size;
      s.sampling.no_repeat_ngram_size = c.no_repeat;
      s.sampling.seed = c.seed;
      ASSERT_TRUE(f.core.submit(s).ok());
      f.run_to_completion(budget);
      EXPECT_EQ(f.snapshot(id).output_tokens, want) << c.name << ", step budget " << budget;
    }
  }
}

// A speculative step emits several tokens at once; the output budget and a stop token inside
// them cut the step exactly where plain decoding would have ended the request.
TEST(StopHandling, BudgetsAndStopTokensInsideAcceptedMtpDrafts) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  // A head that agrees with the model (long accepted drafts); with an untied head the model
  // walks through many tokens instead of repeating the last one.
  o.mtp = tools::TestPackMtp::QwenCopy;
  o.tie_word_embeddings = false;
  std::vector<std::uint32_t> prompt;
  auto run = [&](ExecutionFixture& f, std::uint32_t max_out, bool ignore_eos) {
    auto sub = f.submission(1, prompt, max_out);
    sub.sampling.ignore_eos = ignore_eos;
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    EXPECT_EQ(f.runner->request_states().size(), 0u);
    return f.snapshot(1);
  };
  // A prompt whose plain greedy output brings a new token late enough to stop inside a draft.
  std::vector<std::uint32_t> plain;
  std::size_t cut = 0;
  for (std::uint32_t salt = 1; salt <= 16 && cut == 0; ++salt) {
    prompt = prompt_of(19, salt);
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    ASSERT_FALSE(f.runner->mtp_decoding_enabled());
    plain = run(f, 40, true).output_tokens;
    ASSERT_EQ(plain.size(), 40u);
    for (std::size_t i = 5; i < plain.size() && cut == 0; ++i) {
      if (std::find(plain.begin(), plain.begin() + i, plain[i]) == plain.begin() + i) cut = i;
    }
  }
  ASSERT_NE(cut, 0u) << "no prompt gives a late new token";
  base::ScopedEnvOverride keep("ZO_MLX_SKIP_MTP_SIDECAR", "0");
  std::uint32_t accepted = 0;
  for (std::uint32_t max_out : {1u, 2u, 3u, 5u, 8u, 13u, 21u}) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    ASSERT_TRUE(f.runner->mtp_decoding_enabled());
    const core::RequestSnapshot s = run(f, max_out, true);
    EXPECT_EQ(s.output_tokens, std::vector<std::uint32_t>(plain.begin(), plain.begin() + max_out))
        << "budget " << max_out;
    EXPECT_EQ(s.terminal_stop_reason, core::StopReason::MaxOutputTokens) << "budget " << max_out;
    accepted += testing::largest(f.outcomes, "zo_mtp_accepted_tokens");
  }
  EXPECT_GT(accepted, 0u) << "no draft was accepted";
  // A token of the plain output at its first occurrence, named the model's end-of-sequence token
  // in a second pack of the same weights, ends the request right there; tried at several
  // positions of the output, so that it falls at different places of the accepted drafts.
  for (std::size_t at = cut; at < cut + 4 && at < plain.size(); ++at) {
    if (std::find(plain.begin(), plain.begin() + at, plain[at]) != plain.begin() + at) continue;
    const std::uint32_t eos = plain[at];
    auto name_eos = [&](core::NativeModelArtifacts& art) { testing::set_config_eos_token(art, eos); };
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o, {}, name_eos);
    ASSERT_TRUE(f.runner->mtp_decoding_enabled());
    const auto& stops = f.runner->model().terminal_tokens;
    ASSERT_NE(std::find(stops.begin(), stops.end(), eos), stops.end());
    const core::RequestSnapshot s = run(f, 40, false);
    // The engine core keeps the stop token out of the output.
    EXPECT_EQ(s.output_tokens, std::vector<std::uint32_t>(plain.begin(), plain.begin() + at)) << "stop at " << at;
    EXPECT_EQ(s.terminal_stop_reason, core::StopReason::EosToken) << "stop at " << at;
  }
}

// The first output position at which the last 4 × p generated tokens are four copies of one
// p-token block (p from 1 to 20), or none.
std::optional<std::size_t> first_loop_end(const std::vector<std::uint32_t>& out) {
  for (std::size_t n = 1; n <= out.size(); ++n) {
    for (std::size_t p = 1; p <= 20 && 4 * p <= n; ++p) {
      bool repeats = true;
      for (std::size_t i = n - 4 * p + p; i < n && repeats; ++i) repeats = out[i] == out[i - p];
      if (repeats) return n - 1;
    }
  }
  return std::nullopt;
}

// A Gemma 4 model ends a request whose output loops with "loop_detected" right after the token
// that completes the fourth copy; with ignore_eos, or on a family without loop detection by
// default, the request runs to its budget.
TEST(StopHandling, RepetitionLoopsEndGemma4Requests) {
  const std::uint32_t vocab = 1152;
  const std::size_t window = 1;  // the next token follows from the last one: the output cycles
  const auto prompt = prompt_of(10, 4);
  const std::uint32_t max_out = 60;
  const std::vector<std::uint32_t> free_run = toy_greedy(prompt, max_out, vocab, {}, std::nullopt, window);
  const std::optional<std::size_t> end = first_loop_end(free_run);
  ASSERT_TRUE(end.has_value());
  ASSERT_LT(*end + 1, free_run.size());
  struct LoopCase {
    const char* name;
    tools::TestPackFamily family;
    bool ignore_eos;
    bool loops;
  };
  for (const LoopCase& c : {LoopCase{"gemma4", tools::TestPackFamily::Gemma4, false, true},
                            LoopCase{"gemma4 with ignore_eos", tools::TestPackFamily::Gemma4, true, false},
                            LoopCase{"llama3", tools::TestPackFamily::Llama3, false, false}}) {
    tools::TestPackOptions pack;
    pack.family = c.family;
    for (std::uint32_t budget : {1u, 64u}) {
      ExecutionFixture f(toy_forward(vocab, std::nullopt, window), {16, 256, 0}, pack);
      // The toy model never produces the pack's terminal tokens here.
      for (std::uint32_t t : free_run) {
        const auto& stops = f.runner->model().terminal_tokens;
        ASSERT_EQ(std::find(stops.begin(), stops.end(), t), stops.end()) << c.name;
      }
      auto sub = f.submission(1, prompt, max_out);
      sub.sampling.ignore_eos = c.ignore_eos;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(budget, 2000);
      const core::RequestSnapshot s = f.snapshot(1);
      if (c.loops) {
        EXPECT_EQ(s.output_tokens, std::vector<std::uint32_t>(free_run.begin(), free_run.begin() + *end + 1))
            << c.name << ", budget " << budget;
        EXPECT_EQ(s.terminal_stop_reason, core::StopReason::LoopDetected) << c.name << ", budget " << budget;
      } else {
        EXPECT_EQ(s.output_tokens, free_run) << c.name << ", budget " << budget;
        EXPECT_EQ(s.terminal_stop_reason, core::StopReason::MaxOutputTokens) << c.name << ", budget " << budget;
      }
      EXPECT_EQ(f.runner->request_states().size(), 0u) << c.name;
    }
  }
}

// No runner state outlives a request, whichever way it ends, also on a real pack whose greedy
// rows decode in the batched session (a cancelled row leaves the session with its state).
TEST(RequestStates, NoneOutliveFinishedCancelledOrFailedRequests) {
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Llama3;
  for (bool batched : {false, true}) {
    std::optional<base::ScopedEnvOverride> allow;
    if (batched) allow.emplace("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
    const char* name = batched ? "batched session" : "rows alone";
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    MlxRunner& runner = const_cast<MlxRunner&>(f.runner->runner());
    ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(9, 1), 30)).ok());
    ASSERT_TRUE(f.core.submit(f.submission(2, prompt_of(13, 2), 30)).ok());
    ASSERT_TRUE(f.core.submit(f.submission(3, prompt_of(7, 3), 3)).ok());
    ASSERT_TRUE(f.core.submit(f.submission(4, {5, 6, 99999}, 4)).ok());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.core.step(64, false).ok());
    ASSERT_TRUE(f.runner->request_states().contains(core::RequestId{1})) << name;
    if (batched) {
      base::MutexLock lock(runner.batched_decode_mutex());
      const auto& rows = runner.batched_decode_session().row_ids();
      ASSERT_NE(std::find(rows.begin(), rows.end(), 1u), rows.end()) << "request 1 is not a session row";
    }
    ASSERT_TRUE(f.core.cancel(core::RequestId{1}).ok());
    f.run_to_completion();
    EXPECT_EQ(f.snapshot(1).state, core::RequestState::Cancelled) << name;
    EXPECT_EQ(f.snapshot(2).state, core::RequestState::Finished) << name;
    EXPECT_EQ(f.snapshot(3).state, core::RequestState::Finished) << name;
    EXPECT_EQ(f.snapshot(4).state, core::RequestState::Failed) << name;
    EXPECT_EQ(f.runner->request_states().size(), 0u) << name;
    base::MutexLock lock(runner.batched_decode_mutex());
    EXPECT_EQ(runner.batched_decode_session().active(), 0u) << name;
  }
}

// The first prefill chunk decides the rotating sliding-window setting of its request: with
// ZO_MLX_SIBLING_PREFILL_ROTATION unset it rotates (greedy, on a runner whose decode rotates)
// exactly while another model's engine is active in the process.
TEST(ItemExecution, RotatingPrefillFollowsSiblingActivityWhenItsSwitchIsUnset) {
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Mistral3;
  MlxRunnerOptions options;
  options.disable_ngram_acceleration = true;
  for (const bool sibling : {false, true}) {
    SCOPED_TRACE(sibling);
    core::sibling_engine_active_flag().store(sibling);
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack, options);
    ASSERT_TRUE(f.runner->model().rotating_sliding_decode);
    // A first prefill chunk that does not complete the prompt (the generation start decides
    // again once the prompt is complete).
    ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(40, 5), 8)).ok());
    ASSERT_TRUE(f.core.step(16, false).ok());
    std::optional<bool> rotating;
    std::uint64_t slack = 0;
    f.runner->request_states().for_each([&](core::RequestId, const RequestState& s) {
      rotating = s.rotating_sliding;
      slack = s.rotating_slack;
    });
    ASSERT_TRUE(rotating.has_value());
    EXPECT_EQ(*rotating, sibling);
    EXPECT_EQ(slack, sibling ? std::max<std::uint64_t>(f.runner->model().warm_prefill_chunk, 64) : 0u);
  }
  core::sibling_engine_active_flag().store(false);
}

}  // namespace
}  // namespace zo::model
