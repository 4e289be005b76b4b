/*
 * Checks the process identity helpers and the pure planning steps of start-up, without opening a
 * listener or loading a model. The start-up cases feed command lines through the real option
 * parser, then pass the result to resolve_limits or plan_startup, so they cover parsing and
 * resolution together. Parse results are asserted before their value is read.
 */
#include "server/app/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "server/app/startup.h"

namespace zo::server::app {
namespace {

TEST(IdentityTest, InstanceIdFormIsStable) {
  std::string id = new_instance_id();
  char pid[32];
  std::snprintf(pid, sizeof pid, "ririv-%x-", static_cast<unsigned>(::getpid()));
  // With start position 0, rfind can match only at the front, so this is a prefix test. It must
  // stop the test on failure, because the substr below relies on the prefix being there.
  ASSERT_EQ(id.rfind(pid, 0), 0u) << id;
  std::string hash = id.substr(std::string(pid).size());
  // The hash is padded to two digits, not sixteen, so its length varies with its value.
  EXPECT_GE(hash.size(), 2u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second id built from scratch would draw new random keys, so equality shows that the first
  // one is kept.
  EXPECT_EQ(new_instance_id(), id);
}

TEST(IdentityTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(is_loopback_bind_host(host)) << host;
  }
  // Brackets, ports and blanks are not stripped: " localhost" has ten characters, so it skips the
  // nine-character name comparison and then fails both address parses.
  for (const char* host :
       {"0.0.0.0", "::", "[::1]", "localhost.localdomain", " localhost", "127.0.0.1:80", "10.0.0.1", "128.0.0.1", ""}) {
    EXPECT_FALSE(is_loopback_bind_host(host)) << host;
  }
}

TEST(StartupPlanTest, LimitsComeFromTheResolvedSettings) {
  auto args = config::parse_server_args({"zo-engine-server", "--max-concurrent-requests", "3", "--request-timeout-secs",
                                         "0", "--rate-limit-rps", "2", "--stream-idle-timeout-secs", "9"});
  ASSERT_TRUE(args.ok());
  state::ServerLimits limits = resolve_limits(args.value(), 16384, false);
  EXPECT_EQ(limits.max_concurrent_requests, 3u);
  EXPECT_EQ(limits.max_concurrent_requests_per_model, std::nullopt);
  // A timeout given as 0 means no timeout, not an immediate one.
  EXPECT_EQ(limits.request_timeout, std::nullopt);
  EXPECT_EQ(limits.rate_limit, std::pair(2.0, 2.0));
  EXPECT_EQ(limits.stream_idle_timeout, std::chrono::seconds(9));
  EXPECT_EQ(limits.generate_max_duration, std::chrono::seconds(3600));
  // No body limit given: room for a 16384-token context (64 bytes a token and 1 MiB), so
  // that an over-long prompt is refused from its Content-Length instead of being tokenised.
  EXPECT_EQ(limits.max_request_body_bytes, (1u << 20) + 16384u * 64u);
}

TEST(StartupPlanTest, UnconfiguredBodyLimitFitsTheContextUpTo256MiB) {
  auto unset = config::parse_server_args({"zo-engine-server"});
  ASSERT_TRUE(unset.ok());
  // The limit is 1 MiB plus 64 bytes a token, capped at 256 MiB. The cap is met exactly at
  // (268435456 - 1048576) / 64 = 4177920 tokens; one token fewer gives 268435392. The last context
  // would overflow 32 bits when multiplied by 64.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1u << 20},
      {1, (1u << 20) + 64},
      {262144, (1u << 20) + (262144u << 6)},
      {(268435456u - (1u << 20)) / 64 - 1, 268435456u - 64},
      {(268435456u - (1u << 20)) / 64, 268435456u},
      {4294967295u, 268435456u},
  };
  for (auto [context, limit] : cases) {
    EXPECT_EQ(resolve_limits(unset.value(), context, false).max_request_body_bytes, limit) << context;
  }
  // A model that takes processed media keeps the whole default for their payloads.
  EXPECT_EQ(resolve_limits(unset.value(), 16384, true).max_request_body_bytes, 268435456u);
  // A configured limit wins, larger or smaller, media or not.
  for (const char* given : {"1024", "1073741824"}) {
    auto set = config::parse_server_args({"zo-engine-server", "--max-request-body-bytes", given});
    ASSERT_TRUE(set.ok());
    for (bool media : {false, true}) {
      EXPECT_EQ(resolve_limits(set.value(), 16384, media).max_request_body_bytes, std::stoull(given));
    }
  }
}

TEST(StartupPlanTest, PresetFixesIdTierAndBatchBudget) {
  auto args = config::parse_server_args({"zo-engine-server", "--preset", "qwen3.6-27b", "--max-batch-tokens", "4096",
                                         "--mlx-model-artifacts-dir", "/models/x", "--port", "9"});
  ASSERT_TRUE(args.ok());
  auto plan = plan_startup(args.value());
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->model_id, "qwen36-27b");
  // The preset's batch budget replaces the 4096 given on the command line.
  EXPECT_EQ(plan->max_batch_tokens, 2048u);
  EXPECT_EQ(plan->bind_address, "127.0.0.1:9");
  EXPECT_TRUE(plan->native);
  EXPECT_EQ(plan->model_dir, "/models/x");
  auto certified = config::parse_server_args(
      {"zo-engine-server", "--support-tier", "mlx-certified", "--model-id", "m", "--mlx-model-artifacts-dir", "/m"});
  ASSERT_TRUE(certified.ok());
  EXPECT_EQ(plan_startup(certified.value())->display_tier, sdk::SupportTier::MlxCertified);
}

}  // namespace
}  // namespace zo::server::app
