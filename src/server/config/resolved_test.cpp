/*
 * Exercises the resolved_* methods of ServerArgs through both sources, the option member and the
 * process environment. Most tests are tables or short blocks in which a scoped override sets or
 * clears a variable, a ServerArgs is asked, and the override ends with its scope. The recurring
 * question is which inputs count as absent, which as an explicit zero and which as unusable, since
 * the settings treat these differently.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env.h"
#include "server/config/args.h"

namespace zo::server::config {
namespace {

using std::chrono::seconds;
using Env = base::ScopedEnvOverride;

TEST(ResolvedSettingsTest, ApiKeyOptionWinsAndIsTrimmed) {
  Env key("ZO_ENGINE_API_KEY", "  secret  ");
  ServerArgs a;
  EXPECT_EQ(a.resolved_api_key(), "secret");
  // The variable still holds "secret" here, so an empty result proves that the blank option was
  // not passed over in its favour.
  a.api_key = "   ";
  EXPECT_EQ(a.resolved_api_key(), std::nullopt);  // a blank option turns auth off
  a.api_key = "k";
  EXPECT_EQ(a.resolved_api_key(), "k");
}

// The settings read the environment when they are asked, not once per process: a variable set
// after a first read is seen by the next one.
TEST(ResolvedSettingsTest, EnvironmentIsReadAtEachCall) {
  const char* kVar = "ZO_ENGINE_MODEL_IDLE_TIMEOUT_SECS";
  const char* before = std::getenv(kVar);
  // Copies the value, because the pointer from getenv may no longer be valid once the variable is
  // changed.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv(kVar);
  ServerArgs a;
  EXPECT_EQ(a.resolved_model_idle_timeout(), std::nullopt);
  ::setenv(kVar, "90", 1);
  EXPECT_EQ(a.resolved_model_idle_timeout(), seconds(90));
  ::setenv(kVar, "0", 1);
  EXPECT_EQ(a.resolved_model_idle_timeout(), std::nullopt);
  // Puts back what was there before, including the difference between unset and empty, so later
  // tests in this process see the same environment.
  if (saved) {
    ::setenv(kVar, saved->c_str(), 1);
  } else {
    ::unsetenv(kVar);
  }
}

TEST(ResolvedSettingsTest, RateLimit) {
  struct Case {
    // Order in a row: option rate, option burst, variable rate, variable burst, expected pair.
    // Empty braces mean not given.
    std::optional<double> rps, burst;
    std::optional<std::string> env_rps, env_burst;
    std::optional<std::pair<double, double>> want;
  };
  using P = std::pair<double, double>;
  // The row with option rate 0 and variable 10 expects no limit: the option is given, so the
  // variable does not rescue it. In the last row a burst without a rate is likewise no limit. With
  // " 1e3 " the blanks are trimmed and the exponent is read, giving 1000.
  const Case cases[] = {
      {5, {}, {}, {}, P{5, 5}},
      {0.5, {}, {}, {}, P{0.5, 1}},
      {5, 0, {}, {}, P{5, 5}},
      {5, -2, {}, "9", P{5, 5}},
      {0, {}, "10", {}, std::nullopt},
      {{}, {}, "abc", {}, std::nullopt},
      {{}, {}, " 1e3 ", "20", P{1000, 20}},
      {{}, {}, "4", "x", P{4, 4}},
      {{}, {}, "inf", {}, std::nullopt},
      {{}, {}, {}, "5", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are overridden in every row, also with nullopt, so that values from the
    // surrounding environment cannot reach rows that expect them unset.
    Env r("ZO_ENGINE_RATE_LIMIT_RPS", c.env_rps);
    Env b("ZO_ENGINE_RATE_LIMIT_BURST", c.env_burst);
    ServerArgs a;
    a.rate_limit_rps = c.rps;
    a.rate_limit_burst = c.burst;
    EXPECT_EQ(a.resolved_rate_limit(), c.want);
  }
}

TEST(ResolvedSettingsTest, WholeSecondRules) {
  // Leading zeros are plain decimal, so "0030" is 30. The number 18446744073709551616 is one past
  // the 64-bit maximum and must be refused rather than wrap to 0; a unit or a fraction spoils the
  // whole text.
  const std::pair<std::optional<std::string>, std::optional<seconds>> cases[] = {
      {"+30", seconds(30)},         {"0030", seconds(30)},
      {" 7 ", seconds(7)},          {"-30", std::nullopt},
      {"30s", std::nullopt},        {"1.5", std::nullopt},
      {"+", std::nullopt},          {"", std::nullopt},
      {"0", std::nullopt},          {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Env t("ZO_ENGINE_REQUEST_TIMEOUT_SECS", text);
    EXPECT_EQ(ServerArgs{}.resolved_request_timeout(), want) << text.value_or("<unset>");
    // Runs the same text through the parser directly, which shows that reading it from the
    // environment adds no rule of its own.
    EXPECT_EQ(parse_positive_secs(text), want);
  }
  Env t("ZO_ENGINE_REQUEST_TIMEOUT_SECS", "30");
  ServerArgs a;
  a.request_timeout_secs = 0;  // an explicit 0 never falls back to the variable
  EXPECT_EQ(a.resolved_request_timeout(), std::nullopt);
}

TEST(ResolvedSettingsTest, GrpcTimeoutFallsBackToHttpTimeout) {
  ServerArgs a;
  a.request_timeout_secs = 60;
  {
    Env g("ZO_ENGINE_GRPC_REQUEST_TIMEOUT_SECS", std::nullopt);
    EXPECT_EQ(a.resolved_grpc_request_timeout(), seconds(60));
  }
  {
    // An explicit 0 must end the gRPC timeout alone and leave the general one at 60 seconds.
    Env g("ZO_ENGINE_GRPC_REQUEST_TIMEOUT_SECS", "0");
    EXPECT_EQ(a.resolved_request_timeout(), seconds(60));
    EXPECT_EQ(a.resolved_grpc_request_timeout(), std::nullopt);
  }
  {
    // Unreadable text is not a 0: the general timeout applies again instead of none.
    Env g("ZO_ENGINE_GRPC_REQUEST_TIMEOUT_SECS", "abc");
    EXPECT_EQ(a.resolved_grpc_request_timeout(), seconds(60));
  }
  a.grpc_request_timeout_secs = 9;
  EXPECT_EQ(a.resolved_grpc_request_timeout(), seconds(9));
}

TEST(ResolvedSettingsTest, GenerateDeadlineBodyLimitAndConcurrency) {
  Env g("ZO_ENGINE_GENERATE_MAX_DURATION_SECS", std::nullopt);
  ServerArgs a;
  EXPECT_EQ(a.resolved_generate_max_duration(), seconds(3600));
  a.generate_max_duration_secs = 0;
  EXPECT_EQ(a.resolved_generate_max_duration(), std::nullopt);
  {
    Env bad("ZO_ENGINE_GENERATE_MAX_DURATION_SECS", "soon");
    // Takes a fresh ServerArgs, because a now carries the option 0, which would hide the variable.
    EXPECT_EQ(ServerArgs{}.resolved_generate_max_duration(), seconds(3600));
  }
  {
    Env zero("ZO_ENGINE_MAX_REQUEST_BODY_BYTES", "0");
    // 268435456 is 256 MiB. The pair of checks shows the difference between the two methods: one
    // fills in the default, the other reports that nothing usable was configured.
    EXPECT_EQ(ServerArgs{}.resolved_max_request_body_bytes(), 268435456u);
    EXPECT_EQ(ServerArgs{}.configured_max_request_body_bytes(), std::nullopt);
  }
  {
    Env kib("ZO_ENGINE_MAX_REQUEST_BODY_BYTES", "1024");
    EXPECT_EQ(ServerArgs{}.resolved_max_request_body_bytes(), 1024u);
    EXPECT_EQ(ServerArgs{}.configured_max_request_body_bytes(), 1024u);
  }
  // The last two numbers mark the border: 18446744073709551615 is the 64-bit maximum and is kept,
  // one more is refused.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> counts[] = {
      {" 8 ", 8u},
      {"+8", 8u},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"8a", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : counts) {
    EXPECT_EQ(parse_max_concurrent_requests(text), want) << text.value_or("<unset>");
    // Sends the same text through the per-model setting, whose result must agree with the bare
    // parser for every row.
    Env e("ZO_ENGINE_MAX_CONCURRENT_REQUESTS_PER_MODEL", text);
    EXPECT_EQ(ServerArgs{}.resolved_max_concurrent_requests_per_model(), want);
  }
  Env e("ZO_ENGINE_MAX_CONCURRENT_REQUESTS", "4");
  ServerArgs zero;
  zero.max_concurrent_requests = 0;
  // The option 0 yields no value although the variable offers 4; only the ServerArgs without the
  // option sees that 4.
  EXPECT_EQ(zero.resolved_max_concurrent_requests(), std::nullopt);
  EXPECT_EQ(ServerArgs{}.resolved_max_concurrent_requests(), 4u);
}

TEST(ResolvedSettingsTest, StepwiseBoundsHaveSoundDefaults) {
  struct Case {
    // One option value and one variable text per row feed both settings, which makes their
    // different treatment of 0 visible side by side.
    std::optional<std::uint64_t> option;
    std::optional<std::string> env;
    std::uint64_t want_max;
    std::optional<seconds> want_idle;
  };
  // In the last row the option 0 hides the variable's 3 for both settings. The count then takes
  // its default of 16, while the idle timeout becomes none.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 16, seconds(60)},
      {std::nullopt, " 4 ", 4, seconds(4)},
      {std::nullopt, "soon", 16, seconds(60)},
      {std::nullopt, "0", 16, std::nullopt},  // no count of zero; an idle time of zero never expires
      {8, "3", 8, seconds(8)},                // the option wins
      {0, "3", 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    Env max("ZO_ENGINE_MAX_STEPWISE_REQUESTS", c.env);
    Env idle("ZO_ENGINE_STEPWISE_IDLE_TIMEOUT_SECS", c.env);
    ServerArgs a;
    a.max_stepwise_requests = c.option;
    a.stepwise_idle_timeout_secs = c.option;
    EXPECT_EQ(a.resolved_max_stepwise_requests(), c.want_max);
    EXPECT_EQ(a.resolved_stepwise_idle_timeout(), c.want_idle);
  }
}

TEST(ResolvedSettingsTest, LanSettings) {
  {
    // Blanks and upper case are accepted, whereas the loop below shows that "on" and "2" do not
    // count as yes.
    Env y("ZO_ENGINE_ALLOW_OPEN_LAN", " YES ");
    EXPECT_TRUE(ServerArgs{}.resolved_allow_open_lan());
  }
  for (const char* text : {"on", "2"}) {
    Env v("ZO_ENGINE_ALLOW_OPEN_LAN", text);
    EXPECT_FALSE(ServerArgs{}.resolved_allow_open_lan());
  }
  Env host("HOSTNAME", "  box  ");
  Env name("ZO_ENGINE_LAN_INSTANCE_NAME", std::nullopt);
  EXPECT_EQ(ServerArgs{}.resolved_lan_instance_name(), "box");
  ServerArgs a;
  // HOSTNAME still holds "box" here. The empty option stops the search before it, so the fixed
  // name is the result.
  a.lan_instance_name = "";
  EXPECT_EQ(a.resolved_lan_instance_name(), "zo-engine");
  // A blank cluster name counts as none, just like a blank API key option.
  Env cluster("ZO_ENGINE_LAN_CLUSTER", "  ");
  EXPECT_EQ(ServerArgs{}.resolved_lan_cluster(), std::nullopt);
}

}  // namespace
}  // namespace zo::server::config
