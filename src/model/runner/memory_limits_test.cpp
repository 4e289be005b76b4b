/*
 * Pins down the limit planner, the text parsers, the wired holder count, the bounded metadata read
 * and the no-wire rule. Planner and parser cases pass literal text instead of setting process
 * variables, and the no-wire cases inject the host answers, the digests and a counting callback in
 * place of the real clearing call. The holder count is process-wide state, so the tests that touch
 * it work relative to a starting value or skip.
 */
#include "model/runner/memory_limits.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

using testing::RunnerTempDir;
using testing::write_text;

TEST(RunnerMemoryLimits, PlanFromWorkingSetAndVariables) {
  struct Case {
    std::uint64_t w;
    MemoryLimitEnv env;
    MemoryLimitPlan want;
  };
  // Env columns are scale, cache, memory and cadence; wanted columns are wired, cache and memory.
  // With no variables, 100000 gives 0.9 * 100000 = 90000, 100000 + 50000 = 150000 and 100000. A
  // working set of 0 drops the derived limits, yet explicit cache and memory values still apply.
  // In the last row W + W / 2 would overflow 64 bits, so the cache limit has to stop at the
  // maximum.
  const std::vector<Case> cases = {
      {100000, {}, {90000, 150000, 100000}},
      {100000, {"1.5", {}, {}, {}}, {100000, 150000, 100000}},
      {100000, {"-1", {}, {}, {}}, {0, 150000, 100000}},        // clamped to 0, still a wired limit
      {100000, {"NaN", {}, {}, {}}, {0, 150000, 100000}},       // not a number ends as 0
      {100000, {" 0.5", {}, {}, {}}, {90000, 150000, 100000}},  // no trimming: default scale
      {100000, {"abc", {}, {}, {}}, {90000, 150000, 100000}},
      {100000, {"1e400", {}, {}, {}}, {100000, 150000, 100000}},  // beyond double range: above 1
      {100000, {"-1e400", {}, {}, {}}, {0, 150000, 100000}},
      {100000, {"1e-400", {}, {}, {}}, {0, 150000, 100000}},  // below double range: 0
      {100000, {{}, "0", {}, {}}, {90000, 0, 100000}},
      {100000, {{}, "-5", {}, {}}, {90000, 150000, 100000}},
      {100000, {{}, "1e9", "+77", {}}, {90000, 150000, 77}},
      {100000, {{}, {}, "0", {}}, {90000, 150000, std::nullopt}},  // 0 leaves the library's limit
      {0, {"0.5", {}, {}, {}}, {std::nullopt, std::nullopt, std::nullopt}},
      {0, {{}, "10", "20", {}}, {std::nullopt, 10, 20}},
      {UINT64_MAX, {"1", {}, {}, {}}, {UINT64_MAX, UINT64_MAX, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_memory_limits(c.w, c.env), c.want)
        << c.w << " " << c.env.wired_limit_scale.value_or("-") << " " << c.env.cache_limit.value_or("-");
  }
}

TEST(RunnerMemoryLimits, OverrideAndCadence) {
  // Text with outer white space counts as an override here, although the planner rejects the same
  // " 0.5" and uses the default scale.
  EXPECT_TRUE(wired_scale_is_operator_override(" 0.5"));
  EXPECT_TRUE(wired_scale_is_operator_override("2"));
  EXPECT_TRUE(wired_scale_is_operator_override("1e400"));
  EXPECT_TRUE(wired_scale_is_operator_override(" 1e-400 "));
  EXPECT_FALSE(wired_scale_is_operator_override("abc"));
  EXPECT_FALSE(wired_scale_is_operator_override(std::nullopt));

  EXPECT_EQ(direct_clear_cache_cadence(std::nullopt), 256u);
  EXPECT_EQ(direct_clear_cache_cadence("abc"), 256u);
  // 2^32 is one more than 32 bits can hold, so the default comes back rather than a wrapped 0.
  EXPECT_EQ(direct_clear_cache_cadence("4294967296"), 256u);
  EXPECT_EQ(direct_clear_cache_cadence("+4"), 4u);
  std::vector<std::uint64_t> cleared;
  for (std::uint64_t step = 1; step <= 10; ++step) {
    if (direct_pipeline_clears_cache(step, 4)) cleared.push_back(step);
  }
  // The first step clears, then the count restarts from it: 1, 1 + 4, 1 + 8.
  EXPECT_EQ(cleared, (std::vector<std::uint64_t>{1, 5, 9}));
  EXPECT_FALSE(direct_pipeline_clears_cache(1, 0));
}

TEST(RunnerMemoryLimits, WiredHoldsCountWhileAlive) {
  const std::uint64_t before = wired_residency_holders();
  {
    WiredResidencyHold a = WiredResidencyHold::acquire();
    // The move hands over the count instead of taking a second one, so the total stays at one
    // above the start.
    WiredResidencyHold b = std::move(a);
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.held());
    EXPECT_EQ(wired_residency_holders(), before + 1);
    WiredResidencyHold c = WiredResidencyHold::acquire();
    EXPECT_EQ(wired_residency_holders(), before + 2);
    c = std::move(b);  // releases c's own count
    EXPECT_EQ(wired_residency_holders(), before + 1);
  }
  // Only c still holds when the scope ends, so the three destructors lower the count by one, not
  // three.
  EXPECT_EQ(wired_residency_holders(), before);
}

