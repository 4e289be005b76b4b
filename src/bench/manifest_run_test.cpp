// Manifest runs: synthetic requests and replay events, the route block and its labels, the
// runtime observation's route merge, the gates, and the scenario and replay commands run by the
// program on a generated pack (shared prefix, cancellation, determinism rerun, trace replay,
// the broken-manifest table with its messages and exit codes).
#include "bench/manifest_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/env.h"
#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"
#include "bench/manifest_loading.h"
#include "bench/manifest_workloads.h"
#include "bench/route_block.h"
#include "bench/runtime_config.h"
#include "bench/runtime_observation.h"
#include "bench/synthetic_requests.h"
#include "sdk/delegated_test_server.h"

namespace zo::bench {
namespace {

using base::json::Value;
using testing::native_host_env;
using testing::read_json_file;
using testing::run_bench_program;
using testing::shared_test_pack;

// Throws instead of asserting because gtest's ASSERT macros need a function that returns void; an
// escaping exception still fails the test that called it.
BenchmarkManifest parsed(const std::string& text) {
  auto m = parse_benchmark_manifest(text);
  if (!m.ok()) throw std::runtime_error(m.error());
  return *m;
}

// A native manifest on the shared pack; `body` holds the class-specific members.
std::string native_manifest(const std::string& cls, const std::string& scenario, const std::string& body,
                            const std::string& runtime_extra = "") {
  // The pieces are pasted in as raw JSON. `runtime_extra` follows the pack path inside the runtime
  // object, so it has to begin with a comma; `body` ends the outer object, so it has to be a list
  // of members without a trailing comma. The path goes through the JSON writer, which quotes and
  // escapes it.
  return R"({"schema_version": "zo.benchmark.v1", "id": "t-)" + cls + R"(", "class": ")" + cls + R"(", "scenario": ")" +
         scenario + R"(",
    "model": {"family": "qwen3", "revision": "r", "quant": "q4", "tokenizer_revision": "t",
              "chat_template_revision": "c"},
    "runtime": {"selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "mlx_only",
                "max_batch_tokens": 2048, "mlx_model_artifacts_dir": )" +
         base::json::write(Value(shared_test_pack().string())) + runtime_extra + R"(},
    "sampling": {"seed": 7}, )" +
         body + "}";
}

// Three requests of four output tokens each, with both checks switched on.
// BrokenManifestsFailWithTheirTextAndExitCode edits this text by searching for exact spellings
// such as `"concurrency": 3`, so a change of spacing or numbers here has to be made there too.
const std::string kSharedScenario = R"("shape": {"input_tokens_target": 100, "output_tokens_target": 4,
    "concurrency": 3}, "checks": {"expect_deterministic": true, "require_prefix_reuse": true})";

// Ids are numbered by submission, so a, b and c become 1, 2 and 3. b asks for 400 tokens and so is
// still unfinished when the cancel at 2 arrives; c comes after a long idle gap that the virtual
// clock has to jump over.
const std::string kReplayEvents = R"("events": [
    {"t_ms": 0, "type": "submit", "request_id": "a", "prompt_ref": "p", "output_tokens_target": 3,
     "prefix_group": "g"},
    {"t_ms": 0, "type": "submit", "request_id": "b", "prompt_ref": "p", "output_tokens_target": 400,
     "prefix_group": "g"},
    {"t_ms": 2, "type": "cancel", "request_id": "b"},
    {"t_ms": 5000, "type": "submit", "request_id": "c", "prompt_ref": "variant", "output_tokens_target": 2}],
    "checks": {"expect_deterministic": true})";

TEST(BenchSyntheticRequests, ScenarioSpecsShareTheirPrefix) {
  const BenchmarkManifest m = parsed(native_manifest("scenario", "shared_prefix", kSharedScenario));
  auto specs = scenario_specs_from_manifest(m);
  ASSERT_TRUE(specs.ok());
  ASSERT_EQ(specs->size(), 3u);
  const auto& a = (*specs)[0].input_tokens;
  const auto& b = (*specs)[1].input_tokens;
  ASSERT_EQ(a.size(), 100u);
  // Tokens 0 to 35 are common to both prompts and token 36 is the first to differ, so the two
  // checks together fix the shared length at exactly 36 of the 100 tokens.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 36, b.begin()));
  EXPECT_NE(a[36], b[36]);
  // The first token is the 32-bit FNV-1a hash of "scenario-shared" plus one, and the same label is
  // expected as the metadata below.
  EXPECT_EQ(a[0], base::fnv1a32("scenario-shared") + 1);
  EXPECT_EQ((*specs)[2].external_id, "req-3");
  EXPECT_EQ((*specs)[2].request_id, 3u);
  EXPECT_EQ((*specs)[1].metadata, "scenario-shared");
  EXPECT_EQ((*specs)[0].sampling.seed, 7u);
  EXPECT_EQ((*specs)[0].sampling.deterministic, true);

  // Only the scenario name changes, which is enough to end the sharing: the first two prompts
  // already differ at token 0, by 131, and no metadata label is attached.
  BenchmarkManifest other = m;
  other.scenario = "plain";
  auto plain = scenario_specs_from_manifest(other);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)[1].input_tokens[0] - (*plain)[0].input_tokens[0], 131u);
  EXPECT_FALSE((*plain)[0].metadata);
}

