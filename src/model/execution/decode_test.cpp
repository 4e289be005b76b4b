/*
 * These tests run single decode steps on a toy model and compare the result with a recomputation.
 * The toy logits depend on the whole token history and the toy cache stores the tokens themselves
 * as keys, so each expected token is the first argmax over a history the test keeps by hand. Most
 * cases prefill all but the last prompt token, feed that token to the step, then check the token,
 * the cache length and whether a step is left in flight. Environment switches are read through
 * resettable cells, so tests that override one reset the cells after setting it and again once it
 * is restored.
 */
#include "model/execution/decode.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/generation_ops.h"
#include "model/execution/ngram_road.h"
#include "model/execution/stop_pipeline.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {
namespace {

using Tokens = std::vector<std::uint32_t>;
constexpr std::uint32_t kVocab = 64;
// Both thinking markers lie below kVocab, so the toy logits have an entry for them and a forced
// ranking can pick them like ordinary tokens.
constexpr std::uint32_t kThinkStart = 60;
constexpr std::uint32_t kThinkEnd = 61;

// Fields not set here keep their defaults, so each test turns on only the hooks and switches it
// needs. The single layer matches the MlxKVCache(1) that the tests build their states with.
// Without a force the toy logits are used as they come.
ExecutionModel toy_model(std::optional<testing::ToyForce> force = std::nullopt) {
  ExecutionModel m;
  m.family = "llama3";
  m.layer_count = 1;
  m.vocab_size = kVocab;
  m.think_start_token = kThinkStart;
  m.think_end_token = kThinkEnd;
  m.forward = testing::toy_forward(kVocab, force);
  return m;
}

// A state whose cache holds `prompt` but its last token (the next decode input), inside a
// thinking section.
RequestState thinking_state(const ExecutionModel& m, const Tokens& prompt) {
  RequestState s(MlxKVCache(1), SamplingRng::for_request(0, 1));
  // The prompt must not be empty, or the length minus one would wrap around. For {1, 60, 5, 6} the
  // cache receives three tokens and 6 stays out, because the decode step's own forward appends it;
  // prefilling it as well would put it in the cache twice.
  chunked_prefill_cache_only(m, std::span<const std::uint32_t>(prompt).first(prompt.size() - 1), s.cache, 16, 0, false);
  // The prefix is the full prompt, including the last token that the cache does not hold yet.
  s.prompt_prefix_tokens = prompt;
  s.inside_thinking = true;
  return s;
}

// The close takes two stages. With 7 thinking tokens counted against a cap of 7, decode_one still
// returns the model's own argmax, and only apply_thinking_and_history swaps it for the think-end
// token. Checking both stages separately shows which one broke.
TEST(DecodeThinking, HardCloseDecodesOneOrdinaryTokenThatTheStopPipelineReplaces) {
  const Tokens prompt = {1, kThinkStart, 5, 6};
  ExecutionModel m = toy_model();
  RequestState s = thinking_state(m, prompt);
  s.think_token_count = 7;
  SamplingParams params;
  core::RunnerRequestContext ctx;
  ctx.max_output_tokens = 100;
  ctx.output_len = 7;
  const Tokens input = {6};
  // The fields are positional: greedy, no stop tokens, a thinking cap of 7, no answer reserve, not
  // the final step and no known remaining output. A field inserted into DecodeRequest shifts the
  // ones after it.
  DecodeRequest req{input, params, true, {}, &ctx, 7, std::nullopt, false, std::nullopt};
  Tokens out = decode_one(m, s, req);
  Tokens history = prompt;
  ASSERT_EQ(out, (Tokens{testing::first_argmax(testing::toy_logits(history, kVocab))}));
  // Nothing may be in flight here. A step issued now would already have consumed the model's
  // token, which the stop pipeline is about to replace, and the cache would then follow a token
  // that was never emitted.
  EXPECT_FALSE(s.pending_direct_token.has_value());
  StopCut cut{out, std::nullopt};
  apply_thinking_and_history(s, cut, ThinkingControls{kThinkStart, kThinkEnd, 7, std::nullopt, true, 7, 100});
  EXPECT_EQ(cut.tokens, (Tokens{kThinkEnd}));
  EXPECT_FALSE(s.inside_thinking);
  // The replacement must reach last_token too, because the next step feeds that token; otherwise
  // the model would continue from the token that was discarded.
  EXPECT_EQ(s.last_token, kThinkEnd);
}

// The think-end token is ranked second in both passes, so only the thinking count decides. At 10
// of 2000 tokens the step returns the top token 9; at 1000 of 2000 it returns the think-end token.
// The exact point where the close starts is not pinned here.
TEST(DecodeThinking, SoftCloseEmitsTheThinkEndTokenWhenItIsAmongTheTopThree) {
  const Tokens prompt = {1, kThinkStart, 5, 6};
  // The toy model ranks token 9 first and the think-end token second after the prompt.
  ExecutionModel m = toy_model(testing::ToyForce{prompt.size(), 9, kThinkEnd});
  SamplingParams params;
  core::RunnerRequestContext ctx;
  ctx.max_output_tokens = 4000;
  ctx.output_len = 10;
  for (bool near_cap : {false, true}) {
    // Each pass needs a fresh state, since decode_one extends the cache and sets last_token, and
    // the forced ranking is tied to the prompt's length.
    RequestState s = thinking_state(m, prompt);
    s.think_token_count = near_cap ? 1000 : 10;
    const Tokens input = {6};
    DecodeRequest req{input, params, true, {}, &ctx, 2000, std::nullopt, false, std::nullopt};
    EXPECT_EQ(decode_one(m, s, req), (Tokens{near_cap ? kThinkEnd : 9u})) << near_cap;
  }
}

// The cache length tells the phases apart: it goes from 2 to 3 on the synchronous call, to 5 on
// the call that also issues a step, and stays at 5 on the drain. The history vector grows by each
// returned token so that the next expectation sees the same prefix as the model.
TEST(DecodePipeline, BootstrapThenOneStepInFlightThenDrain) {
  ExecutionModel m = toy_model();
  RequestState s(MlxKVCache(1), SamplingRng::for_request(0, 1));
  Tokens history = {3, 4, 5};
  // Token 5 is held back from the prefill because the first pipeline call feeds it.
  chunked_prefill_cache_only(m, Tokens{3, 4}, s.cache, 16, 0, false);
  // The first call runs synchronously and leaves nothing in flight.
  std::uint32_t t1 = run_direct_pipeline_decode(m, s, 5, false);
  EXPECT_EQ(t1, testing::first_argmax(testing::toy_logits(history, kVocab)));
  EXPECT_FALSE(s.pending_direct_token.has_value());
  EXPECT_EQ(s.cache.seq_len(), 3u);
  history.push_back(t1);
  // The second leaves one step in flight: the cache already holds its consumed token.
  std::uint32_t t2 = run_direct_pipeline_decode(m, s, t1, false);
  EXPECT_EQ(t2, testing::first_argmax(testing::toy_logits(history, kVocab)));
  EXPECT_TRUE(s.pending_direct_token.has_value());
  // Two tokens were added to the 3 already there: t1, fed by this call, and t2, consumed by the
  // step left in flight.
  EXPECT_EQ(s.cache.seq_len(), 5u);
  history.push_back(t2);
  // The final call drains it and issues nothing.
  std::uint32_t t3 = run_direct_pipeline_decode(m, s, t2, true);
  EXPECT_EQ(t3, testing::first_argmax(testing::toy_logits(history, kVocab)));
  EXPECT_FALSE(s.pending_direct_token.has_value());
  // The token argument t2 is not appended again, since the in-flight step had already consumed it.
  // The returned t3 is not in the cache until a later call feeds it.
  EXPECT_EQ(s.cache.seq_len(), 5u);
  EXPECT_EQ(s.last_token, t3);
  // Dropping a step in flight takes its consumed token back out of the cache.
  run_direct_pipeline_decode(m, s, t3, false);
  // One call is enough to have a step in flight again, so a drain by itself does not send the
  // pipeline back to its synchronous first call.
  ASSERT_TRUE(s.pending_direct_token.has_value());
  // The length is taken while the step is still in flight, so it counts t3 and the token after it,
  // 7 in all. Dropping the step leaves 6, ending with t3.
  const std::uint64_t len = s.cache.seq_len();
  drop_pending_direct(s);
  EXPECT_EQ(s.cache.seq_len(), len - 1);
  EXPECT_EQ(s.direct_pipeline_run, 0u);
}

// The lines of the prefill timing switch on standard error: one per chunk of the greedy fast
// path's cache-only head and its final decode step, one per chunk of a cache-only prefill, and
// one per evaluation of the cache's arrays (here the last chunk of each cache-only run). Without
// the switch nothing is written.
// One row per road, each a state that sits where two neighbouring tests of the chooser part,
// so that a test moved ahead of another, or a condition dropped, picks a different road.
TEST(DecodeRoadChoice, EachStateTakesItsRoadInTheLadderOrder) {
  // The defaults describe a sampled request at temperature 0.7 with drafting allowed for greedy
  // rows only, which takes kSingleStep; each row names just what it changes. Designated
  // initializers must follow the declaration order, so a new field has to be placed with that in
  // mind. A row that omits expected gets the zero value, kDecidedTokens.
  struct Row {
    const char* name;
    bool decided = false, diffusion = false, closing = false, logprobs = false, mtp = false;
    bool penalized = false, model_ngram_off = false, greedy = false, greedy_only_ngram = true;
    float temperature = 0.7f;
    NgramDisableReason drafting_off = NgramDisableReason::kNone;
    std::uint32_t policy = 0;  // the runner's MTP model policy code
    DecodeRoad expected;
  };
  // The greedy flag and the temperature are separate inputs, and the rows vary them separately:
  // either one alone leads to the direct pipeline when the model's drafting is off. The NaN row
  // fixes the form of the comparison: NaN > 0 is false, so the row drafts, while a test written as
  // temperature <= 0 would treat it as sampled and pick kSingleStep.
  const Row rows[] = {
      {.name = "decided tokens before a diffusion block",
       .decided = true,
       .diffusion = true,
       .closing = true,
       .expected = DecodeRoad::kDecidedTokens},
      {.name = "diffusion block before a thinking close",
       .diffusion = true,
       .closing = true,
       .logprobs = true,
       .expected = DecodeRoad::kDiffusionBlock},
      {.name = "thinking close before log-probabilities",
       .closing = true,
       .logprobs = true,
       .mtp = true,
       .expected = DecodeRoad::kThinkingClose},
      {.name = "log-probabilities before MTP",
       .logprobs = true,
       .mtp = true,
       .greedy = true,
       .expected = DecodeRoad::kLogprobRow},
      {.name = "MTP before the model's drafting switch",
       .mtp = true,
       .model_ngram_off = true,
       .greedy = true,
       .expected = DecodeRoad::kMtpCycle},
      // The MTP road decodes a penalised row plainly, counted as a direct fallback.
      {.name = "penalties stay on the MTP road of a drafting head",
       .mtp = true,
       .penalized = true,
       .model_ngram_off = true,
       .greedy = true,
       .drafting_off = NgramDisableReason::kShortOutput,
       .expected = DecodeRoad::kMtpCycle},
      {.name = "penalties leave both pipelines",
       .penalized = true,
       .model_ngram_off = true,
       .greedy = true,
       .drafting_off = NgramDisableReason::kShortOutput,
       .expected = DecodeRoad::kSingleStep},
      {.name = "drafting off for the model, temperature zero",
       .model_ngram_off = true,
       .temperature = 0.0f,
       .expected = DecodeRoad::kDirectPipeline},
      {.name = "drafting off for the model, sampled", .model_ngram_off = true, .expected = DecodeRoad::kSingleStep},
      {.name = "the model's drafting switch before the request's",
       .model_ngram_off = true,
       .greedy = true,
       .drafting_off = NgramDisableReason::kShortOutput,
       .expected = DecodeRoad::kDirectPipeline},
      {.name = "drafting off for a short greedy request",
       .greedy = true,
       .drafting_off = NgramDisableReason::kShortOutput,
       .expected = DecodeRoad::kDraftingOffPipeline},
      {.name = "linear fallback keeps drafting",
       .greedy = true,
       .temperature = 0.0f,
       .drafting_off = NgramDisableReason::kLinearFallback,
       .expected = DecodeRoad::kNgramDraft},
      {.name = "drafting off for a short sampled request",
       .drafting_off = NgramDisableReason::kShortOutput,
       .expected = DecodeRoad::kSingleStep},
      {.name = "greedy request drafts", .greedy = true, .temperature = 0.0f, .expected = DecodeRoad::kNgramDraft},
      {.name = "sampled request drafts when sampled drafting is on",
       .greedy_only_ngram = false,
       .expected = DecodeRoad::kNgramDraft},
      {.name = "sampled request without sampled drafting", .expected = DecodeRoad::kSingleStep},
      {.name = "a non-greedy row at temperature zero drafts without sampled drafting",
       .temperature = 0.0f,
       .expected = DecodeRoad::kNgramDraft},
      {.name = "an uncertified DeepSeek V4 head decodes greedy rows directly",
       .greedy = true,
       .temperature = 0.0f,
       .policy = 8,
       .expected = DecodeRoad::kDirectPipeline},
      {.name = "a DeepSeek V4 certification candidate leaves greedy rows to n-gram drafting",
       .greedy = true,
       .temperature = 0.0f,
       .policy = 7,
       .expected = DecodeRoad::kNgramDraft},
      {.name = "an uncertified DeepSeek V4 head leaves penalised rows to the single step",
       .penalized = true,
       .greedy = true,
       .temperature = 0.0f,
       .policy = 8,
       .expected = DecodeRoad::kSingleStep},
      {.name = "a NaN temperature is not above zero for sampled drafting",
       .temperature = std::numeric_limits<float>::quiet_NaN(),
       .expected = DecodeRoad::kNgramDraft},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutionModel m = toy_model();
    m.ngram_acceleration_disabled = row.model_ngram_off;
    m.greedy_only_ngram = row.greedy_only_ngram;
    m.mtp_model_policy_code = row.policy;
    // Only the presence of this hook and of the diffusion one below matters. The chooser reads the
    // model without running a road, so the empty results are never used.
    if (row.mtp) {
      m.mtp_cycle = [](MlxKVCache&, MtpCycleState&, std::uint32_t, const MtpCycleRequest&) { return Tokens{}; };
    }
    if (row.diffusion) {
      m.diffusion_block = [](const DiffusionRequestSlots&, const DiffusionStopInputs&, std::optional<std::uint32_t>) {
        return DiffusionStepResult{};
      };
    }
    RequestState s(MlxKVCache(1), SamplingRng::for_request(0, 1));
    if (row.decided) s.decided_tokens.push_back(3);
    s.report_logprobs = row.logprobs;
    // The flag is set for every reason but kNone, including kLinearFallback. That row therefore
    // checks that the chooser looks at the reason as well as the flag, since it must still draft.
    s.ngram.ngram_disabled = row.drafting_off != NgramDisableReason::kNone;
    s.ngram.disable_reason = row.drafting_off;
    SamplingParams params;
    params.temperature = row.temperature;
    // A no-repeat size of 2 is the one setting used here to make a row count as penalized.
    if (row.penalized) params.no_repeat_ngram_size = 2;
    const Tokens input = {6};
    // No request context is needed, because the thinking close is handed to the chooser as its own
    // argument.
    DecodeRequest req{input, params, row.greedy, {}, nullptr, std::nullopt, std::nullopt, false, std::nullopt};
    EXPECT_EQ(choose_decode_road(m, s, req, row.closing), row.expected);
  }
}

// A greedy row that does not draft takes the sequential greedy window forward instead of the
// pipeline only on a long context (512 tokens) of a mixture-of-experts model with an attached
// assistant and no draft head of its own, with ZO_MLX_GEMMA4_MOE_LONG_MT on and the pipeline
// settled; each condition missing sends it to the pipeline.
TEST(DecodeDirectRoad, SequentialGreedyForwardOnlyWhereEveryConditionHolds) {
  // The defaults meet every condition for the sequential forward, so each negative row breaks
  // exactly one and a failure points at that condition. The context rows sit on both sides of the
  // limit, 512 and 511.
  struct Row {
    const char* name;
    const char* switch_value = "1";
    bool attached = true;
    std::uint64_t experts = 8;
    bool draft_head = false;
    std::size_t context = 512;
    std::uint32_t pipeline_run = 0;
    bool sequential;
  };
  const Row rows[] = {
      {.name = "every condition", .sequential = true},
      {.name = "switch read as TRUE", .switch_value = "TRUE", .sequential = true},
      {.name = "context of 511", .context = 511, .sequential = false},
      {.name = "switch off", .switch_value = "0", .sequential = false},
      {.name = "switch value yes is off", .switch_value = "yes", .sequential = false},
      {.name = "no attached assistant", .attached = false, .sequential = false},
      {.name = "dense model", .experts = 0, .sequential = false},
      {.name = "own draft head", .draft_head = true, .sequential = false},
      {.name = "pipeline already running", .pipeline_run = 1, .sequential = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const base::ScopedEnvOverride sw("ZO_MLX_GEMMA4_MOE_LONG_MT", row.switch_value);
    // The reset must follow the override: a cell that was already read keeps its value, and this
    // row would otherwise run with the switch of the row before.
    fastpath::reset_switch_cells_for_testing();
    ExecutionModel m = toy_model();
    // Turning drafting off for the model puts the greedy row on kDirectPipeline in every case. The
    // choice between the two forwards is made inside that road, so the chooser's answer is the
    // same for all rows.
    m.ngram_acceleration_disabled = true;
    m.attached_drafter = row.attached;
    m.routed_expert_count = row.experts;
    m.family_draft_head = row.draft_head;
    Tokens prompt;
    // The prompt is one token longer than the context: the context goes into the cache and the
    // last token is fed by the step. Values cycle through 1 to 50, which keeps them clear of the
    // thinking markers 60 and 61.
    for (std::size_t i = 0; i < row.context + 1; ++i) prompt.push_back(static_cast<std::uint32_t>(1 + i % 50));
    const std::uint32_t pipeline_token = testing::first_argmax(testing::toy_logits(prompt, kVocab));
    // The window forward is made to favour a different token than the pipeline would return, so
    // the output alone shows which one ran. The modulo keeps it in the vocabulary: 63 becomes 0.
    const std::uint32_t window_token = (pipeline_token + 1) % kVocab;
    int window_calls = 0;
    m.greedy_window_forward = [&](std::span<const std::uint32_t> t, MlxKVCache& c, std::uint64_t o) {
      ++window_calls;
      // The offset has to be the cache length before this call's token is appended, so the check
      // comes ahead of the append.
      EXPECT_EQ(o, c.seq_len());
      (void)testing::append_token_keys(c, t);
      std::vector<float> row_logits(kVocab, 0.0f);
      row_logits[window_token] = 1.0f;
      return mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(row_logits),
                                   {1, static_cast<std::int32_t>(kVocab)});
    };
    RequestState s(MlxKVCache(1), SamplingRng::for_request(0, 1));
    chunked_prefill_cache_only(m, std::span<const std::uint32_t>(prompt).first(row.context), s.cache, 64, 0, false);
    // The run count is set by hand after the prefill, which imitates a pipeline that has already
    // started without issuing a step.
    s.direct_pipeline_run = row.pipeline_run;
    SamplingParams params;
    const Tokens input = {prompt.back()};
    // The final-step flag makes the pipeline rows leave nothing in flight, so the checks on cache
    // length and pending token hold for both forwards.
    DecodeRequest req{input, params, true, {}, nullptr, std::nullopt, std::nullopt, true, std::nullopt};
    ASSERT_EQ(choose_decode_road(m, s, req, false), DecodeRoad::kDirectPipeline);
    const Tokens out = decode_one(m, s, req);
    EXPECT_EQ(window_calls, row.sequential ? 1 : 0);
    EXPECT_EQ(out, (Tokens{row.sequential ? window_token : pipeline_token}));
    EXPECT_EQ(s.cache.seq_len(), row.context + 1);
    EXPECT_FALSE(s.pending_direct_token.has_value());
    EXPECT_EQ(s.last_token, out.front());
  }
  // The last override has ended by now; this reset makes later tests read the restored
  // environment.
  fastpath::reset_switch_cells_for_testing();
}

// The sampled n-gram verify forwards its whole window in one pass through the model's window
// forward: one call over every row and no chunk forward; without a window forward the rows come
// from one chunk forward each. Either way the rows are the toy model's logits after each prefix
// and the cache ends one position per row longer.
TEST(NgramRunnerTarget, WindowRowsComeFromOneForward) {
  const Tokens prompt = {3, 4, 5};
  const Tokens window = {6, 7, 8, 9};
  for (bool with_window : {true, false}) {
    SCOPED_TRACE(with_window ? "window forward" : "row by row");
    ExecutionModel m = toy_model();
    int chunk_calls = 0, window_calls = 0;
    // The original forward is copied before m.forward is replaced. A wrapper that called m.forward
    // instead would call itself without end.
    const ChunkForwardFn chunk = m.forward;
    m.forward = [&](std::span<const std::uint32_t> t, MlxKVCache& c, std::uint64_t o, ForwardLogitsMode mode) {
      ++chunk_calls;
      return chunk(t, c, o, mode);
    };
    if (with_window) {
      m.window_forward = [&](std::span<const std::uint32_t> t, MlxKVCache& c, std::uint64_t o) {
        ++window_calls;
        EXPECT_EQ(o, c.seq_len());
        // The returned keys cover the whole cache, prompt included, so the full token history can
        // be read back from them as floats.
        mlx_sys::MlxArray keys = testing::append_token_keys(c, t);
        Tokens history;
        for (float f : keys.data_f32()) history.push_back(static_cast<std::uint32_t>(f));
        std::vector<float> rows;
        for (std::size_t i = 0; i < t.size(); ++i) {
          // Row i sees the history up to and including window token i. With 3 prompt and 4 window
          // tokens the prefix lengths are 7 - 4 + i + 1, so 4 for the first row and 7 for the
          // last.
          const std::vector<float> r = testing::toy_logits(
              std::span<const std::uint32_t>(history).first(history.size() - t.size() + i + 1), kVocab);
          rows.insert(rows.end(), r.begin(), r.end());
        }
        return mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(rows),
                                     {static_cast<std::int32_t>(t.size()), static_cast<std::int32_t>(kVocab)});
      };
    }
    RequestState s(MlxKVCache(1), SamplingRng::for_request(0, 1));
    chunked_prefill_cache_only(m, prompt, s.cache, 16, 0, false);
    // The prefill also went through the counting wrapper, so the counter restarts here to cover
    // the verify alone.
    chunk_calls = 0;
    NgramRunnerTarget target(m, s);
    // The rows are read below through a flat pointer, which needs a contiguous row-major layout,
    // and MLX arrays are lazy, so the evaluation has to come before the data is read.
    mlx_sys::MlxArray logits = mlx_sys::ops::contiguous(target.forward(window, false));
    mlx_sys::eval({&logits});
    EXPECT_EQ(window_calls, with_window ? 1 : 0);
    EXPECT_EQ(chunk_calls, with_window ? 0 : static_cast<int>(window.size()));
    // The target leaves all 4 window tokens in the cache, 3 + 4 = 7; it does not trim any of them
    // itself.
    EXPECT_EQ(s.cache.seq_len(), prompt.size() + window.size());
    ASSERT_EQ(logits.shape(),
              (std::vector<std::int32_t>{static_cast<std::int32_t>(window.size()), static_cast<std::int32_t>(kVocab)}));
    const std::span<const float> got = logits.data_f32();
    Tokens history = prompt;
    for (std::size_t i = 0; i < window.size(); ++i) {
      history.push_back(window[i]);
      const std::vector<float> want = testing::toy_logits(history, kVocab);
      // Row i occupies the floats from i * 64 up to (i + 1) * 64, so row 2 starts at 128. Exact
      // equality works because both sides come from the same toy function.
      EXPECT_EQ(std::vector<float>(got.begin() + static_cast<std::ptrdiff_t>(i * kVocab),
                                   got.begin() + static_cast<std::ptrdiff_t>((i + 1) * kVocab)),
                want)
          << "row " << i;
    }
  }
}

