// The Deraz Ariz draft-cursor road on a generated pack with a draft head: requests
// decoded through the cursor (paused by a thinking close, resumed, or dropped) give the greedy
// tokens of direct decoding and leave the same cache behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/generation_ops.h"
#include "model/execution/prefix_restore.h"
#include "model/execution/speculation_keys.h"
#include "model/execution/stop_pipeline.h"
#include "model/execution/text_prefill.h"
#include "model/families/qwen4_exp/draft_cursor.h"
#include "model/families/qwen4_exp/mtp_road.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/hooks/family_hooks.h"
#include "model/runner/family_modules.h"

namespace zo::model {
namespace {

using testing::largest;
using testing::prompt_of;

// A float32 Deraz Ariz pack: gated-delta layers 0 to 2, sparse attention in layer 3. A generated
// pack's target gets its verification schedule only from an audited export, so the road's trunk
// is a copy with the canonical schedule, and its draft head is a copy of the trunk's attention
// layer (which agrees with the trunk often enough for multi-token steps).
struct CursorRoad {
  CursorRoad() {
    const core::NativeModelArtifacts art = testing::generated_artifacts(dir.path(), testing::deraz_ariz_f32_pack());
    auto built = MlxRunner::from_artifacts_inner(art, MlxRunnerOptions{});
    if (!built.ok()) {
      ADD_FAILURE() << built.error().to_string();
      return;
    }
    runner = std::move(built).value();
    auto canonical = std::make_shared<Qwen4ExpWeights>(*qwen4_exp_weights(*runner->weights()).trunk);
    canonical->target_schedule = TargetSchedule::of(TargetScheduleKind::Canonical);
    trunk = canonical;
    head = std::make_shared<Qwen4ExpMtpWeights>(forward::testing::qwen4_exp_copy_head(*canonical));
    plain = execution_model_for(*runner, standard_chunk_forward(*runner));
    plain.ngram_acceleration_disabled = true;
    drafting = plain;
    drafting.flash_next_trunk = trunk;
    drafting.flash_next_head = head;
  }

  // Gives both models the vocabulary's last two ids as think-start and think-end tokens;
  // returns the think-end token.
  std::uint32_t with_think_tokens() {
    const auto vocab = static_cast<std::uint32_t>(runner->config()->vocab_size);
    for (ExecutionModel* m : {&plain, &drafting}) {
      m->think_start_token = vocab - 2;
      m->think_end_token = vocab - 1;
    }
    return vocab - 1;
  }

  RequestState fresh() const {
    return RequestState(MlxKVCache(runner->config()->layer_count), SamplingRng::from_state(1, false));
  }

