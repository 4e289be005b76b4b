/*
 * Guards the agreement between the enumeration, the name table and the record table, which the
 * compiler cannot check, and pins the exact shape of the preset listing.
 */
#include "server/config/presets.h"

#include <gtest/gtest.h>

#include <set>

namespace zo::server::config {
namespace {

TEST(PresetsTest, TableIsIndexedByValueAndCarriesIds) {
  // Asserted rather than expected, so that a table of the wrong size ends the test before the loop
  // indexes past its end.
  ASSERT_EQ(preset_values().size(), kPresetCount);
  // Shared by all rows, so a word used twice is caught even when the two uses belong to different
  // presets.
  std::set<std::string_view> accepted;
  for (size_t i = 0; i < kPresetCount; ++i) {
    const ServerPresetSpec& spec = preset_spec(static_cast<ServerPreset>(i));
    EXPECT_EQ(static_cast<size_t>(spec.preset), i);
    EXPECT_EQ(spec.name, preset_values()[i].text);
    EXPECT_EQ(spec.max_batch_tokens, 2048u);
    EXPECT_EQ(spec.support_tier, sdk::SupportTier::MlxPreview);
    EXPECT_FALSE(spec.path_labels.empty());
    EXPECT_FALSE(spec.model_types.empty());
    // Every text and alias selects exactly one preset.
    EXPECT_TRUE(accepted.insert(preset_values()[i].text).second);
    for (std::string_view alias : preset_values()[i].aliases) {
      EXPECT_TRUE(accepted.insert(alias).second) << alias;
      EXPECT_EQ(preset_from_text(alias), spec.preset);
    }
  }
  EXPECT_EQ(preset_spec(ServerPreset::Qwen36_27b).model_id, "qwen36-27b");
  // Goes the whole way from alias to enumeration value to record, for a preset whose model id
  // differs from its name.
  EXPECT_EQ(preset_spec(*preset_from_text("glm47-flash-4bit")).model_id, "glm4_moe_lite");
  EXPECT_EQ(preset_spec(ServerPreset::Qwen3Vl30b).model_id, "qwen3-vl-30b-a3b");
  EXPECT_EQ(preset_spec(ServerPreset::GptOss120b).model_id, "gpt-oss-120b");
  EXPECT_EQ(preset_from_text("Holo3-35B"), std::nullopt);
}

TEST(PresetsTest, Listing) {
  std::string listing = preset_listing();
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 24);
  EXPECT_EQ(listing.substr(0, listing.find('\n')),
            "gemma4-12b\tmodel_id=gemma4-12b\tsupport_tier=MlxPreview\trequires "
            "--mlx-model-artifacts-dir or explicit resolver");
  // The leading line feed ties the match to the start of a line.
  EXPECT_NE(listing.find("\nqwen3.6-27b\tmodel_id=qwen36-27b\t"), std::string::npos);
}

}  // namespace
}  // namespace zo::server::config
