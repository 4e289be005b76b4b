/*
 * Turns environment variables into typed switches for speculative decoding. A typical accessor
 * copies its variable into a Raw, passes a view of it to a pure parser, and keeps the result in a
 * function-local static, so changing the environment after that first call has no effect. The
 * speculation profile can also change at run time through an atomic override, which
 * mtp_ngram_gate_policy consults on each call when its own variable gives no policy. Some
 * accessors call others while initialising: the prior bins need both gate bounds, and the upper
 * bound needs the lower one.
 */
#include "model/fastpath/speculation_switches.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/env.h"
#include "base/text.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"

namespace zo::model {

namespace fp = fastpath;

namespace {

// The variable's raw value for the once-read accessors (unset or not UTF-8: nullopt).
struct Raw {
  // Owns the text that view() points into, so the Raw must outlive the view and whatever is cut
  // from it.
  std::optional<std::string> value;
  explicit Raw(std::string_view name) : value(base::env_var(name)) {}
  // Calling this on a temporary, as in parse_x(Raw("NAME").view()), works because the temporary
  // lives until the end of the full expression. Storing the returned view past that statement
  // would leave it dangling.
  RawEnv view() const { return value ? RawEnv(*value) : std::nullopt; }
};

// Folds spelling variants so that one comparison covers them: "Rejection_Sampling" becomes
// "rejection-sampling". Surrounding spaces stay, so " delta" matches no mode.
std::string mode_text(std::string_view raw) {
  std::string v = base::ascii_lowercase(raw);
  std::replace(v.begin(), v.end(), '_', '-');
  return v;
}

// Code + 1 of the override; 0 = unset. Needs atomicity only: sessions are built before their
// decoding starts.
std::atomic<std::uint8_t> g_profile_override{0};

}  // namespace

std::optional<float> parse_f32_env(std::string_view text) {
  std::optional<double> d = base::parse_double_saturating(text);
  if (!d) return std::nullopt;
  // The narrowing can turn a finite double into an infinity: 1e39 fits a double but not a float.
  // Callers therefore test the result for finiteness or against a range before using it.
  return static_cast<float>(*d);
}

// ---- Profile --------------------------------------------------------------------------------

std::optional<SpeculationProfile> parse_speculation_profile(std::string_view text) {
  std::string v = base::ascii_lowercase(base::trim_unicode_white_space(text));
  if (v == "auto") return SpeculationProfile::kAuto;
  if (v == "code" || v == "coding") return SpeculationProfile::kCoding;
  if (v == "agent" || v == "agentic") return SpeculationProfile::kAgentic;
  if (v == "chat" || v == "chatbot") return SpeculationProfile::kChatbot;
  return std::nullopt;
}

SpeculationProfile speculation_profile_from_env() {
  static const SpeculationProfile value = [] {
    Raw raw("ZO_MLX_SPECULATION_PROFILE");
    return raw.value ? parse_speculation_profile(*raw.value).value_or(SpeculationProfile::kAuto)
                     : SpeculationProfile::kAuto;
  }();
  return value;
}

bool set_speculation_profile_override(std::string_view name) {
  std::optional<SpeculationProfile> p = parse_speculation_profile(name);
  if (!p) return false;
  // The offset keeps an explicit "auto" (code 0, stored as 1) distinct from no override, so
  // choosing "auto" still hides a profile set in the environment. "chatbot" is stored as 4.
  g_profile_override.store(static_cast<std::uint8_t>(static_cast<std::uint8_t>(*p) + 1), std::memory_order_relaxed);
  return true;
}

SpeculationProfile effective_speculation_profile() {
  // Loaded once into a local, so the zero test and the decoding see the same value even if another
  // thread stores in between.
  std::uint8_t o = g_profile_override.load(std::memory_order_relaxed);
  return o != 0 ? static_cast<SpeculationProfile>(o - 1) : speculation_profile_from_env();
}

void clear_speculation_profile_override_for_testing() { g_profile_override.store(0); }

// ---- Modes ----------------------------------------------------------------------------------

MtpNgramAcceptanceMode parse_mtp_ngram_acceptance_mode(RawEnv raw) {
  if (!raw) return MtpNgramAcceptanceMode::kDefault;
  std::string v = mode_text(*raw);
  if (v == "delta") return MtpNgramAcceptanceMode::kDelta;
  if (v == "greedy") return MtpNgramAcceptanceMode::kGreedy;
  return MtpNgramAcceptanceMode::kDefault;
}

MtpModelAcceptanceMode parse_mtp_model_acceptance_mode(RawEnv raw) {
  if (!raw) return MtpModelAcceptanceMode::kDefault;
  std::string v = mode_text(*raw);
  if (v == "sampling" || v == "rejection" || v == "rejection-sampling") return MtpModelAcceptanceMode::kSampling;
  return MtpModelAcceptanceMode::kDefault;
}

std::optional<MtpNgramGatePolicy> parse_mtp_ngram_gate_policy(RawEnv raw) {
  if (!raw) return std::nullopt;
  std::string v = mode_text(*raw);
  if (v == "rate") return MtpNgramGatePolicy::kRate;
  if (v == "utility") return MtpNgramGatePolicy::kUtility;
  return std::nullopt;
}

HurtGateMode parse_hurt_gate_mode(RawEnv raw) {
  // Groups as (raw && text == "legacy") ? ... : ..., so an unset variable is never dereferenced.
  return raw && mode_text(*raw) == "legacy" ? HurtGateMode::kLegacy : HurtGateMode::kDefault;
}

MtpNgramSafetyMode parse_mtp_ngram_safety_mode(RawEnv raw) {
  if (!raw) return MtpNgramSafetyMode::Automatic;
  std::string v = mode_text(*raw);
  // Switching off needs one of these two words. "0", "false" or an empty value falls through to
  // Automatic.
  if (v == "off" || v == "none") return MtpNgramSafetyMode::Off;
  if (v == "all" || v == "disable-all") return MtpNgramSafetyMode::DisableAll;
  if (v == "disable-think" || v == "disable-reasoning") return MtpNgramSafetyMode::DisableThinking;
  return MtpNgramSafetyMode::Automatic;
}

// Defines an accessor whose static is initialised on the first call; C++ makes that initialisation
// safe when threads race to it. The preprocessor splits arguments at commas that are not inside
// parentheses, and braces do not protect them, so a lambda passed as expr must not contain a bare
// comma.
#define ZO_ONCE(Type, name, expr)                    \
  Type name() {                                      \
    static const Type value = [] { return expr; }(); \
    return value;                                    \
  }

ZO_ONCE(MtpNgramAcceptanceMode, mtp_ngram_acceptance_mode,
        parse_mtp_ngram_acceptance_mode(Raw("ZO_MLX_MTP_NGRAM_ACCEPTANCE_MODE").view()))
ZO_ONCE(MtpModelAcceptanceMode, mtp_model_acceptance_mode,
        parse_mtp_model_acceptance_mode(Raw("ZO_MLX_MTP_MODEL_ACCEPTANCE_MODE").view()))
ZO_ONCE(HurtGateMode, hurt_gate_mode, parse_hurt_gate_mode(Raw("ZO_MLX_MTP_NGRAM_HURT_GATE").view()))
ZO_ONCE(MtpNgramSafetyMode, mtp_ngram_safety_mode,
        parse_mtp_ngram_safety_mode(Raw("ZO_MLX_MTP_NGRAM_SAFETY_MODE").view()))

// The variable is read once; without it the default follows the speculation profile in force.
// That profile can be set by a session after the process first asked for the policy (a runner
// built, its warm-ups run), and a default fixed at that first read would keep a chatbot
// session's requests on the rate gate its profile replaces.
MtpNgramGatePolicy mtp_ngram_gate_policy() {
  static const std::optional<MtpNgramGatePolicy> set =
      parse_mtp_ngram_gate_policy(Raw("ZO_MLX_MTP_NGRAM_GATE_POLICY").view());
  if (set) return *set;
  return effective_speculation_profile() == SpeculationProfile::kChatbot ? MtpNgramGatePolicy::kUtility
                                                                         : MtpNgramGatePolicy::kRate;
}

std::size_t parse_mtp_ngram_min_context_len(RawEnv raw) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(*raw) : std::nullopt;
  // Out-of-range lengths are rejected, not moved to the nearest bound: "5" gives 3, not 4.
  return v && *v >= 2 && *v <= 4 ? *v : 3;
}