TEST(BenchSyntheticRequests, ReplayEventsAndTheirRefusals) {
  const BenchmarkManifest m = parsed(native_manifest("replay", "r", kReplayEvents));
  auto events = replay_events_from_manifest(m);
  ASSERT_TRUE(events.ok()) << events.error().message;
  ASSERT_EQ(events->size(), 4u);
  // std::get throws if the event holds the other alternative, so this also checks the event's
  // kind. The name "b" has been replaced by 2, the number its submit received.
  EXPECT_EQ(std::get<ReplayCancel>((*events)[2]).request_id, 2u);
  const auto& c = std::get<ReplaySubmit>((*events)[3]);
  EXPECT_EQ(c.spec.input_tokens.size(), 320u);
  EXPECT_EQ(c.spec.request_id, 3u);
  EXPECT_EQ(c.t_ms, 5000u);

  struct Case {
    std::string events;
    std::string message;
  };
  // The manifests here do not pass through validate_manifest, so the empty array is refused by
  // replay_events_from_manifest with a message of its own. The submit rows add one field at a
  // time, which also pins the order of the checks: request_id, prompt_ref, output_tokens_target.
  // Equal times are allowed, as the two submits at 0 in kReplayEvents show; only a step back is
  // refused.
  const Case cases[] = {
      {"[]", "replay manifest must contain an events array"},
      {R"([{"t_ms": 0, "type": "cancel"}])", "cancel event missing request_id"},
      {R"([{"t_ms": 0, "type": "cancel", "request_id": "x"}])", "cancel event references request_id before submit: x"},
      {R"([{"t_ms": 0, "type": "submit"}])", "submit event missing request_id"},
      {R"([{"t_ms": 0, "type": "submit", "request_id": "x"}])", "submit event missing prompt_ref"},
      {R"([{"t_ms": 0, "type": "submit", "request_id": "x", "prompt_ref": "p"}])",
       "submit event missing output_tokens_target"},
      {R"([{"t_ms": 9, "type": "submit", "request_id": "x", "prompt_ref": "p", "output_tokens_target": 1},
           {"t_ms": 4, "type": "cancel", "request_id": "x"}])",
       "replay events must be sorted by t_ms: found t_ms=4 after t_ms=9"},
  };
  for (const Case& k : cases) {
    auto r = replay_events_from_manifest(parsed(native_manifest("replay", "r", "\"events\": " + k.events)));
    ASSERT_FALSE(r.ok()) << k.events;
    EXPECT_EQ(r.error().kind, CliErrorKind::Contract);
    EXPECT_EQ(r.error().message, k.message);
  }
}

core::RouteMetadata route_with(std::vector<core::RouteDecision> decisions,
                               std::optional<std::string> path = std::nullopt) {
  core::RouteMetadata r;
  r.crossover_decisions = std::move(decisions);
  r.prefix_cache_path = std::move(path);
  return r;
}

TEST(BenchRouteBlock, EmptyRouteSharesAndLabels) {
  // Three ways to say "nothing" are told apart: texts and shares are null or "none_observed",
  // counters and flags are 0 or false, and the KV and delegated cache members are left out, so
  // find returns nullptr.
  const Value empty = serialize_route_metadata({});
  EXPECT_TRUE(empty.find("execution_plan")->is_null());
  EXPECT_EQ(empty.find("execution_semantics")->as_string(), "none_observed");
  EXPECT_EQ(empty.find("prefix_cache_evidence")->as_string(), "none_observed");
  EXPECT_FALSE(empty.find("metal_real_model_forward")->as_bool());
  EXPECT_EQ(empty.find("metal_model_layer_count")->as_u64(), 0u);
  EXPECT_TRUE(empty.find("metal_prefix_scale_mlx_metal_dispatch_share")->is_null());
  EXPECT_EQ(empty.find("crossover_decisions")->size(), 0u);
  EXPECT_EQ(empty.find("zo_mlx_kv_growth_count"), nullptr);
  EXPECT_EQ(empty.find("backend_reported_cached_prompt_tokens"), nullptr);
  // The prefix `{"attention_route":` is 19 characters long; with sorted keys it must open the
  // text, so no member name may sort before it.
  EXPECT_EQ(base::json::write(empty, {.sort_keys = true}).substr(0, 19), "{\"attention_route\":");

  struct Share {
    std::uint32_t native, cpu;
    std::optional<double> share;
  };
  // The share is native / (native + cpu): 3 / 4 gives 0.75 and 0 / 5 gives 0.0. With no elements
  // there is nothing to divide by, and 4294967295 + 1 does not fit in 32 bits; both cases are
  // expected as null.
  for (const Share& s :
       {Share{3, 1, 0.75}, Share{0, 5, 0.0}, Share{0, 0, std::nullopt}, Share{4294967295u, 1, std::nullopt}}) {
    const Value v = serialize_route_metadata(route_with({{"metal_dispatch_prefix_native_scale_element_count", s.native},
                                                         {"metal_dispatch_prefix_cpu_scale_element_count", s.cpu}}));
    const Value* share = v.find("metal_prefix_scale_mlx_metal_dispatch_share");
    if (s.share) {
      EXPECT_EQ(share->as_f64(), s.share);
    } else {
      EXPECT_TRUE(share->is_null());
    }
  }

  struct Label {
    core::RouteMetadata route;
    std::string semantics;
  };
  // Order counts, because entries 0 and 5 are picked by index further down. The rows show the
  // precedence: a layer count of 2 alone reads as incomplete, a native attention layer gives the
  // native label, and a CPU layer besides makes it mixed. A single layer yields "none_observed",
  // and a real model forward wins over the layer count. Either a cached-token figure or the
  // delegated cache path marks the delegated runtime.
  const Label labels[] = {
      {route_with({{"metal_dispatch_model_layer_count", 2}}), "metal_multilayer_model_incomplete"},
      {route_with({{"metal_dispatch_model_layer_count", 2}, {"metal_dispatch_prefix_layers_native_attention", 1}}),
       "metal_multilayer_native_prefix_attention"},
      {route_with({{"metal_dispatch_model_layer_count", 2},
                   {"metal_dispatch_prefix_layers_native_attention", 1},
                   {"metal_dispatch_prefix_layers_cpu_reference", 1}}),
       "metal_multilayer_mixed_prefix_attention"},
      {route_with({{"metal_dispatch_model_layer_count", 1}}), "none_observed"},
      {route_with({{"metal_dispatch_model_layer_count", 2}, {"metal_dispatch_real_model_forward", 1}}),
       "metal_real_model_forward"},
      {route_with({{"delegated_cached_tokens", 12}}), "delegated_backend_runtime"},
      {route_with({}, "delegated_prompt_cache"), "delegated_backend_runtime"},
  };
  for (const Label& l : labels) EXPECT_EQ(route_execution_semantics_label(l.route), l.semantics);
  EXPECT_TRUE(serialize_route_metadata(labels[0].route).find("metal_multilayer_model_incomplete")->as_bool());
  EXPECT_EQ(serialize_route_metadata(labels[5].route).find("backend_reported_cached_prompt_tokens")->as_u64(), 12u);

  // The two known cache paths map to fixed labels; other text is passed through behind
  // "route_label:", even when it is empty, so an unexpected path stays visible in the output.
  EXPECT_EQ(prefix_reuse_provenance_label(route_with({}, "delegated_prompt_cache")), "delegated_backend_prompt_cache");
  EXPECT_EQ(prefix_reuse_provenance_label(route_with({}, "live_request_share")), "mlx_live_request_share");
  EXPECT_EQ(prefix_reuse_provenance_label(route_with({}, "abc")), "route_label:abc");
  EXPECT_EQ(prefix_reuse_provenance_label(route_with({}, "")), "route_label:");
  const Value abc = serialize_route_metadata(route_with({}, "abc"));
  EXPECT_EQ(abc.find("prefix_cache_evidence")->as_string(), "route_label:abc");

  sdk::GenerateRouteReport report;
  report.crossover_decisions = {{"b", 2}, {"a", 1}};
  const core::RouteMetadata from_report = route_metadata_from_generate_route(report);
  ASSERT_EQ(from_report.crossover_decisions.size(), 2u);
  EXPECT_EQ(from_report.crossover_decisions[0].name, "a");
}

