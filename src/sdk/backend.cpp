/*
 * Turns the backend enumerations into fixed strings, and some of those strings back into
 * enumerators, by using an enumerator's numeric value as an index into a name table. Where a name
 * can be parsed by table, the same table serves both directions, so the two cannot drift apart.
 * The stream-experts switch takes another path: the parser in the model namespace reads its raw
 * text, and the result is converted by number.
 */
#include "sdk/backend.h"

#include <array>
#include <utility>

#include "model/expert_stream/stream_mode.h"

namespace zo::sdk {
namespace {

// Entries must follow the declaration order of SupportTier, since position is the only link
// between them: index 2 is "mlx_lm_delegated" in both directions.
constexpr std::array<std::string_view, 5> kTierNames = {"mlx_certified", "mlx_preview", "mlx_lm_delegated", "llama_cpp",
                                                        "unsupported"};
constexpr std::array<std::string_view, 3> kMtpNames = {"auto", "disabled", "required"};
constexpr std::array<std::string_view, 3> kStreamExpertsNames = {"off", "auto", "on"};

// Matching is exact and case-sensitive, so "Auto" or " auto" gives nullopt.
template <class E, size_t N>
std::optional<E> parse_by_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The index is not range-checked, so v must be a declared enumerator; the other lookups here rely
// on the same rule.
std::string_view name(SupportTier v) { return kTierNames[static_cast<size_t>(v)]; }

std::string_view name(SelectedBackend v) {
  // The table is local, but the returned view points at a string literal, which outlives the call.
  constexpr std::array<std::string_view, 3> kNames = {"mlx", "mlx_lm_delegated", "llama_cpp"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view name(ResolutionPolicy v) {
  constexpr std::array<std::string_view, 4> kNames = {"mlx_only", "prefer_mlx", "allow_mlx_lm_delegated",
                                                      "allow_llama_cpp"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view name(CapabilityLevel v) {
  constexpr std::array<std::string_view, 3> kNames = {"unsupported", "preview", "supported"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view name(MlxMtpPolicy v) { return kMtpNames[static_cast<size_t>(v)]; }
std::string_view name(MlxStreamExpertsMode v) { return kStreamExpertsNames[static_cast<size_t>(v)]; }

std::string_view name(NativeArtifactsSource v) {
  constexpr std::array<std::string_view, 3> kNames = {"explicit_config", "explicit_env", "repo_auto_detect"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view debug_name(SupportTier v) {
  constexpr std::array<std::string_view, 5> kNames = {"MlxCertified", "MlxPreview", "MlxLmDelegated", "LlamaCpp",
                                                      "Unsupported"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view debug_name(SelectedBackend v) {
  constexpr std::array<std::string_view, 3> kNames = {"Mlx", "MlxLmDelegated", "LlamaCpp"};
  return kNames[static_cast<size_t>(v)];
}

std::optional<SupportTier> parse_support_tier(std::string_view text) {
  return parse_by_name<SupportTier>(kTierNames, text);
}
std::optional<MlxMtpPolicy> parse_mlx_mtp_policy(std::string_view text) {
  return parse_by_name<MlxMtpPolicy>(kMtpNames, text);
}
std::optional<MlxStreamExpertsMode> parse_mlx_stream_experts_mode(std::string_view text) {
  return parse_by_name<MlxStreamExpertsMode>(kStreamExpertsNames, text);
}
std::optional<MlxStreamExpertsMode> parse_stream_experts_switch(std::optional<std::string> raw) {
  auto mode = model::parse_stream_experts_mode(std::move(raw));
  // The parser's error is dropped here; callers learn only that the word was not accepted.
  if (!mode.ok()) return std::nullopt;
  // Converts by numeric value, so both enumerations must number their modes alike.
  return static_cast<MlxStreamExpertsMode>(static_cast<std::uint8_t>(mode.value()));
}

}  // namespace zo::sdk
