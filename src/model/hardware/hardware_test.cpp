/*
 * Checks the host probe against shell scripts that play the system programs, then the parsers and
 * the activation type choice against tables of inputs. The FakeTools fixture redirects the
 * programs in ProbeCommands to a temporary folder, so the tests call detect_hardware with their
 * own commands and avoid the process-wide snapshot, which would keep its first answer. The last
 * test changes process-wide state, the GPU query and the switch cells, and has to put it back at
 * its end.
 */
#include "model/hardware/hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/temp_dir.h"
#include "model/fastpath/gpu_architecture.h"
#include "model/fastpath/switch_cell.h"
#include "model/hardware/activation_dtype.h"
#include "model/weights/test_arrays.h"

namespace zo::model::hardware {
namespace {

namespace fs = std::filesystem;

// A temporary folder of fake system query programs, put first on the probe's search path.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    const char* path = std::getenv("PATH");
    // The real PATH stays behind the folder so that scripts can still find tools such as sleep.
    commands_.search_path = dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
    // The absolute fallbacks point into the folder too, where nothing exists until a test writes it.
    commands_.sysctl_fallback = (dir_ / "fallback" / "sysctl").string();
    commands_.sw_vers = (dir_ / "fallback" / "sw_vers").string();
  }

  // Writes an executable shell script.
  void script(const fs::path& path, const std::string& body) {
    // An output stream does not create folders, and "fallback" does not exist until a script is
    // written there.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // and no longer open for writing when it is run. Writing the same path again replaces the
    // earlier script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A sysctl that answers the two keys as a Mac would (an empty answer = exit 1 like a
  // missing key).
  void fake_sysctl(const fs::path& path, const std::string& brand, const std::string& version) {
    // The value lands between single quotes in the shell script, which protects the parentheses of
    // "Intel(R)" but means that it must not contain a single quote itself.
    auto answer = [](const std::string& v) { return v.empty() ? std::string("exit 1") : "printf '%s\\n' '" + v + "'"; };
    // Exit 2 without -n makes the fake also check the arguments the probe passes.
    script(path, "[ \"$1\" = -n ] || exit 2\ncase \"$2\" in\n  machdep.cpu.brand_string) " + answer(brand) +
                     ";;\n  kern.osproductversion) " + answer(version) + ";;\n  *) exit 1;;\nesac");
  }

  base::TempDir tmp_{"zo-hw-test"};

  fs::path dir_;
  ProbeCommands commands_;
};

TEST_F(FakeTools, MacAnswersThroughThePath) {
  fake_sysctl(dir_ / "sysctl", "Apple M4 Pro", "26.2.1");
  const HardwareCapabilities hw = detect_hardware(commands_);
  EXPECT_EQ(hw.silicon_generation, 4u);
  EXPECT_EQ(hw.macos_major, 26u);
  EXPECT_EQ(hw.macos_minor, 2u);
  // Generation 4 is not above 4, so the accelerator stays inactive although the macOS half of the
  // condition holds.
  EXPECT_FALSE(hw.has_neural_accelerator);
  EXPECT_TRUE(hw.macos_supports_na);
  EXPECT_FALSE(hw.neural_accelerator_active());
}

TEST_F(FakeTools, TheSnapshotIsLoggedWithItsFields) {
  const struct {
    std::string brand, version;
    std::vector<std::string> fields;
  } cases[] = {
      {"Apple M5 Max",
       "26.2",
       {"silicon_generation=Some(5)", "macos_major=Some(26)", "macos_minor=Some(2)", "has_neural_accelerator=true",
        "macos_supports_na=true", "neural_accelerator_active=true"}},
      {"Intel(R) Xeon(R)",
       "",
       {"silicon_generation=None", "macos_major=None", "macos_minor=None", "has_neural_accelerator=false",
        "macos_supports_na=false", "neural_accelerator_active=false"}},
  };
  // In the second row the brand is answered but does not parse, while the version fails in sysctl
  // and finds neither fallback program, so both ways to an empty field are covered.
  for (const auto& c : cases) {
    fake_sysctl(dir_ / "sysctl", c.brand, c.version);
    model::testing::LogCapture log;
    detect_hardware(commands_);
    const std::string text = log.text();
    // One info event of the fast-path target.
    const auto at = text.find("INFO vi_vazare_rur: detected Apple Silicon Neural Accelerator policy snapshot");
    // An assertion that stops the test, since the searches below use this position as their
    // offset.
    ASSERT_NE(at, std::string::npos) << text;
    // The match starts with 20 characters of level and target, so an offset of 30 lies inside the
    // phrase and a hit can only be a second event.
    EXPECT_EQ(text.find("detected Apple Silicon", at + 30), std::string::npos) << text;
    EXPECT_NE(text.find("target=vi_vazare_rur", at), std::string::npos) << text;
    for (const std::string& field : c.fields) EXPECT_NE(text.find(field, at), std::string::npos) << field << text;
  }
}

TEST_F(FakeTools, FallsBackToAbsoluteSysctlThenSwVers) {
  // Nothing named sysctl in the folder on the path; the absolute sysctl knows only the brand.
  commands_.search_path = dir_.string();
  // With the search path cut down to the folder, a sysctl of the host cannot answer first. The
  // empty version makes this script exit 1 for that key, which sends the probe on to sw_vers.
  fake_sysctl(commands_.sysctl_fallback, "Apple M5 Max", "");
  script(commands_.sw_vers, "[ \"$1\" = -productVersion ] || exit 2\necho 27");
  const HardwareCapabilities hw = detect_hardware(commands_);
  EXPECT_EQ(hw.silicon_generation, 5u);
  EXPECT_EQ(hw.macos_major, 27u);
  // "27" has no dot, so the minor is empty, yet a major above 26 is enough for the flag.
  EXPECT_EQ(hw.macos_minor, std::nullopt);
  EXPECT_TRUE(hw.neural_accelerator_active());
}

TEST_F(FakeTools, FailingQueriesLeaveFieldsEmpty) {
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"non-zero exit", "echo 'Apple M4'; exit 3"},
      {"killed", "kill -9 $$"},
      {"not UTF-8", "printf 'Apple M4\\377\\n'"},
      {"white space only", "printf '  \\n\\t'"},
  };
  // The octal 377 in the third body is the byte 0xFF, which cannot occur in UTF-8; the first body
  // prints a usable brand, so only its exit code can reject it.
  for (const auto& c : cases) {
    script(dir_ / "sysctl", c.body);
    EXPECT_EQ(command_stdout("sysctl", {"-n", "machdep.cpu.brand_string"}, commands_), std::nullopt) << c.what;
    // Neither fallback program exists here, so each failing sysctl has to leave the whole snapshot
    // at its defaults.
    EXPECT_EQ(detect_hardware(commands_), HardwareCapabilities{}) << c.what;
  }
  EXPECT_EQ(command_stdout((dir_ / "missing").string(), {"-n"}, commands_), std::nullopt);
  script(dir_ / "sysctl", "printf '  Apple M3 \\n'");
  // Only the outer white space goes; the space inside the brand stays.
  EXPECT_EQ(command_stdout("sysctl", {"-n", "x"}, commands_), "Apple M3");
}

