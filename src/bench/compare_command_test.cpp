// The compare and matrix-compare commands run by the program on real result directories of a
// generated pack: equal runs, a slower candidate, incomparable runs, trusted baselines as the
// baseline, damaged result directories, and matrices compared member by member.
#include "bench/compare_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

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
namespace fs = std::filesystem;

// The id and revision are spliced into the JSON text unescaped, so they must hold no quote or
// backslash. The pack path can contain such characters and therefore goes through the JSON writer,
// which also adds its quotes. The checks object has to stay the last key, because member_json cuts
// the text there.
std::string compared_manifest(const std::string& id, const std::string& revision) {
  return R"({"schema_version": "v", "id": ")" + id + R"(", "class": "scenario", "scenario": "shared_prefix",
    "model": {"family": "qwen3", "revision": ")" +
         revision + R"(", "quant": "q", "tokenizer_revision": "t", "chat_template_revision": "c"},
    "runtime": {"selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "mlx_only",
      "max_batch_tokens": 1024, "mlx_model_artifacts_dir": )" +
         base::json::write(Value(shared_test_pack().string())) + R"(},
    "sampling": {}, "shape": {"input_tokens_target": 80, "output_tokens_target": 4, "concurrency": 2},
    "checks": {"require_prefix_reuse": true}})";
}

// The result directory a command printed with --json; empty when it printed none.
fs::path printed_result_dir(const testing::ProgramRun& run) {
  auto summary = base::json::parse(run.out);
  // The order of the two tests matters: the parsed value may be looked into only after ok() held,
  // and the short circuit guarantees that. Text output does not parse as JSON and so also yields
  // the empty path.
  if (!summary.ok() || summary->find("result_dir") == nullptr) return {};
  return summary->find("result_dir")->as_string();
}

// Runs the scenario command once and returns its result directory. Manifests are named
// id-revision, so cmp-r1.json and cmp-r2.json stay apart, while a second run of the same pair
// rewrites its file with the same bytes. The id becomes part of a file name here and must hold no
// slash.
fs::path run_scenario(const fs::path& root, const std::string& id, const std::string& revision) {
  const fs::path manifest = root / (id + "-" + revision + ".json");
  // The stream is a temporary that closes at the end of this statement, so the manifest is
  // complete on disk before the program starts.
  std::ofstream(manifest) << compared_manifest(id, revision);
  auto run = run_bench_program(
      {"scenario", "--manifest", manifest.string(), "--output-root", (root / "runs").string(), "--json"},
      native_host_env());
  // A gtest ASSERT needs a function returning void, so a failed run is reported by an exception,
  // which ends the test that asked for it.
  if (run.exit_code != 0) throw std::runtime_error("scenario run failed: " + run.err);
  return printed_result_dir(run);
}

// Two runs of one manifest, a run of another manifest id and one of another model revision,
// made once for the whole test binary.
struct ComparedRuns {
  // The paths below lie under this directory, so it has to live as long as they are used. That is
  // why it is kept in the same object.
  base::TempDir dir{"zo-bench-compare"};
  fs::path a, b, other_id, other_model;
};
// The runs are made on the first call and kept in a function-local static. If a run throws, the
// static stays uninitialised and the next caller tries again. Tests share these directories, so
// they must not change them; damaged variants are made from copies.
const ComparedRuns& compared_runs() {
  static const std::unique_ptr<ComparedRuns> runs = [] {
    auto r = std::make_unique<ComparedRuns>();
    // a and b come from identical manifests and are the comparable pair. The other two differ from
    // a in one manifest input each, the id (cmp2) or the model revision (r2), so a refusal can be
    // pinned to that one field.
    r->a = run_scenario(r->dir.path(), "cmp", "r1");
    r->b = run_scenario(r->dir.path(), "cmp", "r1");
    r->other_id = run_scenario(r->dir.path(), "cmp2", "r1");
    r->other_model = run_scenario(r->dir.path(), "cmp", "r2");
    return r;
  }();
  return *runs;
}

// A copy of a result directory with one JSON file changed by `edit`.
fs::path edited_copy(const fs::path& source, const fs::path& dest, const std::string& file,
                     const std::function<void(Value&)>& edit) {
  // Files already present in dest make this copy throw, as no overwrite option is given. Callers
  // therefore pass a fresh dest name whose parent directory exists.
  fs::copy(source, dest, fs::copy_options::recursive);
  Value doc = read_json_file(dest / file);
  // The edit works on the parsed document in place. Edits that chain find() rely on the key being
  // there, since find() gives a null pointer for an absent one.
  edit(doc);
  std::ofstream(dest / file, std::ios::trunc) << base::json::write_pretty(doc);
  return dest;
}