// A number outside the range selects the default instead of being clamped: "1.2" gives 0.85, not
// 1.
float parse_mtp_ngram_confidence_threshold(RawEnv raw) {
  std::optional<float> v = raw ? parse_f32_env(*raw) : std::nullopt;
  return v && *v >= 0.0f && *v <= 1.0f ? *v : 0.85f;  // NaN fails both comparisons
}

std::uint32_t parse_mtp_ngram_min_support(RawEnv raw) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(*raw) : std::nullopt;
  // Zero counts as invalid and gives 3, whereas parse_min_samples raises zero to 1.
  return v && *v >= 1 ? *v : 3;
}

ZO_ONCE(std::size_t, mtp_ngram_min_context_len,
        parse_mtp_ngram_min_context_len(Raw("ZO_MLX_MTP_NGRAM_MIN_CONTEXT_LEN").view()))
ZO_ONCE(float, mtp_ngram_confidence_threshold,
        parse_mtp_ngram_confidence_threshold(Raw("ZO_MLX_MTP_NGRAM_CONFIDENCE_THRESHOLD").view()))
ZO_ONCE(std::uint32_t, mtp_ngram_min_support, parse_mtp_ngram_min_support(Raw("ZO_MLX_MTP_NGRAM_MIN_SUPPORT").view()))