TEST_F(FakeTools, HungQueryIsBounded) {
  // With exec, sleep replaces the shell, so the process being waited for is the hung one itself.
  script(dir_ / "sysctl", "exec sleep 30");
  commands_.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(command_stdout("sysctl", {"-n", "kern.osproductversion"}, commands_), std::nullopt);
}

TEST(HardwareParse, BrandAndVersionTexts) {
  const struct {
    const char* brand;
    std::optional<std::uint32_t> generation;
  } brands[] = {
      {"Apple M4 Pro", 4},        {"Apple M1", 1},
      {" Apple M12 Ultra ", 12},  {"Apple M", std::nullopt},
      {"Apple Mx", std::nullopt}, {"Intel(R) Core(TM) i9", std::nullopt},
      {"", std::nullopt},         {"Apple M99999999999", std::nullopt},
      {"apple m4", std::nullopt},
  };
  // The long digit run exceeds the 32-bit maximum of 4294967295 and gives no value instead of a
  // wrapped one. The match is case-sensitive, so "apple m4" gives none either.
  for (const auto& b : brands) EXPECT_EQ(parse_silicon_generation(b.brand), b.generation) << b.brand;

  const struct {
    const char* version;
    bool supports_na;
  } versions[] = {
      {"26.1", false}, {"26.2", true}, {"26.2.1", true}, {"27", true},     {"26", false},
      {"x.y", false},  {"", false},    {"25.9", false},  {"+26.+3", true},
  };
  // Leaving the brand out isolates the version rule. "25.9" shows that a high minor does not make
  // up for a low major, and "+26.+3" that a leading plus sign is accepted, read as 26 and 3.
  for (const auto& v : versions) {
    EXPECT_EQ(capabilities_from(std::nullopt, v.version).macos_supports_na, v.supports_na) << v.version;
  }
  EXPECT_TRUE(capabilities_from("Apple M5", std::nullopt).has_neural_accelerator);
  EXPECT_FALSE(capabilities_from("Apple M4", std::nullopt).has_neural_accelerator);
  EXPECT_EQ(parse_macos_version("26.x.1").second, std::nullopt);
}