  testing::RunnerTempDir dir;
  std::unique_ptr<MlxRunner> runner;
  std::shared_ptr<const Qwen4ExpWeights> trunk;
  std::shared_ptr<const Qwen4ExpMtpWeights> head;
  ExecutionModel plain;
  ExecutionModel drafting;
};

// How a generation runs: its length, thinking controls, and a hook before each decode step.
struct Generation {
  std::size_t tokens = 256;
  bool inside_thinking = false;  // the prompt opened a thinking section
  std::optional<std::uint32_t> think_cap;
  std::function<void(RequestState&, std::size_t generated)> before_step;
  // Once this many tokens are out, the request's state is lost (a new, empty one takes its
  // place) and the next decode item claims the tokens already run, as the engine core does
  // for a request whose runner state is gone: the prefix restore rebuilds it.
  std::size_t interrupt_after = 0;
  // When it returns tokens, they are the step's instead of decode_one's.
  std::function<std::optional<std::vector<std::uint32_t>>(RequestState&, const DecodeRequest&, std::size_t generated)>
      replace_step;
};

// A fresh state for the request after `out`, rebuilt by the prefix restore's warm-up of every
// token the lost state had run through the trunk.
void rebuild_lost_state(const ExecutionModel& m, RequestState& state, const std::vector<std::uint32_t>& prompt,
                        const std::vector<std::uint32_t>& out, const SamplingParams& params) {
  const bool thinking = state.inside_thinking;
  state = RequestState(MlxKVCache(m.layer_count), SamplingRng::from_state(1, false));
  core::ExecutionItem item;
  item.mode = core::ExecutionMode::Decode;
  item.input_tokens = {out.back()};
  item.context_tokens = prompt;
  item.context_tokens.insert(item.context_tokens.end(), out.begin(), out.end() - 1);
  item.reused_prefix_tokens = static_cast<std::uint32_t>(item.context_tokens.size());
  core::RunnerRequestContext context;
  context.output_len = static_cast<std::uint32_t>(out.size());
  context.greedy = true;
  RestoreRequest req{item, &context, params};
  req.cursor_road = families::cursor_road(m, params, true);
  const MlxPrefixCacheTelemetry t = restore_reused_prefix_state(m, state, req);
  EXPECT_EQ(t.warmup_tokens, item.context_tokens.size());
  EXPECT_EQ(state.cache.seq_len(), item.context_tokens.size());
  state.last_token = out.back();
  state.generated_tokens = out;
  state.inside_thinking = thinking;
}

// Prefill and greedy decoding as the runner does them: every step's tokens go through the stop
// pipeline (which forces the think-end token once the thinking cap is reached).
std::vector<std::uint32_t> generate(const ExecutionModel& m, RequestState& state,
                                    const std::vector<std::uint32_t>& prompt, const Generation& g) {
  SamplingParams params;
  params.temperature = 0.0f;
  const auto max_out = static_cast<std::uint32_t>(g.tokens);
  std::vector<std::uint32_t> history;
  const SamplerInputs sampler{params, history, state.rng, state.buffers, nullptr};
  std::uint32_t first = 0;
  if (flash_next_mtp_eligible(m, params, true)) {
    first = run_flash_next_mtp_prefill(m, state, prompt, 5, sampler).value();
  } else {
    first = chunked_prefill_with_sampling_buffers(m, prompt, state.cache, 5, sampler);
  }
  state.prompt_prefix_tokens = prompt;
  state.inside_thinking = g.inside_thinking;
  std::vector<std::uint32_t> out;
  auto finish = [&](std::vector<std::uint32_t> tokens) {
    const auto generated = static_cast<std::uint32_t>(out.size());
    StopCut cut = truncate_sampled_tokens_for_stop(std::move(tokens), generated, max_out, {});
    apply_thinking_and_history(
        state, cut,
        ThinkingControls{m.think_start_token, m.think_end_token, g.think_cap, std::nullopt, true, generated, max_out});
    out.insert(out.end(), cut.tokens.begin(), cut.tokens.end());
  };
  state.last_token = first;
  finish({first});
  bool interrupted = false;
  while (out.size() < g.tokens) {
    if (g.interrupt_after > 0 && !interrupted && out.size() >= g.interrupt_after) {
      interrupted = true;
      rebuild_lost_state(m, state, prompt, out, params);
    }
    if (g.before_step) g.before_step(state, out.size());
    core::RunnerRequestContext context;
    context.output_len = static_cast<std::uint32_t>(out.size());
    context.max_output_tokens = max_out;
    context.greedy = true;
    const DecodeRequest req{prompt,
                            params,
                            true,
                            {},
                            &context,
                            g.think_cap,
                            std::nullopt,
                            out.size() + 1 >= g.tokens,
                            g.tokens - out.size()};
    std::vector<std::uint32_t> step;
    if (g.replace_step) {
      if (auto replaced = g.replace_step(state, req, out.size())) step = std::move(*replaced);
    }
    if (step.empty()) step = decode_one(m, state, req);
    EXPECT_FALSE(step.empty());
    if (step.empty()) break;
    finish(std::move(step));
  }
  return out;
}

// The cache a decoded request leaves: every token but the last one has run through the trunk.
void expect_cache_holds_history(const RequestState& state, std::size_t prompt, std::size_t generated) {
  EXPECT_EQ(state.cache.seq_len(), prompt + generated - 1);
  ASSERT_NE(qwen4_exp_state(state.cache), nullptr);
  EXPECT_EQ(qwen4_exp_state(state.cache)->position, state.cache.seq_len());
}

// 256 greedy tokens through the cursor are those of direct decoding, and the counters and the
// request's MTP record show the cursor's steps and their drafts.
// The road's counters publish their keys in the order of the keys at rest, so the step's
// list has one order whether or not a request carried the road's counters.
TEST(FlashNextRoad, CountersPublishInTheOrderOfTheKeysAtRest) {
  FlashNextMtpCounters counters;
  std::vector<core::RouteDecision> d;
  counters.publish(d);
  std::vector<std::string> got, want;
  for (const core::RouteDecision& x : d) got.push_back(x.name);
  for (std::string_view k : telemetry_keys::kDerazArizKeys) want.emplace_back(k);
  EXPECT_EQ(got, want);
}

TEST(FlashNextRoad, DraftCursorLeavesGreedyTokensUnchanged) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  RequestState direct = road.fresh();
  RequestState cursor = road.fresh();
  const std::vector<std::uint32_t> want = generate(road.plain, direct, prompt, {});
  EXPECT_EQ(generate(road.drafting, cursor, prompt, {}), want);
  const FlashNextMtpCounters& c = flash_next_state(cursor).counters;
  EXPECT_EQ(c.cursor_initialized, 1u);
  EXPECT_EQ(c.step_errors, 0u);
  EXPECT_GT(c.verified_steps, 0u);
  EXPECT_GE(c.emitted_tokens, c.verified_steps);
  EXPECT_NE(flash_next_state(cursor).cursor, nullptr);
  expect_cache_holds_history(cursor, prompt.size(), want.size());
  // The request's MTP record: every step took the greedy cursor route with exact acceptance.
  const MtpTelemetry& t = flash_next_state(cursor).telemetry;
  EXPECT_EQ(t.correctness_mode, 1u);
  EXPECT_EQ(t.proposal_law, 1u);
  EXPECT_EQ(t.correctness_mode_conflicts, 0u);
  EXPECT_EQ(t.direct_fallback_steps, 0u);
  EXPECT_GT(t.draft_tokens, 0u);
  EXPECT_LE(t.accepted_tokens, t.draft_tokens);
  EXPECT_EQ(t.emitted_tokens, c.emitted_tokens);
  EXPECT_GT(c.accepted_steps, 0u);
  // A step's verify time is all of its trunk verification: the correction forward, the bonus
  // forward and the replay of a partly accepted draft.
  EXPECT_EQ(std::uint64_t{t.verify_forward_wall_us},
            std::uint64_t{c.correction_wall_us} + c.bonus_wall_us + c.rejection_wall_us);
  // Each cursor step counts as a decode step besides the decode call that took it.
  EXPECT_EQ(cursor.decode_calls, 2 * c.verified_steps);
  std::cout << "[ figures ] Deraz Ariz draft cursor (copy head, canonical): " << c.verified_steps << " verified steps, "
            << c.accepted_steps << " with an accepted draft, " << c.emitted_tokens << " tokens emitted, "
            << t.accepted_tokens << " of " << t.draft_tokens << " drafts accepted\n";
}

// A prompt that opens a thinking section with a cap: every thinking step decodes directly while
// the cursor stays paused (the pause goes on over several steps, its buffer growing by a row a
// step), the capped section is closed by a forced think-end token, and the cursor catches up
// with the buffered rows in one call and steps again. Tokens and cache are those of direct
// decoding; the forced token replaced a single direct step, so the cache holds nothing it
// replaced.
TEST(FlashNextRoad, ThinkingClosePausesTheCursorAndResumes) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  const std::uint32_t think_end = road.with_think_tokens();
  struct Case {
    const char* what;
    bool sticky;
  };
  for (const Case& c : {Case{"paused", false}, Case{"sticky fallback", true}}) {
    road.drafting.flash_next_sticky_fallback = c.sticky;
    const Generation g{96, true, 12, {}, 0, {}};
    RequestState direct = road.fresh();
    RequestState cursor = road.fresh();
    const std::vector<std::uint32_t> want = generate(road.plain, direct, prompt, g);
    ASSERT_NE(std::find(want.begin(), want.end(), think_end), want.end()) << "the thinking section was not closed";
    EXPECT_EQ(generate(road.drafting, cursor, prompt, g), want) << c.what;
    expect_cache_holds_history(cursor, prompt.size(), want.size());
    const FlashNextMtpCounters& n = flash_next_state(cursor).counters;
    const MtpTelemetry& t = flash_next_state(cursor).telemetry;
    EXPECT_EQ(t.correctness_mode, 4u) << c.what;  // the first steps decoded directly
    if (c.sticky) {
      EXPECT_EQ(n.cursor_dropped, 1u);
      EXPECT_EQ(n.cursor_paused_steps, 0u);
      EXPECT_EQ(n.verified_steps, 0u);
      EXPECT_EQ(flash_next_state(cursor).cursor, nullptr);
      continue;
    }
    // Every thinking step was a paused one; the first step after the close resumed the cursor.
    EXPECT_GE(n.cursor_paused_steps, 2u);
    EXPECT_EQ(n.fallback_reasons[1], n.cursor_paused_steps);
    EXPECT_EQ(n.direct_fallback_steps, n.cursor_paused_steps);
    EXPECT_EQ(n.cursor_resumed, 1u);
    EXPECT_EQ(n.cursor_dropped, 0u);
    EXPECT_EQ(n.cursor_pause_overflows, 0u);
    EXPECT_GT(n.verified_steps, 0u);
    EXPECT_NE(flash_next_state(cursor).cursor, nullptr);
    EXPECT_FALSE(flash_next_state(cursor).pause_buffer.has_value());
  }
}