TEST(BenchRouteBlock, MembersKvFiguresAndRepeatedDecisions) {
  // Eight texts and labels, eleven flags, 36 counters, ten shares and the decision object.
  EXPECT_EQ(serialize_route_metadata({}).size(), 8u + 11 + 36 + 10 + 1);

  // Every KV figure present is copied to the top level; a repeated name reads its first entry
  // there and in the counters, while the decision object keeps its last entry.
  std::vector<core::RouteDecision> decisions;
  // Each figure gets its position plus one as its value, so a figure copied under the wrong name
  // shows up: the first reads 1, the last 26, and zo_mlx_kv_growth_count, at index 15, reads 16.
  for (size_t i = 0; i < kKvTelemetryDecisions.size(); ++i) {
    decisions.push_back({std::string(kKvTelemetryDecisions[i]), static_cast<std::uint32_t>(i + 1)});
  }
  // The repeats come after the first entries, so the two reading rules give different numbers: 16
  // at the top level against 99 in the decision object, and 3 against 7 for the layer count.
  decisions.push_back({"zo_mlx_kv_growth_count", 99});
  decisions.push_back({"metal_dispatch_model_layer_count", 3});
  decisions.push_back({"metal_dispatch_model_layer_count", 7});
  decisions.push_back({"delegated_cached_tokens", 5});
  const Value v = serialize_route_metadata(route_with(decisions));
  EXPECT_EQ(v.size(), 8u + 11 + 36 + 10 + 1 + 26 + 1);
  EXPECT_EQ(v.find("zo_mlx_kv_request_snapshots")->as_u64(), 1u);
  EXPECT_EQ(v.find("zo_mlx_kv_paged_attention_fallbacks")->as_u64(), 26u);
  EXPECT_EQ(v.find("zo_mlx_kv_growth_count")->as_u64(), 16u);
  EXPECT_EQ(v.find("crossover_decisions")->find("zo_mlx_kv_growth_count")->as_u64(), 99u);
  EXPECT_EQ(v.find("metal_model_layer_count")->as_u64(), 3u);
  EXPECT_EQ(v.find("crossover_decisions")->find("metal_dispatch_model_layer_count")->as_u64(), 7u);
  // Thirty entries were pushed, but repeats collapse to one key: 26 KV names, the layer count and
  // the cached-token count make 28.
  EXPECT_EQ(v.find("crossover_decisions")->size(), 26u + 2);
  EXPECT_EQ(v.find("backend_reported_cached_prompt_tokens")->as_u64(), 5u);

  // The second decision of an "or" flag counts when the first is zero.
  const Value complete =
      serialize_route_metadata(route_with({{"metal_dispatch_complete_model_forward_supported", 0},
                                           {"metal_dispatch_runtime_complete_model_forward_supported", 1},
                                           {"metal_dispatch_model_layer_count", 2}}));
  EXPECT_TRUE(complete.find("metal_complete_model_forward_supported")->as_bool());
  // Two layers alone would set this flag, as the label table shows; a complete forward clears it.
  EXPECT_FALSE(complete.find("metal_multilayer_model_incomplete")->as_bool());
}

// Zero also stands for "no such decision", so a check through this helper tells something only
// when it expects a non-zero value, as the ones below do. The first entry of a repeated name wins.
std::uint32_t decision_of(const core::RouteMetadata& r, const std::string& name) {
  for (const auto& d : r.crossover_decisions) {
    if (d.name == name) return d.value;
  }
  return 0;
}

