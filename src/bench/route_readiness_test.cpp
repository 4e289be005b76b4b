// The MLX Metal readiness verdict against the cases its blocker table and shares define.
#include "bench/route_readiness.h"

#include <gtest/gtest.h>

namespace zo::bench {
namespace {

// The least input that gets past the delegated check; all flags and counts keep their false or
// zero defaults, so each test sets just what it is about.
MlxMetalReadinessInput mlx_input() {
  MlxMetalReadinessInput in;
  in.tool_mode = "mlx_runtime";
  in.selected_backend = "mlx";
  return in;
}

// Pins the defaults: flags that must be true raise blockers when unset, while zero counts raise
// none.
TEST(BenchReadiness, NothingObserved) {
  const MlxMetalReadiness v = mlx_metal_readiness(mlx_input());
  EXPECT_EQ(v.status, "coverage_gap");
  EXPECT_EQ(v.blockers,
            (std::vector<std::string>{"model_artifacts_unvalidated", "complete_model_forward_not_reported",
                                      "real_model_forward_not_reported", "prefix_native_attention_not_observed",
                                      "direct_decode_tokens_not_observed"}));
  EXPECT_TRUE(v.hot_path_cpu_fallback_free);
  // True although nothing was decoded, because no batching opportunity was observed.
  EXPECT_TRUE(v.batched_direct_decode_logits_ready);
  EXPECT_FALSE(v.prefix_min_mlx_metal_dispatch_share.has_value());
  // Compares the whole text, which fixes the sorted keys, the null for an empty share and the
  // blockers in verdict order rather than sorted.
  EXPECT_EQ(base::json::write(v.to_json()),
            R"({"batched_direct_decode_logits_ready":true,"blockers":["model_artifacts_unvalidated",)"
            R"("complete_model_forward_not_reported","real_model_forward_not_reported",)"
            R"("prefix_native_attention_not_observed","direct_decode_tokens_not_observed"],)"
            R"("direct_decode_min_mlx_metal_dispatch_share":null,"hot_path_cpu_fallback_free":true,)"
            R"("prefix_min_mlx_metal_dispatch_share":null,"status":"coverage_gap"})");
}

TEST(BenchReadiness, DelegatedAndShares) {
  struct Case {
    const char* tool_mode;
    const char* backend;
    bool delegated;
  };
  // The edges of the delegated check: the tool mode alone is enough even with the "mlx" backend,
  // "llama_cpp" without the underscore does not match, and the backend comparison is
  // case-sensitive and exact.
  for (const Case& c : {Case{"llama_cpp_stepwise_runtime", "mlx", true}, Case{"llama_cpp", "mlx", false},
                        Case{"mlx_runtime", "MLX", true}, Case{"mlx_runtime", "mlx_lm_delegated", true}}) {
    MlxMetalReadinessInput in = mlx_input();
    in.tool_mode = c.tool_mode;
    in.selected_backend = c.backend;
    EXPECT_EQ(mlx_metal_readiness(in).status == "delegated_runtime", c.delegated) << c.tool_mode << " " << c.backend;
  }
  MlxMetalReadinessInput in = mlx_input();
  // The prefix stages give 3/4 = 0.75, 0/5 = 0.0, and no share for the third, whose total of
  // 4294967296 is one past the 32-bit limit. The minimum is therefore 0.0, a real value and not an
  // empty one. The decode phase has one counted stage, so its minimum is 0.75.
  in.prefix_projection = {3, 1};
  in.prefix_rms_norm = {0, 5};
  in.prefix_ffn_activation = {4294967295u, 1};
  in.direct_decode_projection = {3, 1};
  const MlxMetalReadiness v = mlx_metal_readiness(in);
  EXPECT_EQ(v.prefix_min_mlx_metal_dispatch_share, 0.0);
  EXPECT_EQ(v.direct_decode_min_mlx_metal_dispatch_share, 0.75);
  EXPECT_FALSE(v.hot_path_cpu_fallback_free);
}

// Each stage's CPU count raises that stage's blocker word and no other, and its counts alone set
// the phase's minimum share.
TEST(BenchReadiness, EachStageNamesItsOwnBlocker) {
  struct Case {
    // A pointer to member lets one loop body set a different stage for each case.
    NativeCpuCounts MlxMetalReadinessInput::*stage;
    const char* blocker;
    bool prefix;
  };
  const Case cases[] = {
      {&MlxMetalReadinessInput::prefix_projection, "prefix_projection_cpu_fallback_remaining", true},
      {&MlxMetalReadinessInput::prefix_rms_norm, "prefix_rms_norm_cpu_fallback_remaining", true},
      {&MlxMetalReadinessInput::prefix_ffn_activation, "prefix_ffn_cpu_fallback_remaining", true},
      {&MlxMetalReadinessInput::prefix_residual_add, "prefix_residual_add_cpu_fallback_remaining", true},
      {&MlxMetalReadinessInput::prefix_scale, "prefix_scale_cpu_fallback_remaining", true},
      {&MlxMetalReadinessInput::direct_decode_projection, "direct_decode_projection_cpu_fallback_remaining", false},
      {&MlxMetalReadinessInput::direct_decode_rms_norm, "direct_decode_rms_norm_cpu_fallback_remaining", false},
      {&MlxMetalReadinessInput::direct_decode_ffn_activation, "direct_decode_ffn_cpu_fallback_remaining", false},
      {&MlxMetalReadinessInput::direct_decode_residual_add, "direct_decode_residual_add_cpu_fallback_remaining", false},
      {&MlxMetalReadinessInput::direct_decode_scale, "direct_decode_scale_cpu_fallback_remaining", false},
  };
  for (const Case& c : cases) {
    MlxMetalReadinessInput in = mlx_input();
    // Needed for the decode cases: without observed tokens the verdict reports a single word in
    // place of the decode stage blockers. The model-bound flag just removes an unrelated blocker.
    in.direct_decode_tokens_observed = true;
    in.direct_decode_model_bound_ffn = true;
    // One native and three CPU units give a share of 1/4, which a double holds exactly, so the
    // equality check below is sound.
    in.*c.stage = {1, 3};
    const MlxMetalReadiness v = mlx_metal_readiness(in);
    std::vector<std::string> stage_blockers;
    for (const std::string& b : v.blockers) {
      // The suffix picks out the stage words only; the attention word ends in
      // "_cpu_reference_remaining" and the batching one in "_group_fallback_remaining", so neither
      // would match.
      if (b.ends_with("_cpu_fallback_remaining")) stage_blockers.push_back(b);
    }
    EXPECT_EQ(stage_blockers, std::vector<std::string>{c.blocker});
    EXPECT_FALSE(v.hot_path_cpu_fallback_free) << c.blocker;
    // Both references point into v, which lives until the end of this iteration.
    const std::optional<double>& own =
        c.prefix ? v.prefix_min_mlx_metal_dispatch_share : v.direct_decode_min_mlx_metal_dispatch_share;
    const std::optional<double>& other =
        c.prefix ? v.direct_decode_min_mlx_metal_dispatch_share : v.prefix_min_mlx_metal_dispatch_share;
    EXPECT_EQ(own, 0.25) << c.blocker;
    // The other phase has no counts at all, so its minimum must stay empty rather than become 0.
    EXPECT_EQ(other, std::nullopt) << c.blocker;
  }
}

// Changes one input step by step, so each block below builds on the fields set before it.
TEST(BenchReadiness, BatchedLogitsAndFallbacks) {
  MlxMetalReadinessInput in = mlx_input();
  in.direct_decode_batching_opportunity_observed = true;
  MlxMetalReadiness v = mlx_metal_readiness(in);
  EXPECT_FALSE(v.batched_direct_decode_logits_ready);
  // The batching flag is already false here, but its blocker is held back while no decode tokens
  // are observed.
  EXPECT_EQ(v.blockers.back(), "direct_decode_tokens_not_observed");

  in.direct_decode_tokens_observed = true;
  in.direct_decode_model_bound_ffn = true;
  // One fallback group sets off two words: it makes the batched logits not ready and is also
  // reported itself.
  in.direct_decode_batched_group_fallback_count = 1;
  v = mlx_metal_readiness(in);
  // Stops the test if there are fewer than two blockers, since size() - 2 is unsigned and would
  // wrap to a huge index.
  ASSERT_GE(v.blockers.size(), 2u);
  EXPECT_EQ(v.blockers[v.blockers.size() - 2], "batched_direct_decode_logits_not_observed");
  EXPECT_EQ(v.blockers.back(), "batched_direct_decode_group_fallback_remaining");

  // Without an opportunity the logits count as ready, yet the recorded fallback is still reported,
  // so the two are independent.
  in.direct_decode_batching_opportunity_observed = false;
  v = mlx_metal_readiness(in);
  EXPECT_TRUE(v.batched_direct_decode_logits_ready);
  EXPECT_EQ(v.blockers.back(), "batched_direct_decode_group_fallback_remaining");

  // The reference flag alone, with a dispatch count of 0, raises the attention blocker but leaves
  // the hot path counted as free of CPU fallback.
  MlxMetalReadinessInput ref = mlx_input();
  ref.prefix_layers_cpu_reference = true;
  v = mlx_metal_readiness(ref);
  EXPECT_TRUE(v.hot_path_cpu_fallback_free);
  EXPECT_NE(std::find(v.blockers.begin(), v.blockers.end(), "prefix_attention_cpu_reference_remaining"),
            v.blockers.end());
}

}  // namespace
}  // namespace zo::bench
