// The comparison readers and documents built from parsed result files: compare result labels and
// modes, informational diff entries, percent deltas, the regression report with its observations
// of each run, the comparison page, and the matrix comparison's member index, member results,
// report and page.
#include "bench/regression_report.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "bench/compare_command.h"
#include "bench/compare_json.h"
#include "bench/json_io.h"

namespace zo::bench {
namespace {

using base::json::Value;

// Turns a literal into a document and throws the text itself when it does not parse, so a mistyped
// fixture names itself in the failure. Callers can therefore use the result without checking it.
Value rr_parse(const std::string& text) {
  auto v = base::json::parse(text);
  if (!v.ok()) throw std::runtime_error(text);
  return *v;
}

// Metrics shared by the report tests, with a run_id and all four metrics readable. It is built
// during static initialization, so a parse failure here would end the program before any test
// starts.
const Value kMetrics =
    rr_parse(R"({"run_id": "b-run", "metrics": {"ttft_ms": 10, "decode_tok_s": 50, "memory_peak_mb": 100,
                 "prefix_hit_rate": 0.5}})");

// Builds a report with the same metrics on both sides, so no metric error can arise and whatever
// differs between the sides comes from the two environments. A null trusted pointer means no
// trusted baseline; the throw carries the builder's message.
Value report_of(const Value& b_env, const Value& c_env, const Value* trusted = nullptr) {
  auto r = build_regression_json(kMetrics, kMetrics, b_env, c_env, trusted);
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return *r;
}

TEST(BenchCompareHelpers, ResultLabelsAndModes) {
  struct Case {
    const char* tool_mode;
    const char* semantics;
    const char* label;
  };
  // The first two rows show that a llama.cpp tool mode beats the execution semantics, since
  // metal_real_model_forward would otherwise give its own label. The "x" rows leave the choice to
  // the semantics alone. Labels are not always the semantics plus "_compare": both scaffold rows
  // drop a word. The last row pins exact, case-sensitive matching, with the bring-up label as the
  // fallback.
  const Case labels[] = {
      {"llama_cpp_stepwise_runtime", "metal_real_model_forward", "llama_cpp_stepwise_compare"},
      {"llama_cpp_blocking_runtime", "metal_real_model_forward", "llama_cpp_blocking_compare"},
      {"engine_bringup_runtime", "metal_real_model_forward", "metal_real_model_forward_compare"},
      {"mlx_runtime", "metal_numeric_scaffold_only", "metal_numeric_scaffold_compare"},
      {"x", "metal_model_bound_ffn_decode", "metal_model_bound_ffn_decode_compare"},
      {"x", "metal_real_model_tensor_inputs", "metal_real_model_tensor_inputs_compare"},
      {"x", "metal_multilayer_model_incomplete", "metal_multilayer_model_incomplete_compare"},
      {"x", "metal_multilayer_mixed_prefix_attention", "metal_multilayer_mixed_prefix_attention_compare"},
      {"x", "metal_multilayer_native_prefix_attention", "metal_multilayer_native_prefix_attention_compare"},
      {"x", "metal_model_conditioned_numeric_scaffold", "metal_model_conditioned_scaffold_compare"},
      {"x", "none_observed", "engine_bringup_compare"},
      {"LLAMA_CPP_BLOCKING_RUNTIME", "Metal_real_model_forward", "engine_bringup_compare"},
  };
  for (const Case& c : labels) EXPECT_EQ(compare_result_label(c.tool_mode, c.semantics), c.label) << c.tool_mode;

  // A stored result is returned verbatim, even "anything" beside a llama.cpp tool mode. Without
  // one, an unusable tool mode sends the choice to the adapter kind: llama_cpp_server_completion
  // gives stepwise and llama_cpp_cli gives blocking. An empty kind still counts as an adapter and
  // gives blocking, ahead of the semantics next to it. An empty object or an array falls back to
  // the bring-up mode instead of failing.
  const std::pair<const char*, const char*> modes[] = {
      {R"({"summary": {"result": "anything", "tool_mode": "llama_cpp_blocking_runtime"}})", "anything"},
      {R"({"summary": {"tool_mode": "unknown"}, "runtime": {"backend_adapter": {"kind": "llama_cpp_cli"}}})",
       "llama_cpp_blocking_compare"},
      {R"({"summary": {"tool_mode": "unknown"},
           "runtime": {"backend_adapter": {"kind": "llama_cpp_server_completion"}}})",
       "llama_cpp_stepwise_compare"},
      {R"({"summary": {"tool_mode": "unknown"}, "runtime": {"selected_backend": "mlx"}})", "engine_bringup_compare"},
      {R"({"summary": {"tool_mode": "mlx_runtime", "execution_semantics": "metal_real_model_forward"}})",
       "metal_real_model_forward_compare"},
      {R"({"summary": {"tool_mode": 7, "execution_semantics": "metal_real_model_forward"},
           "runtime": {"backend_adapter": {"kind": ""}}})",
       "llama_cpp_blocking_compare"},
      {"{}", "engine_bringup_compare"},
      {"[]", "engine_bringup_compare"},
  };
  for (const auto& [doc, mode] : modes) EXPECT_EQ(explicit_or_inferred_compare_mode(rr_parse(doc)), mode) << doc;
}

