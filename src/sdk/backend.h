// Backend selection vocabulary shared by session configuration, runtime reports and the
// front ends: which backend runs a model, at which support tier, under which policy.
//
// Each enumeration has a lower-case name (options, Python keywords, JSON) and, where error
// messages show it, a CamelCase name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::sdk {

enum class SupportTier : std::uint8_t { MlxCertified, MlxPreview, MlxLmDelegated, LlamaCpp, Unsupported };
enum class SelectedBackend : std::uint8_t { Mlx, MlxLmDelegated, LlamaCpp };
enum class ResolutionPolicy : std::uint8_t { MlxOnly, PreferMlx, AllowMlxLmDelegated, AllowLlamaCpp };
enum class CapabilityLevel : std::uint8_t { Unsupported, Preview, Supported };
enum class MlxMtpPolicy : std::uint8_t { Auto, Disabled, Required };
enum class MlxStreamExpertsMode : std::uint8_t { Off, Auto, On };
enum class PreviewBackendRoute : std::uint8_t { ByTier, LlamaCppBypass, ShippingMlx };
enum class NativeArtifactsSource : std::uint8_t { ExplicitConfig, ExplicitEnv, RepoAutoDetect };

// "mlx_certified", "mlx", "mlx_only", "preview", "auto", "off", "explicit_config", ...
std::string_view name(SupportTier v);
std::string_view name(SelectedBackend v);
std::string_view name(ResolutionPolicy v);
std::string_view name(CapabilityLevel v);
std::string_view name(MlxMtpPolicy v);
std::string_view name(MlxStreamExpertsMode v);
std::string_view name(NativeArtifactsSource v);

// "MlxCertified", "MlxLmDelegated", "LlamaCpp", ...: the form error messages and debug output use.
std::string_view debug_name(SupportTier v);
std::string_view debug_name(SelectedBackend v);

// Inverse of name() for the values front ends read from options and keywords.
std::optional<SupportTier> parse_support_tier(std::string_view text);
std::optional<MlxMtpPolicy> parse_mlx_mtp_policy(std::string_view text);
std::optional<MlxStreamExpertsMode> parse_mlx_stream_experts_mode(std::string_view text);
// The ZO_STREAM_EXPERTS rule for one raw value (nullopt = unset): blank or unset -> Auto, the
// switch's yes/no words -> On/Off, "auto" -> Auto (trimmed, ASCII case ignored); nullopt for
// any other word.
std::optional<MlxStreamExpertsMode> parse_stream_experts_switch(std::optional<std::string> raw);

}  // namespace zo::sdk
