/*
 * Steers speculative drafting for one request: how many tokens to draft next, how confident a
 * draft must be, and when to stop drafting. Pure rules take their inputs as arguments, and thin
 * wrappers feed them from environment variables and switches. The cost controller is stepped once
 * per cycle and ranks depths by expected tokens per microsecond. The profitability gate instead
 * compares whole rounds with timed direct steps and latches a bypass. Both rely on the caller to
 * run a direct step when a probe is due and to record its time; snapshots copy their state into
 * telemetry.
 */
#include "model/speculation/mtp_controllers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/text.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/speculation/mtp_draft.h"

namespace zo::model {

namespace fp = fastpath;

namespace {

std::optional<std::string> env_raw(std::string_view name) { return base::env_var(name); }
// Keeps an unset variable (nullopt) distinct from one set to empty text, which stays present and
// goes to the parser.
RawEnv view(const std::optional<std::string>& s) { return s ? RawEnv(*s) : std::nullopt; }

float trimmed_f32(RawEnv raw, float dflt, float lo, float hi) {
  if (!raw) return dflt;
  return parse_f32_clamped(base::trim_unicode_white_space(*raw), dflt, lo, hi);
}

// Text that does not parse gives the default, while a number out of range is pulled to the nearer
// bound: for probe_len (default 4, range 1 to 16), 40 becomes 16.
std::uint32_t trimmed_u32(RawEnv raw, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi) {
  if (!raw) return dflt;
  std::optional<std::uint32_t> v = fp::parse_u32_digits(base::trim_unicode_white_space(*raw));
  return v ? std::clamp(*v, lo, hi) : dflt;
}

std::uint32_t cap_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

std::uint32_t round_half_away_u32(double v) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(v > 0.0)) return 0;
  double r = std::round(v);
  // The bound is tested before the cast because converting a double beyond the u32 range is
  // undefined behaviour.
  return r >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(r);
}

}  // namespace

// Unset or unrecognised text means greedy; letter case does not matter.
MtpDraftMode parse_mtp_draft_mode(RawEnv raw) {
  if (!raw) return MtpDraftMode::kGreedy;
  std::string text = base::ascii_lowercase(*raw);
  std::replace(text.begin(), text.end(), '_', '-');
  return text == "stochastic" ? MtpDraftMode::kStochastic : MtpDraftMode::kGreedy;
}

MtpDraftMode mtp_draft_mode_from_env() {
  // Read on the first call and kept for the life of the process, so later changes to the variable
  // have no effect.
  static const MtpDraftMode value = parse_mtp_draft_mode(view(env_raw("ZO_MLX_MTP_DRAFT_MODE")));
  return value;
}

MtpCostDepthConfig parse_mtp_cost_depth_config_raw(RawEnv accept_alpha, RawEnv time_tau_ms, RawEnv hysteresis,
                                                   RawEnv probe_period_cycles, RawEnv probe_len, RawEnv probe_duty,
                                                   RawEnv probe_margin, RawEnv park_margin, RawEnv park_streak,
                                                   RawEnv probe_rounds, bool enabled, float bypass_threshold) {
  MtpCostDepthConfig c;
  c.accept_alpha = trimmed_f32(accept_alpha, 0.05f, 0.001f, 0.5f);
  c.time_tau_ms = trimmed_f32(time_tau_ms, 400.0f, 50.0f, 10000.0f);
  // At least 1, so a rival depth that merely equals the current one cannot displace it.
  c.hysteresis = trimmed_f32(hysteresis, 1.1f, 1.0f, 1.5f);
  c.probe_period_cycles = trimmed_u32(probe_period_cycles, 64, 8, 4096);
  c.probe_len = trimmed_u32(probe_len, 4, 1, 16);
  // A duty of 0 switches staleness probes off, since 0 x total_cycles never exceeds the probe
  // cycles already spent.
  c.probe_duty = trimmed_f32(probe_duty, 0.15f, 0.0f, 0.5f);
  c.probe_margin = trimmed_f32(probe_margin, 1.15f, 1.0f, 2.0f);
  c.park_margin = trimmed_f32(park_margin, 1.0f, 0.8f, 2.0f);
  c.park_streak = trimmed_u32(park_streak, 16, 2, 1024);
  c.probe_rounds = trimmed_u32(probe_rounds, 2, 1, 4);
  c.enabled = enabled;
  // With a bypass threshold of 0 or less the controller stops comparing depths and proposes
  // max_depth each cycle, without parking.
  c.adaptive = bypass_threshold > 0.0f;
  return c;
}

const MtpCostDepthConfig& mtp_cost_depth_config_from_env() {
  static const MtpCostDepthConfig value = parse_mtp_cost_depth_config_raw(
      view(env_raw("ZO_MLX_MTP_COST_ACCEPT_ALPHA")), view(env_raw("ZO_MLX_MTP_COST_TIME_TAU_MS")),
      view(env_raw("ZO_MLX_MTP_COST_HYSTERESIS")), view(env_raw("ZO_MLX_MTP_COST_PROBE_PERIOD_CYCLES")),
      view(env_raw("ZO_MLX_MTP_COST_PROBE_LEN")), view(env_raw("ZO_MLX_MTP_COST_PROBE_DUTY")),
      view(env_raw("ZO_MLX_MTP_COST_PROBE_MARGIN")), view(env_raw("ZO_MLX_MTP_COST_PARK_MARGIN")),
      view(env_raw("ZO_MLX_MTP_COST_PARK_STREAK")), view(env_raw("ZO_MLX_MTP_COST_PROBE_ROUNDS")),
      fp::mtp_cost_model_depth_enabled(), mtp_bypass_threshold());
  return value;
}

