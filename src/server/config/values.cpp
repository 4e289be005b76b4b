/*
 * Converts option text into typed values and reports unusable text as a message for the option
 * parser. The enumerations go through a shared table lookup in which a text's position is the
 * enumerator's value, and the reverse direction indexes the same tables. Floats are parsed in two
 * stages, so that a literal too large for a double is told apart from one that is malformed. The
 * two MLX modes are normalized before they are compared.
 */
#include "server/config/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/env.h"
#include "base/text.h"

namespace zo::server::config {
namespace {

// The index of the matching text is cast straight to the enumerator, so a table must keep the
// declaration order of its enum: "agentic" sits at index 2 and becomes
// SpeculationProfileArg::Agentic. Reordering one without the other would silently change meanings.
template <class E, size_t N>
std::optional<E> match(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A decimal float literal rounded as IEEE parsing rounds it: a magnitude beyond the double
// range is infinity, one below it zero, rather than no value.
std::optional<double> parse_decimal(std::string_view text) {
  if (std::optional<double> value = base::parse_double(text)) return value;
  std::string_view body = text;
  // std::from_chars takes no leading plus sign, so one sign is removed here. It does take a minus,
  // so the next check refuses a second sign; otherwise "+-1e999" would pass the range test below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double ignored = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), ignored, std::chars_format::general);
  // Only a complete literal that failed for its range goes on. "1e999" is consumed to its end and
  // qualifies, while "1e999x" stops at the x and gives no value.
  if (r.ec != std::errc::result_out_of_range || r.ptr != body.data() + body.size()) return std::nullopt;
  // The full text is converted, sign included, so "-1e999" becomes negative infinity and "1e-999"
  // becomes a value near or equal to zero. The copy supplies the terminating null that strtod
  // needs and a string_view does not promise.
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace

std::string_view to_text(SpeculationProfileArg v) { return kSpeculationProfileTexts[size_t(v)]; }
std::string_view to_text(ModelArtifactResolution v) { return kArtifactResolutionTexts[size_t(v)]; }

std::optional<sdk::SupportTier> support_tier_from_text(std::string_view text) {
  return match<sdk::SupportTier>(kSupportTierTexts, text);
}
std::optional<SpeculationProfileArg> speculation_profile_from_text(std::string_view text) {
  return match<SpeculationProfileArg>(kSpeculationProfileTexts, text);
}
std::optional<ModelArtifactResolution> artifact_resolution_from_text(std::string_view text) {
  return match<ModelArtifactResolution>(kArtifactResolutionTexts, text);
}

base::Result<double> parse_finite_f64(std::string_view text) {
  if (text.empty()) {
    return base::err("invalid number " + base::debug_quote(text) + ": cannot parse float from empty string");
  }
  std::optional<double> value = parse_decimal(text);
  // The decimal syntax has no payload form of not-a-number ("nan(1)").
  if (!value || text.find('(') != std::string_view::npos) {
    return base::err("invalid number " + base::debug_quote(text) + ": invalid float literal");
  }
  // An overflowing literal such as "1e999" ends here as an infinity, so its message differs from
  // the one for bad syntax.
  if (!std::isfinite(*value)) return base::err(base::debug_quote(text) + " must be a finite number");
  return *value;
}

base::Result<MlxMtpPolicy> parse_mlx_mtp_policy(std::string_view text) {
  // The error below quotes this normalized text, not the raw argument.
  std::string t = base::ascii_lowercase(base::trim_unicode_white_space(text));
  if (t == "auto") return MlxMtpPolicy::Auto;
  if (t == "disabled") return MlxMtpPolicy::Disabled;
  if (t == "required") return MlxMtpPolicy::Required;
  return base::err("invalid --mlx-mtp-policy " + base::debug_quote(t) + " (expected auto, disabled, or required)");
}

base::Result<MlxStreamExpertsMode> parse_stream_experts_mode(std::string_view text) {
  std::string t = base::ascii_lowercase(base::trim_unicode_white_space(text));
  if (base::parse_off_flag(t)) return MlxStreamExpertsMode::Off;
  if (t == "auto") return MlxStreamExpertsMode::Auto;
  if (base::parse_flag(t)) return MlxStreamExpertsMode::On;
  return base::err("invalid --stream-experts " + base::debug_quote(t) + " (expected off, auto, or on)");
}

}  // namespace zo::server::config
