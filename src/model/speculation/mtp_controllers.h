// Per-request MTP controllers with their process-wide configurations: the adaptive draft-depth
// rule and the cost-based depth controller (per-depth acceptance and cycle-time estimates, the
// best depth by expected tokens per microsecond, staleness probes, parking when plain decoding
// is faster), the profitability gate (timed plain steps against accounted MTP cycles) and the
// adaptive draft-confidence gate. The MTP decode cycle arms them at a request's start, calls
// them once per cycle and copies their snapshots into the request's telemetry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "model/fastpath/speculation_switches.h"
#include "model/speculation/mtp_telemetry.h"

namespace zo::model {

// ---- Draft mode -------------------------------------------------------------------------------
enum class MtpDraftMode : std::uint8_t { kGreedy = 0, kStochastic = 1 };
MtpDraftMode parse_mtp_draft_mode(RawEnv raw);  // "stochastic" (ASCII lower-cased), else greedy
MtpDraftMode mtp_draft_mode_from_env();         // ZO_MLX_MTP_DRAFT_MODE, read once

// ---- Cost-based depth controller ---------------------------------------------------------------
inline constexpr std::size_t kMtpMaxCostDepth = 7;

struct MtpCostDepthConfig {
  float accept_alpha = 0.05f;              // [0.001, 0.5]
  float time_tau_ms = 400.0f;              // [50, 10000]
  float hysteresis = 1.1f;                 // [1.0, 1.5]
  std::uint32_t probe_period_cycles = 64;  // [8, 4096]
  std::uint32_t probe_len = 4;             // [1, 16]
  float probe_duty = 0.15f;                // [0, 0.5]
  float probe_margin = 1.15f;              // [1, 2]
  float park_margin = 1.0f;                // [0.8, 2]
  std::uint32_t park_streak = 16;          // [2, 1024]
  std::uint32_t probe_rounds = 2;          // [1, 4]
  bool enabled = false;                    // ZO_MLX_MTP_COST_MODEL_DEPTH
  bool adaptive = true;                    // ZO_MLX_MTP_BYPASS_THRESHOLD above 0
};

// The ten cost variables' raw values (floats trimmed, integers trimmed with an optional "+");
// invalid values give the default, valid ones are clamped.
MtpCostDepthConfig parse_mtp_cost_depth_config_raw(RawEnv accept_alpha, RawEnv time_tau_ms, RawEnv hysteresis,
                                                   RawEnv probe_period_cycles, RawEnv probe_len, RawEnv probe_duty,
                                                   RawEnv probe_margin, RawEnv park_margin, RawEnv park_streak,
                                                   RawEnv probe_rounds, bool enabled, float bypass_threshold);
const MtpCostDepthConfig& mtp_cost_depth_config_from_env();

struct MtpCostDepthController {
  std::array<std::optional<float>, kMtpMaxCostDepth> accept{};
  std::array<std::optional<float>, kMtpMaxCostDepth> cycle_us{};
  std::optional<std::uint32_t> direct_reference_us;
  std::optional<std::chrono::steady_clock::time_point> last_instant;
  std::size_t max_depth = 0;
  std::array<std::uint32_t, 2> direct_probe_samples{};
  std::size_t current_depth = 0;
  std::size_t sweep_remaining = 0;
  std::size_t probe_target = 0;
  MtpCostDepthConfig config;
  std::array<std::uint32_t, kMtpMaxCostDepth> staleness{};
  std::uint32_t direct_probe_count = 0;
  std::uint32_t probe_cycles_left = 0;
  std::uint32_t total_cycles = 0;
  std::uint32_t probe_cycles = 0;
  std::uint32_t cycles_since_probe = 0;
  std::uint32_t park_streak_count = 0;
  std::array<std::uint16_t, kMtpMaxCostDepth> accept_samples{};
  bool skip_next_timing = false;
  bool parked = false;