MtpCostDepthController MtpCostDepthController::for_request(const MtpCostDepthConfig& config,
                                                           std::size_t runner_depth_limit, bool throughput_mtp,
                                                           std::uint64_t throughput_depth, bool enabled) {
  MtpCostDepthController c;
  // Outside throughput mode the cap is 3; in it, a throughput depth of 5 raises the cap to 5,
  // still subject to the runner's limit and the array size kMtpMaxCostDepth. A runner limit of 0
  // gives max_depth 0, which makes the cycle function hand back the caller's proposal.
  const std::uint64_t cap = throughput_mtp ? std::max<std::uint64_t>(throughput_depth, 3) : 3;
  c.max_depth = static_cast<std::size_t>(
      std::min<std::uint64_t>({cap, static_cast<std::uint64_t>(runner_depth_limit), kMtpMaxCostDepth}));
  // The opening sweep proposes each depth once, so that there are timings to compare before any
  // depth is preferred.
  c.sweep_remaining = c.max_depth;
  c.config = config;
  c.config.enabled = config.enabled && enabled;
  return c;
}

void MtpCostDepthController::snapshot_into(MtpTelemetry& t) const {
  // Parking leaves current_depth at its last value, so the reported depth is forced to 0 here.
  t.cost_depth_current = parked ? 0 : static_cast<std::uint32_t>(current_depth);
  t.cost_park_events = parked ? 1 : 0;
  t.cost_probe_steps = direct_probe_count;
  // Reports the faster of the first two probes. This is not direct_reference_us, the later
  // measurement that the parking test uses.
  t.cost_direct_reference_wall_us = direct_probe_count == 0 ? 0
                                    : direct_probe_count == 1
                                        ? direct_probe_samples[0]
                                        : std::min(direct_probe_samples[0], direct_probe_samples[1]);
  const std::size_t n = std::min(max_depth, kMtpMaxCostDepth);
  t.cost_depth_count = static_cast<std::uint32_t>(n);
  // Cleared first so that depths without an estimate, and entries beyond max_depth, read 0 instead
  // of values from an earlier snapshot.
  t.cost_t_depth_us.fill(0);
  t.cost_p_depth_x1000.fill(0);
  for (std::size_t d = 0; d < n; ++d) {
    if (cycle_us[d]) {
      float v = std::round(*cycle_us[d]);
      // As a float, 4294967295 rounds up to 2^32; smaller floats fit in a u32, so the cast is in
      // range. NaN gives 0.
      t.cost_t_depth_us[d] = !(v > 0.0f) ? 0 : v >= 4294967295.0f ? UINT32_MAX : static_cast<std::uint32_t>(v);
    }
    if (accept[d]) t.cost_p_depth_x1000[d] = round_half_away_u32(std::clamp(*accept[d], 0.0f, 1.0f) * 1000.0);
  }
}

// Unlike trimmed_u32, this passes the text on untrimmed and clamps the default as well.
std::uint32_t env_u32_rule(RawEnv raw, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(*raw) : std::nullopt;
  return std::clamp(v.value_or(dflt), lo, hi);
}

std::uint32_t env_u32(std::string_view name, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi) {
  return env_u32_rule(view(env_raw(name)), dflt, lo, hi);
}

MtpProfitabilityConfig parse_mtp_profitability_config(RawEnv enabled, RawEnv probe_rounds, RawEnv probe_spacing,
                                                      RawEnv warmup_rounds, RawEnv min_rounds, RawEnv decline_ratio) {
  MtpProfitabilityConfig c;
  // The gate is on when the variable is unset.
  c.enabled = enabled ? fp::parse_bool_value(*enabled) : true;
  c.probe_rounds = env_u32_rule(probe_rounds, 2, 1, 4);
  c.probe_spacing = env_u32_rule(probe_spacing, 4, 1, 64);
  c.warmup_rounds = env_u32_rule(warmup_rounds, 4, 0, 64);
  c.min_rounds = env_u32_rule(min_rounds, 8, 1, 256);
  std::optional<double> r = decline_ratio ? base::parse_double(*decline_ratio) : std::nullopt;
  // Unparsable, infinite or NaN input becomes 1.0, the break-even point; a larger ratio demands a
  // real gain before drafting is kept.
  c.decline_ratio = std::clamp(r && std::isfinite(*r) ? *r : 1.0, 0.5, 2.0);
  return c;
}

const MtpProfitabilityConfig& mtp_profitability_config_from_env() {
  static const MtpProfitabilityConfig value = [] {
    // The counts passed as nullopt take their defaults here and are then overwritten below, under
    // the same ranges.
    MtpProfitabilityConfig c = parse_mtp_profitability_config(view(env_raw("ZO_MLX_MTP_PROFITABILITY_GATE")),
                                                              std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                              view(env_raw("ZO_MLX_MTP_PROFITABILITY_DECLINE_RATIO")));
    c.probe_rounds = env_u32("ZO_MLX_MTP_PROFITABILITY_PROBE_ROUNDS", 2, 1, 4);
    c.probe_spacing = env_u32("ZO_MLX_MTP_PROFITABILITY_PROBE_SPACING", 4, 1, 64);
    c.warmup_rounds = env_u32("ZO_MLX_MTP_PROFITABILITY_WARMUP_ROUNDS", 4, 0, 64);
    c.min_rounds = env_u32("ZO_MLX_MTP_PROFITABILITY_MIN_ROUNDS", 8, 1, 256);
    return c;
  }();
  return value;
}

// Smallest output budget with which a request can still reach its first decision. With the
// defaults, 2 rows per round and a minimum remainder of 1: probes need round 5, warm-up plus
// minimum needs round 12, so 2 x 11 + 2 + 1 = 25 tokens.
std::uint64_t MtpProfitabilityState::arming_budget(const MtpProfitabilityConfig& c, std::uint32_t min_remaining,
                                                   std::uint32_t round_rows) {
  // J x (max(warm-up + minimum, (probes - 1) x spacing + 1) - 1) + 2 + max(min remaining, 1), each
  // step saturating at the u32 maximum.
  const auto sat = [](std::uint64_t v) {
    // Saturating each step also keeps the u64 arithmetic exact, because the product of two u32
    // values fits in a u64.
    return std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max());
  };
  const std::uint64_t probes =
      sat(sat(std::uint64_t{c.probe_rounds > 0 ? c.probe_rounds - 1 : 0} * c.probe_spacing) + 1);
  // A decision waits for both the measured rounds and the last probe, so the later of the two sets
  // the round count.
  const std::uint64_t decide = std::max<std::uint64_t>(sat(std::uint64_t{c.warmup_rounds} + c.min_rounds), probes);
  const std::uint64_t q = decide == 0 ? 0 : decide - 1;
  return sat(sat(sat(std::uint64_t{round_rows} * q) + 2) + std::max<std::uint32_t>(min_remaining, 1));
}

