// The runner on the real model forward of generated packs, checked against the
// double-precision reference forward of tools/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "base/env.h"
#include "base/json.h"
#include "model/diffusion/diffusion_decode.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/ngram_road.h"
#include "model/expert_stream/stream_mode.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/verify_window.h"
#include "model/runner/load_weights.h"
#include "model/runner/manifest_checks.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_head.h"
#include "test_pack/reference_deepseek_v4.h"
#include "test_pack/reference_forward.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;

// Greedy tokens of `max_out` steps through the engine core; each must be the reference's
// arg-max over the same history, up to near-ties that the engine's reduced-precision arithmetic
// may order either way. Returns how many were the exact arg-max.
std::size_t greedy_tokens_follow_reference(const tools::TestPackOptions& o, const std::vector<std::uint32_t>& prompt,
                                           std::uint32_t max_out, const std::string& name,
                                           MlxRunnerOptions options = {}) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o, std::move(options));
  auto sub = f.submission(1, prompt, max_out);
  sub.sampling.ignore_eos = true;
  EXPECT_TRUE(f.core.submit(sub).ok()) << name;
  f.run_to_completion(max_out + 4);
  const auto out = f.snapshot(1).output_tokens;
  EXPECT_EQ(out.size(), max_out) << name;
  return testing::exact_reference_tokens(f.dir.path(), prompt, out, name);
}

TEST(ModelForwardExecution, GreedyTokensAreReferenceArgmax) {
  struct PackCase {
    tools::TestPackFamily family;
    std::uint32_t bits;
  };
  for (const PackCase& pc : {PackCase{tools::TestPackFamily::Llama3, 16}, PackCase{tools::TestPackFamily::Qwen3, 4}}) {
    tools::TestPackOptions o;
    o.family = pc.family;
    o.bits = pc.bits;
    const std::string name(tools::family_name(pc.family));
    EXPECT_GE(greedy_tokens_follow_reference(o, prompt_of(21, 5), 12, name), 10u) << name;
  }
}

// A Gemma 4 pack shaped like the small checkpoints (per-layer inputs, KV-shared layers with
// double-wide feed-forwards, wider full-attention heads) generates the reference's tokens through
// the runner, with prompts prefilled in one chunk and in chunks of 8 (past the sliding window).
TEST(ModelForwardExecution, GemmaSmallCheckpointLayersGenerateTheReferenceTokens) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  o.layers = 6;
  o.per_layer_input = 64;
  o.kv_shared_layers = 2;
  o.double_wide_mlp = true;
  o.global_head_dim = 32;
  for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{8}}) {
    MlxRunnerOptions options;
    if (chunk != 0) options.prefill_chunk = chunk;
    const char* name = chunk == 0 ? "one prefill chunk" : "prefill chunks of 8";
    EXPECT_GE(greedy_tokens_follow_reference(o, prompt_of(21, 5), 32, name, std::move(options)), 28u) << name;
  }
}

// The same pack serving two requests with a shared prompt prefix at once gives each the tokens
// it gets alone (the KV-shared layers keep no storage a prefix store or a second row could mix).
TEST(ModelForwardExecution, GemmaSmallCheckpointLayersServeConcurrentRequestsAsAlone) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  o.layers = 4;
  o.per_layer_input = 64;
  o.kv_shared_layers = 2;
  o.global_head_dim = 32;
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto p = prompt_of(20, 8);
    auto tail = prompt_of(3 + i, 60 + i);
    p.insert(p.end(), tail.begin(), tail.end());
    prompts.push_back(p);
  }
  auto alone = [&](std::size_t i) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    auto s = f.submission(1, prompts[i], 10);
    s.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    return f.snapshot(1).output_tokens;
  };
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
  for (std::uint64_t id = 1; id <= 2; ++id) {
    auto s = f.submission(id, prompts[id - 1], 10);
    s.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(s).ok());
    if (id == 1) {
      ASSERT_TRUE(f.core.step(64, false).ok());
    }
  }
  f.run_to_completion();
  for (std::uint64_t id = 1; id <= 2; ++id) EXPECT_EQ(f.snapshot(id).output_tokens, alone(id - 1)) << "request " << id;
}

tools::TestPackOptions deepseek_v4_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DeepseekV4;
  o.layers = 3;
  o.head_dim = 32;
  o.experts = 8;
  o.experts_per_token = 2;
  return o;
}

// A DeepSeek V4 pack served through the engine core: its greedy tokens are the reference's
// arg-max over the same history (up to near-ties), and two requests sharing a prefix, run
// together, give the tokens each gives alone (its caches are never stored as KV blobs).
TEST(ModelForwardExecution, DeepseekV4GeneratesTheReferenceTokens) {
  set_stream_experts_override(StreamExpertsMode::Off);
  const auto shared = prompt_of(21, 5);
  std::vector<std::vector<std::uint32_t>> prompts{shared, shared};
  const auto tail = prompt_of(3, 9);
  prompts[1].insert(prompts[1].end(), tail.begin(), tail.end());
  auto run = [&](const std::vector<std::size_t>& which) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, deepseek_v4_pack());
    for (std::size_t i : which) {
      auto s = f.submission(i + 1, prompts[i], 12);
      s.sampling.ignore_eos = true;
      EXPECT_TRUE(f.core.submit(s).ok());
    }
    f.run_to_completion(16);
    std::vector<std::vector<std::uint32_t>> out;
    for (std::size_t i : which) out.push_back(f.snapshot(i + 1).output_tokens);
    auto ref = tools::load_reference_deepseek_v4(f.dir.path());
    EXPECT_TRUE(ref.ok());
    if (which.size() == 1 && ref.ok()) {
      tools::RefDsv4Cache cache(ref.value());
      std::vector<double> logits = tools::reference_deepseek_v4_forward(ref.value(), cache, prompts[which[0]]).back();
      std::size_t exact = 0;
      for (std::uint32_t t : out[0]) {
        const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        const auto [lo, hi] = std::minmax_element(logits.begin(), logits.end());
        if (t == best) {
          ++exact;
        } else {
          EXPECT_LT(logits[best] - logits[t], 1e-2 * (*hi - *lo)) << "token " << t << " is not a near-tie of " << best;
        }
        const std::uint32_t one[1] = {t};
        logits = tools::reference_deepseek_v4_forward(ref.value(), cache, one).back();
      }
      EXPECT_GE(exact, 10u);
    }
    return out;
  };
  const auto first = run({0});
  const auto second = run({1});
  ASSERT_EQ(first.at(0).size(), 12u);
  const auto together = run({0, 1});
  EXPECT_EQ(together.at(0), first.at(0));
  EXPECT_EQ(together.at(1), second.at(0));
  set_stream_experts_override(std::nullopt);
}

