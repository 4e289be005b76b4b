// The batched decode session through the engine core: requests of different prompt lengths
// decoding as rows of one batched forward give the greedy tokens each gives alone, rows that
// leave the session take exactly their KV back, and without the uncertified switch the rows
// stay out of the session with the rejection notes as before.
#include "model/execution/batched_decode.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "model/execution/execution_test_util.h"
#include "model/execution/row_exact_group.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;
using testing::ScopedProcessEnv;
using testing::summed;

tools::TestPackOptions pack_of(tools::TestPackFamily family, std::uint32_t bits, std::uint32_t experts = 0) {
  tools::TestPackOptions o;
  o.family = family;
  o.bits = bits;
  o.experts = experts;
  if (tools::is_hybrid_family(family)) o.layers = 4;  // three gated-delta layers, then full attention
  return o;
}

// Two layers of a hybrid pack: both gated-delta, no full-attention layer keeps keys.
tools::TestPackOptions only_gated_delta(tools::TestPackOptions o) {
  o.layers = 2;
  return o;
}

// `rows` prompts of different lengths (2 to 21 tokens, beyond the test packs' sliding windows of
// 8) from `seed` on, and their output lengths (rows finishing at different steps).
std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<std::uint32_t>> ragged(std::uint32_t rows,
                                                                                      std::uint32_t seed) {
  std::vector<std::vector<std::uint32_t>> prompts;
  std::vector<std::uint32_t> max_out;
  for (std::uint32_t i = 0; i < rows; ++i) {
    prompts.push_back(prompt_of(2 + (i * 7 + 3) % 20, seed + i));
    max_out.push_back(10 - i % 3);
  }
  return {prompts, max_out};
}

// Every prompt decoded by itself, one request at a time.
// Each request run alone, in turn; with `mtp` off the session lets no draft head draft.
std::vector<std::vector<std::uint32_t>> alone(const tools::TestPackOptions& pack,
                                              const std::vector<std::vector<std::uint32_t>>& prompts,
                                              const std::vector<std::uint32_t>& max_out, bool mtp = true) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack, {}, {}, mtp);
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint32_t i = 0; i < prompts.size(); ++i) {
    auto s = f.submission(i + 1, prompts[i], max_out[i]);
    s.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(s).ok());
    f.run_to_completion(128);
    out.push_back(f.snapshot(i + 1).output_tokens);
  }
  return out;
}

void submit_all(ExecutionFixture& f, const std::vector<std::vector<std::uint32_t>>& prompts,
                const std::vector<std::uint32_t>& max_out) {
  for (std::uint32_t i = 0; i < prompts.size(); ++i) {
    auto s = f.submission(i + 1, prompts[i], max_out[i]);
    s.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(s).ok());
  }
}

