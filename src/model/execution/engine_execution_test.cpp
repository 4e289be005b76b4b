// Request execution driven through the engine core with the toy forward: the runner's caches,
// pipelines, restore and stop handling must reproduce host greedy decoding exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "array/allocator.h"
#include "base/env.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "core/multimodal/unlimited_ocr_inputs.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/generation_ops.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/profile/forward_profile.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;
using testing::toy_forward;
using testing::toy_greedy;

ExecutionFixture toy_fixture() { return ExecutionFixture(toy_forward(1152)); }

TEST(EngineExecution, GreedyOutputMatchesHostDecodingAcrossChunkedPrefills) {
  struct Case {
    std::size_t prompt;
    std::uint32_t max_out;
    std::uint32_t budget;
  };
  // Short and long prompts, single-chunk and several-step prefills, one-token outputs.
  for (const Case& c : {Case{1, 5, 64}, Case{7, 12, 64}, Case{40, 9, 16}, Case{70, 3, 24}, Case{5, 1, 64}}) {
    ExecutionFixture f = toy_fixture();
    auto prompt = prompt_of(c.prompt, 3);
    ASSERT_TRUE(f.core.submit(f.submission(1, prompt, c.max_out)).ok());
    f.run_to_completion(c.budget);
    auto s = f.snapshot(1);
    auto want = toy_greedy(prompt, c.max_out, f.vocab, f.runner->model().terminal_tokens);
    EXPECT_EQ(s.output_tokens, want) << "prompt " << c.prompt;
    EXPECT_EQ(s.state, core::RequestState::Finished);
    EXPECT_EQ(s.terminal_stop_reason, core::StopReason::MaxOutputTokens);
    EXPECT_EQ(f.runner->request_states().size(), 0u);
    if (c.max_out > 2) {
      std::uint32_t pipeline_steps = 0;
      for (const auto& route : f.outcomes)
        pipeline_steps += testing::decision_value(route, "zo_mlx_direct_pipeline_steps");
      EXPECT_GE(pipeline_steps, c.max_out - 2) << "greedy decode did not run through the direct pipeline";
    }
  }
}

// With the decode profile switch on, every step the direct pipeline builds (not the bootstrap
// that generation start issues, not the final drain, which builds nothing) counts one decode
// step of the model's layers in the step's route decisions.
TEST(EngineExecution, DecodeProfileCountsDirectPipelineSteps) {
  base::ScopedEnvOverride on("ZO_MLX_DECODE_PROFILE", "1");
  base::ScopedEnvOverride no_drafts("ZO_NO_SPEC", "1");
  constexpr std::uint32_t kOut = 8;
  ExecutionFixture f;
  auto sub = f.submission(1, prompt_of(5, 3), kOut);
  sub.sampling.ignore_eos = true;
  ASSERT_TRUE(f.core.submit(sub).ok());
  f.run_to_completion(64);
  ASSERT_EQ(f.snapshot(1).output_tokens.size(), kOut);
  const std::uint32_t profiled = testing::summed(f.outcomes, "zo_mlx_decode_profile_decode_steps");
  const std::uint32_t layers = testing::summed(f.outcomes, "zo_mlx_decode_profile_layers");
  // Token kOut is drained and token 2 may come from a bootstrap (when generation start left no
  // step in flight); every token between is read by a step that builds the next one.
  EXPECT_GE(profiled, kOut - 3);
  EXPECT_LE(profiled, kOut - 2);
  EXPECT_LT(profiled, testing::summed(f.outcomes, "zo_mlx_direct_pipeline_steps"));
  EXPECT_EQ(layers, profiled * f.runner->model().layer_count);
}

TEST(EngineExecution, ConcurrentAndPrefixSharingRequestsEachGiveWhatTheyGiveAlone) {
  const auto shared = prompt_of(32, 9);
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto p = i < 2 ? shared : prompt_of(20 + i, 40 + i);
    auto tail = prompt_of(3 + i, 70 + i);
    p.insert(p.end(), tail.begin(), tail.end());
    prompts.push_back(p);
  }
  ExecutionFixture f = toy_fixture();
  // The first request runs alone for a few steps so its prompt blocks exist to be shared.
  ASSERT_TRUE(f.core.submit(f.submission(1, prompts[0], 14)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.core.step(64, false).ok());
  for (std::uint64_t id = 2; id <= 4; ++id) ASSERT_TRUE(f.core.submit(f.submission(id, prompts[id - 1], 14)).ok());
  f.run_to_completion(128);
  for (std::uint64_t id = 1; id <= 4; ++id) {
    auto want = toy_greedy(prompts[id - 1], 14, f.vocab, f.runner->model().terminal_tokens);
    EXPECT_EQ(f.snapshot(id).output_tokens, want) << "request " << id;
  }
  bool warmed = false;
  for (const auto& route : f.outcomes) {
    if (testing::decision_value(route, "zo_mlx_prefix_cache_warmup_tokens") == 32) warmed = true;
  }
  EXPECT_TRUE(warmed) << "the shared prefix was not reported as warmed";
  // Three decode rows in one step note why they were not batched.
  bool rejected = false;
  for (const auto& route : f.outcomes) {
    for (const auto& d : route.crossover_decisions) {
      if (d.name.rfind("zo_mlx_batched_decode_rejected_", 0) == 0 && d.value >= 2) rejected = true;
    }
  }
  EXPECT_TRUE(rejected);
}

// The toy forward, except that it remembers how each token went into the cache: its key tells
// whether a one-token call or a longer one appended it (a decode step or a prefill chunk) and
// whether that call computed logits or filled the cache only, and the logits hash the keys. Its
// greedy tokens therefore go on as they would uninterrupted only when every earlier token
// entered the cache the way it did then, as a real model's greedy tokens follow only
// bit-identical arithmetic (a model computes a cache-only row and a row with logits with
// different operations).
ChunkForwardFn step_marking_forward(std::uint32_t vocab) {
  return [vocab](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                 ForwardLogitsMode mode) -> mlx_sys::MlxArray {
    EXPECT_EQ(offset, cache.seq_len());
    const std::uint32_t call_kind = (tokens.size() == 1 ? 1u : 0u) + (mode == ForwardLogitsMode::CacheOnly ? 2u : 0u);
    std::vector<std::uint32_t> marked;
    for (std::uint32_t t : tokens) marked.push_back(t * 4 + call_kind);
    mlx_sys::MlxArray keys = testing::append_token_keys(cache, marked);
    if (mode == ForwardLogitsMode::CacheOnly) return keys;
    std::vector<std::uint32_t> history;
    for (float f : keys.data_f32()) history.push_back(static_cast<std::uint32_t>(f));
    return mlx_sys::MlxArray::from_f32_slice(testing::toy_logits(history, vocab));
  };
}

