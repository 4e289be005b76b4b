// The Gemma 4 assistant drafter through the engine core: a generated target declared gemma4
// with an assistant pack paired to it, against the same target without the pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "model/execution/execution_test_util.h"
#include "model/families/gemma4/gemma4_step_telemetry.h"
#include "model/fastpath/switches.h"
#include "model/speculation/mtp_cycle.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;

// A generated Gemma 4 target: every layer dense, or with `moe` every layer a dual-path layer
// (the dense feed-forward beside 2 of 4 routed experts).
tools::TestPackOptions gemma4_pack(bool moe = false) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  if (moe) {
    o.experts = 4;
    o.experts_per_token = 2;
  }
  return o;
}

constexpr bool kDenseAndMoe[] = {false, true};

// The dense and the mixture-of-experts targets, and one shaped like the small checkpoints: per-layer
// inputs and two trailing KV-shared layers with double-wide feed-forwards, whose verify windows
// and rejected drafts go through the shared layers (the assistant reads their source layers).
std::vector<std::pair<const char*, tools::TestPackOptions>> assistant_targets() {
  tools::TestPackOptions small = gemma4_pack();
  small.layers = 4;
  small.per_layer_input = 64;
  small.kv_shared_layers = 2;
  small.double_wide_mlp = true;
  return {{"dense", gemma4_pack(false)}, {"experts", gemma4_pack(true)}, {"small checkpoint", small}};
}

// Writes an assistant pack beside the generated target; with `paired` also the pairing file
// that names it.
std::function<void(core::NativeModelArtifacts&)> gemma4_target(bool paired) {
  return [paired](core::NativeModelArtifacts& art) {
    tools::TestPackOptions a;
    a.family = tools::TestPackFamily::Gemma4Assistant;
    a.hidden = 128;
    a.intermediate = 256;
    a.backbone_hidden = static_cast<std::uint32_t>(art.manifest.hidden_size);
    a.vocab = static_cast<std::uint32_t>(art.manifest.vocab_size);
    const auto written = tools::write_test_pack(art.root_dir / "assistant", a);
    ASSERT_TRUE(written.ok()) << written.error();
    if (!paired) return;
    base::json::Value s = base::json::Value::object();
    s.set("schema_version", "zo.gemma4_assistant_mtp.v1");
    s.set("backend", "gemma4_assistant");
    s.set("target_model_id", "google/gemma-4-e2b-it");
    s.set("assistant_model_id", "google/gemma-4-e2b-it-assistant");
    s.set("assistant_path", "assistant");
    s.set("max_depth", 2);
    std::ofstream(art.root_dir / "zo_gemma4_assistant_mtp.json") << base::json::write(s);
  };
}

using testing::largest;

// Greedy tokens with the assistant drafting equal those without it, on every target of
// assistant_targets(); the drafter's status and counters are reported. Drafts of a random
// assistant are nearly always rejected, which the low confidence gates let it propose all the
// same; a missed draft early in the request lowers the depth to 0, but the step without a
// draft that follows gives it back, so the assistant keeps drafting through the request.
TEST(Gemma4AssistantExecution, GreedyTokensWithAndWithoutTheAssistant) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  for (const auto& [target_name, target] : assistant_targets()) {
    SCOPED_TRACE(target_name);
    std::vector<std::uint32_t> outputs[2];
    for (int paired = 0; paired < 2; ++paired) {
      ExecutionFixture f(std::nullopt, {16, 256, 0}, target, {}, gemma4_target(paired == 1));
      auto sub = f.submission(1, prompt_of(19, 3), 40);
      sub.sampling.ignore_eos = true;
      ASSERT_TRUE(f.core.submit(sub).ok());
      f.run_to_completion(16);
      outputs[paired] = f.snapshot(1).output_tokens;
      const core::RouteMetadata& last = f.outcomes.back();
      EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_enabled"), paired ? 1u : 0u);
      EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_disable_reason"), paired ? 0u : 2u);
      if (paired) {
        EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_validated"), 1u);
        EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_depth"), 2u);
        EXPECT_EQ(testing::decision_value(last, "zo_mlx_mtp_model_policy"), 6u);
        const std::uint32_t drafted = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_draft_tokens");
        const std::uint32_t accepted = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_accepted_tokens");
        const std::uint32_t rejected = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_rejected_tokens");
        EXPECT_GE(drafted, 12u) << "drafting goes on after missed drafts";
        EXPECT_GT(accepted + rejected, 0u);
        EXPECT_LE(accepted + rejected, drafted);
      }
    }
    ASSERT_EQ(outputs[0].size(), 40u);
    EXPECT_EQ(outputs[1], outputs[0]);
  }
}

