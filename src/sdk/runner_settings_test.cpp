#include "sdk/runner_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/temp_dir.h"
#include "core/engine/engine_core.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/step_telemetry.h"
#include "model/fastpath/switch_cell.h"
#include "sdk/session.h"
#include "test_pack/test_pack.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;
using P = MlxMtpPolicy;

TEST(SessionMtpDecision, PolicyRouteTable) {
  struct Case {
    P policy;
    std::uint8_t route;
    bool linear_cert, cert_default, force, no_spec;
    MtpSessionDecision want;
  };
  const MtpSessionDecision off{}, on{true, false}, drafting{true, true};
  const Case cases[] = {
      // Route 0 has no drafter: auto turns the flag on (nothing drafts), disabled keeps it off.
      {P::Auto, 0, false, false, false, false, on},
      {P::Disabled, 0, false, false, false, false, off},
      {P::Required, 0, false, false, false, false, on},
      {P::Auto, 0, false, false, false, true, off},  // ZO_NO_SPEC
      // Routes that never draft stay off whatever is asked.
      {P::Auto, 4, false, false, false, false, off},
      {P::Required, 8, true, true, true, false, off},
      {P::Required, 9, false, false, false, false, off},
      // Route 1 needs the certified default (or the force switch) under auto.
      {P::Auto, 1, false, false, false, false, off},
      {P::Auto, 1, false, true, false, false, drafting},
      {P::Auto, 1, true, false, false, false, off},  // the linear flag does not admit route 1
      {P::Auto, 1, false, false, true, false, drafting},
      {P::Required, 1, false, false, false, false, drafting},
      {P::Required, 1, false, false, false, true, off},
      // Routes 2 and 3 need the linear certification candidate.
      {P::Auto, 2, false, true, false, false, off},
      {P::Auto, 3, true, false, false, false, drafting},
      // Route 10 is never a default candidate; force or required turn it on.
      {P::Auto, 10, true, true, false, false, off},
      {P::Auto, 10, false, false, true, false, drafting},
      {P::Required, 10, false, false, false, false, drafting},
      {P::Disabled, 5, false, false, true, false, off},
      {P::Auto, 5, false, false, false, false, drafting},
  };
  for (const Case& c : cases) {
    const MtpRouteFacts facts{c.route, c.linear_cert, c.cert_default};
    const MtpSessionDecision got = decide_session_mtp(c.policy, facts, c.force, c.no_spec);
    EXPECT_EQ(got, c.want) << "policy " << static_cast<int>(c.policy) << " route " << int{c.route} << " linear "
                           << c.linear_cert << " certified " << c.cert_default << " force " << c.force << " no_spec "
                           << c.no_spec;
  }
}

TEST(FaPoolRealign, FollowsTheKvGeometry) {
  struct Case {
    std::optional<model::FaPoolConfig> current;
    KvConfig kv;
    std::optional<std::uint32_t> override_max;
    std::optional<model::FaPoolConfig> want;
  };
  const model::FaPoolConfig env_default{16, 8192};
  const Case cases[] = {
      {std::nullopt, KvConfig{32, 1024}, 100, std::nullopt},  // no pool configuration: nothing to align
      {env_default, KvConfig{32, 1024}, std::nullopt, model::FaPoolConfig{32, 1024}},
      {env_default, KvConfig{32, 1024}, 100, model::FaPoolConfig{32, 100}},
      {env_default, KvConfig{0, 0}, std::nullopt, model::FaPoolConfig{1, 1}},  // both at least 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(realigned_fa_pool_config(c.current, c.kv, c.override_max), c.want)
        << c.kv.block_size_tokens << "x" << c.kv.total_blocks;
  }
}

// A shared pool serves every layer: the session's blocks count once per pool layer.
TEST(FaPoolRealign, SharedPoolCountsTheSessionBlocksPerLayer) {
  const struct {
    std::uint32_t total_blocks;
    std::uint64_t layers;
    std::uint32_t want;
  } cases[] = {
      {1024, 48, 49152},
      {0, 48, 1},                // at least 1
      {7, 0, 1},                 // no pool layer counted: at least 1
      {1u << 20, 48, 1u << 24},  // the pool's own limit
      {UINT32_MAX, UINT64_MAX, 1u << 24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared_pool_max_blocks(c.total_blocks, c.layers), c.want) << c.total_blocks << " x " << c.layers;
  }
}

class RunnerSettingsPack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_TRUE(tools::write_test_pack(dir_, tools::TestPackOptions{}).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }
  EngineSessionConfig config(MlxMtpPolicy policy) {
    PreviewSessionConfigRequest req;
    req.mlx_model_artifacts_dir = dir_;
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok());
    cfg.value().mlx_mtp_policy = policy;
    return std::move(cfg).value();
  }
  static const model::MlxRunner& runner_of(EngineSession& s) {
    return static_cast<const model::MlxExecutionRunner&>(*s.core().runner).runner();
  }
  base::TempDir tmp_{"zo-runner-settings"};
  fs::path dir_;
};

