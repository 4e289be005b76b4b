// Trusted baselines: the slug rule, the document and its Markdown page, the JSON helpers they
// read with, and publication by the program from a real scenario run.
#include "bench/baseline_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"
#include "bench/json_io.h"
#include "bench/recorded_route_readiness.h"

namespace zo::bench {
namespace {

using base::json::Value;
using testing::native_host_env;
using testing::run_bench_program;
using testing::shared_test_pack;

// Throws with the offending text as the exception's message, so a malformed fixture names itself
// instead of being dereferenced as a failed result.
Value baseline_parse(const std::string& text) {
  auto v = base::json::parse(text);
  if (!v.ok()) throw std::runtime_error(text);
  return *v;
}

// The rule works byte by byte after trimming and does not merge runs of dashes, so different names
// can share a slug.
TEST(BenchBaseline, SlugRule) {
  // In the first case the space, slash and space between "4B" and "M4" each turn into a dash,
  // which gives three in a row. Underscores are kept even at the ends, so "___" survives while
  // "..." becomes dashes and is stripped to nothing. The last literal is split in two because a
  // hex escape takes as many hex digits as follow it, and the "be" of "ber" would be read as part
  // of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"  Qwen3 4B / M4 Max  ", "Qwen3-4B---M4-Max"},
      {"-release-v1.2-", "release-v1-2"},
      {"a__b", "a__b"},
      {"___", "___"},
      {"-", ""},
      {"...", ""},
      {"\xe4\xb8\xad\xe6\x96\x87", ""},
      {" ", ""},
      {"\xc3\xbc"
       "ber",
       "ber"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(baseline_slug(name), slug) << name;
}

TEST(BenchBaseline, JsonHelpers) {
  // The two documents differ in one respect per key: a different boolean, an equal string, 1.0
  // against 1, null on both sides, and a string against a number.
  const Value a =
      baseline_parse(R"({"runtime": {"deterministic": true, "b": "mlx", "n": 1.0, "x": null}, "s": "str"})");
  const Value b = baseline_parse(R"({"runtime": {"deterministic": false, "b": "mlx", "n": 1, "x": null}, "s": 3})");
  EXPECT_EQ(validate_matching_json_field(a, b, {"runtime", "deterministic"}).error().message,
            "benchmark contract mismatch for runtime.deterministic: baseline=true, candidate=false");
  EXPECT_TRUE(validate_matching_json_field(a, b, {"runtime", "b"}).ok());
  // 1.0 and 1 do not match: the comparison is between JSON values as they were read, not between
  // quantities.
  EXPECT_FALSE(validate_matching_json_field(a, b, {"runtime", "n"}).ok());
  // The walk already fails at "host", yet the message carries the whole requested path. The next
  // check steps into a string value, which counts as a missing field too.
  EXPECT_EQ(validate_matching_json_field(a, b, {"runtime", "host", "os"}).error().message,
            "baseline missing runtime.host.os");
  EXPECT_EQ(validate_matching_json_field(a, b, {"s", "x"}).error().message, "baseline missing s.x");
  // Null on both sides is a match, and so is a key absent from both. Null on one side and absence
  // on the other is a mismatch, as the third check shows: an explicit null counts as present.
  EXPECT_TRUE(validate_matching_optional_json_field(a, b, {"runtime", "x"}).ok());
  EXPECT_TRUE(validate_matching_optional_json_field(a, b, {"nope"}).ok());
  EXPECT_EQ(validate_matching_optional_json_field(a, baseline_parse("{}"), {"runtime", "x"}).error().message,
            "candidate missing runtime.x");
  EXPECT_EQ(nested_string(b, {"s"}).error().message, "missing string field s");
  EXPECT_EQ(json_value_label(Value("mlx")), "\"mlx\"");

  // A null metric has its own message, because a metric that was recorded as not measured is a
  // different case from a field that is absent or of the wrong type.
  EXPECT_EQ(metric_number(baseline_parse(R"({"metrics": {"ttft_ms": null}})"), "ttft_ms").error().message,
            "metrics artifact field ttft_ms is null (the metric was not measured)");
  // 1e999 is beyond the range of a double. The document still parses, and the refusal comes from
  // metric_number, with the same message as for a string or an absent field.
  for (const char* doc : {R"({"metrics": {"ttft_ms": "12"}})", "{}", R"({"metrics": {"ttft_ms": 1e999}})"}) {
    EXPECT_EQ(metric_number(baseline_parse(doc), "ttft_ms").error().message,
              "metrics artifact missing numeric field ttft_ms");
  }
  // Zero is a valid measurement and must not be taken for a missing one.
  EXPECT_EQ(*metric_number(baseline_parse(R"({"metrics": {"ttft_ms": 0}})"), "ttft_ms"), 0.0);
  // The explicit tool_mode is the number 7, so it is ignored and the mode is inferred. Both the
  // runner and the adapter kind are there to infer from; the runner decides, and the fallback "x"
  // is not used.
  EXPECT_EQ(explicit_or_inferred_tool_mode(
                baseline_parse(R"({"summary": {"tool_mode": 7}, "runtime": {"mlx_runtime": {"runner": "metal_bringup"},
                          "backend_adapter": {"kind": "llama_cpp_server_completion"}}})"),
                {"summary", "tool_mode"}, "x"),
            "engine_bringup_runtime");
  // A selected backend alone is not enough to infer a mode, so the caller's fallback comes back.
  EXPECT_EQ(explicit_or_inferred_tool_mode(baseline_parse(R"({"runtime": {"selected_backend": "mlx"}})"),
                                           {"software", "tool_mode"}, "unknown"),
            "unknown");