  // A fresh controller for one request. `runner_depth_limit` is the runner's MTP depth limit;
  // `enabled` narrows the configuration's flag (runner flag, a Qwen-style head loaded, no
  // fixed draft depth).
  static MtpCostDepthController for_request(const MtpCostDepthConfig& config, std::size_t runner_depth_limit,
                                            bool throughput_mtp, std::uint64_t throughput_depth, bool enabled);
  // Fields 103-109 of the telemetry.
  void snapshot_into(MtpTelemetry& t) const;

  // Expected tokens per microsecond of depth d (1-based), absent without the estimates.
  std::optional<float> score(std::size_t d) const;
  // The best-scoring depth, kept at current_depth unless the best beats it by the hysteresis.
  std::size_t best_with_hysteresis() const;
  // The depth a staleness probe from depth c tries.
  std::size_t staleness_probe_target(std::size_t c) const;
  // Whether the cycle starting now times one plain decode step for this controller, and the
  // recording of that time.
  bool direct_probe_due() const;
  void record_direct_probe(std::uint32_t us);
};

// The depth after one cycle, passed through the cost controller: `proposed` from the adaptive
// rule, the cycle's drafted and accepted counts, whether the draft was pure MTP, whether exactly
// one decode step ran since the previous call, and whether a fixed draft depth is configured.
std::size_t mtp_cost_depth_cycle_depth(MtpCostDepthController& c, std::size_t proposed, std::size_t drafted,
                                       std::size_t accepted, bool pure_mtp, bool timing_comparable,
                                       bool fixed_depth_set);
// The same with the time of this call given (tests).
std::size_t mtp_cost_depth_cycle_depth_at(MtpCostDepthController& c, std::size_t proposed, std::size_t drafted,
                                          std::size_t accepted, bool pure_mtp, bool timing_comparable,
                                          bool fixed_depth_set, std::chrono::steady_clock::time_point now);

// ---- Adaptive draft depth -----------------------------------------------------------------------
// Drafted and accepted counts at depths 1 and 2 of a request.
struct MtpConservativeStats {
  std::uint32_t drafted1 = 0, accepted1 = 0, drafted2 = 0, accepted2 = 0;
};

struct MtpAdaptiveDepthInputs {
  std::size_t current = 0, max_depth = 0, drafted = 0, accepted = 0;
  std::uint32_t miss_streak = 0;
  bool early_phase = false, miss_backoff = false, depth3_hysteresis = false;
  std::optional<MtpConservativeStats> conservative_stats;
  // Process-wide: ZO_MLX_MTP_FIXED_DRAFT_DEPTH, ZO_MLX_MTP_CONSERVATIVE_DEPTH and the depth-3
  // cap (max(throughput depth, 3) with throughput MTP on, else 3).
  std::optional<std::uint64_t> fixed_depth;
  bool conservative_switch = false;
  std::uint64_t cap3 = 3;
};

struct MtpAdaptiveDepth {
  std::size_t depth = 0;
  bool conservative_decision = false;
};

MtpAdaptiveDepth mtp_next_adaptive_depth(const MtpAdaptiveDepthInputs& in);
// The inputs of one cycle: its depth, the depth limit, the drafted and accepted counts and the
// miss streak, with the process-wide switches filled in (miss back-off, hysteresis, fixed
// depth, conservative depth and the depth-3 cap).
MtpAdaptiveDepthInputs mtp_adaptive_depth_inputs(std::size_t current, std::size_t max_depth, std::size_t drafted,
                                                 std::size_t accepted, std::uint32_t miss_streak);

// ---- Per-request depth limit -----------------------------------------------------------------------
struct MtpDepthLimitInputs {
  std::size_t head_depth = 0;                // the drafter's own depth
  bool single_token_family = false;          // FamilyTraits::single_token_mtp_drafts (Gemma 4)
  bool throughput_depth_family = false;      // FamilyTraits::qwen_linear_direct (the Qwen hybrids)
  std::optional<std::uint64_t> fixed_depth;  // ZO_MLX_MTP_FIXED_DRAFT_DEPTH
  bool throughput = true;                    // ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP
  std::uint64_t throughput_depth = 3;        // ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH
  bool miss_backoff = false;                 // ZO_MLX_MTP_DEPTH3_MISS_BACKOFF
};
// The depth a request drafts at most: a fixed depth caps the head's depth; else a head depth from
// 3 up to max(throughput depth, 3) (3 without throughput MTP) is kept under the depth-3 miss
// back-off or throughput MTP; else a single-token family (Gemma 4) drafts at most 1, the Qwen hybrids at most the
// throughput depth (2 without throughput MTP), and the other families at the head's depth.
std::size_t mtp_request_depth_limit(const MtpDepthLimitInputs& in);
// The same with the process-wide switches.
std::size_t mtp_request_depth_limit_from_env(std::size_t head_depth, bool single_token_family,
                                             bool throughput_depth_family);

// ---- Profitability gate -------------------------------------------------------------------------
struct MtpProfitabilityConfig {
  bool enabled = true;              // ZO_MLX_MTP_PROFITABILITY_GATE
  std::uint32_t probe_rounds = 2;   // [1, 4]
  std::uint32_t probe_spacing = 4;  // [1, 64]
  std::uint32_t warmup_rounds = 4;  // [0, 64]
  std::uint32_t min_rounds = 8;     // [1, 256]
  double decline_ratio = 1.0;       // [0.5, 2.0]
};

// u32 decimal, optional "+", not trimmed; unset or invalid -> default; then clamped.
std::uint32_t env_u32_rule(RawEnv raw, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi);
// The same rule applied to the variable `name`.
std::uint32_t env_u32(std::string_view name, std::uint32_t dflt, std::uint32_t lo, std::uint32_t hi);
MtpProfitabilityConfig parse_mtp_profitability_config(RawEnv enabled, RawEnv probe_rounds, RawEnv probe_spacing,
                                                      RawEnv warmup_rounds, RawEnv min_rounds, RawEnv decline_ratio);
const MtpProfitabilityConfig& mtp_profitability_config_from_env();

// The twelve values of a profitability snapshot, in order.
struct MtpProfitabilitySnapshot {
  std::uint32_t probe_steps = 0, probe_wall_us = 0, direct_reference_wall_us = 0, mtp_rounds_seen = 0;
  std::uint32_t mtp_warmup_rounds = 0, mtp_rounds = 0, mtp_round_wall_us = 0, mtp_emitted_tokens = 0;
  std::uint32_t baseline_equivalent_wall_us = 0, estimated_speedup_x1000 = 0;
  bool armed = false, bypassed = false;
};

// What arming needs to know of the request and the runner.
struct MtpProfitabilityArming {
  bool cost_depth_enabled = false;  // the cost-depth controller is enabled for the request
  bool optimistic = false;          // optimistic or auto-optimistic MTP is on
  std::size_t runner_depth_limit = 0;
  bool throughput_profitability = false;  // ZO_MLX_MTP_PROFITABILITY_THROUGHPUT and throughput MTP
  // With throughput profitability: the deepest runner depth that arms (E') and the verify rows a
  // decision round may take (J, 2 otherwise).
  std::size_t throughput_depth_bound = 3;
  std::uint32_t round_rows = 2;
  bool mtp_eligible = false;  // a Qwen-style head is loaded and the runner's MTP flags hold
  std::uint32_t max_output_tokens = 0;
  float bypass_threshold = 0.5f;
  std::uint32_t min_remaining_tokens = 0;
};

struct MtpProfitabilityState {
  std::array<std::uint32_t, 4> probe_us{};
  std::uint64_t mtp_round_wall_us = 0;
  std::uint64_t mtp_emitted_tokens = 0;
  MtpProfitabilityConfig config;
  std::uint32_t probe_count = 0;
  std::uint32_t rounds_seen = 0;
  std::uint32_t mtp_rounds = 0;
  bool armed = false;
  bool bypassed = false;

