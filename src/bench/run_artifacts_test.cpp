// The result directory of a run: every JSON file against a table of required keys and types,
// summary.md's sections, the contract-failure record, the printed summary, and a writer killed
// with SIGKILL, which must leave no partial file under a final name.
#include "bench/run_artifacts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "bench/artifact_files.h"
#include "bench/run_summary.h"

namespace zo::bench {
namespace {

using base::json::Value;

// An MLX manifest without an adapter or a derived runtime; tests set further fields for other
// cases. The space in the id lets a test see how the id is turned into a directory name.
RunManifest sample_manifest() {
  RunManifest m;
  m.id = "decode smoke";
  m.manifest_class = "scenario";
  m.scenario = "decode_smoke";
  m.selected_backend = "mlx";
  m.support_tier = "mlx_preview";
  m.resolution_policy = "mlx_only";
  m.max_batch_tokens = 2048;
  // typed_json is what the writers put into manifest.json, and it is separate from the fields
  // above: a test that changes support_tier afterwards does not change this object. Its keys are
  // deliberately left unsorted by the order of these calls.
  Value typed = Value::object();
  typed.set("schema_version", "zo.benchmark_manifest.v1");
  typed.set("id", m.id);
  typed.set("class", m.manifest_class);
  typed.set("scenario", m.scenario);
  typed.set("shape", Value());
  m.typed_json = std::move(typed);
  return m;
}

// The figures are picked so that the derived values come out round and can be checked exactly. A
// size above zero pads the observation with that many bytes, which makes trace.json large and slow
// to write.
RunResult sample_result(std::size_t observation_bytes = 0) {
  RunResult r;
  r.ttft_ms = 12;
  r.latency_ms = 40;
  r.step_count = 5;
  r.prefill_tokens = 512;
  r.decode_tokens = 64;
  r.prefill_steps = 4;
  r.scheduled_token_total = 576;
  r.selected_request_total = 10;
  r.prefix_hits = 1;
  r.cpu_time_total_us = 2000;
  r.runner_time_total_us = 1500;
  r.decode_time_us = 1000;
  r.kv_peak_blocks = 40;
  r.token_accounting = {{"prompt_synthetic", 512}};
  r.cancel_expected = {2};
  r.final_states = {{1, "Finished"}, {2, "Cancelled"}};
  // Three native rows and one CPU row give a native share of 3 / (3 + 1), the 75.00% that the
  // summary test looks for.
  r.route_decisions = {{"metal_dispatch_prefix_native_projection_row_count", 3},
                       {"metal_dispatch_prefix_cpu_projection_row_count", 1}};
  Value route = Value::object();
  route.set("execution_plan", "phase1.qwen3.paged_decode");
  r.route = std::move(route);
  r.execution_semantics = "engine_bringup";
  r.prefix_reuse_provenance = "none";
  Value step = Value::object();
  step.set("scheduled_tokens", 512);
  // The second number of each step is its count of decode items. The 2 in the second step is what
  // turns the decode batching flag on in routes.json.
  r.steps = {{step, 0}, {step, 2}};
  Value runtime = Value::object();
  runtime.set("selected_backend", "mlx");
  r.runtime_block = std::move(runtime);
  Value observation = Value::object();
  observation.set("step_count", 5);
  if (observation_bytes) observation.set("padding", std::string(observation_bytes, 'x'));
  r.observation = std::move(observation);
  return r;
}

// Fixed facts keep the environment record independent of the machine that runs the tests. The
// memory size is 16 * 2^30 bytes, so memory_gb must be 16. Facts not set here must still come out
// with the types in the table below.
HostFacts sample_host() {
  HostFacts h;
  h.arch = "x86_64";
  h.os_family = "linux";
  h.memory_bytes = 17179869184ull;
  h.logical_cpu_count = 8;
  return h;
}

// U64 is stricter than Num: counts and times must be whole and not negative, while rates may be
// any number. The OrNull forms are for values that may be unknown but whose key must still be
// there.
enum class T { Str, U64, Num, NumOrNull, Bool, Obj, Arr, Null, StrOrNull };

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new type that was forgotten here.
bool has_type(const Value& v, T t) {
  switch (t) {
    case T::Str: return v.is_string();
    case T::U64: return v.is_u64();
    case T::Num: return v.is_number();
    case T::NumOrNull: return v.is_number() || v.is_null();
    case T::Bool: return v.is_bool();
    case T::Obj: return v.is_object();
    case T::Arr: return v.is_array();
    case T::Null: return v.is_null();
    case T::StrOrNull: return v.is_string() || v.is_null();
  }
  return false;
}

// key path ("a.b") -> type
using KeyTable = std::vector<std::pair<std::string, T>>;

// The table is keyed by bare file name and built once, on the first call. It sets a minimum: a
// missing key or a wrong type fails, but an additional key in a document does not.
const std::map<std::string, KeyTable>& required_keys() {
  static const std::map<std::string, KeyTable> table = {
      {"environment.json",
       {{"benchmark.command", T::Str},
        {"benchmark.completed_at_unix_s", T::U64},
        {"benchmark.cwd", T::Str},
        {"benchmark.manifest_fingerprint_fnv1a64", T::Str},
        {"benchmark.manifest_path", T::Str},
        {"benchmark.output_root", T::Str},
        {"benchmark.schema_family", T::Str},
        {"benchmark.started_at", T::Str},
        {"benchmark.started_at_unix_s", T::U64},
        {"benchmark.subcommand", T::Str},
        {"engine_commit", T::Str},
        {"machine.arch", T::Str},
        {"machine.device", T::Str},
        {"machine.hostname", T::Str},
        {"machine.logical_cpu_count", T::NumOrNull},
        {"machine.memory_bytes", T::NumOrNull},
        {"machine.memory_gb", T::NumOrNull},
        {"machine.soc", T::Str},
        {"machine.system_model", T::Str},
        {"route.metal_direct_decode_batching_opportunity_observed", T::Bool},
        {"run_id", T::Str},
        {"runtime", T::Obj},
        {"schema_version", T::Str},
        {"software.kernel_release", T::Str},
        {"software.metal_driver", T::Str},
        {"software.os_build", T::Str},
        {"software.os_family", T::Str},
        {"software.os_version", T::Str},
        {"software.tool_mode", T::Str},
        {"software.zo_engine_bench_version", T::Str}}},
      {"metrics.json",
       {{"churn_status", T::Str},
        {"correctness.passed", T::Bool},
        {"correctness.reason", T::StrOrNull},
        {"determinism.passed", T::Bool},
        {"determinism.reason", T::StrOrNull},
        {"memory_blocked_request_events", T::U64},
        {"memory_blocked_steps", T::U64},
        {"memory_peak_estimate.block_size_tokens", T::U64},
        {"memory_peak_estimate.estimated_bytes_per_token", T::Num},
        {"memory_peak_estimate.formula", T::Str},
        {"memory_peak_estimate.kind", T::Str},
        {"memory_peak_estimate.kv_peak_blocks", T::U64},
        {"memory_peak_estimate.metric", T::Str},
        {"memory_peak_estimate.model_architecture_adjusted", T::Bool},
        {"metrics.ttft_ms", T::NumOrNull},
        {"metrics.prefill_tok_s", T::Num},
        {"metrics.decode_tok_s", T::Num},
        {"metrics.e2e_latency_ms", T::Num},
        {"metrics.memory_peak_mb", T::Num},
        {"metrics.cpu_time_per_token_us", T::Num},
        {"metrics.runner_time_per_token_us", T::Num},
        {"metrics.runner_time_share_pct", T::Num},
        {"metrics.prefix_hit_rate", T::Num},
        {"metrics.kv_block_usage", T::Num},
        {"metrics.evictions", T::Num},
        {"replay_status", T::Str},
        {"run_id", T::Str},
        {"runtime", T::Obj},
        {"scheduled_tokens_per_step", T::Num},
        {"schema_version", T::Str},
        {"status", T::Str},
        {"step_count", T::U64},
        {"token_accounting.contains_estimates", T::Bool},
        {"token_accounting.sources", T::Obj}}},
      {"routes.json",
       {{"mode", T::Str},
        {"route", T::Obj},
        {"route.metal_direct_decode_batching_opportunity_observed", T::Bool},
        {"run_id", T::Str},
        {"runtime", T::Obj},
        {"schema_version", T::Str}}},
      {"trace.json",
       {{"mode", T::Str},
        {"observation", T::Obj},
        {"run_id", T::Str},
        {"runtime", T::Obj},
        {"schema_version", T::Str},
        {"steps", T::Arr}}},
      {"manifest.json", {{"schema_version", T::Str}, {"id", T::Str}, {"class", T::Str}, {"scenario", T::Str}}},
      {"contract_failure.json",
       {{"benchmark.completed_at_unix_s", T::U64},
        {"benchmark.cwd", T::Str},
        {"benchmark.manifest_path", T::Str},
        {"benchmark.output_root", T::Str},
        {"benchmark.started_at_unix_s", T::U64},
        {"command", T::Str},
        {"failure.class", T::Str},
        {"failure.code", T::Str},
        {"failure.message", T::Str},
        {"failure.recommended_action", T::Str},
        {"manifest.class", T::Str},
        {"manifest.id", T::Str},
        {"manifest.scenario", T::Str},
        {"run_id", T::Str},
        {"runtime", T::Obj},
        {"schema_version", T::Str},
        {"status", T::Str},
        {"tool_mode", T::Str}}},
  };
  return table;
}

// Follows a dotted path through nested objects, so "failure.code" looks up `failure` and then
// `code`. The result points into `doc`, which must outlive it. A key that itself contains a dot
// can't be reached this way.
const Value* at_path(const Value& doc, const std::string& path) {
  const Value* v = &doc;
  std::istringstream parts(path);
  std::string key;
  while (std::getline(parts, key, '.')) {
    // Handles a miss in the previous step and a path that runs on below a value that is not an
    // object. A miss on the last part leaves the loop and is returned as null by the final return.
    if (v == nullptr || !v->is_object()) return nullptr;
    v = v->find(key);
  }
  return v;
}

// Every key of the table with its type; document keys in byte order when `sorted`.
void expect_document(const std::filesystem::path& file, bool sorted) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on to
  // its next file.
  auto text = base::read_file(file.string());
  ASSERT_TRUE(text.ok()) << file;
  // The JSON artefacts end with the closing brace, without a line feed.
  EXPECT_NE(text->back(), '\n') << file;
  auto doc = base::json::parse(*text);
  ASSERT_TRUE(doc.ok()) << file;
  // at() throws for a file name the table doesn't know, so a new artefact needs its entry in
  // required_keys() before it is passed in here.
  for (const auto& [path, type] : required_keys().at(file.filename().string())) {
    const Value* v = at_path(*doc, path);
    ASSERT_NE(v, nullptr) << file.filename() << ": " << path;
    EXPECT_TRUE(has_type(*v, type)) << file.filename() << ": " << path;
  }
  if (sorted) {
    // Writing the parsed document again with sorted keys and comparing all bytes checks the key
    // order, the layout and the spelling of numbers in one step.
    EXPECT_EQ(base::json::write(*doc, {.pretty = true, .sort_keys = true}), *text) << file;
  }
}

// The test framework makes a new fixture for each test, so each one starts with its own temporary
// directory and an empty output root.
class BenchRunArtifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary and closes at the end of the statement, so the content is on file
    // before a writer reads it. The two bytes matter: the fingerprint expected in the first test
    // is computed from them, not from sample_manifest().
    std::ofstream(dir_ / "manifest.json") << "{}";
    manifest_path_ = dir_ / "manifest.json";
    output_root_ = dir_ / "out";
    std::filesystem::create_directory(output_root_);
  }
  base::TempDir dir_{"zo-bench-run"};
  std::filesystem::path manifest_path_;
  std::filesystem::path output_root_;
};