// Rows whose assistant drafts are verified together take the tokens each takes alone, for
// groups of two to eight rows, on every target of assistant_targets(); the group is
// reported with its one evaluation barrier.
TEST(Gemma4AssistantExecution, CoalescedRowsGiveTheTokensOfEachRowAlone) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  constexpr std::uint32_t kOut = 24;
  auto submit = [&](ExecutionFixture& f, std::uint64_t id) {
    auto sub = f.submission(id, prompt_of(11 + id, static_cast<std::uint32_t>(id)), kOut);
    sub.sampling.ignore_eos = true;
    sub.sampling.deterministic = true;  // greedy rows: only these join the group
    EXPECT_TRUE(f.core.submit(sub).ok());
  };
  for (const auto& [target_name, target] : assistant_targets()) {
    SCOPED_TRACE(target_name);
    std::map<std::uint64_t, std::vector<std::uint32_t>> alone;
    {
      ExecutionFixture f(std::nullopt, {16, 256, 0}, target, {}, gemma4_target(true));
      for (std::uint64_t id = 1; id <= 8; ++id) {
        submit(f, id);
        f.run_to_completion(64);
        alone[id] = f.snapshot(id).output_tokens;
        ASSERT_EQ(alone[id].size(), kOut);
        EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows"), 0u);
      }
      EXPECT_GT(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_draft_tokens"), 0u);
    }
    for (std::uint64_t rows : {2u, 8u}) {
      ExecutionFixture f(std::nullopt, {16, 256, 0}, target, {}, gemma4_target(true));
      for (std::uint64_t id = 1; id <= rows; ++id) submit(f, id);
      f.run_to_completion(256);
      for (std::uint64_t id = 1; id <= rows; ++id) {
        EXPECT_EQ(f.snapshot(id).output_tokens, alone[id]) << rows << " rows";
      }
      const std::uint32_t grouped = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows");
      EXPECT_GE(grouped, 2u) << rows << " rows";
      EXPECT_LE(grouped, rows);
      EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_forward_rows"), grouped);
      EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_eval_barriers"), 1u);
      // A grouped step names its group among the stage decisions: its three keys in a row, before
      // the step's MTP availability and its telemetry.
      for (const core::RouteMetadata& step : f.outcomes) {
        const auto& d = step.crossover_decisions;
        auto at = [&](std::string_view name) {
          return static_cast<std::size_t>(
              std::find_if(d.begin(), d.end(), [&](const core::RouteDecision& x) { return x.name == name; }) -
              d.begin());
        };
        const std::size_t group_at = at("zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows");
        if (group_at == d.size()) continue;
        EXPECT_EQ(at("zo_mlx_gemma4_assistant_mtp_coalesced_verify_forward_rows"), group_at + 1);
        EXPECT_EQ(at("zo_mlx_gemma4_assistant_mtp_coalesced_verify_eval_barriers"), group_at + 2);
        EXPECT_LT(group_at + 2, at("zo_mtp_available"));
        EXPECT_LT(at("zo_mtp_available"), at("zo_mlx_prefill_steps"));
      }
    }
  }
}