// With the uncertified switch every family loads; the rows of those whose layers the batched
// forward runs decode in the session (dense, sliding-window, hybrid and mixture-of-experts
// layers, in batches of 4 and 8), the others decode one at a time with the reason noted. Either
// way each request gets the tokens it gets alone.
TEST(BatchedSession, RowsOfDifferentLengthsGiveTheirTokensAlone) {
  struct Case {
    const char* name;
    tools::TestPackOptions pack;
    std::vector<std::vector<std::uint32_t>> prompts;
    std::vector<std::uint32_t> max_out;
    const char* rejected = nullptr;  // the reason rows stay out of the session; null: they join
  };
  using F = tools::TestPackFamily;
  auto rows_of = [](const char* name, const tools::TestPackOptions& pack, std::uint32_t rows, std::uint32_t seed,
                    const char* rejected = nullptr) {
    auto [prompts, max_out] = ragged(rows, seed);
    return Case{name, pack, prompts, max_out, rejected};
  };
  const Case cases[] = {
      {"qwen3 bf16, three lengths",
       pack_of(F::Qwen3, 16),
       {prompt_of(5, 31), prompt_of(12, 32), prompt_of(20, 33)},
       {12, 12, 12}},
      {"llama3 4-bit, rows finishing at different steps",
       pack_of(F::Llama3, 4),
       {prompt_of(17, 41), prompt_of(3, 42), prompt_of(9, 43)},
       {6, 14, 10}},
      rows_of("qwen3 4-bit, four rows", pack_of(F::Qwen3, 4), 4, 51),
      rows_of("qwen3 4-bit, eight rows", pack_of(F::Qwen3, 4), 8, 51),
      {"hybrid qwen3_5 bf16, gated-delta rows",
       pack_of(F::Qwen35, 16),
       {prompt_of(6, 61), prompt_of(13, 62), prompt_of(3, 63)},
       {12, 9, 12}},
      rows_of("qwen3_5 4-bit, four rows", pack_of(F::Qwen35, 4), 4, 64),
      rows_of("qwen3_5 gated-delta layers only", only_gated_delta(pack_of(F::Qwen35, 4)), 4, 65),
      rows_of("mistral3 4-bit sliding window, four rows", pack_of(F::Mistral3, 4), 4, 71),
      rows_of("mistral3 4-bit sliding window, eight rows", pack_of(F::Mistral3, 4), 8, 71),
      rows_of("gemma4 bf16, four rows", pack_of(F::Gemma4, 16), 4, 81),
      rows_of("mixtral 4-bit experts, four rows", pack_of(F::Mixtral, 4, 4), 4, 91),
      rows_of("mixtral 4-bit experts, eight rows", pack_of(F::Mixtral, 4, 4), 8, 91),
      rows_of("qwen3 4-bit experts, four rows", pack_of(F::Qwen3, 4, 4), 4, 101),
      rows_of("gemma4 dual-path experts", pack_of(F::Gemma4, 16, 4), 4, 111, "moe"),
      rows_of("glm4_moe_lite latent attention", pack_of(F::Glm4MoeLite, 16, 4), 4, 121, "mla"),
      rows_of("llama4 layers", pack_of(F::Llama4, 4), 4, 131, "no_attention"),
      rows_of("nemotron_h layers", pack_of(F::NemotronH, 16), 4, 141, "no_attention"),
      rows_of("raro_viderev layers", pack_of(F::RaroViderev, 16), 4, 151, "no_attention"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = alone(c.pack, c.prompts, c.max_out);
    base::ScopedEnvOverride allow("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, c.pack);
    submit_all(f, c.prompts, c.max_out);
    f.run_to_completion(128);
    for (std::uint32_t i = 0; i < c.prompts.size(); ++i) {
      EXPECT_EQ(f.snapshot(i + 1).output_tokens, want[i]) << "request " << i + 1;
      EXPECT_EQ(f.snapshot(i + 1).output_tokens.size(), c.max_out[i]);
    }
    const std::uint32_t forward_rows = summed(f.outcomes, "zo_mlx_batched_decode_forward_rows");
    if (c.rejected) {
      EXPECT_EQ(forward_rows, 0u);
      EXPECT_EQ(f.runner->runner().batched_decode_rejection_reasons(), std::vector<std::string>{c.rejected});
      EXPECT_GT(summed(f.outcomes, std::string("zo_mlx_batched_decode_rejected_") + c.rejected), 0u);
    } else {
      EXPECT_GE(forward_rows, 8u) << "rows did not decode in the batched session";
      EXPECT_EQ(summed(f.outcomes, "zo_mlx_batched_decode_rows"), forward_rows);
      // Row-exact families coalesce the rows a step leaves out of the session.
      if (!f.runner->model().traits().row_exact_batching) {
        EXPECT_EQ(summed(f.outcomes, "zo_mlx_row_exact_coalesced_decode_rows"), 0u);
      }
    }
    // Finished requests leave nothing behind: no state, no session row.
    EXPECT_EQ(f.runner->request_states().size(), 0u);
    base::MutexLock lock(f.runner->runner().batched_decode_mutex());
    EXPECT_EQ(const_cast<MlxRunner&>(f.runner->runner()).batched_decode_session().active(), 0u);
  }
}

// With sampled rows admitted, rows whose filters the device cannot take (here a repetition
// penalty) decode in the session and draw on the host from their row of the batched logits with
// their own penalty history and generator: each seeded request gets the tokens it draws alone.
TEST(BatchedSession, SampledRowsDrawOnTheHostFromTheirBatchedLogits) {
  const tools::TestPackOptions pack = pack_of(tools::TestPackFamily::Qwen3, 16);
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(5, 31), prompt_of(12, 32), prompt_of(9, 33)};
  const std::vector<std::uint32_t> max_out = {10, 10, 10};
  auto submit = [&](ExecutionFixture& f, std::uint32_t i) {
    auto s = f.submission(i + 1, prompts[i], max_out[i]);
    s.sampling.ignore_eos = true;
    s.sampling.temperature = 0.9f;
    s.sampling.repetition_penalty = 1.3f;
    s.sampling.seed = 11 + i;
    ASSERT_TRUE(f.core.submit(s).ok());
  };
  std::vector<std::vector<std::uint32_t>> want;
  {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    for (std::uint32_t i = 0; i < prompts.size(); ++i) {
      submit(f, i);
      f.run_to_completion(128);
      want.push_back(f.snapshot(i + 1).output_tokens);
    }
  }
  for (const char* sampling : {"0", "1"}) {
    SCOPED_TRACE(sampling);
    base::ScopedEnvOverride allow("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
    base::ScopedEnvOverride sampled("ZO_MLX_BATCHED_DECODE_SAMPLING", sampling);
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    for (std::uint32_t i = 0; i < prompts.size(); ++i) submit(f, i);
    f.run_to_completion(128);
    for (std::uint32_t i = 0; i < prompts.size(); ++i) {
      EXPECT_EQ(f.snapshot(i + 1).output_tokens, want[i]) << "request " << i + 1;
    }
    const std::uint32_t forward_rows = summed(f.outcomes, "zo_mlx_batched_decode_forward_rows");
    if (std::string_view(sampling) == "1") {
      EXPECT_GE(forward_rows, 8u) << "sampled rows did not decode in the batched session";
    } else {
      EXPECT_EQ(forward_rows, 0u);
    }
  }
}

// Rows whose requests get no batched decode item in a step leave the session: each request's
// own cache then holds exactly its row, and decoding on gives the tokens it gives alone.
TEST(BatchedSession, UnscheduledRowsTakeTheirKvBack) {
  // The hybrid pack's rows also take their convolution and recurrent states back.
  for (const tools::TestPackOptions& pack :
       {pack_of(tools::TestPackFamily::Qwen3, 16), pack_of(tools::TestPackFamily::Qwen35, 16)}) {
    SCOPED_TRACE(std::string(tools::family_name(pack.family)));
    const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(7, 51), prompt_of(15, 52)};
    const std::vector<std::uint32_t> max_out = {16, 16};
    const auto want = alone(pack, prompts, max_out);
    base::ScopedEnvOverride allow("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    submit_all(f, prompts, max_out);
    MlxRunner& runner = const_cast<MlxRunner&>(f.runner->runner());
    std::vector<std::uint64_t> row_lens;
    for (int i = 0; i < 40 && row_lens.empty(); ++i) {
      auto outcome = f.core.step(128, false);
      ASSERT_TRUE(outcome.ok());
      base::MutexLock lock(runner.batched_decode_mutex());
      const BatchedDecodeSession& s = runner.batched_decode_session();
      // Wait until both rows have stepped at least once inside the session.
      if (s.active() == 2 &&
          summed({outcome.value().runner_output->route_metadata}, "zo_mlx_batched_decode_forward_rows") == 2 &&
          f.snapshot(1).output_tokens.size() >= 4) {
        for (std::size_t r = 0; r < 2; ++r) row_lens.push_back(s.kv().row_lens()[r]);
      }
    }
    ASSERT_EQ(row_lens.size(), 2u) << "rows never stepped in the session";
    std::vector<std::uint64_t> ids;
    {
      base::MutexLock lock(runner.batched_decode_mutex());
      for (std::uint64_t id : runner.batched_decode_session().row_ids()) ids.push_back(id);
    }
    // A step with no items: every row is unscheduled.
    core::RunnerInput empty;
    std::vector<bool> consumed;
    std::vector<core::RequestExecutionUpdate> updates;
    std::vector<core::RouteDecision> decisions;
    const auto stage = f.runner->run_batched_session_stage(empty, {}, consumed, updates, decisions);
    EXPECT_EQ(stage.stepped_rows, 0u);
    EXPECT_TRUE(updates.empty());
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].name, "zo_mlx_batched_decode_unscheduled_writebacks");
    EXPECT_EQ(decisions[0].value, 2u);
    {
      base::MutexLock lock(runner.batched_decode_mutex());
      EXPECT_EQ(runner.batched_decode_session().active(), 0u);
    }
    for (std::size_t r = 0; r < 2; ++r) {
      const bool present = f.runner->request_states().with_state(core::RequestId{ids[r]}, [&](RequestState& s) {
        EXPECT_EQ(s.cache.seq_len(), row_lens[r]) << "request " << ids[r];
        EXPECT_FALSE(s.pending_direct_token.has_value());
      });
      EXPECT_TRUE(present);
    }
    f.run_to_completion(128);
    for (std::uint32_t i = 0; i < prompts.size(); ++i) EXPECT_EQ(f.snapshot(i + 1).output_tokens, want[i]);
  }
}