// A DeepSeek V4 pack with its next-token head in an MTP sidecar: greedy requests decode by MTP
// cycles (sequential verification) and give the tokens of the same pack without drafting; a
// head that copies the target's choice is accepted nearly always; a seeded sampled request
// (verified on a clone of the cache) is reproducible. The route report shows the drafts.
TEST(ModelForwardExecution, DeepseekV4NextTokenHeadLeavesGreedyTokensUnchanged) {
  set_stream_experts_override(StreamExpertsMode::Off);
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  for (tools::TestPackMtp mtp : {tools::TestPackMtp::DeepseekV4, tools::TestPackMtp::DeepseekV4Copy}) {
    tools::TestPackOptions o = deepseek_v4_pack();
    o.mtp = mtp;
    std::vector<std::uint32_t> outputs[2];
    std::uint32_t drafted = 0, accepted = 0;
    for (int with_head = 0; with_head < 2; ++with_head) {
      // Without the certification switch the head is admitted but not route-safe: no drafting.
      base::ScopedEnvOverride admit("ZO_MLX_DEEPSEEK_V4_MTP_CERTIFICATION_CANDIDATE", with_head ? "1" : "0");
      ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
      EXPECT_EQ(f.runner->mtp_decoding_enabled(), with_head == 1);
      auto sub = f.submission(1, prompt_of(19, 3), 72);
      sub.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(16);
      outputs[with_head] = f.snapshot(1).output_tokens;
      if (with_head == 0) continue;
      for (const core::RouteMetadata& r : f.outcomes) {
        drafted = std::max(drafted, testing::decision_value(r, "zo_mtp_draft_tokens"));
        accepted = std::max(accepted, testing::decision_value(r, "zo_mtp_accepted_tokens"));
      }
      // A sampled request verifies on a clone; with its seed it is reproducible.
      std::vector<std::uint32_t> sampled[2];
      for (std::uint64_t id : {2, 3}) {
        auto s = f.submission(id, prompt_of(19, 3), 24);
        s.sampling.ignore_eos = true;
        s.sampling.temperature = 0.8f;
        s.sampling.top_k = 20;
        s.sampling.seed = 7;
        ASSERT_TRUE(f.core.submit(s).ok());
        f.run_to_completion(16);
        sampled[id - 2] = f.snapshot(id).output_tokens;
      }
      EXPECT_EQ(sampled[0].size(), 24u);
      EXPECT_EQ(sampled[0], sampled[1]);
    }
    ASSERT_EQ(outputs[0].size(), 72u);
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_GT(drafted, 0u);
    if (mtp == tools::TestPackMtp::DeepseekV4Copy) {
      EXPECT_GE(accepted * 10, drafted * 9) << accepted << " of " << drafted;
    }
  }
  set_stream_experts_override(std::nullopt);
}

// The blocks of a block-diffusion request worked out by hand: the diffusion operations of the
// pack in `dir` over a fresh cache prefilled with a history, drawing from the generator of the
// request (seed, id 1) in the order the engine draws.
struct DiffusionBlocksByHand {
  DiffusionBlocksByHand(const std::filesystem::path& dir, std::uint64_t seed,
                        const std::function<void(core::NativeModelArtifacts&)>& edit = {})
      : rng(SamplingRng::for_request(seed, 1)) {
    auto art = core::NativeModelArtifacts::from_dir(dir);
    EXPECT_TRUE(art.ok());
    if (edit) edit(*art);
    auto c = ModelConfig::from_manifest(art->manifest);
    EXPECT_TRUE(c.ok() && c->diffusion.has_value());
    config.emplace(std::move(c).value());
    auto w = load_weights_with_session_budget(*art, std::nullopt);
    EXPECT_TRUE(w.ok());
    weights.emplace(std::move(w).value());
  }

  // The next block over `history` (committed as a whole, nothing cut).
  std::vector<std::uint32_t> block_over(const std::vector<std::uint32_t>& history) {
    MlxKVCache cache(weights->layers.size());
    forward::forward_and_logits_mode(*config, *weights, history, cache, 0, forward::kLogitsModeCacheOnly);
    cache.advance(history.size());
    DiffusionBlockWorkspace w =
        open_diffusion_block(*config, *config->diffusion, *weights, rng, cache.seq_len(), table);
    advance_diffusion_workspace(w, *config, *weights, cache, rng, table, std::nullopt);
    const std::vector<std::uint32_t> none;
    return commit_diffusion_workspace(std::move(w), *config, *weights, cache, {{}, none, none}).tokens;
  }

  std::optional<ModelConfig> config;
  std::optional<ModelWeights> weights;
  SamplingRng rng;
  std::optional<mlx_sys::MlxArray> table;
};

// A block-diffusion request: the prompt fills the cache without a token, then every block
// denoises from the request's seeded generator and is committed; the engine emits exactly the
// blocks the diffusion operations give for the same prompt and seed; also on a pack whose last
// two layers are KV-shared.
void expect_diffusion_blocks_of_the_requests_generator(std::uint32_t kv_shared_layers) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 2 + kv_shared_layers;
  o.kv_shared_layers = kv_shared_layers;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
  const auto prompt = prompt_of(9, 3);
  auto sub = f.submission(1, prompt, 12);  // a block and a half
  sub.sampling.seed = 99;
  sub.sampling.ignore_eos = true;
  ASSERT_TRUE(f.core.submit(sub).ok());
  f.run_to_completion(16);
  const auto out = f.snapshot(1).output_tokens;
  ASSERT_EQ(out.size(), 12u);
  std::uint32_t blocks = 0, full_pipeline = 0;
  for (const auto& route : f.outcomes) {
    blocks += testing::decision_value(route, "zo_mlx_diffusion_blocks");
    full_pipeline += testing::decision_value(route, "zo_mlx_diffusion_full_pipeline_used");
  }
  EXPECT_EQ(blocks, 2u);
  EXPECT_EQ(full_pipeline, fastpath::diffusion_no_full_pipeline() ? 0u : 2u);
  // With ZO_DIFFUSION_STEPS_PER_ENGINE_STEP (a CTest entry sets it) a block spreads over engine
  // steps that only advance its schedule; the tokens stay those of whole blocks.
  const std::size_t emitting_steps = out.size() + 1;  // the prefill, then a token per step
  if (fastpath::diffusion_steps_per_engine_step()) {
    EXPECT_GT(f.outcomes.size(), emitting_steps);
  } else {
    EXPECT_EQ(f.outcomes.size(), emitting_steps);
  }

  DiffusionBlocksByHand by_hand(f.dir.path(), 99);
  std::vector<std::uint32_t> history = prompt;
  std::vector<std::uint32_t> want;
  for (int b = 0; b < 2; ++b) {
    const std::vector<std::uint32_t> block = by_hand.block_over(history);
    want.insert(want.end(), block.begin(), block.end());
    history.insert(history.end(), block.begin(), block.end());
  }
  want.resize(12);
  EXPECT_EQ(out, want);
}

TEST(ModelForwardExecution, BlockDiffusionEmitsTheBlocksOfTheRequestsGenerator) {
  for (std::uint32_t shared : {0u, 2u}) {
    SCOPED_TRACE(shared);
    expect_diffusion_blocks_of_the_requests_generator(shared);
  }
}