// With ZO_MLX_BATCHED_DECODE off no rows are verified together: two assistant rows each run
// alone, take the tokens they take alone, and the step reports the switch as the reason.
TEST(Gemma4AssistantExecution, BatchedDecodeOffLeavesAssistantRowsAlone) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  constexpr std::uint32_t kOut = 16;
  auto run = [&](bool batched) {
    std::optional<base::ScopedEnvOverride> off;
    if (!batched) off.emplace("ZO_MLX_BATCHED_DECODE", "0");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(true));
    for (std::uint64_t id = 1; id <= 2; ++id) {
      auto sub = f.submission(id, prompt_of(11 + id, static_cast<std::uint32_t>(id)), kOut);
      sub.sampling.ignore_eos = true;
      sub.sampling.deterministic = true;  // greedy rows: only these join the group
      EXPECT_TRUE(f.core.submit(sub).ok());
    }
    f.run_to_completion(64);
    const std::uint32_t grouped = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows");
    const std::uint32_t refused = largest(f.outcomes, "zo_mlx_batched_decode_rejected_flag_disabled");
    if (batched) {
      EXPECT_EQ(grouped, 2u);
      EXPECT_EQ(refused, 0u);
    } else {
      EXPECT_EQ(grouped, 0u);
      EXPECT_EQ(refused, 2u);
    }
    return std::pair{f.snapshot(1).output_tokens, f.snapshot(2).output_tokens};
  };
  const auto grouped = run(true);
  const auto alone = run(false);
  ASSERT_EQ(alone.first.size(), kOut);
  EXPECT_EQ(alone, grouped);
}

// The runner's creator decides whether assistant rows may be verified together: with the choice
// off, two greedy assistant rows each run their own cycle and take the tokens they take grouped.
TEST(Gemma4AssistantExecution, CoalescingFollowsTheCreatorsChoice) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  constexpr std::uint32_t kOut = 16;
  struct Case {
    bool allowed;
    std::uint32_t grouped;
  };
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> first_tokens;
  for (const Case c : {Case{true, 2}, Case{false, 0}}) {
    SCOPED_TRACE(c.allowed ? "coalescing allowed" : "coalescing not allowed");
    MlxRunnerOptions options;
    options.assistant_coalesce_allowed = c.allowed;
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), std::move(options), gemma4_target(true));
    ASSERT_EQ(f.runner->runner().assistant_coalesce_allowed(), c.allowed);
    for (std::uint64_t id = 1; id <= 2; ++id) {
      auto sub = f.submission(id, prompt_of(11 + id, static_cast<std::uint32_t>(id)), kOut);
      sub.sampling.ignore_eos = true;
      sub.sampling.deterministic = true;  // greedy rows: only these join the group
      EXPECT_TRUE(f.core.submit(sub).ok());
    }
    f.run_to_completion(64);
    EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows"), c.grouped);
    EXPECT_GT(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_draft_tokens"), 0u);
    const auto tokens = std::pair{f.snapshot(1).output_tokens, f.snapshot(2).output_tokens};
    ASSERT_EQ(tokens.first.size(), kOut);
    if (!first_tokens) first_tokens = tokens;
    EXPECT_EQ(tokens, *first_tokens);
  }
}

// Only rows that the engine core flags greedy join the group: temperature-0 rows of a
// non-deterministic session each run their own cycle.
TEST(Gemma4AssistantExecution, OnlyGreedyFlaggedRowsJoinTheGroup) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  for (bool deterministic : {false, true}) {
    SCOPED_TRACE(deterministic ? "deterministic" : "session default");
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(true));
    for (std::uint64_t id = 1; id <= 2; ++id) {
      auto sub = f.submission(id, prompt_of(11 + id, static_cast<std::uint32_t>(id)), 12);
      sub.sampling.ignore_eos = true;
      if (deterministic) sub.sampling.deterministic = true;
      EXPECT_TRUE(f.core.submit(sub).ok());
    }
    f.run_to_completion(64);
    EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows"), deterministic ? 2u : 0u);
    EXPECT_EQ(f.snapshot(1).output_tokens.size(), 12u);
  }
}