// ---- Shared rules ---------------------------------------------------------------------------

std::optional<std::uint32_t> parse_u32_plain(std::string_view text) { return fp::parse_u32_digits(text); }

float parse_f32_clamped(RawEnv raw, float fallback, float lo, float hi) {
  std::optional<float> v = raw ? parse_f32_env(*raw) : std::nullopt;
  // Must come before the clamp: std::clamp would let a NaN through and would turn an infinity into
  // a bound. With the range [0, 1], "7" gives 1 but "1e39" gives the fallback, which is itself
  // returned unclamped.
  if (!v || !std::isfinite(*v)) return fallback;
  return std::clamp(*v, lo, hi);
}

bool parse_bool_strict(RawEnv raw) { return raw && base::is_one_of(*raw, {"1", "true", "TRUE", "yes", "YES"}); }

// ---- Tuning switches ------------------------------------------------------------------------

MtpNgramStackingEnv parse_mtp_ngram_stacking_env(RawEnv raw) {
  if (!raw) return MtpNgramStackingEnv::kUnset;
  std::string v = base::ascii_lowercase(base::trim_unicode_white_space(*raw));
  // The variable asks to disable stacking, so a negative answer means allowed. Whatever else it is
  // set to, including an empty or misspelled value, disables stacking.
  return v == "false" || v == "no" || v == "0" ? MtpNgramStackingEnv::kAllowed : MtpNgramStackingEnv::kDisabled;
}

std::optional<std::uint32_t> parse_mtp_target_softmax_topk(RawEnv raw) {
  if (!raw) return std::nullopt;
  // The "topk-" prefix is required: "TOPK_128" gives 128, while a bare "128" gives nullopt.
  std::string v = mode_text(*raw);
  if (v == "topk-256") return 256;
  if (v == "topk-128") return 128;
  if (v == "topk-64") return 64;
  if (v == "topk-32") return 32;
  return std::nullopt;
}

std::optional<float> parse_mtp_optimistic_draft_min_confidence_override(bool min_confidence_set, bool optimistic) {
  // The caller passes only whether the confidence variable is present, so even an unparseable
  // value there suppresses this zero override.
  if (!min_confidence_set && optimistic) return 0.0f;
  return std::nullopt;
}

