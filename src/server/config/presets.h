// Named model presets: the packs the server can serve without further options.
//
// `--preset` accepts a preset's text or one of its aliases (exact, case-sensitive); the record
// of a preset is found by indexing the table with the enumeration value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/values.h"

namespace zo::server::config {

enum class ServerPreset : std::uint8_t {
  Gemma4_12b,
  Gemma4_26b,
  Gemma4_31b,
  Glm47Flash4bit,
  Qwen35_9b,
  Qwen36_27b,
  Qwen36_35b,
  Holo3_35b,
  Ornith35b,
  MuseGlimmer30b,
  Qwen3CoderNext,
  Qwen38_27b,
  Qwen3Vl30b,
  Qwen3Vl8b,
  Nemotron3Nano,
  Ministral3_8b,
  Ministral3_14b,
  Llama31_8b,
  Llama33_70b,
  Llama4Scout,
  MistralSmall,
  Ministral8b,
  DevstralSmall,
  GptOss20b,
  GptOss120b,
};
inline constexpr size_t kPresetCount = 25;

struct ServerPresetSpec {
  std::string_view name;
  std::string_view model_id;
  std::vector<std::string_view> path_labels;
  std::vector<std::string_view> model_types;
  std::uint32_t max_batch_tokens = 2048;
  ServerPreset preset;
  sdk::SupportTier support_tier = sdk::SupportTier::MlxPreview;
};

// One accepted value of `--preset`: its text, aliases and help text (may be empty).
struct PresetValue {
  std::string_view text;
  std::vector<std::string_view> aliases;
  std::string_view help;
};

// The accepted values, in order.
std::span<const PresetValue> preset_values();
// The option value of one preset (its text, aliases and help), as the option parser lists it.
const PresetValue& to_possible_value(ServerPreset preset);
const ServerPresetSpec& preset_spec(ServerPreset preset);
// Matches a text or alias exactly.
std::optional<ServerPreset> preset_from_text(std::string_view text);
std::string_view to_text(ServerPreset preset);

// The `--list-presets` output: one line per preset, joined with line feeds, no final one.
std::string preset_listing();

}  // namespace zo::server::config
