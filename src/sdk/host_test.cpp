/*
 * Checks the host gate and its probes in three ways. The judging and parsing functions get tables
 * of literal inputs, the probes run against shell scripts placed first on PATH, and one test asks
 * for the real report of the machine it runs on. The script tests call the uncached probe
 * functions, because the detect functions would keep a fake answer for the rest of the process.
 */
#include "sdk/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/temp_dir.h"
#include "base/text.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;

TEST(HostGate, ClassifiesChipAndMacosVersion) {
  struct Case {
    std::optional<std::string> chip, version;
    bool supported;
    const char* text;
  };
  // The rows sit on the edges of the rule: M2 with "26" is the lowest pair admitted, M1 fails
  // whatever the version, and ".26" has no major part. The very long generation number does not
  // fit in 32 bits, so that chip is refused like one with no generation, and its text names no
  // version.
  const Case cases[] = {
      {"Apple M4 Max", "26.1", true, "Apple M4 Max"},
      {"Apple M2", "26", true, "Apple M2"},
      {"Apple M3", " 26.0 ", true, "Apple M3"},
      {"Apple M1 Ultra", "26.0", false, "Apple M1 Ultra"},
      {"Apple M3", "15.4.1", false, "Apple M3 on macOS 15.4.1"},
      {"Apple M3", ".26", false, "Apple M3 on unrecognized macOS version .26"},
      {"Apple M3", "abc", false, "Apple M3 on unrecognized macOS version abc"},
      {"Apple M3", "+27.1", true, "Apple M3"},
      {"Apple M3", std::nullopt, false, "Apple M3 on unknown macOS version"},
      {"   ", "26.0", false, "unknown Apple Silicon"},
      {std::nullopt, "26.0", false, "unknown Apple Silicon"},
      {"Apple M99999999999", "26.0", false, "Apple M99999999999"},
      {"Intel(R) Core(TM) i7", "26.0", false, "Intel(R) Core(TM) i7"},
  };
  for (const auto& c : cases) {
    const HostSupport v = classify_host(c.chip, c.version);
    EXPECT_EQ(v.supported, c.supported) << c.text;
    EXPECT_EQ(v.text, c.text);
    // The requirement is the same for accepted and refused hosts.
    EXPECT_EQ(v.requirement, kMacHostRequirement);
  }
}

// On the CPU array runtime the processor's features decide; the macOS facts do not count.
TEST(HostGate, CpuRuntimeHostsAreJudgedByTheirProcessorFeatures) {
  // The first list holds the required features and the second the missing ones; an empty second
  // list makes the processor ready.
  const base::CpuRuntimeSupport ready{{"AVX2", "FMA", "F16C"}, {}};
  const base::CpuRuntimeSupport lacking{{"AVX2", "FMA", "F16C"}, {"FMA", "F16C"}};
  struct Case {
    std::optional<base::CpuRuntimeSupport> cpu;
    std::optional<std::string> chip;
    bool supported;
    const char* text;
    const char* requirement;
  };
  // The default-constructed entry requires nothing and lacks nothing, so it is ready. The last two
  // rows have no CPU runtime and fall through to the macOS rule.
  const Case cases[] = {
      {ready, " AMD EPYC 7763 ", true, "AMD EPYC 7763", "a processor with AVX2, FMA and F16C"},
      {ready, std::nullopt, true, "this processor", "a processor with AVX2, FMA and F16C"},
      {lacking, "Intel Xeon", false, "Intel Xeon without FMA and F16C", "a processor with AVX2, FMA and F16C"},
      {lacking, "", false, "this processor without FMA and F16C", "a processor with AVX2, FMA and F16C"},
      {base::CpuRuntimeSupport{}, "Neoverse", true, "Neoverse", "no extra processor features"},
      {std::nullopt, "Apple M1", false, "Apple M1", "macOS 26 or later on Apple M2 or newer"},
      {std::nullopt, "Apple M3", true, "Apple M3", "macOS 26 or later on Apple M2 or newer"},
  };
  for (const auto& c : cases) {
    // The version is one the macOS rule accepts, so the chip alone decides the rows without a CPU
    // runtime.
    const HostSupport v = judge_host(c.cpu, c.chip, "26.1");
    EXPECT_EQ(v.supported, c.supported) << c.text;
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.requirement, c.requirement);
  }
}

