// Process-wide switches of speculative decoding: the speculation profile (with the override a
// native session sets), the routing and acceptance modes of the MTP cycle, and the numeric
// tuning values of its gates and controllers.
//
// Every accessor reads its variable once per process (through base/env.h) on first use and
// keeps the value; each has a pure parser beside it (nullopt = unset) that holds the rule.
// Values are not trimmed unless a parser says so. Reading never fails: invalid values fall
// back to the default without a message.
//
//   if (effective_speculation_profile() == SpeculationProfile::kChatbot) ...
//   std::uint32_t m = mtp_ngram_min_support();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::model {

using RawEnv = std::optional<std::string_view>;

// The float parser of the speculative switches, as an f32 parse reads the text (not trimmed): a
// well-formed number below the range is 0, one above it infinite; anything else none.
std::optional<float> parse_f32_env(std::string_view text);

// ---- Speculation profile -------------------------------------------------------------------
enum class SpeculationProfile : std::uint8_t { kAuto = 0, kCoding = 1, kAgentic = 2, kChatbot = 3 };

// Trimmed, ASCII lower-cased: "auto", "code"/"coding", "agent"/"agentic", "chat"/"chatbot".
std::optional<SpeculationProfile> parse_speculation_profile(std::string_view text);
// ZO_MLX_SPECULATION_PROFILE; unset or unparseable gives Auto.
SpeculationProfile speculation_profile_from_env();
// Stores a recognised profile name as the process-wide override (last session built wins);
// an unrecognised name leaves the override unchanged. Returns whether it was recognised.
bool set_speculation_profile_override(std::string_view name);
// The override when set, else the environment's profile.
SpeculationProfile effective_speculation_profile();
// Test hook: forgets the override.
void clear_speculation_profile_override_for_testing();

// ---- Routing and acceptance modes of the MTP cycle -------------------------------------------
// Mode spellings are matched after ASCII lower-casing and reading "_" as "-" (no trimming);
// unset, empty and unknown values give the default.
enum class MtpNgramAcceptanceMode : std::uint8_t { kDefault = 0, kDelta = 1, kGreedy = 2 };
enum class MtpModelAcceptanceMode : std::uint8_t { kDefault = 0, kSampling = 1 };
enum class MtpNgramGatePolicy : std::uint8_t { kRate = 0, kUtility = 1 };
enum class HurtGateMode : std::uint8_t { kDefault = 0, kLegacy = 1 };
enum class MtpNgramSafetyMode : std::uint8_t { Off = 0, DisableAll = 1, DisableThinking = 2, Automatic = 3 };

MtpNgramAcceptanceMode parse_mtp_ngram_acceptance_mode(RawEnv raw);
MtpModelAcceptanceMode parse_mtp_model_acceptance_mode(RawEnv raw);
// nullopt when unset or unrecognised (the profile then decides).
std::optional<MtpNgramGatePolicy> parse_mtp_ngram_gate_policy(RawEnv raw);
HurtGateMode parse_hurt_gate_mode(RawEnv raw);
MtpNgramSafetyMode parse_mtp_ngram_safety_mode(RawEnv raw);

MtpNgramAcceptanceMode mtp_ngram_acceptance_mode();  // ZO_MLX_MTP_NGRAM_ACCEPTANCE_MODE
MtpModelAcceptanceMode mtp_model_acceptance_mode();  // ZO_MLX_MTP_MODEL_ACCEPTANCE_MODE
// ZO_MLX_MTP_NGRAM_GATE_POLICY; without a valid value, Utility under the Chatbot profile
// (the effective profile at the time of the call), else Rate.
MtpNgramGatePolicy mtp_ngram_gate_policy();
HurtGateMode hurt_gate_mode();               // ZO_MLX_MTP_NGRAM_HURT_GATE
MtpNgramSafetyMode mtp_ngram_safety_mode();  // ZO_MLX_MTP_NGRAM_SAFETY_MODE

// Numeric gates of n-gram proposals inside the MTP cycle.
std::size_t parse_mtp_ngram_min_context_len(RawEnv raw);  // 2..4, default 3
float parse_mtp_ngram_confidence_threshold(RawEnv raw);   // [0, 1], default 0.85
std::uint32_t parse_mtp_ngram_min_support(RawEnv raw);    // >= 1, default 3
std::size_t mtp_ngram_min_context_len();                  // ZO_MLX_MTP_NGRAM_MIN_CONTEXT_LEN
float mtp_ngram_confidence_threshold();                   // ZO_MLX_MTP_NGRAM_CONFIDENCE_THRESHOLD
std::uint32_t mtp_ngram_min_support();                    // ZO_MLX_MTP_NGRAM_MIN_SUPPORT