// Runs compare without the native host environment that the scenario runs need. The host facts it
// checks are the ones recorded in the result directories, which is why editing environment.json is
// enough to provoke a mismatch.
testing::ProgramRun compare(const fs::path& baseline, const fs::path& candidate, const fs::path& out,
                            bool json = true) {
  std::vector<std::string> args{"compare",          "--baseline",    baseline.string(), "--candidate",
                                candidate.string(), "--output-root", out.string()};
  if (json) args.push_back("--json");
  return run_bench_program(args);
}

// Counts direct entries, not nested ones. A directory that does not exist counts as 0 just like an
// empty one, so a refusal check passes whether or not the output root was created.
size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Compares a and b in text form, then a trusted baseline published from a against b in JSON form.
// Both write below the same output root, so the checks that expect a single entry there must come
// before the second comparison.
TEST(BenchCompare, TwoRunsOfOneManifestCompare) {
  const ComparedRuns& runs = compared_runs();
  base::TempDir tmp("zo-bench-compare-out");
  const fs::path out = tmp.path() / "out";

  // Text form: five lines, no status line.
  auto text = compare(runs.a, runs.b, out, false);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // This must be an ASSERT: the next statement dereferences a directory iterator, which is
  // undefined when the directory is empty.
  ASSERT_EQ(entries_in(out), 1u);
  const fs::path dir = fs::directory_iterator(out)->path();
  EXPECT_EQ(text.out, "zo-engine-bench compare\nbaseline=" + runs.a.string() + "\ncandidate=" + runs.b.string() +
                          "\noutput_root=" + out.string() + "\nresult_dir=" + dir.string() + "\n");
  EXPECT_TRUE(dir.filename().string().ends_with("-compare-cmp")) << dir;
  // Documents are compared as parsed values, so differences in whitespace between the copy and the
  // run's metrics.json do not matter.
  EXPECT_EQ(read_json_file(dir / "baseline.json"), read_json_file(runs.a / "metrics.json"));
  EXPECT_EQ(read_json_file(dir / "candidate.json"), read_json_file(runs.b / "metrics.json"));
  EXPECT_FALSE(fs::exists(dir / "trusted_baseline.json"));
  const Value report = read_json_file(dir / "regression.json");
  EXPECT_EQ(report.find("schema_version")->as_string(), "zo.engine_bench.regression.v1");
  EXPECT_EQ(report.find("baseline_run_id")->as_string(), runs.a.filename().string());
  EXPECT_EQ(report.find("candidate_run_id")->as_string(), runs.b.filename().string());
  // Two runs of one manifest on one machine: every delta is a finite number.
  for (const char* key : {"ttft_ms_pct", "decode_tok_s_pct", "memory_peak_mb_pct", "prefix_hit_rate_pct"}) {
    // A delta can be null when no percentage exists, as the matrix test shows for a hit rate going
    // from 0 to 50, so the type is checked rather than just the key.
    EXPECT_TRUE(report.find("comparison")->find(key)->is_number()) << key;
  }
  // The number's text is compared, not its value: a report that wrote 0 instead of 0.0 would fail
  // here.
  EXPECT_EQ(report.find("comparison")->find("prefix_hit_rate_pct")->number_text(), "0.0");
  EXPECT_EQ(report.find("summary")->find("tool_mode")->as_string(), "mlx_runtime");
  EXPECT_EQ(report.find("trusted_baseline"), nullptr);
  EXPECT_FALSE(
      report.find("informational_diff")->find("runtime_tuning")->find("max_batch_tokens")->find("changed")->as_bool());
  auto raw = base::read_file((dir / "regression.json").string());
  ASSERT_TRUE(raw.ok());
  // Parsing hides the layout, so the raw bytes are checked for it: two-space indent,
  // baseline_run_id as the first key, and no newline at the end.
  EXPECT_TRUE(raw->starts_with("{\n  \"baseline_run_id\": ")) << raw->substr(0, 40);
  EXPECT_FALSE(raw->ends_with("\n"));
  auto page = base::read_file((dir / "comparison.md").string());
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->starts_with("# Benchmark Compare\n\n- baseline: `" + runs.a.filename().string() +
                                "`\n- candidate: `" + runs.b.filename().string() + "`\n"))
      << *page;

  // A trusted baseline published from the first run stands as the baseline.
  const fs::path published = tmp.path() / "trusted";
  auto pub = run_bench_program(
      {"baseline", "--source", runs.a.string(), "--name", "Nightly 1", "--output-root", published.string()});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  // The published folder carries the slug, in which the space of "Nightly 1" became a hyphen. This
  // call keeps the JSON form, because the output root now holds two comparisons and the printed
  // result_dir tells which one is new.
  auto vs_trusted = compare(published / "Nightly-1", runs.b, out);
  ASSERT_EQ(vs_trusted.exit_code, 0) << vs_trusted.err;
  const fs::path tdir = printed_result_dir(vs_trusted);
  const Value treport = read_json_file(tdir / "regression.json");
  EXPECT_EQ(treport.find("trusted_baseline")->find("name")->as_string(), "Nightly 1");
  EXPECT_EQ(treport.find("trusted_baseline")->find("slug")->as_string(), "Nightly-1");
  EXPECT_EQ(treport.find("trusted_baseline")->find("source_run_id")->as_string(), runs.a.filename().string());
  auto tpage = base::read_file((tdir / "comparison.md").string());
  ASSERT_TRUE(tpage.ok());
  // The trusted baseline's line stands between the baseline and candidate lines and shows the name
  // as given, not the slug.
  EXPECT_NE(tpage->find("`\n- trusted_baseline: `Nightly 1`\n- candidate: `"), std::string::npos) << *tpage;
  // The trusted baseline's details travel inside regression.json and comparison.md; no separate
  // copy of its file is placed in the comparison.
  EXPECT_FALSE(fs::exists(tdir / "trusted_baseline.json"));
}