// Four requests on a KV pool that holds two at full length: the engine preempts the younger
// ones as the older ones grow, also after they have generated, and a preempted request computes
// its prompt and outputs again when it resumes. Each gives the greedy tokens it gives alone:
// with the toy forward (against host decoding), with the step-marking forward and with the
// model's own forward (against a run of its own).
TEST(EngineExecution, PreemptedRequestsGiveTheirAloneTokensAfterRecompute) {
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t i = 0; i < 4; ++i) prompts.push_back(prompt_of(10 + i, 5 + 11 * i));
  constexpr std::uint32_t kOut = 30;
  const core::KvManagerConfig pool{4, 22, 0};  // 88 tokens; a request needs up to 13 + 29
  enum class Forward { Toy, StepMarking, Model };
  for (Forward kind : {Forward::Toy, Forward::StepMarking, Forward::Model}) {
    SCOPED_TRACE(kind == Forward::Toy           ? "toy forward"
                 : kind == Forward::StepMarking ? "step-marking forward"
                                                : "model forward");
    auto fixture = [&](core::KvManagerConfig kv) {
      switch (kind) {
        case Forward::Toy: return ExecutionFixture(toy_forward(1152), kv);
        case Forward::StepMarking: return ExecutionFixture(step_marking_forward(1152), kv);
        case Forward::Model: break;
      }
      return ExecutionFixture(std::nullopt, kv);
    };
    ExecutionFixture f = fixture(pool);
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(f.core.submit(f.submission(id, prompts[id - 1], kOut)).ok());
    std::uint32_t preempted = 0;
    std::uint32_t recomputed = 0;  // decode items that carry a preempted request's whole context
    for (int i = 0; i < 1000 && f.core.request_manager.live_count() > 0; ++i) {
      auto out = f.core.step(64, false);
      ASSERT_TRUE(out.ok()) << out.error().message();
      preempted += out->preempted_requests;
      if (!out->plan.execution_batch) continue;
      for (const core::ExecutionItem& item : out->plan.execution_batch->items) {
        if (item.mode == core::ExecutionMode::Decode && item.scheduled_token_count > 1) ++recomputed;
      }
    }
    EXPECT_GT(preempted, 0u);
    EXPECT_GT(recomputed, 0u);
    for (std::uint64_t id = 1; id <= 4; ++id) {
      std::vector<std::uint32_t> want;
      if (kind == Forward::Toy) {
        want = toy_greedy(prompts[id - 1], kOut, f.vocab, f.runner->model().terminal_tokens);
      } else {
        ExecutionFixture alone = fixture({4, 64, 0});
        ASSERT_TRUE(alone.core.submit(alone.submission(1, prompts[id - 1], kOut)).ok());
        alone.run_to_completion(64);
        want = alone.snapshot(1).output_tokens;
      }
      EXPECT_EQ(f.snapshot(id).output_tokens, want) << "request " << id;
      EXPECT_EQ(f.snapshot(id).state, core::RequestState::Finished) << "request " << id;
    }
    EXPECT_EQ(f.runner->request_states().size(), 0u);
  }
}

// The same pool pressure with seeded sampling: a request computed again after generating goes
// on drawing from its generator where its last step left it, so its tokens are those it draws
// alone.
TEST(EngineExecution, PreemptedSeededRequestsDrawTheirAloneTokensAfterRecompute) {
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t i = 0; i < 4; ++i) prompts.push_back(prompt_of(10 + i, 5 + 11 * i));
  constexpr std::uint32_t kOut = 30;
  auto seeded = [](const ExecutionFixture& f, std::uint64_t id, std::vector<std::uint32_t> prompt, std::uint64_t seed) {
    core::RequestSubmission s = f.submission(id, std::move(prompt), kOut);
    s.sampling.temperature = 1.5f;
    s.sampling.seed = seed;
    return s;
  };
  ExecutionFixture f(toy_forward(1152), core::KvManagerConfig{4, 22, 0});
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(f.core.submit(seeded(f, id, prompts[id - 1], 40 + id)).ok());
  std::uint32_t recomputed = 0;  // decode items that carry a preempted request's whole context
  for (int i = 0; i < 1000 && f.core.request_manager.live_count() > 0; ++i) {
    auto out = f.core.step(64, false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    if (!out->plan.execution_batch) continue;
    for (const core::ExecutionItem& item : out->plan.execution_batch->items) {
      if (item.mode == core::ExecutionMode::Decode && item.scheduled_token_count > 1) ++recomputed;
    }
  }
  EXPECT_GT(recomputed, 0u);
  for (std::uint64_t id = 1; id <= 4; ++id) {
    ExecutionFixture alone(toy_forward(1152), core::KvManagerConfig{4, 64, 0});
    ASSERT_TRUE(alone.core.submit(seeded(alone, 1, prompts[id - 1], 40 + id)).ok());
    alone.run_to_completion(64);
    EXPECT_EQ(f.snapshot(id).output_tokens, alone.snapshot(1).output_tokens) << "request " << id;
    EXPECT_EQ(f.snapshot(id).state, core::RequestState::Finished) << "request " << id;
  }
}

TEST(EngineExecution, SeededSamplingIsReproducibleAndSeedsDiffer) {
  auto sample = [](std::uint64_t seed) {
    ExecutionFixture f = toy_fixture();
    auto s = f.submission(1, prompt_of(12, 1), 16);
    s.sampling.temperature = 1.5f;
    s.sampling.seed = seed;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    return f.snapshot(1).output_tokens;
  };
  auto a = sample(7);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, sample(7));
  EXPECT_NE(a, sample(8));
}

TEST(EngineExecution, StopTokensEndRequestsUnlessIgnored) {
  const auto prompt = prompt_of(9, 2);
  for (bool ignore_eos : {false, true}) {
    ExecutionFixture probe = toy_fixture();
    const std::uint32_t stop = probe.runner->model().terminal_tokens.at(0);
    // The toy model emits the stop token as the fourth output token.
    const testing::ToyForce force{prompt.size() + 3, stop};
    ExecutionFixture f(toy_forward(1152, force));
    auto sub = f.submission(1, prompt, 10);
    sub.sampling.ignore_eos = ignore_eos;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion();
    auto s = f.snapshot(1);
    const std::vector<std::uint32_t> stops =
        ignore_eos ? std::vector<std::uint32_t>{} : f.runner->model().terminal_tokens;
    auto want = toy_greedy(prompt, 10, f.vocab, stops, force);
    // The engine core keeps the stop token out of the request's output.
    if (!ignore_eos) {
      ASSERT_EQ(want.size(), 4u);
      EXPECT_EQ(want.back(), stop);
      want.pop_back();
    }
    EXPECT_EQ(s.output_tokens, want);
    EXPECT_EQ(s.terminal_stop_reason, ignore_eos ? core::StopReason::MaxOutputTokens : core::StopReason::EosToken);
  }
}

TEST(EngineExecution, CancelMidDecodeFreesBlocksAndRunnerState) {
  ExecutionFixture f = toy_fixture();
  const std::uint32_t free_before = f.core.kv_manager.available_blocks();
  ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(20, 4), 50)).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.core.step(64, false).ok());
  EXPECT_TRUE(f.runner->request_states().contains(core::RequestId{1}));
  EXPECT_FALSE(f.snapshot(1).output_tokens.empty());
  ASSERT_TRUE(f.core.cancel(core::RequestId{1}).ok());
  f.run_to_completion();
  EXPECT_EQ(f.snapshot(1).state, core::RequestState::Cancelled);
  EXPECT_FALSE(f.runner->request_states().contains(core::RequestId{1}));
  EXPECT_EQ(f.core.kv_manager.available_blocks(), free_before);
}