TEST_F(BenchRunArtifacts, EveryFileHasItsKeysAndTypes) {
  auto dir = write_execution_artifacts("scenario", manifest_path_, sample_manifest(), output_root_, 1700000000,
                                       sample_result(), true, [] { return sample_host(); });
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(*dir)) files.insert(e.path().filename().string());
  // Comparing the whole set also catches files that should not be there, such as a temporary file
  // that was not renamed or removed.
  EXPECT_EQ(files, (std::set<std::string>{"environment.json", "manifest.json", "metrics.json", "routes.json",
                                          "summary.md", "trace.json"}));
  for (const char* f : {"environment.json", "metrics.json", "routes.json", "trace.json"}) {
    expect_document(*dir / f, true);
  }
  // manifest.json keeps the order in which its keys were set, so the check for sorted keys is
  // switched off for it.
  expect_document(*dir / "manifest.json", false);

  auto metrics = base::json::parse(*base::read_file((*dir / "metrics.json").string()));
  EXPECT_EQ(metrics->find("replay_status")->as_string(), "pass");
  EXPECT_EQ(at_path(*metrics, "metrics.prefill_tok_s")->as_f64(), 128000.0);  // 512 tokens in 4 one-ms steps
  // The sample decodes 64 tokens in 1000 microseconds, which is 64000 a second.
  EXPECT_EQ(at_path(*metrics, "metrics.decode_tok_s")->as_f64(), 64000.0);
  EXPECT_EQ(at_path(*metrics, "token_accounting.contains_estimates")->as_bool(), true);
  // This compares the written text and not the value: a bare 10 would be the same number but would
  // change the format of the file.
  EXPECT_EQ(at_path(*metrics, "metrics.memory_peak_mb")->number_text(), "10.0");
  auto routes = base::json::parse(*base::read_file((*dir / "routes.json").string()));
  EXPECT_TRUE(at_path(*routes, "route.metal_direct_decode_batching_opportunity_observed")->as_bool());
  auto env = base::json::parse(*base::read_file((*dir / "environment.json").string()));
  EXPECT_EQ(at_path(*env, "machine.memory_gb")->as_u64(), 16u);
  EXPECT_EQ(at_path(*env, "benchmark.started_at")->as_string(), "unix:1700000000");
  EXPECT_EQ(at_path(*env, "benchmark.manifest_fingerprint_fnv1a64")->as_string(),
            "08f44b07b5901a25");  // FNV-1a 64 of "{}"

  // Without the trace: five files, and a second run of the same manifest gets its own directory.
  auto second = write_execution_artifacts("scenario", manifest_path_, sample_manifest(), output_root_, 1700000000,
                                          sample_result(), false, [] { return sample_host(); });
  ASSERT_TRUE(second.ok());
  // Manifest, output root and start time are the same as in the first run, so only the unique
  // naming of the directory keeps the second run from writing over the first.
  EXPECT_NE(*second, *dir);
  EXPECT_FALSE(std::filesystem::exists(*second / "trace.json"));
}