TEST(BenchRuntimeObservation, RouteMergeRules) {
  RuntimeObservation obs;
  core::RouteMetadata a;
  a.execution_plan = "a";
  // Five below the 32-bit maximum: merging the same route twice would give 8589934580, which has
  // to clamp at 4294967295 and not wrap.
  a.crossover_decisions = {{"n", 4294967290u}};
  obs.merge_route_metadata(a);
  obs.merge_route_metadata(a);
  EXPECT_EQ(obs.route.execution_plan, "a");
  EXPECT_EQ(decision_of(obs.route, "execution_plan_variants"), 1u);
  EXPECT_EQ(decision_of(obs.route, "n"), 4294967295u);
  // Neither route names a cache path; the merge supplies "metadata_lookup" itself, and the later
  // live_share_hits of 3 turns the path into "live_request_share". A decision that is present with
  // value 0, such as retained_cache_hits, does not change that.
  EXPECT_EQ(obs.route.prefix_cache_path, "metadata_lookup");
  core::RouteMetadata b;
  b.execution_plan = "b";
  b.crossover_decisions = {{"live_share_hits", 3}, {"retained_cache_hits", 0}};
  obs.merge_route_metadata(b);
  EXPECT_EQ(obs.route.execution_plan, "mixed_step_plans");
  EXPECT_EQ(decision_of(obs.route, "execution_plan_variants"), 2u);
  EXPECT_EQ(obs.route.prefix_cache_path, "live_request_share");

  // An absent side is not a variant: the present value is kept from either side, and two different
  // texts produce the mixed label. With no variants at all, the result stays absent.
  EXPECT_EQ(merge_route_variant(std::nullopt, std::string("x"), "m"), "x");
  EXPECT_EQ(merge_route_variant(std::string("x"), std::string("y"), "m"), "m");
  EXPECT_EQ(merge_route_variant(std::string("x"), std::nullopt, "m"), "x");
  EXPECT_EQ(aggregate_route_variant({}, "m"), std::nullopt);
}

TEST(BenchRuntimeObservation, LlamaCppStepDerivesItems) {
  RuntimeObservation obs;
  auto report = [](std::uint64_t id, std::uint32_t out, std::uint32_t prompt, sdk::SessionRequestState st) {
    sdk::SessionRequestReport r;
    r.request_id = id;
    r.output_len = out;
    r.processed_prompt_tokens = prompt;
    r.state = st;
    return r;
  };
  using S = sdk::SessionRequestState;
  // Request 1 grows its output from 4 to 7, request 2 its processed prompt from 2 to 5, and
  // request 3 stays waiting at zero. The trace entry has to be worked out from these differences,
  // because the step report is given just an id and a token count.
  const RequestReports before = {
      {1, report(1, 4, 8, S::Running)}, {2, report(2, 0, 2, S::Running)}, {3, report(3, 0, 0, S::Waiting)}};
  const RequestReports after = {
      {1, report(1, 7, 8, S::Running)}, {2, report(2, 0, 5, S::Running)}, {3, report(3, 0, 0, S::Waiting)}};
  sdk::EngineStepReport step;
  step.step_id = 4;
  step.scheduled_tokens = 3;
  obs.observe_llama_cpp_session_step(before, after, step, 9);
  ASSERT_EQ(obs.steps.size(), 1u);
  const StepTraceEntry& e = obs.steps[0];
  EXPECT_EQ(e.selected_request_ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(e.deferred_request_ids, (std::vector<std::uint64_t>{3}));
  // Only the output growth becomes an item, covering positions 4 up to but not including 7;
  // request 2 counts as selected but gets no item for its prompt progress.
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0].position_start, 4u);
  EXPECT_EQ(e.items[0].position_end_exclusive, 7u);
  EXPECT_TRUE(e.items[0].decode);
  EXPECT_EQ(obs.llama_cpp_processing_request_events, 3u);
  EXPECT_EQ(obs.llama_cpp_deferred_request_events, 1u);
  const Value json = e.json();
  EXPECT_EQ(json.find("metal_dispatch"), nullptr);
  EXPECT_FALSE(json.find("runner_executed")->as_bool());
  EXPECT_EQ(json.find("items")->items()[0].find("mode")->as_string(), "Decode");
  EXPECT_TRUE(llama_cpp_reports_changed(before, after));
  EXPECT_FALSE(llama_cpp_reports_changed(after, after));

  SyntheticRequestSpec spec;
  spec.external_id = "x";
  spec.request_id = 3;
  // The last report still says Waiting; the final record is expected to read "Running"
  // nonetheless.
  obs.finalize_llama_cpp({{spec, after.at(3)}}, 9);
  EXPECT_EQ(obs.final_requests[0].state, "Running");
}

// An in-process run of a manifest on the shared pack, as the commands run it.
CliResult<RuntimeResult> run_in_process(const std::string& text) { return execute_manifest_runtime(parsed(text)); }