TEST(EngineExecution, OutOfVocabularyIdsAreRefused) {
  ExecutionFixture f = toy_fixture();
  ASSERT_TRUE(f.core.submit(f.submission(1, {5, 6, 99999}, 4)).ok());
  f.run_to_completion();
  auto s = f.snapshot(1);
  EXPECT_EQ(s.state, core::RequestState::Failed);
  ASSERT_TRUE(s.last_error.has_value());
  EXPECT_NE(s.last_error->find("token id 99999 is outside the model vocabulary of 1152 tokens"), std::string::npos)
      << *s.last_error;
  EXPECT_EQ(f.runner->request_states().size(), 0u);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

core::ExecutionItem decode_item(std::uint64_t id, std::uint32_t token) {
  core::ExecutionItem item;
  item.request_id = core::RequestId{id};
  item.mode = core::ExecutionMode::Decode;
  item.work_unit = core::WorkUnit::Decode;
  item.input_tokens = {token};
  item.scheduled_token_count = 1;
  return item;
}

TEST(RunDispatch, EmptyStepAndRejectionNotes) {
  ExecutionFixture f = toy_fixture();
  core::RunnerInput empty;
  empty.execution_batch.step_id = core::StepId{7};
  core::RunnerOutput out = f.runner->run(empty);
  EXPECT_EQ(out.step_id.value, 7u);
  EXPECT_TRUE(out.updates.empty());
  EXPECT_EQ(out.executed_token_count, 0u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_generation_kind"), 0u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_layer_forward_route"), 0u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mtp_available"), 0u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_prefill_steps"), 0u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_generation_work_unit"), UINT32_MAX);

  base::ScopedEnvOverride off("ZO_MLX_BATCHED_DECODE", "off");
  core::RunnerInput three;
  for (std::uint64_t id = 1; id <= 3; ++id) three.execution_batch.items.push_back(decode_item(id, 10 + id));
  out = f.runner->run(three);
  ASSERT_EQ(out.updates.size(), 3u);
  for (const auto& u : out.updates) {
    EXPECT_FALSE(u.error.has_value());
    EXPECT_TRUE(u.output_token.has_value());
    EXPECT_EQ(u.stop_reason, core::StopReason::MaxOutputTokens);  // no context: one token
  }
  EXPECT_EQ(out.executed_token_count, 3u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_batched_decode_rejected_flag_disabled"), 3u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_generation_work_unit"), 1u);
  EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mlx_decode_steps"), 3u);
  EXPECT_EQ(f.runner->request_states().size(), 0u);
}

// With the decode route telemetry switched off, a step of single-token decode items, the empty
// step included, publishes the step core and no stage or speculation keys.
TEST(RunDispatch, QuietStepsPublishOnlyTheStepCore) {
  const fastpath::FreshSwitchCellsForTesting after;
  base::ScopedEnvOverride quiet("ZO_MLX_SKIP_DECODE_ROUTE_TELEMETRY", "1");
  const fastpath::FreshSwitchCellsForTesting before;
  ExecutionFixture f = toy_fixture();
  core::RunnerInput empty;
  core::RunnerInput decodes;
  for (std::uint64_t id = 1; id <= 2; ++id) decodes.execution_batch.items.push_back(decode_item(id, 10 + id));
  const struct {
    const char* name;
    core::RunnerInput* input;
  } cases[] = {{"empty step", &empty}, {"single-token decodes", &decodes}};
  for (const auto& c : cases) {
    core::RunnerOutput out = f.runner->run(*c.input);
    EXPECT_NE(testing::decision_value(out.route_metadata, "zo_mlx_prefill_steps"), UINT32_MAX) << c.name;
    EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_mtp_available"), UINT32_MAX) << c.name;
    EXPECT_EQ(testing::decision_value(out.route_metadata, "zo_ngram_draft_attempts"), UINT32_MAX) << c.name;
  }
}

TEST(RunDispatch, ItemChecksFailBeforeTouchingState) {
  ExecutionFixture f = toy_fixture();
  core::ExecutionItem empty = decode_item(1, 0);
  empty.input_tokens.clear();
  EXPECT_EQ(f.runner->run_item(empty, nullptr, nullptr).update.error, "empty token slice");
  EXPECT_EQ(f.runner->embed({}, core::EmbeddingPooling::Mean, true).error(), "token_ids must not be empty");
  EXPECT_TRUE(f.runner->embed({1, 2}, core::EmbeddingPooling::Mean, true).ok());
  // An id beyond the vocabulary has no embedding row: refused, not embedded as another token.
  EXPECT_EQ(f.runner->embed({1, 99999}, core::EmbeddingPooling::Last, true).error(),
            "token id 99999 is outside the model vocabulary of 1152 tokens");
  EXPECT_EQ(f.runner->embed_batch({{1}, {2, 1152}}, core::EmbeddingPooling::Mean, true).error(),
            "token id 1152 is outside the model vocabulary of 1152 tokens");
  EXPECT_EQ(f.runner->request_states().size(), 0u);
  EXPECT_EQ(f.runner->debug_description(), "MlxRunner { layers: 2, vocab: 1152 }");
  EXPECT_EQ(f.runner->debug_description_pretty(), "MlxRunner {\n    layers: 2,\n    vocab: 1152,\n}");
}

// The standard splices reach the Unlimited-OCR encoder road: a request that passes its checks on
// a model without the document encoder fails with the road's own text.
TEST(RunDispatch, UnlimitedOcrPrefillReachesTheDocumentEncoder) {
  ExecutionFixture f = toy_fixture();
  f.runner->set_media_prefill(standard_media_prefill_forward(f.runner->runner()),
                              standard_media_splices(f.runner->runner()));
  core::ExecutionItem item;
  item.request_id = core::RequestId{1};
  item.mode = core::ExecutionMode::Prefill;
  item.input_tokens = {5, 6};
  item.input_tokens.insert(item.input_tokens.end(), 273, 9);
  item.position_end = item.input_tokens.size();
  item.scheduled_token_count = static_cast<std::uint32_t>(item.input_tokens.size());
  core::RunnerRequestContext whole;
  whole.prompt_len = static_cast<std::uint32_t>(item.input_tokens.size());
  core::RequestMultimodalInputs ocr;
  ocr.unlimited_ocr = core::UnlimitedOcrRuntimeInputs{
      9, 273, false, {core::UnlimitedOcrImageRuntimeInput{2, 2, std::vector<std::uint8_t>(12, 200)}}};
  EXPECT_EQ(f.runner->run_item(item, &whole, &ocr).update.error, "Unlimited-OCR vision weights are not loaded");
  EXPECT_EQ(f.runner->request_states().size(), 0u);
}

