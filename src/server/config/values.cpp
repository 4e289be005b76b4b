#include "server/config/values.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "base/env.h"
#include "base/text.h"

namespace zo::server::config {
namespace {

template <class E, size_t N>
std::optional<E> match(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the Unicode white-space character starting at text[i], or 0.
size_t space_at(std::string_view t, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const size_t n = t.size() - i;
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (n >= 2 && c == 0xc2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (n >= 3 && c == 0xe1 && b(i + 1) == 0x9a && b(i + 2) == 0x80) return 3;  // U+1680
  if (n >= 3 && c == 0xe2 && b(i + 1) == 0x80) {
    unsigned char d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (n >= 3 && c == 0xe2 && b(i + 1) == 0x81 && b(i + 2) == 0x9f) return 3;  // U+205F
  if (n >= 3 && c == 0xe3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at text[end-1], or 0.
size_t space_before(std::string_view t, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(t, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view to_text(PreviewSupportTier v) { return kSupportTierTexts[size_t(v)]; }
std::string_view to_text(SpeculationProfileArg v) { return kSpeculationProfileTexts[size_t(v)]; }
std::string_view to_text(ModelArtifactResolution v) { return kArtifactResolutionTexts[size_t(v)]; }

std::string_view variant_name(PreviewSupportTier v) {
  static constexpr std::array<std::string_view, 4> kNames = {"MlxCertified", "MlxPreview",
                                                             "MlxLmDelegated", "LlamaCpp"};
  return kNames[size_t(v)];
}

std::optional<PreviewSupportTier> support_tier_from_text(std::string_view text) {
  return match<PreviewSupportTier>(kSupportTierTexts, text);
}
std::optional<SpeculationProfileArg> speculation_profile_from_text(std::string_view text) {
  return match<SpeculationProfileArg>(kSpeculationProfileTexts, text);
}
std::optional<ModelArtifactResolution> artifact_resolution_from_text(std::string_view text) {
  return match<ModelArtifactResolution>(kArtifactResolutionTexts, text);
}

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t len = space_before(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

base::Result<double> parse_finite_f64(std::string_view text) {
  if (text.empty()) {
    return base::err("invalid number " + base::debug_quote(text) +
                     ": cannot parse float from empty string");
  }
  std::optional<double> value = base::parse_double(text);
  if (!value) {
    return base::err("invalid number " + base::debug_quote(text) + ": invalid float literal");
  }
  if (!std::isfinite(*value)) return base::err(base::debug_quote(text) + " must be a finite number");
  return *value;
}

base::Result<MlxMtpPolicy> parse_mlx_mtp_policy(std::string_view text) {
  std::string t = lower_ascii(trim_unicode(text));
  if (t == "auto") return MlxMtpPolicy::Auto;
  if (t == "disabled") return MlxMtpPolicy::Disabled;
  if (t == "required") return MlxMtpPolicy::Required;
  return base::err("invalid --mlx-mtp-policy " + base::debug_quote(t) +
                   " (expected auto, disabled, or required)");
}

base::Result<MlxStreamExpertsMode> parse_stream_experts_mode(std::string_view text) {
  std::string t = lower_ascii(trim_unicode(text));
  if (t == "0" || t == "no" || t == "off" || t == "false") return MlxStreamExpertsMode::Off;
  if (t == "auto") return MlxStreamExpertsMode::Auto;
  if (t == "1" || t == "on" || t == "yes" || t == "true") return MlxStreamExpertsMode::On;
  return base::err("invalid --stream-experts " + base::debug_quote(t) +
                   " (expected off, auto, or on)");
}

}  // namespace zo::server::config