  // A file must hold exactly one JSON document: a second one after it is a parse failure, while
  // trailing line feeds are accepted.
  base::TempDir tmp("zo-json-io");
  std::ofstream(tmp.path() / "two.json") << "{} {}";
  std::ofstream(tmp.path() / "empty.json") << "";
  std::ofstream(tmp.path() / "ok.json") << "{\"a\": 1}\n\n";
  EXPECT_TRUE(load_json_value(tmp.path() / "two.json").error().message.starts_with("failed to parse "));
  // An empty file exists but has bad content, hence Contract (exit status 2). A file that cannot
  // be read is Runtime (exit status 1).
  EXPECT_EQ(load_json_value(tmp.path() / "empty.json").error().kind, CliErrorKind::Contract);
  EXPECT_TRUE(load_json_value(tmp.path() / "ok.json").ok());
  EXPECT_EQ(load_json_value(tmp.path() / "none.json").error().kind, CliErrorKind::Runtime);
  // The optional loader treats a directory bearing the file's name as an absent file: the call
  // succeeds and holds no value.
  std::filesystem::create_directories(tmp.path() / "dir.json");
  auto dir = load_optional_json_value(tmp.path() / "dir.json");
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir->has_value());
}

// The expected labels are spelled out as literals, so changing a label fails here even when the
// code that writes and the code that reads it change together.
TEST(BenchBaseline, EnumLabelsAreTheReportTexts) {
  using sdk::ResolutionPolicy;
  using sdk::SelectedBackend;
  using sdk::SupportTier;
  const std::pair<SupportTier, const char*> tiers[] = {{SupportTier::MlxCertified, "mlx_certified"},
                                                       {SupportTier::MlxPreview, "mlx_preview"},
                                                       {SupportTier::MlxLmDelegated, "mlx_lm_delegated"},
                                                       {SupportTier::LlamaCpp, "llama_cpp"},
                                                       {SupportTier::Unsupported, "unsupported"}};
  for (const auto& [v, label] : tiers) EXPECT_EQ(json_string_label(v), label);
  // "mlx_lm_delegated" and "llama_cpp" are labels of SupportTier as well, so a label identifies a
  // value only together with the field it stands in.
  const std::pair<SelectedBackend, const char*> backends[] = {{SelectedBackend::Mlx, "mlx"},
                                                              {SelectedBackend::MlxLmDelegated, "mlx_lm_delegated"},
                                                              {SelectedBackend::LlamaCpp, "llama_cpp"}};
  for (const auto& [v, label] : backends) EXPECT_EQ(json_string_label(v), label);
  const std::pair<ResolutionPolicy, const char*> policies[] = {
      {ResolutionPolicy::MlxOnly, "mlx_only"},
      {ResolutionPolicy::PreferMlx, "prefer_mlx"},
      {ResolutionPolicy::AllowMlxLmDelegated, "allow_mlx_lm_delegated"},
      {ResolutionPolicy::AllowLlamaCpp, "allow_llama_cpp"}};
  for (const auto& [v, label] : policies) EXPECT_EQ(json_string_label(v), label);
}