// A thinking cap reached inside a block: the think-end token takes the place of that step's
// block token, and the request's cache is brought back to the emitted history (the rest of a
// committed block taken out, the emitted tokens of a block whose commit was skipped committed,
// the think-end token committed in place of the replaced one). The step reports a cache of the
// prompt and the emitted tokens, and the next block is the one the request's generator denoises
// over a cache prefilled with the prompt and the emitted history.
TEST(ModelForwardExecution, BlockDiffusionThinkingCapClosesOnTheEmittedHistory) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 2;
  const std::uint32_t think_start = o.vocab - 2, think_end = o.vocab - 1;
  const std::uint32_t canvas = tools::kDiffusionGemmaCanvas;
  struct Case {
    const char* what;
    std::uint32_t cap;  // the block index of the close (the prompt opens thinking)
    std::uint32_t max_out;
    // Every block converges fully on its second step, so one that fills the budget is not
    // committed.
    bool skip_commit;
  };
  const Case cases[] = {
      {"close on a block's first token", 0, 2 * canvas, false},
      {"close inside a committed block", 3, 2 * canvas, false},
      {"close on a block's last token", canvas - 1, 2 * canvas, false},
      {"close inside the second block", canvas + 2, 3 * canvas, false},
      {"close inside a block whose commit was skipped", 3, canvas, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto edit = [&](core::NativeModelArtifacts& art) {
      art.manifest.think_start_token_id = think_start;
      art.manifest.think_end_token_id = think_end;
      if (c.skip_commit) art.manifest.diffusion.confidence_threshold = 0.0f;
    };
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o, {}, edit);
    std::vector<std::uint32_t> prompt = prompt_of(9, 3);
    prompt.push_back(think_start);
    auto sub = f.submission(1, prompt, c.max_out);
    sub.sampling.seed = 99;
    sub.sampling.ignore_eos = true;
    sub.metadata = "zo_max_think_tokens=" + std::to_string(c.cap);
    ASSERT_TRUE(f.core.submit(sub).ok());
    // Step by step: the cache the step that emitted the think-end token reports.
    std::uint32_t kv_at_close = UINT32_MAX;
    std::uint32_t skipped = 0;
    for (int i = 0; i < 200 && !core::is_terminal(f.snapshot(1).state); ++i) {
      auto outcome = f.core.step(64, false);
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      if (!outcome.value().runner_output) continue;
      const core::RouteMetadata& route = outcome.value().runner_output->route_metadata;
      const std::uint32_t s = testing::decision_value(route, "zo_mlx_diffusion_commit_skipped");
      if (s != UINT32_MAX) skipped += s;
      const auto out = f.snapshot(1).output_tokens;
      if (kv_at_close == UINT32_MAX && !out.empty() && out.back() == think_end) {
        kv_at_close = testing::decision_value(route, "zo_mlx_kv_logical_tokens");
      }
    }
    const auto out = f.snapshot(1).output_tokens;
    ASSERT_EQ(out.size(), c.max_out);
    ASSERT_EQ(std::count(out.begin(), out.end(), think_end), 1);
    ASSERT_EQ(out[c.cap], think_end);
    EXPECT_EQ(kv_at_close, prompt.size() + c.cap + 1);
    if (c.skip_commit) {
      EXPECT_GT(skipped, 0u);
    }

    // The blocks by hand: the emitted tokens up to the close come from the request's generator
    // over the prompt; the next block from the same generator over a fresh cache that holds the
    // prompt and the emitted history.
    DiffusionBlocksByHand by_hand(f.dir.path(), 99, edit);
    auto block_over = [&](const std::vector<std::uint32_t>& history) { return by_hand.block_over(history); };
    std::vector<std::uint32_t> history = prompt;
    std::vector<std::uint32_t> want;
    while (want.size() <= c.cap) {
      const std::vector<std::uint32_t> block = block_over(history);
      want.insert(want.end(), block.begin(), block.end());
      history.insert(history.end(), block.begin(), block.end());
    }
    want.resize(c.cap);
    want.push_back(think_end);
    history = prompt;
    history.insert(history.end(), want.begin(), want.end());
    const std::vector<std::uint32_t> next = block_over(history);
    want.insert(want.end(), next.begin(), next.end());
    want.resize(std::min<std::size_t>(want.size(), c.max_out));
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  }
}

// A request that ignores the terminal token: a block is emitted up to the model's first terminal
// token, and the next block opens right after it, over the emitted history only (the rest of the
// cut block is not kept in the cache).
TEST(ModelForwardExecution, BlockDiffusionGoesOnAfterATerminalTokenFromTheEmittedHistory) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 2;
  const std::uint32_t canvas = tools::kDiffusionGemmaCanvas;
  const std::vector<std::uint32_t> prompt = prompt_of(9, 3);
  auto run = [&](ExecutionFixture& f) {
    auto sub = f.submission(1, prompt, 3 * canvas);
    sub.sampling.seed = 99;
    sub.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(64);
    return f.snapshot(1).output_tokens;
  };
  // Without terminal tokens the first block is emitted whole; its fourth token becomes the
  // terminal token of a second pack (the same weights, a config.json naming it).
  ExecutionFixture plain(std::nullopt, {16, 256, 0}, o);
  const std::vector<std::uint32_t> first = run(plain);
  ASSERT_GE(first.size(), canvas);
  const std::size_t cut = static_cast<std::size_t>(std::find(first.begin(), first.end(), first[3]) - first.begin());
  ASSERT_LT(cut + 1, static_cast<std::size_t>(canvas)) << "the terminal token must leave part of the block behind";
  const std::uint32_t eos = first[cut];
  auto name_eos = [&](core::NativeModelArtifacts& art) { testing::set_config_eos_token(art, eos); };
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o, {}, name_eos);
  const std::vector<std::uint32_t> out = run(f);
  ASSERT_EQ(out.size(), 3u * canvas);

  // By hand: every block over the emitted history, cut after its first terminal token.
  const std::vector<std::uint32_t> terminal =
      collect_terminal_tokens(f.dir.path(), f.vocab, core::family_traits("diffusion_gemma"));
  ASSERT_NE(std::find(terminal.begin(), terminal.end(), eos), terminal.end());
  DiffusionBlocksByHand by_hand(f.dir.path(), 99);
  std::vector<std::uint32_t> history = prompt;
  std::vector<std::uint32_t> want;
  while (want.size() < out.size()) {
    std::vector<std::uint32_t> block = by_hand.block_over(history);
    const auto end = std::find_first_of(block.begin(), block.end(), terminal.begin(), terminal.end());
    if (end != block.end()) block.erase(end + 1, block.end());
    want.insert(want.end(), block.begin(), block.end());
    history.insert(history.end(), block.begin(), block.end());
  }
  want.resize(out.size());
  EXPECT_EQ(out[cut], eos);
  EXPECT_EQ(out, want);
}

// Block-diffusion requests running together: each denoises from its own generator over its own
// cache, so every request emits exactly what it emits alone, whatever the other rows do (other
// prompts and seeds, budgets that end inside a block or are not a multiple of the canvas).
TEST(ModelForwardExecution, BlockDiffusionConcurrentRequestsEmitWhatTheyEmitAlone) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 2;
  struct Row {
    std::vector<std::uint32_t> prompt;
    std::uint64_t seed;
    std::uint32_t max_out;
  };
  const std::uint32_t canvas = tools::kDiffusionGemmaCanvas;
  const Row rows[] = {
      {prompt_of(9, 3), 5, canvas + canvas / 2},
      {prompt_of(9, 40), 6, canvas},
      {prompt_of(14, 70), 5, canvas - 3},
  };
  auto submit = [&](ExecutionFixture& f, std::uint64_t id) {
    const Row& r = rows[id - 1];
    auto sub = f.submission(id, r.prompt, r.max_out);
    sub.sampling.seed = r.seed;
    sub.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(sub).ok());
  };
  std::vector<std::vector<std::uint32_t>> alone;
  for (std::uint64_t id = 1; id <= std::size(rows); ++id) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    submit(f, id);
    f.run_to_completion(64);
    alone.push_back(f.snapshot(id).output_tokens);
    EXPECT_EQ(alone.back().size(), rows[id - 1].max_out) << "request " << id;
  }
  EXPECT_NE(alone[0], alone[1]);
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
  for (std::uint64_t id = 1; id <= std::size(rows); ++id) submit(f, id);
  f.run_to_completion(64);
  for (std::uint64_t id = 1; id <= std::size(rows); ++id) {
    EXPECT_EQ(f.snapshot(id).output_tokens, alone[id - 1]) << "request " << id;
  }
}

// Block-diffusion prompts go through the runner's prefix cache without a first token: a second
// request with the same prompt and seed restores the stored prefix and emits the same blocks.
TEST(ModelForwardExecution, BlockDiffusionRestoresAStoredPromptPrefix) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 2;
  MlxRunnerOptions options;
  options.prefill_chunk = 16;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o, std::move(options));
  f.core.prefix_reuse_enabled = false;  // the runner's cache, not the engine core's block sharing
  const auto prompt = prompt_of(40, 5);
  auto run = [&](std::uint64_t id) {
    auto sub = f.submission(id, prompt, 10);
    sub.sampling.seed = 7;
    sub.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(64);
    return f.snapshot(id).output_tokens;
  };
  const auto first = run(1);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_GE(testing::summed(f.outcomes, "zo_mlx_prefix_cache_stores"), 1u);
  f.outcomes.clear();
  EXPECT_EQ(run(2), first);
  EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 32u);
}