// A request whose runner state is lost after some tokens is rebuilt by the prefix restore's
// warm-up, which prefills the tokens it had run through the cursor's prefill (a new cursor), and
// goes on as the uninterrupted request does; the same holds for the request decoding directly.
TEST(FlashNextRoad, WarmRebuiltRequestContinuesAsAnUninterruptedOne) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  RequestState uninterrupted = road.fresh();
  Generation g;
  g.tokens = 96;
  const std::vector<std::uint32_t> want = generate(road.drafting, uninterrupted, prompt, g);
  g.interrupt_after = 40;
  for (const ExecutionModel* m : {&road.drafting, &road.plain}) {
    const bool cursor = m == &road.drafting;
    RequestState state = road.fresh();
    EXPECT_EQ(generate(*m, state, prompt, g), want) << (cursor ? "cursor" : "direct");
    expect_cache_holds_history(state, prompt.size(), want.size());
    if (!cursor) continue;
    const FlashNextMtpCounters& n = flash_next_state(state).counters;
    EXPECT_EQ(n.cursor_initialized, 1u);  // the rebuilt state's own
    EXPECT_EQ(n.cursor_dropped, 0u);
    EXPECT_GT(n.accepted_steps, 0u);
    EXPECT_EQ(n.direct_fallback_steps, 0u);
  }
}

// A prompt's last chunk that finds its tokens already in the cache but no first token held for
// it computes the prompt again from an empty cache: through the trunk with a fresh draft
// cursor, which absorbs the prompt's streams, so the request still decodes through the cursor.
TEST(FlashNextRoad, PromptRecomputedWithoutWorkStartsAFreshCursor) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  SamplingParams params;
  params.temperature = 0.0f;
  RequestState reference = road.fresh();
  std::vector<std::uint32_t> history;
  const std::uint32_t want =
      chunked_prefill_with_sampling_buffers(road.plain, prompt, reference.cache, 5,
                                            SamplerInputs{params, history, reference.rng, reference.buffers, nullptr});

  // The cache holds the whole prompt (computed directly, so there is no cursor yet).
  RequestState state = road.fresh();
  chunked_prefill_cache_only(road.plain, prompt, state.cache, 5, 1, false);
  ASSERT_EQ(state.cache.seq_len(), prompt.size());
  ASSERT_EQ(flash_next_state(state).cursor, nullptr);
  core::ExecutionItem item;
  item.mode = core::ExecutionMode::Prefill;
  item.input_tokens = prompt;
  core::RunnerRequestContext context;
  context.greedy = true;
  context.max_output_tokens = 8;
  const TextPrefillRequest req{item, &context, params, true, true, 0, std::nullopt, std::nullopt, nullptr};
  EXPECT_EQ(run_text_prefill(road.drafting, state, req), want);
  EXPECT_EQ(state.cache.seq_len(), prompt.size());
  ASSERT_NE(flash_next_state(state).cursor, nullptr);
  ASSERT_NE(qwen4_exp_state(state.cache), nullptr);
  EXPECT_TRUE(flash_next_state(state).cursor->aligned_with(qwen4_exp_state(state.cache)->position));
  EXPECT_EQ(flash_next_state(state).counters.cursor_initialized, 1u);
  EXPECT_EQ(state.prompt_prefix_tokens, prompt);
}

// A pause buffer the cursor cannot catch up from drops the cursor, and the request goes on
// directly with unchanged tokens: a buffer of 256 rows takes no further row (the next paused
// step's row overflows it), and a row of another shape is found at the flush, before any
// catch-up.
TEST(FlashNextRoad, BrokenPauseBuffersDropTheCursor) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  road.with_think_tokens();
  struct Case {
    const char* what;
    std::size_t fill;  // rows the buffer is filled to (copies of its first), 0: a row of another shape
    std::uint32_t overflows;
  };
  for (const Case& c :
       {Case{"full buffer", kFlashNextPauseBufferMax, 1},
        Case{"one row short of full", kFlashNextPauseBufferMax - 1, 1}, Case{"row of another shape", 0, 0}}) {
    Generation g{48, true, 6, {}, 0, {}};
    bool tampered = false;
    std::size_t most_rows = 0;
    g.before_step = [&](RequestState& s, std::size_t) {
      auto& buffer = flash_next_state(s).pause_buffer;
      if (buffer.has_value()) most_rows = std::max(most_rows, buffer->size());
      if (tampered || !buffer.has_value() || buffer->empty()) return;
      tampered = true;
      const auto [token, row] = buffer->front();
      if (c.fill > 0) {
        while (buffer->size() < c.fill) buffer->emplace_back(token, row);
      } else {
        buffer->emplace_back(token, mlx_sys::ops::concatenate({&row, &row}, 1));
      }
      most_rows = std::max(most_rows, buffer->size());
    };
    RequestState direct = road.fresh();
    RequestState cursor = road.fresh();
    const std::vector<std::uint32_t> want = generate(road.plain, direct, prompt, g);
    EXPECT_EQ(generate(road.drafting, cursor, prompt, g), want) << c.what;
    EXPECT_TRUE(tampered) << c.what;
    const FlashNextMtpCounters& n = flash_next_state(cursor).counters;
    EXPECT_EQ(n.cursor_dropped, 1u) << c.what;
    EXPECT_EQ(n.cursor_pause_overflows, c.overflows) << c.what;
    if (c.fill > 0) EXPECT_EQ(most_rows, kFlashNextPauseBufferMax) << c.what;
    EXPECT_EQ(n.cursor_resumed, 0u) << c.what;
    EXPECT_EQ(n.verified_steps, 0u) << c.what;
    EXPECT_EQ(flash_next_state(cursor).cursor, nullptr) << c.what;
    EXPECT_FALSE(flash_next_state(cursor).pause_buffer.has_value()) << c.what;
    EXPECT_GT(n.fallback_reasons[4], 0u) << c.what;  // later steps find no cursor
  }
}