// Requests that arrive while the session already has rows come in with a pipeline step in
// flight; they drain it running alone once and then join the rows, so every request ends up in
// one batched forward, each still with the tokens it gets alone.
TEST(BatchedSession, LateRequestsJoinTheRowsAlreadyDecoding) {
  for (const tools::TestPackOptions& pack :
       {pack_of(tools::TestPackFamily::Llama3, 4), pack_of(tools::TestPackFamily::Qwen35, 16)}) {
    SCOPED_TRACE(std::string(tools::family_name(pack.family)));
    const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(7, 21), prompt_of(12, 22), prompt_of(4, 23),
                                                             prompt_of(18, 24)};
    const std::vector<std::uint32_t> max_out = {24, 24, 16, 16};
    const auto want = alone(pack, prompts, max_out);
    base::ScopedEnvOverride allow("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    MlxRunner& runner = const_cast<MlxRunner&>(f.runner->runner());
    auto session_rows = [&] {
      base::MutexLock lock(runner.batched_decode_mutex());
      return runner.batched_decode_session().active();
    };
    submit_all(f, {prompts[0], prompts[1]}, {max_out[0], max_out[1]});
    for (int i = 0; i < 40 && session_rows() < 2; ++i) ASSERT_TRUE(f.core.step(128, false).ok());
    ASSERT_EQ(session_rows(), 2u) << "the first two requests never formed a session";
    for (std::uint32_t i = 2; i < prompts.size(); ++i) {
      auto s = f.submission(i + 1, prompts[i], max_out[i]);
      s.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(s).ok());
    }
    std::size_t most_rows = 0;
    auto live = [&] {
      for (const auto& s : f.core.request_manager.snapshots()) {
        if (!core::is_terminal(s.state)) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && live(); ++i) {
      ASSERT_TRUE(f.core.step(128, false).ok());
      most_rows = std::max(most_rows, session_rows());
    }
    ASSERT_FALSE(live());
    EXPECT_EQ(most_rows, 4u) << "the late requests never joined the session";
    for (std::uint32_t i = 0; i < prompts.size(); ++i) {
      EXPECT_EQ(f.snapshot(i + 1).output_tokens, want[i]) << "request " << i + 1;
    }
  }
}

