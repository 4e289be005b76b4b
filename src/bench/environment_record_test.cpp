// The environment record's host probes: the platform tools first (faked on PATH), then the Linux
// sources of the same facts; the manifest fingerprint.
#include "bench/environment_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/env.h"
#include "base/temp_dir.h"

namespace zo::bench {
namespace {

// A shell script named `name` in `dir` that prints `out` for the argument `arg` and fails otherwise.
void fake_tool(const std::filesystem::path& dir, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& answers) {
  std::ofstream f(dir / name);
  f << "#!/bin/sh\n";
  // Both positions are compared because the tools are called differently: sysctl gets "-n
  // hw.model", with the key second, while sw_vers gets "-productVersion" first. An argument not
  // listed reaches the final exit 1, which command_stdout reports as none.
  for (const auto& [arg, out] : answers)
    f << "if [ \"$2\" = \"" << arg << "\" ] || [ \"$1\" = \"" << arg << "\" ]; then printf '%s\\n' '" << out
      << "'; exit 0; fi\n";
  f << "exit 1\n";
  // Closing first writes the script out and gives up the write handle; Linux refuses to execute a
  // file that is still open for writing. The chmod is needed because a stream creates files
  // without the execute bit.
  f.close();
  ::chmod((dir / name).c_str(), 0755);
}

TEST(BenchEnvironment, PlatformToolsFirst) {
  base::TempDir dir("zo-bench-env");
  std::filesystem::create_directory(dir / "bin");
  fake_tool(dir / "bin", "sysctl",
            {{"hw.model", "Mac15,9"}, {"machdep.cpu.brand_string", "Apple M3 Max"}, {"hw.memsize", "+17179869183"}});
  fake_tool(dir / "bin", "sw_vers", {{"-productVersion", "26.1"}, {"-buildVersion", "25B78"}});
  fake_tool(dir / "bin", "uname", {{"-r", "25.1.0"}});
  HostProbeSettings s;
  // The search path holds the fake tools only, and the fallbacks below name files that do not
  // exist, so the real tools of the test host cannot answer. The scripts still start because their
  // first line gives the shell's full path.
  s.path_var = (dir / "bin").string();
  s.sysctl_fallback = (dir / "none").string();
  s.sw_vers_fallback = (dir / "none").string();
  const HostFacts h = probe_host(s);
  EXPECT_EQ(h.system_model, "Mac15,9");
  EXPECT_EQ(h.soc, "Apple M3 Max");
  // This is 2^34 - 1, so the check fails if the number is rounded on the way; it also shows the
  // plus sign being dropped.
  EXPECT_EQ(h.memory_bytes, 17179869183ull);
  EXPECT_EQ(h.os_version, "26.1");
  EXPECT_EQ(h.os_build, "25B78");
  EXPECT_EQ(h.kernel_release, "25.1.0");
}

TEST(BenchEnvironment, LinuxSourcesWhenTheToolsSayNothing) {
  base::TempDir dir("zo-bench-env");
  std::filesystem::create_directory(dir / "bin");
  // This sysctl exists but fails every query, while sw_vers is missing altogether, so both kinds
  // of silence are covered.
  fake_tool(dir / "bin", "sysctl", {});
  // MemFree comes first so that a parser taking the first line, not the named one, would give the
  // wrong size.
  std::ofstream(dir / "meminfo") << "MemFree:  10 kB\nMemTotal:       16777216 kB\n";
  std::ofstream(dir / "cpuinfo") << "processor\t: 0\nmodel name\t: Test CPU @ 3.0GHz\n";
  std::ofstream(dir / "product_name") << "Test Board\n";
  std::ofstream(dir / "os-release") << "NAME=\"Debian\"\nVERSION_ID=\"12\"\n";
  HostProbeSettings s;
  s.path_var = (dir / "bin").string();
  s.sysctl_fallback = (dir / "none").string();
  s.sw_vers_fallback = (dir / "none").string();
  s.meminfo = dir / "meminfo";
  s.cpuinfo = dir / "cpuinfo";
  s.dmi_product_name = dir / "product_name";
  s.os_release = dir / "os-release";
  const HostFacts h = probe_host(s);
  // 16777216 kB is 2^24 * 2^10 = 2^34 bytes, the same as 16 << 30.
  EXPECT_EQ(h.memory_bytes, 16ull << 30);
  EXPECT_EQ(h.soc, "Test CPU @ 3.0GHz");
  EXPECT_EQ(h.system_model, "Test Board");
  EXPECT_EQ(h.os_version, "12");
  // The sample os-release has no BUILD_ID line, so the default remains.
  EXPECT_EQ(h.os_build, "unknown");
  EXPECT_EQ(h.kernel_release, "unknown");  // no uname on this PATH
  // These two come from the uname system call, not from a tool or a file the test can replace, so
  // their values depend on the host and only their presence is checked.
  EXPECT_FALSE(h.arch.empty());
  EXPECT_FALSE(h.os_family.empty());
}

TEST(BenchEnvironment, HostNameFromTheEnvironmentOnly) {
  struct Case {
    std::optional<std::string> hostname, computername;
    std::string expected;
  };
  const Case cases[] = {
      {"build-host", "WIN-PC", "build-host"}, {"", "WIN-PC", ""},  // set but empty is not unset
      {"\xFF", "WIN-PC", "WIN-PC"},                                // not valid UTF-8 counts as unset
      {std::nullopt, "WIN-PC", "WIN-PC"},     {std::nullopt, std::nullopt, "unknown"},
  };
  base::TempDir dir("zo-bench-env");
  HostProbeSettings s;
  // This directory is never created, so the probe programs are not found and the loop stays quick.
  s.path_var = (dir / "bin").string();
  s.sysctl_fallback = (dir / "none").string();
  s.sw_vers_fallback = (dir / "none").string();
  for (const Case& c : cases) {
    // Both variables are overridden in every case, absent ones included, so the test host's own
    // names cannot affect the result.
    base::ScopedEnvOverride hostname("HOSTNAME", c.hostname);
    base::ScopedEnvOverride computername("COMPUTERNAME", c.computername);
    EXPECT_EQ(probe_host(s).hostname, c.expected) << c.hostname.value_or("<unset>");
  }
}

TEST(BenchEnvironment, CommandStdoutAndFingerprint) {
  EXPECT_EQ(command_stdout("/bin/sh", {"-c", "printf '  hi \\n'"}), "hi");
  EXPECT_EQ(command_stdout("/bin/sh", {"-c", "printf '   '"}), std::nullopt);
  // The "x" was printed, but the exit status of 3 discards it.
  EXPECT_EQ(command_stdout("/bin/sh", {"-c", "echo x; exit 3"}), std::nullopt);
  EXPECT_EQ(command_stdout("/nonexistent/tool", {"-n"}), std::nullopt);
  base::TempDir dir("zo-bench-fp");
  std::ofstream(dir / "empty").close();
  // With no bytes to mix in, FNV-1a returns its starting value, the 64-bit offset basis.
  EXPECT_EQ(*file_fingerprint_fnv1a64(dir / "empty"), "cbf29ce484222325");
  auto missing = file_fingerprint_fnv1a64(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "failed to read " + (dir / "absent").string() +
                " for benchmark provenance fingerprint: No such file or directory (os error 2)");
}

// The host is asked only after the clock, the manifest fingerprint and the working directory:
// an unreadable manifest ends the record before any host program runs, and a readable one gets
// the facts the probe answered.
TEST(BenchEnvironment, HostIsProbedAfterTheProvenanceSteps) {
  base::TempDir dir("zo-bench-env-order");
  std::ofstream(dir / "manifest.json") << "{}";
  struct Case {
    const char* manifest;
    bool probed;
  };
  for (const Case& c : {Case{"absent.json", false}, Case{"manifest.json", true}}) {
    SCOPED_TRACE(c.manifest);
    // Reset for each case. The probe sets it through its reference capture, which shows whether
    // the host was asked at all.
    bool asked = false;
    const HostProbe probe = [&] {
      asked = true;
      HostFacts h;
      h.arch = "test-arch";
      h.os_family = "test-os";
      return h;
    };
    auto env = build_environment_json("run", "scenario", dir / c.manifest, dir.path(), 1700000000, RunResult{}, probe);
    EXPECT_EQ(env.ok(), c.probed);
    EXPECT_EQ(asked, c.probed);
    // A failed result holds no value, so the record is opened only after the ok test.
    if (env.ok()) EXPECT_EQ(env->find_path({"machine", "arch"})->as_string(), "test-arch");
  }
}

}  // namespace
}  // namespace zo::bench