// A prefill item carrying media: one provider, the whole prompt in this item, the family's check
// against the full prompt; a request that passes them is refused by a runner that has no media
// splice wired for its family. No state is left behind in any case.
TEST(RunDispatch, MultimodalPrefillRoad) {
  ExecutionFixture f = toy_fixture();
  core::ExecutionItem item;
  item.request_id = core::RequestId{1};
  item.mode = core::ExecutionMode::Prefill;
  item.input_tokens = {5, 6, 7, 8};
  item.position_end = 4;
  item.scheduled_token_count = 4;
  core::Qwen3VlImageRuntimeInput image;
  image.placeholder_index = 1;
  image.soft_token_count = 1;
  image.patches = {0.5f};
  image.num_patches = image.patch_dim = 1;
  image.height = image.width = image.patch_size = 16;
  image.spatial_merge_size = 1;
  core::RequestMultimodalInputs media;
  media.qwen3_vl = core::Qwen3VlRuntimeInputs{{image}};
  core::RunnerRequestContext whole;
  whole.prompt_len = 4;
  core::RunnerRequestContext partial;
  partial.prompt_len = 8;

  EXPECT_EQ(f.runner->run_item(item, &partial, &media).update.error,
            "Qwen3-VL multimodal prefill requires the complete prompt in one execution item");
  EXPECT_EQ(f.runner->run_item(item, &whole, &media).update.error, "Qwen3-VL multimodal prefill is not supported yet");
  media.qwen3_vl->images[0].placeholder_index = 4;
  EXPECT_EQ(f.runner->run_item(item, &whole, &media).update.error,
            "qwen3_vl image placeholder_index 4 out of prompt range [0, 4)");
  media.minicpm_v46 = core::MiniCpmV46RuntimeInputs{{core::MiniCpmV46ImageRuntimeInput{}}};
  EXPECT_EQ(f.runner->run_item(item, &whole, &media).update.error,
            "multimodal request may select only one provider schema");
  core::RequestMultimodalInputs ocr;
  ocr.unlimited_ocr = core::UnlimitedOcrRuntimeInputs{9, 273, true, {core::UnlimitedOcrImageRuntimeInput{}}};
  EXPECT_EQ(f.runner->run_item(item, &whole, &ocr).update.error,
            "invalid Unlimited-OCR runtime input image_token_id: prompt contains 0 image tokens, expected 273");
  // Media given with empty lists count as none: the item prefills as text.
  core::RequestMultimodalInputs empty;
  empty.qwen3_vl = core::Qwen3VlRuntimeInputs{};
  EXPECT_FALSE(f.runner->run_item(item, &whole, &empty).update.error.has_value());
  f.runner->release_request_state(core::RequestId{1});
  EXPECT_EQ(f.runner->request_states().size(), 0u);

  // With a family splice wired, the road runs the whole prompt in one forward and samples the
  // first token; a splice error fails the item and keeps nothing.
  media.minicpm_v46.reset();
  media.qwen3_vl->images[0].placeholder_index = 1;
  const ChunkForwardFn toy = toy_forward(1152);
  int splices = 0;
  std::string splice_error;
  f.runner->set_media_prefill(
      [toy](std::span<const std::uint32_t> tokens, const MediaSplice& splice, MlxKVCache& cache,
            std::optional<mlx_sys::MlxArray>*) -> base::Result<mlx_sys::MlxArray, std::string> {
        std::vector<std::uint8_t> zeros(tokens.size() * sizeof(float), 0);
        ZO_RETURN_IF_ERROR(
            splice(mlx_sys::MlxArray::from_raw_data(zeros, {1, static_cast<std::int32_t>(tokens.size()), 1},
                                                    mlx_sys::MlxDtype::Float32),
                   tokens));
        return toy(tokens, cache, 0, ForwardLogitsMode::Final);
      },
      [&](const core::RequestMultimodalInputs& m) -> std::optional<MediaSplice> {
        if (!m.qwen3_vl_present()) return std::nullopt;
        return MediaSplice(
            [&](mlx_sys::MlxArray e, std::span<const std::uint32_t>) -> base::Result<SplicedPrompt, std::string> {
              ++splices;
              if (!splice_error.empty()) return base::err(splice_error);
              return SplicedPrompt(std::move(e));
            });
      });
  MlxItemRun run = f.runner->run_item(item, &whole, &media);
  ASSERT_FALSE(run.update.error.has_value()) << *run.update.error;
  EXPECT_EQ(splices, 1);
  const auto want = toy_greedy(item.input_tokens, 1, f.vocab, f.runner->model().terminal_tokens);
  ASSERT_TRUE(run.update.output_token.has_value());
  EXPECT_EQ(*run.update.output_token, want.at(0));
  f.runner->release_request_state(core::RequestId{1});
  EXPECT_EQ(f.runner->run_item(item, &whole, &ocr).update.error,
            "invalid Unlimited-OCR runtime input image_token_id: prompt contains 0 image tokens, expected 273");
  splice_error = "vision tower produced 3 tokens, request reserved 1";
  EXPECT_EQ(f.runner->run_item(item, &whole, &media).update.error, splice_error);
  EXPECT_EQ(f.runner->request_states().size(), 0u);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// The runner tells whether the model's experts stream from disk: a pack whose stream plan is
// required pages its planned layer, a plain pack keeps every expert resident.
TEST(RunnerWarmups, ExpertStreamingIsReportedAndSkipsTheGenerationWarmup) {
  for (bool streamed : {false, true}) {
    auto forwarded = std::make_shared<std::uint64_t>(0);
    ChunkForwardFn inner = testing::toy_forward(1152);
    ChunkForwardFn counting = [=](std::span<const std::uint32_t> t, MlxKVCache& cache, std::uint64_t offset,
                                  ForwardLogitsMode mode) {
      *forwarded += t.size();
      return inner(t, cache, offset, mode);
    };
    ExecutionFixture f(counting, {16, 256, 0}, {}, {}, [&](core::NativeModelArtifacts& art) {
      if (!streamed) return;
      std::ofstream(art.root_dir / "zo_expert_stream.json")
          << R"({"schema_version": "zoquant.expert-stream.v1", "mode": "layer-stack", "num_experts": 8,
                 "required": true, "estimated_full_resident_bytes": 77,
                 "tensors": [{"name": "x.weight", "file": "model.safetensors", "layer": 0, "proj": "down",
                              "bits": 4, "group_size": 64, "expert_axis": 0, "num_experts": 8}]})";
    });
    EXPECT_EQ(f.runner->native_expert_streaming_active(), streamed);
    f.runner->run_generation_warmups();
    EXPECT_EQ(*forwarded == 0, streamed);
  }
}

// The generation warm-up runs for every generating model, block diffusion included; an embedding
// model never decodes and skips it.
TEST(RunnerWarmups, GenerationWarmupRunsForGeneratingModels) {
  struct Case {
    const char* name;
    tools::TestPackFamily family;
    bool warms;
  };
  const Case cases[] = {
      {"llama3", tools::TestPackFamily::Llama3, true},
      {"block diffusion", tools::TestPackFamily::DiffusionGemma, true},
      {"embedding", tools::TestPackFamily::EmbeddingGemma, false},
  };
  for (const Case& c : cases) {
    auto forwarded = std::make_shared<std::uint64_t>(0);
    ChunkForwardFn inner = testing::toy_forward(1152);
    ChunkForwardFn counting = [=](std::span<const std::uint32_t> t, MlxKVCache& cache, std::uint64_t offset,
                                  ForwardLogitsMode mode) {
      *forwarded += t.size();
      return inner(t, cache, offset, mode);
    };
    tools::TestPackOptions pack;
    pack.family = c.family;
    pack.bits = 16;
    pack.layers = 2;
    ExecutionFixture f(counting, {16, 256, 0}, pack);
    f.runner->run_generation_warmups();
    EXPECT_EQ(f.runner->generation_warmed_up(), c.warms) << c.name;
    EXPECT_EQ(*forwarded > 0, c.warms) << c.name;
  }
}

