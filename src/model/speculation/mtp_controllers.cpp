#include "model/speculation/mtp_controllers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/text.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/switches.h"

namespace zo::model {

namespace fp = fastpath;

namespace {

std::optional<std::string> env_raw(std::string_view name) { return base::env_var(name); }
RawEnv view(const std::optional<std::string>& s) { return s ? RawEnv(*s) : std::nullopt; }

float trimmed_f32(RawEnv raw, float dflt, float lo, float hi) {
  if (!raw) return dflt;
  return parse_f32_clamped(base::trim_unicode_white_space(*raw), dflt, lo, hi);
}

std::uint32_t trimmed_u32(RawEnv raw, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi) {
  if (!raw) return dflt;
  std::optional<std::uint32_t> v = fp::parse_u32_digits(base::trim_unicode_white_space(*raw));
  return v ? std::clamp(*v, lo, hi) : dflt;
}

std::uint32_t cap_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

std::uint32_t round_half_away_u32(double v) {
  if (!(v > 0.0)) return 0;
  double r = std::round(v);
  return r >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(r);
}

}  // namespace

MtpDraftMode parse_mtp_draft_mode(RawEnv raw) {
  return raw && base::ascii_lowercase(*raw) == "stochastic" ? MtpDraftMode::kStochastic : MtpDraftMode::kGreedy;
}

MtpDraftMode mtp_draft_mode() {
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
  c.hysteresis = trimmed_f32(hysteresis, 1.1f, 1.0f, 1.5f);
  c.probe_period_cycles = trimmed_u32(probe_period_cycles, 64, 8, 4096);
  c.probe_len = trimmed_u32(probe_len, 4, 1, 16);
  c.probe_duty = trimmed_f32(probe_duty, 0.15f, 0.0f, 0.5f);
  c.probe_margin = trimmed_f32(probe_margin, 1.15f, 1.0f, 2.0f);
  c.park_margin = trimmed_f32(park_margin, 1.0f, 0.8f, 2.0f);
  c.park_streak = trimmed_u32(park_streak, 16, 2, 1024);
  c.probe_rounds = trimmed_u32(probe_rounds, 2, 1, 4);
  c.enabled = enabled;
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
  const std::uint64_t cap = throughput_mtp ? std::max<std::uint64_t>(throughput_depth, 3) : 3;
  c.max_depth = static_cast<std::size_t>(
      std::min<std::uint64_t>({cap, static_cast<std::uint64_t>(runner_depth_limit), kMtpMaxCostDepth}));
  c.sweep_remaining = c.max_depth;
  c.config = config;
  c.config.enabled = config.enabled && enabled;
  return c;
}

void MtpCostDepthController::snapshot_into(MtpTelemetry& t) const {
  t.cost_depth_current = parked ? 0 : static_cast<std::uint32_t>(current_depth);
  t.cost_park_events = parked ? 1 : 0;
  t.cost_probe_steps = direct_probe_count;
  t.cost_direct_reference_wall_us = direct_probe_count == 0 ? 0
                                    : direct_probe_count == 1
                                        ? direct_probe_samples[0]
                                        : std::min(direct_probe_samples[0], direct_probe_samples[1]);
  const std::size_t n = std::min(max_depth, kMtpMaxCostDepth);
  t.cost_depth_count = static_cast<std::uint32_t>(n);
  t.cost_t_depth_us.fill(0);
  t.cost_p_depth_x1000.fill(0);
  for (std::size_t d = 0; d < n; ++d) {
    if (cycle_us[d]) {
      float v = std::round(*cycle_us[d]);
      t.cost_t_depth_us[d] = !(v > 0.0f) ? 0 : v >= 4294967295.0f ? UINT32_MAX : static_cast<std::uint32_t>(v);
    }
    if (accept[d]) t.cost_p_depth_x1000[d] = round_half_away_u32(std::clamp(*accept[d], 0.0f, 1.0f) * 1000.0);
  }
}

std::uint32_t env_u32_rule(RawEnv raw, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi) {
  std::optional<std::uint32_t> v = raw ? fp::parse_u32_digits(*raw) : std::nullopt;
  return std::clamp(v.value_or(dflt), lo, hi);
}

MtpProfitabilityConfig parse_mtp_profitability_config(RawEnv enabled, RawEnv probe_rounds, RawEnv probe_spacing,
                                                      RawEnv warmup_rounds, RawEnv min_rounds, RawEnv decline_ratio) {
  MtpProfitabilityConfig c;
  c.enabled = enabled ? fp::parse_bool_value(*enabled) : true;
  c.probe_rounds = env_u32_rule(probe_rounds, 2, 1, 4);
  c.probe_spacing = env_u32_rule(probe_spacing, 4, 1, 64);
  c.warmup_rounds = env_u32_rule(warmup_rounds, 4, 0, 64);
  c.min_rounds = env_u32_rule(min_rounds, 8, 1, 256);
  std::optional<double> r = decline_ratio ? base::parse_double(*decline_ratio) : std::nullopt;
  c.decline_ratio = std::clamp(r && std::isfinite(*r) ? *r : 1.0, 0.5, 2.0);
  return c;
}

const MtpProfitabilityConfig& mtp_profitability_config_from_env() {
  static const MtpProfitabilityConfig value = parse_mtp_profitability_config(
      view(env_raw("ZO_MLX_MTP_PROFITABILITY_GATE")), view(env_raw("ZO_MLX_MTP_PROFITABILITY_PROBE_ROUNDS")),
      view(env_raw("ZO_MLX_MTP_PROFITABILITY_PROBE_SPACING")), view(env_raw("ZO_MLX_MTP_PROFITABILITY_WARMUP_ROUNDS")),
      view(env_raw("ZO_MLX_MTP_PROFITABILITY_MIN_ROUNDS")), view(env_raw("ZO_MLX_MTP_PROFITABILITY_DECLINE_RATIO")));
  return value;
}

std::uint64_t MtpProfitabilityState::arming_budget(const MtpProfitabilityConfig& c, std::uint32_t min_remaining) {
  // 2 x (max(warm-up + minimum, (probes - 1) x spacing + 1) - 1) + 2 + max(min remaining, 1).
  std::uint64_t decide =
      std::max<std::uint64_t>(std::uint64_t{c.warmup_rounds} + c.min_rounds,
                              std::uint64_t{c.probe_rounds > 0 ? c.probe_rounds - 1 : 0} * c.probe_spacing + 1);
  return 2 * (decide - 1) + 2 + std::max<std::uint32_t>(min_remaining, 1);
}

MtpProfitabilityState MtpProfitabilityState::for_request(const MtpProfitabilityConfig& config,
                                                         const MtpProfitabilityArming& a) {
  MtpProfitabilityState s;
  s.config = config;
  s.armed = config.enabled && a.bypass_threshold > 0.0f && !a.cost_depth_enabled && !a.optimistic &&
            (a.runner_depth_limit == 1 || a.throughput_profitability) && a.mtp_eligible &&
            a.max_output_tokens >= arming_budget(config, a.min_remaining_tokens);
  return s;
}

std::uint32_t MtpProfitabilityState::direct_reference_us() const {
  std::size_t n = std::min<std::size_t>({config.probe_rounds, probe_count, probe_us.size()});
  if (n == 0) return 0;
  // At most four samples: an insertion sort (std::sort's generic path trips GCC's array-bounds
  // check on so small an array).
  std::array<std::uint32_t, 4> sorted = probe_us;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && sorted[j] < sorted[j - 1]; --j) std::swap(sorted[j], sorted[j - 1]);
  }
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
  s.mtp_warmup_rounds = std::min(config.warmup_rounds, rounds_seen);
  s.mtp_rounds = mtp_rounds;
  s.mtp_round_wall_us = cap_u32(mtp_round_wall_us);
  s.mtp_emitted_tokens = cap_u32(mtp_emitted_tokens);
  const double baseline = static_cast<double>(reference) * static_cast<double>(mtp_emitted_tokens);
  s.baseline_equivalent_wall_us = baseline >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(baseline);
  s.estimated_speedup_x1000 =
      mtp_round_wall_us == 0 ? 0 : round_half_away_u32(baseline / static_cast<double>(mtp_round_wall_us) * 1000.0);
  s.armed = armed;
  s.bypassed = bypassed;
  return s;
}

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
      if (std::isfinite(temperature) && temperature >= 0.5f) return fallback;
      [[fallthrough]];
    case SpeculationProfile::kChatbot:
      if (adaptive && adaptive_gate_enabled) return {MtpGateSource::kAdaptive, *adaptive};
      return fallback;
  }
  return fallback;
}

MtpAdaptiveGateState MtpAdaptiveGateState::for_request(SpeculationProfile profile, bool adaptive_gate_enabled,
                                                       float temperature, float gate_min, float gate_max) {
  MtpAdaptiveGateState s;
  const bool hot = std::isfinite(temperature) && temperature >= 0.5f;
  if (profile == SpeculationProfile::kAuto && adaptive_gate_enabled && !hot) {
    s.mode = 0;
    s.threshold = std::min(std::max(gate_min, 0.9f), gate_max);
  }
  return s;
}

std::optional<float> MtpAdaptiveGateState::adaptive_threshold() const {
  if (mode == 2) return std::nullopt;
  return threshold;
}

}  // namespace zo::model
