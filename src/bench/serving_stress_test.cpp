// serving-stress: the report's percentiles and JSON, the pressure probes, the label tokens, and
// the workloads run by the program on a generated pack (32 concurrent requests with percentiles;
// a cancelled request still ends with its response; every inserted request is drained).
#include "bench/serving_stress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"
#include "bench/disk_entry_stream.h"
#include "bench/pressure_observer.h"
#include "bench/serving_workloads.h"
#include "bench/workload_report.h"

namespace zo::bench {
namespace {

using base::json::Value;
using testing::native_host_env;
using testing::run_bench_program;
using testing::shared_test_pack;

// The cases fix how a percentile is picked: it is one of the samples, not an average. An even
// count takes the upper of the two middle values, so {10, 20, 30, 40} gives 30 for 0.50 and {5, 9}
// gives 9. A single sample answers for all three quantiles, and no samples give no value instead
// of 0.
TEST(BenchWorkloadReport, PercentilesAndSummaries) {
  struct Case {
    std::vector<std::uint64_t> samples;
    std::optional<std::uint64_t> p50, p95, p99;
  };
  const Case cases[] = {
      {{10, 20, 30, 40}, 30, 40, 40},
      {{7}, 7, 7, 7},
      {{5, 9}, 9, 9, 9},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LatencySamples::percentile_us(c.samples, 0.50), c.p50);
    EXPECT_EQ(LatencySamples::percentile_us(c.samples, 0.95), c.p95);
    EXPECT_EQ(LatencySamples::percentile_us(c.samples, 0.99), c.p99);
  }
  // A quantile outside 0 to 1 gives the nearest end: -1.0 the smallest sample and 2.0 the largest.
  // The input is out of order, so taking its first and last element without sorting would give 3
  // and 2.
  EXPECT_EQ(LatencySamples::percentile_us({3, 1, 2}, -1.0), 1u);
  EXPECT_EQ(LatencySamples::percentile_us({3, 1, 2}, 2.0), 3u);

  // An empty set keeps its keys: the count is 0 and the statistics are null, which a reader can
  // tell from a measured latency of 0.
  const Value empty = LatencySamples{"x", {}}.to_summary_json();
  EXPECT_EQ(empty.find("count")->as_u64(), 0u);
  EXPECT_TRUE(empty.find("mean_us")->is_null());
  EXPECT_TRUE(empty.find("p99_us")->is_null());
  const Value full = LatencySamples{"x", {1, 2}}.to_summary_json();
  EXPECT_EQ(full.find("mean_us")->as_f64(), 1.5);
  EXPECT_EQ(full.find("min_us")->as_u64(), 1u);

  // Extras and decisions treat a repeated name differently. The second set named "a" replaces the
  // first, so its count is 2 and not 3, while both values decided for "k" stay as separate
  // entries.
  WorkloadReport r = WorkloadReport::create("w");
  r.extras.push_back({"a", {1}});
  r.extras.push_back({"a", {2, 3}});
  r.decide("k", 1);
  r.decide("k", 2);
  const Value j = r.to_json();
  EXPECT_EQ(j.find("schema")->as_string(), "zo.serving_workload.report.v1");
  EXPECT_EQ(j.find("extras")->find("a")->find("count")->as_u64(), 2u);  // a later set replaces
  EXPECT_EQ(j.find("decisions")->size(), 2u);
  // A report whose workload never touched the restart cache still writes the ten counters, so
  // readers find the same shape each time.
  EXPECT_EQ(j.find("post_restart_cache")->size(), 10u);
  const std::string text = base::json::write(outcome_to_json(WorkloadFailed{"boom", std::nullopt}),
                                             base::json::WriteOptions{.sort_keys = true});
  EXPECT_EQ(text, R"({"error":"boom","partial":null,"status":"failed"})");
}

// Runs fixed samples through the level rules. Between them the cases place 74 of 100 at normal, 80
// of 100 at soft and 95 of 100 at hard, and the combined level is the higher of the two. An absent
// sample counts as normal, but {0, 0} counts as hard.
TEST(BenchPressure, LevelsDecisionsAndNote) {
  struct Case {
    std::optional<PressureSample> host, device;
    std::vector<std::uint64_t> levels;  // host, device, combined
    // Three levels are recorded in each case; a case with both samples adds four more decisions,
    // which makes 7.
    std::size_t decisions;
    std::string note;
  };
  const Case cases[] = {
      {std::nullopt,
       std::nullopt,
       {0, 0, 0},
       3,
       "mempressure observe-mode: host=normal, device=normal, combined=normal"},
      {PressureSample{80, 100},
       PressureSample{95, 100},
       {1, 2, 2},
       7,
       "mempressure observe-mode: host=soft, device=hard, combined=hard"},
      {PressureSample{74, 100},
       PressureSample{0, 0},
       {0, 2, 2},
       7,
       "mempressure observe-mode: host=normal, device=hard, combined=hard"},
  };
  for (const Case& c : cases) {
    WorkloadReport r = WorkloadReport::create("w");
    observe_and_record(StaticProbes(c.host, c.device), r);
    ASSERT_EQ(r.decisions.size(), c.decisions);
    EXPECT_EQ(r.decisions[0], (std::pair<std::string, std::uint64_t>{"zo_mempressure_host_level", c.levels[0]}));
    EXPECT_EQ(r.decisions[1].second, c.levels[1]);
    EXPECT_EQ(r.decisions[2], (std::pair<std::string, std::uint64_t>{"zo_mempressure_combined_level", c.levels[2]}));
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0], c.note);
  }
  // Live readings vary from run to run, so the check asks only that some memory is in use. It
  // needs a host where the Metal runtime yields probes.
  std::optional<PlatformProbes> probes = PlatformProbes::from_metal_runtime();
  ASSERT_TRUE(probes.has_value());
  ASSERT_TRUE(probes->host_rss().has_value());
  EXPECT_GT(probes->host_rss()->used_bytes, 0u);
}