// The attach sets the depth to the depth cap (2 by default) whatever depth the pairing file asks
// for; an assistant whose weights cannot be loaded leaves the drafter configured but failed
// (reason 11), and the target serves alone with the tokens of plain decoding.
TEST(Gemma4AssistantExecution, AttachSetsTheCapDepthOrReportsTheFailure) {
  auto paired_with = [](int max_depth, bool drop_weights) {
    return [=](core::NativeModelArtifacts& art) {
      gemma4_target(true)(art);
      base::json::Value s =
          *base::json::parse(base::read_file((art.root_dir / "zo_gemma4_assistant_mtp.json").string()).value());
      s.set("max_depth", max_depth);
      std::ofstream(art.root_dir / "zo_gemma4_assistant_mtp.json") << base::json::write(s);
      if (!drop_weights) return;
      for (const auto& e : std::filesystem::directory_iterator(art.root_dir / "assistant")) {
        if (e.path().extension() == ".safetensors") std::filesystem::remove(e.path());
      }
    };
  };
  std::vector<std::uint32_t> plain;
  {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(false));
    auto sub = f.submission(1, prompt_of(9, 4), 6);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    plain = f.snapshot(1).output_tokens;
  }
  struct Case {
    const char* name;
    bool drop_weights;
    std::uint32_t validated, enabled, attach_failed, reason;
    std::uint32_t depth;  // UINT32_MAX: not checked
  };
  const Case cases[] = {
      {"attached, the pairing file asks for depth 1", false, 1, 1, 0, 0, 2},
      {"assistant weights missing", true, 0, 0, 1, 11, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, paired_with(1, c.drop_weights));
    auto sub = f.submission(1, prompt_of(9, 4), 6);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    EXPECT_EQ(f.snapshot(1).output_tokens, plain);
    ASSERT_FALSE(f.outcomes.empty());
    const core::RouteMetadata& last = f.outcomes.back();
    EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_configured"), 1u);
    EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_validated"), c.validated);
    EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_enabled"), c.enabled);
    EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_attach_failed"), c.attach_failed);
    EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_disable_reason"), c.reason);
    if (c.depth != UINT32_MAX) {
      EXPECT_EQ(testing::decision_value(last, "zo_mlx_gemma4_assistant_mtp_depth"), c.depth);
    }
  }
}

// Rows of a coalesced verify with output budgets of their own end exactly at their budget (an
// accepted draft that runs past it is cut there, and the request stops), with the model's stop
// tokens live or ignored, and take the tokens of plain decoding; the budgets differ by row so
// that the group goes on with fewer rows after the first finish.
TEST(Gemma4AssistantExecution, CoalescedRowsEndAtTheirOwnBudget) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  constexpr std::uint32_t kBudgets[] = {5, 9, 14, 20, 24};
  constexpr std::uint64_t kRows = std::size(kBudgets);
  for (const auto& [target_name, target] : assistant_targets()) {
    for (bool ignore_eos : {true, false}) {
      SCOPED_TRACE(std::string(target_name) + (ignore_eos ? ", stop tokens ignored" : ", stop tokens live"));
      std::map<std::uint64_t, std::vector<std::uint32_t>> outputs[2];
      std::uint32_t grouped = 0;
      for (int paired = 0; paired < 2; ++paired) {
        ExecutionFixture f(std::nullopt, {16, 256, 0}, target, {}, gemma4_target(paired == 1));
        for (std::uint64_t id = 1; id <= kRows; ++id) {
          auto sub = f.submission(id, prompt_of(13 + id, static_cast<std::uint32_t>(id) + 2), kBudgets[id - 1]);
          sub.sampling.ignore_eos = ignore_eos;
          sub.sampling.deterministic = true;  // greedy rows: only these join the group
          ASSERT_TRUE(f.core.submit(sub).ok());
        }
        f.run_to_completion(256);
        for (std::uint64_t id = 1; id <= kRows; ++id) outputs[paired][id] = f.snapshot(id).output_tokens;
        if (paired) grouped = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows");
      }
      EXPECT_GE(grouped, 2u);
      for (std::uint64_t id = 1; id <= kRows; ++id) {
        SCOPED_TRACE("row " + std::to_string(id));
        if (ignore_eos) {
          EXPECT_EQ(outputs[0][id].size(), kBudgets[id - 1]);
        } else {
          EXPECT_LE(outputs[0][id].size(), kBudgets[id - 1]);
        }
        EXPECT_EQ(outputs[1][id], outputs[0][id]);
      }
    }
  }
}