TEST_F(BenchRunArtifacts, SummaryRendersItsSections) {
  RunResult r = sample_result();
  // The summary is built in memory and no file is opened, so neither the run id nor the manifest
  // path has to exist.
  const std::string md = build_execution_summary_markdown("run-1", "scenario", "m.json", r);
  std::istringstream lines(md);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "# Benchmark Run");
  std::getline(lines, line);
  EXPECT_EQ(line, "");
  int bullets = 0;
  // The loop ends at the first line that is not a bullet. That line stays in `line` and must be
  // the blank one that closes the list, which is checked after the count.
  while (std::getline(lines, line) && line.starts_with("- ")) {
    ++bullets;
    EXPECT_TRUE(line.ends_with("`")) << line;
    EXPECT_NE(line.find(": `"), std::string::npos) << line;
  }
  // An exact count, so adding or removing a bullet in the summary means changing this number too.
  EXPECT_EQ(bullets, 91);
  EXPECT_EQ(line, "");
  // The kill test below takes this closing sentence as the sign of a complete summary, so both
  // places change together.
  EXPECT_TRUE(md.ends_with("deterministic runner, and deterministic sampler.\n"));
  // The expected values follow from sample_result(): 512 tokens in 4 ms give 128000.00, and 3 of 4
  // projection rows give 75.00%. The sample has no counters for rms_norm, so that share is n/a and
  // not zero.
  for (const char* expected :
       {"- run_id: `run-1`\n", "- command: `zo-engine-bench scenario`\n", "- status: `ok`\n",
        "- backend_adapter: `none`\n", "- metal_prefix_projection_mlx_metal_dispatch_share: `75.00%`\n",
        "- metal_prefix_rms_norm_mlx_metal_dispatch_share: `n/a`\n",
        "- mlx_metal_prefix_min_dispatch_share: `75.00%`\n", "- mlx_metal_readiness: `coverage_gap`\n",
        "- prefill_tok_s: `128000.00`\n", "- ttft_ms: `12.00`\n", "- backend_reported_cached_prompt_tokens: `none`\n",
        "- kv_peak_blocks: `40`\n", "- metal_direct_decode_batching_opportunity_observed: `true`\n"}) {
    EXPECT_NE(md.find(expected), std::string::npos) << expected;
  }
  // The same result with another tool mode and other semantics must give another closing text,
  // which shows that the wording depends on these two fields.
  r.tool_mode = "llama_cpp_stepwise_runtime";
  r.execution_semantics = "metal_real_model_forward";
  EXPECT_NE(build_execution_summary_markdown("r", "replay", "m", r).find("delegated SDK stepwise lifecycle"),
            std::string::npos);
}