// Without the uncertified switch an uncertified host keeps rows out of the session and says
// why; the tokens are the same.
TEST(BatchedSession, SwitchOffKeepsRowsOutOfTheSession) {
  const tools::TestPackOptions pack = pack_of(tools::TestPackFamily::Qwen3, 16);
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(6, 61), prompt_of(11, 62)};
  const std::vector<std::uint32_t> max_out = {8, 8};
  const auto want = alone(pack, prompts, max_out);
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
  submit_all(f, prompts, max_out);
  f.run_to_completion(128);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_batched_decode_rows"), 0u);
  EXPECT_EQ(summed(f.outcomes, "zo_mlx_batched_decode_forward_rows"), 0u);
  EXPECT_GT(summed(f.outcomes, "zo_mlx_batched_decode_rejected_certification_missing"), 0u);
  for (std::uint32_t i = 0; i < prompts.size(); ++i) EXPECT_EQ(f.snapshot(i + 1).output_tokens, want[i]);
}

// While the runner drafts with MTP, decode rows stay out of the session and the step says why;
// each request then gets the tokens it gets alone. Under the MTP multi-row mode
// (ZO_MLX_MTP_MULTIROW_BATCH, a depth-1 head of a linear-attention model, two or more greedy rows)
// they join it with their MTP suspended for the rest of their requests: each then decodes as
// plain decoding does (outside the exact scope of the runner's MTP steps, whose gated norm rounds
// differently) and gets the tokens it gets alone without drafting.
TEST(BatchedSession, MtpRowsJoinOnlyWithTheirMtpSuspended) {
  ScopedProcessEnv depth("ZO_MLX_MTP_MAX_DEPTH", "1");
  ScopedProcessEnv gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  ScopedProcessEnv requested("ZO_MLX_MTP_FORCE_REQUESTED", "1");
  tools::TestPackOptions pack = pack_of(tools::TestPackFamily::Qwen35, 16);
  pack.mtp = tools::TestPackMtp::Qwen;
  const std::vector<std::vector<std::uint32_t>> prompts = {prompt_of(6, 71), prompt_of(13, 72)};
  const std::vector<std::uint32_t> max_out = {12, 12};
  const auto want = alone(pack, prompts, max_out);
  const auto want_plain = alone(pack, prompts, max_out, false);
  base::ScopedEnvOverride allow("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1");
  for (bool multirow : {false, true}) {
    SCOPED_TRACE(multirow ? "multi-row mode" : "MTP rows alone");
    base::ScopedEnvOverride mode("ZO_MLX_MTP_MULTIROW_BATCH", multirow ? "1" : "0");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    ASSERT_TRUE(f.runner->mtp_decoding_enabled());
    ASSERT_EQ(f.runner->runner().mtp_admission().depth, 1u);
    ASSERT_EQ(f.runner->runner().mtp_admission().policy_code, 2u);
    submit_all(f, prompts, max_out);
    f.run_to_completion(128);
    for (std::uint32_t i = 0; i < prompts.size(); ++i) {
      EXPECT_EQ(f.snapshot(i + 1).output_tokens, multirow ? want_plain[i] : want[i]) << "request " << i + 1;
    }
    const std::uint32_t batched = summed(f.outcomes, "zo_mlx_batched_decode_forward_rows");
    if (multirow) {
      EXPECT_GE(batched, 8u) << "rows did not decode in the batched session";
      EXPECT_GE(summed(f.outcomes, "zo_mlx_mtp_multirow_batch_candidate_rows"), 2u);
      EXPECT_EQ(summed(f.outcomes, "zo_mlx_mtp_multirow_batch_suspended_rows"), 2u) << "each row once, as it joins";
      EXPECT_EQ(summed(f.outcomes, "zo_mlx_batched_decode_rejected_mtp_requested"), 0u);
    } else {
      EXPECT_EQ(batched, 0u);
      EXPECT_GT(summed(f.outcomes, "zo_mlx_batched_decode_rejected_mtp_requested"), 0u);
      EXPECT_EQ(summed(f.outcomes, "zo_mlx_mtp_multirow_batch_suspended_rows"), 0u);
    }
  }
}