// An unarmed state refuses both probes and round accounting, so this one flag disables the whole
// gate. Arming requires the cost depth controller to be off, which keeps the two from judging the
// same request. A depth limit of 1 qualifies by itself; deeper limits need throughput
// profitability.
MtpProfitabilityState MtpProfitabilityState::for_request(const MtpProfitabilityConfig& config,
                                                         const MtpProfitabilityArming& a) {
  MtpProfitabilityState s;
  s.config = config;
  // Under throughput profitability the runner's request setup arms the gate only up to the
  // deepest throughput depth it verifies (3, or the Qwen hybrid families' throughput depth above
  // 3), and a decision round there may verify J rows rather than 2; the gate takes both from that
  // setup so that an armed request always has the budget to reach its first decision.
  s.armed = config.enabled && a.bypass_threshold > 0.0f && !a.cost_depth_enabled && !a.optimistic &&
            (a.runner_depth_limit == 1 || (a.throughput_profitability && a.runner_depth_limit != 0 &&
                                           a.runner_depth_limit <= a.throughput_depth_bound)) &&
            a.mtp_eligible &&
            a.max_output_tokens >=
                arming_budget(config, a.min_remaining_tokens, a.throughput_profitability ? a.round_rows : 2);
  return s;
}

std::uint32_t MtpProfitabilityState::direct_reference_us() const {
  // Bounded by the samples taken, the configured rounds and the array, so unset slots never enter
  // the median.
  std::size_t n = std::min<std::size_t>({config.probe_rounds, probe_count, probe_us.size()});
  if (n == 0) return 0;
  // At most four samples: an insertion sort (std::sort's generic path trips GCC's array-bounds
  // check on so small an array).
  std::array<std::uint32_t, 4> sorted = probe_us;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && sorted[j] < sorted[j - 1]; --j) std::swap(sorted[j], sorted[j - 1]);
  }
  // The lower median: samples 900 and 700 give 700, and four samples give the second smallest. One
  // slow direct step therefore cannot make drafting look better than it is, unless it is the sole
  // sample.
  return sorted[(n - 1) / 2];
}

MtpProfitabilitySnapshot MtpProfitabilityState::snapshot() const {
  MtpProfitabilitySnapshot s;
  s.probe_steps = probe_count;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(probe_count, probe_us.size()); ++i) sum += probe_us[i];
  s.probe_wall_us = cap_u32(sum);
  const std::uint32_t reference = direct_reference_us();
  s.direct_reference_wall_us = reference;
  s.mtp_rounds_seen = rounds_seen;
  // While warm-up is still running this shows the rounds done so far.
  s.mtp_warmup_rounds = std::min(config.warmup_rounds, rounds_seen);
  s.mtp_rounds = mtp_rounds;
  s.mtp_round_wall_us = cap_u32(mtp_round_wall_us);
  s.mtp_emitted_tokens = cap_u32(mtp_emitted_tokens);
  // The time direct decoding would have needed for the same tokens. A reference of 700 us and 30
  // tokens give 21000 us; if the rounds took 15000 us, the speedup is reported as 1400.
  const double baseline = static_cast<double>(reference) * static_cast<double>(mtp_emitted_tokens);
  s.baseline_equivalent_wall_us = baseline >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(baseline);
  s.estimated_speedup_x1000 =
      mtp_round_wall_us == 0 ? 0 : round_half_away_u32(baseline / static_cast<double>(mtp_round_wall_us) * 1000.0);
  s.armed = armed;
  s.bypassed = bypassed;
  return s;
}

// Goes through snapshot() so that the telemetry carries the same saturated and derived values as
// that struct.
void MtpProfitabilityState::snapshot_into(MtpTelemetry& t) const {
  MtpProfitabilitySnapshot s = snapshot();
  t.profitability_eligible_requests = s.armed ? 1 : 0;
  t.profitability_probe_steps = s.probe_steps;
  t.profitability_probe_wall_us = s.probe_wall_us;
  t.profitability_direct_reference_wall_us = s.direct_reference_wall_us;
  t.profitability_mtp_rounds_seen = s.mtp_rounds_seen;
  t.profitability_mtp_warmup_rounds = s.mtp_warmup_rounds;
  t.profitability_mtp_rounds = s.mtp_rounds;
  t.profitability_mtp_round_wall_us = s.mtp_round_wall_us;
  t.profitability_mtp_emitted_tokens = s.mtp_emitted_tokens;
  t.profitability_baseline_equivalent_wall_us = s.baseline_equivalent_wall_us;
  t.profitability_estimated_speedup_x1000 = s.estimated_speedup_x1000;
  t.profitability_bypass_events = s.bypassed ? 1 : 0;
}

