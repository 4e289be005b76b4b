// The architecture registry: the fixed table of the model families the engine knows, keyed by a
// manifest's "model_family". It says which per-layer graph runs a family, how mature its support
// is, which chat template family renders its prompts and whether it may be the primary model.
// Stateless; lookups are exact byte comparisons (no case folding, trimming or prefixes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zo::core {

// Stored route of a family. Declaration order is the stored value; see reported_route_code for
// the code reported as a route decision, which differs for some members.
enum class LayerForwardRoute : std::uint8_t {
  Standard = 0,
  Llama4 = 1,
  GlmMla = 2,
  DeepseekMla = 3,
  DeepseekV4 = 4,
  Mistral3 = 5,
  Mixtral = 6,
  GptOss = 7,
  NemotronH = 8,
  MuseGlimmer = 9,
  Qwen4Exp = 10,
};

// The value resolve_layer_forward_route returns for a family that is not registered.
inline constexpr std::uint8_t kUnknownLayerForwardRoute = 255;

// Support tiers and their labels.
inline constexpr std::uint8_t kSupportTierCertified = 0;
inline constexpr std::uint8_t kSupportTierCompatible = 1;
inline constexpr std::uint8_t kSupportTierExperimental = 2;
std::string_view support_tier_label(std::uint8_t tier);  // "certified", ...; "" when unknown

// Chat family codes with a special meaning (the others map one to one to a template).
inline constexpr std::uint8_t kChatFamilyByFamilyName = 14;  // "gemma3"/"mixtral" by name
inline constexpr std::uint8_t kChatFamilyFromModelId = 15;   // no registry decision

struct ArchitectureEntry {
  std::string_view model_family;
  std::string_view description;  // documents the row; nothing reads it
  LayerForwardRoute layer_forward_route;
  std::uint8_t support_tier;   // 0 certified, 1 compatible, 2 experimental
  std::uint8_t chat_family;    // 0..15
  bool auxiliary_only;         // may never be loaded as the primary model
};

// The code reported under the route decision "zo_mlx_layer_forward_route": equal to the stored
// value except DeepseekV4 -> 8, Mistral3 -> 4, Mixtral -> 5, GptOss -> 6, NemotronH -> 7.
std::uint8_t reported_route_code(LayerForwardRoute route);

// All rows in table order.
std::span<const ArchitectureEntry> architecture_registry();

// The row whose model_family equals `family` byte for byte, or none.
std::optional<ArchitectureEntry> architecture_entry_for_family(std::string_view family);

// The row's stored route value, or 255 when the family is not registered.
std::uint8_t resolve_layer_forward_route(std::string_view family);

// The row's support tier, or 1 ("compatible") when the family is not registered.
std::uint8_t support_tier_for_family(std::string_view family);

}  // namespace zo::core