// With the FA block pool switched on the warm-up runs over a paged cache with a pool of its own
// (never the runner's shared pool); without it over a cache that never pages.
TEST(RunnerWarmups, CacheFollowsTheFaBlockPoolSwitch) {
  for (bool pooled : {false, true}) {
    base::ScopedEnvOverride pool_switch("ZO_MLX_FA_KV_BLOCK_POOL", pooled ? "1" : "0");
    fastpath::reset_switch_cells_for_testing();
    auto pools = std::make_shared<std::vector<std::optional<FaBlockPoolSnapshot>>>();
    ChunkForwardFn inner = testing::toy_forward(1152);
    ChunkForwardFn recording = [=](std::span<const std::uint32_t> t, MlxKVCache& cache, std::uint64_t offset,
                                   ForwardLogitsMode mode) {
      pools->push_back(cache.fa_pool() ? std::optional(cache.fa_pool()->snapshot()) : std::nullopt);
      return inner(t, cache, offset, mode);
    };
    ExecutionFixture f(recording);
    f.runner->run_generation_warmups();
    ASSERT_FALSE(pools->empty());
    for (const auto& p : *pools) {
      ASSERT_EQ(p.has_value(), pooled);
      if (!p) continue;
      EXPECT_EQ(p->config.block_size_tokens, 16u);
      EXPECT_EQ(p->config.max_blocks, 8192u);
    }
  }
}

// A Qwen 3.5 model with an MTP head admitted in the exact verify profile warms up in that
// profile, as its construction ran, and the thread's own scope is back afterwards.
TEST(RunnerWarmups, RunInTheConstructionVerifyProfile) {
  // Without the throughput profile an eligible head is admitted in the exact one.
  base::ScopedEnvOverride throughput("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");
  fastpath::reset_switch_cells_for_testing();
  auto exact_seen = std::make_shared<std::vector<bool>>();
  ChunkForwardFn inner = testing::toy_forward(1152);
  ChunkForwardFn recording = [=](std::span<const std::uint32_t> t, MlxKVCache& cache, std::uint64_t offset,
                                 ForwardLogitsMode mode) {
    exact_seen->push_back(fastpath::qwen_linear_mtp_exact_active());
    return inner(t, cache, offset, mode);
  };
  tools::TestPackOptions pack;
  pack.family = tools::TestPackFamily::Qwen35;
  pack.layers = 4;
  pack.mtp = tools::TestPackMtp::Qwen;
  ExecutionFixture f(recording, {16, 256, 0}, pack);
  const MtpAdmission& admission = f.runner->runner().mtp_admission();
  ASSERT_EQ(construction_exact_scope(admission), std::optional<bool>(true));
  ASSERT_FALSE(fastpath::qwen_linear_mtp_exact_active());
  f.runner->run_generation_warmups();
  ASSERT_FALSE(exact_seen->empty());
  for (bool exact : *exact_seen) EXPECT_TRUE(exact);
  EXPECT_FALSE(fastpath::qwen_linear_mtp_exact_active());
  fastpath::reset_switch_cells_for_testing();
}

TEST(RunnerWarmups, RunOnPrivateCachesAndForwardTheFixedShapes) {
  auto tokens_forwarded = std::make_shared<std::uint64_t>(0);
  auto max_offset = std::make_shared<std::uint64_t>(0);
  ChunkForwardFn inner = testing::toy_forward(1152);
  ChunkForwardFn counting = [=](std::span<const std::uint32_t> t, MlxKVCache& cache, std::uint64_t offset,
                                ForwardLogitsMode mode) {
    *tokens_forwarded += t.size();
    *max_offset = std::max(*max_offset, offset + t.size());
    return inner(t, cache, offset, mode);
  };
  ExecutionFixture f(counting);
  f.runner->run_generation_warmups();
  // One decode step, prefills of 8, 32, 34 and 64 tokens, and a started plus advanced
  // pipeline after the 34- and 64-token prefills.
  EXPECT_EQ(*tokens_forwarded, 1u + 8 + 32 + 34 + 64 + 4);
  EXPECT_EQ(*max_offset, 66u);
  EXPECT_EQ(f.runner->request_states().size(), 0u);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// A toy model that looks at its last two tokens only falls into cycles, which the n-gram
// table learns: drafts are verified and accepted, and the tokens stay those of plain greedy
// decoding, with drafting on or off.
TEST(NgramDecoding, GreedyDraftingGivesPlainGreedyTokens) {
  constexpr std::size_t kWindow = 2;
  std::vector<std::uint32_t> prompt = {7, 8, 9, 7, 8, 9, 7, 8};
  auto run = [&](bool no_spec, std::vector<core::RouteMetadata>* routes) {
    MlxRunnerOptions options;
    options.disable_ngram_acceleration = no_spec;
    ExecutionFixture f(toy_forward(1152, std::nullopt, kWindow), {16, 256, 0}, tools::TestPackOptions{},
                       std::move(options));
    auto s = f.submission(1, prompt, 90);
    s.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    if (routes != nullptr) *routes = f.outcomes;
    EXPECT_EQ(f.snapshot(1).terminal_stop_reason, core::StopReason::MaxOutputTokens);
    return f.snapshot(1).output_tokens;
  };
  std::vector<core::RouteMetadata> routes;
  const auto drafted = run(false, &routes);
  const auto want = toy_greedy(prompt, 90, 1152, {}, std::nullopt, kWindow);
  EXPECT_EQ(drafted, want);
  EXPECT_EQ(run(true, nullptr), want);
  std::uint32_t attempts = 0, accepted = 0;
  for (const auto& r : routes) {
    attempts += testing::decision_value(r, "zo_ngram_draft_attempts");
    accepted += testing::decision_value(r, "zo_ngram_accepted_tokens");
  }
  EXPECT_GT(attempts, 0u);
  EXPECT_GT(accepted, 0u);
}

// A request that asks for log-probabilities gets one per output token: ln softmax of the
// model's logits at the token (the first from the prompt's prefill, the rest from single-token
// decode steps), while its tokens stay those of plain greedy decoding. One without them gets none.
TEST(Logprobs, EveryOutputTokenCarriesItsLogProbability) {
  const std::vector<std::uint32_t> prompt = {7, 8, 9, 10, 11};
  constexpr std::uint32_t kOut = 12;
  ExecutionFixture f(toy_forward(1152), {16, 256, 0});
  auto asked = f.submission(1, prompt, kOut);
  asked.sampling.ignore_eos = true;
  asked.sampling.logprobs = true;
  auto plain = f.submission(2, prompt, kOut);
  plain.sampling.ignore_eos = true;
  ASSERT_TRUE(f.core.submit(asked).ok());
  ASSERT_TRUE(f.core.submit(plain).ok());
  f.run_to_completion();
  const std::vector<std::uint32_t> want = toy_greedy(prompt, kOut, 1152, {});
  const core::RequestSnapshot got = f.snapshot(1);
  EXPECT_EQ(got.output_tokens, want);
  EXPECT_EQ(f.snapshot(2).output_tokens, want);
  ASSERT_EQ(got.output_token_logprobs.size(), want.size());
  std::vector<std::uint32_t> history = prompt;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(got.output_token_logprobs[i].has_value()) << "token " << i;
    EXPECT_NEAR(*got.output_token_logprobs[i], testing::toy_logprob(history, 1152, want[i]), 1e-4) << "token " << i;
    history.push_back(want[i]);
  }
  for (const auto& v : f.snapshot(2).output_token_logprobs) EXPECT_FALSE(v.has_value());
}