// The first match wins: a forced value, then an explicit environment value, then the profile. The
// source is returned with the value, so a caller can tell a fixed 0.9 from an adaptive threshold
// that happens to equal it.
MtpGate resolve_mtp_gate(std::optional<float> adaptive, bool forced, bool model_zero_gate, float temperature,
                         float forced_value, std::optional<float> explicit_min_confidence, SpeculationProfile profile,
                         bool adaptive_gate_enabled) {
  if (forced) return {MtpGateSource::kOptimisticForced, forced_value};
  if (explicit_min_confidence) return {MtpGateSource::kEnvExplicit, *explicit_min_confidence};
  const MtpGate fallback =
      model_zero_gate ? MtpGate{MtpGateSource::kModelZeroGate, 0.0f} : MtpGate{MtpGateSource::kBuiltIn, 0.9f};
  switch (profile) {
    case SpeculationProfile::kCoding: return {MtpGateSource::kProfileFixed, 0.85f};
    case SpeculationProfile::kAgentic: return {MtpGateSource::kProfileFixed, 0.8f};
    case SpeculationProfile::kAuto:
      // At temperature 0.5 or more the auto profile ignores the adaptive threshold. Cooler
      // requests, and those with a non-finite temperature, fall through to the chatbot rule.
      if (std::isfinite(temperature) && temperature >= 0.5f) return fallback;
      [[fallthrough]];
    case SpeculationProfile::kChatbot:
      if (adaptive && adaptive_gate_enabled) return {MtpGateSource::kAdaptive, *adaptive};
      return fallback;
  }
  return fallback;
}

MtpGate resolve_mtp_gate_from_env(std::optional<float> adaptive, bool forced, bool model_zero_gate, float temperature,
                                  float forced_value) {
  return resolve_mtp_gate(adaptive, forced, model_zero_gate, temperature, forced_value,
                          mtp_draft_min_confidence_explicit(), effective_speculation_profile(),
                          adaptive_gate_enabled_from_env());
}

MtpAdaptiveGateState MtpAdaptiveGateState::for_request(SpeculationProfile profile, bool adaptive_gate_enabled,
                                                       float temperature, float gate_min, float gate_max) {
  MtpAdaptiveGateState s;
  const bool hot = std::isfinite(temperature) && temperature >= 0.5f;
  // Adaptation starts active for cool requests under the auto profile; other requests keep the
  // member defaults.
  if (profile == SpeculationProfile::kAuto && adaptive_gate_enabled && !hot) {
    s.mode = 0;
    // The start value is 0.9 fitted to the limits, with the upper limit applied last: limits 0.7
    // and 0.85 give 0.85.
    s.threshold = std::min(std::max(gate_min, 0.9f), gate_max);
  }
  return s;
}

std::optional<float> MtpAdaptiveGateState::adaptive_threshold() const {
  // Mode 2 turns adaptation off for good, because update_mtp_adaptive_gate returns early on it.
  // Mode 1 pauses updates but still exposes the last threshold.
  if (mode == 2) return std::nullopt;
  return threshold;
}

// ---- Cost-based depth controller ----------------------------------------------------------------

namespace {

std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// The acceptance estimate of depth j (1-based), or that of the nearest lower depth with one.
std::optional<float> accept_or_lower(const MtpCostDepthController& c, std::size_t j) {
  // A position behind a rejected token is not tested, so deep positions can lack samples.
  // Borrowing from a shallower one still gives them a score.
  for (std::size_t k = j; k >= 1; --k) {
    if (c.accept[k - 1]) return c.accept[k - 1];
  }
  return std::nullopt;
}

// Smoothed cycle time of depth d, measured or interpolated from the measured depths.
std::optional<float> cycle_time(const MtpCostDepthController& c, std::size_t d) {
  // Requires d from 1 to kMtpMaxCostDepth; a measured value is used without interpolation.
  if (c.cycle_us[d - 1]) {
    const float t = *c.cycle_us[d - 1];
    return t > 0.0f ? std::optional<float>(t) : std::nullopt;
  }
  std::array<std::size_t, kMtpMaxCostDepth> measured{};
  std::size_t m = 0;
  for (std::size_t k = 1; k <= c.max_depth; ++k) {
    if (c.cycle_us[k - 1]) measured[m++] = k;
  }
  if (m == 0) return std::nullopt;
  auto dist = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
  std::size_t anchor = measured[0];
  for (std::size_t i = 1; i < m; ++i) {
    // The strict comparison resolves a tie to the shallower depth, since measured is in ascending
    // order.
    if (dist(measured[i], d) < dist(anchor, d)) anchor = measured[i];
  }
  // With a single measured depth the slope stays 0 and other depths are assumed to cost the same.
  float slope = 0.0f;
  if (m > 1) {
    std::size_t best = 0, best_dist = SIZE_MAX;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const std::size_t lo = measured[i], hi = measured[i + 1];
      // Distance 0 marks a pair of neighbouring measured depths that encloses d; failing that, the
      // nearest pair is extrapolated.
      const std::size_t span_dist = d >= lo && d <= hi ? 0 : std::min(dist(d, lo), dist(d, hi));
      if (span_dist < best_dist) best = i, best_dist = span_dist;
    }
    const std::size_t lo = measured[best], hi = measured[best + 1];
    // With 10000 us at depth 1 and 16000 us at depth 3 the slope is 3000 us per depth, so depth 2
    // is put at 13000 us.
    slope = (*c.cycle_us[hi - 1] - *c.cycle_us[lo - 1]) / static_cast<float>(hi - lo);
  }
  const float t = *c.cycle_us[anchor - 1] + slope * (static_cast<float>(d) - static_cast<float>(anchor));
  // A falling slope could extrapolate to zero or below; the floor of 1 us keeps the division in
  // score() valid.
  return std::max(t, 1.0f);
}

void update_accept(MtpCostDepthController& c, std::size_t i, float x) {
  float v = x;
  if (c.accept[i]) {
    const std::uint16_t k = c.accept_samples[i];
    // The first four samples form a plain mean, so outcomes 1, 0, 1 give 1, 0.5, 0.667. From the
    // fifth on, accept_alpha weights the new sample, which lets old behaviour fade.
    v = k < 4 ? (*c.accept[i] * k + x) / static_cast<float>(k + 1)
              : c.config.accept_alpha * x + (1.0f - c.config.accept_alpha) * *c.accept[i];
  }
  c.accept[i] = std::clamp(v, 0.0f, 1.0f);
  // Stops at the maximum: wrapping to 0 would send the estimate back to the plain-mean branch and
  // discard its history.
  if (c.accept_samples[i] != UINT16_MAX) ++c.accept_samples[i];
}

}  // namespace