TEST(ModelForwardExecution, SharedPrefixAndConcurrencyGiveTheTokensOfARequestAlone) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  const auto shared = prompt_of(32, 8);
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto p = i < 2 ? shared : prompt_of(30, 50);
    auto tail = prompt_of(2 + i, 60 + i);
    p.insert(p.end(), tail.begin(), tail.end());
    prompts.push_back(p);
  }
  auto alone = [&](std::size_t i) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    auto s = f.submission(1, prompts[i], 10);
    s.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    return f.snapshot(1).output_tokens;
  };
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto s = f.submission(id, prompts[id - 1], 10);
    s.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(s).ok());
    if (id == 1) {
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.core.step(64, false).ok());
    }
  }
  f.run_to_completion();
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(f.snapshot(id).output_tokens, alone(id - 1)) << "request " << id;
  // The concurrent decode rows ran as row-exact groups.
  std::uint32_t grouped = 0;
  for (const auto& route : f.outcomes) {
    const std::uint32_t v = testing::decision_value(route, "zo_mlx_row_exact_coalesced_decode_rows");
    if (v != UINT32_MAX) grouped += v;
  }
  EXPECT_GE(grouped, 6u);
}

TEST(ModelForwardExecution, SamplingIsReproducibleAndSpeculationSettingsDoNotChangeGreedyTokens) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  auto run = [&](bool no_spec, float temperature, std::uint64_t seed, std::uint32_t max_out = 16) {
    MlxRunnerOptions options;
    options.disable_ngram_acceleration = no_spec;
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o, std::move(options));
    // A repetitive prompt gives the n-gram table something to draft from.
    std::vector<std::uint32_t> prompt;
    for (int i = 0; i < 6; ++i) prompt.insert(prompt.end(), {11, 12, 13, 14});
    auto s = f.submission(1, prompt, max_out);
    s.sampling.ignore_eos = true;
    s.sampling.temperature = temperature;
    s.sampling.seed = seed;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    return f.snapshot(1).output_tokens;
  };
  // 70 tokens: long enough for drafting to be on.
  const auto greedy = run(false, 0.0f, 0, 70);
  EXPECT_EQ(greedy.size(), 70u);
  EXPECT_EQ(greedy, run(true, 0.0f, 0, 70));
  const auto sampled = run(false, 1.0f, 11);
  EXPECT_EQ(sampled.size(), 16u);
  EXPECT_EQ(sampled, run(false, 1.0f, 11));
}

// A Deraz Ariz pack with n-gram drafting on gives the greedy tokens it gives with drafting off:
// the drafts are verified token by token through the trunk and a partial acceptance keeps the
// state of the accepted tokens alone.
TEST(ModelForwardExecution, DerazArizNgramDraftsLeaveGreedyTokensUnchanged) {
  const tools::TestPackOptions o = testing::deraz_ariz_f32_pack(tools::TestPackMtp::None);
  auto run = [&](bool no_spec, std::uint32_t& drafted, std::uint32_t& accepted) {
    MlxRunnerOptions options;
    options.disable_ngram_acceleration = no_spec;
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o, std::move(options));
    std::vector<std::uint32_t> prompt;
    for (int i = 0; i < 6; ++i) prompt.insert(prompt.end(), {21, 22, 23, 24, 25});
    auto s = f.submission(1, prompt, 64);
    s.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    drafted = testing::summed(f.outcomes, "zo_ngram_draft_tokens");
    accepted = testing::summed(f.outcomes, "zo_ngram_accepted_tokens");
    return f.snapshot(1).output_tokens;
  };
  std::uint32_t drafted = 0, accepted = 0, unused = 0;
  const auto with_drafts = run(false, drafted, accepted);
  EXPECT_EQ(with_drafts.size(), 64u);
  EXPECT_EQ(with_drafts, run(true, unused, unused));
  EXPECT_GT(drafted, 0u);
  std::cout << "[ figures ] Deraz Ariz n-gram: drafted " << drafted << ", accepted " << accepted << "\n";
}

// A qwen3 expert pack streamed from disk: its greedy tokens are the resident pack's; once its
// file is cut short every request of a step fails with the paging text, and once the file is
// whole again the same engine serves requests as before.
TEST(ModelForwardExecution, StreamedExpertsServeAndPagingFailuresFailTheStep) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.experts = 8;
  const auto prompt = prompt_of(17, 3);
  auto generate = [&](ExecutionFixture& f, std::uint64_t id) {
    auto s = f.submission(id, prompt, 10);
    s.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion(16);
    return f.snapshot(id);
  };
  set_stream_experts_override(StreamExpertsMode::Off);
  ExecutionFixture resident(std::nullopt, {16, 256, 0}, o);
  set_stream_experts_override(StreamExpertsMode::On);
  ExecutionFixture streamed(std::nullopt, {16, 256, 0}, o);
  set_stream_experts_override(std::nullopt);
  const auto want = generate(resident, 1).output_tokens;
  ASSERT_EQ(want.size(), 10u);
  EXPECT_EQ(generate(streamed, 1).output_tokens, want);

  const std::filesystem::path file = streamed.dir.path() / "model.safetensors";
  const std::string whole = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::filesystem::resize_file(file, whole.size() / 2);
  for (std::uint64_t id : {2, 3}) {
    ASSERT_TRUE(streamed.core.submit(streamed.submission(id, prompt, 10)).ok());
  }
  streamed.run_to_completion(64);
  for (std::uint64_t id : {2, 3}) {
    const auto snap = streamed.snapshot(id);
    EXPECT_EQ(snap.state, core::RequestState::Failed) << id;
    ASSERT_TRUE(snap.last_error) << id;
    EXPECT_EQ(snap.last_error->rfind("expert stream paging failed for MoE layer: expert stream paging failed: ", 0), 0u)
        << *snap.last_error;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
  EXPECT_EQ(generate(streamed, 4).output_tokens, want);
}

// Greedy requests of a model with an MTP sidecar decode by MTP cycles: the tokens equal those of
// the same model without its head, and the route report shows the drafts proposed and accepted
// (a head that copies the target's choice is accepted nearly always). Run with
// ZO_MLX_MTP_AUTO_OPTIMISTIC=1 (CTest entry ModelForwardExecution.MtpAutoOptimistic), the copy
// head's drafts are soon committed without rejection, which the report shows as route kind 3
// with optimistic cycles, and the tokens stay the same.
TEST(ModelForwardExecution, MtpDraftsLeaveGreedyTokensUnchangedAndAreReported) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  const bool automatic = mtp_auto_optimistic_enabled_from_env() && !mtp_optimistic_from_env();
  for (tools::TestPackMtp mtp : {tools::TestPackMtp::Qwen, tools::TestPackMtp::QwenCopy}) {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.mtp = mtp;
    std::vector<std::uint32_t> outputs[2];
    std::uint32_t drafted = 0, accepted = 0, ngram = 0, kind = 0, optimistic = 0, auto_optimistic = 0;
    for (int with_head = 0; with_head < 2; ++with_head) {
      base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", with_head ? "0" : "1");
      ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
      EXPECT_EQ(f.runner->mtp_decoding_enabled(), with_head == 1);
      auto sub = f.submission(1, prompt_of(19, 3), 48);
      sub.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(16);
      outputs[with_head] = f.snapshot(1).output_tokens;
      if (with_head == 1) {
        for (const core::RouteMetadata& r : f.outcomes) {
          drafted = std::max(drafted, testing::decision_value(r, "zo_mtp_draft_tokens"));
          accepted = std::max(accepted, testing::decision_value(r, "zo_mtp_accepted_tokens"));
          ngram = std::max(ngram, testing::decision_value(r, "zo_mtp_draft_source_ngram_tokens"));
          for (auto [to, key] :
               {std::pair{&kind, "zo_mtp_correctness_mode"}, std::pair{&optimistic, "zo_mtp_optimistic_steps"},
                std::pair{&auto_optimistic, "zo_mtp_auto_optimistic_steps"}}) {
            const std::uint32_t v = testing::decision_value(r, key);
            if (v != UINT32_MAX) *to = std::max(*to, v);
          }
        }
        EXPECT_EQ(testing::decision_value(f.outcomes.back(), "zo_mtp_requested"), 1u);
      }
    }
    ASSERT_EQ(outputs[0].size(), 48u);
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_GT(drafted, 0u);
    if (mtp == tools::TestPackMtp::QwenCopy) {
      EXPECT_GE(accepted * 10, drafted * 9) << accepted << " of " << drafted;
    }
    EXPECT_EQ(kind, automatic ? 3u : 1u);
    EXPECT_EQ(auto_optimistic > 0, automatic && mtp == tools::TestPackMtp::QwenCopy);
    EXPECT_EQ(optimistic, auto_optimistic);
    // With stacking allowed (and not switched off by throughput MTP) the repeated tokens of the
    // output open drafts with n-gram tokens.
    const bool stacking =
        mtp_ngram_stacking_env() == MtpNgramStackingEnv::kAllowed && !fastpath::qwen_linear_throughput_mtp_enabled();
    EXPECT_EQ(ngram > 0, stacking) << ngram;
  }
}