TEST_F(RunnerSettingsPack, SessionWritesTheMtpFlagAndPoolConfiguration) {
  // A pack without draft heads: route 0; auto enables the flag, disabled keeps it off, required fails.
  auto automatic = EngineSession::create(config(P::Auto));
  ASSERT_TRUE(automatic.ok()) << automatic.error().message();
  EXPECT_EQ(runner_of(automatic.value()).mtp_admission().policy_code, 0);
  EXPECT_TRUE(runner_of(automatic.value()).mtp_enabled());
  EXPECT_EQ(runner_of(automatic.value()).fa_pool_config(), std::nullopt);

  auto disabled = EngineSession::create(config(P::Disabled));
  ASSERT_TRUE(disabled.ok());
  EXPECT_FALSE(runner_of(disabled.value()).mtp_enabled());

  auto required = EngineSession::create(config(P::Required));
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().kind, EngineSessionError::Kind::MlxMtpRequiredButUnavailable);

  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  model::fastpath::reset_switch_cells_for_testing();
  EngineSessionConfig pooled = config(P::Auto);
  pooled.kv_config.block_size_tokens = 8;
  pooled.kv_config.total_blocks = 300;
  auto with_pool = EngineSession::create(pooled);
  ASSERT_TRUE(with_pool.ok()) << with_pool.error().message();
  EXPECT_EQ(runner_of(with_pool.value()).fa_pool_config(), (model::FaPoolConfig{8, 300}));

  base::ScopedEnvOverride cap("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", "100");
  model::fastpath::reset_switch_cells_for_testing();
  auto capped = EngineSession::create(pooled);
  ASSERT_TRUE(capped.ok()) << capped.error().message();
  EXPECT_EQ(runner_of(capped.value()).fa_pool_config(), (model::FaPoolConfig{8, 100}));
}

}  // namespace
// A pack with a Qwen-style draft head: the session admits the head and greedy requests decode by
// MTP cycles that draft with it, giving the tokens of a session with drafting disabled.
TEST(RunnerSettingsMtp, SessionDecodesWithTheDraftHead) {
  base::TempDir tmp{"zo-runner-mtp"};
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::QwenCopy;
  ASSERT_TRUE(tools::write_test_pack(tmp.path(), o).ok());
  auto session = [&](MlxMtpPolicy policy) {
    PreviewSessionConfigRequest req;
    req.mlx_model_artifacts_dir = tmp.path();
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok());
    cfg.value().mlx_mtp_policy = policy;
    return EngineSession::create(std::move(cfg).value());
  };
  GenerateRequest r;
  r.input_tokens = {3, 70, 200, 9, 41};
  r.max_output_tokens = 24;
  r.sampling.ignore_eos = true;
  auto on = session(MlxMtpPolicy::Required);
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_TRUE(static_cast<const model::MlxExecutionRunner&>(*on.value().core().runner).runner().mtp_enabled());
  auto off = session(MlxMtpPolicy::Disabled);
  ASSERT_TRUE(off.ok()) << off.error().message();
  auto drafted = on.value().generate_with_request_id(1, r);
  auto plain = off.value().generate_with_request_id(1, r);
  ASSERT_TRUE(drafted.ok() && plain.ok());
  EXPECT_EQ(drafted->output_tokens.size(), 24u);
  EXPECT_EQ(drafted->output_tokens, plain->output_tokens);
  const auto& d = drafted->route.crossover_decisions;
  ASSERT_TRUE(d.contains("zo_mtp_draft_tokens"));
  EXPECT_GT(d.at("zo_mtp_draft_tokens"), 0u);
  EXPECT_FALSE(plain->route.crossover_decisions.contains("zo_mtp_draft_tokens") &&
               plain->route.crossover_decisions.at("zo_mtp_draft_tokens") > 0);
}

// With the debug-summary switch present (any value, also empty), every step that decoded by MTP
// writes its "ZO_MTP_DEBUG" line on standard error; without it nothing is written.
TEST(RunnerSettingsMtp, DebugSummaryLinesFollowTheSwitch) {
  base::TempDir tmp{"zo-runner-mtp-summary"};
  base::ScopedEnvOverride gate("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE", "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::QwenCopy;
  ASSERT_TRUE(tools::write_test_pack(tmp.path(), o).ok());
  PreviewSessionConfigRequest req;
  req.mlx_model_artifacts_dir = tmp.path();
  auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
  ASSERT_TRUE(cfg.ok());
  cfg.value().mlx_mtp_policy = MlxMtpPolicy::Required;
  auto session = EngineSession::create(std::move(cfg).value());
  ASSERT_TRUE(session.ok()) << session.error().message();
  GenerateRequest r;
  r.input_tokens = {3, 70, 200, 9, 41};
  r.max_output_tokens = 12;
  r.sampling.ignore_eos = true;
  auto summary_lines = [&](std::uint64_t id) {
    ::testing::internal::CaptureStderr();
    auto out = session.value().generate_with_request_id(id, r);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.ok());
    std::size_t n = 0;
    for (std::size_t at = err.find("ZO_MTP_DEBUG steps="); at != std::string::npos;
         at = err.find("ZO_MTP_DEBUG steps=", at + 1)) {
      EXPECT_TRUE(at == 0 || err[at - 1] == '\n');
      ++n;
    }
    return n;
  };
  // The switch is read once per process: each phase reads it again.
  model::fastpath::reset_switch_cells_for_testing();
  EXPECT_EQ(summary_lines(1), 0u);
  {
    base::ScopedEnvOverride on(std::string(model::kMtpDebugSummaryVariable), "");
    model::fastpath::reset_switch_cells_for_testing();
    EXPECT_GT(summary_lines(2), 0u);
  }
  model::fastpath::reset_switch_cells_for_testing();
  EXPECT_EQ(summary_lines(3), 0u);
}

}  // namespace zo::sdk