std::optional<float> MtpCostDepthController::score(std::size_t d) const {
  if (d == 0 || d > max_depth || d > kMtpMaxCostDepth || !accept[0]) return std::nullopt;
  float expected = 1.0f, run = 1.0f;
  for (std::size_t j = 1; j <= d; ++j) {
    run *= accept_or_lower(*this, j).value_or(0.0f);
    expected += run;
  }
  std::optional<float> t = cycle_time(*this, d);
  if (!t) return std::nullopt;
  return expected / *t;
}

std::size_t MtpCostDepthController::best_with_hysteresis() const {
  std::size_t best = 0;
  float best_score = 0.0f;
  for (std::size_t d = 1; d <= max_depth; ++d) {
    std::optional<float> s = score(d);
    if (s && (best == 0 || *s > best_score)) best = d, best_score = *s;
  }
  // Nothing can be scored yet, so the current depth is kept, brought into range.
  if (best == 0)
    return current_depth == 0 ? 1 : std::clamp<std::size_t>(current_depth, 1, std::max<std::size_t>(max_depth, 1));
  if (best != current_depth && current_depth >= 1 && current_depth <= max_depth) {
    std::optional<float> cur = score(current_depth);
    // With hysteresis 1.1 and a current score of 1.00, a rival at 1.08 is refused and one at 1.12
    // is taken. This stops timing noise from flipping the depth each cycle. A current depth
    // without a score gives no protection.
    if (cur && !(best_score > *cur * config.hysteresis)) return current_depth;
  }
  return best;
}

std::size_t MtpCostDepthController::staleness_probe_target(std::size_t c) const {
  if (std::optional<float> s = score(c)) {
    std::size_t best = 0;
    float best_score = 0.0f;
    for (std::size_t d = 1; d <= max_depth; ++d) {
      if (d == c) continue;
      std::optional<float> sd = score(d);
      if (sd && *sd * config.probe_margin >= *s && (best == 0 || *sd > best_score)) best = d, best_score = *sd;
    }
    if (best != 0) return best;
  }
  if (max_depth == 1) return 1;
  std::size_t stalest = 1;
  std::uint32_t most = 0;
  for (std::size_t d = 1; d <= max_depth; ++d) {
    // A depth with no timing ranks as the stalest possible.
    const std::uint32_t v = cycle_us[d - 1] ? staleness[d - 1] : UINT32_MAX;
    if (d == 1 || v > most) stalest = d, most = v;
  }
  return stalest;
}

// Direct probes wait for the sweep to finish. The first probe_rounds come early; one more is due
// after more than 31 cycles, because the parking reference is taken from probes made that late.
// Once it is set, no further probe falls due.
bool MtpCostDepthController::direct_probe_due() const {
  return config.enabled && max_depth > 0 && config.adaptive && !parked && sweep_remaining == 0 &&
         (direct_probe_count < config.probe_rounds || (!direct_reference_us && total_cycles > 31));
}

void MtpCostDepthController::record_direct_probe(std::uint32_t measured) {
  // A zero would later be a divisor in the parking test.
  const std::uint32_t us = std::max<std::uint32_t>(measured, 1);
  // Early probes count toward probe_rounds but are kept out of the parking reference.
  if (direct_probe_count >= config.probe_rounds && total_cycles > 31) {
    direct_reference_us = direct_reference_us ? std::min(*direct_reference_us, us) : us;
  }
  if (direct_probe_count < 2) direct_probe_samples[direct_probe_count] = us;
  direct_probe_count = saturating_inc(direct_probe_count);
  // The direct step falls between two cycle timestamps, so the next interval would charge its time
  // to a draft depth.
  skip_next_timing = true;
}

std::size_t mtp_cost_depth_cycle_depth(MtpCostDepthController& c, std::size_t proposed, std::size_t drafted,
                                       std::size_t accepted, bool pure_mtp, bool timing_comparable,
                                       bool fixed_depth_set) {
  return mtp_cost_depth_cycle_depth_at(c, proposed, drafted, accepted, pure_mtp, timing_comparable, fixed_depth_set,
                                       std::chrono::steady_clock::now());
}

