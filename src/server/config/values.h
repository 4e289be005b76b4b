// Value types of the server's options and their own value parsers.
//
// The enumerations match their accepted texts exactly (case-sensitive, no aliases); the three
// own parsers return the typed value or the message the option parser reports for the option.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/backend.h"

namespace zo::server::config {

enum class SpeculationProfileArg : std::uint8_t { Auto, Coding, Agentic, Chatbot };
enum class ModelArtifactResolution : std::uint8_t { ExplicitOnly, HfCache };
enum class MlxMtpPolicy : std::uint8_t { Auto, Disabled, Required };
enum class MlxStreamExpertsMode : std::uint8_t { Off, Auto, On };

// Accepted texts in declaration order (the order of help and error listings). --support-tier
// takes the first four tiers of sdk::SupportTier, in its order, with these option spellings.
inline constexpr std::array<std::string_view, 4> kSupportTierTexts = {"mlx-certified", "mlx-preview",
                                                                      "mlx-lm-delegated", "llama-cpp"};
inline constexpr std::array<std::string_view, 4> kSpeculationProfileTexts = {"auto", "coding", "agentic", "chatbot"};
inline constexpr std::array<std::string_view, 2> kArtifactResolutionTexts = {"explicit-only", "hf-cache"};

// The accepted text of a value (a tier the option accepts).
std::string_view to_text(SpeculationProfileArg v);
std::string_view to_text(ModelArtifactResolution v);

// Exact matches of the accepted texts; nullopt for anything else.
std::optional<sdk::SupportTier> support_tier_from_text(std::string_view text);
std::optional<SpeculationProfileArg> speculation_profile_from_text(std::string_view text);
std::optional<ModelArtifactResolution> artifact_resolution_from_text(std::string_view text);

// A finite decimal float, untrimmed; infinities and NaN are refused.
base::Result<double> parse_finite_f64(std::string_view text);
// "auto" / "disabled" / "required" after trimming and ASCII lower-casing.
base::Result<MlxMtpPolicy> parse_mlx_mtp_policy(std::string_view text);
// off ("0", "no", "off", "false"), auto, on ("1", "on", "yes", "true"), trimmed and lower-cased.
base::Result<MlxStreamExpertsMode> parse_stream_experts_mode(std::string_view text);

}  // namespace zo::server::config