// The two prefills split 7 tokens differently at a chunk size of 4. The greedy path keeps the last
// token for its final step, so its head is 6 tokens in chunks of 4 and 2; the cache-only prefill
// takes all 7 in chunks of 4 and 3. This is why the expected lines report cache_seq=6 and
// cache_seq=7.
TEST(PrefillTimingLines, ChunksOfTheGreedyFastPathAndOfACacheOnlyPrefill) {
  const ExecutionModel m = toy_model();
  const Tokens prompt = {3, 4, 5, 6, 7, 8, 9};
  SamplingParams params;
  params.temperature = 0.0f;
  auto run = [&] {
    std::string text;
    RequestState greedy(MlxKVCache(1), SamplingRng::for_request(0, 1));
    std::vector<std::uint32_t> history;
    ::testing::internal::CaptureStderr();
    const std::uint32_t first = chunked_prefill_with_sampling_buffers(
        m, prompt, greedy.cache, 4, SamplerInputs{params, history, greedy.rng, greedy.buffers, nullptr});
    // The capture is closed before the next one starts, because GoogleTest allows only one stderr
    // capture at a time.
    text += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, testing::first_argmax(testing::toy_logits(prompt, kVocab)));
    RequestState plain(MlxKVCache(1), SamplingRng::for_request(0, 2));
    ::testing::internal::CaptureStderr();
    chunked_prefill_cache_only(m, prompt, plain.cache, 4, 0, false);
    text += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(plain.cache.seq_len(), prompt.size());
    return text;
  };
  // This silent run comes first and may leave the switch cell read as off, so the reset after the
  // override below is needed for the second run to print.
  EXPECT_EQ(run(), "");

  std::string text;
  {
    const base::ScopedEnvOverride debug("ZO_MLX_PREFILL_TIME_DEBUG", "1");
    fastpath::reset_switch_cells_for_testing();
    text = run();
  }
  // The override has ended with the block above; without this reset the cell could stay on and
  // later prefills would write timing lines.
  fastpath::reset_switch_cells_for_testing();
  // Only measured or backend-dependent numbers are patterns. Chunk sizes and cache lengths are
  // literal, and so is the order: the eval_kv_refs line comes before the line of the chunk whose
  // evaluation it belongs to.
  const std::string us = "build_us=[0-9]+ eval_us=[0-9]+";
  const std::vector<std::string> want = {
      "ZO_PREFILL_TIME_DEBUG greedy_cache_only chunk_tokens=4 " + us + " ops=[0-9]+",
      "ZO_PREFILL_TIME_DEBUG eval_kv_refs arrays=[0-9]+ total_elems=[0-9]+ cache_seq=6",
      "ZO_PREFILL_TIME_DEBUG greedy_cache_only chunk_tokens=2 " + us + " ops=[0-9]+",
      "ZO_PREFILL_TIME_DEBUG greedy_final_step us=[0-9]+",
      "ZO_PREFILL_TIME_DEBUG chunk_tokens=4 " + us + " t_ms=[0-9]+ ops=[0-9]+",
      "ZO_PREFILL_TIME_DEBUG eval_kv_refs arrays=[0-9]+ total_elems=[0-9]+ cache_seq=7",
      "ZO_PREFILL_TIME_DEBUG chunk_tokens=3 " + us + " t_ms=[0-9]+ ops=[0-9]+",
  };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // This must be an assertion that stops the test, since the loop indexes the captured lines by
  // the expected count.
  ASSERT_EQ(lines.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // regex_match has to cover the whole line, so an added or missing field fails as well as a
    // wrong value.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << "\n  want " << want[i];
  }
}