// A model that looks at its last three tokens has continuations the prompt-lookup table
// mispredicts: poor drafts start cooldowns. Each cooldown is counted once (8 steps scheduled per
// event on a full-attention model), every scheduled cooldown step but those of the last one runs
// before the request ends, and the tokens still are those of plain greedy decoding.
TEST(NgramDecoding, CooldownsAreCountedOnceAndRunTheirSteps) {
  constexpr std::size_t kWindow = 3;
  constexpr std::uint32_t kOut = 240;
  std::vector<std::uint32_t> prompt = {1, 2, 3, 1, 2, 4, 1, 2, 5, 1, 2, 6, 1, 2};
  ExecutionFixture f(toy_forward(1152, std::nullopt, kWindow), {16, 256, 0});
  auto s = f.submission(1, prompt, kOut);
  s.sampling.ignore_eos = true;
  ASSERT_TRUE(f.core.submit(s).ok());
  f.run_to_completion();
  EXPECT_EQ(f.snapshot(1).output_tokens, toy_greedy(prompt, kOut, 1152, {}, std::nullopt, kWindow));
  const std::uint32_t events = testing::summed(f.outcomes, "zo_ngram_cooldown_events");
  const std::uint32_t scheduled = testing::summed(f.outcomes, "zo_ngram_cooldown_steps_scheduled");
  const std::uint32_t ran = testing::summed(f.outcomes, "zo_ngram_cooldown_steps");
  EXPECT_GE(events, 2u) << "the probe needs poor drafts";
  EXPECT_EQ(scheduled, 8 * events);
  EXPECT_LE(ran, scheduled);
  EXPECT_GE(ran + 8, scheduled) << "events " << events << " ran " << ran;
}

// A seeded sampled request gives the same tokens with n-gram drafting on and off: sampled rows
// are not drafted (their acceptance would not keep the sampling distribution), so their draws
// are those of plain decoding, also on a repetitive model whose greedy rows do draft.
TEST(NgramDecoding, SeededSamplingGivesTheTokensOfPlainDecoding) {
  constexpr std::size_t kWindow = 2;
  const std::vector<std::uint32_t> prompt = {7, 8, 9, 7, 8, 9, 7, 8};
  auto run = [&](bool no_spec, float temperature) {
    MlxRunnerOptions options;
    options.disable_ngram_acceleration = no_spec;
    ExecutionFixture f(toy_forward(1152, std::nullopt, kWindow), {16, 256, 0}, tools::TestPackOptions{},
                       std::move(options));
    auto s = f.submission(1, prompt, 90);
    s.sampling.ignore_eos = true;
    s.sampling.temperature = temperature;
    s.sampling.seed = 11;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    EXPECT_EQ(testing::summed(f.outcomes, "zo_ngram_draft_attempts") > 0, !no_spec && temperature == 0.0f);
    return f.snapshot(1).output_tokens;
  };
  for (float temperature : {0.7f, 1.5f}) {
    SCOPED_TRACE(temperature);
    const auto drafted = run(false, temperature);
    EXPECT_EQ(drafted.size(), 90u);
    EXPECT_EQ(drafted, run(true, temperature));
  }
  // The same model drafts its greedy rows.
  EXPECT_EQ(run(false, 0.0f), run(true, 0.0f));
}

// A model that walks a fixed cycle of ids: the token after cycle[i] is cycle[i + 1]. Like the toy
// forward it reads the history back from the keys of its cache, so a cache that holds tokens the
// request never emitted changes what it predicts.
ChunkForwardFn cycle_forward(std::uint32_t vocab, std::vector<std::uint32_t> cycle) {
  return [vocab, cycle](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                        ForwardLogitsMode mode) -> mlx_sys::MlxArray {
    EXPECT_EQ(offset, cache.seq_len());
    mlx_sys::MlxArray keys = testing::append_token_keys(cache, tokens);
    if (mode == ForwardLogitsMode::CacheOnly) return keys;
    std::span<const float> history = keys.data_f32();
    // The cycle position of the last token, checked against the token before it.
    const auto last = static_cast<std::uint32_t>(history.back());
    const auto at = std::find(cycle.begin(), cycle.end(), last);
    std::vector<float> logits(vocab, 0.0f);
    if (at != cycle.end()) {
      const std::size_t i = static_cast<std::size_t>(at - cycle.begin());
      const bool in_order = history.size() < 2 || static_cast<std::uint32_t>(history[history.size() - 2]) ==
                                                      cycle[(i + cycle.size() - 1) % cycle.size()];
      // Off the cycle (a token the request never emitted in the cache) the model says 1.
      logits.at(in_order ? cycle[(i + 1) % cycle.size()] : 1) = 10.0f;
    }
    return mlx_sys::MlxArray::from_f32_slice(logits);
  };
}