// A paused step that decodes through the direct pipeline keeps every token the trunk consumed
// with its streams row: the bootstrap and a final step consume the input alone, a steady-state
// step also the emitted token, whose successor stays in flight. The cursor then catches up and
// the request's tokens are those of direct decoding.
TEST(FlashNextRoad, PipelinePausedStepKeepsEveryConsumedRow) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  struct Case {
    const char* what;
    std::uint32_t pipeline_run;
    bool final_step;
    std::size_t rows;
    bool in_flight;
  };
  for (const Case& c : {Case{"bootstrap", 0, false, 1, false}, Case{"steady state", 1, false, 2, true},
                        Case{"final step", 1, true, 1, false}}) {
    Generation g;
    g.tokens = 40;
    bool paused = false;
    g.replace_step = [&](RequestState& s, const DecodeRequest& req,
                         std::size_t generated) -> std::optional<std::vector<std::uint32_t>> {
      if (paused || generated < 8 || flash_next_state(s).cursor == nullptr || s.pending_direct_token.has_value()) {
        return std::nullopt;
      }
      paused = true;
      s.direct_pipeline_run = c.pipeline_run;
      DecodeRequest step = req;
      step.final_step = c.final_step;
      auto out = run_flash_next_mtp_paused_step(road.drafting, s, step, s.last_token.value(),
                                                FlashNextFallbackReason::kCursorUnavailable);
      EXPECT_TRUE(out.has_value()) << c.what;
      const auto& buffer = flash_next_state(s).pause_buffer;
      EXPECT_EQ(buffer.has_value() ? buffer->size() : 0u, c.rows) << c.what;
      EXPECT_EQ(s.pending_direct_token.has_value(), c.in_flight) << c.what;
      return out;
    };
    RequestState direct = road.fresh();
    RequestState cursor = road.fresh();
    const std::vector<std::uint32_t> want = generate(road.plain, direct, prompt, g);
    paused = false;
    EXPECT_EQ(generate(road.drafting, cursor, prompt, g), want) << c.what;
    EXPECT_TRUE(paused) << c.what;
    const FlashNextMtpCounters& n = flash_next_state(cursor).counters;
    EXPECT_EQ(n.fallback_reasons[4], 1u) << c.what;
    // A step left in flight blocks the next one, which pauses again (the buffer is under way)
    // and settles it; the step after that resumes the cursor.
    EXPECT_EQ(n.fallback_reasons[2], c.in_flight ? 1u : 0u) << c.what;
    EXPECT_EQ(n.cursor_paused_steps, c.in_flight ? 2u : 1u) << c.what;
    EXPECT_EQ(n.cursor_dropped, 0u) << c.what;
    EXPECT_EQ(n.cursor_resumed, 1u) << c.what;
    EXPECT_GT(n.verified_steps, 0u) << c.what;
    EXPECT_NE(flash_next_state(cursor).cursor, nullptr) << c.what;
    expect_cache_holds_history(cursor, prompt.size(), want.size());
  }
}

// A paused step whose buffer is already full drops the cursor instead of buffering its row; the
// step's token stands and the request goes on directly.
TEST(FlashNextRoad, PausedStepOnAFullBufferDropsTheCursor) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  Generation g;
  g.tokens = 24;
  bool paused = false;
  g.replace_step = [&](RequestState& s, const DecodeRequest& req,
                       std::size_t generated) -> std::optional<std::vector<std::uint32_t>> {
    if (paused || generated < 8 || flash_next_state(s).cursor == nullptr || s.pending_direct_token.has_value()) {
      return std::nullopt;
    }
    paused = true;
    auto& buffer = flash_next_state(s).pause_buffer;
    buffer.emplace();
    const mlx_sys::MlxArray row = mlx_sys::ops::zeros({1, 1, 4}, mlx_sys::MlxDtype::Float32);
    while (buffer->size() < kFlashNextPauseBufferMax) buffer->emplace_back(0u, row);
    auto out = run_flash_next_mtp_paused_step(road.drafting, s, req, s.last_token.value(),
                                              FlashNextFallbackReason::kPendingDirect);
    EXPECT_TRUE(out.has_value());
    return out;
  };
  RequestState direct = road.fresh();
  RequestState cursor = road.fresh();
  const std::vector<std::uint32_t> want = generate(road.plain, direct, prompt, g);
  paused = false;
  EXPECT_EQ(generate(road.drafting, cursor, prompt, g), want);
  EXPECT_TRUE(paused);
  const FlashNextMtpCounters& n = flash_next_state(cursor).counters;
  EXPECT_EQ(n.cursor_pause_overflows, 1u);
  EXPECT_EQ(n.cursor_dropped, 1u);
  EXPECT_EQ(flash_next_state(cursor).cursor, nullptr);
}