TEST(BenchCompareHelpers, InformationalDiffAndPercentDelta) {
  // The two documents hold equal values written differently: 4096 against 4096.0, and the members
  // of "o" in another order. The checks below settle which of these differences counts as a
  // change.
  const Value b = rr_parse(R"({"r": {"n": 4096, "o": {"a": 1, "b": [1, 2]}, "s": "x"}})");
  const Value c = rr_parse(R"({"r": {"n": 4096.0, "o": {"b": [1, 2], "a": 1}, "s": "x"}})");
  // A path found on neither side yields null for both and counts as unchanged, so an absent
  // setting does not show up as a difference.
  EXPECT_EQ(base::json::write(informational_diff_entry(b, c, {"r", "none"})),
            R"({"baseline":null,"candidate":null,"changed":false})");
  // The comparison keeps the written form of numbers: 4096 and 4096.0 are equal in value but are
  // reported as changed, and each side is written back as it stood.
  EXPECT_EQ(base::json::write(informational_diff_entry(b, c, {"r", "n"})),
            R"({"baseline":4096,"candidate":4096.0,"changed":true})");
  // Member order inside an object is ignored, so {"a", "b"} and {"b", "a"} with equal values are
  // unchanged.
  EXPECT_FALSE(informational_diff_entry(b, c, {"r", "o"}).find("changed")->as_bool());
  EXPECT_TRUE(informational_diff_entry(b, rr_parse(R"({"r": {"s": null}})"), {"r", "s"}).find("changed")->as_bool());
  // The path stops at "x", which neither side has, with "y" still to be looked up. That must read
  // as null on both sides, not as an error.
  EXPECT_FALSE(
      informational_diff_entry(rr_parse(R"({"r": {"s": null}})"), c, {"r", "x", "y"}).find("changed")->as_bool());

  struct Case {
    double b, c;
    const char* text;
  };
  // 2^-52 is about 2.2e-16, so a baseline of 1e-17 counts as zero: against 0 the delta is 0.0,
  // against 1e-15 it is null. The baseline 1e-300 is below that limit too, which already calls for
  // null. A negative baseline turns the sign: (-5 - -10) / -10 * 100 = -50.
  const Case deltas[] = {
      {0, 0, "0.0"},      {0, 5, "null"}, {1e-17, 0, "0.0"},       {1e-17, 1e-15, "null"}, {50, 40, "-20.0"},
      {-10, -5, "-50.0"}, {4, 5, "25.0"}, {1e-300, 1e300, "null"}, {10, 10, "0.0"},        {3, 4, "33.33333333333333"},
  };
  // Comparing the written text pins the exact double. For 3 to 4, dividing first and then
  // multiplying by 100 gives 33.33333333333333, while 100.0 / 3 would print 33.333333333333336, so
  // reordering the formula breaks this row.
  for (const Case& d : deltas) EXPECT_EQ(base::json::write(percent_delta(d.b, d.c)), d.text) << d.b << " " << d.c;
}