std::size_t mtp_cost_depth_cycle_depth_at(MtpCostDepthController& c, std::size_t proposed, std::size_t drafted,
                                          std::size_t accepted, bool pure_mtp, bool timing_comparable,
                                          bool fixed_depth_set, std::chrono::steady_clock::time_point now) {
  // Control by fixed depth, or a disabled controller, leaves the state untouched.
  if (fixed_depth_set || !c.config.enabled || c.max_depth == 0) return proposed;
  // A draft of another length than the one chosen says nothing reliable about current_depth, so
  // its timing and its parking check are skipped.
  const bool changed = c.sweep_remaining == 0 && drafted != c.current_depth;
  const bool discard_timing = !timing_comparable || c.skip_next_timing;
  // Must be worked out before skip_next_timing is cleared further down. Cycles that fail this test
  // leave the parking streak as it is.
  const bool park_check = timing_comparable && !c.skip_next_timing && !changed && c.probe_cycles_left == 0;
  std::size_t result = 0;
  if (c.parked) {
    result = 0;
  } else if (!c.config.adaptive) {
    result = c.max_depth;
    c.current_depth = result;
  } else {
    if (park_check) {
      // Without a complete sweep and a reference there is nothing to compare, so the streak starts
      // again.
      if (c.sweep_remaining > 0 || !c.direct_reference_us) {
        c.park_streak_count = 0;
      } else {
        std::optional<float> best;
        for (std::size_t d = 1; d <= c.max_depth; ++d) {
          std::optional<float> s = c.score(d);
          if (s && (!best || *s > *best)) best = s;
        }
        if (!best) {
          c.park_streak_count = 0;
        } else if (*best < c.config.park_margin / static_cast<float>(*c.direct_reference_us)) {
          // Direct decoding yields one token per reference time. With a reference of 10000 us and
          // margin 1.0 the bar is 0.0001 tokens per us; a best score of 2.2 / 25000 = 0.000088
          // falls below it and extends the streak.
          c.park_streak_count = saturating_inc(c.park_streak_count);
        } else {
          c.park_streak_count = 0;
        }
        // Parking takes effect in this same call: the block below is skipped and the result stays
        // 0.
        if (c.park_streak_count >= c.config.park_streak) c.parked = true;
      }
    }
    if (!c.parked) {
      if (c.sweep_remaining > 0) {
        // Runs from deepest to shallowest: a max_depth of 3 gives 3, 2, 1.
        result = std::min(c.max_depth, c.sweep_remaining);
        --c.sweep_remaining;
      } else if (c.probe_cycles_left > 0) {
        c.probe_cycles = saturating_inc(c.probe_cycles);
        --c.probe_cycles_left;
        // With probe_len 4 the cycle that starts the probe and the next three propose the target;
        // the fourth goes back to the best depth. The target is thus drafted four times.
        result = c.probe_cycles_left == 0 ? c.best_with_hysteresis() : c.probe_target;
      } else {
        result = c.best_with_hysteresis();
        // Both the period and the duty must allow a probe. After 64 cycles at duty 0.15 the
        // allowance is 9.6, so 8 earlier probe cycles permit another probe and 12 do not.
        if (c.cycles_since_probe >= c.config.probe_period_cycles &&
            c.config.probe_duty * static_cast<float>(c.total_cycles) > static_cast<float>(c.probe_cycles)) {
          result = c.staleness_probe_target(result);
          c.probe_target = result;
          c.probe_cycles_left = std::max<std::uint32_t>(c.config.probe_len, 1);
          c.cycles_since_probe = 0;
        }
      }
      // Set for sweep and probe depths too, because the next call compares the drafted length with
      // it. On leaving a probe, hysteresis therefore measures rivals against the probed depth.
      c.current_depth = result;
    }
  }
  c.skip_next_timing = false;
  // Ages all depths before the timing below resets the measured one to 0.
  for (std::size_t d = 0; d < c.max_depth; ++d) c.staleness[d] = saturating_inc(c.staleness[d]);
  c.total_cycles = saturating_inc(c.total_cycles);
  c.cycles_since_probe = saturating_inc(c.cycles_since_probe);

  // The interval between two calls covers a whole cycle; the first call has no start point and
  // records no timing.
  if (c.last_instant) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *c.last_instant).count();
    const std::uint32_t dt = us <= 0 ? 1 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
    if (drafted > 0 && drafted <= c.max_depth && !discard_timing && !changed) {
      std::optional<float>& slot = c.cycle_us[drafted - 1];
      const float sample = static_cast<float>(dt);
      if (!slot) {
        slot = sample;
      } else {
        // The weight grows with the duration of the sample, so smoothing spans a stretch of time
        // and not a number of cycles: 40 ms against a 400 ms constant weighs about 0.095.
        float w = 1.0f - std::exp(-sample / (std::max(c.config.time_tau_ms, 1.0f) * 1000.0f));
        // Limits a stall. With an estimate of 100 ms, a 400 ms sample would weigh 0.63; held to
        // 0.25, it moves the estimate to 175 ms.
        if (sample > 2.0f * *slot) w = std::min(w, 0.25f);
        w = std::clamp(w, 0.0f, 1.0f);
        slot = w * sample + (1.0f - w) * *slot;
      }
      c.staleness[drafted - 1] = 0;
    }
  }
  // Advanced even when the timing was discarded, so that the discarded span does not leak into the
  // next interval.
  c.last_instant = now;

  // The depth returned was chosen above, so these acceptance results first count in the next call.
  if (pure_mtp) {
    const std::size_t n = std::min(c.max_depth, drafted);
    for (std::size_t i = 0; i < n; ++i) {
      if (i < accepted) {
        update_accept(c, i, 1.0f);
      } else {
        update_accept(c, i, 0.0f);
        // Positions after the first rejection were not tested. With 3 drafted and 1 accepted,
        // position 1 records a success, position 2 a failure and position 3 nothing.
        break;
      }
    }
  }
  return result;
}

// ---- Adaptive draft depth -----------------------------------------------------------------------

MtpAdaptiveDepthInputs mtp_adaptive_depth_inputs(std::size_t current, std::size_t max_depth, std::size_t drafted,
                                                 std::size_t accepted, std::uint32_t miss_streak) {
  // The conservative statistics and the early-phase flag, which mtp_next_adaptive_depth also
  // reads, keep their defaults here.
  MtpAdaptiveDepthInputs in;
  in.current = current;
  in.max_depth = max_depth;
  in.drafted = drafted;
  in.accepted = accepted;
  in.miss_streak = miss_streak;
  in.miss_backoff = fastpath::mtp_depth3_miss_backoff_enabled();
  in.depth3_hysteresis = fastpath::mtp_depth3_hysteresis_enabled();
  in.fixed_depth = fastpath::mtp_fixed_draft_depth();
  in.conservative_switch = fastpath::mtp_conservative_depth_enabled();
  in.cap3 = fastpath::qwen_linear_throughput_mtp_enabled()
                ? std::max<std::uint64_t>(fastpath::qwen_linear_throughput_mtp_depth(), 3)
                : 3;
  return in;
}