TEST(BenchManifestRun, SharedPrefixScenarioGatesAndDeterminism) {
  auto result = run_in_process(native_manifest("scenario", "shared_prefix", kSharedScenario));
  ASSERT_TRUE(result.ok()) << result.error().message;
  const RuntimeObservation& obs = result->observation;
  EXPECT_TRUE(result->correctness.passed) << result->correctness.reason.value_or("");
  EXPECT_TRUE(result->determinism.passed);
  EXPECT_EQ(result->tool_mode, "mlx_runtime");
  EXPECT_GT(obs.prefix_hits, 0u);
  ASSERT_EQ(obs.final_requests.size(), 3u);
  for (const FinalRequestRecord& s : obs.final_requests) {
    EXPECT_EQ(s.state, "Finished");
    EXPECT_EQ(s.generated_tokens.size(), 4u);
  }
  // Staged: the first step runs the first request alone.
  ASSERT_FALSE(obs.steps.empty());
  EXPECT_EQ(obs.steps[0].selected_request_ids, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(enforce_runtime_gates(*result).ok());

  // A perturbed token in a rerun's final requests changes the digest: the determinism gate fails.
  Value perturbed = obs.result_json;
  Value& first = perturbed.find("requests")->items()[0];
  first.find("generated_tokens")->items()[0] = Value(first.find("generated_tokens")->items()[0].as_u64().value() + 1);
  EXPECT_FALSE(deterministic_runtime_digest(obs.result_json) == deterministic_runtime_digest(perturbed));
  // Input that is not an object still gives a digest, with null for the requests.
  EXPECT_TRUE(deterministic_runtime_digest(Value("x")).find("requests")->is_null());
  // Moves the outcome out of `result`, into which `obs` refers, so `obs` must not be read after
  // this.
  RuntimeResult failed = std::move(result).value();
  // Correctness is still passed from the real run, so the determinism reason has to come out. Once
  // both gates fail, correctness is reported first, and a failed gate without a reason falls back
  // to a fixed text.
  failed.determinism = {false, "deterministic rerun produced a different runtime digest"};
  auto gate = enforce_runtime_gates(failed);
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error(), CliError::correctness("deterministic rerun produced a different runtime digest"));
  failed.correctness = {false, std::nullopt};
  EXPECT_EQ(enforce_runtime_gates(failed).error().message, "correctness gate failed");
}

TEST(BenchManifestRun, ReplayOnTheVirtualClockWithCancellation) {
  auto result = run_in_process(native_manifest("replay", "r", kReplayEvents));
  ASSERT_TRUE(result.ok()) << result.error().message;
  const RuntimeObservation& obs = result->observation;
  EXPECT_TRUE(result->correctness.passed) << result->correctness.reason.value_or("");
  EXPECT_TRUE(result->determinism.passed);
  ASSERT_EQ(obs.final_requests.size(), 3u);
  EXPECT_EQ(obs.final_requests[0].state, "Finished");
  EXPECT_EQ(obs.final_requests[1].state, "Cancelled");
  EXPECT_TRUE(obs.final_requests[1].cancel_requested);
  EXPECT_EQ(obs.final_requests[2].state, "Finished");
  EXPECT_EQ(obs.cancelled_request_ids, (std::set<std::uint64_t>{2}));
  // The idle gap before t_ms 5000 is skipped: the clock jumps, it does not step 5000 times.
  EXPECT_LT(obs.step_count, 40u);
  // c arrives at 5000, so its steps carry later times although few steps have run; the latency
  // then spans the whole virtual timeline from 0, gap included.
  EXPECT_GT(obs.steps.back().t_ms, 5000u);
  EXPECT_EQ(obs.e2e_latency_ms, obs.steps.back().t_ms);
}

TEST(BenchManifestRun, SessionContractFailures) {
  struct Case {
    std::string runtime_extra;
    std::string message_start;
  };
  const Case cases[] = {
      {R"(, "kv_total_blocks": 0)",
       "invalid KV config: invalid KV manager config: block_size_tokens must be in "
       "1..=65535 and total_blocks must be > 0"},
  };
  for (const Case& c : cases) {
    auto r = run_in_process(native_manifest("scenario", "s", kSharedScenario, c.runtime_extra));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CliErrorKind::Contract);
    EXPECT_EQ(r.error().message, c.message_start);
  }
  // The position is looked up in a second, identical text, and fits because native_manifest gives
  // the same string for the same arguments. "2048" first occurs as max_batch_tokens, so the edit
  // sets the batch size to 0.
  auto zero_batch =
      run_in_process(native_manifest("scenario", "s", kSharedScenario, "")
                         .replace(native_manifest("scenario", "s", kSharedScenario, "").find("2048"), 4, "0"));
  ASSERT_FALSE(zero_batch.ok());
  EXPECT_EQ(zero_batch.error().kind, CliErrorKind::Contract);
  EXPECT_TRUE(zero_batch.error().message.starts_with("failed to create benchmark SDK session from manifest runtime: "))
      << zero_batch.error().message;
}

// The Metal build directory of a manifest run's session is recorded as found by looking,
// whether the environment named it or the working directory holds one.
TEST(BenchManifestRun, SessionMetalBuildDirectoryIsRecordedAsAutoDetected) {
  const BenchmarkManifest m = parsed(native_manifest("scenario", "s", kSharedScenario));
  auto runtime = runtime_config_from_manifest(m);
  ASSERT_TRUE(runtime.ok()) << runtime.error().message;
  auto specs = scenario_specs_from_manifest(m);
  ASSERT_TRUE(specs.ok());
  base::TempDir work("zo-bench-metal-cwd");
  std::filesystem::create_directories(work.path() / "build" / "metal");
  ASSERT_TRUE(base::write_file_atomic((work.path() / "build" / "metal" / "build_report.json").string(), "{}").ok());
  // The working directory belongs to the whole process, so it is saved here and put back straight
  // after build_session, ahead of the assertions that could leave the test early.
  const std::filesystem::path before = std::filesystem::current_path();
  struct Case {
    std::optional<std::string> metal_env;
    bool in_build_tree;
    std::optional<std::string> source;  // none: no runtime part
  };
  // In the first row the environment names the directory and the working directory holds no build
  // tree; the second is the reverse; the third has neither, and then the report has no runtime
  // part at all. The first two expect the same source label, so the label does not tell how the
  // directory was found.
  const Case cases[] = {
      {"/opt/metal-build", false, "repo_auto_detect"},
      {std::nullopt, true, "repo_auto_detect"},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    base::ScopedEnvOverride env("ZO_ENGINE_METAL_BUILD_DIR", c.metal_env);
    std::filesystem::current_path(c.in_build_tree ? work.path() : std::filesystem::temp_directory_path());
    auto session = build_session(*runtime, *specs);
    std::filesystem::current_path(before);
    ASSERT_TRUE(session.ok()) << session.error().message;
    const sdk::RuntimeReport report = session->runtime_report();
    if (!c.source) {
      EXPECT_FALSE(report.mlx_runtime.has_value());
      continue;
    }
    ASSERT_TRUE(report.mlx_runtime.has_value());
    ASSERT_TRUE(report.mlx_runtime->artifacts_source.has_value());
    EXPECT_EQ(sdk::name(*report.mlx_runtime->artifacts_source), *c.source);
  }
}

