// The matrix command: a matrix of scenario manifests run by the program on a generated pack,
// with its member directories, matrix.json, summary.md and gates.
#include "bench/matrix_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"

namespace zo::bench {
namespace {

using base::json::Value;
using testing::native_host_env;
using testing::read_json_file;
using testing::run_bench_program;
using testing::shared_test_pack;

// Builds a scenario manifest for the generated test pack. `id`, `scenario` and `tier` are pasted
// between quotes without escaping, so they must be plain text; `checks` is pasted bare and must be
// a complete JSON object.
std::string member_manifest(const std::string& id, const std::string& scenario, const std::string& tier,
                            const std::string& checks) {
  // The pack path goes through the JSON writer, which supplies its quotes and escapes, since a
  // temporary path is not under the test's control.
  return R"({"schema_version": "v", "id": ")" + id + R"(", "class": "scenario", "scenario": ")" + scenario + R"(",
    "model": {"family": "qwen3", "revision": "r", "quant": "q", "tokenizer_revision": "t", "chat_template_revision": "c"},
    "runtime": {"selected_backend": "mlx", "support_tier": ")" +
         tier + R"(", "resolution_policy": "mlx_only", "max_batch_tokens": 1024, "mlx_model_artifacts_dir": )" +
         base::json::write(Value(shared_test_pack().string())) + R"(},
    "sampling": {}, "shape": {"input_tokens_target": 80, "output_tokens_target": 3, "concurrency": 2},
    "checks": )" +
         checks + "}";
}

// One run of the program with the result directory taken from its printed summary; the path stays
// empty when no summary could be read.
struct MatrixRun {
  testing::ProgramRun run;
  std::filesystem::path result_dir;
};

// Runs the real program, so the tests see its exit code and streams rather than CliResult values.
// The --json switch is what makes the summary parseable for the lookup below.
MatrixRun run_matrix(const std::filesystem::path& manifest, const std::filesystem::path& out) {
  MatrixRun m;
  m.run = run_bench_program({"matrix", "--manifest", manifest.string(), "--output-root", out.string(), "--json"},
                            native_host_env());
  // Runs refused before the summary is printed have no such document, so a failed parse is not a
  // test failure here; the callers check the exit code themselves.
  if (auto summary = base::json::parse(m.run.out); summary.ok() && summary->find("result_dir") != nullptr) {
    m.result_dir = summary->find("result_dir")->as_string();
  }
  return m;
}

// Covers the whole path on disk, first with a matrix that passes, then with one that mixes all
// three member statuses, and last the Correctness gate on a hand-built result.
TEST(BenchMatrix, MembersRunAndRollUp) {
  base::TempDir tmp("zo-bench-matrix");
  std::filesystem::create_directories(tmp.path() / "m" / "sub");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(tmp.path() / "m" / "sub" / "shared.json")
      << member_manifest("shared", "shared_prefix", "mlx_preview", R"({"require_prefix_reuse": true})");
  // Demands prefix reuse from the plain scenario, which reports zero prefix hits: the run
  // completes but its correctness gate fails.
  std::ofstream(tmp.path() / "m" / "plain.json")
      << member_manifest("plain", "plain", "mlx_certified", R"({"require_prefix_reuse": true})");
  // The tier "unsupported" makes the runtime refuse this manifest, so the member gives a contract
  // failure without any metrics.
  std::ofstream(tmp.path() / "m" / "refused.json")
      << member_manifest("refused", "plain", "unsupported", R"({"expect_deterministic": true})");
  const std::filesystem::path out = tmp.path() / "out";

  // All members pass: three files, exit 0.
  const std::filesystem::path passing = tmp.path() / "m" / "passing.json";
  // Names the same manifest twice, once relative with a label and once by absolute path without
  // one. This covers both branches of path resolution and both sources of the label, and lets two
  // members share one id.
  std::ofstream(passing) << R"({"schema_version": "v", "id": "pass", "class": "scenario_matrix",
      "members": [{"manifest": "sub/shared.json", "label": "Shared"}, {"manifest": ")" +
                                (tmp.path() / "m" / "sub" / "shared.json").string() + R"("}]})";
  MatrixRun ok = run_matrix(passing, out);
  ASSERT_EQ(ok.run.exit_code, 0) << ok.run.err;
  // Reached only after the exit code is asserted, because a failed run might leave no matrix.json
  // to read.
  const Value matrix = read_json_file(ok.result_dir / "matrix.json");
  EXPECT_EQ(matrix.find("status")->as_string(), "ok");
  EXPECT_EQ(matrix.find("schema_version")->as_string(), "zo.engine_bench.matrix_result.v1");
  const Value& first = matrix.find("members")->items()[0];
  EXPECT_EQ(first.find("label")->as_string(), "Shared");
  // No label was given, so the manifest's id "shared" takes its place; the capital in "Shared"
  // above tells the two sources apart.
  EXPECT_EQ(matrix.find("members")->items()[1].find("label")->as_string(), "shared");
  // Shows that the rate comes from a real run with reuse, not from a default of zero.
  EXPECT_GT(*first.find("prefix_hit_rate")->as_f64(), 0.0);
  EXPECT_TRUE(first.find("correctness_passed")->as_bool());
  // The record holds the resolved path, not the relative "sub/shared.json" written in the matrix.
  EXPECT_EQ(first.find("manifest_path")->as_string(), (tmp.path() / "m" / "sub" / "shared.json").string());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(first.find("result_dir")->as_string()) / "metrics.json"));
  // The result directory is a child of cases/shared, which leaves room for the second member with
  // the same id.
  EXPECT_EQ(std::filesystem::path(first.find("result_dir")->as_string()).parent_path(),
            ok.result_dir / "cases" / "shared");
  // The copy of the matrix manifest keeps the missing label as an explicit null. The fallback to
  // the id belongs to the member record and must not leak back into the input's copy.
  EXPECT_TRUE(
      read_json_file(ok.result_dir / "matrix_manifest.json").find("members")->items()[1].find("label")->is_null());
  auto text = base::read_file((ok.result_dir / "summary.md").string());
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("# Benchmark Matrix\n\n- id: `pass`\n- status: `ok`\n- member_count: `2`\n"));
  // The match runs to the very end of the text, so it also pins that no newline follows the last
  // line.
  EXPECT_TRUE(
      text->ends_with("\nThis summary is the frozen scenario matrix roll-up for Tier 2 dense-path benchmarking."));

  // A failed gate and a contract failure: every member runs, the summary is printed, the
  // contract failure decides the exit.
  const std::filesystem::path mixed = tmp.path() / "m" / "mixed.json";
  // The refusal stands last and the gate failure in the middle, so the count of three below shows
  // that a gate failure does not stop the members after it.
  std::ofstream(mixed) << R"({"schema_version": "v", "id": "mixed", "class": "scenario_matrix",
      "members": [{"manifest": "sub/shared.json"}, {"manifest": "plain.json"}, {"manifest": "refused.json"}]})";
  MatrixRun bad = run_matrix(mixed, out);
  EXPECT_EQ(bad.run.exit_code, 2) << bad.run.err;
  // An exact match: the failed member "plain" is not named, because the contract error lists only
  // contract failures.
  EXPECT_EQ(bad.run.err, "matrix completed with contract failures in 1 member(s): refused\n");
  // The directory is known although the exit code is 2, which holds only if the summary is printed
  // before the gates are enforced.
  const Value m2 = read_json_file(bad.result_dir / "matrix.json");
  EXPECT_EQ(m2.find("status")->as_string(), "contract_failure");
  const Value& summary = *m2.find("summary");
  // One member of each status, so a counter that picked up the wrong status would change one of
  // these ones to 0 or 2.
  EXPECT_EQ(summary.find("ok_count")->as_u64(), 1u);
  EXPECT_EQ(summary.find("completed_with_failures_count")->as_u64(), 1u);
  EXPECT_EQ(summary.find("contract_failure_count")->as_u64(), 1u);
  EXPECT_EQ(summary.find("member_count")->as_u64(), 3u);
  const Value& plain = m2.find("members")->items()[1];
  EXPECT_EQ(plain.find("status")->as_string(), "completed_with_failures");
  // The gate's reason travels from the run into the member record, so the cause can be read
  // without opening the member's own files.
  EXPECT_EQ(plain.find("failure_message")->as_string(),
            "manifest requires prefix reuse but runtime reported zero prefix hits");
  const Value& refused = m2.find("members")->items()[2];
  EXPECT_EQ(refused.find("failure_code")->as_string(), "runtime_backend_resolution_contract_invalid");
  // A null pointer means the key is absent, not that its value is null: a refused member has no
  // measurement to report.
  EXPECT_EQ(refused.find("ttft_ms"), nullptr);
  EXPECT_EQ(refused.find("correctness_passed"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(refused.find("result_dir")->as_string()) /
                                      "contract_failure.json"));
  auto md = base::read_file((bad.result_dir / "summary.md").string());
  ASSERT_TRUE(md.ok());
  // The label column shows the id, the three metric columns show dashes, and the result_dir line
  // follows its row directly.
  EXPECT_NE(md->find("| refused | plain | qwen3 | contract_failure | - | - | - |\nresult_dir: `"), std::string::npos)
      << *md;
  EXPECT_NE(md->find("failure_code: `runtime_backend_resolution_contract_invalid`"), std::string::npos);

  // Gate failures without a contract failure: Correctness.
  MatrixExecutionResult gated;
  // Built by hand because enforce_matrix_gates reads only the status and the members' ids and
  // statuses; no run is needed.
  gated.status = "completed_with_failures";
  gated.members.resize(3);
  // The repeated "b" checks that members are counted and listed singly: two failures give "2
  // member(s): b, b", while the passing "a" is left out.
  const char* ids[] = {"a", "b", "b"};
  for (size_t i = 0; i < 3; ++i) {
    gated.members[i].manifest_id = ids[i];
    gated.members[i].status = i == 0 ? "ok" : "completed_with_failures";
  }
  EXPECT_EQ(
      enforce_matrix_gates(gated).error(),
      CliError::correctness("matrix completed with failed correctness or determinism gates in 2 member(s): b, b"));
}

