#include <gtest/gtest.h>

#include "sdk/generate.h"
#include "sdk/route_report.h"
#include "sdk/step_report.h"

namespace zo::sdk {
namespace {

using core::RouteMetadata;

TEST(RouteReport, FromRouteSortsAndKeepsLastValue) {
  RouteMetadata m;
  m.crossover_decisions = {{"b", 1}, {"a", 2}, {"b", 3}};
  m.kv_mode = "";
  const auto r = GenerateRouteReport::from_route(m);
  EXPECT_EQ(r.crossover_decisions, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(r.kv_mode, "");
  EXPECT_FALSE(r.execution_plan);
}

TEST(RouteReport, MergeRules) {
  struct PathCase {
    std::optional<std::string> target, source, expected;
  };
  const PathCase paths[] = {
      {"live_share", "metadata_lookup", "live_share"},
      {std::nullopt, "metadata_lookup", "metadata_lookup"},
      {"metadata_lookup", "metadata_lookup", "metadata_lookup"},
      {"metadata_lookup", "retained", "retained"},
      {"retained", std::nullopt, "retained"},
  };
  for (const auto& c : paths) {
    GenerateRouteReport target, source;
    target.prefix_cache_path = c.target;
    source.prefix_cache_path = c.source;
    merge_native_route_into(target, source);
    EXPECT_EQ(target.prefix_cache_path, c.expected);
  }

  GenerateRouteReport target;
  target.kv_mode = "dense";
  target.crossover_decisions = {{"zo_mlx_decode_steps", 7}, {"other", 9}, {"kept", 1}};
  GenerateRouteReport source;
  source.crossover_decisions = {{"zo_mlx_decode_steps", 3}, {"other", 2}, {"new", 4}};
  merge_native_route_into(target, source);
  EXPECT_EQ(target.kv_mode, "dense");  // an absent source text leaves the target's
  EXPECT_EQ(target.crossover_decisions,
            (std::map<std::string, std::uint32_t>{{"kept", 1}, {"new", 4}, {"other", 2}, {"zo_mlx_decode_steps", 7}}));
  GenerateRouteReport more;
  more.kv_mode = "";
  more.crossover_decisions = {{"zo_mlx_decode_steps", 9}};
  merge_native_route_into(target, more);
  EXPECT_EQ(target.kv_mode, "");
  EXPECT_EQ(target.crossover_decisions["zo_mlx_decode_steps"], 9u);
}

TEST(RouteReport, MtpReport) {
  EXPECT_EQ(GenerateMtpReport::from_route(nullptr), GenerateMtpReport{});
  const std::map<std::string, std::uint32_t> d = {{"zo_mtp_decode_steps", 4}, {"zo_mtp_draft_tokens", 8}};
  const auto r = GenerateMtpReport::from_route(&d);
  EXPECT_TRUE(r.active);
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.draft_tokens, 8u);
}

TEST(Records, FinishReasonAndStatusFromState) {
  using S = SessionRequestState;
  using F = GenerateFinishReason;
  EXPECT_EQ(finish_reason_for(S::Finished, core::StopReason::LoopDetected), F::Stop);
  EXPECT_EQ(finish_reason_for(S::Finished, core::StopReason::EosToken), F::Stop);
  EXPECT_EQ(finish_reason_for(S::Finished, std::nullopt), F::MaxOutputTokens);
  EXPECT_EQ(finish_reason_for(S::Failed, core::StopReason::EosToken), F::Error);
  EXPECT_EQ(finish_reason_for(S::Cancelled, std::nullopt), F::Cancelled);
  for (S live : {S::Waiting, S::Runnable, S::Running, S::BlockedOnMemory}) {
    EXPECT_EQ(status_from_state(live), GenerateStatus::Pending);
    EXPECT_EQ(finish_reason_for(live, core::StopReason::EosToken), std::nullopt);
  }
  EXPECT_EQ(session_state(core::RequestState::BlockedOnMemory), S::BlockedOnMemory);
  EXPECT_EQ(name(S::BlockedOnMemory), "blocked_on_memory");
}

std::vector<std::string> keys(const base::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) out.push_back(k);
  return out;
}

TEST(Records, JsonKeyOrder) {
  EngineStepReport step;
  const auto json = to_json(step);
  const auto k = keys(json);
  ASSERT_EQ(k.size(), 28u);
  EXPECT_EQ(k.front(), "step_id");
  EXPECT_EQ(k.back(), "runner_time_us");
  EXPECT_EQ(base::json::write(json).substr(0, 15), "{\"step_id\":null");

  SessionRequestReport report;
  report.output_token_logprobs = {-0.5f, std::nullopt};
  EXPECT_EQ(
      keys(to_json(report)),
      (std::vector<std::string>{"request_id", "model_id", "state", "prompt_tokens", "processed_prompt_tokens",
                                "output_tokens", "output_token_logprobs", "prompt_len", "output_len",
                                "max_output_tokens", "cancel_requested", "execution_plan_ref", "route", "last_error"}));
  report.state = SessionRequestState::Finished;
  report.finish_reason = GenerateFinishReason::Stop;
  report.terminal_stop_reason = core::StopReason::EosToken;
  const std::string text = base::json::write(to_json(report));
  EXPECT_NE(text.find("\"output_token_logprobs\":[-0.5,null]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"finish_reason\":\"stop\",\"terminal_stop_reason\":\"eos_token\""), std::string::npos);

  GenerateResponse response;
  const auto rk = keys(to_json(response));
  EXPECT_EQ(rk.size(), 15u);  // finish_reason left out while absent
  EXPECT_EQ(rk.back(), "performance");
}

}  // namespace
}  // namespace zo::sdk
