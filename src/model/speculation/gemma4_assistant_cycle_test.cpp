// The float32 layer band of the Gemma 4 assistant's multi-token verify at long context.
#include "model/speculation/gemma4_assistant_cycle.h"

#include <gtest/gtest.h>

#include "model/fastpath/thread_scopes.h"

namespace zo::model {
namespace {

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

}  // namespace
}  // namespace zo::model