// Checks the exact JSON and markdown text from fixed records, without running the program, so the
// format is pinned independently of measured values.
TEST(BenchMatrix, ResultDocumentAndPageFromMemberRecords) {
  base::TempDir tmp("zo-bench-matrix-files");
  const std::filesystem::path manifest_path = tmp.path() / "m.json";
  // The content only feeds the fingerprint. build_matrix_json takes the manifest as a separate
  // object and does not parse this file.
  std::ofstream(manifest_path) << "{}";
  BenchmarkMatrixManifest manifest;
  manifest.schema_version = "v";
  manifest.id = "mx";
  MatrixMemberResult ok;
  ok.label = "A";
  ok.manifest_id = "a";
  ok.scenario = "s";
  ok.model_family = "qwen3";
  ok.status = "ok";
  // These directories need not exist: the builders only print them.
  ok.result_dir = "/runs/a";
  ok.ttft_ms = 12.0;
  // A measured zero must survive as 0.0 in the JSON and 0.00 in the table, rather than being
  // treated as missing.
  ok.decode_tok_s = 0.0;
  ok.prefix_hit_rate = 50.0;
  ok.correctness_passed = true;
  ok.determinism_passed = true;
  // The copy keeps the label "A" and changes only id and status, which is why the expected page
  // below has two rows labelled A.
  MatrixMemberResult gated = ok;
  gated.manifest_id = "b";
  gated.status = "completed_with_failures";
  // Starts from an empty record, so its metrics and gate results are unset, as they are for a
  // refused member.
  MatrixMemberResult refused;
  refused.label = "c";
  refused.manifest_id = "c";
  refused.scenario = "s";
  refused.model_family = "qwen3";
  refused.status = "contract_failure";
  refused.result_dir = "/runs/c";
  refused.failure_code = "code";
  refused.failure_message = "why";
  const std::vector<MatrixMemberResult> members = {ok, gated, refused};

  auto doc = build_matrix_json("run-1", manifest_path, manifest, "/out/mx", members);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  // Sorting the keys makes the text independent of the order in which they were set, so it can be
  // compared literally.
  const std::string text = base::json::write(*doc, {.sort_keys = true});
  EXPECT_TRUE(text.starts_with("{\"class\":\"scenario_matrix\",")) << text;
  EXPECT_TRUE(
      text.ends_with("\"status\":\"contract_failure\",\"summary\":{\"completed_with_failures_count\":1,"
                     "\"contract_failure_count\":1,\"member_count\":3,\"ok_count\":1}}"))
      << text;
  const Value& first = doc->find("members")->items()[0];
  // Shows both rules for missing data in one record: empty strings such as tool_mode are written
  // as "", while the unset failure_code and failure_message do not appear.
  EXPECT_EQ(base::json::write(first, {.sort_keys = true}),
            "{\"correctness_passed\":true,\"decode_tok_s\":0.0,\"determinism_passed\":true,\"label\":\"A\","
            "\"manifest_id\":\"a\",\"manifest_path\":\"\",\"model_family\":\"qwen3\",\"prefix_hit_rate\":50.0,"
            "\"resolution_policy\":\"\",\"result_dir\":\"/runs/a\",\"scenario\":\"s\",\"selected_backend\":\"\","
            "\"status\":\"ok\",\"support_tier\":\"\",\"tool_mode\":\"\",\"ttft_ms\":12.0}");
  const Value& third = doc->find("members")->items()[2];
  for (const char* absent :
       {"ttft_ms", "decode_tok_s", "prefix_hit_rate", "correctness_passed", "determinism_passed"}) {
    EXPECT_EQ(third.find(absent), nullptr) << absent;
  }
  // A 64-bit fingerprint written as hexadecimal takes 16 characters, at four bits each. Only the
  // length is checked, not the value.
  EXPECT_EQ(doc->find("matrix_manifest_fingerprint_fnv1a64")->as_string().size(), 16u);
  EXPECT_EQ(doc->find("run_id")->as_string(), "run-1");

  // The status passed in comes from the same members: ok, gated and refused together give
  // contract_failure, although the refused one stands last.
  EXPECT_EQ(build_matrix_summary_markdown(manifest, members, matrix_status(members)),
            "# Benchmark Matrix\n\n- id: `mx`\n- status: `contract_failure`\n- member_count: `3`\n\n"
            "| Label | Scenario | Model | Status | TTFT ms | Decode tok/s | Prefix hit rate |\n"
            "| --- | --- | --- | --- | ---: | ---: | ---: |\n"
            "| A | s | qwen3 | ok | 12.00 | 0.00 | 50.00 |\nresult_dir: `/runs/a`\n"
            "| A | s | qwen3 | completed_with_failures | 12.00 | 0.00 | 50.00 |\nresult_dir: `/runs/a`\n"
            "| c | s | qwen3 | contract_failure | - | - | - |\nresult_dir: `/runs/c`\nfailure_code: `code`\n\n"
            "This summary is the frozen scenario matrix roll-up for Tier 2 dense-path benchmarking.");

  // The status of no member at all is ok; of a failed gate without a contract failure, completed_with_failures.
  EXPECT_EQ(matrix_status({}), "ok");
  // The leading passing member must not hide the failed one after it.
  EXPECT_EQ(matrix_status({ok, gated}), "completed_with_failures");
  // The fingerprint is of the manifest file's bytes; an unreadable file is the only failure.
  EXPECT_FALSE(build_matrix_json("r", tmp.path() / "none.json", manifest, "/out", members).ok());
}