TEST_F(BenchRunArtifacts, ContractFailureRecord) {
  RunManifest m = sample_manifest();
  // Tier and adapter kind together trigger the CLI rule. The message passed below also fits a row
  // of the trailing table, so the expected code shows that the rule is applied first.
  m.support_tier = "llama_cpp";
  Value adapter = Value::object();
  adapter.set("kind", "llama_cpp_cli");
  m.backend_adapter = adapter;
  auto dir = write_contract_failure_artifacts("scenario", manifest_path_, m, output_root_, 1700000000,
                                              "scenario manifest must contain a shape object");
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  // The label and the id both go into the directory name, with the space of "decode smoke" turned
  // into a hyphen.
  EXPECT_NE(dir->filename().string().find("-contract-failure-decode-smoke"), std::string::npos);
  expect_document(*dir / "contract_failure.json", true);
  expect_document(*dir / "manifest.json", false);
  auto record = base::json::parse(*base::read_file((*dir / "contract_failure.json").string()));
  EXPECT_EQ(at_path(*record, "failure.code")->as_string(), "llama_cpp_cli_token_workload_unsupported");
  // The manifest has no derived runtime, so its adapter kind decides, and the CLI kind is not the
  // stepwise server one.
  EXPECT_EQ(record->find("tool_mode")->as_string(), "llama_cpp_blocking_runtime");
  EXPECT_EQ(at_path(*record, "runtime.flags.prefix_cache")->as_bool(), false);
  const std::string md = *base::read_file((*dir / "summary.md").string());
  // The first bullet must equal the directory name, which ties the run id in the files to the
  // place where they lie.
  EXPECT_TRUE(md.starts_with("# Benchmark Contract Failure\n\n- run_id: `" + dir->filename().string() + "`\n"));
  EXPECT_NE(md.find("- backend_adapter: `{\"kind\":\"llama_cpp_cli\"}`\n- scenario: `decode_smoke`\n"),
            std::string::npos);
  EXPECT_NE(md.find("\nFailure reason:\n\nscenario manifest must contain a shape object\n\nRecommended action:\n\n"),
            std::string::npos);

  // Without an adapter the line still goes through the JSON writer, so the word none appears in
  // double quotes inside the backticks. The summary of a finished run writes it without quotes.
  RunManifest plain = sample_manifest();
  auto plain_dir =
      write_contract_failure_artifacts("replay", manifest_path_, plain, output_root_, 1, "replay manifest events");
  ASSERT_TRUE(plain_dir.ok());
  EXPECT_NE(base::read_file((*plain_dir / "summary.md").string())->find("- backend_adapter: `\"none\"`\n"),
            std::string::npos);

  // The adapter line is the record's value label: compact JSON with the keys in byte order, as
  // contract_failure.json holds it, not in the manifest's own member order.
  RunManifest ordered = sample_manifest();
  ordered.support_tier = "llama_cpp";
  Value cli = Value::object();
  // `kind` is set first but must come second in the output, after `cli_path`. Had the keys been
  // set in sorted order, the test could not tell sorting from copying.
  cli.set("kind", "llama_cpp_cli");
  cli.set("cli_path", "bin/llama-cli");
  cli.set("model_path", "m.gguf");
  ordered.backend_adapter = cli;
  auto ordered_dir = write_contract_failure_artifacts("scenario", manifest_path_, ordered, output_root_, 1, "x");
  ASSERT_TRUE(ordered_dir.ok());
  EXPECT_NE(base::read_file((*ordered_dir / "summary.md").string())
                ->find("- backend_adapter: `{\"cli_path\":\"bin/llama-cli\",\"kind\":\"llama_cpp_cli\",\"model_path\":"
                       "\"m.gguf\"}`\n"),
            std::string::npos);
}

