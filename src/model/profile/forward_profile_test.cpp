/*
 * Checks the profile records through their public calls: values are recorded, taken, and compared
 * with what the take must return. The records belong to the process, so tests share them; a test
 * either empties a record with a take beforehand or relies on earlier tests having left it empty.
 * Environment overrides decide which recordings and takes are live, and they end with the scope
 * that holds them.
 */
#include "model/profile/forward_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/env.h"
#include "base/temp_dir.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using base::ScopedEnvOverride;

TEST(ForwardProfile, SaturationAndClock) {
  EXPECT_EQ(saturating_add_u32(1, 2), 3u);
  // The sum lands exactly on the limit here; the next line goes one past it, where plain 32-bit
  // arithmetic would wrap to 0.
  EXPECT_EQ(saturating_add_u32(4294967290u, 5), 4294967295u);
  EXPECT_EQ(saturating_add_u32(4294967290u, 6), 4294967295u);
  EXPECT_EQ(saturating_add_u32(0, UINT64_MAX), 4294967295u);
  auto t = ProfileClock::now();
  EXPECT_EQ(elapsed_micros(t, t - std::chrono::seconds(1)), 0u);  // clock anomaly adds 0
  EXPECT_EQ(elapsed_micros(t, t + std::chrono::microseconds(1500)), 1500u);
  EXPECT_EQ(elapsed_micros(t, t + std::chrono::hours(2)), 4294967295u);  // 7.2e9 us capped
}

// Gated takes answer zeros and keep the record while their switch is off; a take resets.
TEST(ForwardProfile, SwitchGatedTakes) {
  ScopedEnvOverride decode_off(std::string(kDecodeProfileSwitch), std::nullopt);
  // This call has no switch check, so the 7 is stored although the switch is off. The take below
  // must answer zeros without clearing it, which the take inside the next block proves by finding
  // the 7.
  record_decode_profile_stage(kStageSdpa, 7);
  EXPECT_EQ(take_decode_profile_snapshot(), DecodeProfileSnapshot{});
  {
    ScopedEnvOverride decode_on(std::string(kDecodeProfileSwitch), "1");
    DecodeProfileSnapshot s = take_decode_profile_snapshot();
    EXPECT_EQ(s.enabled, 1u);
    EXPECT_EQ(s.stages[kStageSdpa], 7u);
    // The switch is still on, yet enabled is 0 again: the flag is part of the record and is reset
    // with it, so it tells that something was recorded since the last take.
    EXPECT_EQ(take_decode_profile_snapshot(), DecodeProfileSnapshot{});
  }
  {
    ScopedEnvOverride moe_on(std::string(kMoeProfileSwitch), "on");
    record_moe_profile_stage(3, 11);
    // Adds 1 to the layer count and 5 to the total. The 11 of the stage above is not part of the
    // total, which therefore stays 5.
    record_moe_profile_layer(5);
    MoeProfileSnapshot m = take_moe_profile_snapshot();
    EXPECT_EQ(m.expert_down_us, 11u);
    EXPECT_EQ(m.moe_layers, 1u);
    EXPECT_EQ(m.total_us, 5u);
  }
  // With the MoE switch off nothing is recorded at all.
  record_moe_profile_stage(1, 3);
  // The switch has to be on for this check to mean anything, because a gated take would answer
  // zeros whatever the record held.
  ScopedEnvOverride moe_on(std::string(kMoeProfileSwitch), "on");
  EXPECT_EQ(take_moe_profile_snapshot(), MoeProfileSnapshot{});
}

TEST(ForwardProfile, FastPathCountersAlwaysCount) {
  (void)take_dense_ffn_fastpath_snapshot();
  record_qwen_dense_ffn_gate_up_matvec_metal_attempt();
  record_qwen_dense_ffn_gate_up_matvec_metal_attempt();
  record_qwen_dense_ffn_gate_up_matvec_metal_hit();
  record_qwen_dense_ffn_gate_up_matvec_metal_fallback();
  EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), (DenseFfnFastpathSnapshot{2, 1, 1}));
  EXPECT_EQ(take_dense_ffn_fastpath_snapshot(), DenseFfnFastpathSnapshot{});

  record_linear_attention_direct_cpp_inputs_hit();
  // The initialiser leaves hits and fallbacks at 0, so the delta reads 1, 0, 0, 1 in field order.
  record_linear_attention_fast_path(LinearAttentionFastPath::DecodePostInputMetal,
                                    {.attempts = 1, .profile_blocked = 1});
  // No switch is set in this test, yet the counters must come through.
  LinearAttentionProfileSnapshot la = take_linear_attention_profile_snapshot();
  EXPECT_EQ(la.direct_inputs.hits, 1u);
  EXPECT_EQ(la.decode_post_input_metal, (FastPathCounters{1, 0, 0, 1}));
}