// A request whose metadata expects a tool call or JSON output keeps the table's drafts out of its
// MTP cycles (the stacking safety mode reports the hint as its reason), while its tokens stay
// those of plain greedy decoding; a request without hints reports neither hint. Only while stacking
// is allowed (ZO_MLX_MTP_DISABLE_NGRAM_STACKING=0) does the safety mode look at the hints.
TEST(ModelForwardExecution, MtpWorkloadHintsKeepNgramStackingOut) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  const bool stacking =
      mtp_ngram_stacking_env() == MtpNgramStackingEnv::kAllowed && !fastpath::qwen_linear_throughput_mtp_enabled();
  const bool safety_on = mtp_ngram_safety_mode() != MtpNgramSafetyMode::Off;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::QwenCopy;
  std::vector<std::uint32_t> outputs[3];
  const char* metadata[3] = {nullptr, "tool_call", "json_mode"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(metadata[i] == nullptr ? "no hints" : metadata[i]);
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    ASSERT_TRUE(f.runner->mtp_decoding_enabled());
    auto sub = f.submission(1, prompt_of(19, 3), 32);
    sub.sampling.ignore_eos = true;
    if (metadata[i] != nullptr) sub.metadata = metadata[i];
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    outputs[i] = f.snapshot(1).output_tokens;
    const std::uint32_t reason = testing::largest(f.outcomes, "zo_mtp_ngram_safety_reason");
    const std::uint32_t disabled = testing::largest(f.outcomes, "zo_mtp_ngram_safety_disabled_steps");
    if (i == 0 || !stacking || !safety_on) {
      EXPECT_EQ(disabled, 0u);
      // Without hints the automatic mode may only note a guarded segment (reason 3).
      EXPECT_TRUE(reason == 0 || reason == 3) << reason;
    } else {
      EXPECT_EQ(reason, static_cast<std::uint32_t>(i));
      EXPECT_GT(disabled, 0u);
    }
  }
  ASSERT_EQ(outputs[0].size(), 32u);
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(outputs[2], outputs[0]);
}

// The n-gram control learns the prompt tail by the runner's MTP model policy (256 prompt tokens
// with an admitted head such as a Qwen-style one, code 1; 64 without a head, code 0) and probes
// linear-attention models by it: the runner must hand it the code it reports.
TEST(ModelForwardExecution, NgramControlSeesTheReportedMtpPolicyCode) {
  for (tools::TestPackMtp mtp : {tools::TestPackMtp::None, tools::TestPackMtp::Qwen}) {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.mtp = mtp;
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    auto sub = f.submission(1, prompt_of(19, 3), 4);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    ASSERT_FALSE(f.outcomes.empty());
    const std::uint32_t reported = testing::decision_value(f.outcomes.back(), "zo_mlx_mtp_model_policy");
    EXPECT_EQ(reported, mtp == tools::TestPackMtp::None ? 0u : 1u);
    EXPECT_EQ(ngram_model_facts(f.runner->model()).mtp_model_policy_code, reported);
  }
}

// The prefill of a request on a model with a Qwen-style head keeps the post-norm rows of the
// prompt's last 256 positions, and generation starts with the head cache holding their keys and
// values at their own positions: those of a warm-up from the rows of a plain forward over the
// prompt, each row paired with the token after it (the first output token after the last).
TEST(ModelForwardExecution, MtpHeadCacheIsWarmedFromThePromptsLastRows) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::Qwen;
  for (std::uint32_t prompt_len : {19u, 300u}) {
    SCOPED_TRACE(prompt_len);
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    ASSERT_TRUE(f.runner->mtp_decoding_enabled());
    const auto prompt = prompt_of(prompt_len, 4);
    auto sub = f.submission(1, prompt, 8);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    ASSERT_TRUE(f.core.step(512, false).ok());  // the prefill and the first token
    ASSERT_EQ(f.snapshot(1).output_tokens.size(), 1u);
    const std::uint32_t first = f.snapshot(1).output_tokens[0];
    const std::uint64_t window = std::min<std::uint64_t>(prompt_len, fastpath::mtp_warmup_cap());
    const std::uint64_t base = prompt_len - window;

    const ModelWeights& w = *f.runner->runner().weights();
    const ModelConfig& c = *f.runner->runner().config();
    MlxKVCache plain(c.layer_count);
    forward::WindowForward wf = forward::forward_all_positions_with_post_norm(c, w, prompt, plain, 0);
    const auto width = static_cast<std::int32_t>(c.hidden_size);
    MlxArray rows = mlx_sys::ops::slice(wf.post_norm, {0, static_cast<std::int32_t>(base), 0},
                                        {1, static_cast<std::int32_t>(prompt_len), width}, {1, 1, 1});
    std::vector<std::uint32_t> next(prompt.begin() + static_cast<std::ptrdiff_t>(base) + 1, prompt.end());
    next.push_back(first);
    MlxKVCache want(1);
    mtp_warmup_cache_kv_batched(*w.mtp, rows, next, w, want, c, base);
    const std::optional<KvPair> want_kv = want.logical_layer_kv(0);
    ASSERT_TRUE(want_kv.has_value());

    const bool present = f.runner->request_states().with_state(core::RequestId{1}, [&](RequestState& s) {
      ASSERT_TRUE(s.mtp_cycle);
      const MlxKVCache& head = s.mtp_cycle->head_cache;
      EXPECT_EQ(head.seq_len(), window);
      EXPECT_EQ(head.position_offset(), base);
      EXPECT_EQ(s.mtp_cycle->head_committed, window);
      EXPECT_FALSE(s.mtp_history_hidden.has_value()) << "the history is consumed by the warm-up";
      const std::optional<KvPair> kv = head.logical_layer_kv(0);
      ASSERT_TRUE(kv.has_value());
      for (auto [got, ref] : {std::pair{&kv->k, &want_kv->k}, std::pair{&kv->v, &want_kv->v}}) {
        MlxArray ga = mlx_sys::ops::contiguous(mlx_sys::ops::astype(*got, mlx_sys::MlxDtype::Float32));
        MlxArray ra = mlx_sys::ops::contiguous(mlx_sys::ops::astype(*ref, mlx_sys::MlxDtype::Float32));
        mlx_sys::eval({&ga, &ra});
        const std::span<const float> a = ga.data_f32(), b = ra.data_f32();
        ASSERT_EQ(a.size(), b.size());
        double err = 0.0, scale = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
          err = std::max(err, std::fabs(double{a[i]} - double{b[i]}));
          scale = std::max(scale, std::fabs(double{b[i]}));
        }
        EXPECT_LE(err, 0.05 * std::max(scale, 1.0));
      }
    });
    EXPECT_TRUE(present);
    f.run_to_completion(16);
    EXPECT_EQ(f.snapshot(1).output_tokens.size(), 8u);
  }
}