// A step the cursor may not take declines, counts its reason and drops the cursor for good: a
// greedy row with a repetition penalty or an n-gram ban (a cursor step would emit unpenalised
// arg-max tokens), a row without a request context, and a row with no output budget left.
TEST(FlashNextRoad, BlockedStepsDeclineByReasonAndDropTheCursor) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  struct Case {
    const char* what;
    float penalty;
    std::uint32_t no_repeat;
    bool context;
    std::uint64_t remaining;
    std::size_t reason;
  };
  for (const Case& c : {Case{"repetition penalty", 1.3f, 0, true, 8, 0}, Case{"n-gram ban", 1.0f, 2, true, 8, 0},
                        Case{"no request context", 1.0f, 0, false, 8, 3}, Case{"no budget", 1.0f, 0, true, 0, 3}}) {
    RequestState state = road.fresh();
    Generation g;
    g.tokens = 4;
    const std::vector<std::uint32_t> out = generate(road.drafting, state, prompt, g);
    ASSERT_NE(flash_next_state(state).cursor, nullptr) << c.what;
    SamplingParams params;
    params.temperature = 0.0f;
    params.repetition_penalty = c.penalty;
    params.no_repeat_ngram_size = c.no_repeat;
    core::RunnerRequestContext context;
    context.greedy = true;
    const DecodeRequest req{prompt,       params,       true,  {},         c.context ? &context : nullptr,
                            std::nullopt, std::nullopt, false, c.remaining};
    const std::uint64_t len = state.cache.seq_len();
    EXPECT_FALSE(try_flash_next_mtp_decode(road.drafting, state, req, out.back(), false).has_value()) << c.what;
    const FlashNextMtpRequestState& fn = flash_next_state(state);
    EXPECT_EQ(fn.counters.fallback_reasons[c.reason], 1u) << c.what;
    EXPECT_EQ(fn.counters.direct_fallback_steps, 1u) << c.what;
    EXPECT_EQ(fn.cursor, nullptr) << c.what;
    EXPECT_EQ(state.cache.seq_len(), len) << c.what;  // nothing ran
  }
}

// Only a strictly greedy row steps through the cursor: the greedy flag with no top-k filter and
// top-p 1, or a top-p that is no finite value above 0 (so it filters nothing). Any other top-k or
// top-p declines the step as not strictly greedy and drops the cursor.
TEST(FlashNextRoad, StrictGreedyNeedsNoTopKAndANeutralTopP) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool greedy;
    std::uint32_t top_k;
    float top_p;
    bool steps;
  };
  for (const Case& c : {Case{"neutral", true, 0, 1.0f, true}, Case{"top-p NaN", true, 0, nan, true},
                        Case{"top-p infinite", true, 0, inf, true}, Case{"top-p 0", true, 0, 0.0f, true},
                        Case{"top-p negative", true, 0, -0.5f, true}, Case{"top-k 3", true, 3, 1.0f, false},
                        Case{"top-p 0.9", true, 0, 0.9f, false}, Case{"top-p 1.5", true, 0, 1.5f, false},
                        Case{"not greedy", false, 0, 1.0f, false}}) {
    RequestState state = road.fresh();
    Generation g;
    g.tokens = 4;
    const std::vector<std::uint32_t> out = generate(road.drafting, state, prompt, g);
    ASSERT_NE(flash_next_state(state).cursor, nullptr) << c.what;
    SamplingParams params;
    params.temperature = 0.0f;
    params.top_k = c.top_k;
    params.top_p = c.top_p;
    core::RunnerRequestContext context;
    context.greedy = c.greedy;
    const DecodeRequest req{prompt, params, c.greedy, {}, &context, std::nullopt, std::nullopt, false, 8};
    const std::uint32_t calls = state.decode_calls;
    const std::uint32_t verified = flash_next_state(state).counters.verified_steps;
    const auto step = try_flash_next_mtp_decode(road.drafting, state, req, out.back(), false);
    const FlashNextMtpRequestState& fn = flash_next_state(state);
    EXPECT_EQ(step.has_value(), c.steps) << c.what;
    EXPECT_EQ(fn.counters.verified_steps, verified + (c.steps ? 1u : 0u)) << c.what;
    EXPECT_EQ(state.decode_calls, calls + (c.steps ? 1u : 0u)) << c.what;
    EXPECT_EQ(fn.counters.fallback_reasons[0], c.steps ? 0u : 1u) << c.what;
    EXPECT_EQ(fn.cursor != nullptr, c.steps) << c.what;
    // The prefill takes the cursor under the same rule.
    EXPECT_EQ(flash_next_mtp_eligible(road.drafting, params, c.greedy), c.steps) << c.what;
  }
}

// Whether a thinking close pauses the cursor: it does for an aligned cursor (the pause begins,
// its buffer gets the step's row) and for a pause under way (the cursor is behind the trunk by
// the buffered rows, and the buffer grows); a cursor out of step with no buffer is dropped, as
// every cursor is with the sticky fallback on; a full buffer takes no further row, so the step
// that would add the 257th drops the cursor (its tokens still stand).
TEST(FlashNextRoad, ThinkingCloseStepPausesByBufferAndAlignment) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  enum class Tamper { kNone, kDropBuffer, kFillBuffer };
  struct Case {
    const char* what;
    int earlier_pauses;  // thinking-close steps before the one examined
    Tamper tamper;       // done to the pause buffer before the examined step
    bool sticky;
    bool returns_tokens;
    bool cursor_kept;
    std::size_t rows;  // in the pause buffer afterwards (0: none)
    std::uint32_t paused_steps;
    std::uint32_t overflows;
  };
  for (const Case& c : {
           Case{"aligned cursor", 0, Tamper::kNone, false, true, true, 1, 1, 0},
           Case{"pause under way", 2, Tamper::kNone, false, true, true, 3, 3, 0},
           Case{"out of step without a buffer", 1, Tamper::kDropBuffer, false, false, false, 0, 1, 0},
           Case{"sticky fallback", 0, Tamper::kNone, true, false, false, 0, 0, 0},
           Case{"full buffer", 1, Tamper::kFillBuffer, false, true, false, 0, 2, 1},
       }) {
    ExecutionModel m = road.drafting;
    m.flash_next_sticky_fallback = c.sticky;
    RequestState state = road.fresh();
    Generation g;
    g.tokens = 4;
    generate(m, state, prompt, g);
    ASSERT_NE(flash_next_state(state).cursor, nullptr) << c.what;
    SamplingParams params;
    params.temperature = 0.0f;
    core::RunnerRequestContext context;
    context.greedy = true;
    const DecodeRequest req{prompt, params, true, {}, &context, std::nullopt, std::nullopt, false, 32};
    for (int i = 0; i < c.earlier_pauses; ++i) {
      ASSERT_TRUE(try_flash_next_mtp_decode(m, state, req, state.last_token.value(), true).has_value()) << c.what;
    }
    auto& buffer = flash_next_state(state).pause_buffer;
    if (c.tamper == Tamper::kDropBuffer) buffer.reset();
    if (c.tamper == Tamper::kFillBuffer) {
      ASSERT_TRUE(buffer.has_value()) << c.what;
      const auto [token, row] = buffer->front();
      while (buffer->size() < kFlashNextPauseBufferMax) buffer->emplace_back(token, row);
    }
    const std::uint64_t len = state.cache.seq_len();
    const std::uint32_t verified = flash_next_state(state).counters.verified_steps;
    const auto step = try_flash_next_mtp_decode(m, state, req, state.last_token.value(), true);
    const FlashNextMtpRequestState& fn = flash_next_state(state);
    EXPECT_EQ(step.has_value(), c.returns_tokens) << c.what;
    EXPECT_EQ(state.cache.seq_len(), len + (c.returns_tokens ? 1 : 0)) << c.what;
    EXPECT_EQ(fn.cursor != nullptr, c.cursor_kept) << c.what;
    EXPECT_EQ(fn.pause_buffer.has_value() ? fn.pause_buffer->size() : 0u, c.rows) << c.what;
    EXPECT_EQ(fn.counters.cursor_paused_steps, c.paused_steps) << c.what;
    EXPECT_EQ(fn.counters.cursor_pause_overflows, c.overflows) << c.what;
    EXPECT_EQ(fn.counters.fallback_reasons[1], static_cast<std::uint32_t>(c.earlier_pauses) + 1) << c.what;
    EXPECT_EQ(fn.counters.verified_steps, verified) << c.what;
  }
}