  // The smallest output budget that lets the gate reach a decision.
  // `round_rows` (J): the verify rows one decision round may take.
  static std::uint64_t arming_budget(const MtpProfitabilityConfig& c, std::uint32_t min_remaining_tokens,
                                     std::uint32_t round_rows = 2);
  static MtpProfitabilityState for_request(const MtpProfitabilityConfig& config, const MtpProfitabilityArming& a);
  // Whether the cycle starting now times one plain decode step for the gate, and its recording
  // (at least 1 us).
  bool direct_probe_due() const;
  void record_direct_probe(std::uint32_t us);
  // Accounts one MTP cycle that emitted tokens; true when the gate turns MTP off now.
  bool account_round(std::uint32_t wall_us, std::uint32_t emitted);
  // Lower median of the first min(probe_rounds, probe_count) probes, 0 without any.
  std::uint32_t direct_reference_us() const;
  MtpProfitabilitySnapshot snapshot() const;
  // Fields 6-17 of the telemetry (set, not added).
  void snapshot_into(MtpTelemetry& t) const;
};

// ---- Draft-confidence gate ---------------------------------------------------------------------
enum class MtpGateSource : std::uint8_t {
  kBuiltIn = 0,
  kProfileFixed = 1,
  kEnvExplicit = 2,
  kAdaptive = 3,
  kOptimisticForced = 4,
  kModelZeroGate = 5,
};

struct MtpGate {
  MtpGateSource source = MtpGateSource::kBuiltIn;
  float threshold = 0.9f;
  bool operator==(const MtpGate&) const = default;
};

// The gate from its inputs; `explicit_min_confidence` is a valid ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE.
MtpGate resolve_mtp_gate(std::optional<float> adaptive, bool forced, bool model_zero_gate, float temperature,
                         float forced_value, std::optional<float> explicit_min_confidence, SpeculationProfile profile,
                         bool adaptive_gate_enabled);
// The gate for the next draft with the switches in force: the explicit
// ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE, the effective speculation profile and ZO_MLX_MTP_ADAPTIVE_GATE.
// `adaptive` is the request's adaptive threshold (none while its adaptive gate is inactive);
// `forced` and `forced_value` come from the optimistic override.
MtpGate resolve_mtp_gate_from_env(std::optional<float> adaptive, bool forced, bool model_zero_gate, float temperature,
                                  float forced_value);

struct MtpAdaptiveGateState {
  float threshold = 0.0f;
  float confidence_ewma = 0.0f;
  std::uint32_t confidence_samples = 0;
  float drafted_ewma = 0.0f;
  std::uint32_t drafted_samples = 0;
  std::uint32_t residual_counter = 0;
  std::uint8_t mode = 2;  // 0 active, 1 skipped in the last cycle, 2 inactive

