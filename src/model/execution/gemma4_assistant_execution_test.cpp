// The Gemma 4 assistant drafter through the engine core: a generated target declared gemma4
// with an assistant pack paired to it, against the same target without the pairing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/env.h"
#include "base/json.h"
#include "model/execution/execution_test_util.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

using testing::ExecutionFixture;
using testing::prompt_of;

// A generated Gemma 4 target (every layer dense).
tools::TestPackOptions gemma4_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  return o;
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

std::uint32_t largest(const std::vector<core::RouteMetadata>& routes, std::string_view name) {
  std::uint32_t v = 0;
  for (const core::RouteMetadata& r : routes) {
    const std::uint32_t x = testing::decision_value(r, name);
    if (x != UINT32_MAX) v = std::max(v, x);
  }
  return v;
}

// Greedy tokens with the assistant drafting equal those without it; the drafter's status and
// counters are reported. Drafts of a random assistant are nearly always rejected, which the
// low confidence gates let it propose all the same.
TEST(Gemma4AssistantExecution, GreedyTokensWithAndWithoutTheAssistant) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  std::vector<std::uint32_t> outputs[2];
  for (int paired = 0; paired < 2; ++paired) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(paired == 1));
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
      EXPECT_GT(drafted, 0u);
      EXPECT_GT(accepted + rejected, 0u);
      EXPECT_LE(accepted + rejected, drafted);
    }
  }
  ASSERT_EQ(outputs[0].size(), 40u);
  EXPECT_EQ(outputs[1], outputs[0]);
}

// Rows whose assistant drafts are verified together take the tokens each takes alone, for
// groups of two to eight rows; the group is reported with its one evaluation barrier.
TEST(Gemma4AssistantExecution, CoalescedRowsGiveTheTokensOfEachRowAlone) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  constexpr std::uint32_t kOut = 24;
  auto submit = [&](ExecutionFixture& f, std::uint64_t id) {
    auto sub = f.submission(id, prompt_of(11 + id, static_cast<std::uint32_t>(id)), kOut);
    sub.sampling.ignore_eos = true;
    EXPECT_TRUE(f.core.submit(sub).ok());
  };
  std::map<std::uint64_t, std::vector<std::uint32_t>> alone;
  {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(true));
    for (std::uint64_t id = 1; id <= 8; ++id) {
      submit(f, id);
      f.run_to_completion(64);
      alone[id] = f.snapshot(id).output_tokens;
      ASSERT_EQ(alone[id].size(), kOut);
      EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows"), 0u);
    }
  }
  for (std::uint64_t rows : {2u, 8u}) {
    ExecutionFixture f(std::nullopt, {16, 256, 0}, gemma4_pack(), {}, gemma4_target(true));
    for (std::uint64_t id = 1; id <= rows; ++id) submit(f, id);
    f.run_to_completion(256);
    for (std::uint64_t id = 1; id <= rows; ++id) EXPECT_EQ(f.snapshot(id).output_tokens, alone[id]) << rows << " rows";
    const std::uint32_t grouped = largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows");
    EXPECT_GE(grouped, 2u) << rows << " rows";
    EXPECT_LE(grouped, rows);
    EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_forward_rows"), grouped);
    EXPECT_EQ(largest(f.outcomes, "zo_mlx_gemma4_assistant_mtp_coalesced_verify_eval_barriers"), 1u);
  }
}

}  // namespace
}  // namespace zo::model