// The manifests shipped in bench/manifests load, validate for their class and run (here on the
// shared pack instead of the demo pack they name).
TEST(BenchManifestRun, ShippedExampleManifestsRun) {
  const std::filesystem::path dir = std::filesystem::path(ZO_SOURCE_DIR) / "bench" / "manifests";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    auto m = load_manifest(entry.path());
    ASSERT_TRUE(m.ok()) << entry.path() << ": " << m.error().message;
    // Exercises load_manifest's path handling on real files: the value has to come out as the
    // folded directory under the source root, whatever the test's working directory.
    EXPECT_EQ(m->runtime.mlx_model_artifacts_dir,
              (std::filesystem::path(ZO_SOURCE_DIR) / "build" / "demo-pack").string());
    // Each file is checked against its own class, so the class test cannot fail here and only the
    // shape and event rules are exercised.
    ASSERT_TRUE(validate_manifest(*m, m->manifest_class).ok()) << entry.path();
    m->runtime.mlx_model_artifacts_dir = shared_test_pack().string();
    auto result = execute_manifest_runtime(*m);
    ASSERT_TRUE(result.ok()) << entry.path() << ": " << result.error().message;
    EXPECT_TRUE(enforce_runtime_gates(*result).ok())
        << entry.path() << ": " << result->correctness.reason.value_or("") << result->determinism.reason.value_or("");
  }
  // Without this, a directory with no manifests in it would let the loop, and so the test, pass
  // with nothing run.
  EXPECT_GE(seen, 3);
}

std::string llama_manifest(const std::string& cls, const std::string& adapter, const std::string& body) {
  return R"({"schema_version": "v", "id": "llama", "class": ")" + cls + R"(", "scenario": "s",
    "model": {"family": "m", "revision": "r", "quant": "q", "tokenizer_revision": "t", "chat_template_revision": "c"},
    "runtime": {"selected_backend": "llama_cpp", "support_tier": "llama_cpp", "resolution_policy": "allow_llama_cpp",
                "fallback_reason": "delegated run", "max_batch_tokens": 4096, "backend_adapter": )" +
         adapter + R"(}, "sampling": {}, )" + body + "}";
}