TEST(ForwardProfile, EvalElapsedRecordsOnlyWhenActive) {
  ScopedEnvOverride prefill_on(std::string(kPrefillProfileSwitch), "1");
  // With no dump path the takes in this test write no file.
  ScopedEnvOverride dump_unset(std::string(kPrefillProfileDumpVariable), std::nullopt);
  ::unsetenv(std::string(kPrefillProfileDumpVariable).c_str());
  (void)take_prefill_profile_snapshot();
  auto a = mlx_sys::MlxArray::from_f32(1.0f);
  // With both flags false the call must leave the record equal to a default one, including
  // enabled.
  forward_profile_eval_elapsed(false, false, kStageLmHead, ProfileClock::now(), {&a});
  EXPECT_EQ(take_prefill_profile_snapshot(), PrefillProfileSnapshot{});
  forward_profile_eval_elapsed(false, true, kStageLmHead, ProfileClock::now(), {&a});
  // Layers and tokens are added as given, so one step gives 28 and 64. The lm_head time is not
  // checked, since evaluating one scalar may take less than a whole microsecond.
  record_prefill_profile_step(28, 64);
  PrefillProfileSnapshot s = take_prefill_profile_snapshot();
  EXPECT_EQ(s.enabled, 1u);
  EXPECT_EQ(s.prefill_steps, 1u);
  EXPECT_EQ(s.layers, 28u);
  EXPECT_EQ(s.tokens, 64u);
}

TEST(ForwardProfile, PrefillDumpFile) {
  ScopedEnvOverride prefill_on(std::string(kPrefillProfileSwitch), "1");
  (void)take_prefill_profile_snapshot();
  base::TempDir tmp("zo-profile");
  const fs::path dir = tmp.path();
  const fs::path path = dir / "dump.json";
  const std::string var(kPrefillProfileDumpVariable);

  ::setenv(var.c_str(), path.c_str(), 1);
  record_prefill_profile_stage(kStageLmHead, 9);
  // This stage comes after lm_head in the enum, and the dump ends at lm_head.
  record_prefill_profile_stage(kStageMoeRouter, 4);  // not written
  (void)take_prefill_profile_snapshot();
  std::ifstream f(path);
  std::stringstream buffer;
  buffer << f.rdbuf();
  const std::string text = buffer.str();
  // The 16 characters are the brace, a newline, the 13 characters of the enabled field with its
  // comma, and another newline.
  EXPECT_EQ(text.substr(0, 16), "{\n\"enabled\": 1,\n");
  EXPECT_NE(text.find("\n\"lm_head_wall_us\": 9\n}\n"), std::string::npos);
  // One newline follows the opening brace, 18 separate the 19 fields, and one stands on each side
  // of the closing brace: 1 + 18 + 2 = 21.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);

  // Nothing enabled: no write. Empty path or a missing directory: the take still succeeds.
  fs::remove(path);
  (void)take_prefill_profile_snapshot();
  // The take before the removal reset the record, so this later copy has enabled 0 and must not
  // create the file again.
  EXPECT_FALSE(fs::exists(path));
  ::setenv(var.c_str(), "", 1);
  record_prefill_profile_step(1, 1);
  EXPECT_EQ(take_prefill_profile_snapshot().prefill_steps, 1u);
  ::setenv(var.c_str(), (dir / "missing" / "x.json").c_str(), 1);
  record_prefill_profile_step(1, 1);
  EXPECT_EQ(take_prefill_profile_snapshot().prefill_steps, 1u);
  ::unsetenv(var.c_str());
}

}  // namespace
}  // namespace zo::model