// Token values follow from the hash of the label, so the expected ones are worked out from it.
// With k = 2 the first is the hash plus 131 * 2 + 0 + 1, which is 263, and each next one is one
// higher.
TEST(BenchWorkloadHelpers, TokensAndTexts) {
  using namespace workload_detail;
  const std::uint32_t h = base::fnv1a32("label");
  EXPECT_EQ(label_tokens("label", 3, 2), (std::vector<std::uint32_t>{h + 263, h + 264, h + 265}));
  const std::uint32_t prompt = base::fnv1a32("prompt");
  EXPECT_EQ(synthetic_prompt_tokens(4, std::nullopt, std::nullopt, 0, std::nullopt, 0),
            (std::vector<std::uint32_t>{prompt + 1, prompt + 2, prompt + 3, prompt + 4}));
  // The prefix length 64 is cut to the 10 tokens asked for, so even the last token comes from the
  // seed of "g": position 9 plus 1 gives 10.
  const auto shared = synthetic_prompt_tokens(10, std::nullopt, std::string("g"), 64, std::nullopt, 0);
  EXPECT_EQ(shared.back(), base::fnv1a32("g") + 10);
  // The zeros after the point must survive, as 125 microseconds are .000125 s; a whole number of
  // seconds has no fraction at all.
  EXPECT_EQ(duration_secs_text(std::chrono::microseconds(600000125)), "600.000125s");
  EXPECT_EQ(duration_secs_text(std::chrono::seconds(2)), "2s");
}