// Chooses the next depth from the last draft's outcome. A fixed depth wins, then the miss-backoff
// rules for limits from 3 to cap3, then the general rule of growing by one after full acceptance
// and shrinking after a miss.
MtpAdaptiveDepth mtp_next_adaptive_depth(const MtpAdaptiveDepthInputs& in) {
  MtpAdaptiveDepth out;
  const std::size_t max_depth = in.max_depth;
  const std::uint64_t cap3 = in.cap3;
  if (in.conservative_switch && in.conservative_stats && !in.fixed_depth) {
    const MtpConservativeStats& s = *in.conservative_stats;
    const std::uint64_t d1 = s.drafted1, a1 = s.accepted1, d2 = s.drafted2, a2 = s.accepted2;
    // With at least 32 samples each, this asks whether a2/d2 is below one half and a1/d1 below
    // three quarters, in integers to avoid rounding. For example 15 of 32 and 28 of 40 pass: 32 >
    // 30 and 120 > 112.
    if (d1 >= 32 && d2 >= 32 && d2 > 2 * a2 && 3 * d1 > 4 * a1 && max_depth > 2 && max_depth <= cap3) {
      out.conservative_decision = in.miss_backoff;
    }
  }
  if (max_depth == 0) return out;
  if (in.fixed_depth) {
    out.depth = static_cast<std::size_t>(std::min<std::uint64_t>(max_depth, *in.fixed_depth));
    return out;
  }
  const std::size_t capped = static_cast<std::size_t>(std::min<std::uint64_t>(max_depth, cap3));
  if (max_depth >= 3 && in.miss_backoff && max_depth <= cap3) {
    if (out.conservative_decision) {
      // The conservative path starts at 1 and climbs one step at a time, instead of starting at
      // the cap.
      const std::size_t base = in.current == 0 ? 1 : std::min(in.current, max_depth);
      if (in.drafted == 0) {
        out.depth = base;
      } else if (in.accepted < in.drafted) {
        // Falls straight to the accepted length, but not below 1: 3 drafted with 1 accepted gives
        // 1.
        out.depth = std::min(std::max<std::size_t>(in.accepted, 1), max_depth);
      } else {
        // Full acceptance of a draft shorter than the current depth is no evidence for going
        // deeper, so the depth holds.
        out.depth = in.drafted < base ? base : std::min(max_depth, base + 1);
      }
    } else if (in.drafted > 0) {
      // A complete miss costs one step and any accepted token restores the full depth: at a limit
      // of 3, none accepted gives 2 and one accepted gives 3.
      out.depth = capped - (in.accepted == 0 ? 1 : 0);
    } else {
      out.depth = in.current == 0 ? capped : std::clamp<std::size_t>(in.current, 1, max_depth);
    }
    return out;
  }
  const std::size_t base = in.current == 0 ? max_depth : std::min(in.current, max_depth);
  if (in.drafted == 0) {
    out.depth = base;
  } else if (in.accepted >= in.drafted) {
    out.depth = std::min(max_depth, base + 1);
  } else if (max_depth >= 3 && in.depth3_hysteresis && in.accepted + 1 == capped && base == capped &&
             in.drafted == capped) {
    // Losing just the last token of a full-depth draft keeps the depth: at a cap of 3, 3 drafted
    // and 2 accepted stays at 3, where the last rule would give 2.
    out.depth = capped;
  } else if (in.early_phase && 2 * in.accepted <= in.drafted) {
    // Tested before the complete-miss rule, so a poor start stops drafting at once without
    // stepping through the miss streak.
    out.depth = 0;
  } else if (in.accepted == 0) {
    // Successive complete misses step down through 2 and 1 to 0; a max_depth of 1 limits the first
    // step to 1.
    out.depth = in.miss_streak == 0 ? std::min<std::size_t>(max_depth, 2) : in.miss_streak == 1 ? 1 : 0;
  } else {
    // The accepted length becomes the next depth, with a floor of 2 where max_depth allows: 4
    // drafted and 1 accepted gives 2.
    out.depth = std::clamp(in.accepted, std::min<std::size_t>(max_depth, 2), max_depth);
  }
  return out;
}

// ---- Per-request depth limit -----------------------------------------------------------------------

std::size_t mtp_request_depth_limit(const MtpDepthLimitInputs& in) {
  const std::uint64_t d = in.head_depth;
  // A fixed depth overrides the family rules but cannot exceed what the head can draft.
  if (in.fixed_depth) return static_cast<std::size_t>(std::min<std::uint64_t>(d, *in.fixed_depth));
  const std::uint64_t g = in.throughput_depth;
  const std::uint64_t e = in.throughput ? std::max<std::uint64_t>(g, 3) : 3;
  // Comes before the family limits on purpose of precedence: a head depth of 3 with miss backoff
  // is returned whole even for a single-token family.
  if (d >= 3 && d <= e && (in.miss_backoff || in.throughput)) return in.head_depth;
  if (in.single_token_family) return std::min<std::size_t>(in.head_depth, 1);
  if (in.throughput_depth_family) {
    // Outside throughput mode this family drafts at most 2.
    return static_cast<std::size_t>(std::min<std::uint64_t>(d, in.throughput ? g : 2));
  }
  return in.head_depth;
}

std::size_t mtp_request_depth_limit_from_env(std::size_t head_depth, bool single_token_family,
                                             bool throughput_depth_family) {
  MtpDepthLimitInputs in;
  in.head_depth = head_depth;
  in.single_token_family = single_token_family;
  in.throughput_depth_family = throughput_depth_family;
  in.fixed_depth = fastpath::mtp_fixed_draft_depth();
  in.throughput = fastpath::qwen_linear_throughput_mtp_enabled();
  in.throughput_depth = fastpath::qwen_linear_throughput_mtp_depth();
  in.miss_backoff = fastpath::mtp_depth3_miss_backoff_env();
  return mtp_request_depth_limit(in);
}

// ---- Profitability gate: probes and round accounting ---------------------------------------------

bool MtpProfitabilityState::direct_probe_due() const {
  // The first probe is due at once and probe k+1 after k x probe_spacing rounds, warm-up included:
  // with the defaults, at 0 and 4 rounds. Spreading them samples different stages of the request.
  return armed && !bypassed && probe_count < config.probe_rounds && probe_count < probe_us.size() &&
         (probe_count == 0 || std::uint64_t{rounds_seen} >= std::uint64_t{config.probe_spacing} * probe_count);
}

