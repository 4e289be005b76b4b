/*
 * Pins the rules by which route data is collected and merged, session states become statuses and
 * finish reasons, and reports become JSON. The route tests build small inputs by hand and compare
 * whole maps, so an extra or lost entry fails as well as a wrong value. The JSON tests turn a
 * report into a value, list its keys in written order through one shared helper, and compare that
 * list or a piece of the written text. Reports are filled step by step within a test, so later
 * checks rely on the members set earlier.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sdk/generate.h"
#include "sdk/route_report.h"
#include "sdk/runtime_report.h"
#include "sdk/step_report.h"

namespace zo::sdk {
namespace {

using base::json::Value;
using core::RouteMetadata;

// The input is a list that may repeat a key, while the result is a map. Here "b" comes twice, with
// 1 and then 3, and the map must hold 3. The execution plan was not set on the input and must stay
// absent.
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
  // "metadata_lookup" is the weak value: it fills an absent target but does not replace
  // "live_share", and "retained" replaces it. An absent source leaves the target as it was.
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
  // Two rules meet in this map. For "zo_mlx_decode_steps" the larger count stays, so 7 against 3
  // gives 7, while for "other" the source wins, so 9 against 2 gives 2. Keys found on one side
  // only, "kept" and "new", both survive.
  target.crossover_decisions = {{"zo_mlx_decode_steps", 7}, {"other", 9}, {"kept", 1}};
  GenerateRouteReport source;
  source.crossover_decisions = {{"zo_mlx_decode_steps", 3}, {"other", 2}, {"new", 4}};
  merge_native_route_into(target, source);
  EXPECT_EQ(target.kv_mode, "dense");  // an absent source text leaves the target's
  EXPECT_EQ(target.crossover_decisions,
            (std::map<std::string, std::uint32_t>{{"kept", 1}, {"new", 4}, {"other", 2}, {"zo_mlx_decode_steps", 7}}));
  // This second merge works on the already merged target: the count goes from 7 to 9, which shows
  // that the first merge kept 7 for its size and not for being the target's. A source text that is
  // present replaces "dense".
  GenerateRouteReport more;
  more.kv_mode = "";
  more.crossover_decisions = {{"zo_mlx_decode_steps", 9}};
  merge_native_route_into(target, more);
  EXPECT_EQ(target.kv_mode, "");
  // The index operator adds a zero for a missing key, so a lost entry would show up here as 0
  // against 9.
  EXPECT_EQ(target.crossover_decisions["zo_mlx_decode_steps"], 9u);
}

// A null map gives the default report. With decode steps and draft tokens counted, the report is
// active although nothing in the map marks it available, so the two flags are independent.
TEST(RouteReport, MtpReport) {
  EXPECT_EQ(GenerateMtpReport::from_route(nullptr), GenerateMtpReport{});
  const std::map<std::string, std::uint32_t> d = {{"zo_mtp_decode_steps", 4}, {"zo_mtp_draft_tokens", 8}};
  const auto r = GenerateMtpReport::from_route(&d);
  EXPECT_TRUE(r.active);
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.draft_tokens, 8u);
}

// The stop reason matters only for a finished request: with none, the request is taken to have run
// out of output tokens. A failed request reports an error even when an end-of-sequence stop reason
// is passed along.
TEST(Records, FinishReasonAndStatusFromState) {
  using S = SessionRequestState;
  using F = GenerateFinishReason;
  EXPECT_EQ(finish_reason_for(S::Finished, core::StopReason::LoopDetected), F::Stop);
  EXPECT_EQ(finish_reason_for(S::Finished, core::StopReason::EosToken), F::Stop);
  EXPECT_EQ(finish_reason_for(S::Finished, std::nullopt), F::MaxOutputTokens);
  EXPECT_EQ(finish_reason_for(S::Failed, core::StopReason::EosToken), F::Error);
  EXPECT_EQ(finish_reason_for(S::Cancelled, std::nullopt), F::Cancelled);
  // Live states have no finish reason even if a stop reason is given, and all four map to the one
  // pending status.
  for (S live : {S::Waiting, S::Runnable, S::Running, S::BlockedOnMemory}) {
    EXPECT_EQ(status_from_state(live), GenerateStatus::Pending);
    EXPECT_EQ(finish_reason_for(live, core::StopReason::EosToken), std::nullopt);
  }
  EXPECT_EQ(session_state(core::RequestState::BlockedOnMemory), S::BlockedOnMemory);
  EXPECT_EQ(name(S::BlockedOnMemory), "blocked_on_memory");
}

// Keeps the order in which the object holds its members, so comparing the result with a vector
// checks order as well as presence. The names are copied, so the list stays valid after a
// temporary value passed in is gone.
std::vector<std::string> keys(const base::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) out.push_back(k);
  return out;
}

TEST(Records, JsonKeyOrderLeavesAbsentMembersOut) {
  // The step report writes its step id as null when no step ran; route and Metal dispatch are
  // left out while absent.
  EngineStepReport step;
  const auto json = to_json(step);
  const auto k = keys(json);
  // Must stop the test on failure, because front() and back() below are undefined on an empty
  // list.
  ASSERT_EQ(k.size(), 28u);
  EXPECT_EQ(k.front(), "step_id");
  EXPECT_EQ(k.back(), "runner_time_us");
  // The expected prefix is exactly 15 characters long: the brace, nine for the quoted key, the
  // colon and four for null.
  EXPECT_EQ(base::json::write(json).substr(0, 15), "{\"step_id\":null");
  step.step_id = 7;
  // A route that is present but empty is still written, as {}; what decides is whether the
  // optional is set, not what the route holds.
  step.route = GenerateRouteReport{};
  const std::string step_text = base::json::write(to_json(step));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(step_text.rfind("{\"step_id\":7,\"scheduled_requests\":0,", 0), 0u) << step_text;
  EXPECT_NE(step_text.find("\"runner_time_us\":0,\"route\":{}}"), std::string::npos) << step_text;

  // Without log-probabilities, finish reason, stop reason, plan reference and last error the
  // request report ends with its route, written as {} when nothing is set.
  SessionRequestReport report;
  EXPECT_EQ(keys(to_json(report)),
            (std::vector<std::string>{"request_id", "model_id", "state", "prompt_tokens", "processed_prompt_tokens",
                                      "output_tokens", "prompt_len", "output_len", "max_output_tokens",
                                      "cancel_requested", "route"}));
  EXPECT_NE(base::json::write(to_json(report)).find("\"route\":{}}"), std::string::npos);
  // Both the missing entry and the NaN must become null, which keeps the positions lined up with
  // the tokens; JSON has no NaN. The value -0.5 is exact in binary, so its text is predictable.
  report.output_token_logprobs = {-0.5f, std::nullopt, std::numeric_limits<float>::quiet_NaN()};
  report.execution_plan_ref = "plan";
  report.last_error = "boom";
  report.state = SessionRequestState::Finished;
  report.finish_reason = GenerateFinishReason::Stop;
  report.terminal_stop_reason = core::StopReason::EosToken;
  report.route.crossover_decisions = {{"b", 2}, {"a", 1}};
  // The five optional members add to the eleven keys above without moving them: the
  // log-probabilities follow the output tokens, the plan reference precedes the route, and the
  // other three come after it.
  EXPECT_EQ(keys(to_json(report)),
            (std::vector<std::string>{"request_id", "model_id", "state", "prompt_tokens", "processed_prompt_tokens",
                                      "output_tokens", "output_token_logprobs", "prompt_len", "output_len",
                                      "max_output_tokens", "cancel_requested", "execution_plan_ref", "route",
                                      "finish_reason", "terminal_stop_reason", "last_error"}));
  const std::string text = base::json::write(to_json(report));
  EXPECT_NE(text.find("\"output_token_logprobs\":[-0.5,null,null]"), std::string::npos) << text;
  // The route entries were given as "b" then "a" and come out sorted by key. The closing brace
  // after "boom" shows that the last error ends the report.
  EXPECT_NE(text.find("\"route\":{\"crossover_decisions\":{\"a\":1,\"b\":2}},\"finish_reason\":\"stop\","
                      "\"terminal_stop_reason\":\"eos_token\",\"last_error\":\"boom\"}"),
            std::string::npos)
      << text;

  // A native response: no delegated texts or counts, no finish reason, no first-token step.
  GenerateResponse response;
  EXPECT_EQ(keys(to_json(response)),
            (std::vector<std::string>{"request_id", "model_id", "prompt_tokens", "output_tokens", "status",
                                      "step_count", "route", "runtime", "performance"}));
  const auto perf = to_json(response.performance);
  EXPECT_EQ(keys(perf),
            (std::vector<std::string>{"metrics_version", "total_time_us", "generation_token_count", "mtp"}));
  EXPECT_EQ(keys(*perf.find("mtp")),
            (std::vector<std::string>{"available", "requested", "active", "direct_fallback_steps", "draft_tokens",
                                      "accepted_tokens", "decode_steps"}));
  response.prompt_text = "p";
  response.output_text = "o";
  response.prompt_token_count = 1;
  response.output_token_count = 2;
  response.output_token_logprobs = {-1.0f};
  response.finish_reason = GenerateFinishReason::MaxOutputTokens;
  response.ttft_step = 1;
  response.performance.time_to_first_token_us = 5;
  response.performance.model_eval_time_us = 6;
  response.performance.model_eval_token_count = 3;
  EXPECT_EQ(keys(to_json(response)),
            (std::vector<std::string>{"request_id", "model_id", "prompt_tokens", "prompt_text", "output_tokens",
                                      "output_token_logprobs", "output_text", "prompt_token_count",
                                      "output_token_count", "status", "finish_reason", "step_count", "ttft_step",
                                      "route", "runtime", "performance"}));
  // Both the failed status and the text are set, so the check covers a response that does have an
  // error to leave out.
  response.status = GenerateStatus::Failed;
  response.error = "boom";
  EXPECT_EQ(to_json(response).find("error"), nullptr) << "the failure text stays in process";
  EXPECT_EQ(
      keys(to_json(response.performance)),
      (std::vector<std::string>{"metrics_version", "total_time_us", "time_to_first_token_us", "generation_token_count",
                                "model_eval_time_us", "model_eval_token_count", "mtp"}));
}

// The log-probability key: left out while the list is empty, written with null at each missing
// or non-finite position otherwise.
TEST(Records, LogprobKeyOnlyWhenNotEmpty) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<std::vector<std::optional<float>>, std::string> cases[] = {
      {{}, ""},
      {{std::nullopt, std::nullopt, std::nullopt}, "[null,null,null]"},
      {{std::nullopt, -0.25f}, "[null,-0.25]"},
      {{nan, std::nullopt}, "[null,null]"},
  };
  for (const auto& [logprobs, want] : cases) {
    SessionRequestReport report;
    // Gives each report one token per log-probability, so the lists match in length in every case.
    report.output_tokens.assign(logprobs.size(), 5);
    report.output_token_logprobs = logprobs;
    GenerateResponse response;
    response.output_tokens = report.output_tokens;
    response.output_token_logprobs = logprobs;
    for (const Value& json : {to_json(report), to_json(response)}) {
      const Value* got = json.find("output_token_logprobs");
      if (want.empty()) {
        EXPECT_EQ(got, nullptr) << base::json::write(json);
      } else {
        // Ends the test if the key is missing, since the next line dereferences the pointer.
        ASSERT_NE(got, nullptr) << want;
        EXPECT_EQ(base::json::write(*got), want);
      }
    }
  }
}

// The model part of a runtime report: optional counts and a ready status with nothing to say
// are left out; a written status carries only its non-empty lists.
TEST(Records, NativeModelReportLeavesAbsentMembersOut) {
  NativeModelReport model;
  // A ready status with both lists empty is the one combination left out, so the key list below
  // has no "runtime_status".
  model.runtime_status.ready = true;
  const auto json = to_json(model);
  EXPECT_EQ(keys(json),
            (std::vector<std::string>{
                "artifacts_source", "model_family", "tensor_format", "layer_count", "tensor_count",
                "tie_word_embeddings", "is_moe", "is_hybrid_attention", "bindings_prepared", "buffers_bound",
                "buffer_count", "buffer_bytes", "source_quantized_binding_count", "source_q4_k_binding_count",
                "source_q5_k_binding_count", "source_q6_k_binding_count", "source_q8_0_binding_count"}));
  EXPECT_EQ(base::json::write(json).find("null"), std::string::npos);

  struct Case {
    NativeModelRuntimeStatus status;
    std::string written;
  };
  // Either a note, a blocker or a false ready flag is enough to have the status written. Each
  // expected text ends in a comma because it is spliced between the tensor format and the layer
  // count, which also pins its position.
  const Case cases[] = {
      {{.ready = true, .blockers = {}, .notes = {"n"}}, R"("runtime_status":{"ready":true,"notes":["n"]},)"},
      {{.ready = false, .blockers = {}, .notes = {}}, R"("runtime_status":{"ready":false},)"},
      {{.ready = false, .blockers = {"b"}, .notes = {}}, R"("runtime_status":{"ready":false,"blockers":["b"]},)"},
  };
  for (const Case& c : cases) {
    model.runtime_status = c.status;
    const std::string text = base::json::write(to_json(model));
    EXPECT_NE(text.find("\"tensor_format\":\"safetensors\"," + c.written + "\"layer_count\":0,"), std::string::npos)
        << text;
  }

  // Each count appears because it is set, not because a flag allows it: the interval is written
  // while "is_hybrid_attention" is still false. The status left from the last case lies outside
  // the text compared here.
  model.hybrid_full_attention_interval = 4;
  model.mla_kv_latent_dim = 512;
  model.moe_active_experts = 8;
  const std::string text = base::json::write(to_json(model));
  EXPECT_NE(text.find("\"is_hybrid_attention\":false,\"hybrid_full_attention_interval\":4,"
                      "\"mla_kv_latent_dim\":512,\"moe_active_experts\":8,\"bindings_prepared\":false"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zo::sdk