std::uint32_t parse_residual_window(RawEnv raw) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(base::trim_unicode_white_space(*raw)) : std::nullopt;
  // Parsed numbers are clamped, so "4" gives 8 and "1000" gives 512. A number too large for 32
  // bits fails to parse and gives 64, not 512.
  return v ? std::clamp<std::uint32_t>(*v, 8, 512) : 64;
}

float parse_gate_bound(RawEnv raw, float fallback) {
  if (!raw) return fallback;
  // "1.0" becomes 0.99, while an infinite or malformed value gives the fallback.
  return parse_f32_clamped(base::trim_unicode_white_space(*raw), fallback, 0.5f, 0.99f);
}

std::uint32_t parse_min_samples(RawEnv raw, std::uint32_t fallback) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(*raw) : std::nullopt;
  return v ? std::max<std::uint32_t>(*v, 1) : fallback;
}

std::optional<float> parse_adaptive_ngram_saturation_threshold(RawEnv raw) {
  std::optional<float> v = raw ? parse_f32_env(*raw) : std::nullopt;
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::clamp(*v, 0.0f, 2.0f);
}

double parse_mtp_ngram_utility_margin_ratio(RawEnv raw) {
  std::optional<double> v = raw ? base::parse_double_saturating(*raw) : std::nullopt;
  // Works in double throughout, so "1e39" is still finite here and clamps to 10; the float parser
  // would have made it infinite. Text beyond the double range saturates to infinity and gives
  // 0.02.
  if (!v || !std::isfinite(*v)) return 0.02;
  return std::clamp(*v, 0.0, 10.0);
}

std::optional<float> parse_draft_temperature_override(RawEnv raw) {
  std::optional<float> v = raw ? parse_f32_env(*raw) : std::nullopt;
  // Out-of-range temperatures are dropped, not clamped: "2.5" means no override. NaN fails both
  // comparisons and is dropped too.
  if (v && *v >= 0.0f && *v <= 2.0f) return v;
  return std::nullopt;
}

std::uint32_t parse_mtp_min_remaining_tokens(RawEnv raw, bool throughput_mtp) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(*raw) : std::nullopt;
  // A parsed value wins whatever throughput_mtp says, including an explicit 0. The flag only picks
  // the default.
  return v ? *v : (throughput_mtp ? 0 : 16);
}

// Reads comma-separated key:threshold pairs and skips malformed ones one by one. With lo 0.8 and
// hi 0.95, "0.9:0.97, bad, 0.5:0.6:x" gives {0.9, 0.95} and {0.5, 0.8}. Requires lo <= hi, as
// std::clamp does.
GateBins parse_gate_bins(RawEnv raw, float lo, float hi) {
  // Already in descending key order, and returned as is: lo and hi are not applied to these
  // thresholds.
  const GateBins built_in{{0.95f, 0.90f}, {0.90f, 0.88f}, {0.85f, 0.85f}, {0.0f, 0.80f}};
  if (!raw) return built_in;
  GateBins bins;
  std::string_view rest = *raw;
  while (true) {
    std::size_t comma = rest.find(',');
    // With no comma left, the count is npos and the piece is the whole remainder. Trimming covers
    // the ends of the piece only, so "0.9 : 0.85" is skipped because its numbers keep the spaces
    // beside the colon.
    std::string_view piece = base::trim_unicode_white_space(rest.substr(0, comma));
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key_text = piece.substr(0, colon);
      std::string_view value_text = piece.substr(colon + 1);
      value_text = value_text.substr(0, value_text.find(':'));  // fields beyond the second are ignored
      std::optional<float> key = parse_f32_env(key_text), value = parse_f32_env(value_text);
      // Both halves must be finite, which also keeps NaN away from the clamp. Keys are kept as
      // given; only thresholds are clamped.
      if (key && value && std::isfinite(*key) && std::isfinite(*value)) {
        bins.emplace_back(*key, std::clamp(*value, lo, hi));
      }
    }
    // Tested after the piece is handled, so the last one is not lost. A trailing comma merely
    // yields an empty piece, which has no colon and is skipped.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (bins.empty()) return built_in;
  // Descending in the total order of floats, in which -0.0 sorts below +0.0; equal keys keep
  // their order.
  auto total_order = [](float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    // Negative floats grow in magnitude as their bits increase, so flipping all bits but the sign
    // reverses their order. For example, -0.0 has the bits of the smallest int32 and maps to -1,
    // just below the 0 of +0.0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
  };
  std::stable_sort(bins.begin(), bins.end(),
                   [&](const auto& a, const auto& b) { return total_order(a.first) > total_order(b.first); });
  return bins;
}