void MtpProfitabilityState::record_direct_probe(std::uint32_t us) {
  if (probe_count >= probe_us.size()) return;
  // A reference of 0 would make the speedup 0 and force a bypass.
  probe_us[probe_count] = std::max<std::uint32_t>(us, 1);
  ++probe_count;
}

// Returns true for the one round that triggers the bypass; later calls return false because the
// state is latched.
bool MtpProfitabilityState::account_round(std::uint32_t wall_us, std::uint32_t emitted) {
  if (!armed || bypassed || emitted == 0) return false;
  rounds_seen = saturating_inc(rounds_seen);
  // Warm-up rounds advance the probe schedule through rounds_seen but stay out of the time and
  // token sums.
  if (rounds_seen <= config.warmup_rounds) return false;
  mtp_rounds = saturating_inc(mtp_rounds);
  // The sums saturate like every other counter of the gate.
  const auto add_sat = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  mtp_round_wall_us = add_sat(mtp_round_wall_us, std::max<std::uint32_t>(wall_us, 1));
  mtp_emitted_tokens = add_sat(mtp_emitted_tokens, emitted);
  // No verdict before all probes and min_rounds are in; a configuration without probes has no
  // reference and never declines.
  if (probe_count < config.probe_rounds || mtp_rounds < config.min_rounds || config.probe_rounds == 0) return false;
  const double reference = direct_reference_us();
  const double speedup = reference * static_cast<double>(mtp_emitted_tokens) /
                         static_cast<double>(std::max<std::uint64_t>(mtp_round_wall_us, 1));
  // With a reference of 700 us, 24 tokens in 18000 us give 16800 / 18000 = 0.93, a decline at
  // ratio 1.0. Exact break-even also declines.
  if (speedup <= config.decline_ratio) {
    bypassed = true;
    return true;
  }
  return false;
}

// ---- Adaptive draft-confidence gate -------------------------------------------------------------

MtpAdaptiveGateSettings MtpAdaptiveGateSettings::from_env() {
  MtpAdaptiveGateSettings s;
  // The qualified name is needed: inside this member function a bare gate_min would find the data
  // member.
  s.gate_min = zo::model::gate_min();
  s.gate_max = zo::model::gate_max();
  s.residual = residual_enabled_from_env();
  s.window = residual_window_from_env();
  s.bins = bins_from_env();
  return s;
}

void update_mtp_adaptive_gate(MtpAdaptiveGateState& g, const MtpAdaptiveGateUpdate& u,
                              const MtpAdaptiveGateSettings& s) {
  if (g.mode == 2) return;
  // Cycles that do not draft under this gate pause it, leaving the averages and threshold as they
  // were.
  if (u.draft_depth == 0 || u.mtp_off || u.auto_optimistic) {
    g.mode = 1;
    return;
  }
  g.mode = 0;
  float c = 0.0f;
  // A cycle that drafted nothing counts as zero confidence and pulls the average down.
  if (u.drafted == 0) {
    c = 0.0f;
  } else if (u.log_probs.empty()) {
    // Without log probabilities a neutral 0.9 is assumed.
    c = 0.9f;
  } else {
    const std::size_t n = std::min(u.drafted, u.log_probs.size());
    double sum = 0.0;
    // Averages probabilities, not their logarithms; rounding can lift one slightly above 1, hence
    // the cap.
    for (std::size_t i = 0; i < n; ++i) sum += std::min(std::exp(u.log_probs[i]), 1.0f);
    c = static_cast<float>(sum / static_cast<double>(n));
  }
  c = std::clamp(c, 0.0f, 1.0f);
  const float drafted = static_cast<float>(u.drafted);
  // The first sample seeds the average, avoiding a slow climb from zero. After that, an average of
  // 0.90 and a sample of 0.50 give 0.88.
  g.confidence_ewma = g.confidence_samples == 0 ? c : 0.95f * g.confidence_ewma + 0.05f * c;
  g.drafted_ewma = g.drafted_samples == 0 ? drafted : 0.95f * g.drafted_ewma + 0.05f * drafted;
  g.confidence_samples = saturating_inc(g.confidence_samples);
  g.drafted_samples = saturating_inc(g.drafted_samples);
  float bin = s.gate_min;
  for (const auto& [key, threshold] : s.bins) {
    // The first key not above the average wins, so the bins must be ordered from highest key to
    // lowest. With keys 0.8 and 0.5, an average of 0.6 takes the second; when none fits, gate_min
    // stays.
    if (key <= g.confidence_ewma) {
      bin = std::clamp(threshold, s.gate_min, s.gate_max);
      break;
    }
  }
  float next = bin;
  if (s.residual) {
    g.residual_counter = saturating_inc(g.residual_counter);
    const std::uint32_t window = std::max<std::uint32_t>(s.window, 1);
    // A correction needs enough acceptance samples and a full window of updates since the last
    // one.
    if (u.mtp_only_samples >= window && g.residual_counter >= s.window) {
      g.residual_counter = 0;
      const float acc = std::clamp(u.mtp_only_acceptance, 0.0f, 1.0f);
      // Share of the allowed depth that drafts fill on average; draft_depth is nonzero here
      // because of the early return above.
      const float fill = std::clamp(g.drafted_ewma / static_cast<float>(u.draft_depth), 0.0f, 1.0f);
      // Drafts that are nearly all accepted yet stay short suggest a gate that is too strict.
      // Acceptance 0.98 with fill 0.45 lowers a bin of 0.80 to 0.78, while 0.96 with the same fill
      // changes nothing.
      const bool lower = (acc >= 0.97f && fill < 0.5f) || (acc >= 0.95f && fill < 0.4f);
      next = std::clamp(lower ? bin - 0.02f : bin, s.gate_min, s.gate_max);
    }
  }
  // Rebuilt from the bin on each active update, so a lowering does not accumulate and lasts until
  // the next one.
  g.threshold = next;
}

}  // namespace zo::model