// Fixes the sign and base of the deltas: they are relative to the baseline, so half the decode
// rate gives -50 and twice the first-token time gives +100. A slowdown is a finding, not a
// refusal, and the command still exits 0.
TEST(BenchCompare, SlowerDecodeIsReportedAsANegativeDelta) {
  const ComparedRuns& runs = compared_runs();
  base::TempDir tmp("zo-bench-compare-out");
  // The candidate decoded at half the baseline's rate and took twice as long to its first token.
  const Value base_metrics = read_json_file(runs.a / "metrics.json");
  const double decode = *base_metrics.find("metrics")->find("decode_tok_s")->as_f64();
  const double ttft = *base_metrics.find("metrics")->find("ttft_ms")->as_f64();
  // With a zero metric, halving or doubling would change nothing and the expected deltas could not
  // appear, so the test stops here instead.
  ASSERT_GT(decode, 0.0);
  ASSERT_GT(ttft, 0.0);
  // The slow candidate is a copy of the baseline run itself rather than of b. Whatever is not
  // edited is therefore identical, which is what makes the 0.00 for peak memory below exact.
  const fs::path slow = edited_copy(runs.a, tmp.path() / "slow", "metrics.json", [&](Value& doc) {
    doc.find("metrics")->set("decode_tok_s", decode / 2);
    doc.find("metrics")->set("ttft_ms", ttft * 2);
  });
  auto r = compare(runs.a, slow, tmp.path() / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path dir = printed_result_dir(r);
  const Value report = read_json_file(dir / "regression.json");
  // Exact comparison of doubles works here because halving and doubling change just the exponent,
  // so the ratios to the baseline are exactly 0.5 and 2.
  EXPECT_EQ(*report.find("comparison")->find("decode_tok_s_pct")->as_f64(), -50.0);
  EXPECT_EQ(*report.find("comparison")->find("ttft_ms_pct")->as_f64(), 100.0);
  // The changed speed sets the performance gate to inspect and asks for a human review, while the
  // comparison itself succeeds.
  EXPECT_EQ(report.find("gates")->find("performance")->as_string(), "inspect");
  EXPECT_TRUE(report.find("summary")->find("requires_human_review")->as_bool());
  auto page = base::read_file((dir / "comparison.md").string());
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("| TTFT | 100.00 |\n| Decode tok/s | -50.00 |\n| Memory peak MB | 0.00 |\n"), std::string::npos)
      << *page;
}