TEST(HardwareParse, GpuGeneration) {
  const struct {
    const char* arch;
    std::optional<std::uint32_t> generation;
  } cases[] = {
      {"applegpu_g14s", 14},   {"applegpu_g15d", 15}, {"g13g", std::nullopt},         {"applegpu", std::nullopt},
      {"gpu_g", std::nullopt}, {"", std::nullopt},    {"g99999999999", std::nullopt}, {"g007", 7},
  };
  // Reading from the first g would give 13 for "g13g", where the table expects none; "g007" shows
  // that leading zeros are allowed.
  for (const auto& c : cases) EXPECT_EQ(gpu_generation(c.arch), c.generation) << c.arch;
}

base::Result<std::string> gpu_g14() { return std::string("applegpu_g14s"); }
base::Result<std::string> gpu_g15() { return std::string("applegpu_g15s"); }
base::Result<std::string> gpu_fails() { return base::err("mlx_device_info_get failed: no device"); }

TEST(ActivationDtype, FamilyPolicyAndGpuDefault) {
  EXPECT_TRUE(activation_dtype_policy_applies("QWEN3_5"));
  EXPECT_TRUE(activation_dtype_policy_applies("qwen3_next"));
  EXPECT_FALSE(activation_dtype_policy_applies("qwen3"));
  EXPECT_FALSE(activation_dtype_policy_applies(""));
  // Asked before the loop installs a query, so this expects the error for having none.
  EXPECT_EQ(gpu_device_architecture().error(), kGpuArchitectureUnavailable);

  const struct {
    GpuArchitectureQuery query;
    const char* variable;
    mlx_sys::MlxDtype qwen;
  } cases[] = {
      {&gpu_g14, nullptr, mlx_sys::MlxDtype::Float16},    {&gpu_g15, nullptr, mlx_sys::MlxDtype::Bfloat16},
      {&gpu_fails, nullptr, mlx_sys::MlxDtype::Bfloat16}, {nullptr, nullptr, mlx_sys::MlxDtype::Bfloat16},
      {&gpu_g15, " FP16 ", mlx_sys::MlxDtype::Float16},   {&gpu_g14, "bf16", mlx_sys::MlxDtype::Bfloat16},
      {&gpu_g14, "auto", mlx_sys::MlxDtype::Float16},
  };
  // Without a variable, g14 gives Float16, while g15, a failing query and no query give Bfloat16.
  // A variable naming a type wins over the GPU, in either case and with spaces around it, and
  // "auto" returns the choice to the GPU.
  for (const auto& c : cases) {
    set_gpu_architecture_query(c.query);
    base::ScopedEnvOverride env("ZO_MLX_ACTIVATION_DTYPE",
                                c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
    // Comes after the new query and variable are in place, so that a value held from the previous
    // row does not decide this one.
    fastpath::reset_switch_cells_for_testing();
    EXPECT_EQ(activation_dtype_for_family("qwen3_5"), c.qwen) << (c.variable ? c.variable : "<unset>");
    // The policy does not cover this family, so its type stays the same even in the rows that ask
    // for FP16.
    EXPECT_EQ(activation_dtype_for_family("gemma4"), mlx_sys::MlxDtype::Bfloat16);
  }
  // The query outlives the test, so it is cleared for whatever runs next in this process,
  // including a repeat of the check for a missing query above.
  set_gpu_architecture_query(nullptr);
  fastpath::reset_switch_cells_for_testing();
}

}  // namespace
}  // namespace zo::model::hardware
