// The float32 layer band of the Gemma 4 assistant's multi-token verify at long context.
#include "model/families/gemma4/gemma4_assistant_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/families/gemma4/assistant_group.h"
#include "model/families/gemma4/gemma4_assistant_draft.h"
#include "model/fastpath/thread_scopes.h"
#include "model/hooks/family_hooks.h"
#include "model/runner/family_modules.h"

namespace zo::model {
namespace families {
const FamilyModule& gemma4_module();
}  // namespace families
namespace {

// A verify that rejects part of its draft takes the rejected rows out of the MTP head's
// committed length and its cache; a full acceptance leaves both alone.
TEST(Gemma4AssistantCycle, RejectedDraftRollsTheHeadBack) {
  struct Case {
    const char* name;
    std::uint64_t committed, cached;
    std::size_t drafted, accepted;
    std::uint64_t want_committed, want_cached;
  };
  const Case cases[] = {
      {"first token rejected", 10, 10, 3, 0, 7, 7}, {"one of three rejected", 10, 12, 3, 2, 9, 9},
      {"all accepted", 10, 12, 3, 3, 10, 12},       {"drop below zero", 2, 2, 4, 0, 0, 0},
      {"no head rows", 0, 0, 2, 0, 0, 0},           {"cache already behind", 10, 5, 2, 1, 9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtpCycleState m;
    m.head_cache = MlxKVCache(1);
    m.head_cache.advance(c.cached);
    m.head_committed = c.committed;
    roll_back_assistant_head(m, c.drafted, c.accepted);
    EXPECT_EQ(m.head_committed, c.want_committed);
    EXPECT_EQ(m.head_cache.seq_len(), c.want_cached);
  }
}

TEST(Gemma4AssistantCycle, SensitiveFloat32BandAtLongContext) {
  struct Case {
    const char* name;
    std::uint64_t layers, experts, committed;
    std::size_t window;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  using Band = std::pair<std::uint32_t, std::uint32_t>;
  const Case cases[] = {
      {"twelve layers", 12, 0, 600, 3, Band{7, 2}},
      {"thirty-five layers: a sixth rounded up", 35, 0, 600, 3, Band{20, 6}},
      {"four layers: one", 4, 0, 600, 3, Band{2, 1}},
      {"one layer", 1, 0, 600, 3, Band{0, 1}},
      {"window ending exactly at 512", 12, 0, 509, 3, Band{7, 2}},
      {"window ending before 512", 12, 0, 508, 3, std::nullopt},
      {"expert target", 12, 8, 600, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    ModelConfig config;
    config.layer_count = c.layers;
    config.expert_count = c.experts;
    EXPECT_EQ(gemma4_assistant_sensitive_f32_band(config, c.committed, c.window), c.want) << c.name;
  }
  // A band already set by an outer forward is left alone.
  fastpath::ScopedDenseLongMtF32Range outer(Band{0, 1});
  ModelConfig config;
  config.layer_count = 12;
  EXPECT_EQ(gemma4_assistant_sensitive_f32_band(config, 600, 3), std::nullopt);
}

// The drafter's confidence mode: trimmed and lower-cased, three spellings of the host mode, and
// the device mode for every other text or when unset.
TEST(Gemma4AssistantDraftSwitches, ConfidenceMode) {
  using Mode = Gemma4AssistantMtpConfidenceMode;
  const std::vector<std::pair<std::optional<std::string_view>, Mode>> cases = {
      {std::nullopt, Mode::kGpuExact}, {"cpu", Mode::kExactCpu},          {"exact-cpu", Mode::kExactCpu},
      {"exact_cpu", Mode::kExactCpu},  {" EXACT_CPU\t", Mode::kExactCpu}, {"Cpu", Mode::kExactCpu},
      {"gpu", Mode::kGpuExact},        {"exactcpu", Mode::kGpuExact},     {"", Mode::kGpuExact},
  };
  for (const auto& [raw, mode] : cases) {
    EXPECT_EQ(parse_gemma4_assistant_confidence_mode(raw), mode) << raw.value_or("unset");
  }
}

// A confidence threshold is valid only when finite and in [0, 1); 0 is valid (the sampled mode).
// The range is checked on the f32 value: text that rounds to 1 is refused, and a tiny negative
// that rounds to zero is a valid 0.
TEST(Gemma4AssistantDraftSwitches, ConfidenceThreshold) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<float>>> cases = {
      {std::nullopt, std::nullopt},
      {"0", 0.0f},
      {" 0.85 ", 0.85f},
      {"0.999", 0.999f},
      {"1", std::nullopt},
      {"1.5", std::nullopt},
      {"-0.1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"high", std::nullopt},
      {"", std::nullopt},
      {"1e-400", 0.0f},  // underflows to zero, as a float parse gives
      {"1e400", std::nullopt},
      {"0.99999999", std::nullopt},  // 1.0 as an f32
      {"-1e-50", 0.0f},              // -0.0 as an f32, not below 0
      {"1e-50", 0.0f},
      {"0.5", 0.5f},
      {"1e39", std::nullopt},  // beyond the f32 range: infinity
      {"1e-40", 1e-40f},       // an f32 subnormal
  };
  for (const auto& [raw, value] : cases) {
    EXPECT_EQ(parse_gemma4_assistant_threshold(raw), value) << raw.value_or("unset");
  }
}

// The MTP cycle and request execution call every hook of an attached drafter's group without
// asking, so a module's group is whole or absent, and Gemma 4's is whole.
TEST(Gemma4AssistantCycle, DrafterHookGroupsAreWholeOrAbsent) {
  for (const families::FamilyModule* m : families::family_modules()) {
    const families::DrafterHooks& d = m->drafter;
    const std::array<bool, 6> set = {d.depth != nullptr,           d.greedy_cycle != nullptr,
                                     d.propose != nullptr,         d.group_item_eligible != nullptr,
                                     d.group_row_ready != nullptr, d.run_group != nullptr};
    const auto count = std::count(set.begin(), set.end(), true);
    EXPECT_TRUE(count == 0 || count == static_cast<std::ptrdiff_t>(set.size())) << m->family;
    if (m->family == "gemma4") EXPECT_EQ(count, static_cast<std::ptrdiff_t>(set.size()));
  }
}

// A cycle state made for the attached assistant takes the assistant's depth (through its
// module's hooks) as the depth limit and drafts at that depth from a request's first proposal
// on; without a drafter nothing is drafted.
TEST(Gemma4AssistantCycle, CycleStateTakesTheAttachedAssistantsDepth) {
  auto assistant = std::make_shared<Gemma4AssistantMtpRuntime>();
  assistant->hooks = &families::gemma4_module().drafter;
  for (const std::uint32_t depth : {1u, 3u}) {
    assistant->status.depth = depth;
    MtpCycleState s = MtpCycleState::for_drafter(assistant);
    EXPECT_EQ(s.drafter, assistant);
    EXPECT_EQ(s.depth_limit, depth);
    s.chosen_depth = 0;
    s.start_request({.max_output_tokens = 64, .temperature = 0.0f});
    EXPECT_EQ(s.chosen_depth, depth);
  }
  const MtpCycleState none = MtpCycleState::for_drafter(nullptr);
  EXPECT_EQ(none.depth_limit, 0u);
  EXPECT_EQ(none.drafter, nullptr);
}

}  // namespace
}  // namespace zo::model
