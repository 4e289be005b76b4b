/*
 * Checks the description parsers on literal text, the feature comparison on hand-made flag sets,
 * and the whole probe on temporary files. The probe is steered through a scoped override of
 * ZO_HOST_CPUINFO, so the real environment stays untouched.
 */
#include "base/cpu_runtime_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/env.h"
#include "base/temp_dir.h"

namespace zo::base {
namespace {

TEST(CpuRuntimeSupport, ReadsFlagsAndModelNameOfTheFirstProcessor) {
  // The second processor has a different name and flags, so reading past the first would show up
  // in both results. The double space and trailing blank test the trimming.
  const std::string cpuinfo =
      "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor \nflags\t\t: fpu avx2  fma\n"
      "processor\t: 1\nmodel name\t: Other\nflags : sse\nbugs : x\n";
  EXPECT_EQ(parse_cpuinfo_flags(cpuinfo), (std::set<std::string>{"avx2", "fma", "fpu"}));
  EXPECT_EQ(parse_cpuinfo_model_name(cpuinfo), "AMD EPYC 7763 64-Core Processor");
  // "flagsx" must not match, since keys are compared whole and not by prefix.
  EXPECT_TRUE(parse_cpuinfo_flags("processor : 0\nflagsx : avx2\n").empty());
  EXPECT_EQ(parse_cpuinfo_model_name("processor : 0\nmodel name :   \n"), std::nullopt);
  EXPECT_EQ(parse_cpuinfo_model_name("CPU part : 0xd0c\n"), std::nullopt);
}

TEST(CpuRuntimeSupport, NamesTheMissingFeaturesInRequirementOrder) {
  // In the last case "avx" and "avx512f" do not count as "avx2": only the exact word satisfies a
  // requirement.
  const std::pair<std::set<std::string>, std::vector<std::string>> cases[] = {
      {{"fpu", "avx2", "fma", "f16c"}, {}},
      {{"avx2", "f16c"}, {"FMA"}},
      {{"avx", "avx512f"}, {"AVX2", "FMA", "F16C"}},
  };
  for (const auto& [flags, missing] : cases) {
    CpuRuntimeSupport x86 = cpu_runtime_support_for("x86_64", flags);
    EXPECT_EQ(x86.required, (std::vector<std::string>{"AVX2", "FMA", "F16C"}));
    EXPECT_EQ(x86.missing, missing);
    EXPECT_EQ(x86.ready(), missing.empty());
  }
  EXPECT_TRUE(cpu_runtime_support_for("aarch64", {}).ready());
  EXPECT_EQ(feature_list({"AVX2"}), "AVX2");
  EXPECT_EQ(feature_list({"FMA", "F16C"}), "FMA and F16C");
  EXPECT_EQ(feature_list({"AVX2", "FMA", "F16C"}), "AVX2, FMA and F16C");
}

#if defined(__x86_64__) && !defined(__APPLE__)
TEST(CpuRuntimeSupport, ProbeReadsTheDescriptionTheSwitchNames) {
  TempDir dir("zo-cpuinfo");
  std::ofstream(dir / "partial") << "processor : 0\nflags : fpu avx2 sse\n";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {(dir / "partial").string(), {"FMA", "F16C"}},
      {(dir / "missing").string(), {"AVX2", "FMA", "F16C"}},
  };
  // The "missing" file is never created, so its read fails and the probe reports all three
  // features as lacking.
  for (const auto& [path, missing] : cases) {
    ScopedEnvOverride cpuinfo("ZO_HOST_CPUINFO", path);
    const std::optional<CpuRuntimeSupport> cpu = probe_cpu_runtime_support();
    ASSERT_TRUE(cpu.has_value());
    EXPECT_EQ(cpu->missing, missing) << path;
  }
  // Overriding with nullopt makes the variable read as unset, which sends read_cpuinfo to its
  // default path.
  ScopedEnvOverride unset("ZO_HOST_CPUINFO", std::nullopt);
  EXPECT_EQ(read_cpuinfo().has_value(), std::filesystem::exists("/proc/cpuinfo"));
}
#endif

}  // namespace
}  // namespace zo::base