// A stop token inside an accepted n-gram draft ends the request there: the draft window that
// the table proposes runs past the stop token and is verified and accepted in one step, yet no
// token after the stop reaches the request, the runner drops the request's state and the engine
// gets every block back. Without the stop (ignored) or at an output budget that falls inside a
// window, the tokens are those of walking the cycle.
TEST(NgramDecoding, StopTokensAndBudgetsInsideAnAcceptedDraftCutTheWindow) {
  ExecutionFixture probe = toy_fixture();
  const std::uint32_t stop = probe.runner->model().terminal_tokens.at(0);
  const std::vector<std::uint32_t> cycle = {5, 6, 7, 8, 9, 10, 11, stop};
  std::vector<std::uint32_t> prompt;
  for (int i = 0; i < 3; ++i) prompt.insert(prompt.end(), cycle.begin(), cycle.end());
  prompt.insert(prompt.end(), {5, 6});
  auto walk = [&](std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(cycle[(2 + i) % cycle.size()]);
    return out;
  };
  struct Case {
    bool ignore_eos;
    std::uint32_t max_out;
    std::vector<std::uint32_t> want;
    core::StopReason reason;
  };
  const Case cases[] = {
      // 7 from the prefill, then one verified draft [8 9 10 11 stop 5] emits up to the stop.
      {false, 100, {7, 8, 9, 10, 11}, core::StopReason::EosToken},
      {true, 100, walk(100), core::StopReason::MaxOutputTokens},
      {true, 67, walk(67), core::StopReason::MaxOutputTokens},
      {true, 69, walk(69), core::StopReason::MaxOutputTokens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ignore_eos ? "ignore_eos " : "") + std::to_string(c.max_out));
    ExecutionFixture f(cycle_forward(1152, cycle), {16, 256, 0});
    const std::uint32_t free_before = f.core.kv_manager.available_blocks();
    auto s = f.submission(1, prompt, c.max_out);
    s.sampling.ignore_eos = c.ignore_eos;
    ASSERT_TRUE(f.core.submit(s).ok());
    f.run_to_completion();
    const core::RequestSnapshot got = f.snapshot(1);
    EXPECT_EQ(got.output_tokens, c.want);
    EXPECT_EQ(got.terminal_stop_reason, c.reason);
    EXPECT_FALSE(f.runner->request_states().contains(core::RequestId{1}));
    EXPECT_EQ(f.core.kv_manager.available_blocks(), free_before);
    EXPECT_GE(testing::summed(f.outcomes, "zo_ngram_accepted_tokens"), 4u) << "a draft was accepted";
    EXPECT_LT(f.outcomes.size(), c.want.size()) << "steps emitted several tokens";
  }
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// Requests through the real forward on private and shared (slab and native) KV block pools
// give the tokens of dense caches; a pool capped explicitly too small fails its request.
TEST(EngineExecution, PagedKvPoolsGiveTheDenseTokens) {
  const auto shared = prompt_of(40, 11);
  std::vector<std::vector<std::uint32_t>> prompts;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto p = shared;
    auto tail = prompt_of(2 + i, 80 + i);
    p.insert(p.end(), tail.begin(), tail.end());
    prompts.push_back(p);
  }
  auto run = [&]() {
    ExecutionFixture f;
    for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(f.core.submit(f.submission(id, prompts[id - 1], 20)).ok());
    f.run_to_completion(64);
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint64_t id = 1; id <= 3; ++id) out.push_back(f.snapshot(id).output_tokens);
    return out;
  };
  const auto want = run();
  ASSERT_EQ(want[0].size(), 20u);
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  fastpath::reset_switch_cells_for_testing();
  EXPECT_EQ(run(), want) << "private pools";
  base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", "1");
  fastpath::reset_switch_cells_for_testing();
  EXPECT_EQ(run(), want) << "shared slab pool";
  base::ScopedEnvOverride native("ZO_MLX_FA_NATIVE_PAGED_ATTENTION", "1");
  fastpath::reset_switch_cells_for_testing();
  EXPECT_EQ(run(), want) << "shared native pool";

  base::ScopedEnvOverride cap("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", "3");
  fastpath::reset_switch_cells_for_testing();
  ExecutionFixture f;
  ASSERT_TRUE(f.core.submit(f.submission(1, prompts[0], 20)).ok());
  f.run_to_completion(64);
  const core::RequestSnapshot s = f.snapshot(1);
  EXPECT_EQ(s.state, core::RequestState::Failed);
  EXPECT_EQ(s.last_error.value_or(""),
            "FA KV block pool exhausted under explicit ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS cap");
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// The direct pipeline builds each step from the previous step's token while that token is
// still being computed: its tokens are those of plain decoding (each token read back before
// the next step is built), whether the evaluation runs on the evaluator thread, on the calling
// thread, or is awaited at once by the barrier; the stage profile counts every layer of every
// step it built.
TEST(EngineExecution, DirectPipelineGivesThePlainDecodingTokens) {
  base::ScopedEnvOverride no_drafts("ZO_NO_SPEC", "1");
  const auto prompt = prompt_of(12, 5);
  constexpr std::uint32_t kOut = 24;
  struct Run {
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint32_t> plain;
    std::uint32_t steps = 0, layers = 0, full_attention_layers = 0, op_count = 0;
  };
  auto run = [&]() {
    ExecutionFixture f;
    auto sub = f.submission(1, prompt, kOut);
    sub.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(64);
    Run r;
    r.tokens = f.snapshot(1).output_tokens;
    r.steps = testing::summed(f.outcomes, "zo_mlx_direct_pipeline_steps");
    r.full_attention_layers = testing::summed(f.outcomes, "zo_mlx_direct_pipeline_full_attention_layer_count");
    r.op_count = testing::summed(f.outcomes, "zo_mlx_direct_pipeline_op_count");
    r.layers = static_cast<std::uint32_t>(f.runner->model().layer_count);
    // Plain decoding on the same model: the first token from the prompt, then one step per
    // token, each read back before the next is built.
    const ExecutionModel& m = f.runner->model();
    EXPECT_TRUE(static_cast<bool>(m.forward_device_token));
    MlxKVCache cache(m.layer_count);
    chunked_prefill_cache_only(m, std::span<const std::uint32_t>(prompt).first(prompt.size() - 1), cache, 64, 0, false);
    std::uint32_t token = prompt.back();
    for (std::uint32_t i = 0; i < kOut; ++i) {
      const std::uint32_t one[1] = {token};
      mlx_sys::MlxArray logits = m.forward(one, cache, cache.seq_len(), ForwardLogitsMode::Raw);
      cache.advance(1);
      mlx_sys::MlxArray next = mlx_sys::ops::argmax(logits);
      mlx_sys::eval({&next});
      token = next.first_u32_unchecked();
      r.plain.push_back(token);
    }
    return r;
  };
  const Run overlapped = run();
  ASSERT_EQ(overlapped.tokens.size(), kOut);
  EXPECT_EQ(overlapped.tokens, overlapped.plain);
  EXPECT_GE(overlapped.steps, kOut - 2) << "greedy decode did not run through the direct pipeline";
  EXPECT_EQ(overlapped.full_attention_layers, 0u);  // no stage profile
  {
    base::ScopedEnvOverride sync("ZO_ARRAY_SYNC_EVAL", "1");
    EXPECT_EQ(run().tokens, overlapped.plain) << "synchronous evaluation";
  }
  {
    // The switches are read once per process: read them again here and after the block.
    struct RereadSwitches {
      ~RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
    } reread;
    base::ScopedEnvOverride barrier("ZO_MLX_DIRECT_PIPELINE_BARRIER", "1");
    base::ScopedEnvOverride stages("ZO_MLX_DIRECT_PIPELINE_STAGE_PROFILE", "1");
    fastpath::reset_switch_cells_for_testing();
    const Run profiled = run();
    EXPECT_EQ(profiled.tokens, overlapped.plain) << "barrier";
    // Steady-state steps build one forward each; bootstrap and drain steps build none here.
    EXPECT_GT(profiled.full_attention_layers, 0u);
    EXPECT_EQ(profiled.full_attention_layers % profiled.layers, 0u);
    EXPECT_GT(profiled.op_count, profiled.full_attention_layers);
  }
}

// A long prompt's cache-only chunks stay lazy and are computed together when the last one is
// evaluated. That evaluation runs them one after the other, so its peak is near that of chunks
// evaluated one by one, not that of all the chunks' activations held between their layers
// (twice as high on this pack): only the last layer's keys of the earlier chunks wait for the
// end, with their projections. The cache comes out bit for bit the same either way.
TEST(EngineExecution, LazyCacheOnlyChunksPeakLikeChunksEvaluatedOneByOne) {
  tools::TestPackOptions pack;
  pack.layers = 4;
  pack.hidden = 512;
  pack.heads = 8;
  pack.kv_heads = 1;
  pack.head_dim = 64;
  pack.intermediate = 1024;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
  const ExecutionModel& m = f.runner->model();
  const auto prompt = prompt_of(6 * 64, 3);
  struct Run {
    std::size_t peak = 0;
    std::vector<float> logits;
  };
  auto run = [&]() {
    MlxKVCache cache(m.layer_count);
    array::Allocator& al = array::allocator();
    const std::size_t before = al.active_memory();
    al.reset_peak_memory();
    chunked_prefill_cache_only(m, prompt, cache, 64, 0, false);
    Run r;
    r.peak = al.peak_memory() - before;
    const std::uint32_t one[1] = {7};
    mlx_sys::MlxArray logits = mlx_sys::ops::astype(m.forward(one, cache, cache.seq_len(), ForwardLogitsMode::Raw),
                                                    mlx_sys::MlxDtype::Float32);
    mlx_sys::eval({&logits});
    const std::span<const float> v = logits.data_f32();
    r.logits.assign(v.begin(), v.end());
    return r;
  };
  const Run lazy = run();
  Run stepped;
  {
    struct RereadSwitches {
      ~RereadSwitches() { fastpath::reset_switch_cells_for_testing(); }
    } reread;
    base::ScopedEnvOverride each("ZO_MLX_CACHE_ONLY_CHUNK_EVAL", "1");
    fastpath::reset_switch_cells_for_testing();
    stepped = run();
  }
  EXPECT_EQ(lazy.logits, stepped.logits);
  EXPECT_LE(lazy.peak, stepped.peak + stepped.peak / 2) << "lazy " << lazy.peak << ", one by one " << stepped.peak;
}