// At long context the rows of a coalesced verify keep the sensitive float32 band of a dense
// target's layers as each row's own multi-token verify does (counted when the multi-token
// verdict is taken: the test run with ZO_MLX_GEMMA4_ASSISTANT_MTP_SEQUENTIAL_ORACLE=0), and
// take the tokens of plain decoding. A mixture-of-experts target drafts nothing there (its
// long-context gate) and keeps no band.
TEST(Gemma4AssistantExecution, CoalescedRowsAtLongContextKeepTheSensitiveBand) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  const bool multi_token = !fastpath::gemma4_assistant_mtp_sequential_oracle_enabled();
  constexpr std::uint32_t kOut = 12;
  constexpr std::uint64_t kRows = 2;
  for (bool moe : kDenseAndMoe) {
    SCOPED_TRACE(moe ? "experts" : "dense");
    std::map<std::uint64_t, std::vector<std::uint32_t>> outputs[2];
    std::uint32_t banded = 0, banded_in_groups = 0, grouped = 0, drafted = 0;
    for (int paired = 0; paired < 2; ++paired) {
      ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(moe), {}, gemma4_target(paired == 1));
      for (std::uint64_t id = 1; id <= kRows; ++id) {
        auto sub = f.submission(id, prompt_of(520, static_cast<std::uint32_t>(id) + 6), kOut);
        sub.sampling.ignore_eos = true;
        sub.sampling.deterministic = true;  // greedy rows: only these join the group
        ASSERT_TRUE(f.core.submit(sub).ok());
      }
      f.run_to_completion(128);
      for (std::uint64_t id = 1; id <= kRows; ++id) outputs[paired][id] = f.snapshot(id).output_tokens;
      if (paired) {
        banded = largest(f.outcomes, "zo_mtp_gemma_sensitive_f32_steps");
        // The bands of steps in which every row was verified in the group (the counter sums
        // the rows' counts).
        for (std::size_t i = 1; i < f.outcomes.size(); ++i) {
          if (testing::decision_value(f.outcomes[i], "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows") != kRows) {
            continue;
          }
          const std::uint32_t before = testing::decision_value(f.outcomes[i - 1], "zo_mtp_gemma_sensitive_f32_steps");
          const std::uint32_t after = testing::decision_value(f.outcomes[i], "zo_mtp_gemma_sensitive_f32_steps");
          if (before != UINT32_MAX && after != UINT32_MAX && after > before) banded_in_groups += after - before;
        }
        grouped = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows");
        drafted = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_draft_tokens");
      }
    }
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      ASSERT_EQ(outputs[0][id].size(), kOut);
      EXPECT_EQ(outputs[1][id], outputs[0][id]) << "row " << id;
    }
    if (moe) {
      EXPECT_EQ(drafted, 0u);
      EXPECT_EQ(banded, 0u);
    } else {
      EXPECT_EQ(grouped, kRows);
      if (multi_token) {
        EXPECT_GT(banded_in_groups, 0u);
      } else {
        EXPECT_EQ(banded, 0u);
      }
    }
  }
}

// The profitability gate, armed for an assistant request (it arms by itself only for a
// Qwen-style head), times two plain steps, accounts the cycles after its warm-up and switches
// drafting off for the rest of the request when it does not pay (here whatever the timings
// are); the tokens stay those of plain decoding.
TEST(Gemma4AssistantExecution, ProfitabilityGateSwitchesOffDraftsThatDoNotPay) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  constexpr std::uint32_t kOut = 80;
  std::vector<std::uint32_t> outputs[2];
  std::uint32_t probes = 0, bypassed = 0, drafted_before = 0, drafted_after = 0;
  for (int paired = 0; paired < 2; ++paired) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(paired == 1));
    auto sub = f.submission(1, prompt_of(19, 5), kOut);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    ASSERT_TRUE(f.core.step(64, false).ok());  // the prefill and the first token
    if (paired) {
      bool armed = false;
      f.runner->request_states().with_state(core::RequestId{1}, [&](RequestState& s) {
        ASSERT_TRUE(s.mtp_cycle);
        MtpProfitabilityArming a;
        a.mtp_eligible = true;
        a.runner_depth_limit = 1;
        a.max_output_tokens = kOut;
        // Any measured speed-up counts as not paying, so the decision does not hang on timings.
        MtpProfitabilityConfig config = mtp_profitability_config_from_env();
        config.decline_ratio = 1e9;
        s.mtp_cycle->profitability = MtpProfitabilityState::for_request(config, a);
        armed = s.mtp_cycle->profitability.armed;
      });
      ASSERT_TRUE(armed);
    }
    f.run_to_completion(256);
    outputs[paired] = f.snapshot(1).output_tokens;
    if (paired) {
      probes = largest(f.outcomes, "zo_mtp_profitability_probe_steps");
      bypassed = largest(f.outcomes, "zo_mtp_profitability_bypass_events");
      drafted_after = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_draft_tokens");
      for (const core::RouteMetadata& r : f.outcomes) {
        if (testing::decision_value(r, "zo_mtp_profitability_bypass_events") == 0) {
          const std::uint32_t d = testing::decision_value(r, "zo_mlx_gemma4_assistant_mtp_draft_tokens");
          if (d != UINT32_MAX) drafted_before = std::max(drafted_before, d);
        }
      }
    }
  }
  ASSERT_EQ(outputs[0].size(), kOut);
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(probes, 2u);
  EXPECT_EQ(bypassed, 1u);
  EXPECT_GT(drafted_before, 0u);
  EXPECT_LE(drafted_after, drafted_before + 2) << "no drafting after the gate switched it off";
}