// Once the road has fallen back for good, a row that decodes greedily (the greedy flag, or a
// temperature of 0 with other filters) takes the direct pipeline: no n-gram draft is attempted
// even where n-gram drafting is on.
TEST(FlashNextRoad, GreedyRowsTakeTheDirectPipelineAfterAFallback) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  ExecutionModel m = road.drafting;
  m.ngram_acceleration_disabled = false;
  const std::vector<std::uint32_t> prompt = prompt_of(13, 4);
  struct Case {
    const char* what;
    bool greedy;
    std::uint32_t top_k;
  };
  for (const Case& c : {Case{"greedy flag", true, 0}, Case{"temperature 0 with top-k", false, 3}}) {
    RequestState state = road.fresh();
    Generation g;
    g.tokens = 4;
    const std::vector<std::uint32_t> out = generate(road.drafting, state, prompt, g);
    SamplingParams params;
    params.temperature = 0.0f;
    params.top_k = c.top_k;
    // A step without a request context falls back for good.
    const DecodeRequest blocked{prompt, params, c.greedy, {}, nullptr, std::nullopt, std::nullopt, false, 8};
    ASSERT_FALSE(try_flash_next_mtp_decode(m, state, blocked, out.back(), false).has_value()) << c.what;
    ASSERT_TRUE(flash_next_direct_fallback(state)) << c.what;
    core::RunnerRequestContext context;
    context.output_len = static_cast<std::uint32_t>(out.size());
    context.max_output_tokens = 64;
    context.greedy = c.greedy;
    const DecodeRequest req{prompt, params, c.greedy, {}, &context, std::nullopt, std::nullopt, false, 60};
    const std::uint64_t len = state.cache.seq_len();
    const std::uint32_t attempts = state.ngram_telemetry.adaptive_draft_len_steps;
    const std::uint32_t no_draft = state.ngram_telemetry.no_draft_steps;
    const std::vector<std::uint32_t> step = decode_one(m, state, req);
    ASSERT_EQ(step.size(), 1u) << c.what;
    EXPECT_EQ(state.ngram_telemetry.adaptive_draft_len_steps, attempts) << c.what;
    EXPECT_EQ(state.ngram_telemetry.no_draft_steps, no_draft) << c.what;
    EXPECT_EQ(state.cache.seq_len(), len + 1) << c.what;
    EXPECT_EQ(state.last_token, step.front()) << c.what;
  }
}