TEST(BenchRegressionReport, LayoutAndMetricFailures) {
  const Value env = rr_parse(R"({"software": {"tool_mode": "mlx_runtime"}, "runtime": {"selected_backend": "mlx",
      "support_tier": "mlx_preview", "resolution_policy": "mlx_only", "max_batch_tokens": 1024,
      "kv_total_blocks": 64, "flags": {"prefix_cache": true}}, "route": {"prefix_cache_path": "native"}})");
  Value other = env;
  // Only the candidate's copy is altered, and only in how the number is written. The diff expected
  // below still shows 1024 for the baseline, so the copy must be independent of env.
  other.find("runtime")->set("max_batch_tokens", Value::number_from_text("1024.0"));
  // The missing run_id is deliberate: the report must then name this side "candidate". Against
  // kMetrics the deltas are (20 - 10) / 10 = 100%, (40 - 50) / 50 = -20%, 0% for memory and (0 -
  // 0.5) / 0.5 = -100%.
  const Value candidate = rr_parse(R"({"metrics": {"ttft_ms": 20, "decode_tok_s": 40, "memory_peak_mb": 100,
      "prefix_hit_rate": 0}})");
  auto report = build_regression_json(kMetrics, candidate, env, other, nullptr);
  ASSERT_TRUE(report.ok()) << report.error().message;
  // Sorting happens in the writer, so the key order is checked on the written text read back in,
  // not on the report object itself.
  const std::string text = base::json::write(*report, {.sort_keys = true});
  // Keys in ascending order, no trusted_baseline section without a document.
  const Value reread = rr_parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reread.members()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"baseline_run_id", "candidate_run_id", "comparison", "contract", "gates",
                                      "informational_diff", "readiness", "runtime", "schema_version", "summary"}));
  EXPECT_EQ(report->find("baseline_run_id")->as_string(), "b-run");
  EXPECT_EQ(report->find("candidate_run_id")->as_string(), "candidate");
  EXPECT_EQ(base::json::write(*report->find("comparison"), {.sort_keys = true}),
            R"({"decode_tok_s_pct":-20.0,"memory_peak_mb_pct":0.0,"prefix_hit_rate_pct":-100.0,"ttft_ms_pct":100.0})");
  // The gate words do not depend on the numbers: TTFT doubled and decode speed fell by a fifth
  // here, yet performance still reads "inspect" and benchmark_contract "pass".
  EXPECT_EQ(base::json::write(*report->find("gates"), {.sort_keys = true}),
            R"({"benchmark_contract":"pass","correctness":"inspect","determinism":"inspect","performance":"inspect"})");
  // The prefix_cache entry sits beside the other two, although its value is read one level deeper,
  // from runtime.flags. The changed flag on max_batch_tokens comes solely from the 1024.0 spelling
  // set above.
  EXPECT_EQ(base::json::write(*report->find("informational_diff"), {.sort_keys = true}),
            R"({"runtime_tuning":{"kv_total_blocks":{"baseline":64,"candidate":64,"changed":false},)"
            R"("max_batch_tokens":{"baseline":1024,"candidate":1024.0,"changed":true},)"
            R"("prefix_cache":{"baseline":true,"candidate":true,"changed":false}}})");
  EXPECT_EQ(base::json::write(*report->find("runtime"), {.sort_keys = true}),
            R"({"resolution_policy":"mlx_only","selected_backend":"mlx","support_tier":"mlx_preview",)"
            R"("tool_mode":"mlx_runtime"})");
  const Value& summary = *report->find("summary");
  // The total is pinned so that a summary member added or dropped is noticed even when no check
  // below names it. Anyone changing the set of observations has to update this sum, the contract's
  // sum and the bullet count of the page.
  EXPECT_EQ(summary.size(), 41u + 26u);
  // mlx_runtime alone selects no label, and the route reports no execution semantics, so the
  // result is the bring-up fallback.
  EXPECT_EQ(summary.find("result")->as_string(), "engine_bringup_compare");
  EXPECT_TRUE(summary.find("requires_human_review")->as_bool());
  // The route holds prefix_cache_path but not prefix_cache_evidence: the first is copied and the
  // second reads "unknown", so a gap in the environment stays visible in the report.
  EXPECT_EQ(summary.find("prefix_cache_path")->as_string(), "native");
  EXPECT_EQ(summary.find("prefix_cache_evidence")->as_string(), "unknown");
  EXPECT_EQ(summary.find("mlx_metal_readiness")->as_string(), "coverage_gap");
  // With no dispatch counts in the route there is nothing to take a share of, so the share is
  // null. A zero would claim that a share had been measured.
  EXPECT_TRUE(summary.find("mlx_metal_prefix_min_dispatch_share")->is_null());
  EXPECT_EQ(summary.find("mlx_metal_readiness_blockers")->size(), 5u);
  EXPECT_EQ(report->find("readiness")->find("baseline")->size(), 6u);
  const Value& contract = *report->find("contract");
  EXPECT_EQ(contract.size(), 1u + 1 + 1 + 25 + 3 + 26);
  // Three members, because neither environment has a backend_adapter; that fourth member appears
  // only once a side carries one.
  EXPECT_EQ(contract.find("runtime")->size(), 3u);
  // The contract keeps both sides of a fact as a pair, whereas the runtime and summary sections
  // hold a single value for it.
  EXPECT_EQ(base::json::write(*contract.find("tool_mode")), R"({"baseline":"mlx_runtime","candidate":"mlx_runtime"})");

  // A metric that cannot be read ends the report with the reader's message, baseline first.
  struct Case {
    const char* metrics;
    // Chooses the side that receives the bad document; the other side gets kMetrics, so the error
    // can only come from the document under test.
    bool as_baseline;
    const char* message;
  };
  // An explicit null has its own message, while a missing field, a numeric string such as "40", an
  // overflowing 1e999 and a document that is not an object all read as a missing numeric field.
  // The second row also lacks the other three metrics but reports only ttft_ms, because reading
  // stops at the first failure.
  const Case failures[] = {
      {R"({"metrics": {"ttft_ms": null, "decode_tok_s": 1, "memory_peak_mb": 1, "prefix_hit_rate": 1}})", false,
       "metrics artifact field ttft_ms is null (the metric was not measured)"},
      {R"({"metrics": {"ttft_ms": null}})", true,
       "metrics artifact field ttft_ms is null (the metric was not measured)"},
      {R"({"metrics": {"ttft_ms": 1, "decode_tok_s": "40", "memory_peak_mb": 1, "prefix_hit_rate": 1}})", false,
       "metrics artifact missing numeric field decode_tok_s"},
      {R"({"metrics": {"ttft_ms": 1, "decode_tok_s": 1, "prefix_hit_rate": 1}})", true,
       "metrics artifact missing numeric field memory_peak_mb"},
      {R"({"metrics": {"ttft_ms": 1, "decode_tok_s": 1, "memory_peak_mb": 1, "prefix_hit_rate": 1e999}})", false,
       "metrics artifact missing numeric field prefix_hit_rate"},
      {R"([1, 2])", true, "metrics artifact missing numeric field ttft_ms"},
  };
  for (const Case& f : failures) {
    const Value bad = rr_parse(f.metrics);
    auto r = f.as_baseline ? build_regression_json(bad, kMetrics, env, env, nullptr)
                           : build_regression_json(kMetrics, bad, env, env, nullptr);
    ASSERT_FALSE(r.ok()) << f.metrics;
    EXPECT_EQ(r.error(), CliError::contract(f.message));
  }
}