// Each table row damages or alters one side and gives the exit code and the start of the error.
// Mismatched or malformed content and an absent directory exit 2, while a file that cannot be read
// exits 1. Three further groups then cover manifest classes, replay events and command-line flags.
TEST(BenchCompare, IncomparableAndDamagedRunsAreRefused) {
  const ComparedRuns& runs = compared_runs();
  base::TempDir tmp("zo-bench-compare-out");
  const fs::path& a = runs.a;
  // One counter numbers the copies and later the output roots, so no two share a name. Reusing a
  // name would make the recursive copy throw.
  int n = 0;
  const auto copy = [&](const std::string& file, const std::function<void(Value&)>& edit) {
    return edited_copy(a, tmp.path() / ("c" + std::to_string(n++)), file, edit);
  };
  // Makes damage that cannot be expressed as an edit of parsed JSON. The bytes replace the file's
  // content, except for two markers: "<remove>" deletes the file and "<dir>" puts a directory in
  // its place. The latter needs a name that the run does not already hold.
  const auto raw_copy = [&](const std::string& file, const std::string& bytes) {
    const fs::path d = tmp.path() / ("c" + std::to_string(n++));
    fs::copy(a, d, fs::copy_options::recursive);
    if (bytes == "<remove>") {
      fs::remove(d / file);
    } else if (bytes == "<dir>") {
      fs::create_directory(d / file);
    } else {
      std::ofstream(d / file, std::ios::trunc) << bytes;
    }
    return d;
  };
  const std::string manifest_text = *base::read_file((a / "manifest.json").string());
  const std::string not_there = (tmp.path() / "absent").string();
  const fs::path regular_file = tmp.path() / "file";
  // A regular file passes the existence check that the absent path fails, so its error comes
  // later, when manifest.json is looked for beneath it. That is exit 1 instead of 2.
  std::ofstream(regular_file) << "x";
  struct Case {
    std::string name;
    fs::path baseline;
    fs::path candidate;
    int exit_code;
    std::string message;  // the start of standard error
    // Set for the rows where metrics.json is readable but a value in it is not a usable number.
    // That is found after the comparison directory was created, whereas a missing metrics.json is
    // refused before.
    bool leaves_dir = false;
  };
  const Case cases[] = {
      {"other manifest id", a, runs.other_id, 2,
       "benchmark contract mismatch for id: baseline=\"cmp\", candidate=\"cmp2\"\n"},
      {"other model", a, runs.other_model, 2, "benchmark contract mismatch for model: baseline={"},
      {"source in candidate only", copy("manifest.json", [](Value& m) { m.erase("source"); }), a, 2,
       "baseline missing source\n"},
      {"other source", a, copy("manifest.json", [](Value& m) { m.set("source", "x"); }), 2,
       "benchmark contract mismatch for source: baseline=null, candidate=\"x\"\n"},
      {"scenario shape", a, copy("manifest.json", [](Value& m) { m.find("shape")->set("concurrency", 3); }), 2,
       "benchmark contract mismatch for shape: baseline="},
      {"events of a scenario are not compared", a,
       copy("manifest.json", [](Value& m) { m.set("events", base::json::parse(R"([{"t_ms": 5}])").value()); }), 0, ""},
      {"deterministic flag", a, copy("manifest.json", [](Value& m) { m.find("runtime")->set("deterministic", false); }),
       2, "benchmark contract mismatch for runtime.deterministic: baseline=true, candidate=false\n"},
      {"memory of the machine", a,
       copy("environment.json", [](Value& e) { e.find("machine")->set("memory_bytes", 1); }), 2,
       "benchmark contract mismatch for machine.memory_bytes: baseline="},
      {"detected SoC in one run only", a,
       copy("environment.json", [](Value& e) { e.find("runtime")->find("host")->set("detected_soc", "M9"); }), 2,
       "baseline missing runtime.host.detected_soc\n"},
      {"environment of the wrong type", copy("environment.json", [](Value& e) { e = Value::array(); }), a, 2,
       "baseline missing schema_version\n"},
      {"missing manifest", a, raw_copy("manifest.json", "<remove>"), 1, "failed to read "},
      {"truncated environment", a, raw_copy("environment.json", "{\"schema_version\": \"zo.engine"), 2,
       "failed to parse "},
      {"trailing text", raw_copy("manifest.json", manifest_text + "\n}"), a, 2, "failed to parse "},
      {"missing metrics", a, raw_copy("metrics.json", "<remove>"), 1, "failed to read "},
      {"metric of the wrong type", a,
       copy("metrics.json", [](Value& m) { m.find("metrics")->set("decode_tok_s", "fast"); }), 2,
       "metrics artifact missing numeric field decode_tok_s\n", true},
      {"metric not measured", copy("metrics.json", [](Value& m) { m.find("metrics")->set("ttft_ms", Value()); }), a, 2,
       "metrics artifact field ttft_ms is null (the metric was not measured)\n", true},
      {"malformed trusted baseline", raw_copy("trusted_baseline.json", "{"), a, 2, "failed to parse "},
      {"trusted baseline that is a directory", raw_copy("trusted_baseline.json", "<dir>"), a, 0, ""},
      {"contract failure as candidate", a,
       raw_copy("contract_failure.json", R"({"failure": {"code": "c", "message": "m"}})"), 2,
       "compare requires successful execution artifacts; candidate points to a contract-failure result at "},
      {"missing directory", a, not_there, 2, "required path does not exist: " + not_there + "\n"},
      {"a regular file", regular_file, a, 1, "failed to read " + (regular_file / "manifest.json").string() + ": "},
  };
  for (const Case& c : cases) {
    const fs::path out = tmp.path() / ("out-" + std::to_string(n++));
    auto r = compare(c.baseline, c.candidate, out);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    // Messages are matched by their start, since some go on with paths, parser details or whole
    // JSON values. An empty expected message matches anything and is used for the rows that
    // succeed.
    EXPECT_TRUE(r.err.starts_with(c.message)) << c.name << ": " << r.err;
    // A successful row has output and a filled directory, so the refusal checks below do not apply
    // to it.
    if (c.exit_code == 0) continue;
    EXPECT_EQ(r.out, "") << c.name;
    // A refused contract leaves nothing; a metric failure leaves the empty comparison directory.
    EXPECT_EQ(entries_in(out), c.leaves_dir ? 1u : 0u) << c.name;
    if (c.leaves_dir) {
      // The directory that is left holds no file at all, not even baseline.json, so a partial
      // comparison cannot be taken for a finished one.
      EXPECT_EQ(entries_in(fs::directory_iterator(out)->path()), 0u) << c.name;
    }
  }

  // The class decides whether events or shape are compared; other classes are refused.
  const fs::path other_class_b = copy("manifest.json", [](Value& m) { m.set("class", "batch"); });
  // Both sides get the same class. Otherwise the two classes would already differ and the check
  // for unsupported classes would not be what is tested.
  const fs::path other_class_c = copy("manifest.json", [](Value& m) { m.set("class", "batch"); });
  auto cls = compare(other_class_b, other_class_c, tmp.path() / "out-class");
  EXPECT_EQ(cls.exit_code, 2);
  EXPECT_EQ(cls.err, "unsupported manifest class for compare validation: batch\n");
  // A scenario manifest has no events, so turning it into a replay means setting the class and
  // adding one event at 0 ms.
  const auto replay = [](Value& m) {
    m.set("class", "replay");
    m.set("events", base::json::parse(R"([{"t_ms": 0}])").value());
  };
  const fs::path replay_b = copy("manifest.json", replay);
  const fs::path replay_c = copy("manifest.json", [&](Value& m) {
    replay(m);
    // This replaces the event that replay() just set, so baseline and candidate differ in t_ms 0
    // against 1. The concurrency differs as well (2 against 9), yet the expected message names
    // events alone.
    m.set("events", base::json::parse(R"([{"t_ms": 1}])").value());
    m.find("shape")->set("concurrency", 9);
  });
  auto events = compare(replay_b, replay_c, tmp.path() / "out-replay");
  EXPECT_EQ(events.exit_code, 2);
  EXPECT_EQ(events.err, "benchmark contract mismatch for events: baseline=[{\"t_ms\":0}], candidate=[{\"t_ms\":1}]\n");

  // Flags: usage errors exit 1.
  const std::pair<std::vector<std::string>, std::string> usage[] = {
      {{"compare", "--baseline", "x", "--candidate", "y"}, "missing required flag --output-root\n"},
      {{"compare", "--baseline", "x", "--bogus"}, "unknown flag for compare: --bogus\n\n"},
      {{"matrix-compare", "--candidate", "y", "--output-root", "z"}, "missing required flag --baseline\n"},
  };
  // The row with --bogus also lacks --candidate and --output-root, so it shows that an unknown
  // flag is reported ahead of missing ones.
  for (const auto& [args, message] : usage) {
    auto r = run_bench_program(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_TRUE(r.err.starts_with(message)) << r.err;
  }
}

// Builds a member manifest by keeping the text up to the checks key and appending new checks and
// the closing brace. For "{}" the text ends in "checks": {}}. If the key were spelled or spaced
// differently, find() would return npos, the whole text would be kept and the result would not be
// valid JSON.
std::string member_json(const std::string& id, const std::string& checks) {
  std::string text = compared_manifest(id, "r1");
  const size_t at = text.find("\"checks\": ");
  return text.substr(0, at) + "\"checks\": " + checks + "}";
}

// Runs one three-member matrix twice and compares the runs, then compares a single member against
// a published baseline. After that come refusals that leave nothing, and failures inside a member
// that leave a partial directory. The later parts edit copies, because the two original runs are
// reused to the end.
TEST(BenchMatrixCompare, TwoMatrixRunsCompareMemberByMember) {
  base::TempDir tmp("zo-bench-matrix-compare");
  const fs::path m = tmp.path() / "m";
  fs::create_directories(m);
  // The ids are chosen so that ascending order (a-det, b/plain, shared) is the reverse of the
  // matrix order (shared, b/plain, a-det). A report that kept the matrix order would fail the
  // index checks below.
  std::ofstream(m / "shared.json") << member_json("shared", R"({"require_prefix_reuse": true})");
  std::ofstream(m / "plain.json") << member_json("b/plain", "{}");
  std::ofstream(m / "det.json") << member_json("a-det", R"({"expect_deterministic": true})");
  std::ofstream(m / "matrix.json") << R"({"schema_version": "v", "id": "trio", "class": "scenario_matrix",
      "members": [{"manifest": "shared.json", "label": "Shared"}, {"manifest": "plain.json"},
                  {"manifest": "det.json"}]})";
  const auto run_matrix = [&]() {
    auto r = run_bench_program({"matrix", "--manifest", (m / "matrix.json").string(), "--output-root",
                                (tmp.path() / "runs").string(), "--json"},
                               native_host_env());
    // This lambda returns a path, so it reports a failed run by throwing, as run_scenario does.
    if (r.exit_code != 0) throw std::runtime_error(r.err);
    return printed_result_dir(r);
  };
  const fs::path baseline = run_matrix();
  const fs::path candidate = run_matrix();
  // The later code indexes members 0 to 2 directly, so the count is an ASSERT.
  ASSERT_EQ(read_json_file(baseline / "matrix.json").find("members")->size(), 3u);

  const fs::path out = tmp.path() / "out";
  auto r = run_bench_program({"matrix-compare", "--baseline", baseline.string(), "--candidate", candidate.string(),
                              "--output-root", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path dir = fs::directory_iterator(out)->path();
  EXPECT_EQ(r.out, "zo-engine-bench matrix-compare\nbaseline=" + baseline.string() + "\ncandidate=" +
                       candidate.string() + "\noutput_root=" + out.string() + "\nresult_dir=" + dir.string() + "\n");
  EXPECT_TRUE(dir.filename().string().ends_with("-matrix-compare-trio")) << dir;
  EXPECT_EQ(read_json_file(dir / "baseline_matrix.json"), read_json_file(baseline / "matrix.json"));
  EXPECT_EQ(read_json_file(dir / "candidate_matrix.json"), read_json_file(candidate / "matrix.json"));
  const Value report = read_json_file(dir / "matrix_regression.json");
  EXPECT_EQ(report.find("schema_version")->as_string(), "zo.engine_bench.matrix_regression.v1");
  EXPECT_EQ(report.find("baseline_matrix_run_id")->as_string(), baseline.filename().string());
  EXPECT_EQ(report.find("summary")->find("member_count")->as_u64(), 3u);
  const auto& members = report.find("members")->items();
  ASSERT_EQ(members.size(), 3u);
  // Ascending manifest id, not matrix order; the slash of an id becomes a hyphen in its folder.
  EXPECT_EQ(members[0].find("manifest_id")->as_string(), "a-det");
  EXPECT_EQ(members[1].find("manifest_id")->as_string(), "b/plain");
  EXPECT_EQ(members[2].find("label")->as_string(), "Shared");
  EXPECT_EQ(members[1].find("compare_mode")->as_string(), "engine_bringup_compare");
  const fs::path member_cmp = members[1].find("compare_result_dir")->as_string();
  // The member's id folder serves as the output root of an ordinary single-run comparison. The
  // result therefore sits one level deeper, in its own directory below cases/b-plain.
  EXPECT_EQ(member_cmp.parent_path(), dir / "cases" / "b-plain");
  for (const char* file : {"baseline.json", "candidate.json", "regression.json", "comparison.md"}) {
    EXPECT_TRUE(fs::is_regular_file(member_cmp / file)) << file;
  }
  EXPECT_EQ(entries_in(dir / "cases"), 3u);
  auto page = base::read_file((dir / "summary.md").string());
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->starts_with("# Benchmark Matrix Compare\n\n- id: `trio`\n- baseline_matrix_run_id: `" +
                                baseline.filename().string() + "`\n"))
      << *page;
  EXPECT_NE(page->find("| Shared | engine_bringup_compare | "), std::string::npos) << *page;

  // A member of the matrix compared against a published trusted baseline of the other matrix's member.
  const fs::path baseline_member =
      read_json_file(baseline / "matrix.json").find("members")->items()[0].find("result_dir")->as_string();
  // matrix.json keeps the matrix order, so index 0 is "shared" in both runs, although the same
  // member comes last in the comparison report.
  const fs::path candidate_member =
      read_json_file(candidate / "matrix.json").find("members")->items()[0].find("result_dir")->as_string();
  auto pub = run_bench_program({"baseline", "--source", baseline_member.string(), "--name", "trio-shared",
                                "--output-root", (tmp.path() / "published").string()});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  auto vs = compare(tmp.path() / "published" / "trio-shared", candidate_member, tmp.path() / "out-trusted");
  ASSERT_EQ(vs.exit_code, 0) << vs.err;
  EXPECT_EQ(
      read_json_file(printed_result_dir(vs) / "regression.json").find("trusted_baseline")->find("name")->as_string(),
      "trio-shared");

  // Refusals, all before anything is created.
  int n = 0;
  // Copies a matrix run and edits its matrix.json. The result_dir values are not rewritten, so the
  // copy's members still point at the member runs of the original.
  const auto matrix_copy = [&](const fs::path& source, const std::function<void(Value&)>& edit) {
    return edited_copy(source, tmp.path() / ("mx" + std::to_string(n++)), "matrix.json", edit);
  };
  // Member i counts in matrix order. Removing index 2 takes out a-det and leaves 2 members against
  // 3.
  const auto drop_member = [](Value& mx, size_t i) {
    auto& items = mx.find("members")->items();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  };
  struct Case {
    std::string name;
    fs::path b;
    fs::path c;
    int exit_code;
    std::string message;
  };
  // The member rows are built to get past the earlier checks. Renaming b/plain to z keeps the
  // count at 3, so the lookup by id is what fails. Renaming it to shared collides with member 0,
  // and the duplicate is reported rather than the missing b/plain. A status that is absent is
  // reported as unknown.
  const Case cases[] = {
      {"fingerprint", baseline,
       matrix_copy(candidate, [](Value& mx) { mx.set("matrix_manifest_fingerprint_fnv1a64", "0"); }), 2,
       "benchmark contract mismatch for matrix_manifest_fingerprint_fnv1a64: baseline="},
      {"failed baseline", matrix_copy(baseline, [](Value& mx) { mx.set("status", "completed_with_failures"); }),
       candidate, 2,
       "matrix compare requires successful matrix execution artifacts; baseline status is completed_with_failures\n"},
      {"no candidate status", baseline, matrix_copy(candidate, [](Value& mx) { mx.erase("status"); }), 2,
       "matrix compare requires successful matrix execution artifacts; candidate status is unknown\n"},
      {"member count", baseline, matrix_copy(candidate, [&](Value& mx) { drop_member(mx, 2); }), 2,
       "matrix compare member-count mismatch: baseline=3, candidate=2\n"},
      {"missing member", baseline,
       matrix_copy(candidate, [](Value& mx) { mx.find("members")->items()[1].set("manifest_id", "z"); }), 2,
       "candidate matrix missing member manifest_id=b/plain\n"},
      {"duplicate member", baseline,
       matrix_copy(candidate, [](Value& mx) { mx.find("members")->items()[1].set("manifest_id", "shared"); }), 2,
       "matrix result contains duplicate manifest_id=shared\n"},
      {"members not an array", matrix_copy(baseline, [](Value& mx) { mx.set("members", 3); }), candidate, 2,
       "matrix result missing members array\n"},
      {"truncated matrix", baseline,
       [&] {
         // The lambda is called on the spot to make a directory holding nothing but a cut-off
         // matrix.json. It is a valid directory, so the failure has to come from parsing.
         const fs::path d = tmp.path() / ("mx" + std::to_string(n++));
         fs::create_directories(d);
         std::ofstream(d / "matrix.json") << "{\"id\": ";
         return d;
       }(),
       2, "failed to parse "},
      {"not a directory", baseline, tmp.path() / "none", 2,
       "required directory does not exist or is not a directory: "},
  };
  for (const Case& c : cases) {
    const fs::path o = tmp.path() / ("mout" + std::to_string(n++));
    auto rr = run_bench_program(
        {"matrix-compare", "--baseline", c.b.string(), "--candidate", c.c.string(), "--output-root", o.string()});
    EXPECT_EQ(rr.exit_code, c.exit_code) << c.name << ": " << rr.err;
    EXPECT_TRUE(rr.err.starts_with(c.message)) << c.name << ": " << rr.err;
    // Unlike the member failures further down, these refusals must leave no entry in the output
    // root.
    EXPECT_EQ(entries_in(o), 0u) << c.name;
  }

  // A member without result_dir, and a member run whose metrics are gone: the whole compare fails,
  // keeping what was written before.
  const fs::path no_dir = matrix_copy(candidate, [](Value& mx) { mx.find("members")->items()[0].erase("result_dir"); });
  auto missing = run_bench_program({"matrix-compare", "--baseline", baseline.string(), "--candidate", no_dir.string(),
                                    "--output-root", (tmp.path() / "mo1").string()});
  EXPECT_EQ(missing.exit_code, 2);
  // The error names the member by its manifest id, shared, and not by its label, Shared.
  EXPECT_EQ(missing.err, "candidate matrix member shared missing result_dir\n");
  const fs::path broken_run = tmp.path() / "broken-run";
  fs::copy(candidate_member, broken_run, fs::copy_options::recursive);
  // The file is removed from a copy, because the candidate's own member run is needed again below
  // for the warm run.
  fs::remove(broken_run / "metrics.json");
  const fs::path broken = matrix_copy(candidate, [&](Value& mx) {
    for (Value& member : mx.find("members")->items()) {
      if (member.find("manifest_id")->as_string() == "shared") member.set("result_dir", broken_run.string());
    }
  });
  auto damaged = run_bench_program({"matrix-compare", "--baseline", baseline.string(), "--candidate", broken.string(),
                                    "--output-root", (tmp.path() / "mo2").string()});
  // The exit code and message of the failing single-run comparison come through unchanged, so an
  // unreadable file is exit 1 here too.
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_TRUE(damaged.err.starts_with("failed to read " + (broken_run / "metrics.json").string() + ": "))
      << damaged.err;
  const fs::path partial = fs::directory_iterator(tmp.path() / "mo2")->path();
  // Members are compared in ascending id order, so a-det and b/plain are done before shared fails.
  // The third entry is the folder of shared itself, which exists although its comparison was
  // refused.
  EXPECT_EQ(entries_in(partial / "cases"), 3u);
  // The roll-up needs the reports of the whole set of members, so one failure leaves the directory
  // without it.
  EXPECT_FALSE(fs::exists(partial / "matrix_regression.json"));

  // A member whose baseline measured no prefix hits while its candidate did has no percent delta
  // (null in its regression.json): the matrix compare fails on that member rather than reading
  // the missing delta as no change.
  const auto point_shared_at = [&](const fs::path& matrix, const fs::path& run) {
    return matrix_copy(matrix, [&](Value& mx) {
      for (Value& member : mx.find("members")->items()) {
        if (member.find("manifest_id")->as_string() == "shared") member.set("result_dir", run.string());
      }
    });
  };
  const auto hit_rate = [](double rate) {
    // The rate is captured by value because the returned edit outlives this call; a reference to
    // the parameter would dangle.
    return [rate](Value& doc) { doc.find("metrics")->set("prefix_hit_rate", rate); };
  };
  // From 0 to 50 there is no percentage, since the change would be divided by a baseline of 0.
  // Both runs are edited so that the outcome does not depend on the rates actually measured.
  const fs::path cold = edited_copy(baseline_member, tmp.path() / "cold-run", "metrics.json", hit_rate(0.0));
  const fs::path warm = edited_copy(candidate_member, tmp.path() / "warm-run", "metrics.json", hit_rate(50.0));
  auto null_delta =
      run_bench_program({"matrix-compare", "--baseline", point_shared_at(baseline, cold).string(), "--candidate",
                         point_shared_at(candidate, warm).string(), "--output-root", (tmp.path() / "mo3").string()});
  EXPECT_EQ(null_delta.exit_code, 2);
  EXPECT_EQ(null_delta.err, "matrix compare member shared missing prefix_hit_rate_pct\n");
  const fs::path refused = fs::directory_iterator(tmp.path() / "mo3")->path();
  // The comparison directory was created before the member failed, so what shows the failure on
  // disk is the absence of the report and the summary.
  EXPECT_FALSE(fs::exists(refused / "matrix_regression.json"));
  EXPECT_FALSE(fs::exists(refused / "summary.md"));
}

}  // namespace
}  // namespace zo::bench