// Through the engine core: a request whose prompt starts with a prefix an earlier request
// stored restores the prefix with the draft cursor stored beside it, prefills the rest through
// the restored cursor and decodes as an uncached request does; a request with the very same
// prompt prefills nothing and its first decode step installs the restored cursor; a snapshot
// stored without a cursor is not taken by a cursor request.
TEST(FlashNextRoad, PrefixRestoreBringsTheStoredCursor) {
  const tools::TestPackOptions o = testing::deraz_ariz_f32_pack();
  const std::vector<std::uint32_t> first = prompt_of(32, 6);  // two whole blocks
  std::vector<std::uint32_t> second = first;
  for (std::uint32_t t : prompt_of(7, 9)) second.push_back(t);
  auto options = [] {
    MlxRunnerOptions r;
    r.prefill_chunk = 16;
    return r;
  };
  auto run = [&](testing::ExecutionFixture& f, std::uint64_t id, const std::vector<std::uint32_t>& prompt,
                 float penalty = 1.0f) {
    auto sub = f.submission(id, prompt, 40);
    sub.sampling.ignore_eos = true;
    sub.sampling.deterministic = true;  // a stored first token may serve a whole-prompt hit
    sub.sampling.repetition_penalty = penalty;
    EXPECT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(64);
    return f.snapshot(id).output_tokens;
  };
  testing::ExecutionFixture reference(std::nullopt, {16, 256, 0}, o, options());
  const std::vector<std::uint32_t> want_first = run(reference, 1, first);
  const std::vector<std::uint32_t> want = run(reference, 2, second);
  ASSERT_EQ(want.size(), 40u);

  testing::ExecutionFixture f(std::nullopt, {16, 256, 0}, o, options());
  auto trunk = std::make_shared<Qwen4ExpWeights>(*qwen4_exp_weights(*f.runner->runner().weights()).trunk);
  trunk->target_schedule = TargetSchedule::of(TargetScheduleKind::Canonical);
  f.runner->set_flash_next_mtp(trunk,
                               std::make_shared<Qwen4ExpMtpWeights>(forward::testing::qwen4_exp_copy_head(*trunk)));
  EXPECT_EQ(run(f, 1, first), want_first);
  EXPECT_GE(testing::summed(f.outcomes, "zo_mlx_prefix_cache_stores"), 1u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_initialized"), 1u);
  EXPECT_GT(largest(f.outcomes, "zo_mlx_flash_next_mtp_verified_steps"), 0u);
  f.outcomes.clear();
  EXPECT_EQ(run(f, 2, second), want);
  EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_reused_tokens"), 32u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_restored"), 1u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_initialized"), 0u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_dropped"), 0u);
  EXPECT_GT(largest(f.outcomes, "zo_mlx_flash_next_mtp_accepted_steps"), 0u);
  // The same prompt again: nothing is left to prefill; the stored first token is used and the
  // first decode step installs the restored cursor.
  f.outcomes.clear();
  EXPECT_EQ(run(f, 3, first), want_first);
  EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_restored"), 1u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_dropped"), 0u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_direct_fallback_steps"), 0u);
  EXPECT_GT(largest(f.outcomes, "zo_mlx_flash_next_mtp_accepted_steps"), 0u);
  // A penalised request sharing the prefix takes the snapshot with its cursor as well: the
  // cursor waits in the request's state, and the first decode step finds it behind the rest of
  // the prompt, which the request prefilled directly, and releases it.
  const std::vector<std::uint32_t> want_penalised = run(reference, 4, second, 1.3f);
  f.outcomes.clear();
  EXPECT_EQ(run(f, 4, second, 1.3f), want_penalised);
  EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 1u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_resumed_without_cursor"), 1u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_restored"), 0u);
  EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_verified_steps"), 0u);

  // A penalised request decodes directly and stores its prefix without a cursor (and without a
  // first token the others may use). A cursor request sharing the prefix does not take that
  // snapshot (it would decode without a cursor) and computes its prompt through a new cursor; a
  // cursor request with the very same prompt, whose whole prompt the engine core claims, is
  // rebuilt by the warm-up through a new cursor.
  const std::vector<std::uint32_t> third = prompt_of(32, 11);
  std::vector<std::uint32_t> third_longer = third;
  for (std::uint32_t t : prompt_of(7, 13)) third_longer.push_back(t);
  const std::vector<std::uint32_t> want_third = run(reference, 6, third);
  const std::vector<std::uint32_t> want_third_longer = run(reference, 7, third_longer);
  (void)run(f, 20, third, 1.3f);
  struct Case {
    const char* what;
    std::uint64_t id;
    const std::vector<std::uint32_t>& prompt;
    const std::vector<std::uint32_t>& want;
    std::uint32_t incomplete;  // hits refused for want of a cursor
  };
  for (const Case& c : {Case{"shared prefix", 21, third_longer, want_third_longer, 1},
                        Case{"whole prompt", 22, third, want_third, 0}}) {
    f.outcomes.clear();
    EXPECT_EQ(run(f, c.id, c.prompt), c.want) << c.what;
    EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_hits"), 0u) << c.what;
    EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_blocked_snapshot_incomplete"), c.incomplete) << c.what;
    EXPECT_EQ(testing::summed(f.outcomes, "zo_mlx_prefix_cache_warmup_tokens"), 32u) << c.what;
    EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_initialized"), 1u) << c.what;
    EXPECT_EQ(largest(f.outcomes, "zo_mlx_flash_next_mtp_cursor_dropped"), 0u) << c.what;
    EXPECT_GT(largest(f.outcomes, "zo_mlx_flash_next_mtp_accepted_steps"), 0u) << c.what;
  }
}

