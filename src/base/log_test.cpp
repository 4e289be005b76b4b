/*
 * Checks log filter parsing and matching on their own, then the whole path from environment
 * variable through the logging macros to the bytes written. The parsing test walks two tables, one
 * of accepted directive strings with the threshold expected for a target, one of rejected strings
 * with their exact error text. The output tests share a fixture that logs into a temporary file
 * and reads it back. The installed filter and stream are process-wide, so the fixture uninstalls
 * them after each test.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/env.h"

namespace zo::base {
namespace {

using L = LogLevel;

TEST(LogFilter, DirectiveTable) {
  const struct {
    const char* directives;
    const char* target;
    L threshold;
  } cases[] = {
      {"info", "anything", L::kInfo},
      {"INFO", "anything", L::kInfo},
      {"", "anything", L::kOff},
      {"zo_engine_server=debug", "zo_engine_server::routes", L::kDebug},
      {"zo_engine_server=debug", "hyper::proto", L::kOff},
      {"zo_engine_server=debug,warn", "hyper::proto", L::kWarn},
      {"warn,zo_engine_server=debug", "zo_engine_server", L::kDebug},
      {"zo=error,zo_engine=trace", "zo_engine::x", L::kTrace},  // longest prefix wins
      {"zo=error,zo_engine=trace", "zo_mlx", L::kError},        // plain prefix, as the tools do
      {"a=info,a=debug", "a", L::kDebug},                       // later wins a tie
      {"zo_engine_server", "zo_engine_server::x", L::kTrace},   // bare target: everything
      {"info,zo_engine_server=off", "zo_engine_server", L::kOff},
      {" debug , ,", "x", L::kDebug},
      {"3", "x", L::kInfo},
      {"0", "x", L::kOff},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.directives);
    // Has to be an ASSERT: the next line dereferences the result, which holds no filter when
    // parsing failed.
    ASSERT_TRUE(f.ok()) << c.directives << ": " << f.error();
    EXPECT_EQ(f->level_for(c.target), c.threshold) << c.directives << " / " << c.target;
  }
  auto f = *LogFilter::parse("zo_engine_server=debug,warn");
  EXPECT_TRUE(f.enabled("zo_engine_server", L::kDebug));
  EXPECT_FALSE(f.enabled("zo_engine_server", L::kTrace));
  EXPECT_TRUE(f.enabled("other", L::kError));
  EXPECT_FALSE(f.enabled("other", L::kInfo));
  // The lowest threshold wins whether it comes from a target or the default: debug (1) for
  // zo_engine_server against warn (3) for the rest gives debug.
  EXPECT_EQ(f.most_verbose(), L::kDebug);

  const struct {
    const char* directives;
    const char* error;
  } bad[] = {
      {"verbose=high", "invalid filter directive `verbose=high`"},
      {"zo=loud", "invalid filter directive `zo=loud`"},
      {"=info", "invalid filter directive `=info`"},
      {"zo[span]=info", "invalid filter directive `zo[span]=info`"},
      {"info,a b", "invalid filter directive `a b`"},
  };
  for (const auto& b : bad) {
    auto r = LogFilter::parse(b.directives);
    ASSERT_FALSE(r.ok()) << b.directives;
    // The message quotes just the failing directive, so `info,a b` reports `a b` without the valid
    // `info` before it.
    EXPECT_EQ(r.error(), b.error);
  }
}

class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = std::tmpfile(); }
  void TearDown() override {
    // Must come before fclose, or the installed logger would be left with a closed stream.
    shutdown_logging();
    std::fclose(file_);
  }
  // Returns everything logged so far, not just what is new since the last call: it flushes, then
  // reads from the start to the end of the file.
  std::string written() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }
  std::FILE* file_ = nullptr;
};

TEST_F(LogOutputTest, FirstNonBlankVariableWinsAndLinesAreCompact) {
  // Two spaces count as blank, so the second variable supplies the filter. The default "error"
  // must stay unused: it would hide the debug line and let the one for "other" through.
  ScopedEnvOverride own("ZO_TEST_LOG", "  ");
  ScopedEnvOverride conventional("ZO_TEST_LOG_FALLBACK", "zo_test=debug");
  ASSERT_TRUE(init_logging({"ZO_TEST_LOG", "ZO_TEST_LOG_FALLBACK"}, "error", {.stream = file_}));
  ZO_DEBUG("zo_test::unit", "value {} and {}", 42, "text");
  ZO_TRACE("zo_test::unit", "hidden {}", 1);
  ZO_ERROR("other", "hidden too");
  const std::string out = written();
  // regex_match has to cover the whole output, so this also proves that the two hidden events
  // wrote nothing.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG zo_test::unit: value 42 and text\n)")))
      << out;
}

TEST_F(LogOutputTest, HiddenTargetNoColourAndFallbacks) {
  ScopedEnvOverride own("ZO_TEST_LOG", "info");
  ASSERT_TRUE(
      init_logging({"ZO_TEST_LOG"}, std::nullopt, {.stream = file_, .color = LogColor::kNever, .show_target = false}));
  ZO_INFO("zo_engine_server", "listening");
  ZO_WARN("zo_engine_server", "careful");
  const std::string out = written();
  // INFO and WARN are padded to five characters, hence two spaces after the timestamp's Z.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\S+Z  INFO listening\n\S+Z  WARN careful\n)"))) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  // A filter that does not parse installs nothing, and does not fall through.
  ScopedEnvOverride broken("ZO_TEST_LOG", "zo=loud");
  ScopedEnvOverride fallback("ZO_TEST_LOG_FALLBACK", "info");
  EXPECT_FALSE(init_logging({"ZO_TEST_LOG", "ZO_TEST_LOG_FALLBACK"}, "info", {.stream = file_}));
  // The "info" filter installed at the top of this test is gone too: a failed init leaves logging
  // off instead of keeping the earlier filter.
  EXPECT_FALSE(log_enabled("zo_engine_server", L::kError));
  // Nothing set and no default: nothing installed.
  ScopedEnvOverride unset("ZO_TEST_LOG", std::nullopt);
  EXPECT_FALSE(init_logging({"ZO_TEST_LOG"}, std::nullopt, {.stream = file_}));
  EXPECT_TRUE(init_logging({"ZO_TEST_LOG"}, "warn", {.stream = file_}));
  EXPECT_TRUE(log_enabled("x", L::kWarn));
  EXPECT_FALSE(log_enabled("x", L::kInfo));
}

TEST_F(LogOutputTest, ColourOnlyWhenAskedAndNotDisabled) {
  install_logging(*LogFilter::parse("info"), {.stream = file_, .color = LogColor::kAlways});
  ZO_INFO("t", "coloured");
  EXPECT_NE(written().find('\x1b'), std::string::npos);
  // kAuto: a file is not a terminal, so no colour; NO_COLOR is honoured either way.
  ScopedEnvOverride no_color("NO_COLOR", "1");
  std::FILE* second = std::tmpfile();
  install_logging(*LogFilter::parse("info"), {.stream = second});
  ZO_INFO("t", "plain");
  // Detaches the logger from `second` before it is closed below; TearDown then calls
  // shutdown_logging again.
  shutdown_logging();
  std::rewind(second);
  char buf[256] = {};
  // Without this check an empty file would pass the no-colour test. Reading one byte less than the
  // zeroed buffer keeps it terminated for std::string.
  EXPECT_GT(std::fread(buf, 1, sizeof buf - 1, second), 0u);
  EXPECT_EQ(std::string(buf).find('\x1b'), std::string::npos);
  std::fclose(second);
}

}  // namespace
}  // namespace zo::base