// An explicit execution_semantics string wins, even one the code does not know. Without it, the
// label is derived from the route's flags and counters, and "none_observed" is the answer when
// nothing matches.
TEST(BenchBaseline, ExecutionSemanticsFromEnvironment) {
  struct Case {
    std::string environment;
    std::string label;
  };
  // The table pairs near misses. A numeric execution_semantics is skipped, so the forward flag
  // decides. Prefix attention with 3 native and 1 reference dispatches is "mixed" at two layers,
  // but a single layer yields nothing. A direct layer count of 0 hides the nested 40. The 7
  // delegated cached tokens count only inside crossover_decisions, not directly on the route.
  const Case cases[] = {
      {"{}", "none_observed"},
      {R"({"route": [1]})", "none_observed"},
      {R"({"route": {"execution_semantics": "custom", "metal_real_model_forward": true}})", "custom"},
      {R"({"route": {"execution_semantics": 3, "metal_real_model_forward": true, "metal_model_layer_count": 40}})",
       "metal_real_model_forward"},
      {R"({"route": {"metal_model_layer_count": 2, "mlx_metal_prefix_layers_attention": true,
          "metal_prefix_layers_cpu_reference": false, "mlx_metal_prefix_dispatch_count": 3,
          "metal_prefix_cpu_reference_dispatch_count": 1}})",
       "metal_multilayer_mixed_prefix_attention"},
      {R"({"route": {"metal_model_layer_count": 1, "mlx_metal_prefix_layers_attention": true}})", "none_observed"},
      {R"({"route": {"metal_model_layer_count": 0, "crossover_decisions": {"metal_dispatch_model_layer_count": 40}}})",
       "none_observed"},
      {R"({"route": {"crossover_decisions": {"metal_dispatch_runtime_real_model_tensor_inputs": 1}}})",
       "metal_real_model_tensor_inputs"},
      {R"({"route": {"prefix_cache_path": "delegated_prompt_cache"}})", "delegated_backend_runtime"},
      {R"({"route": {"delegated_cached_tokens": 7}})", "none_observed"},
      {R"({"route": {"crossover_decisions": {"delegated_cached_tokens": 7}}})", "delegated_backend_runtime"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route_execution_semantics_from_environment_json(baseline_parse(c.environment)), c.label);
  // A direct number wins even when it is 0, so the nested 9 is not consulted. In the next check
  // the direct value is a string, which does not count as a number, and the nested 9 is used.
  EXPECT_EQ(route_counter_from_json(baseline_parse(R"({"n": 0, "crossover_decisions": {"n": 9}})"), "n"), 0u);
  EXPECT_EQ(route_counter_from_json(baseline_parse(R"({"n": "9", "crossover_decisions": {"n": 9}})"), "n"), 9u);
}