// ---- Shared parsing rules ----------------------------------------------------------------------
// u32 (plain): optional "+", decimal digits, no trimming, no overflow.
std::optional<std::uint32_t> parse_u32_plain(std::string_view text);
// f32 parsed without trimming; finite values clamped to [lo, hi], anything else `fallback`.
float parse_f32_clamped(RawEnv raw, float fallback, float lo, float hi);
// True only for exactly "1", "true", "TRUE", "yes" or "YES".
bool parse_bool_strict(RawEnv raw);

// ---- Tuning switches of the MTP controllers and gates ----------------------------------------
enum class MtpNgramStackingEnv : std::uint8_t { kUnset = 0, kDisabled = 1, kAllowed = 2 };
MtpNgramStackingEnv parse_mtp_ngram_stacking_env(RawEnv raw);
std::optional<std::uint32_t> parse_mtp_target_softmax_topk(RawEnv raw);
std::optional<float> parse_mtp_optimistic_draft_min_confidence_override(bool min_confidence_set, bool optimistic);
std::uint32_t parse_residual_window(RawEnv raw);
float parse_gate_bound(RawEnv raw, float fallback);                   // trimmed; finite values clamped to [0.5, 0.99]
std::uint32_t parse_min_samples(RawEnv raw, std::uint32_t fallback);  // not trimmed; 0 becomes 1
std::optional<float> parse_adaptive_ngram_saturation_threshold(RawEnv raw);
double parse_mtp_ngram_utility_margin_ratio(RawEnv raw);
std::optional<float> parse_draft_temperature_override(RawEnv raw);
std::uint32_t parse_mtp_min_remaining_tokens(RawEnv raw, bool throughput_mtp);
// The adaptive gate's prior bins: (key, threshold) pairs in descending key order.
using GateBins = std::vector<std::pair<float, float>>;
GateBins parse_gate_bins(RawEnv raw, float gate_min, float gate_max);

std::optional<std::uint32_t> mtp_target_softmax_topk_from_env();  // ZO_MLX_MTP_TARGET_SOFTMAX_MODE
bool mtp_skip_state_from_env();                                   // ZO_MLX_MTP_SKIP_STATE
bool mtp_optimistic_from_env();                                   // ZO_MLX_MTP_OPTIMISTIC
bool mtp_auto_optimistic_enabled_from_env();                      // ZO_MLX_MTP_AUTO_OPTIMISTIC
std::optional<float> mtp_optimistic_draft_min_confidence_override();
bool adaptive_gate_enabled_from_env();         // ZO_MLX_MTP_ADAPTIVE_GATE
bool residual_enabled_from_env();              // ZO_MLX_MTP_ADAPTIVE_GATE_RESIDUAL
std::uint32_t residual_window_from_env();      // ZO_MLX_MTP_ADAPTIVE_GATE_WINDOW
float gate_min();                              // ZO_MLX_MTP_ADAPTIVE_GATE_MIN
float gate_max();                              // ZO_MLX_MTP_ADAPTIVE_GATE_MAX
const GateBins& bins_from_env();               // ZO_MLX_MTP_ADAPTIVE_GATE_PRIOR_BINS
MtpNgramStackingEnv mtp_ngram_stacking_env();  // ZO_MLX_MTP_DISABLE_NGRAM_STACKING
std::uint32_t mtp_ngram_utility_hysteresis_steps();
double mtp_ngram_utility_margin_ratio();
std::optional<float> adaptive_ngram_saturation_threshold();
float mtp_ngram_auto_disable_min_ngram();
float mtp_ngram_auto_disable_mtp_threshold();
std::uint32_t mtp_ngram_auto_disable_ngram_warmup();
std::uint32_t mtp_ngram_auto_disable_mtp_warmup();
float mtp_ngram_hurt_margin();
std::uint32_t mtp_ngram_gate_min_samples();
std::uint32_t mtp_ngram_self_tune_warmup();
float mtp_ngram_self_tune_threshold();
std::uint32_t mtp_ngram_utility_min_ngram_tokens();
std::uint32_t mtp_ngram_utility_min_emitted_tokens();
float mtp_auto_optimistic_deactivate_threshold();
std::uint32_t mtp_auto_optimistic_min_samples();
std::uint32_t mtp_bypass_min_samples();
float mtp_bypass_threshold();
std::uint32_t mtp_min_remaining_tokens();
std::optional<float> apply_draft_temperature_override();  // ZO_MLX_MTP_DRAFT_TEMPERATURE

}  // namespace zo::model