// Guards the example in the source tree against changes to the parser or moved files. It loads and
// validates the matrix but runs no member.
TEST(BenchMatrix, ShippedExampleMatrixLoads) {
  const std::filesystem::path path =
      std::filesystem::path(ZO_SOURCE_DIR) / "bench" / "manifests" / "matrix" / "demo_matrix.json";
  auto m = load_matrix_manifest(path);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_TRUE(validate_matrix_manifest(*m).ok());
  // Members are looked up from the matrix file's own directory, as the command does, so the test
  // does not depend on where it is started.
  for (const BenchmarkMatrixMember& member : m->members) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path.parent_path() / member.manifest)) << member.manifest;
  }
}

// Each case stops the command at a different step, and the exit code shows the kind of error: 2
// for a contract error, 1 for a runtime or usage error.
TEST(BenchMatrix, RefusalsBeforeAndDuringTheRun) {
  base::TempDir tmp("zo-bench-matrix");
  const std::filesystem::path out = tmp.path() / "out";
  struct Case {
    std::string text;  // empty: no file
    int exit_code;
    std::string message;
  };
  // Lies beside the generated matrix files, so the relative member "replay.json" resolves to it.
  // It is a well-formed manifest of another class, which takes it past loading to the class check.
  const std::string replay_member = (tmp.path() / "replay.json").string();
  std::ofstream(replay_member) << R"({"schema_version": "v", "id": "r", "class": "replay", "scenario": "s",
    "model": {"family": "f", "revision": "r", "quant": "q", "tokenizer_revision": "t", "chat_template_revision": "c"},
    "runtime": {"selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "mlx_only"},
    "sampling": {}, "events": [{"t_ms": 0, "type": "cancel", "request_id": "x"}]})";
  const Case cases[] = {
      {"", 2, "manifest file does not exist: "},
      {R"({"schema_version": "v", "id": "x", "class": "scenario", "members": []})", 2,
       "failed to parse matrix manifest "},
      {R"({"schema_version": "v", "id": "x", "class": "scenario_matrix", "members": []})", 2,
       "matrix manifest members array must not be empty"},
      // Bytes that are not UTF-8 fail the read (exit 1), even inside a string the parser would reach.
      {"{\"schema_version\": \"v\", \"id\": \"x\xff\", \"class\": \"scenario_matrix\", \"members\": []}", 1,
       "failed to read matrix manifest "},
      {R"({"schema_version": "v", "id": "x", "class": "scenario_matrix", "members": [{"manifest": "none.json"}]})", 2,
       "manifest file does not exist: " + (tmp.path() / "none.json").string()},
      {R"({"schema_version": "v", "id": "x", "class": "scenario_matrix", "members": [{"manifest": "replay.json"}]})", 2,
       "manifest class mismatch: expected scenario, got replay"},
  };
  // The number rises for every case, including the one without a file, so a case cannot find a
  // matrix left by an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path path = tmp.path() / ("matrix" + std::to_string(n++) + ".json");
    if (!c.text.empty()) std::ofstream(path) << c.text;
    MatrixRun r = run_matrix(path, out);
    EXPECT_EQ(r.run.exit_code, c.exit_code) << r.run.err;
    // Only the beginning is compared, since the rest may hold a temporary path or the parser's own
    // wording.
    EXPECT_TRUE(r.run.err.starts_with(c.message)) << r.run.err;
  }
  // The required --output-root is missing as well, yet the unknown flag is what gets reported:
  // flags are vetted before required values are read.
  auto unknown = run_bench_program({"matrix", "--manifest", "x", "--bogus"}, native_host_env());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("unknown flag for matrix: --bogus")) << unknown.err;
}

}  // namespace
}  // namespace zo::bench
