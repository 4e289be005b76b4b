/*
 * Checks the doctor from its text output inwards: the text tests feed handmade reports to the
 * formatter, the fixture tests build reports from handmade benchmark JSON, and the last test
 * covers the parsers behind the host probe. Expected values are mostly whole strings, so a change
 * of wording, order or spacing shows up here. The fixture points both program lookups at stub
 * scripts, which keeps the result independent of what is installed, and tests override that
 * setting to make a program disappear.
 */
#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "cli/host_probe.h"

namespace zo::cli {
namespace {
namespace fs = std::filesystem;
using json::Value;

// Dereferences the parse result without a check, so the literals passed in must be valid JSON.
Value parse(std::string_view text) { return *json::parse(text); }

// A bare number has no members, so this fixes the default of every field and the layout of the
// empty sections. The text ends without a newline.
TEST(DoctorText, ReportThatIsNotAnObject) {
  EXPECT_EQ(format_user_doctor_report(Value(3)),
            "De Durevo doctor\n\nResult: unknown\n\nInstall:\n  version: unknown\n  mode: unknown\n"
            "  host: unknown unknown (unknown)\n  RAM: unknown\n  CPU cores: unknown\n  GPU cores: unknown\n\n"
            "Checks:\n\nIssues:\n  none\n\nModel issues:\n  none\n\nNext:\n  none\n\n"
            "More details: zo-engine-bench doctor");
}

// Puts several edge cases in one report. A RAM count of 0 is a known value and prints "0 GiB",
// while a null GPU count prints "unknown". The number in "issues" is skipped beside a string.
// "model_issues" holds only numbers and so prints neither lines nor "none", unlike the empty
// "next_actions".
TEST(DoctorText, Lines) {
  Value report = parse(R"j({
    "result": "not_ready", "install": {"version": "7.7.0", "mode": "installed"},
    "host": {"os": "linux", "os_version": "6.1", "arch": "x86_64", "ram_gib": 0, "gpu_cores": null,
             "cpu_cores": {"physical": 12, "logical": 12, "performance": 8, "efficiency": 4}},
    "checks": [{"id": "host", "status": "fail", "detail": "x (linux/x86_64)"},
               {"id": "model", "status": "ready", "selected": true, "path": "/models/m"},
               {"id": "model", "status": "unknown", "selected": false, "path": null}],
    "issues": [3, "unsupported host"], "model_issues": [1, 2], "next_actions": [],
    "expert_stream": {}, "details_command": "d"})j");
  EXPECT_EQ(format_user_doctor_report(report),
            "De Durevo doctor\n\nResult: not ready\n\nInstall:\n  version: 7.7.0\n  mode: installed\n"
            "  host: linux 6.1 (x86_64)\n  RAM: 0 GiB\n  CPU cores: 12 physical / 12 logical (8P+4E)\n"
            "  GPU cores: unknown\n\nChecks:\n  host: fail - x (linux/x86_64)\n"
            "  model: ready (selected: true, path: /models/m)\n  model: unknown (selected: false, path: none)\n\n"
            "Issues:\n  unsupported host\n\n"
            "Model loading: full weights selected; this is separate from wired memory.\n\n"
            "Model issues:\n\nNext:\n  none\n\nMore details: d");
}

// Each case changes one input and looks for one line. The CPU cases cover a split with only one
// half known, a missing logical count, a missing physical count, an empty summary that still wins
// over the counts, and a negative count that is treated as absent.
TEST(DoctorText, CpuTextAndModelLoadingLines) {
  const std::pair<std::string, std::string> cpu_cases[] = {
      {R"({"physical": 10, "logical": 10, "performance": 4})", "10 physical / 10 logical"},
      {R"({"physical": 10})", "10 physical"},
      {R"({"logical": 10})", "unknown"},
      {R"({"physical": 10, "summary": ""})", ""},
      {R"({"physical": -1})", "unknown"},
  };
  for (const auto& [cpu, text] : cpu_cases) {
    Value report = parse(R"({"host": {"cpu_cores": )" + cpu + "}}");
    // The newlines on both sides make this a whole-line match; without them the expected "10
    // physical" would also match the longer "10 physical / 10 logical".
    EXPECT_NE(format_user_doctor_report(report).find("\n  CPU cores: " + text + "\n"), std::string::npos) << cpu;
  }
  // The first case sets enabled to true as well, which proves that the blocked message takes
  // precedence over the paging ones.
  const std::pair<std::string, std::string> stream_cases[] = {
      {R"({"decision_reason": "required_pack_rejects_off", "enabled": true})",
       "Model loading: blocked; this pack requires expert paging."},
      {R"({"decision_reason": "forced_paging", "enabled": true})",
       "Model loading: expert paging forced by --stream-experts on; replies may be slower."},
      {R"({"decision_reason": "required_pack", "enabled": true})",
       "Model loading: expert paging selected because this pack requires it; replies may be slower."},
      {R"({"enabled": true})", "Model loading: expert paging selected for capacity; replies may be slower."},
      {R"({"decision_reason": "unknown_host_capacity"})",
       "Model loading: full weights selected; host memory capacity is unknown."},
  };
  for (const auto& [stream, line] : stream_cases) {
    Value report = parse(R"({"expert_stream": )" + stream + "}");
    EXPECT_NE(format_user_doctor_report(report).find("\n\n" + line + "\n\nModel issues:"), std::string::npos) << stream;
  }
  // A stream that is not an object drops the whole section rather than printing a default line.
  EXPECT_EQ(format_user_doctor_report(parse(R"({"expert_stream": "x"})")).find("Model loading"), std::string::npos);
}

// Provides two stub programs and directs the lookups to them through environment variables, so
// both probes succeed unless a test overrides one. The overrides are members and so last for one
// test.
class DoctorReport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"server", "bench"}) {
      fs::path p = dir_ / name;
      ASSERT_TRUE(base::write_file_atomic(p.string(), "#!/bin/sh\nexit 0\n").ok());
      // The stubs are run as programs, so the files need the execute permission, which writing
      // them does not request.
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  // Must stay declared before the two overrides: members are initialised in declaration order, and
  // both of them build their paths from dir_. The variables are therefore set before SetUp creates
  // the files they name.
  base::TempDir dir_{"zo-cli-doctor"};
  base::ScopedEnvOverride server_{"ZO_ENGINE_SERVER", (dir_ / "server").string()};
  base::ScopedEnvOverride bench_{"ZO_ENGINE_BENCH", (dir_ / "bench").string()};
};