TEST(HostGate, ParsesMSeriesGeneration) {
  EXPECT_EQ(parse_apple_m_series_generation("Apple M3 Max"), 3u);
  EXPECT_EQ(parse_apple_m_series_generation("  Apple M10 Ultra "), 10u);
  // Shares the prefix "Apple M" but has no digit after it.
  EXPECT_EQ(parse_apple_m_series_generation("Apple Max"), std::nullopt);
  EXPECT_EQ(parse_apple_m_series_generation("Apple M"), std::nullopt);
  EXPECT_EQ(parse_apple_m_series_generation("apple m3"), std::nullopt);
  // This is 2 to the power 32, the first value that no longer fits.
  EXPECT_EQ(parse_apple_m_series_generation("Apple M4294967296"), std::nullopt);
}

TEST(HostGate, OverrideSwitchIsReadOnEveryCall) {
  const std::pair<const char*, bool> cases[] = {{" TRUE ", true}, {"1", true},  {"on", true}, {"Yes", true},
                                                {"2", false},     {"y", false}, {"", false}};
  // Case and surrounding blanks do not matter, but a nonzero number such as "2" or a short "y"
  // does not switch the override on.
  for (const auto& [value, expected] : cases) {
    setenv("ZO_ALLOW_UNSUPPORTED_HOST", value, 1);
    EXPECT_EQ(unsupported_host_override_enabled(), expected) << '"' << value << '"';
  }
  // Removing the variable covers the unset case and keeps the last value from reaching later
  // tests.
  unsetenv("ZO_ALLOW_UNSUPPORTED_HOST");
  EXPECT_FALSE(unsupported_host_override_enabled());
}

// Fake system programs first on PATH.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    old_path_ = std::getenv("PATH");
    // The old directories stay behind the fake one, so programs without a fake are still found.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // Runs after a failed assertion as well, so the changed PATH does not leak into other tests.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  base::TempDir tmp_{"zo-host"};
  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeTools, CommandReasons) {
  // The blanks around the name show that the output is trimmed.
  tool("ok", "printf '  Apple M3 Pro \\n'");
  tool("fails", "echo 'bad thing' >&2; exit 3");
  tool("quiet_fail", "exit 1");
  // Exits with success, so it is the blank output that makes this a failure.
  tool("empty", "echo '   '");
  // The octal escapes are the bytes FF and FE, which never occur in valid UTF-8.
  tool("binary", "printf '\\377\\376'");
  EXPECT_EQ(command_stdout_with_reason("ok", {"-n"}).stdout_text, "Apple M3 Pro");
  EXPECT_EQ(command_stdout_with_reason("fails", {"x"}).reason, "fails exited with exit status: 3: bad thing");
  EXPECT_EQ(command_stdout_with_reason("quiet_fail", {"x"}).reason,
            "quiet_fail exited with exit status: 1: no diagnostic output");
  EXPECT_EQ(command_stdout_with_reason("empty", {"x"}).reason, "empty produced empty stdout");
  EXPECT_EQ(command_stdout_with_reason("binary", {"x"}).reason, "binary stdout was not valid UTF-8");
  const auto missing = command_stdout_with_reason("zo-no-such-program", {"x"});
  ASSERT_TRUE(missing.reason);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(missing.reason->rfind("failed to spawn zo-no-such-program: ", 0), 0u) << *missing.reason;
}

TEST_F(FakeTools, SocProbeTakesSysctlOutputAsIs) {
  // A name that is no Apple chip must still come back unchanged, as the probe does not filter what
  // sysctl prints.
  tool("sysctl", "echo 'Intel(R) Xeon(R) CPU'");
  const SocDetection d = probe_soc();
  EXPECT_EQ(d.chip, "Intel(R) Xeon(R) CPU");
  EXPECT_FALSE(d.failure);
}