// Checks each code of the classifier against a message, including messages with words before or
// after the known phrase. The shape object message appears twice: with the CLI adapter it gives
// the CLI code, without it scenario_shape_required.
TEST(BenchContractFailure, ClassificationTable) {
  struct Case {
    std::optional<std::string> adapter;
    std::string tier;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"llama_cpp_cli", "llama_cpp", "runtime.backend_adapter is required here", "llama_backend_adapter_required"},
      {"llama_cpp_cli", "llama_cpp", "scenario manifest must contain a shape object",
       "llama_cpp_cli_token_workload_unsupported"},
      {std::nullopt, "mlx_preview", "x runtime.backend_adapter kind does not match selected_backend",
       "backend_adapter_kind_mismatch"},
      {std::nullopt, "mlx_preview", "runtime.backend_adapter must be omitted when selected_backend is mlx",
       "mlx_backend_adapter_forbidden"},
      {std::nullopt, "mlx_preview", "invalid benchmark runtime backend-resolution contract",
       "runtime_backend_resolution_contract_invalid"},
      {std::nullopt, "llama_cpp", "blocking llama.cpp benchmark adapters currently support scenario manifests only",
       "llama_cpp_blocking_replay_unsupported"},
      {std::nullopt, "llama_cpp", "blocking llama.cpp benchmark adapters currently require shape.concurrency=1",
       "llama_cpp_blocking_concurrency_unsupported"},
      {std::nullopt, "llama_cpp", "blocking llama.cpp benchmark adapters do not support require_prefix_reuse",
       "llama_cpp_blocking_prefix_reuse_unsupported"},
      {std::nullopt, "mlx_preview", "scenario manifest must contain a shape object", "scenario_shape_required"},
      {std::nullopt, "mlx_preview", "cancel event missing request_id", "replay_event_schema_invalid"},
      {std::nullopt, "mlx_preview", "something else", "contract_validation_failed"},
  };
  // Only the code is compared, so the advice texts can be reworded without touching this table.
  // EXPECT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(classify_contract_failure(c.adapter, c.tier, c.message).first, c.code);
}