TEST(RunnerMemoryLimits, MetadataIsBounded) {
  RunnerTempDir dir;
  write_text(dir.path() / "a", std::string(1048576, 'x'));
  write_text(dir.path() / "b", std::string(1048577, 'x'));
  EXPECT_EQ(read_metadata_bounded(dir.path() / "a")->size(), 1048576u);
  EXPECT_FALSE(read_metadata_bounded(dir.path() / "b"));
  EXPECT_FALSE(read_metadata_bounded(dir.path() / "missing"));
}

TEST(RunnerMemoryLimits, NoWireRule) {
  RunnerTempDir dir;
  write_text(dir.path() / "config.json", "{\"a\":1}");
  write_text(dir.path() / "zoquant_manifest.json", "{\"q\":2}");
  // The manifest's digest sits in the second slot and "00" cannot match, so the cases that pass
  // the export check show that one matching slot is enough.
  const RecognisedExportDigests digests{base::sha256_hex("{\"a\":1}"), "00", base::sha256_hex("{\"q\":2}")};
  // Answers hw.memsize with mem and other keys with brand, so no sysctl process runs; nullopt
  // plays a key that could not be read.
  auto host = [](std::optional<std::string> brand, std::optional<std::string> mem) {
    return ResidencyHost{[=](std::string_view key) { return key == "hw.memsize" ? mem : brand; }};
  };
  // 128 * 1024^3 bytes, exactly the smallest memory the rule accepts.
  const ResidencyHost big = host("Apple M5 Max", "137438953472");
  struct Case {
    const char* name;
    bool streaming;
    std::optional<std::string> scale;
    const RecognisedExportDigests* digests;
    ResidencyHost host;
    int extra_holders;  // siblings holding wired residency besides this runner
    NoWireOutcome want;
  };
  // The scale "abc" does not parse as a number, so it is no override and that case gets as far as
  // the export check.
  const std::vector<Case> cases = {
      {"operator override", false, " 0.5", &digests, big, 0, NoWireOutcome::SkippedOverrideOrStreaming},
      {"expert streaming", true, {}, &digests, big, 0, NoWireOutcome::SkippedOverrideOrStreaming},
      {"unknown export", false, "abc", &RecognisedExportDigests::builtin(), big, 0,
       NoWireOutcome::SkippedUnknownExport},
      {"sibling holder", false, {}, &digests, big, 1, NoWireOutcome::SkippedSiblingHolder},
      {"applies", false, {}, &digests, big, 0, NoWireOutcome::Cleared},
      {"one byte short", false, {}, &digests, host("Apple M5 Max", "137438953471"), 0, NoWireOutcome::Kept},
      {"other brand", false, {}, &digests, host("Apple M4 Pro", "137438953472"), 0, NoWireOutcome::Kept},
      {"unknown host", false, {}, &digests, host(std::nullopt, std::nullopt), 0, NoWireOutcome::Kept},
  };
  for (const Case& c : cases) {
    // Plays the runner itself, matching the true passed for holds_wired_residency; holds beyond
    // this one are siblings.
    WiredResidencyHold self = WiredResidencyHold::acquire();
    std::vector<WiredResidencyHold> siblings;
    for (int i = 0; i < c.extra_holders; ++i) siblings.push_back(WiredResidencyHold::acquire());
    // Holders left by other tests of this process do not belong to this case.
    const std::uint64_t baseline = wired_residency_holders() - 1 - c.extra_holders;
    // Skipping returns from the whole test, not just this case. The sibling case, for example,
    // expects 2 - 1 - 1 = 0.
    if (baseline != 0) GTEST_SKIP() << "other wired holders alive";
    int cleared = 0;
    NoWireOutcome got =
        maybe_clear_wired_residency(dir.path(), c.streaming, true, c.scale, c.host, *c.digests, [&] { ++cleared; });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cleared, c.want == NoWireOutcome::Cleared ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace zo::model