TEST(BenchRegressionReport, ObservationsOfEachRun) {
  // No route at all: every observation at its default; no selected backend: delegated verdict.
  const Value bare = report_of(rr_parse("{}"), rr_parse(R"({"route": null})"));
  const Value& s = *bare.find("summary");
  EXPECT_EQ(s.find("tool_mode")->as_string(), "unknown");
  EXPECT_EQ(s.find("execution_semantics")->as_string(), "none_observed");
  EXPECT_FALSE(s.find("metal_real_model_forward")->as_bool());
  EXPECT_EQ(s.find("mlx_metal_prefix_dispatch_count")->number_text(), "0");
  EXPECT_EQ(s.find("zo_mlx_kv_growth_count")->number_text(), "0");
  EXPECT_EQ(s.find("mlx_metal_readiness")->as_string(), "delegated_runtime");
  // An optional fact that neither run reports is left out altogether, not written as null. Readers
  // of the report must therefore expect find to return nullptr for it.
  EXPECT_EQ(s.find("backend_reported_cached_prompt_tokens"), nullptr);
  EXPECT_EQ(bare.find("contract")->find("backend_reported_cached_prompt_tokens"), nullptr);
  EXPECT_EQ(bare.find("contract")->find("runtime")->find("backend_adapter"), nullptr);
  EXPECT_EQ(bare.find("runtime")->find("backend_adapter"), nullptr);

  // Route keys first, legacy keys under crossover_decisions second; counts capped.
  const Value b_env = rr_parse(R"({"software": {"tool_mode": "llama_cpp_stepwise_runtime"},
      "runtime": {"selected_backend": "mlx", "mlx_model": {}},
      "route": {"metal_real_model_forward": false, "mlx_metal_prefix_dispatch_count": "12",
        "metal_prefix_cpu_reference_dispatch_count": 5000000000, "zo_mlx_kv_growth_count": 3,
        "execution_semantics": "metal_real_model_forward",
        "crossover_decisions": {"metal_dispatch_real_model_forward": 5, "metal_dispatch_prefix_native_dispatch_count": 7,
          "metal_dispatch_complete_model_forward_supported": 0,
          "metal_dispatch_runtime_complete_model_forward_supported": 2, "zo_mlx_kv_paged_cow_copies": 9}}})");
  // The candidate states no execution semantics, but its legacy forward counter of 5 is enough for
  // the report to give metal_real_model_forward. Its numeric tool_mode reads as "unknown".
  const Value c_env = rr_parse(R"({"software": {"tool_mode": 3}, "runtime": {"selected_backend": "mlx",
      "backend_adapter": {"kind": "x"}}, "route": {"zo_mlx_kv_growth_count": 4,
      "backend_reported_cached_prompt_tokens": null,
      "crossover_decisions": {"metal_dispatch_real_model_forward": 5}}})");
  const Value r = report_of(b_env, c_env);
  const Value& sum = *r.find("summary");
  const Value& con = *r.find("contract");
  // The summary describes the baseline: the label follows its stepwise tool mode, while the
  // candidate's is unknown. In the same way the growth count below is 3 in the summary and 3
  // against 4 in the contract.
  EXPECT_EQ(sum.find("result")->as_string(), "llama_cpp_stepwise_compare");
  EXPECT_FALSE(sum.find("metal_real_model_forward")->as_bool());
  EXPECT_TRUE(sum.find("metal_complete_model_forward_supported")->as_bool());
  EXPECT_EQ(sum.find("mlx_metal_prefix_dispatch_count")->number_text(), "7");
  EXPECT_EQ(sum.find("metal_prefix_cpu_reference_dispatch_count")->number_text(), "4294967295");
  EXPECT_EQ(sum.find("zo_mlx_kv_paged_cow_copies")->number_text(), "9");
  EXPECT_EQ(base::json::write(*con.find("metal_real_model_forward")), R"({"baseline":false,"candidate":true})");
  EXPECT_EQ(base::json::write(*con.find("zo_mlx_kv_growth_count")), R"({"baseline":3,"candidate":4})");
  EXPECT_EQ(sum.find("zo_mlx_kv_growth_count")->number_text(), "3");
  EXPECT_EQ(base::json::write(*con.find("tool_mode")),
            R"({"baseline":"llama_cpp_stepwise_runtime","candidate":"unknown"})");
  EXPECT_EQ(base::json::write(*con.find("execution_semantics")),
            R"({"baseline":"metal_real_model_forward","candidate":"metal_real_model_forward"})");
  // One side with an adapter is enough for the pair to appear; the side without one is written as
  // null.
  EXPECT_EQ(base::json::write(*con.find("runtime")->find("backend_adapter")),
            R"({"baseline":null,"candidate":{"kind":"x"}})");
  // The candidate has this key with a null value. Its mere presence puts the pair into the
  // contract, but the summary stays without it because the baseline lacks the key.
  EXPECT_EQ(sum.find("backend_reported_cached_prompt_tokens"), nullptr);
  EXPECT_EQ(base::json::write(*con.find("backend_reported_cached_prompt_tokens")),
            R"({"baseline":null,"candidate":null})");
  // The baseline selects mlx and is still judged delegated_runtime, so the selected backend alone
  // does not settle the verdict.
  EXPECT_EQ(r.find("readiness")->find("baseline")->find("status")->as_string(), "delegated_runtime");

  // A trusted baseline adds its identity; missing members read null / "unknown".
  const Value trusted = rr_parse(R"({"name": "release", "slug": 5})");
  // The numeric slug is copied unchanged, a missing creation time becomes null and the missing
  // source texts become "unknown".
  const Value with = report_of(b_env, c_env, &trusted);
  EXPECT_EQ(base::json::write(*with.find("trusted_baseline"), {.sort_keys = true}),
            R"({"created_at_unix_s":null,"name":"release","slug":5,"source_result_dir":"unknown",)"
            R"("source_run_id":"unknown"})");
  // The pointer decides whether the section exists, not the content: a document that is not an
  // object still produces it, filled with placeholders.
  const Value not_object = rr_parse("[]");
  EXPECT_EQ(report_of(b_env, c_env, &not_object).find("trusted_baseline")->find("name")->as_string(), "unknown");
}