TEST(BenchBaseline, DocumentAndPage) {
  // The route holds deliberate conflicts: a direct false against a nested counter of 5, a counter
  // too large for 32 bits, and a checksum of the wrong type. The checks below show which reading
  // wins.
  const Value environment =
      baseline_parse(R"({"route": {"metal_real_model_forward": false, "mlx_metal_prefix_dispatch_count":
      5000000000, "metal_direct_decode_checksum_lo": "x", "crossover_decisions": {"metal_dispatch_real_model_forward": 5,
      "metal_dispatch_runtime_complete_model_forward_supported": 1}}, "runtime": {"selected_backend": "mlx",
      "backend_adapter": null}})");
  const Value metrics = baseline_parse(R"({"run_id": "r1", "metrics": {"ttft_ms": null, "decode_tok_s": 10,
      "memory_peak_mb": 1024, "prefix_hit_rate": 0.5}})");
  // The slug is passed in ready-made and the name is stored as given, so the document keeps the
  // spaces that the slug has lost.
  auto doc = build_trusted_baseline_json(
      "  n  ", "n", "/src", baseline_parse(R"({"id": "m", "model": {"family": "f"}})"), environment, metrics);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  const Value& route = *doc->find("route");
  // The direct false beats the nested counter of 5. The next flag has no direct value, so its
  // nested counter of 1 is turned into true, although the nested key has a longer name.
  EXPECT_FALSE(route.find("metal_real_model_forward")->as_bool());
  EXPECT_TRUE(route.find("metal_complete_model_forward_supported")->as_bool());
  // 5000000000 is held at the largest 32-bit value, 4294967295. Wrapping round would have given
  // 705032704, a believable but false count.
  EXPECT_EQ(route.find("mlx_metal_prefix_dispatch_count")->as_u64(), 4294967295u);
  // The checksum is copied through without a type check, so a string stays a string.
  EXPECT_EQ(route.find("metal_direct_decode_checksum_lo")->as_string(), "x");
  // Facts the environment does not record become the text "unknown", so the document keeps its
  // full set of keys.
  EXPECT_EQ(doc->find("machine")->find("device")->as_string(), "unknown");
  EXPECT_EQ(doc->find("software")->find("tool_mode")->as_string(), "unknown");
  EXPECT_TRUE(doc->find("runtime")->find("backend_adapter")->is_null());
  EXPECT_EQ(doc->find("name")->as_string(), "  n  ");
  EXPECT_EQ(doc->find("source_run_id")->as_string(), "r1");
  EXPECT_EQ(doc->find("manifest")->find("class")->as_string(), "unknown");
  // The null is kept in the document, where a reader can tell it from a measured zero. The page
  // below prints the same metric as 0.00.
  EXPECT_TRUE(doc->find("metrics")->find("ttft_ms")->is_null());
  // The 20 characters cover the opening brace and the first quoted key and stop before its value.
  // With sorted keys, created_at_unix_s comes first.
  EXPECT_EQ(base::json::write(*doc, {.sort_keys = true}).substr(0, 20), "{\"created_at_unix_s\"");

  const std::string md = build_trusted_baseline_summary_markdown(*doc);
  EXPECT_NE(md.find("- name: `  n  `\n"), std::string::npos);
  EXPECT_NE(md.find("- backend_adapter: `null`\n"), std::string::npos);
  EXPECT_NE(md.find("- ttft_ms: `0.00`\n- decode_tok_s: `10.00`\n- memory_peak_mb: `1024.00`\n"
                    "- prefix_hit_rate: `0.50`\n"),
            std::string::npos)
      << md;

  // The same null that ttft_ms may hold is refused for decode_tok_s. The manifest is an empty
  // value here and does not stop the build from reaching the metrics.
  auto bad = build_trusted_baseline_json("n", "n", "/s", {}, environment,
                                         baseline_parse(R"({"metrics": {"ttft_ms": 1, "decode_tok_s": null}})"));
  EXPECT_EQ(bad.error().message, "metrics artifact field decode_tok_s is null (the metric was not measured)");
  // Unlike metric_number, the builder separates a wrong type from an absent field and quotes the
  // offending value as JSON.
  auto text =
      build_trusted_baseline_json("n", "n", "/s", {}, environment, baseline_parse(R"({"metrics": {"ttft_ms": "1"}})"));
  EXPECT_EQ(text.error().message, "metrics artifact field ttft_ms is not numeric: \"1\"");

  // The page builder has no error result, so it has to cope with a document that holds nothing:
  // counters print as 0 and other facts as "unknown".
  const std::string empty = build_trusted_baseline_summary_markdown(Value());
  EXPECT_TRUE(empty.starts_with("# Trusted Benchmark Baseline\n\n- name: `unknown`\n"));
  EXPECT_NE(empty.find("- zo_mlx_kv_paged_attention_fallbacks: `0`\n"), std::string::npos);
  EXPECT_NE(empty.find("- metal_direct_decode_batching_opportunity_observed: `unknown`\n"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("instead of overwriting it in place.\n"));
  // The same number in two counters prints differently: the dispatch count in full, the growth
  // count held at the 32-bit limit. The document builder had already limited the dispatch count,
  // so this difference appears only when a page is made from another document.
  std::string doc_big =
      R"({"route": {"mlx_metal_prefix_dispatch_count": 5000000000, "zo_mlx_kv_growth_count": 5000000000}})";
  const std::string big = build_trusted_baseline_summary_markdown(baseline_parse(doc_big));
  EXPECT_NE(big.find("- mlx_metal_prefix_dispatch_count: `5000000000`\n"), std::string::npos);
  EXPECT_NE(big.find("- zo_mlx_kv_growth_count: `4294967295`\n"), std::string::npos);
}