// The delegated workloads step a llama.cpp server's streamed completions through the session.
TEST(BenchManifestRun, DelegatedLlamaCppServerWorkloads) {
  // A single scripted stream serves the requests of both workloads. It reports 4 prompt tokens
  // with 2 from the cache, then sends token 7, then 8 and 9 with a stop, so a finished request
  // ends after three tokens although eight were allowed.
  sdk::testing::FakeServer server(
      {sdk::testing::sse_response("data: {\"prompt_progress\":{\"total\":4,\"cache\":2,\"processed\":4}}\n\n"
                                  "data: {\"content\":\"a\",\"tokens\":[7]}\n\n"
                                  "data: {\"content\":\"b\",\"tokens\":[8,9],\"stop\":true,\"stop_type\":\"eos\"}\n\n"
                                  "data: [DONE]\n\n")});
  const std::string adapter = R"({"kind": "llama_cpp_server_completion", "server_url": ")" + server.url() + R"(/"})";
  auto scenario = run_in_process(
      llama_manifest("scenario", adapter,
                     R"("shape": {"input_tokens_target": 16, "output_tokens_target": 8, "concurrency": 2},
         "checks": {"expect_deterministic": true, "require_prefix_reuse": true})"));
  ASSERT_TRUE(scenario.ok()) << scenario.error().message;
  EXPECT_EQ(scenario->tool_mode, "llama_cpp_stepwise_runtime");
  EXPECT_TRUE(scenario->correctness.passed) << scenario->correctness.reason.value_or("");
  EXPECT_TRUE(scenario->determinism.passed);
  const RuntimeObservation& obs = scenario->observation;
  ASSERT_EQ(obs.final_requests.size(), 2u);
  for (const FinalRequestRecord& s : obs.final_requests) {
    EXPECT_EQ(s.state, "Finished");
    EXPECT_EQ(s.generated_tokens, (std::vector<std::uint32_t>{7, 8, 9}));
  }
  // Finalisation counts the prompt lengths the server reported (4 per request).
  EXPECT_EQ(obs.prefill_tokens, 8u);
  // Two requests of three tokens each: 7 from the first content chunk, 8 and 9 from the second.
  EXPECT_EQ(obs.decode_tokens, 6u);
  EXPECT_EQ(obs.route.prefix_cache_path, "delegated_prompt_cache");
  EXPECT_EQ(route_execution_semantics_label(obs.route), "delegated_backend_runtime");
  EXPECT_GT(obs.llama_cpp_processing_request_events, 0u);
  // The tokens come from the server, so no step may claim that the local runner executed.
  for (const StepTraceEntry& e : obs.steps) EXPECT_FALSE(e.runner_executed);
  const RunResult run = run_result_of(*scenario);
  EXPECT_EQ(run.runtime_block.find("backend_adapter")->find("server_url")->as_string(), server.url() + "/");

  // The cancel shares t_ms 0 with its submit and follows it in the array, so the order inside one
  // time stamp matters: b must be known before it is cancelled, and it ends as Cancelled even
  // though the server's stream would have finished it.
  auto replay = run_in_process(llama_manifest("replay", adapter, R"("events": [
      {"t_ms": 0, "type": "submit", "request_id": "a", "prompt_ref": "p", "output_tokens_target": 8},
      {"t_ms": 0, "type": "submit", "request_id": "b", "prompt_ref": "p", "output_tokens_target": 8},
      {"t_ms": 0, "type": "cancel", "request_id": "b"}])"));
  ASSERT_TRUE(replay.ok()) << replay.error().message;
  EXPECT_TRUE(replay->correctness.passed) << replay->correctness.reason.value_or("");
  ASSERT_EQ(replay->observation.final_requests.size(), 2u);
  EXPECT_EQ(replay->observation.final_requests[0].state, "Finished");
  EXPECT_EQ(replay->observation.final_requests[1].state, "Cancelled");
  EXPECT_EQ(replay->observation.cancelled_request_ids, (std::set<std::uint64_t>{2}));

  auto cli = run_in_process(
      llama_manifest("scenario", R"({"kind": "llama_cpp_cli", "cli_path": "llama-cli", "model_path": "m.gguf"})",
                     R"("shape": {"input_tokens_target": 16, "output_tokens_target": 8, "concurrency": 1})"));
  ASSERT_FALSE(cli.ok());
  EXPECT_EQ(cli.error(), CliError::contract("zo-engine-bench llama.cpp execution does not support CLI adapters; use "
                                            "a server-backed llama.cpp adapter instead"));
}

std::filesystem::path write_manifest(const base::TempDir& dir, const std::string& name, const std::string& text) {
  const std::filesystem::path p = dir.path() / name;
  // The stream is a temporary destroyed at the end of the statement, so the file is flushed and
  // closed before the path is handed to the program.
  std::ofstream(p) << text;
  return p;
}

// A trace's steps without the measured times (every member whose key ends in "_us", at any
// depth: step CPU and runner times and the runner's wall-time route decisions).
void drop_timings(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.items()) drop_timings(e);
  } else if (v.is_object()) {
    // Names are gathered first and erased after the loop, because erasing while iterating over the
    // members could invalidate the iteration. A timed member is dropped whole, without descending
    // into it.
    std::vector<std::string> timed;
    for (auto& [key, member] : v.members()) {
      if (key.ends_with("_us")) {
        timed.push_back(key);
      } else {
        drop_timings(member);
      }
    }
    for (const std::string& key : timed) v.erase(key);
  }
}
Value steps_without_timings(const Value& trace) {
  // Works on a copy, so the caller's trace keeps its timings. `steps` must be present, as the
  // result of find is dereferenced.
  Value steps = *trace.find("steps");
  drop_timings(steps);
  return steps;
}