// Where the Metal runtime serves (no CPU runtime support given), the benchmark report decides.
TEST_F(DoctorReport, ResultsAndNextActions) {
  // Hides the function name to fix the second argument to none for this test. The cli:: qualifier
  // is needed inside, since the plain name would mean the lambda itself.
  const auto user_doctor_report = [](const Value& bench) { return cli::user_doctor_report(bench, std::nullopt); };
  Value number = user_doctor_report(Value(7));
  EXPECT_EQ(number.find("result")->as_string(), "ready");
  EXPECT_EQ(json::write(*number.find("next_actions")), R"(["Fix the host or Metal runtime issues listed below."])");
  const Value& checks = *number.find("checks");
  // Sorted keys make the written text independent of the order in which the report sets its
  // members. Index 2 is the host check, 3 the Metal toolchain, 4 the runtime and 5 the model.
  EXPECT_EQ(json::write(checks.items()[2], {.sort_keys = true}),
            R"j({"detail":"unknown Apple Silicon (unknown/unknown)","id":"host","status":"fail"})j");
  EXPECT_EQ(json::write(checks.items()[4], {.sort_keys = true}),
            R"({"detail":"unknown","id":"mlx_runtime","status":"fail"})");
  EXPECT_EQ(json::write(checks.items()[5], {.sort_keys = true}),
            R"({"id":"model","path":null,"selected":false,"status":"unknown"})");

  Value degraded = user_doctor_report(parse(R"({"status": "bringup_only"})"));
  EXPECT_EQ(degraded.find("result")->as_string(), "degraded");
  // The runtime is ready here, so it is the benchmark status alone that lowers the result and
  // empties ready_for.
  Value not_ready = user_doctor_report(parse(R"({"status": "not_ready", "mlx_runtime_ready": true})"));
  EXPECT_EQ(not_ready.find("result")->as_string(), "not_ready");
  EXPECT_EQ(json::write(*not_ready.find("ready_for")), "[]");

  // A fully ready host: the model status adds "model_checks", the selected path goes into the
  // serve command, and the rpath source picks its own toolchain text even though no full toolchain
  // is reported.
  Value ready = user_doctor_report(parse(R"({"status": "ready", "mlx_runtime_ready": true,
      "runtime_assets": {"status": "ready", "source": "rpath"},
      "model_artifacts": {"status": "ready", "selected": true, "path": "/m", "expert_stream": {"enabled": false}}})"));
  EXPECT_EQ(json::write(*ready.find("ready_for")), R"(["serve","python_sdk","model_checks"])");
  EXPECT_EQ(json::write(*ready.find("next_actions")), R"(["zo-engine serve /m --port 31418"])");
  EXPECT_EQ(ready.find("checks")->items()[3].find("detail")->as_string(),
            "MLX runtime resolved from the binary rpath; Metal compiler only needed for kernel rebuilds");
  EXPECT_EQ(json::write(*ready.find("expert_stream")), R"({"enabled":false})");

  // "selected" is left out on purpose: an unready model with a path is handled before the
  // selection is looked at, so the manifest advice wins over the general serve advice.
  Value model_missing = user_doctor_report(parse(R"({"mlx_runtime_ready": true,
      "model_artifacts": {"status": "not_ready", "path": "/m"}})"));
  EXPECT_EQ(json::write(*model_missing.find("next_actions")),
            R"(["zo-engine-bench generate-manifest /m --json","zo-engine doctor --mlx-model-artifacts-dir /m"])");
  Value unselected = user_doctor_report(parse(R"({"mlx_runtime_ready": true})"));
  EXPECT_EQ(json::write(*unselected.find("next_actions")),
            R"(["zo-engine serve qwen36-35b --port 31418","zo-engine models list"])");
}