// One real scenario run is the source for the baseline calls. The order matters: the first call
// publishes, the second must find that directory, and the source is damaged only after both.
TEST(BenchBaseline, PublishesARunOnce) {
  base::TempDir tmp("zo-bench-baseline");
  const std::filesystem::path manifest = tmp.path() / "s.json";
  // The pack's path is inserted through the JSON writer, so quotes or backslashes in it are
  // escaped and the manifest stays valid.
  std::ofstream(manifest) << R"({"schema_version": "v", "id": "base", "class": "scenario", "scenario": "s",
    "model": {"family": "qwen3", "revision": "r", "quant": "q", "tokenizer_revision": "t", "chat_template_revision": "c"},
    "runtime": {"selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "mlx_only",
                "max_batch_tokens": 512, "mlx_model_artifacts_dir": )" +
                                 base::json::write(Value(shared_test_pack().string())) + R"(},
    "sampling": {}, "shape": {"input_tokens_target": 32, "output_tokens_target": 3, "concurrency": 1}})";
  const std::string runs = (tmp.path() / "runs").string();
  // The scenario needs the host override because run_bench_program describes an unsupported
  // processor by default. The baseline calls below run without it. With --no-trace the run has no
  // trace.json, which is checked further down.
  auto run = run_bench_program(
      {"scenario", "--manifest", manifest.string(), "--output-root", runs, "--json", "--no-trace"}, native_host_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The program picks the run directory's name itself, so the test learns it from the JSON on
  // standard output.
  const std::string source = base::json::parse(run.out)->find("result_dir")->as_string();
  const std::string root = (tmp.path() / "baselines").string();

  auto published = run_bench_program({"baseline", "--source", source, "--name", " Demo v1 ", "--output-root", root});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const std::filesystem::path dir = tmp.path() / "baselines" / "Demo-v1";
  EXPECT_NE(published.out.find("result_dir=" + dir.string()), std::string::npos) << published.out;
  // The two baseline files are new; the other five are copied from the run.
  for (const char* f : {"trusted_baseline.json", "trusted_baseline.md", "manifest.json", "environment.json",
                        "metrics.json", "summary.md", "routes.json"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
  }
  // A trace that the source lacks is left out without an error, unlike summary.md below.
  EXPECT_FALSE(std::filesystem::exists(dir / "trace.json"));
  auto doc = base::read_file((dir / "trusted_baseline.json").string());
  ASSERT_TRUE(doc.ok());
  const Value d = *base::json::parse(*doc);
  EXPECT_EQ(d.find("slug")->as_string(), "Demo-v1");
  EXPECT_EQ(d.find("runtime")->find("tool_mode")->as_string(), "mlx_runtime");
  EXPECT_EQ(d.find("manifest")->find("id")->as_string(), "base");

  // This name lacks the outer spaces of the first, but both give the slug Demo-v1, so it meets the
  // published directory. The refusal is a Contract error, hence status 2.
  auto again = run_bench_program({"baseline", "--source", source, "--name", "Demo v1", "--output-root", root});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "trusted baseline already exists and will not be overwritten: " + dir.string() + "\n");
  auto empty_name = run_bench_program({"baseline", "--source", source, "--name", "...", "--output-root", root});
  EXPECT_EQ(empty_name.exit_code, 1);
  EXPECT_EQ(empty_name.err, "baseline name must contain at least one alphanumeric character\n");
  // The name "..." is still invalid, yet the missing file is now what gets reported: the source is
  // checked before the name.
  std::filesystem::remove(std::filesystem::path(source) / "summary.md");
  auto no_summary = run_bench_program({"baseline", "--source", source, "--name", "...", "--output-root", root});
  EXPECT_EQ(no_summary.exit_code, 2);
  EXPECT_EQ(no_summary.err, "benchmark artifact missing summary.md: " + source + "\n");
  auto missing = run_bench_program({"baseline", "--source", root + "/none", "--name", "x", "--output-root", root});
  EXPECT_EQ(missing.exit_code, 2);
  auto usage = run_bench_program({"baseline", "--name", "x"});
  EXPECT_EQ(usage.exit_code, 1);
}

}  // namespace
}  // namespace zo::bench