// A model whose manifest quantises the KV cache of a layer runs its requests on quantised
// storage for that layer, as the item telemetry counts; the same model without the table keeps
// every layer dense.
TEST(EngineExecution, TheModelsKvQuantisationAppliesToRequestCaches) {
  tools::TestPackOptions pack;
  pack.head_dim = 32;
  auto quantise = [](core::NativeModelArtifacts& art) {
    art.manifest.kv_cache_quantization = core::KvCacheQuantizationManifest{{16, 8}, {32, 32}, "per_layer"};
  };
  const auto prompt = prompt_of(12, 21);
  ExecutionFixture dense(std::nullopt, {16, 256, 0}, pack);
  ASSERT_TRUE(dense.core.submit(dense.submission(1, prompt, 6)).ok());
  dense.run_to_completion(64);
  ASSERT_FALSE(dense.outcomes.empty());
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack, {}, quantise);
  ASSERT_TRUE(f.core.submit(f.submission(1, prompt, 6)).ok());
  f.run_to_completion(64);
  EXPECT_EQ(f.snapshot(1).state, core::RequestState::Finished);
  EXPECT_EQ(f.snapshot(1).output_tokens.size(), 6u);
  ASSERT_FALSE(f.outcomes.empty());
  EXPECT_EQ(testing::decision_value(f.outcomes.back(), "zo_mlx_kv_quantized_layers"), 1u);
  EXPECT_EQ(testing::decision_value(dense.outcomes.back(), "zo_mlx_kv_quantized_layers"), 0u);
}

}  // namespace
}  // namespace zo::model

namespace zo::model {
namespace {

// The generation warm-ups leave nothing in the profile records for the first request to publish.
TEST(EngineExecution, GenerationWarmupLeavesNoProfileBehind) {
  base::ScopedEnvOverride decode("ZO_MLX_DECODE_PROFILE", "1");
  base::ScopedEnvOverride prefill("ZO_MLX_PREFILL_PROFILE", "1");
  ExecutionFixture f;
  ASSERT_TRUE(f.runner->generation_warmed_up());
  EXPECT_EQ(take_decode_profile_snapshot(), DecodeProfileSnapshot{});
  EXPECT_EQ(take_prefill_profile_snapshot(), PrefillProfileSnapshot{});
  EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), DenseFfnFastpathSnapshot{});
}

// Every step names the loaded model's layers in each packing form: a dense model's layers are
// all counted once among the feed-forward forms and once among the attention forms, a hybrid
// model's gated-delta layers once among the linear-attention forms instead of the attention ones.
TEST(EngineExecution, StepsReportTheWeightLayoutOfTheLoadedModel) {
  for (tools::TestPackFamily family : {tools::TestPackFamily::Llama3, tools::TestPackFamily::Qwen35}) {
    SCOPED_TRACE(tools::family_name(family));
    tools::TestPackOptions pack;
    pack.family = family;
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(7, 3), 2)).ok());
    f.run_to_completion(16);
    ASSERT_FALSE(f.outcomes.empty());
    const ModelWeights& w = *f.runner->runner().weights();
    std::uint32_t linear = 0;
    for (const LayerWeights& l : w.layers) linear += l.linear_attention ? 1 : 0;
    const auto layers = static_cast<std::uint32_t>(w.layers.size());
    const core::RouteMetadata& step = f.outcomes.back();
    auto v = [&](const char* key) { return testing::decision_value(step, key); };
    EXPECT_EQ(v("zo_mlx_dense_ffn_gate_up_packed_layers") + v("zo_mlx_dense_ffn_split_gate_up_layers"), layers);
    EXPECT_EQ(v("zo_mlx_dense_attention_qkv_packed_layers") + v("zo_mlx_dense_attention_split_qkv_layers"),
              layers - linear);
    EXPECT_EQ(v("zo_mlx_linear_attention_qkvz_ba_packed_layers") + v("zo_mlx_linear_attention_split_qkvba_layers"),
              linear);
    if (family == tools::TestPackFamily::Qwen35) EXPECT_GT(linear, 0u);
  }
}

// A prefill item counts one evaluation barrier, and the chunks after the first that its prompt
// takes at the warm chunk length: 15 tokens in chunks of 4 take three more.
TEST(EngineExecution, PrefillItemsCountTheirBarrierAndFurtherChunks) {
  MlxRunnerOptions options;
  options.prefill_chunk = 4;
  ExecutionFixture f(std::nullopt, {16, 256, 0}, tools::TestPackOptions{}, std::move(options));
  ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(15, 3), 2)).ok());
  f.run_to_completion(16);
  std::uint32_t barriers = 0, further = 0, steps = 0;
  for (const core::RouteMetadata& r : f.outcomes) {
    barriers += testing::decision_value(r, "zo_mlx_prefill_eval_barriers");
    further += testing::decision_value(r, "zo_mlx_prefill_drain_async_evals");
    steps += testing::decision_value(r, "zo_mlx_prefill_steps");
  }
  EXPECT_EQ(steps, 1u);
  EXPECT_EQ(barriers, 1u);
  EXPECT_EQ(further, 3u);
}

// A second runner on a filled shared weights cell loads nothing (its pack's weight file is
// gone), runs no generation warm-up, and generates the first runner's tokens; dense and hybrid
// (linear-attention) models alike.
TEST(EngineExecution, SecondRunnerOnSharedWeightsReusesThemWithoutWarmup) {
  for (tools::TestPackFamily family : {tools::TestPackFamily::Llama3, tools::TestPackFamily::Qwen35}) {
    tools::TestPackOptions pack;
    pack.family = family;
    auto cell = std::make_shared<SharedWeightsCell>();
    MlxRunnerOptions a;
    a.shared_weights = cell;
    const auto prompt = prompt_of(19, 5);
    ExecutionFixture first(std::nullopt, {16, 256, 0}, pack, std::move(a));
    EXPECT_TRUE(first.runner->generation_warmed_up());
    EXPECT_EQ(cell->get(), first.runner->runner().weights());
    ASSERT_TRUE(first.core.submit(first.submission(1, prompt, 12)).ok());
    first.run_to_completion(64);
    const std::vector<std::uint32_t> want = first.snapshot(1).output_tokens;
    ASSERT_EQ(want.size(), 12u);

    MlxRunnerOptions b;
    b.shared_weights = cell;
    auto drop_weights = [](core::NativeModelArtifacts& art) {
      for (const auto& entry : std::filesystem::directory_iterator(art.root_dir)) {
        if (entry.path().extension() == ".safetensors") std::filesystem::remove(entry.path());
      }
    };
    ExecutionFixture second(std::nullopt, {16, 256, 0}, pack, std::move(b), drop_weights);
    EXPECT_TRUE(second.runner->runner().weights_reused());
    EXPECT_FALSE(second.runner->generation_warmed_up());
    EXPECT_EQ(second.runner->runner().weights(), first.runner->runner().weights());
    ASSERT_TRUE(second.core.submit(second.submission(1, prompt, 12)).ok());
    second.run_to_completion(64);
    EXPECT_EQ(second.snapshot(1).output_tokens, want) << tools::family_name(family);
  }
}

}  // namespace
}  // namespace zo::model