// The MTP history prefill under the timing switch: one line per chunk with its phase (the
// cache-only head, then the retained chunks of the history window), then the summary line. With
// a cap of 4 over 11 tokens in chunks of 4 the head is [0, 7) and the one retained chunk [7, 11).
TEST(PrefillTimingLines, PhasesOfTheMtpHistoryPrefill) {
  ExecutionModel m = toy_model();
  // The forward is copied into the lambda, so the hook does not depend on the model object it is
  // stored in. It returns the logits together with one row of width 4 per token; the rows are
  // zeros because only their shape is checked.
  m.mtp_history_forward = [fwd = m.forward](std::span<const std::uint32_t> tokens, MlxKVCache& cache) {
    mlx_sys::MlxArray logits = fwd(tokens, cache, cache.seq_len(), ForwardLogitsMode::Final);
    mlx_sys::MlxArray rows =
        mlx_sys::ops::zeros({1, static_cast<int32_t>(tokens.size()), 4}, mlx_sys::MlxDtype::Float32);
    return std::pair{std::move(logits), std::move(rows)};
  };
  const Tokens prompt = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  SamplingParams params;
  params.temperature = 0.0f;
  std::string text;
  // These results are declared outside the block so that they outlive the request state and can be
  // checked after the overrides have ended.
  std::optional<mlx_sys::MlxArray> hidden;
  std::vector<std::uint32_t> history_tokens;
  {
    const base::ScopedEnvOverride debug("ZO_MLX_PREFILL_TIME_DEBUG", "1");
    const base::ScopedEnvOverride cap("ZO_MLX_MTP_WARMUP_CAP", "4");
    // Both overrides are in place before the reset, so the prefill runs with the timing switch on
    // and a history cap of 4.
    fastpath::reset_switch_cells_for_testing();
    RequestState s(MlxKVCache(1), SamplingRng::for_request(0, 1));
    std::vector<std::uint32_t> history;
    ::testing::internal::CaptureStderr();
    MtpPrefillHistory got = chunked_prefill_with_mtp_history_and_sampling_buffers(
        m, prompt, s.cache, 4, SamplerInputs{params, history, s.rng, s.buffers, nullptr});
    const std::uint32_t first = got.first_token;
    hidden = std::move(got.hidden_states);
    history_tokens = std::move(got.history_tokens);
    text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, testing::first_argmax(testing::toy_logits(prompt, kVocab)));
    // The cache holds the 11 prompt tokens only; the sampled first token has not been fed yet.
    EXPECT_EQ(s.cache.seq_len(), prompt.size());
    // The history tokens run one position ahead of the hidden rows. The retained window covers
    // prompt positions 7 to 10, tokens 10, 11, 12 and 13, and each is paired with its successor:
    // 11, 12, 13 and finally the sampled token.
    EXPECT_EQ(history_tokens, (Tokens{11, 12, 13, first}));
  }
  fastpath::reset_switch_cells_for_testing();
  ASSERT_TRUE(hidden.has_value());
  // The middle 4 is the history cap, one row per retained position; the last 4 is the width chosen
  // in the hook above.
  EXPECT_EQ(hidden->shape(), (std::vector<int32_t>{1, 4, 4}));
  const std::string n = "[0-9]+";
  const std::string head = "ZO_PREFILL_TIME_DEBUG mtp_chunk phase=";
  // The literal zeros pin which timings a phase leaves empty: a cache-only chunk samples and
  // retains nothing, and the retained chunk reports no separate evaluation wait. In the summary
  // the prefix length 10 is the prompt without its last token, while the cache-only head ends at
  // 11 - 4 = 7, giving two head chunks and one retained chunk.
  const std::vector<std::string> want = {
      head + "cache_only prompt_len=11 chunk_len=4 chunk_offset=0 graph_build_us=" + n +
          " history_prep_us=0 eval_wait_us=" + n +
          " sample_us=0 retained_mat_us=0 clear_cache_us=0 chunk_total_us=" + n,
      "ZO_PREFILL_TIME_DEBUG eval_kv_refs arrays=[0-9]+ total_elems=[0-9]+ cache_seq=7",
      head + "cache_only prompt_len=11 chunk_len=3 chunk_offset=4 graph_build_us=" + n +
          " history_prep_us=0 eval_wait_us=" + n +
          " sample_us=0 retained_mat_us=0 clear_cache_us=0 chunk_total_us=" + n,
      head + "retained_final prompt_len=11 chunk_len=4 chunk_offset=7 graph_build_us=" + n + " history_prep_us=" + n +
          " eval_wait_us=0 sample_us=" + n + " retained_mat_us=" + n + " clear_cache_us=" + n + " chunk_total_us=" + n,
      "ZO_PREFILL_TIME_DEBUG mtp_final prompt_len=11 cache_only_prefix_len=10 cache_only_end=7 history_cap=4 "
      "history_start=7 chunk_size=4 chunks=3 retained_chunks=1 total_us=" +
          n,
  };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << "\n  want " << want[i];
  }
}

}  // namespace
}  // namespace zo::model