// The prompt runs in chunks of the chunk size, and its last token always as a chunk of its own.
TEST(FlashNextRoad, PrefillChunksEndWithTheLastTokenAlone) {
  struct Case {
    std::size_t n;
    std::uint64_t chunk;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  };
  const std::vector<Case> cases = {
      {1, 4, {{0, 1}}},
      {2, 8, {{0, 1}, {1, 2}}},
      {5, 5, {{0, 4}, {4, 5}}},
      {5, 9, {{0, 4}, {4, 5}}},
      {5, 2, {{0, 2}, {2, 4}, {4, 5}}},
      {6, 2, {{0, 2}, {2, 4}, {4, 5}, {5, 6}}},
      {3, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {3, 0, {{0, 1}, {1, 2}, {2, 3}}},  // a chunk size of 0 is taken as 1
      {4, UINT64_MAX, {{0, 3}, {3, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (std::size_t start = 0; start < c.n && got.size() <= c.n;) {
      const std::size_t end = prefill_chunk_end(start, c.n, c.chunk);
      got.emplace_back(start, end);
      start = end;
    }
    EXPECT_EQ(got, c.want) << "n=" << c.n << " chunk=" << c.chunk;
  }
}

// A prefill clears the array library's buffer cache once it has run, whether or not it samples
// the first token; an empty prompt runs and samples nothing.
TEST(FlashNextRoad, PrefillClearsTheBufferCacheAndSkipsEmptyPrompts) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  SamplingParams params;
  params.temperature = 0.0f;
  const std::vector<std::uint32_t> history;
  for (const bool sample : {false, true}) {
    RequestState state = road.fresh();
    const std::optional<SamplerInputs> sampler =
        sample ? std::optional<SamplerInputs>(SamplerInputs{params, history, state.rng, state.buffers, nullptr})
               : std::nullopt;
    const std::vector<std::uint32_t> prompt = prompt_of(11, 5);
    const std::optional<std::uint32_t> first = run_flash_next_mtp_prefill(road.drafting, state, prompt, 4, sampler);
    EXPECT_EQ(first.has_value(), sample);
    EXPECT_EQ(state.cache.seq_len(), prompt.size());
    EXPECT_EQ(mlx_sys::mempressure::device_cache_bytes().value_or(0), 0u) << "sample=" << sample;
    EXPECT_NE(flash_next_state(state).cursor, nullptr);
    EXPECT_EQ(flash_next_state(state).counters.prefill_absorb_failures, 0u);
    // Nothing more to prefill: no forward, no token.
    EXPECT_EQ(run_flash_next_mtp_prefill(road.drafting, state, {}, 4, sampler), std::nullopt);
    EXPECT_EQ(state.cache.seq_len(), prompt.size());
  }
}

// A prompt on an empty cache gets a fresh cursor in place of any earlier one, counted as a new
// cursor and not as a drop (the earlier cursor's pause buffer is left to the decode steps); a
// model without an attached draft head drops the request's cursor, releases a restored one and
// prefills the prompt without a cursor.
TEST(FlashNextRoad, PrefillChoosesAFreshCursorOrNoneWithoutAHead) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  SamplingParams params;
  params.temperature = 0.0f;
  const std::vector<std::uint32_t> history;
  const std::vector<std::uint32_t> prompt = prompt_of(9, 3);
  const std::vector<std::uint32_t> more = prompt_of(4, 12);
  ExecutionModel headless = road.drafting;
  headless.flash_next_head = nullptr;

  RequestState state = road.fresh();
  SamplerInputs sampler{params, history, state.rng, state.buffers, nullptr};
  ASSERT_TRUE(run_flash_next_mtp_prefill(road.drafting, state, prompt, 4, sampler).has_value());
  FlashNextMtpRequestState& fn = flash_next_state(state);
  ASSERT_NE(fn.cursor, nullptr);
  const std::shared_ptr<Qwen4ExpDraftCursor> earlier = fn.cursor;
  fn.restored_cursor = std::make_shared<Qwen4ExpDraftCursor>(*earlier);
  fn.pause_buffer.emplace();
  fn.pause_buffer->emplace_back(7u, mlx_sys::MlxArray::from_f32_slice(std::vector<float>{1.0f}));

  RequestState again = road.fresh();
  FlashNextMtpRequestState& fresh = flash_next_state(again);
  fresh.cursor = earlier;
  fresh.restored_cursor = fn.restored_cursor;
  fresh.pause_buffer = fn.pause_buffer;
  SamplerInputs again_sampler{params, history, again.rng, again.buffers, nullptr};
  ASSERT_TRUE(run_flash_next_mtp_prefill(road.drafting, again, prompt, 4, again_sampler).has_value());
  ASSERT_NE(fresh.cursor, nullptr);
  EXPECT_NE(fresh.cursor, earlier);
  EXPECT_EQ(fresh.restored_cursor, nullptr);
  EXPECT_EQ(fresh.counters.cursor_initialized, 1u);
  EXPECT_EQ(fresh.counters.cursor_dropped, 0u);
  ASSERT_TRUE(fresh.pause_buffer.has_value());
  EXPECT_EQ(fresh.pause_buffer->size(), 1u);

  // The rest of the prompt on a model without its head, against the same tokens prefilled directly.
  RequestState reference = road.fresh();
  std::vector<std::uint32_t> whole = prompt;
  whole.insert(whole.end(), more.begin(), more.end());
  const std::uint32_t want = chunked_prefill_with_sampling_buffers(
      road.plain, whole, reference.cache, 4, SamplerInputs{params, history, reference.rng, reference.buffers, nullptr});
  const std::optional<std::uint32_t> first = run_flash_next_mtp_prefill(headless, state, more, 4, sampler);
  EXPECT_EQ(first, std::optional<std::uint32_t>(want));
  EXPECT_EQ(state.cache.seq_len(), whole.size());
  EXPECT_EQ(fn.cursor, nullptr);
  EXPECT_EQ(fn.restored_cursor, nullptr);
  EXPECT_FALSE(fn.pause_buffer.has_value());
  EXPECT_EQ(fn.counters.cursor_dropped, 1u);
  EXPECT_EQ(fn.counters.prefill_absorb_failures, 0u);
}

// The first token is the arg-max of the last prompt token's logits, which a cache-only prefill
// of the other tokens followed by that token's own forward gives.
TEST(FlashNextRoad, PrefillFirstTokenIsTheLastTokensArgmax) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  SamplingParams params;
  params.temperature = 0.0f;
  const std::vector<std::uint32_t> history;
  for (const std::size_t n : {1u, 2u, 7u, 12u}) {
    const std::vector<std::uint32_t> prompt = prompt_of(n, 8);
    RequestState reference = road.fresh();
    if (n > 1) chunked_prefill_cache_only(road.plain, std::span(prompt).first(n - 1), reference.cache, 4, 0, false);
    const std::uint32_t last[1] = {prompt.back()};
    const mlx_sys::MlxArray logits =
        road.plain.forward(last, reference.cache, reference.cache.seq_len(), ForwardLogitsMode::Raw);
    mlx_sys::MlxArray best = mlx_sys::ops::argmax(logits);
    mlx_sys::eval({&best});
    RequestState state = road.fresh();
    const SamplerInputs sampler{params, history, state.rng, state.buffers, nullptr};
    EXPECT_EQ(run_flash_next_mtp_prefill(road.drafting, state, prompt, 4, sampler), best.first_u32_unchecked())
        << "n=" << n;
  }
}

// The direct pipeline feeds the Deraz Ariz trunk the host id read from the step in flight, and
// takes only a uint32 id; any other element type stops the step before the cache moves.
TEST(FlashNextRoad, DirectPipelineTakesOnlyUint32Ids) {
  CursorRoad road;
  ASSERT_NE(road.runner, nullptr);
  struct Case {
    mlx_sys::MlxDtype dtype;
    bool taken;
  };
  const std::vector<std::uint32_t> prompt = prompt_of(6, 3);
  for (const Case& c : {Case{mlx_sys::MlxDtype::Uint32, true}, Case{mlx_sys::MlxDtype::Int32, false},
                        Case{mlx_sys::MlxDtype::Int64, false}, Case{mlx_sys::MlxDtype::Float32, false}}) {
    RequestState state = road.fresh();
    chunked_prefill_cache_only(road.plain, prompt, state.cache, 4, 0, false);
    const std::uint32_t id = prompt.front();
    std::vector<std::uint8_t> bytes(sizeof(id));
    std::memcpy(bytes.data(), &id, sizeof(id));
    const mlx_sys::MlxArray pending = mlx_sys::ops::astype(
        mlx_sys::MlxArray::from_owned_bytes(std::move(bytes), {1, 1}, mlx_sys::MlxDtype::Uint32), c.dtype);
    const std::string what = mlx_sys::debug_name(c.dtype);
    if (c.taken) {
      const DirectPipelineStep step = advance_direct_pipeline_capturing_with_timings(road.plain, pending, state.cache);
      EXPECT_EQ(step.token, id) << what;
      EXPECT_EQ(state.cache.seq_len(), prompt.size() + 1) << what;
      continue;
    }
    try {
      (void)advance_direct_pipeline_capturing_with_timings(road.plain, pending, state.cache);
      ADD_FAILURE() << what << " id was taken";
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), "Deraz Ariz token ID must be u32") << what;
    }
    EXPECT_EQ(state.cache.seq_len(), prompt.size()) << what;
  }
}

}  // namespace
}  // namespace zo::model