ZO_ONCE(std::optional<std::uint32_t>, mtp_target_softmax_topk_from_env,
        parse_mtp_target_softmax_topk(Raw("ZO_MLX_MTP_TARGET_SOFTMAX_MODE").view()))
ZO_ONCE(bool, mtp_skip_state_from_env, [] {
  // Accepts fewer spellings than parse_bool_strict: "yes" and "YES" leave this switch off.
  Raw r("ZO_MLX_MTP_SKIP_STATE");
  return r.value && (*r.value == "1" || *r.value == "true" || *r.value == "TRUE");
}())
ZO_ONCE(bool, mtp_optimistic_from_env, parse_bool_strict(Raw("ZO_MLX_MTP_OPTIMISTIC").view()))
ZO_ONCE(bool, mtp_auto_optimistic_enabled_from_env, parse_bool_strict(Raw("ZO_MLX_MTP_AUTO_OPTIMISTIC").view()))
ZO_ONCE(std::optional<float>, mtp_optimistic_draft_min_confidence_override,
        parse_mtp_optimistic_draft_min_confidence_override(Raw("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE").value.has_value(),
                                                           mtp_optimistic_from_env()))
ZO_ONCE(bool, adaptive_gate_enabled_from_env, [] {
  Raw r("ZO_MLX_MTP_ADAPTIVE_GATE");
  return r.value && fp::parse_bool_value(*r.value);
}())
ZO_ONCE(bool, residual_enabled_from_env, [] {
  Raw r("ZO_MLX_MTP_ADAPTIVE_GATE_RESIDUAL");
  return r.value && fp::parse_bool_value(*r.value);
}())
ZO_ONCE(std::uint32_t, residual_window_from_env, parse_residual_window(Raw("ZO_MLX_MTP_ADAPTIVE_GATE_WINDOW").view()))
ZO_ONCE(float, gate_min, parse_gate_bound(Raw("ZO_MLX_MTP_ADAPTIVE_GATE_MIN").view(), 0.8f))
ZO_ONCE(float, gate_max, std::max(parse_gate_bound(Raw("ZO_MLX_MTP_ADAPTIVE_GATE_MAX").view(), 0.95f), gate_min()))

const GateBins& bins_from_env() {
  // Written out because ZO_ONCE returns by value; the reference avoids copying the vector and
  // stays valid until static destruction at exit. gate_max() is never below gate_min(), so the
  // clamp range holds: a minimum of 0.97 with the maximum unset raises the maximum from 0.95 to
  // 0.97.
  static const GateBins value =
      parse_gate_bins(Raw("ZO_MLX_MTP_ADAPTIVE_GATE_PRIOR_BINS").view(), gate_min(), gate_max());
  return value;
}

// Keeps three states, so a caller can tell an unset variable from an explicit permission to stack.
ZO_ONCE(MtpNgramStackingEnv, mtp_ngram_stacking_env,
        parse_mtp_ngram_stacking_env(Raw("ZO_MLX_MTP_DISABLE_NGRAM_STACKING").view()))

#define ZO_U32(name, var, dflt)                                                          \
  ZO_ONCE(std::uint32_t, name, [] {                                                      \
    Raw r(var);                                                                          \
    std::optional<std::uint32_t> v = r.value ? parse_u32_plain(*r.value) : std::nullopt; \
    return v.value_or(dflt);                                                             \
  }())
