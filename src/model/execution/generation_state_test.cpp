/*
 * Checks the step from a prefilled prompt to decoding, without loading a model pack. The first two
 * tests are tables: each row edits a plain input struct and compares the result of one decision
 * function. The last two run a prefill against a hand-built ExecutionModel whose forwards and
 * warm-ups are lambdas that record what they are given. Hidden rows are zeros there, so the checks
 * rest on row counts, token lists and cache positions. Draft rows go from the prefill to the
 * request state and from there to the warm-up, which leaves the state's copy empty.
 */
#include "model/execution/generation_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mlx_sys/ops.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/generation_ops.h"
#include "model/execution/multimodal_prefill.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {
namespace {

// The rotating sliding-window decision of a generation start, over its inputs. Without bounded
// rollback only a greedy request of a runner with the flag rotates, with no slack; the bounded
// rules give a slack of max(draft slack, 8) where they rotate with one.
TEST(GenerationStart, RotatingDecodeFollowsTheBoundedRules) {
  struct Case {
    const char* what;
    RotatingDecodeInputs in;
    RotatingDecode want;
  };
  // The six bools are positional and easy to swap: runner flag, environment switch, bounded
  // rollback, family, bounded rules, greedy. The speculation fields keep their defaults, so rows
  // that need them edit the struct afterwards.
  auto in = [](bool flag, bool env, bool rollback, bool family, bool bounded, bool greedy, std::uint64_t slack) {
    RotatingDecodeInputs r;
    r.runner_flag = flag;
    r.env = env;
    r.bounded_rollback = rollback;
    r.family = family;
    r.bounded = bounded;
    r.greedy = greedy;
    r.draft_slack = slack;
    return r;
  };
  // Bounded rollback is off here, so the rotation this row expects cannot come from the
  // family-and-rollback case further down. The copy for reason 2 differs in that one field and
  // must not rotate, which shows that the reason counts as well as the switch.
  RotatingDecodeInputs disabled = in(false, true, false, true, true, true, 0);
  disabled.speculation_disabled = true;
  disabled.speculation_disable_reason = 1;
  RotatingDecodeInputs disabled_reason2 = disabled;
  disabled_reason2.speculation_disable_reason = 2;
  // The slack column under the bounded rules: a draft slack of 9 stays 9, 3 is raised to 8 and 12
  // stays 12. A greedy request with the flag and no draft slack gets 0 rather than 8, while a
  // sampled one in the same position gets 8.
  const std::vector<Case> cases = {
      // A model head drafts: no bounded rollback.
      {"head drafts, flag, greedy", in(true, true, true, true, false, true, 0), {true, 0}},
      {"head drafts, flag, sampled", in(true, true, true, true, false, false, 0), {false, 0}},
      {"head drafts, no flag, switches on", in(false, true, true, true, false, true, 0), {false, 0}},
      // Bounded rollback.
      {"flag, greedy, no draft slack", in(true, false, false, false, true, true, 0), {true, 0}},
      {"flag, greedy, assistant slack", in(true, false, false, false, true, true, 9), {true, 9}},
      {"flag, greedy, small assistant slack", in(true, false, false, false, true, true, 3), {true, 8}},
      {"flag, sampled, family and both switches", in(true, true, true, true, true, false, 0), {true, 8}},
      {"flag, sampled, no bounded rollback", in(true, true, false, true, true, false, 0), {false, 0}},
      {"no flag, switch off", in(false, false, true, true, true, true, 0), {false, 0}},
      {"no flag, speculation disabled", disabled, {true, 0}},
      {"no flag, speculation disabled for reason 2", disabled_reason2, {false, 0}},
      {"no flag, family and bounded rollback", in(false, true, true, true, true, false, 12), {true, 12}},
      {"no flag, family without bounded rollback", in(false, true, false, true, true, false, 12), {false, 0}},
  };
  for (const Case& c : cases) {
    const RotatingDecode got = decide_rotating_decode(c.in);
    EXPECT_EQ(got.on, c.want.on) << c.what;
    // Slack is compared for the rows that do not rotate too, so a refusal must also report 0: the
    // last row passes a draft slack of 12 and still expects 0.
    EXPECT_EQ(got.slack, c.want.slack) << c.what;
  }
}

// Whether a generation start puts the direct pipeline's first step in flight: exact greedy MTP
// and n-gram drafting keep the request unless speculation is off for a model without a head
// drafter; the assistant leaves greedy requests to the pipeline when it verifies sequentially or
// on long contexts of an expert model; a cursor, the assistant's long multi-token road and a
// spent thinking budget always keep the first step.
TEST(GenerationStart, DirectPipelineStartFollowsTheClaims) {
  struct Case {
    const char* what;
    DirectPipelineStartInputs in;
    bool want;
  };
  // This baseline starts the pipeline, so a row that expects false shows that its own edits took
  // the step away.
  DirectPipelineStartInputs plain;  // no drafter policy, n-gram drafting off, greedy, 16 tokens
  plain.ngram_disabled = true;
  plain.greedy = true;
  plain.temperature_nonpositive = true;
  plain.optimistic = true;
  plain.max_output_tokens = 16;
  // Copies the baseline before editing, so no row sees another row's changes. The lambda parameter
  // is generic because each edit is a closure of its own type.
  auto with = [&](auto edit) {
    DirectPipelineStartInputs in = plain;
    edit(in);
    return in;
  };
  // N-gram drafting stays off in this base, so a refusal in the head rows comes from the MTP
  // fields. Turning mtp_enabled off again gives the step back although the policy is still 1.
  DirectPipelineStartInputs head = with([](auto& in) {
    in.policy = 1;
    in.mtp_enabled = true;
  });
  auto head_with = [&](auto edit) {
    DirectPipelineStartInputs in = head;
    edit(in);
    return in;
  };
  // Unlike the head base, this one also has n-gram drafting on, so the assistant rows that expect
  // true show that drafting does not hold the step back there.
  DirectPipelineStartInputs assistant = with([](auto& in) {
    in.policy = 6;
    in.mtp_enabled = true;
    in.attached_drafter = true;
    in.ngram_disabled = false;
  });
  auto assistant_with = [&](auto edit) {
    DirectPipelineStartInputs in = assistant;
    edit(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"greedy, n-gram drafting off", plain, true},
      {"one token to go", with([](auto& in) { in.max_output_tokens = 1; }), false},
      {"n-gram drafting claims", with([](auto& in) { in.ngram_disabled = false; }), false},
      {"n-gram drafting, speculation disabled", with([](auto& in) {
         in.ngram_disabled = false;
         in.speculation_disabled = true;
       }),
       true},
      {"Deraz Ariz policy, speculation disabled", with([](auto& in) {
         in.policy = 10;
         in.ngram_disabled = false;
         in.speculation_disabled = true;
       }),
       true},
      {"Deraz Ariz cursor keeps the step", with([](auto& in) { in.cursor_decodes = true; }), false},
      {"thinking budget spent", with([](auto& in) { in.thinking_budget_spent = true; }), false},
      {"sampled at temperature 0, n-gram off", with([](auto& in) { in.greedy = false; }), true},
      {"sampled at temperature 0, n-gram on", with([](auto& in) {
         // A greedy request with these same two switches does start the pipeline (see the n-gram
         // row above), so turning speculation off releases the step for greedy requests but not
         // for sampled ones at temperature 0.
         in.greedy = false;
         in.ngram_disabled = false;
         in.speculation_disabled = true;
       }),
       false},
      {"sampled at temperature 0, penalised", with([](auto& in) {
         in.greedy = false;
         in.penalized = true;
       }),
       false},
      {"sampled above temperature 0", with([](auto& in) {
         in.greedy = false;
         in.temperature_nonpositive = false;
       }),
       false},
      {"MTP head claims a greedy request", head, false},
      {"MTP head, speculation disabled", head_with([](auto& in) { in.speculation_disabled = true; }), false},
      {"MTP head, row not admitted, exact greedy claims", head_with([](auto& in) { in.optimistic = false; }), true},
      {"MTP policy while MTP decoding is off", head_with([](auto& in) { in.mtp_enabled = false; }), true},
      {"assistant with the sequential oracle", assistant_with([](auto& in) { in.sequential_oracle = true; }), true},
      {"assistant without the oracle", assistant, false},
      {"assistant, long expert context", assistant_with([](auto& in) {
         // Both fields are needed: the next row sets routed_experts alone and expects false.
         in.routed_experts = true;
         in.long_context = true;
       }),
       true},
      {"assistant, short expert context", assistant_with([](auto& in) { in.routed_experts = true; }), false},
      {"assistant, long expert context, multi-token road", assistant_with([](auto& in) {
         // Three settings that would otherwise give the step to the pipeline are on together, so
         // this row fixes the precedence: moe_long_mt wins over the long expert context and over
         // the sequential oracle.
         in.routed_experts = true;
         in.long_context = true;
         in.moe_long_mt = true;
         in.sequential_oracle = true;
       }),
       false},
      {"assistant beside a family head", assistant_with([](auto& in) {
         // The oracle alone lets the assistant start the pipeline; a family head beside it must
         // take that back.
         in.sequential_oracle = true;
         in.family_draft_head = true;
       }),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(direct_pipeline_starts(c.in), c.want) << c.what;
}

// A family draft head's history is the trunk output of the prompt's last chunk with the token
// after each row; the generation start folds those rows into the head cache one position at a
// time from the position of the chunk's first row.
TEST(GenerationStart, FamilyHeadHistoryWarmsTheHeadCacheFromTheLastChunk) {
  constexpr std::uint32_t kHeadVocab = 64;
  constexpr int32_t kWidth = 4;
  ExecutionModel m;
  m.family = "llama3";
  m.layer_count = 1;
  m.vocab_size = kHeadVocab;
  m.forward = testing::toy_forward(kHeadVocab);
  m.ngram_acceleration_disabled = true;
  m.new_mtp_cycle_state = [] { return std::make_shared<MtpCycleState>(MtpCycleState::for_drafter(nullptr)); };
  std::vector<std::uint64_t> chunk_rows;
  // Captures m by reference and calls its forward, so m has to stay in place while the lambda is
  // in use. The position is the cache length before this chunk. One hidden row is returned per
  // token, since the warm-up pairs rows with tokens one to one.
  m.nextn_history_forward = [&](std::span<const std::uint32_t> tokens, MlxKVCache& cache) {
    chunk_rows.push_back(tokens.size());
    MlxArray logits = m.forward(tokens, cache, cache.seq_len(), ForwardLogitsMode::Final);
    return std::pair{std::move(logits),
                     mlx_sys::ops::zeros({1, static_cast<int32_t>(tokens.size()), kWidth}, mlx_sys::MlxDtype::Float32)};
  };
  struct Warmup {
    std::uint64_t rows = 0;
    std::vector<std::uint32_t> tokens;
    std::uint64_t base = 0;
  };
  std::vector<Warmup> warmups;
  m.nextn_warmup = [&](MlxKVCache& head_cache, const MlxArray& rows, std::span<const std::uint32_t> tokens,
                       std::uint64_t base) {
    // Rows have the shape {1, row count, width}, so dimension 1 is the count. The tokens are
    // copied because the span is only a view of the caller's storage.
    warmups.push_back({static_cast<std::uint64_t>(rows.shape()[1]), {tokens.begin(), tokens.end()}, base});
    // Stands in for the head's real work on its cache. The offset holds where the first row sits
    // in the prompt and the length counts only the rows folded in, which is what the head cache
    // checks at the end read.
    head_cache.set_position_offset(base);
    head_cache.advance(tokens.size());
  };

  std::vector<std::uint32_t> prompt;
  // Tokens stay below 50 and so inside the vocabulary of 64.
  for (std::uint32_t i = 0; i < 40; ++i) prompt.push_back((i * 7 + 3) % 50);
  RequestState state(MlxKVCache(1), SamplingRng::for_request(0, 1));
  SamplingParams params;
  params.repetition_penalty = 1.1f;  // penalised: no cache-only prefix, every chunk in phase two
  const std::vector<std::uint32_t> history(prompt.begin(), prompt.end());
  SamplerInputs in{params, history, state.rng, state.buffers, nullptr};
  MtpPrefillHistory got = chunked_prefill_with_nextn_history(m, prompt, state.cache, 16, in);
  const std::uint32_t first = got.first_token;
  // This test calls the prefill directly, so it moves the history into the state itself;
  // initialize_generation_state reads it from there.
  state.mtp_history_hidden = std::move(got.hidden_states);
  state.mtp_history_tokens = std::move(got.history_tokens);
  EXPECT_EQ(state.cache.seq_len(), 40u);
  // With a chunk size of 16 the 40 tokens are cut into 16, 16 and 8. A single recorded call of 8
  // shows that the history forward ran for the last chunk only.
  EXPECT_EQ(chunk_rows, (std::vector<std::uint64_t>{8}));
  ASSERT_TRUE(state.mtp_history_hidden.has_value());
  EXPECT_EQ(state.mtp_history_hidden->shape(), (std::vector<int32_t>{1, 8, kWidth}));
  // The last chunk covers positions 32 to 39. The tokens after its rows are the prompt's 33 to 39,
  // seven of them, and the first output token makes the eighth.
  std::vector<std::uint32_t> want_tokens(prompt.begin() + 33, prompt.end());
  want_tokens.push_back(first);
  EXPECT_EQ(state.mtp_history_tokens, want_tokens);

  state.prompt_prefix_tokens = prompt;
  initialize_generation_state(m, state, GenerationStart{16, first, false, params, std::nullopt, std::nullopt});
  ASSERT_EQ(warmups.size(), 1u);
  EXPECT_EQ(warmups[0].rows, 8u);
  EXPECT_EQ(warmups[0].tokens, want_tokens);
  EXPECT_EQ(warmups[0].base, 32u);
  ASSERT_NE(state.mtp_cycle, nullptr);
  // The head cache holds 8 entries from position 32, which together reach 40, the length of the
  // trunk cache.
  EXPECT_EQ(state.mtp_cycle->head_cache.seq_len(), 8u);
  EXPECT_EQ(state.mtp_cycle->head_cache.position_offset(), 32u);
  EXPECT_EQ(state.mtp_cycle->head_committed, 8u);
  EXPECT_FALSE(state.mtp_history_hidden.has_value());
  EXPECT_TRUE(state.mtp_history_tokens.empty());
}

// A media prefill on a family encoder's road hands every prompt row to the model's MTP draft
// head: the generation start warms the head cache with the prompt's final-norm rows, each paired
// with the token after it (the first output token after the last row), from position 0. Without
// that road the forward is asked for no rows and the head cache stays cold.
TEST(GenerationStart, MediaPrefillKeepsTheDraftHistoryOnlyOnTheFamilyEncoderRoad) {
  constexpr std::uint32_t kHeadVocab = 64;
  constexpr int32_t kWidth = 4;
  for (const bool keeps : {true, false}) {
    SCOPED_TRACE(keeps ? "family encoder road" : "another road");
    ExecutionModel m;
    m.family = "gemma4";
    m.layer_count = 1;
    m.vocab_size = kHeadVocab;
    m.forward = testing::toy_forward(kHeadVocab);
    m.ngram_acceleration_disabled = true;
    m.new_mtp_cycle_state = [] { return std::make_shared<MtpCycleState>(MtpCycleState::for_drafter(nullptr)); };
    // Set in both passes, so the cold head cache on the other road is due to the request and not
    // to a model that lacks a history forward.
    m.mtp_history_forward = [&](std::span<const std::uint32_t> tokens, MlxKVCache& cache) {
      MlxArray logits = m.forward(tokens, cache, cache.seq_len(), ForwardLogitsMode::Final);
      return std::pair{std::move(logits), mlx_sys::ops::zeros({1, static_cast<int32_t>(tokens.size()), kWidth},
                                                              mlx_sys::MlxDtype::Float32)};
    };
    bool rows_asked = false;
    m.media_prefill_forward = [&](std::span<const std::uint32_t> tokens, const MediaSplice&, MlxKVCache& cache,
                                  std::optional<MlxArray>* rows) -> base::Result<MlxArray, std::string> {
      // A null pointer is how the caller says it wants no rows, so it must be tested before the
      // write below.
      rows_asked = rows != nullptr;
      if (rows != nullptr) {
        *rows = mlx_sys::ops::zeros({1, static_cast<int32_t>(tokens.size()), kWidth}, mlx_sys::MlxDtype::Float32);
      }
      return m.forward(tokens, cache, 0, ForwardLogitsMode::Final);
    };
    struct Warmup {
      std::uint64_t rows = 0;
      std::vector<std::uint32_t> tokens;
      std::uint64_t base = 0;
    };
    std::vector<Warmup> warmups;
    m.mtp_warmup = [&](MlxKVCache& head_cache, const MlxArray& rows, std::span<const std::uint32_t> tokens,
                       std::uint64_t base) {
      warmups.push_back({static_cast<std::uint64_t>(rows.shape()[1]), {tokens.begin(), tokens.end()}, base});
      head_cache.set_position_offset(base);
      head_cache.advance(tokens.size());
    };
    const std::vector<std::uint32_t> prompt = {5, 9, 11, 3, 7, 20};
    RequestState state(MlxKVCache(1), SamplingRng::for_request(0, 1));
    SamplingParams params;
    params.temperature = 0.0f;
    const MediaSplice splice = [](MlxArray e,
                                  std::span<const std::uint32_t>) -> base::Result<SplicedPrompt, std::string> {
      return SplicedPrompt(std::move(e));
    };
    // The initialisers are positional. The last one, keeps, is the only input that differs between
    // the two passes.
    MultimodalPrefillRequest req{nullptr, params, true,         std::nullopt, std::nullopt,
                                 {},      0,      std::nullopt, nullptr,      keeps};
    // No separate call to initialize_generation_state follows: the warm-up has to happen inside
    // this one.
    auto first = run_multimodal_prefill(m, state, prompt, splice, req);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(rows_asked, keeps);
    EXPECT_EQ(state.cache.seq_len(), prompt.size());
    if (!keeps) {
      EXPECT_TRUE(warmups.empty());
      continue;
    }
    // For this prompt the list is 9, 11, 3, 7, 20 and then the first output token: six tokens for
    // six rows.
    std::vector<std::uint32_t> want(prompt.begin() + 1, prompt.end());
    want.push_back(*first);
    ASSERT_EQ(warmups.size(), 1u);
    EXPECT_EQ(warmups[0].rows, prompt.size());
    EXPECT_EQ(warmups[0].tokens, want);
    EXPECT_EQ(warmups[0].base, 0u);
    EXPECT_FALSE(state.mtp_history_hidden.has_value());
  }
}

}  // namespace
}  // namespace zo::model