// Sampled requests decode by MTP cycles too: a seeded request is reproducible, its drafts are
// verified by the exact acceptance test (some accepted, rejections corrected from the residual
// distribution), and a request whose filters cannot be checked exactly decodes plainly, unless
// an optimistic mode admits every unpenalised row (the CTest entry
// ModelForwardExecution.MtpAutoOptimistic runs this with ZO_MLX_MTP_AUTO_OPTIMISTIC=1). A greedy
// row with a minimum probability decodes plainly outside the optimistic modes and by MTP cycles
// inside them, with the tokens of plain greedy decoding either way.
TEST(ModelForwardExecution, SampledRequestsDecodeByMtpCycles) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::QwenCopy;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
  ASSERT_TRUE(f.runner->mtp_decoding_enabled());
  const bool optimistic = f.runner->model().mtp_optimistic_allowance;
  EXPECT_EQ(optimistic, mtp_optimistic_from_env() || mtp_auto_optimistic_enabled_from_env());
  auto run = [&](std::uint64_t id, float top_p, float temperature = 0.8f, std::optional<float> min_p = std::nullopt) {
    auto sub = f.submission(id, prompt_of(19, 3), 40);
    sub.sampling.ignore_eos = true;
    sub.sampling.temperature = temperature;
    sub.sampling.top_p = top_p;
    sub.sampling.min_p = min_p;
    sub.sampling.seed = 99;
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.outcomes.clear();
    f.run_to_completion(16);
    std::uint32_t drafted = 0, fallbacks = 0;
    for (const core::RouteMetadata& r : f.outcomes) {
      drafted = std::max(drafted, testing::decision_value(r, "zo_mtp_draft_tokens"));
      fallbacks = std::max(fallbacks, testing::decision_value(r, "zo_mtp_direct_fallback_steps"));
    }
    return std::tuple{f.snapshot(id).output_tokens, drafted, fallbacks};
  };
  const auto [a, drafted, fallbacks] = run(1, 1.0f);
  const auto [b, drafted_again, fallbacks_again] = run(2, 1.0f);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a, b) << "a seeded sampled request is reproducible under MTP";
  EXPECT_GT(drafted, 0u);
  EXPECT_EQ(fallbacks, 0u);
  const auto [c, drafted_nucleus, fallbacks_nucleus] = run(3, 0.9f);
  EXPECT_EQ(c.size(), 40u);
  if (optimistic) {
    EXPECT_GT(drafted_nucleus, 0u) << "the optimistic modes admit top-p without top-k";
    EXPECT_EQ(fallbacks_nucleus, 0u);
  } else {
    EXPECT_EQ(drafted_nucleus, 0u) << "top-p without top-k is not checked exactly: plain decoding";
    EXPECT_GT(fallbacks_nucleus, 0u);
  }
  const auto [greedy, drafted_greedy, fallbacks_greedy] = run(4, 1.0f, 0.0f);
  const auto [greedy_min_p, drafted_min_p, fallbacks_min_p] = run(5, 1.0f, 0.0f, 0.1f);
  ASSERT_EQ(greedy.size(), 40u);
  EXPECT_EQ(greedy_min_p, greedy);
  EXPECT_GT(drafted_greedy, 0u);
  EXPECT_EQ(drafted_min_p > 0, optimistic);
  EXPECT_EQ(fallbacks_min_p > 0, !optimistic);
}

// The exactness scopes of a step. A hybrid runner whose admission asks for exact projections
// (throughput MTP off, ZO_MLX_QWEN_LINEAR_MTP_EXACT unset) runs every step of an MTP request under
// the exact scope, which the step reports, and restores the scope afterwards; once MTP is off for
// every row of a step, the step runs without it. With throughput MTP on the admission asks for
// none. Greedy output equals that of the model without its head over 128 tokens either way.
TEST(ModelForwardExecution, MtpStepsRunUnderTheExactnessScopes) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.mtp = tools::TestPackMtp::Qwen;
  for (bool throughput : {false, true}) {
    SCOPED_TRACE(throughput ? "throughput MTP" : "exact profile");
    base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", throughput ? "1" : "0");
    fastpath::reset_switch_cells_for_testing();
    std::vector<std::uint32_t> outputs[2];
    std::vector<std::uint32_t> active;  // the reported exact scope, step by step
    for (int with_head = 0; with_head < 2; ++with_head) {
      base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", with_head ? "0" : "1");
      ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
      ASSERT_EQ(f.runner->mtp_decoding_enabled(), with_head == 1);
      auto sub = f.submission(1, prompt_of(19, 3), 128);
      sub.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      for (int step = 0; step < 400 && !core::is_terminal(f.snapshot(1).state); ++step) {
        // Halfway, MTP goes off for the request.
        if (with_head == 1 && f.snapshot(1).output_tokens.size() >= 64) {
          f.runner->request_states().with_state(core::RequestId{1}, [](RequestState& s) { s.mtp_off = true; });
        }
        auto outcome = f.core.step(16, false);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_FALSE(fastpath::qwen_linear_mtp_exact_scope().has_value()) << "restored after the step";
        EXPECT_FALSE(fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession));
        if (with_head == 1 && outcome.value().runner_output) {
          active.push_back(testing::decision_value(outcome.value().runner_output->route_metadata,
                                                   "zo_mlx_qwen_linear_mtp_exact_active"));
        }
      }
      outputs[with_head] = f.snapshot(1).output_tokens;
    }
    ASSERT_EQ(outputs[0].size(), 128u);
    EXPECT_EQ(outputs[1], outputs[0]);
    ASSERT_GE(active.size(), 3u);
    EXPECT_EQ(active.front(), throughput ? 0u : 1u) << "the prefill step";
    EXPECT_EQ(active[1], throughput ? 0u : 1u) << "the first MTP cycle";
    EXPECT_EQ(active.back(), 0u) << "a step whose rows have MTP off";
  }
  fastpath::reset_switch_cells_for_testing();
}

// The verify forward of a hybrid model's clone: the greedy window forward only under
// ZO_MLX_MTP_NATIVE_GREEDY_VERIFY_LOGITS, else the plain forward with the argmax taken of its
// float32 logits; ZO_MLX_MTP_DEVICE_GREEDY_ACCEPT counts the acceptance of pure head drafts on the
// device (the draft read back or still on the device). Under throughput MTP (the default, with
// projected replay and the relaxed target verify) the live cache's attention layers are rebound
// to the verified clone's unless ZO_MLX_MTP_REBIND_VERIFY_FA is off. On a float32
// pack (no ties between logits) every combination emits the tokens of the model without its head
// and accepts the same drafts, for a head that copies the target and one that misses.
TEST(ModelForwardExecution, MtpHybridVerifyForwardFollowsItsSwitches) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  const bool stacking = mtp_ngram_stacking_env() == MtpNgramStackingEnv::kAllowed;
  for (tools::TestPackMtp mtp : {tools::TestPackMtp::Qwen, tools::TestPackMtp::QwenCopy}) {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen35;
    o.bits = 16;
    o.float_dtype = tools::TestPackFloat::F32;
    o.mtp = mtp;
    o.layers = 4;  // layer 3 is a full-attention layer
    std::vector<std::uint32_t> plain_decode;
    {
      base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", "1");
      ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
      auto sub = f.submission(1, prompt_of(19, 3), 40);
      sub.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(16);
      plain_decode = f.snapshot(1).output_tokens;
    }
    ASSERT_EQ(plain_decode.size(), 40u);
    std::optional<std::uint32_t> accepted_first;
    struct Switches {
      bool native, device, rebind;
    };
    for (const auto [native, device, rebind] :
         {Switches{false, false, true}, Switches{false, true, true}, Switches{true, false, true},
          Switches{true, true, true}, Switches{false, false, false}}) {
      SCOPED_TRACE(std::string(native ? "greedy forward" : "plain forward") +
                   (device ? ", device acceptance" : ", host acceptance") + (rebind ? ", rebinding" : ""));
      base::ScopedEnvOverride native_env("ZO_MLX_MTP_NATIVE_GREEDY_VERIFY_LOGITS", native ? "1" : "0");
      base::ScopedEnvOverride device_env("ZO_MLX_MTP_DEVICE_GREEDY_ACCEPT", device ? "1" : "0");
      base::ScopedEnvOverride rebind_env("ZO_MLX_MTP_REBIND_VERIFY_FA", rebind ? "1" : "0");
      fastpath::reset_switch_cells_for_testing();
      const HybridVerifyForwardCounts before = hybrid_verify_forward_counts_on_this_thread();
      ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
      ASSERT_TRUE(f.runner->mtp_decoding_enabled());
      auto sub = f.submission(1, prompt_of(19, 3), 40);
      sub.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(16);
      const HybridVerifyForwardCounts after = hybrid_verify_forward_counts_on_this_thread();
      EXPECT_EQ(f.snapshot(1).output_tokens, plain_decode);
      EXPECT_EQ(after.greedy > before.greedy, native);
      EXPECT_EQ(after.plain > before.plain, !native);
      // Drafts that n-gram stacking opens with table tokens are counted on the host.
      if (!stacking) EXPECT_EQ(after.device_accepts > before.device_accepts, device);
      // The rebinding needs projected replay and the relaxed target verify.
      const bool replay_relaxed =
          fastpath::mtp_linear_projected_replay_enabled() &&
          (fastpath::mtp_relaxed_target_verify_env() || fastpath::qwen_linear_throughput_mtp_enabled());
      EXPECT_EQ(after.rebinds > before.rebinds, rebind && replay_relaxed);
      std::uint32_t accepted = 0;
      for (const core::RouteMetadata& r : f.outcomes) {
        accepted = std::max(accepted, testing::decision_value(r, "zo_mtp_accepted_tokens"));
      }
      if (mtp == tools::TestPackMtp::QwenCopy) EXPECT_GT(accepted, 0u);
      if (!accepted_first) accepted_first = accepted;
      EXPECT_EQ(accepted, *accepted_first);
    }
  }
  fastpath::reset_switch_cells_for_testing();
}