#define ZO_UNIT(name, var, dflt) ZO_ONCE(float, name, parse_f32_clamped(Raw(var).view(), dflt, 0.0f, 1.0f))

ZO_U32(mtp_ngram_utility_hysteresis_steps, "ZO_MLX_MTP_NGRAM_UTILITY_HYSTERESIS_STEPS", 16)
ZO_ONCE(double, mtp_ngram_utility_margin_ratio,
        parse_mtp_ngram_utility_margin_ratio(Raw("ZO_MLX_MTP_NGRAM_UTILITY_MARGIN_RATIO").view()))
ZO_ONCE(std::optional<float>, adaptive_ngram_saturation_threshold,
        parse_adaptive_ngram_saturation_threshold(Raw("ZO_MLX_MTP_NGRAM_GATE_THRESHOLD").view()))
ZO_UNIT(mtp_ngram_auto_disable_min_ngram, "ZO_MLX_MTP_NGRAM_AUTO_DISABLE_MIN_NGRAM", 0.5f)
ZO_UNIT(mtp_ngram_auto_disable_mtp_threshold, "ZO_MLX_MTP_NGRAM_AUTO_DISABLE_MTP_THRESHOLD", 0.85f)
ZO_U32(mtp_ngram_auto_disable_ngram_warmup, "ZO_MLX_MTP_NGRAM_AUTO_DISABLE_NGRAM_WARMUP", 32)
ZO_U32(mtp_ngram_auto_disable_mtp_warmup, "ZO_MLX_MTP_NGRAM_AUTO_DISABLE_MTP_WARMUP", 64)
ZO_UNIT(mtp_ngram_hurt_margin, "ZO_MLX_MTP_NGRAM_HURT_MARGIN", 0.02f)
ZO_ONCE(std::uint32_t, mtp_ngram_gate_min_samples, parse_min_samples(Raw("ZO_MLX_MTP_NGRAM_GATE_SAMPLES").view(), 4))
ZO_U32(mtp_ngram_self_tune_warmup, "ZO_MLX_MTP_NGRAM_SELF_TUNE_WARMUP", 32)
ZO_UNIT(mtp_ngram_self_tune_threshold, "ZO_MLX_MTP_NGRAM_SELF_TUNE_THRESHOLD", 0.3f)
ZO_U32(mtp_ngram_utility_min_ngram_tokens, "ZO_MLX_MTP_NGRAM_UTILITY_MIN_NGRAM_TOKENS", 32)
ZO_U32(mtp_ngram_utility_min_emitted_tokens, "ZO_MLX_MTP_NGRAM_UTILITY_MIN_EMITTED_TOKENS", 128)
ZO_UNIT(mtp_auto_optimistic_deactivate_threshold, "ZO_MLX_MTP_AUTO_OPTIMISTIC_DEACTIVATE_THRESHOLD", 0.85f)
ZO_ONCE(std::uint32_t, mtp_auto_optimistic_min_samples,
        parse_min_samples(Raw("ZO_MLX_MTP_AUTO_OPTIMISTIC_MIN_SAMPLES").view(), 4))
ZO_ONCE(std::uint32_t, mtp_bypass_min_samples, parse_min_samples(Raw("ZO_MLX_MTP_BYPASS_MIN_SAMPLES").view(), 8))
ZO_UNIT(mtp_bypass_threshold, "ZO_MLX_MTP_BYPASS_THRESHOLD", 0.5f)
ZO_ONCE(std::uint32_t, mtp_min_remaining_tokens,
        parse_mtp_min_remaining_tokens(Raw("ZO_MLX_MTP_MIN_REMAINING_TOKENS").view(),
                                       fp::qwen_linear_throughput_mtp_enabled()))
ZO_ONCE(std::optional<float>, apply_draft_temperature_override,
        parse_draft_temperature_override(Raw("ZO_MLX_MTP_DRAFT_TEMPERATURE").view()))

#undef ZO_U32
#undef ZO_UNIT
#undef ZO_ONCE

}  // namespace zo::model