TEST(BenchComparePage, PlaceholdersSharesDeltasAndNotes) {
  // Three empty documents must still give a full page. The tool mode placeholder here is
  // engine_bringup_runtime, while a report built from an empty environment says "unknown".
  const std::string empty = build_compare_summary_markdown(rr_parse("{}"), rr_parse("{}"), rr_parse("{}"), nullptr);
  EXPECT_TRUE(
      empty.starts_with("# Benchmark Compare\n\n- baseline: `baseline`\n- candidate: `candidate`\n"
                        "- mode: `engine_bringup_compare`\n- tool_mode: `engine_bringup_runtime`\n"
                        "- selected_backend: `unknown`\n- support_tier: `unknown`\n"
                        "- resolution_policy: `unknown`\n- backend_adapter: `none`\n"
                        "- execution_semantics: `unknown`\n- baseline_mlx_metal_readiness: `unknown`\n"
                        "- baseline_mlx_metal_hot_path_cpu_fallback_free: `false`\n"
                        "- baseline_mlx_metal_batched_direct_decode_logits_ready: `false`\n"
                        "- baseline_prefix_min_mlx_metal_dispatch_share: `n/a`\n"
                        "- baseline_direct_decode_min_mlx_metal_dispatch_share: `n/a`\n"
                        "- baseline_mlx_metal_readiness_blockers: `[]`\n"
                        "- candidate_mlx_metal_readiness: `unknown`\n"))
      << empty;
  EXPECT_NE(empty.find("- metal_numeric_scaffold_only: `false`\n- metal_complete_model_forward_supported: `false`\n"),
            std::string::npos);
  EXPECT_NE(empty.find("- mlx_metal_rms_norm_unsupported_binding_count: `0`\n"
                       "- baseline_zo_mlx_kv_request_snapshots: `0`\n- candidate_zo_mlx_kv_request_snapshots: `0`\n"),
            std::string::npos);
  EXPECT_TRUE(empty.ends_with(
      "- candidate_zo_mlx_kv_paged_attention_fallbacks: `0`\n- prefix_cache_path: `unknown`\n"
      "- prefix_cache_evidence: `unknown`\n- prefix_reuse_provenance: `unknown`\n"
      "- backend_reported_cached_prompt_tokens: `none`\n\n| Metric | Delta % |\n| --- | ---: |\n| TTFT | 0.00 |\n"
      "| Decode tok/s | 0.00 |\n| Memory peak MB | 0.00 |\n| Prefix hit rate | 0.00 |\n\nThis comparison reflects "
      "the current engine bring-up benchmark path and still requires human review before performance conclusions "
      "are used for release decisions.\n"))
      << empty;
  // A bullet is counted at each line break followed by "- ", which leaves out table rows because
  // they begin with a bar. The terms add up to 102: the nine opening lines, six readiness lines
  // for each side, 25 single observations, 52 paired counter lines and the four closing ones. A
  // trusted baseline would add one more.
  size_t bullets = 0;
  for (size_t at = empty.find("\n- "); at != std::string::npos; at = empty.find("\n- ", at + 1)) ++bullets;
  EXPECT_EQ(bullets, 9u + 12 + 25 + 52 + 3 + 1);

  // Each value tests one reading rule. A count written 3.0 is not an integer and prints 0. The
  // contract pair 2 and 8 beats the summary's 6, while logical tokens exist only in the summary,
  // so the baseline shows 1 and the candidate 0. Shares become percentages, 0.5 giving 50.00%, and
  // null gives n/a. A null or textual delta prints 0.00, so only the JSON report tells an
  // undefined delta from no change.
  const Value report = rr_parse(R"({
      "summary": {"tool_mode": "mlx_runtime", "execution_semantics": "metal_numeric_scaffold_only",
        "mlx_metal_prefix_dispatch_count": 3.0, "metal_prefix_cpu_reference_dispatch_count": 4,
        "metal_real_model_forward": true, "zo_mlx_kv_growth_count": 6, "zo_mlx_kv_logical_tokens": 1,
        "backend_reported_cached_prompt_tokens": 12},
      "runtime": {"backend_adapter": {"z": 1, "a": "b"}},
      "readiness": {"baseline": {"prefix_min_mlx_metal_dispatch_share": 0.5,
                                 "direct_decode_min_mlx_metal_dispatch_share": 1, "blockers": ["x"]},
                    "candidate": {"prefix_min_mlx_metal_dispatch_share": null, "status": "ready"}},
      "contract": {"zo_mlx_kv_growth_count": {"baseline": 2, "candidate": 8}},
      "comparison": {"ttft_ms_pct": null, "decode_tok_s_pct": "7", "memory_peak_mb_pct": 7,
                     "prefix_hit_rate_pct": -12.345}})");
  const Value trusted = rr_parse(R"({"name": "nightly"})");
  const Value b_metrics = rr_parse(R"({"run_id": "run-1"})");
  // The candidate's run_id is a number, not a text, so the page prints the placeholder `candidate`
  // for it.
  const std::string page = build_compare_summary_markdown(b_metrics, rr_parse(R"({"run_id": 2})"), report, &trusted);
  // Most fragments span several lines, so they pin the order of neighbouring bullets as well as
  // their values. The adapter is printed as JSON with sorted keys, "a" before "z", although the
  // report lists "z" first.
  for (const char* line : {
           "- baseline: `run-1`\n- trusted_baseline: `nightly`\n- candidate: `candidate`\n"
           "- mode: `metal_numeric_scaffold_compare`\n- tool_mode: `mlx_runtime`\n",
           "- backend_adapter: `{\"a\":\"b\",\"z\":1}`\n",
           "- baseline_prefix_min_mlx_metal_dispatch_share: `50.00%`\n"
           "- baseline_direct_decode_min_mlx_metal_dispatch_share: `100.00%`\n"
           "- baseline_mlx_metal_readiness_blockers: `[\"x\"]`\n- candidate_mlx_metal_readiness: `ready`\n",
           "- candidate_prefix_min_mlx_metal_dispatch_share: `n/a`\n",
           "- mlx_metal_prefix_dispatch_count: `0`\n- metal_prefix_cpu_reference_dispatch_count: `4`\n",
           "- metal_real_model_forward: `true`\n",
           "- baseline_zo_mlx_kv_logical_tokens: `1`\n- candidate_zo_mlx_kv_logical_tokens: `0`\n",
           "- baseline_zo_mlx_kv_growth_count: `2`\n- candidate_zo_mlx_kv_growth_count: `8`\n",
           "- backend_reported_cached_prompt_tokens: `12`\n",
           "| TTFT | 0.00 |\n| Decode tok/s | 0.00 |\n| Memory peak MB | 7.00 |\n| Prefix hit rate | -12.35 |\n\n"
           "This comparison reflects Metal numeric scaffold bring-up runs.",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n---\n" << page;
  }
  // A trusted baseline whose name is not a text gets no bullet at all: the candidate line must
  // follow the baseline line directly.
  const Value unnamed = rr_parse(R"({"name": 4})");
  EXPECT_NE(build_compare_summary_markdown(b_metrics, b_metrics, report, &unnamed)
                .find("- baseline: `run-1`\n- candidate: `run-1`\n"),
            std::string::npos);

  // Closing notes: a blocking llama.cpp tool mode wins over any execution semantics.
  const std::pair<const char*, const char*> notes[] = {
      {R"({"summary": {"tool_mode": "llama_cpp_blocking_runtime", "execution_semantics": "metal_real_model_forward"}})",
       "\n\nThis comparison reflects the current llama.cpp llama.cpp benchmark path."},
      {R"({"summary": {"tool_mode": "llama_cpp_stepwise_runtime"}})",
       "over the stepwise `llama.cpp /completion` adapter."},
      {R"({"summary": {"execution_semantics": "metal_real_model_forward"}})",
       "\n\nThis comparison reflects Metal runs that explicitly marked real model forward execution."},
      {R"({"summary": {"execution_semantics": "metal_model_conditioned_numeric_scaffold"}})",
       "with model-conditioned staged inputs"},
      {R"({"summary": {"execution_semantics": "metal_multilayer_mixed_prefix_attention"}})",
       "still fell back to CPU reference."},
  };
  for (const auto& [doc, note] : notes) {
    const std::string p = build_compare_summary_markdown(b_metrics, b_metrics, rr_parse(doc), nullptr);
    EXPECT_NE(p.find(note), std::string::npos) << doc;
    // Whichever note is chosen, the page ends with one full sentence and a line break. The matrix
    // page, by contrast, ends without a line break.
    EXPECT_TRUE(p.ends_with(".\n"));
  }
}