  // Active only under the Auto profile with the adaptive gate on and a temperature that is not
  // a finite value >= 0.5; the threshold then starts at min(max(gate_min, 0.9), gate_max).
  static MtpAdaptiveGateState for_request(SpeculationProfile profile, bool adaptive_gate_enabled, float temperature,
                                          float gate_min, float gate_max);
  // The threshold the gate resolution reads, absent while inactive.
  std::optional<float> adaptive_threshold() const;
};

// What one verified MTP cycle hands to the adaptive gate.
struct MtpAdaptiveGateUpdate {
  std::size_t draft_depth = 0;  // the depth just chosen for the next cycle
  bool mtp_off = false;
  bool auto_optimistic = false;
  std::size_t drafted = 0;
  std::span<const float> log_probs;  // of the verified draft, possibly empty
  float mtp_only_acceptance = 0.0f;
  std::uint32_t mtp_only_samples = 0;
};

// The gate's process-wide settings.
struct MtpAdaptiveGateSettings {
  float gate_min = 0.8f, gate_max = 0.95f;
  bool residual = false;
  std::uint32_t window = 64;
  GateBins bins;
  static MtpAdaptiveGateSettings from_env();
};

void update_mtp_adaptive_gate(MtpAdaptiveGateState& g, const MtpAdaptiveGateUpdate& u,
                              const MtpAdaptiveGateSettings& s);

}  // namespace zo::model