// A multi-token verify at long context keeps a band of the target's layers in float32 (the
// test run with ZO_MLX_GEMMA4_ASSISTANT_MTP_SEQUENTIAL_ORACLE=0 verifies that way); the
// sequential checks of the default never do. The tokens stay those of plain decoding.
TEST(Gemma4AssistantExecution, LongContextVerifyKeepsASensitiveBandInFloat32) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  const bool multi_token = !fastpath::gemma4_assistant_mtp_sequential_oracle_enabled();
  std::vector<std::uint32_t> outputs[2];
  std::uint32_t banded = 0;
  for (int paired = 0; paired < 2; ++paired) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(paired == 1));
    auto sub = f.submission(1, prompt_of(520, 7), 16);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(64);
    outputs[paired] = f.snapshot(1).output_tokens;
    if (paired) banded = largest(f.outcomes, "zo_mtp_gemma_sensitive_f32_steps");
  }
  ASSERT_EQ(outputs[0].size(), 16u);
  EXPECT_EQ(outputs[1], outputs[0]);
  if (multi_token) {
    EXPECT_GT(banded, 0u);
  } else {
    EXPECT_EQ(banded, 0u);
  }
}

// Every step of every model reports the assistant group, at 0 without a pairing: after the fixed
// layouts and before the quantisation facts, in its order, for a model of another family as for
// an unpaired Gemma 4 target.
TEST(Gemma4AssistantExecution, EveryModelReportsTheAssistantGroup) {
  // The group's own keys (their list is checked beside the group's code), between its neighbours.
  std::vector<std::string> keys = {"zo_mlx_speculation_profile"};
  for (const core::RouteDecision& d : families::gemma4_assistant_decisions(DrafterStepFacts{})) keys.push_back(d.name);
  keys.push_back("zo_mlx_experimental_3bit_gate");
  const std::pair<const char*, tools::TestPackOptions> packs[] = {{"qwen3", tools::TestPackOptions{}},
                                                                  {"gemma4", gemma4_pack()}};
  for (const auto& [name, pack] : packs) {
    SCOPED_TRACE(name);
    ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
    auto sub = f.submission(1, prompt_of(5, 2), 4);
    sub.sampling.ignore_eos = true;
    ASSERT_TRUE(f.core.submit(sub).ok());
    f.run_to_completion(16);
    ASSERT_FALSE(f.outcomes.empty());
    for (const core::RouteMetadata& step : f.outcomes) {
      const auto& d = step.crossover_decisions;
      std::size_t last = 0;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto it =
            std::find_if(d.begin(), d.end(), [&](const core::RouteDecision& x) { return x.name == keys[i]; });
        ASSERT_NE(it, d.end()) << keys[i];
        const auto at = static_cast<std::size_t>(it - d.begin());
        if (i != 0) EXPECT_GT(at, last) << keys[i];
        last = at;
      }
      EXPECT_EQ(testing::decision_value(step, "zo_mlx_gemma4_assistant_mtp_configured"), 0u);
      EXPECT_EQ(testing::decision_value(step, "zo_mlx_gemma4_assistant_mtp_enabled"), 0u);
      EXPECT_EQ(testing::decision_value(step, "zo_mlx_gemma4_assistant_mtp_draft_tokens"), 0u);
    }
  }
}

}  // namespace
}  // namespace zo::model