// The KV usage of an item counts the model's sliding-window layers with the tokens they keep;
// a model without sliding layers counts none.
TEST(KvUsageTelemetry, SlidingLayersFollowTheModelsLayerWindows) {
  const struct {
    const char* name;
    tools::TestPackFamily family;
    std::uint32_t experts;
    bool sliding;
  } cases[] = {{"alternating sliding layers", tools::TestPackFamily::GptOss, 4, true},
               {"full attention only", tools::TestPackFamily::Qwen3, 0, false}};
  for (const auto& c : cases) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack_of(c.family, 16, c.experts));
    ASSERT_TRUE(f.core.submit(f.submission(1, prompt_of(20, 9), 2)).ok()) << c.name;
    f.run_to_completion(64);
    ASSERT_FALSE(f.outcomes.empty()) << c.name;
    const std::uint32_t sliding = testing::decision_value(f.outcomes[0], "zo_mlx_kv_sliding_window_layers");
    const std::uint32_t retained = testing::decision_value(f.outcomes[0], "zo_mlx_kv_sliding_retained_tokens");
    if (c.sliding) {
      EXPECT_GT(sliding, 0u) << c.name;
      EXPECT_GT(retained, 0u) << c.name;
    } else {
      EXPECT_EQ(sliding, 0u) << c.name;
      EXPECT_EQ(retained, 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace zo::model