// The program's outcome on standard output, parsed.
Value run_outcome(const std::vector<std::string>& args, int expected_exit = 0) {
  std::vector<std::string> argv{"serving-stress", "--mlx-model-artifacts-dir", shared_test_pack().string(), "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_bench_program(argv, native_host_env(), std::chrono::seconds(300));
  EXPECT_EQ(run.exit_code, expected_exit) << run.err;
  // Nothing of its own on standard error.
  if (expected_exit == 0) {
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  auto doc = base::json::parse(run.out);
  EXPECT_TRUE(doc.ok()) << run.out;
  return doc.ok() ? std::move(doc).value() : Value();
}

// One first-token time per short request is expected, so a dropped request shows up as a count
// below 32. The percentiles must also rise in order from the minimum.
TEST(BenchServingStress, ThirtyTwoConcurrentShortRequestsReportPercentiles) {
  const Value out = run_outcome({"--workload", "long_prefill_vs_decode", "--prefill-tokens", "256", "--decode-tokens",
                                 "6", "--concurrent-short-requests", "32", "--short-prefix-tokens", "16"});
  ASSERT_EQ(out.find("status")->as_string(), "completed");
  const Value& report = *out.find("report");
  const Value& ttft = *report.find("foreground_ttft");
  EXPECT_EQ(ttft.find("count")->as_u64(), 32u);
  const std::uint64_t p50 = *ttft.find("p50_us")->as_u64();
  const std::uint64_t p95 = *ttft.find("p95_us")->as_u64();
  const std::uint64_t p99 = *ttft.find("p99_us")->as_u64();
  EXPECT_LE(*ttft.find("min_us")->as_u64(), p50);
  EXPECT_LE(p50, p95);
  EXPECT_LE(p95, p99);
  // One of 32 samples is about 3 percent of the set, so the 99th percentile falls on the largest
  // sample.
  EXPECT_EQ(p99, *ttft.find("max_us")->as_u64());
  // The note is searched for by its ending, because the report holds other notes too, among them
  // the one on memory pressure.
  bool finish_note = false;
  for (const Value& n : report.find("notes")->items()) {
    finish_note = finish_note || n.as_string().ends_with("short_decode_request_count=32");
  }
  EXPECT_TRUE(finish_note);
}

TEST(BenchServingStress, CancellationLosesNoRequest) {
  const Value out = run_outcome({"--workload", "cancellation_during_prefill", "--prefill-tokens", "512"});
  ASSERT_EQ(out.find("status")->as_string(), "completed");
  const Value& report = *out.find("report");
  // The cancelled request's stream ended (with its response) after the cancel call.
  EXPECT_EQ(report.find("cancellation_tail")->find("count")->as_u64(), 1u);
  // Pressure decisions are added after the workload has run, so the first entry is still the
  // workload's own.
  EXPECT_EQ(report.find("decisions")->items()[0].find("key")->as_string(),
            "cancellation_during_prefill_steps_before_cancel");
}

// Six requests must give six first-token times and five insert deltas, one fewer than there are
// requests.
TEST(BenchServingStress, InsertedRequestsAreAllDrained) {
  const Value out = run_outcome({"--workload", "concurrent_short_inserts", "--prefill-tokens", "256", "--decode-tokens",
                                 "16", "--concurrent-short-requests", "6"});
  ASSERT_EQ(out.find("status")->as_string(), "completed");
  const Value& report = *out.find("report");
  EXPECT_EQ(report.find("foreground_ttft")->find("count")->as_u64(), 6u);
  EXPECT_EQ(report.find("concurrent_short_insert_delta")->find("count")->as_u64(), 5u);
}

TEST(BenchServingStress, PrefixWorkloadsComplete) {
  for (const char* workload : {"partial_prefix_hit", "tool_output_repetition"}) {
    const Value out = run_outcome({"--workload", workload, "--decode-tokens", "4", "--prefill-tokens", "9"});
    ASSERT_EQ(out.find("status")->as_string(), "completed") << workload;
    EXPECT_GE(out.find("report")->find("foreground_ttft")->find("count")->as_u64(), 2u);
  }
}

// Checks the exit code and both output streams exactly, for runs that need no model. Usage errors
// leave standard output empty and exit with 1, while a workload skipped for want of a model
// directory prints its outcome and exits with 0.
TEST(BenchServingStress, CommandLineOutcomes) {
  base::TempDir dir("zo-bench-stress");
  std::ofstream(dir / "file") << "x";
  // Same order as workload_names(), since the usage message lists the names in that order. A new
  // workload must be added here too.
  const std::string names =
      "long_prefill_vs_decode, partial_prefix_hit, tool_output_repetition, cancellation_during_prefill, "
      "post_restart_cache_safety, concurrent_short_inserts";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The variable in the third case names a plain file, which is treated like an unset one, whereas
  // the same path in the flag is an error. The last case fails while the flags are parsed, before
  // a workload is made.
  const Case cases[] = {
      {{"--workload", "partial_prefix_hitt"},
       {},
       1,
       "",
       "unknown workload: partial_prefix_hitt\n\nsupported workloads: " + names + "\n"},
      {{"--mlx-model-artifacts-dir", (dir / "file").string()},
       {},
       1,
       "",
       "--mlx-model-artifacts-dir " + (dir / "file").string() + " is not a directory\n"},
      {{"--workload", "tool_output_repetition", "--json"},
       {{"VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR", (dir / "file").string()}},
       0,
       R"({"reason":"VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR not set; tool_output_repetition requires a valid MLX model artifact directory","status":"skipped"})"
       "\n",
       ""},
      {{"--decode-tokens", "-1"}, {}, 1, "", "invalid value for --decode-tokens: -1 (invalid digit found in string)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"serving-stress"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_bench_program(argv, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }

  // Indented without --json; the output file holds the same text without the final line feed.
  const std::string out_file = (dir / "outcome.json").string();
  auto run = run_bench_program({"serving-stress", "--workload", "partial_prefix_hit", "--output-path", out_file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n  \"reason\": \"VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR not set; partial_prefix_hit requires a valid "
            "MLX model artifact directory\",\n  \"status\": \"skipped\"\n}\n");
  EXPECT_EQ(*base::read_file(out_file) + "\n", run.out);

  // The file is written in place: a longer earlier content is truncated, and a path that is a
  // link writes the file it points to and stays a link.
  const std::filesystem::path target = dir / "target.json";
  ASSERT_TRUE(base::write_file_atomic(target.string(), std::string(4096, 'x')).ok());
  const std::filesystem::path link = dir / "link.json";
  std::filesystem::create_symlink(target, link);
  run = run_bench_program(
      {"serving-stress", "--workload", "partial_prefix_hit", "--json", "--output-path", link.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(*base::read_file(target.string()) + "\n", run.out);
}

TEST(BenchServingStress, CacheEntriesSurviveARestart) {
  // The workload needs no model; its cache directory goes below TMPDIR and outlives the run.
  base::TempDir tmp("zo-bench-restart");
  auto run = run_bench_program({"serving-stress", "--workload", "post_restart_cache_safety", "--json", "--seed", "3"},
                               {{"TMPDIR", tmp.path().string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->find("status")->as_string(), "completed");
  const Value& counters = *doc->find("report")->find("post_restart_cache");
  // The expected rejections add up to 1 + 1 + 1 + 1 + 2 + 1 + 0 + 1 = 8, which is the value of the
  // first decision checked below. The hit is not part of that sum.
  const std::pair<const char*, std::uint64_t> expected[] = {{"hits", 1},
                                                            {"misses", 0},
                                                            {"rejected_model_mismatch", 1},
                                                            {"rejected_policy_mismatch", 1},
                                                            {"rejected_layout_mismatch", 1},
                                                            {"rejected_block_size_mismatch", 1},
                                                            {"rejected_token_payload_mismatch", 2},
                                                            {"rejected_format_version_mismatch", 1},
                                                            {"rejected_dtype_mismatch", 0},
                                                            {"rejected_other", 1}};
  for (const auto& [name, value] : expected) EXPECT_EQ(counters.find(name)->as_u64(), value) << name;
  EXPECT_EQ(doc->find("report")->find("decisions")->items()[0].find("value")->as_u64(), 8u);

  // After the process has gone, a new reader of its directory finds the baseline entry whole and
  // nothing of the damaged ones.
  std::vector<std::filesystem::path> dirs;
  // The temporary directory was empty before the run, so the one directory found in it must be the
  // workload's.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].filename().string().starts_with("zo-engine-bench-post-restart-cache-"));
  auto cache = sdk::DiskPrefixCache::with_policy(dirs[0].string(), sdk::DiskPrefixCachePolicy{});
  ASSERT_TRUE(cache.ok());
  // The key is built with the workload's own helper and must match the key of the baseline entry
  // in each argument, or the lookup would not return that entry.
  auto key = workload_detail::post_restart_cache_safety::workload_key(
      "qwen3", "default", "full_attention", 32, 1024, 0xDEADBEEFF00DCAFEull, workload_detail::tokens_for(1024));
  ASSERT_TRUE(key.ok());
  auto hit = streaming_get(**cache, *key);
  ASSERT_TRUE(hit.ok() && hit->has_value());
  const std::string payload((*hit)->payload.begin(), (*hit)->payload.end());
  EXPECT_EQ(payload, "ZOKV-test-payload-bytes-for-post-restart-cache-safety");
  std::size_t entries = 0;
  // Adds 1 for a name ending in .zokv and 0 for others, so a total of 1 means that no damaged
  // entry is left beside the baseline.
  for (const auto& e : std::filesystem::directory_iterator(dirs[0])) entries += e.path().extension() == ".zokv";
  EXPECT_EQ(entries, 1u);
}

TEST(BenchWorkloadHelpers, PostRestartFixtures) {
  // The tokens are multiples of 2654435761 cut to 32 bits: twice that is 5308871522, and taking
  // off 4294967296 leaves 1013904226.
  EXPECT_EQ(workload_detail::tokens_for(3), (std::vector<std::uint32_t>{0, 2654435761u, 1013904226u}));
  base::TempDir dir("zo-bench-flip");
  std::ofstream(dir / "empty").close();
  EXPECT_EQ(workload_detail::flip_last_byte((dir / "empty").string()).error(), "payload to corrupt is empty");
  std::ofstream(dir / "one") << "A";
  ASSERT_TRUE(workload_detail::flip_last_byte((dir / "one").string()).ok());
  // All eight bits are inverted: 'A' is 0x41, so the file ends up holding 0xBE, at the same
  // length.
  EXPECT_EQ(*base::read_file((dir / "one").string()), std::string(1, static_cast<char>(~'A')));
}

}  // namespace
}  // namespace zo::bench