TEST_F(FakeTools, SocProbeFallsBackToSystemProfiler) {
  // The fake covers only the PATH lookup; the probe still tries /usr/sbin/sysctl, so this case
  // needs that path to give no answer either.
  tool("sysctl", "echo 'no such key' >&2; exit 1");
  // The carriage returns must not end up in the name, and the Radeon line comes first to show that
  // it is skipped.
  tool("system_profiler",
       "printf 'Graphics:\\r\\n    Chipset Model: AMD Radeon\\r\\n    Chipset Model: Apple M4 Pro\\r\\n'");
  const SocDetection d = probe_soc();
  EXPECT_EQ(d.chip, "Apple M4 Pro");
}

// Where the macOS programs fail, the processor description names the chip; only when it names
// none either is the first program's reason kept.
TEST_F(FakeTools, FailedProbesFallBackToTheLinuxSources) {
  tool("sysctl", "echo 'no such key' >&2; exit 1");
  tool("system_profiler", "exit 1");
  tool("sw_vers", "exit 1");
  std::ofstream(dir_ / "named") << "processor : 0\nmodel name : AMD EPYC 7763\nflags : avx2\n";
  std::ofstream(dir_ / "unnamed") << "processor : 0\nflags : avx2\n";
  // No file named "absent" is created, so an unreadable description must end in the same reason as
  // one without a model name.
  const std::pair<const char*, SocDetection> cases[] = {
      {"named", {"AMD EPYC 7763", std::nullopt}},
      {"unnamed", {std::nullopt, "sysctl exited with exit status: 1: no such key"}},
      {"absent", {std::nullopt, "sysctl exited with exit status: 1: no such key"}},
  };
  for (const auto& [file, expected] : cases) {
    // Each row points the probe at its own description file, so the real processor's name cannot
    // answer.
    base::ScopedEnvOverride cpuinfo("ZO_HOST_CPUINFO", (dir_ / file).string());
    const SocDetection soc = probe_soc();
    EXPECT_EQ(soc.chip, expected.chip) << file;
    EXPECT_EQ(soc.failure, expected.failure) << file;
  }
  // uname() answers the OS version on every system that has it.
  struct utsname u {};
  // The expected version comes from the running kernel, since its release differs between
  // machines.
  ASSERT_EQ(uname(&u), 0);
  const MacosVersionDetection version = probe_macos_version();
  EXPECT_EQ(version.version, std::string(base::trim_unicode_white_space(u.release)));
  EXPECT_FALSE(version.failure);
}

// A host whose Linux sources answer reports no detection error, and the gate's verdict is the
// CPU runtime's.
TEST(HostReport, ThisHostIsJudgedByTheCpuRuntimeItRunsOn) {
  // Goes through the cached detections with no fakes in place, so the expected values are asked
  // from the same base functions instead of being written down.
  const HostReport r = runtime_host_report();
  EXPECT_FALSE(r.os.empty());
  EXPECT_FALSE(r.arch.empty());
  const std::optional<base::CpuRuntimeSupport> cpu = base::probe_cpu_runtime_support();
  // Must hold before cpu is dereferenced below; it also limits this test to systems that use the
  // CPU array runtime.
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(r.supported_mlx_runtime, cpu->ready());
  EXPECT_EQ(host_support().supported, cpu->ready());
  const std::optional<std::string> cpuinfo = base::read_cpuinfo();
  // Some processor descriptions have no model name, and then nothing is claimed about the chip or
  // the detection error.
  if (cpuinfo && base::parse_cpuinfo_model_name(*cpuinfo)) {
    EXPECT_EQ(r.detected_soc, base::parse_cpuinfo_model_name(*cpuinfo));
    EXPECT_FALSE(r.detection_error.has_value()) << *r.detection_error;
  }
}

TEST(HostText, DecodeNonEmpty) {
  EXPECT_EQ(decode_non_empty(" \n metal 32023.1 \n"), "metal 32023.1");
  EXPECT_EQ(decode_non_empty(" \t\n"), std::nullopt);
  EXPECT_EQ(decode_non_empty("\xff"), std::nullopt);
  // The bytes are U+3000, the ideographic space, and U+00A0, the no-break space; trimming only
  // ASCII blanks would leave both.
  EXPECT_EQ(base::trim_unicode_white_space("\xE3\x80\x80 x\xC2\xA0"), "x");
}

}  // namespace
}  // namespace zo::sdk