TEST(BenchArtifactSummary, TextAndJsonForms) {
  // The status "ok" must show up as the last line of the text form, unlike the "written" of the
  // two summaries below.
  const auto run = BenchmarkArtifactSummary::manifest_run("scenario", "m.json", "out", "out/r", "ok");
  EXPECT_EQ(run.text(), "zo-engine-bench scenario\nmanifest=m.json\noutput_root=out\nresult_dir=out/r\nstatus=ok\n");
  // The exact string fixes the order of the keys and shows that unset optionals are absent and not
  // null.
  EXPECT_EQ(base::json::write(run.to_json()),
            R"({"schema_version":"zo.benchmark_artifact.v1","command":"scenario","manifest":"m.json",)"
            R"("output_root":"out","result_dir":"out/r","status":"ok"})");
  const auto cmp = BenchmarkArtifactSummary::comparison("compare", "b", "c", "out", "out/x");
  EXPECT_EQ(cmp.text(), "zo-engine-bench compare\nbaseline=b\ncandidate=c\noutput_root=out\nresult_dir=out/x\n");
  // The text form above has no status line, so this makes sure that the JSON form still carries
  // it.
  EXPECT_EQ(cmp.to_json().find("status")->as_string(), "written");
  const auto pub = BenchmarkArtifactSummary::baseline_publication("src", "nightly", "out", "out/y");
  EXPECT_EQ(pub.text(), "zo-engine-bench baseline\nsource=src\nname=nightly\noutput_root=out\nresult_dir=out/y\n");
}

