/*
 * Checks the parsers of the speculation settings by handing them literal text and comparing the
 * value that comes back. Most expectations call a parser directly, so they need no environment
 * variables. The exception is the profile override, which is state shared across the process: the
 * first test clears it, sets it, and clears it again at the end so later tests do not inherit it.
 * The cases pin down how each setting treats bad input, since some clamp, some fall back to a
 * default and some return nothing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <optional>
#include <string>

#include "model/fastpath/speculation_switches.h"

namespace zo::model {
namespace {

// A null pointer stands for an unset variable, while "" is a variable set to empty text. Some
// parsers tell the two apart, as the stacking cases below show.
RawEnv raw(const char* s) { return s ? RawEnv(s) : std::nullopt; }

TEST(SpeculationSwitches, Profiles) {
  EXPECT_EQ(parse_speculation_profile(" Chat "), SpeculationProfile::kChatbot);
  EXPECT_EQ(parse_speculation_profile("CODING"), SpeculationProfile::kCoding);
  EXPECT_EQ(parse_speculation_profile("agent"), SpeculationProfile::kAgentic);
  EXPECT_EQ(parse_speculation_profile("auto"), SpeculationProfile::kAuto);
  EXPECT_EQ(parse_speculation_profile("unknown"), std::nullopt);
  EXPECT_EQ(parse_speculation_profile(""), std::nullopt);
  // Without this clear, an override left by earlier code in the same process would break the
  // comparison with the environment profile below.
  clear_speculation_profile_override_for_testing();
  EXPECT_FALSE(set_speculation_profile_override("bogus"));
  EXPECT_EQ(effective_speculation_profile(), speculation_profile_from_env());
  EXPECT_TRUE(set_speculation_profile_override("agentic"));
  EXPECT_EQ(effective_speculation_profile(), SpeculationProfile::kAgentic);
  EXPECT_FALSE(set_speculation_profile_override("bogus"));  // leaves the override
  EXPECT_EQ(effective_speculation_profile(), SpeculationProfile::kAgentic);
  EXPECT_TRUE(set_speculation_profile_override("chat"));
  // The chat override set just above is what leads to kUtility here, so these two lines must keep
  // their order.
  EXPECT_EQ(mtp_ngram_gate_policy(), MtpNgramGatePolicy::kUtility);  // unset variable: profile decides
  clear_speculation_profile_override_for_testing();
}

TEST(SpeculationSwitches, Modes) {
  EXPECT_EQ(parse_mtp_ngram_acceptance_mode(raw("GREEDY")), MtpNgramAcceptanceMode::kGreedy);
  // Case is ignored for this setting but white space is not: the leading space alone turns a known
  // word into the default. Profile names, by contrast, are trimmed.
  EXPECT_EQ(parse_mtp_ngram_acceptance_mode(raw(" greedy")), MtpNgramAcceptanceMode::kDefault);
  EXPECT_EQ(parse_mtp_ngram_acceptance_mode(raw("delta")), MtpNgramAcceptanceMode::kDelta);
  EXPECT_EQ(parse_mtp_model_acceptance_mode(raw("Rejection_Sampling")), MtpModelAcceptanceMode::kSampling);
  EXPECT_EQ(parse_mtp_model_acceptance_mode(raw("")), MtpModelAcceptanceMode::kDefault);
  EXPECT_EQ(parse_mtp_ngram_safety_mode(raw("disable_reasoning")), MtpNgramSafetyMode::DisableThinking);
  EXPECT_EQ(parse_mtp_ngram_safety_mode(raw("NONE")), MtpNgramSafetyMode::Off);
  EXPECT_EQ(parse_mtp_ngram_safety_mode(raw("all")), MtpNgramSafetyMode::DisableAll);
  EXPECT_EQ(parse_mtp_ngram_safety_mode(raw("whatever")), MtpNgramSafetyMode::Automatic);
  EXPECT_EQ(parse_mtp_ngram_safety_mode(std::nullopt), MtpNgramSafetyMode::Automatic);
  EXPECT_EQ(parse_mtp_ngram_gate_policy(raw("Utility")), MtpNgramGatePolicy::kUtility);
  // An unknown policy gives nothing instead of a default.
  EXPECT_EQ(parse_mtp_ngram_gate_policy(raw("other")), std::nullopt);
  EXPECT_EQ(parse_hurt_gate_mode(raw("LEGACY")), HurtGateMode::kLegacy);
}

TEST(SpeculationSwitches, NumericGates) {
  // Values outside the range are replaced by the default 3, not clamped: "5" does not become 4 and
  // "1" does not become 2. Trailing characters, as in "+4x", spoil the whole number.
  for (const char* v : {"5", "1", "-2", "+4x", "", " 3"}) EXPECT_EQ(parse_mtp_ngram_min_context_len(raw(v)), 3u) << v;
  EXPECT_EQ(parse_mtp_ngram_min_context_len(raw("+4")), 4u);
  EXPECT_EQ(parse_mtp_ngram_min_context_len(raw("2")), 2u);
  EXPECT_EQ(parse_mtp_ngram_confidence_threshold(raw("1.2")), 0.85f);
  EXPECT_EQ(parse_mtp_ngram_confidence_threshold(raw("0")), 0.0f);
  EXPECT_EQ(parse_mtp_ngram_confidence_threshold(raw("NaN")), 0.85f);
  EXPECT_EQ(parse_mtp_ngram_confidence_threshold(raw("1e-400")), 0.0f) << "below the range reads as 0";
  EXPECT_EQ(parse_mtp_ngram_confidence_threshold(raw("1e400")), 0.85f) << "above the range is infinite";
  EXPECT_EQ(parse_mtp_ngram_min_support(raw("0")), 3u);
  EXPECT_EQ(parse_mtp_ngram_min_support(raw("7")), 7u);
}

TEST(SpeculationSwitches, TuningRules) {
  // Matching here is exact: the capital in "True" is enough to make it false, and "on" is not an
  // accepted word.
  EXPECT_FALSE(parse_bool_strict(raw("True")));
  EXPECT_TRUE(parse_bool_strict(raw("yes")));
  EXPECT_FALSE(parse_bool_strict(raw("on")));
  EXPECT_EQ(parse_mtp_target_softmax_topk(raw("TOPK_64")), 64u);
  EXPECT_EQ(parse_mtp_target_softmax_topk(raw("topk-100")), std::nullopt);
  EXPECT_EQ(parse_mtp_target_softmax_topk(raw("full")), std::nullopt);
  // Numbers are clamped to 8 through 512, so 3 rises to 8 and 100000 drops to 512. Only text that
  // is no number gives the default 64.
  EXPECT_EQ(parse_residual_window(raw("3")), 8u);
  EXPECT_EQ(parse_residual_window(raw("100000")), 512u);
  EXPECT_EQ(parse_residual_window(raw("x")), 64u);
  EXPECT_EQ(parse_residual_window(raw(" 100 ")), 100u);  // trimmed
  EXPECT_EQ(parse_min_samples(raw("0"), 4), 1u);
  // The space is not trimmed, so the text is invalid and the caller's default 4 is returned, not
  // 5.
  EXPECT_EQ(parse_min_samples(raw(" 5"), 4), 4u);
  EXPECT_EQ(parse_f32_clamped(raw("5"), 0.02f, 0, 1), 1.0f);
  EXPECT_EQ(parse_f32_clamped(raw("-1"), 0.02f, 0, 1), 0.0f);
  // NaN has no order against the bounds, so it cannot be clamped and takes the default.
  EXPECT_EQ(parse_f32_clamped(raw("NaN"), 0.02f, 0, 1), 0.02f);
  // Decimal text beyond the double range reads as a float parse reads it: zero, or infinity
  // (which is not finite and gives the default).
  EXPECT_EQ(parse_f32_clamped(raw("1e-400"), 0.02f, 0, 1), 0.0f);
  EXPECT_EQ(parse_f32_clamped(raw("1e400"), 0.02f, 0, 1), 0.02f);
  EXPECT_EQ(parse_draft_temperature_override(raw("1e-400")), 0.0f);
  EXPECT_EQ(parse_mtp_ngram_stacking_env(raw(" NO ")), MtpNgramStackingEnv::kAllowed);
  // Empty text and an unset variable must stay distinct results here.
  EXPECT_EQ(parse_mtp_ngram_stacking_env(raw("")), MtpNgramStackingEnv::kDisabled);
  EXPECT_EQ(parse_mtp_ngram_stacking_env(std::nullopt), MtpNgramStackingEnv::kUnset);
  EXPECT_EQ(parse_mtp_optimistic_draft_min_confidence_override(false, true), 0.0f);
  EXPECT_EQ(parse_mtp_optimistic_draft_min_confidence_override(true, true), std::nullopt);
  EXPECT_EQ(parse_mtp_optimistic_draft_min_confidence_override(false, false), std::nullopt);
  // The text is trimmed to 0.3 and then raised to the lower bound 0.5. The default 0.8 is used for
  // input that is not finite, as in the next case.
  EXPECT_EQ(parse_gate_bound(raw(" 0.3 "), 0.8f), 0.5f);
  EXPECT_EQ(parse_gate_bound(raw("inf"), 0.8f), 0.8f);
  EXPECT_EQ(parse_adaptive_ngram_saturation_threshold(raw("3")), 2.0f);
  // A temperature that is too high is rejected, not clamped, so 2.5 gives no override.
  EXPECT_EQ(parse_draft_temperature_override(raw("2.5")), std::nullopt);
  EXPECT_EQ(parse_draft_temperature_override(raw("1.5")), 1.5f);
  // The second argument selects the default: 0 when true, 16 when false.
  EXPECT_EQ(parse_mtp_min_remaining_tokens(std::nullopt, true), 0u);
  EXPECT_EQ(parse_mtp_min_remaining_tokens(raw("bad"), false), 16u);
  EXPECT_EQ(parse_mtp_min_remaining_tokens(raw("+9"), false), 9u);
  EXPECT_EQ(parse_mtp_ngram_utility_margin_ratio(raw("20")), 10.0);
  EXPECT_EQ(parse_mtp_ngram_utility_margin_ratio(raw("1e-400")), 0.0);
  EXPECT_EQ(parse_mtp_ngram_utility_margin_ratio(raw("1e400")), 0.02);
}

TEST(SpeculationSwitches, GateBins) {
  // "bad" is dropped, the bound 0.99 is lowered to 0.95 and 0.1 is raised to 0.8. The bins then
  // come out with the highest key first, whatever order the text had.
  GateBins bins = parse_gate_bins(raw("0.5:0.99, bad, 0.9:0.1"), 0.8f, 0.95f);
  EXPECT_EQ(bins, (GateBins{{0.9f, 0.8f}, {0.5f, 0.95f}}));
  GateBins builtin{{0.95f, 0.90f}, {0.90f, 0.88f}, {0.85f, 0.85f}, {0.0f, 0.80f}};
  EXPECT_EQ(parse_gate_bins(std::nullopt, 0.8f, 0.95f), builtin);
  EXPECT_EQ(parse_gate_bins(raw("nothing,here"), 0.8f, 0.95f), builtin);
  // The first entry is dropped for its infinite key and the second for its space, which leaves no
  // bins, so the built-in list is used.
  EXPECT_EQ(parse_gate_bins(raw("inf:0.9,0.2: 0.9"), 0.8f, 0.95f), builtin);  // " 0.9" is not trimmed
  // Keys sort in the total order of floats: +0.0 above -0.0, equal keys in their given order.
  const GateBins zeros = parse_gate_bins(raw("-0:0.81,0:0.82,0.3:0.83,0.3:0.84"), 0.8f, 0.95f);
  ASSERT_EQ(zeros.size(), 4u);
  EXPECT_EQ(zeros[0], (std::pair{0.3f, 0.83f}));
  EXPECT_EQ(zeros[1], (std::pair{0.3f, 0.84f}));
  EXPECT_EQ(zeros[2].second, 0.82f);
  // The two zeros compare equal as floats, so only the sign bit shows which one was sorted first.
  EXPECT_FALSE(std::signbit(zeros[2].first));
  EXPECT_EQ(zeros[3].second, 0.81f);
  EXPECT_TRUE(std::signbit(zeros[3].first));
}

}  // namespace
}  // namespace zo::model