// A verified clone that becomes the live cache has its state evaluated at once, unless
// ZO_MLX_MTP_LAZY_ADOPT_STATE (or throughput MTP) leaves it for the next forward; the tokens are
// the same either way.
TEST(ModelForwardExecution, MtpCloneAdoptionFollowsTheLazyAdoptSwitch) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  o.mtp = tools::TestPackMtp::QwenCopy;
  o.layers = 4;
  struct Case {
    bool throughput, lazy_switch, lazy;
  };
  std::optional<std::vector<std::uint32_t>> first;
  for (const Case& c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}}) {
    SCOPED_TRACE(std::string(c.throughput ? "throughput MTP" : "exact profile") +
                 (c.lazy_switch ? ", lazy adoption asked" : ""));
    base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", c.throughput ? "1" : "0");
    base::ScopedEnvOverride lazy("ZO_MLX_MTP_LAZY_ADOPT_STATE", c.lazy_switch ? "1" : "0");
    fastpath::reset_switch_cells_for_testing();
    const HybridVerifyForwardCounts before = hybrid_verify_forward_counts_on_this_thread();
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    ASSERT_TRUE(f.runner->mtp_decoding_enabled());
    auto sub = f.submission(1, prompt_of(19, 3), 32);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    const HybridVerifyForwardCounts after = hybrid_verify_forward_counts_on_this_thread();
    const std::uint64_t evaluated = after.evaluated_adoptions - before.evaluated_adoptions;
    const std::uint64_t left_lazy = after.lazy_adoptions - before.lazy_adoptions;
    EXPECT_GT(evaluated + left_lazy, 0u);
    EXPECT_EQ(left_lazy > 0, c.lazy);
    EXPECT_EQ(evaluated > 0, !c.lazy);
    const std::vector<std::uint32_t> tokens = f.snapshot(1).output_tokens;
    ASSERT_EQ(tokens.size(), 32u);
    if (!first) first = tokens;
    EXPECT_EQ(tokens, *first);
  }
  fastpath::reset_switch_cells_for_testing();
}

// A thinking request whose think-token cap is reached while MTP cycles emit several tokens a
// step: the step that finds the cap reached decodes one ordinary token, the stop pipeline puts
// the think-end token in its place, and the cache and the head's pending draft continue from
// that token: every later token is the reference's arg-max over the emitted history.
TEST(ModelForwardExecution, ThinkingCapClosesMtpRowsOnTheEmittedHistory) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  // Without the soft close a small cap leaves the thinking steps to the MTP cycles (a soft
  // close decodes one token a step from 1024 tokens before the cap).
  // The switch is read once per process: its cells are read again under the override and
  // once more after it is gone.
  struct RereadSwitches {
    ~RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
  } reread;
  base::ScopedEnvOverride soft("ZO_THINK_SOFT_CLOSE", "0");
  fastpath::reset_switch_cells_for_testing();
  static constexpr std::uint32_t kThinkStart = 1001, kThinkEnd = 1002;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::QwenCopy;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, o, {}, [](core::NativeModelArtifacts& art) {
    art.manifest.think_start_token_id = kThinkStart;
    art.manifest.think_end_token_id = kThinkEnd;
  });
  ASSERT_TRUE(f.runner->mtp_decoding_enabled());
  auto ref = tools::load_reference_weights(f.dir.path());
  ASSERT_TRUE(ref.ok());
  std::vector<std::uint32_t> prompt = prompt_of(19, 3);
  prompt.push_back(kThinkStart);
  // Caps that the cycles' multi-token steps reach exactly and overshoot.
  std::size_t overshoots = 0;
  for (std::uint32_t cap = 3; cap <= 8; ++cap) {
    SCOPED_TRACE(cap);
    auto sub = f.submission(cap, prompt, 40);
    sub.sampling.ignore_eos = true;
    sub.metadata = "zo_max_think_tokens=" + std::to_string(cap);
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.outcomes.clear();
    f.run_to_completion(16);
    const auto out = f.snapshot(cap).output_tokens;
    ASSERT_EQ(out.size(), 40u);
    const auto closed = std::find(out.begin(), out.end(), kThinkEnd);
    ASSERT_NE(closed, out.end()) << "the cap closes the thinking section";
    const auto forced = static_cast<std::size_t>(closed - out.begin());
    EXPECT_GE(forced, cap);
    if (forced > cap) ++overshoots;
    std::uint32_t accepted = 0;
    for (const core::RouteMetadata& r : f.outcomes) {
      accepted = std::max(accepted, testing::decision_value(r, "zo_mtp_accepted_tokens"));
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(f.outcomes.size(), out.size()) << "cycles emitted several tokens a step";

    tools::ReferenceCache cache(ref.value());
    std::vector<double> logits = tools::reference_forward(ref.value(), cache, prompt).back();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t t = out[i];
      if (i != forced) {
        const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        const auto [lo, hi] = std::minmax_element(logits.begin(), logits.end());
        EXPECT_LT(logits[best] - logits[t], 1e-2 * (*hi - *lo))
            << "token " << i << " (" << t << ") after the close at " << forced << " is not the arg-max " << best;
      }
      const std::uint32_t one[1] = {t};
      logits = tools::reference_forward(ref.value(), cache, one).back();
    }
  }
  EXPECT_GT(overshoots, 0u) << "some step crossed the cap with several tokens";
}

// A penalised request of a runner whose head drafts stays off the MTP cycles: each step decodes
// plainly with its penalty, counted as a direct fallback, and the tokens are those of the same
// pack without its head.
TEST(ModelForwardExecution, PenalisedRowsOfADraftingHeadDecodePlainly) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::Qwen;
  std::vector<std::uint32_t> outputs[2];
  std::uint32_t fallbacks = 0, drafted = 0;
  for (int with_head = 0; with_head < 2; ++with_head) {
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", with_head ? "0" : "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    auto sub = f.submission(1, prompt_of(19, 3), 24);
    sub.sampling.ignore_eos = true;
    sub.sampling.repetition_penalty = 1.3f;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(64);
    outputs[with_head] = f.snapshot(1).output_tokens;
    if (with_head == 0) continue;
    for (const core::RouteMetadata& r : f.outcomes) {
      const std::uint32_t v = testing::decision_value(r, "zo_mtp_direct_fallback_steps");
      if (v != UINT32_MAX) fallbacks = std::max(fallbacks, v);
      const std::uint32_t d = testing::decision_value(r, "zo_mtp_draft_tokens");
      if (d != UINT32_MAX) drafted = std::max(drafted, d);
    }
  }
  ASSERT_EQ(outputs[0].size(), 24u);
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_GE(fallbacks, 1u);
  EXPECT_EQ(drafted, 0u);
}