// The child half of the SIGKILL test: writes run directories in a loop until it is killed.
TEST(BenchArtifactKill, WriterLoopChild) {
  // In an ordinary test run the variable is not set and the test is skipped. Without this check
  // the endless loop below would hang the whole test program.
  const char* root = std::getenv("ZO_BENCH_KILL_TEST_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of ArtefactsSurviveSigkill";
  const std::filesystem::path manifest = std::filesystem::path(root) / "manifest.json";
  const RunResult result = sample_result(4 << 20);  // a 4 MB observation makes each write take a while
  // The loop has no exit of its own; the parent's signal ends it. Each pass creates another run
  // directory, so the signal can land at any point of the writing.
  for (;;) {
    (void)write_execution_artifacts("scenario", manifest, sample_manifest(), std::filesystem::path(root) / "out",
                                    1700000000, result, true, [] { return sample_host(); });
  }
}

TEST(BenchArtifactKill, ArtefactsSurviveSigkill) {
  base::TempDir root("zo-bench-kill");
  std::ofstream(root / "manifest.json") << "{}";
  // The directory must exist before the child has written anything, because the parent's
  // directory_iterator throws on a missing path.
  std::filesystem::create_directory(root / "out");
  // The rounds share one output root, so the final check covers what all three killed writers left
  // behind.
  for (int round = 0; round < 3; ++round) {
    base::ProcessOptions opts;
    opts.env_set["ZO_BENCH_KILL_TEST_ROOT"] = root.path().string();
    opts.stdout_mode = base::Stdio::kNull;
    opts.stderr_mode = base::Stdio::kNull;
    // On Linux /proc/self/exe links to the running program, so the child is this same test binary.
    // The filter makes it run only the writer loop.
    auto child = base::Child::spawn(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=BenchArtifactKill.WriterLoopChild"},
        opts);
    ASSERT_TRUE(child.ok());
    // Kill it in the middle of its writing: once a new run directory holds its first file
    // under a final name (on a loaded machine that can take longer than the delays below), a
    // little later each round.
    const auto whole_files = [&] {
      std::size_t n = 0;
      for (const auto& run : std::filesystem::directory_iterator(root / "out")) {
        if (!run.is_directory()) continue;
        for (const auto& e : std::filesystem::directory_iterator(run.path())) {
          n += e.path().filename().string().starts_with(".") ? 0 : 1;
        }
      }
      return n;
    };
    // Directories from earlier rounds are still there, so the wait looks for a change and not for
    // a first file. If the child has already finished a file by now, the loop simply waits for the
    // next one.
    const std::size_t before = whole_files();
    // The deadline keeps a child that writes nothing from blocking the test; after 30 seconds the
    // round goes on to the kill all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (whole_files() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The added delay is 5, 45 and 85 ms in the three rounds, so the kills fall at different
    // points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 40 * round));
    // SIGKILL can't be caught, so the child has no chance to finish a file, run a destructor or
    // remove its temporaries.
    child->signal(SIGKILL);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    // Shows that the signal ended the child. A child that had skipped its test or crashed for
    // another reason would fail here.
    EXPECT_EQ(status->signal, SIGKILL);
  }
  // Every file under its final name is whole; only hidden temporaries may be cut short.
  int whole = 0;
  for (const auto& run : std::filesystem::directory_iterator(root / "out")) {
    for (const auto& e : std::filesystem::directory_iterator(run.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) continue;
      const std::string text = *base::read_file(e.path().string());
      // A JSON object that was cut short lacks its closing brace and can't be parsed, so parsing
      // is enough to show that the file is complete. Markdown has no such end mark, and the known
      // last sentence serves instead.
      if (name.ends_with(".json")) {
        EXPECT_TRUE(base::json::parse(text).ok()) << e.path();
      } else {
        EXPECT_TRUE(text.ends_with("deterministic sampler.\n")) << e.path();
      }
      ++whole;
    }
  }
  // Without this line the test would also pass if the children had written nothing and the loops
  // above had checked no file.
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace zo::bench

namespace zo::bench {
namespace {

// The route object gains the flag: true when some step scheduled two or more decode items; a
// route that is not an object stays as it is.
TEST(BenchRouteAnnotation, DecodeBatchingOpportunityTable) {
  // Builds steps that differ only in their decode count, with an empty object as their JSON, so
  // the flag can depend on nothing else.
  auto steps_of = [](std::vector<std::uint32_t> decode_items) {
    std::vector<StepTrace> steps;
    for (std::uint32_t n : decode_items) steps.push_back(StepTrace{base::json::Value::object(), n});
    return steps;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> decode_items;
    bool want;
  };
  // The second case adds up to two decode items but spreads them over separate steps, so it must
  // stay false: the limit applies to a single step and not to the run. In the third case one step
  // with 2 is enough.
  const Case cases[] = {{"no steps", {}, false}, {"one decode per step", {1, 1, 0}, false}, {"a pair", {1, 2}, true}};
  for (const Case& c : cases) {
    base::json::Value route = base::json::Value::object();
    route.set("kv_mode", "paged");
    annotate_route_json_with_decode_batching_opportunity(route, steps_of(c.decode_items));
    // The key must be present even when the flag is false. The ASSERT stops the test before the
    // next line would read through a null pointer.
    ASSERT_NE(route.find("metal_direct_decode_batching_opportunity_observed"), nullptr) << c.name;
    EXPECT_EQ(route.find("metal_direct_decode_batching_opportunity_observed")->as_bool(), c.want) << c.name;
    // The flag is added to the route and must leave the keys that were already there unchanged.
    EXPECT_EQ(route.find("kv_mode")->as_string(), "paged") << c.name;
  }
  base::json::Value array = base::json::Value::array();
  // A step with 2 would set the flag on an object, so the array stays empty because of its type
  // and not for lack of a batch.
  annotate_route_json_with_decode_batching_opportunity(array, steps_of({2}));
  EXPECT_TRUE(array.is_array());
  EXPECT_EQ(array.size(), 0u);
}

}  // namespace
}  // namespace zo::bench