TEST(BenchManifestProgram, ScenarioAndReplayWriteTheirResultDirectories) {
  base::TempDir tmp("zo-bench-manifest");
  const auto scenario = write_manifest(tmp, "s.json", native_manifest("scenario", "shared_prefix", kSharedScenario));
  const auto out = tmp.path() / "out";
  auto run = run_bench_program({"scenario", "--manifest", scenario.string(), "--output-root", out.string(), "--json"},
                               native_host_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto summary = base::json::parse(run.out);
  ASSERT_TRUE(summary.ok()) << run.out;
  EXPECT_EQ(summary->find("status")->as_string(), "ok");
  const std::filesystem::path dir = summary->find("result_dir")->as_string();
  for (const char* f :
       {"manifest.json", "environment.json", "metrics.json", "routes.json", "trace.json", "summary.md"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
  }
  const Value metrics = read_json_file(dir / "metrics.json");
  EXPECT_TRUE(metrics.find("correctness")->find("passed")->as_bool());
  EXPECT_GT(*metrics.find("metrics")->find("prefix_hit_rate")->as_f64(), 0.0);
  EXPECT_EQ(read_json_file(dir / "manifest.json").find("runtime")->find("mlx_model_artifacts_dir")->as_string(),
            shared_test_pack().string());
  const Value trace = read_json_file(dir / "trace.json");
  EXPECT_EQ(trace.find("schema_version")->as_string(), "zo.engine_bench.trace.v1");
  EXPECT_EQ(trace.find("observation")->find("requests")->size(), 3u);

  // A replay of a recorded run reproduces its step trace; --no-trace leaves only trace.json out.
  const auto replay = write_manifest(tmp, "r.json", native_manifest("replay", "r", kReplayEvents));
  std::vector<Value> traces;
  for (int i = 0; i < 2; ++i) {
    auto r =
        run_bench_program({"replay", "--manifest", replay.string(), "--output-root", out.string()}, native_host_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string marker = "result_dir=";
    const size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Without --json the directory is cut out of plain text, from the end of the marker to the end
    // of the line. For "result_dir=/x/r" and a newline, `at` is 0, the marker is 11 long and the
    // newline is at 15, so 15 - 0 - 11 = 4 characters are taken.
    const std::string rdir = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    traces.push_back(read_json_file(std::filesystem::path(rdir) / "trace.json"));
    EXPECT_EQ(read_json_file(std::filesystem::path(rdir) / "metrics.json").find("replay_status")->as_string(), "pass");
  }
  // The two runs are separate program launches, so equal steps show that, apart from the measured
  // times, the step trace does not vary with the process.
  EXPECT_EQ(steps_without_timings(traces[0]), steps_without_timings(traces[1]));
  auto quiet = run_bench_program(
      {"replay", "--manifest", replay.string(), "--output-root", out.string(), "--json", "--no-trace"},
      native_host_env());
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  // The parsed document is a temporary that lasts until the end of this statement, so the path has
  // to be taken from it in the same expression.
  const std::filesystem::path qdir = base::json::parse(quiet.out)->find("result_dir")->as_string();
  EXPECT_FALSE(std::filesystem::exists(qdir / "trace.json"));
  EXPECT_TRUE(std::filesystem::exists(qdir / "routes.json"));
}

TEST(BenchManifestProgram, BrokenManifestsFailWithTheirTextAndExitCode) {
  base::TempDir tmp("zo-bench-manifest");
  const std::string out = (tmp.path() / "out").string();
  const std::string good = native_manifest("scenario", "s", kSharedScenario);
  const std::string replay = native_manifest("replay", "r", kReplayEvents);
  struct Case {
    std::string command;
    std::string text;  // empty: no file
    int exit_code;
    std::string message;  // the start of standard error; "{path}" stands for the manifest path
    bool contract_dir;    // a contract-failure result directory is written
  };
  // Replaces the first occurrence only. If `from` does not occur, find gives npos and replace
  // throws std::out_of_range, so a row whose edit no longer matches fails loudly instead of
  // running the unedited manifest.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The first nine rows fail before or during loading and validation and expect no result
  // directory; the last five are refused later and do expect one. Some edits keep the JSON valid
  // by moving the old value: `"events": [], "x": [` empties the field and leaves the old array
  // under an unknown key, which the parser accepts. In `{"id": 1}` the digit is the eighth
  // character, hence column 8.
  const Case cases[] = {
      {"scenario", "", 2, "manifest file does not exist: {path}", false},
      {"scenario", "{\"id\": 1}", 2,
       "failed to parse manifest {path} as JSON: invalid type: integer `1`, expected a string at line 1 column 8",
       false},
      {"scenario", with(good, "\"runtime\"", "\"runtimes\""), 2,
       "failed to parse manifest {path} as JSON: missing field `runtime`", false},
      {"scenario",
       with(good, "\"mlx_model_artifacts_dir\": ", "\"mlx_model_artifacts_dir\": \"$ZO_UNSET_X/m\", \"x\": "), 2,
       "manifest path references unset environment variable ZO_UNSET_X", false},
      {"scenario", replay, 2, "manifest class mismatch: expected scenario, got replay", false},
      {"replay", good, 2, "manifest class mismatch: expected replay, got scenario", false},
      {"replay", with(replay, "\"events\": [", "\"events\": [], \"x\": ["), 2,
       "replay manifest events array must not be empty", false},
      {"scenario", with(good, "\"shape\"", "\"no_shape\""), 2, "scenario manifest must contain a shape object", false},
      {"scenario", with(good, "\"concurrency\": 3", "\"concurrency\": 0"), 2,
       "scenario manifest shape.concurrency must be greater than zero", false},
      {"scenario", with(good, "\"output_tokens_target\": 4", "\"output_tokens_target\": 0"), 2,
       "scenario manifest shape.output_tokens_target must be greater than zero", true},
      {"scenario", with(good, "\"support_tier\": \"mlx_preview\"", "\"support_tier\": \"unsupported\""), 2,
       "invalid benchmark runtime backend-resolution contract: unsupported support tier cannot resolve to a runnable "
       "backend",
       true},
      {"scenario", with(good, "\"max_batch_tokens\": 2048", "\"max_batch_tokens\": 2048, \"kv_total_blocks\": 0"), 2,
       "invalid KV config: invalid KV manager config:", true},
      {"replay",
       with(replay, "{\"t_ms\": 2, \"type\": \"cancel\", \"request_id\": \"b\"}",
            "{\"t_ms\": 2, \"type\": \"cancel\"}"),
       2, "cancel event missing request_id", true},
      {"replay", with(replay, "\"t_ms\": 5000", "\"t_ms\": 1"), 2,
       "replay events must be sorted by t_ms: found t_ms=1 after t_ms=2", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path path = tmp.path() / ("m" + std::to_string(n++) + ".json");
    if (!c.text.empty()) std::ofstream(path) << c.text;
    auto r = run_bench_program({c.command, "--manifest", path.string(), "--output-root", out}, native_host_env());
    std::string expected = c.message;
    // Six is the length of "{path}". The real path is filled in late because it depends on the row
    // number.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
    // Comparing the two booleans checks both directions: a directory must be announced when
    // expected and must not be otherwise.
    EXPECT_EQ(r.err.find("artifact_dir=") != std::string::npos, c.contract_dir) << r.err;
    if (c.contract_dir) {
      EXPECT_NE(r.out.find("status=contract_failure"), std::string::npos) << r.out;
    }
  }
  // A flag without its value and an unknown flag are usage errors, with status 1 and not the 2 of
  // a refused manifest.
  auto usage = run_bench_program({"scenario", "--manifest"}, native_host_env());
  EXPECT_EQ(usage.exit_code, 1);
  auto unknown = run_bench_program({"replay", "--bogus"}, native_host_env());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("unknown flag for replay: --bogus")) << unknown.err;
}

}  // namespace
}  // namespace zo::bench