// On the CPU array runtime the processor's features decide; the benchmark report's Metal and
// Apple-host findings do not apply and are not passed on.
TEST_F(DoctorReport, CpuRuntimeHostsReportTheProcessorsReadiness) {
  // Everything about Metal and the host fails in this report while the model is ready. A "ready"
  // result below can therefore come only from the processor's features.
  const Value bench = parse(R"({"status": "not_ready", "mlx_runtime_ready": false,
      "issues": ["DE Durevo MLX Metal runtime requires macOS 26 or later on Apple M2 or newer; detected linux/x86_64"],
      "host": {"supported_mlx_runtime": false, "os": "linux", "arch": "x86_64"},
      "metal_toolchain": {"fully_available": false}, "runtime_assets": {"status": "not_found"},
      "model_artifacts": {"status": "ready", "selected": true, "path": "/m"}})");
  // The same text is expected in all cases, because the Metal check does not depend on which
  // features are present.
  const std::string metal =
      R"({"detail":"not applicable on this host: the CPU array runtime needs no Metal compiler or metallib",)"
      R"("id":"metal_toolchain","status":"not_applicable"})";
  // The cpu member lists the required features first and the missing ones second. The other
  // members are the expected results, with JSON written in sorted key order.
  struct Case {
    base::CpuRuntimeSupport cpu;
    const char* result;
    const char* host_check;
    const char* runtime_check;
    const char* issues;
    const char* next;
    const char* ready_for;
  };
  // Covers all features present, one of three present, and none required. In the second case FMA
  // and F16C are missing, so the issue names those two while the advice names all three required
  // features.
  const Case cases[] = {
      {{{"AVX2", "FMA", "F16C"}, {}},
       "ready",
       R"j({"detail":"CPU array runtime: AVX2, FMA and F16C present (linux/x86_64)","id":"host","status":"pass"})j",
       R"({"detail":"CPU array runtime ready","id":"mlx_runtime","status":"pass"})",
       "[]",
       R"(["zo-engine serve /m --port 31418"])",
       R"(["serve","python_sdk","model_checks"])"},
      {{{"AVX2", "FMA", "F16C"}, {"FMA", "F16C"}},
       "not_ready",
       R"j({"detail":"CPU array runtime needs AVX2, FMA and F16C; this processor lacks FMA and F16C (linux/x86_64)",)j"
       R"("id":"host","status":"fail"})",
       R"({"detail":"CPU array runtime not ready","id":"mlx_runtime","status":"fail"})",
       R"(["This processor lacks FMA and F16C, which the CPU array runtime's kernels need"])",
       R"(["Run zo-engine on a processor with AVX2, FMA and F16C."])",
       "[]"},
      {{{}, {}},
       "ready",
       R"j({"detail":"CPU array runtime needs no extra processor features (linux/x86_64)","id":"host",)j"
       R"("status":"pass"})",
       R"({"detail":"CPU array runtime ready","id":"mlx_runtime","status":"pass"})",
       "[]",
       R"(["zo-engine serve /m --port 31418"])",
       R"(["serve","python_sdk","model_checks"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result + std::string(" ") + c.host_check);
    Value report = user_doctor_report(bench, c.cpu);
    EXPECT_EQ(report.find("result")->as_string(), c.result);
    const auto& checks = report.find("checks")->items();
    // An assertion rather than an expectation, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(checks.size(), 6u);
    EXPECT_EQ(json::write(checks[2], {.sort_keys = true}), c.host_check);
    EXPECT_EQ(json::write(checks[3], {.sort_keys = true}), metal);
    EXPECT_EQ(json::write(checks[4], {.sort_keys = true}), c.runtime_check);
    EXPECT_EQ(json::write(*report.find("issues")), c.issues);
    EXPECT_EQ(json::write(*report.find("next_actions")), c.next);
    EXPECT_EQ(json::write(*report.find("ready_for")), c.ready_for);
    // The benchmark's own verdict stays readable under "source" even when the merged result is
    // "ready".
    EXPECT_EQ(report.find("source")->find("status")->as_string(), "not_ready");
  }
  // A missing program still makes it not ready.
  base::ScopedEnvOverride server("ZO_ENGINE_SERVER", (dir_ / "missing").string());
  // PATH is narrowed to the temporary directory so that an installed server cannot be found in
  // place of the missing one. The stubs there have other names.
  base::ScopedEnvOverride path("PATH", dir_.path().string());
  // Uses the case that was "ready" above, so the missing program is the only possible reason for
  // the change.
  EXPECT_EQ(user_doctor_report(bench, cases[0].cpu).find("result")->as_string(), "not_ready");
}