TEST(BenchMatrixCompare, MemberIndexAndMemberResults) {
  // A members value that is not an array is refused like a missing one. One bad member refuses the
  // whole document even after a valid one, and a repeated id is refused by name, since the index
  // can hold only one member per id.
  const std::pair<const char*, const char*> refusals[] = {
      {"{}", "matrix result missing members array"},
      {R"({"members": {}})", "matrix result missing members array"},
      {R"({"members": [{"manifest_id": "a"}, {"label": "x"}]})", "matrix result member missing manifest_id"},
      {R"({"members": [{"manifest_id": 3}]})", "matrix result member missing manifest_id"},
      {R"({"members": [{"manifest_id": "a"}, {"manifest_id": "a"}]})",
       "matrix result contains duplicate manifest_id=a"},
  };
  for (const auto& [doc, message] : refusals) {
    EXPECT_EQ(matrix_members_by_manifest_id(rr_parse(doc)).error(), CliError::contract(message)) << doc;
  }
  auto index = matrix_members_by_manifest_id(rr_parse(R"({"members": [{"manifest_id": "b"}, {"manifest_id": "a"}]})"));
  ASSERT_TRUE(index.ok());
  // The document lists b before a, so finding a first shows that the index is ordered by id and
  // not by position.
  EXPECT_EQ(index->begin()->first, "a");
  // An empty array is a valid matrix with no members, unlike a missing one.
  EXPECT_TRUE(matrix_members_by_manifest_id(rr_parse(R"({"members": []})"))->empty());

  // The summary has no support_tier or resolution_policy, so both must come out as "unknown". The
  // integer -3 must still be accepted as a delta and read as -3.0.
  const Value report = rr_parse(R"({"summary": {"result": "engine_bringup_compare", "tool_mode": "mlx_runtime",
      "execution_semantics": "none_observed", "selected_backend": "mlx"},
      "comparison": {"ttft_ms_pct": 12.5, "decode_tok_s_pct": -3, "memory_peak_mb_pct": 0.0,
                     "prefix_hit_rate_pct": 0.0}})");
  auto m = build_matrix_compare_member_result(rr_parse("{}"), "a/b", "/x/cmp", report);
  ASSERT_TRUE(m.ok()) << m.error().message;
  // A member without a label takes its manifest id as label; the "L" case below shows that a given
  // label wins.
  EXPECT_EQ(m->label, "a/b");
  EXPECT_EQ(m->compare_mode, "engine_bringup_compare");
  EXPECT_EQ(m->support_tier, "unknown");
  EXPECT_EQ(m->decode_tok_s_pct, -3.0);
  EXPECT_EQ(build_matrix_compare_member_result(rr_parse(R"({"label": "L"})"), "a", "/x", report)->label, "L");
  Value null_delta = report;
  // Here a null delta is refused, while the comparison page prints it as 0.00. Such a null arises
  // whenever percent_delta has a zero baseline and a nonzero candidate, for example 0 to 5, and
  // the error names both the member and the field.
  null_delta.find("comparison")->set("memory_peak_mb_pct", Value());
  EXPECT_EQ(build_matrix_compare_member_result(rr_parse("{}"), "a", "/x", null_delta).error(),
            CliError::contract("matrix compare member a missing memory_peak_mb_pct"));
  // The summary is missing as well, but its texts have placeholders; only the deltas are required,
  // and ttft_ms_pct is the first one looked for.
  EXPECT_EQ(build_matrix_compare_member_result(rr_parse("{}"), "a", "/x", rr_parse("{}")).error(),
            CliError::contract("matrix compare member a missing ttft_ms_pct"));

  // The roll-up: run ids copied as they are into the report, shown as texts only on the page.
  const Value b_matrix = rr_parse(R"({"run_id": 42})");
  const Value c_matrix = rr_parse(R"({"run_id": "c-run"})");
  const Value doc = build_matrix_regression_json("mx", "/b", "/c", b_matrix, c_matrix, {*m});
  EXPECT_EQ(
      base::json::write(doc, {.sort_keys = true}),
      R"({"baseline_dir":"/b","baseline_matrix_run_id":42,"candidate_dir":"/c","candidate_matrix_run_id":"c-run",)"
      R"("id":"mx","members":[{"compare_mode":"engine_bringup_compare","compare_result_dir":"/x/cmp",)"
      R"("comparison":{"decode_tok_s_pct":-3.0,"memory_peak_mb_pct":0.0,"prefix_hit_rate_pct":0.0,)"
      R"("ttft_ms_pct":12.5},"execution_semantics":"none_observed","label":"a/b","manifest_id":"a/b",)"
      R"("resolution_policy":"unknown","selected_backend":"mlx","support_tier":"unknown",)"
      R"("tool_mode":"mlx_runtime"}],"schema_version":"zo.engine_bench.matrix_regression.v1",)"
      R"("summary":{"member_count":1,"requires_human_review":true}})");
  // The numeric run id 42 is kept in the report above, but the page accepts only texts and prints
  // the placeholder `baseline` instead.
  EXPECT_EQ(
      build_matrix_compare_summary_markdown("mx", b_matrix, c_matrix, {*m}),
      "# Benchmark Matrix Compare\n\n- id: `mx`\n- baseline_matrix_run_id: `baseline`\n"
      "- candidate_matrix_run_id: `c-run`\n- member_count: `1`\n\n"
      "| Label | Mode | TTFT % | Decode tok/s % | Memory peak MB % | Prefix hit rate % |\n"
      "| --- | --- | ---: | ---: | ---: | ---: |\n| a/b | engine_bringup_compare | 12.50 | -3.00 | 0.00 | 0.00 |\n"
      "compare_result_dir: `/x/cmp`\n\nThis summary is the frozen matrix regression roll-up. Read per-member "
      "compare artifacts before drawing performance conclusions.");
  // An array and an empty object both lack a run id, so each side gets its own placeholder. With
  // no members the report still holds a members array, which is empty.
  const Value none = build_matrix_regression_json("mx", "/b", "/c", rr_parse("[]"), rr_parse("{}"), {});
  EXPECT_EQ(none.find("baseline_matrix_run_id")->as_string(), "baseline");
  EXPECT_EQ(none.find("candidate_matrix_run_id")->as_string(), "candidate");
  EXPECT_EQ(none.find("members")->size(), 0u);
  // Without members the table keeps its header rows, and a blank line still separates it from the
  // closing note.
  EXPECT_TRUE(build_matrix_compare_summary_markdown("mx", b_matrix, c_matrix, {})
                  .ends_with("| --- | --- | ---: | ---: | ---: | ---: |\n\nThis summary is the frozen matrix "
                             "regression roll-up. Read per-member compare artifacts before drawing performance "
                             "conclusions."));
}

}  // namespace
}  // namespace zo::bench