// A head whose drafts the target never accepts is switched off for the request: with a depth
// limit of 1 by the profitability gate, and with the cost-based depth controller enabled (the
// test run with ZO_MLX_MTP_COST_MODEL_DEPTH=1, on a hybrid model) by parking; both show in the
// route report, and
// the tokens stay those of plain greedy decoding.
TEST(ModelForwardExecution, GatesSwitchOffAHeadThatNeverAgrees) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  const bool cost = fastpath::mtp_cost_model_depth_enabled();
  base::ScopedEnvOverride depth("ZO_MLX_MTP_MAX_DEPTH", cost ? "3" : "1");
  tools::TestPackOptions o;
  // Both gates measure linear-attention models only; the profitability gate one with an
  // unquantised LM head.
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;
  o.bits = 16;
  o.mtp = tools::TestPackMtp::QwenMiss;
  std::vector<std::uint32_t> outputs[2];
  std::uint32_t bypassed = 0, parked = 0, drafted = 0, accepted = 0;
  // The cost controller decides from wall times: on a loaded machine a run may end before it
  // parks, so a run with the head that did not park is made again (three runs at most).
  for (int run = 0; run < 4 && (run < 2 || (cost && parked == 0)); ++run) {
    const int with_head = run == 0 ? 0 : 1;
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", with_head ? "0" : "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    auto sub = f.submission(1, prompt_of(19, 3), 160);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(400);
    outputs[with_head] = f.snapshot(1).output_tokens;
    for (const core::RouteMetadata& r : f.outcomes) {
      bypassed = std::max(bypassed, testing::decision_value(r, "zo_mtp_profitability_bypass_events"));
      parked = std::max(parked, testing::decision_value(r, "zo_mtp_cost_park_events"));
      drafted = std::max(drafted, testing::decision_value(r, "zo_mtp_draft_tokens"));
      accepted = std::max(accepted, testing::decision_value(r, "zo_mtp_accepted_tokens"));
    }
  }
  ASSERT_EQ(outputs[0].size(), 160u);
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_GT(drafted, 0u);
  EXPECT_EQ(accepted, 0u);
  if (cost) {
    EXPECT_EQ(parked, 1u);
  } else {
    EXPECT_EQ(bypassed, 1u);
  }
}

// The gates decide on their schedule and the decision holds for the rest of the request. With
// a head that never agrees, the profitability gate (depth limit 1) decides at its first
// decision: after its two probes, its 4 warm-up and its 8 accounted cycles. The cost
// controller (the head's depth limit) parks once the reference probe it takes after 32 controller calls
// is followed by 16 failed park checks. The request's margins are set so that any measured
// timing fails the check, which makes the cycle counts independent of the machine. After the
// decision no cycle runs (no verify, no head step, no probe), the head cache is released, and
// the tokens stay those of plain greedy decoding.
TEST(ModelForwardExecution, GatesDecideOnScheduleAndTheDecisionSticks) {
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  // The profitability gate arms on linear-attention models with an unquantised LM head only.
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;
  o.bits = 16;
  o.mtp = tools::TestPackMtp::QwenMiss;
  constexpr std::uint32_t kOut = 96;
  auto start = [&](ExecutionFixture& f) {
    auto sub = f.submission(1, prompt_of(19, 3), kOut);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
  };
  std::vector<std::uint32_t> plain;
  {
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    start(f);
    f.run_to_completion(400);
    plain = f.snapshot(1).output_tokens;
  }
  ASSERT_EQ(plain.size(), kOut);

  struct GateCase {
    const char* name;
    bool cost;
    const char* decided_key;
  };
  for (const GateCase& c : {GateCase{"profitability gate", false, "zo_mtp_profitability_bypass_events"},
                            GateCase{"cost controller", true, "zo_mtp_cost_park_events"}}) {
    SCOPED_TRACE(c.name);
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", "0");
    base::ScopedEnvOverride depth("ZO_MLX_MTP_MAX_DEPTH", c.cost ? "3" : "1");  // the head's own limit is 2
    ExecutionFixture f(std::nullopt, {16, 256, 0}, o);
    start(f);
    ASSERT_TRUE(f.core.step(400, false).ok());  // the prefill and the first token
    f.runner->request_states().with_state(core::RequestId{1}, [&](RequestState& s) {
      ASSERT_TRUE(s.mtp_cycle);
      MtpCycleState& m = *s.mtp_cycle;
      if (c.cost) {
        MtpCostDepthConfig config = mtp_cost_depth_config_from_env();
        config.enabled = true;
        config.park_margin = 1e9f;  // plain decoding always scores better
        m.cost_depth = MtpCostDepthController::for_request(config, m.depth_limit, false, 3, true);
        m.profitability.armed = false;
        ASSERT_GE(m.cost_depth.max_depth, 1u);
      } else {
        ASSERT_TRUE(m.profitability.armed);
        m.profitability.config.decline_ratio = 1e9;  // any measured speed-up does not pay
      }
    });
    std::size_t decided_at = 0;
    bool released = false;
    for (int i = 0; i < 400 && decided_at == 0; ++i) {
      auto outcome = f.core.step(400, false);
      ASSERT_TRUE(outcome.ok());
      if (!outcome.value().runner_output) continue;
      f.outcomes.push_back(outcome.value().runner_output->route_metadata);
      if (testing::decision_value(f.outcomes.back(), c.decided_key) == 1) {
        decided_at = f.outcomes.size() - 1;
        f.runner->request_states().with_state(core::RequestId{1}, [&](RequestState& s) {
          released = s.mtp_off && s.mtp_cycle && s.mtp_cycle->head_cache.seq_len() == 0 && s.mtp_cycle->pending.empty();
        });
      }
    }
    ASSERT_GT(decided_at, 0u) << "the gate never decided";
    EXPECT_TRUE(released) << "MTP off, no proposal and the head cache released";
    const core::RouteMetadata at = f.outcomes[decided_at];
    const std::uint32_t cycles = testing::decision_value(at, "zo_mtp_decode_steps");
    if (c.cost) {
      EXPECT_EQ(testing::decision_value(at, "zo_mtp_cost_probe_steps"), 3u);
      EXPECT_GE(cycles, 32u + 16u);
      EXPECT_LE(cycles, 32u + 16u + 4u);
    } else {
      EXPECT_EQ(testing::decision_value(at, "zo_mtp_profitability_probe_steps"), 2u);
      EXPECT_EQ(testing::decision_value(at, "zo_mtp_profitability_mtp_rounds_seen"), 12u);
      EXPECT_EQ(testing::decision_value(at, "zo_mtp_profitability_mtp_rounds"), 8u);
      EXPECT_LE(cycles, 12u);
    }
    f.run_to_completion(400);
    EXPECT_EQ(f.snapshot(1).output_tokens, plain);
    for (const char* key : {"zo_mtp_decode_steps", "zo_mtp_verify_tokens", "zo_mtp_draft_tokens",
                            "zo_mtp_draft_wall_us", "zo_mtp_cost_probe_steps", "zo_mtp_profitability_probe_steps"}) {
      const std::uint32_t then = testing::decision_value(at, key);
      for (std::size_t i = decided_at + 1; i < f.outcomes.size(); ++i) {
        const std::uint32_t later = testing::decision_value(f.outcomes[i], key);
        if (later != UINT32_MAX) {
          EXPECT_EQ(later, then) << key << " grew after the decision";
        }
      }
    }
  }
}

}  // namespace
}  // namespace zo::model