// The server stub is still found, so the advice moves on to the benchmark program. The benchmark
// JSON says ready, which shows that a failed probe outweighs it.
TEST_F(DoctorReport, MissingProgramsMakeItNotReady) {
  base::ScopedEnvOverride bench("ZO_ENGINE_BENCH", (dir_ / "missing").string());
  base::ScopedEnvOverride path("PATH", dir_.path().string());
  Value report = user_doctor_report(parse(R"({"status": "ready", "mlx_runtime_ready": true})"), std::nullopt);
  EXPECT_EQ(report.find("result")->as_string(), "not_ready");
  EXPECT_EQ(json::write(*report.find("next_actions")), R"(["Reinstall zo-engine so zo-engine-bench is on PATH."])");
  const Value& host = *report.find("host");
  // The host section comes from the program's own probe and not from the benchmark JSON, which has
  // no host here. The expected os ties this test to Linux.
  EXPECT_TRUE(host.find("cpu_cores")->is_object());
  EXPECT_EQ(host.find("os")->as_string(), "linux");
}

TEST(HostProbe, Parsers) {
  // One leading plus sign is accepted, and the largest accepted value is the 64-bit maximum. The
  // rejected list includes that maximum plus one, a bare sign, trailing words and a leading space.
  EXPECT_EQ(parse_probe_count("+16"), 16u);
  EXPECT_EQ(parse_probe_count("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-1", "16 cores", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(parse_probe_count(bad)) << bad;
  }
  // Units are binary for both spellings: 48 GiB is 48 * 1073741824 = 51539607552 bytes, and 512 MB
  // is 512 * 1048576 = 536870912. The first memory line decides, so the later 64 GB is not used.
  EXPECT_EQ(parse_memory_line("Model: x\n  Memory: 48 GiB\nMemory: 64 GB"), 51539607552u);
  EXPECT_EQ(parse_memory_line("Memory: 512 MB"), 536870912u);
  EXPECT_FALSE(parse_memory_line("Memory: 2 TB"));
  // A first line without a unit gives no value, and the valid line after it is not tried.
  EXPECT_FALSE(parse_memory_line("Memory: 16\nMemory: 16 GB"));
  std::string hw = "Chip: Apple M4\n  Total Number of Cores: 12 (8 Performance and 4 Efficiency)\n";
  EXPECT_EQ(parse_cpu_core_summary(hw), "12 (8 Performance and 4 Efficiency)");
  auto types = parse_cpu_core_types("12 (8 Performance and 4 Efficiency)");
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], std::make_pair(std::string("Performance"), std::uint64_t{8}));
  EXPECT_EQ(types[1], std::make_pair(std::string("Efficiency"), std::uint64_t{4}));
  EXPECT_TRUE(parse_cpu_core_types("12 cores").empty());
  // Without the closing parenthesis the list is rejected as a whole, so no partial entry is
  // returned.
  EXPECT_TRUE(parse_cpu_core_types("12 (8 Performance").empty());
  // Entries are judged one by one: "x Super" has no count and is dropped, while "2 Super Core" is
  // kept.
  EXPECT_EQ(parse_cpu_core_types("10 (x Super and 2 Super Core)").size(), 1u);
}

}  // namespace
}  // namespace zo::cli
