// Route decisions written through a name index, and the step telemetry: the sums of every
// executed item's telemetry and their publication as route decisions.
//
//   IndexedRouteDecisions index(route.crossover_decisions);  // drops later duplicate names
//   index.upsert("zo_mtp_available", 1);                      // overwrite in place or append
//
//   StepTelemetry step;
//   step.merge(item_run.telemetry);                           // once per executed item
//   step.publish(index, facts, quiet);                        // once per step
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/route_metadata.h"
#include "model/execution/item_telemetry.h"
#include "model/profile/forward_profile.h"

namespace zo::model::families {
struct FamilyModuleTable;  // hooks/family_hooks.h
}  // namespace zo::model::families

namespace zo::model {

// A writable view of one decision list plus a map from name to position. Building it removes
// later duplicates of a name (the first occurrence keeps its place and value); an upsert of a
// known name overwrites in place, a new name is appended.
class IndexedRouteDecisions {
 public:
  explicit IndexedRouteDecisions(std::vector<core::RouteDecision>& decisions);
  void upsert(std::string_view name, std::uint32_t value);

 private:
  std::vector<core::RouteDecision>& decisions_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Facts of the runner that the publication writes as they are.
struct TelemetryFacts {
  std::uint32_t affine_tensor_count = 0;
  std::uint32_t affine_min_bits = 0;
  std::uint32_t affine_max_bits = 0;
  std::array<std::uint32_t, 6> affine_bit_counts{};  // 2, 3, 4, 5, 6 and 8 bits
  std::uint32_t experimental_3bit_gate = 0;
  std::uint32_t experimental_2bit_gate = 0;
  // The layers in each packing form of the loaded weights: dense feed-forward gate-up packed and
  // split, dense attention q/k/v packed and split, linear-attention qkvz/ba packed and split.
  std::array<std::uint32_t, 6> weight_layout{};
  // The runner's drafter pairing: configured, validated, enabled, attach failed, disable reason,
  // depth and confidence mode, in that order (all 0 without one).
  std::array<std::uint32_t, 7> drafter_status{};
  // The step's selected expert-row reads: gathers and payload bytes.
  std::uint64_t selected_expert_gathers = 0;
  std::uint64_t selected_expert_bytes = 0;
  // The verifier schedule of the model's family cursor (families::verifier_schedule_code);
  // none for a model without one.
  std::optional<std::uint32_t> flash_next_verifier_schedule;
  // The runner's family modules, whose step-telemetry groups every step publishes (null: none,
  // as for a host built by hand).
  const families::FamilyModuleTable* family_modules = nullptr;
};

// What a family's drafter group publishes (families::StepTelemetryHooks::drafter_group).
struct DrafterStepFacts {
  std::array<std::uint32_t, 7> status{};  // TelemetryFacts::drafter_status
  DrafterCounters counters;               // the sums of the step's requests' drafter counters
};

class StepTelemetry {
 public:
  StepTelemetry();
  // Adds one item's telemetry: saturating sums, peaks, minima and last values by key.
  void merge(const ItemTelemetry& item);
  std::uint32_t merged_items() const { return merged_; }
  std::uint64_t core(CoreKey k) const { return core_[static_cast<std::size_t>(k)]; }

  // Takes (copies and resets) the process-wide profile records (the families' own records that
  // `modules` take, MoE, linear attention, dense feed-forward fast path, prefill, decode) into
  // this step; records of a switch that is off read as zeros. Steps that publish call it once, so
  // the stage times of the forwards since the last publication go out with this step.
  void take_forward_profiles(const families::FamilyModuleTable* modules = nullptr);
  void set_forward_profiles(const PrefillProfileSnapshot& prefill, const DecodeProfileSnapshot& decode);
  // `family` holds the families' profile decisions (StepTelemetryHooks::take_profile), published
  // ahead of the MoE group.
  void set_moe_profiles(std::vector<core::RouteDecision> family, const MoeProfileSnapshot& moe);
  void set_fast_path_profiles(const LinearAttentionProfileSnapshot& linear_attention,
                              const DenseFfnFastpathSnapshot& dense_ffn);

  // Writes the groups in publication order. `quiet` (a step of single-token decodes with the
  // decode route telemetry switched off) writes only the step-core, expert-read and verifier
  // schedule groups.
  void publish(IndexedRouteDecisions& index, const TelemetryFacts& facts, bool quiet) const;

  // The debug summary of the step, written to standard error before publication while
  // kMtpDebugSummaryVariable is set (to any value): a "ZO_MTP_DEBUG ..." line when the merged
  // MTP record has decode steps, a "ZO_PREFILL_PROFILE ..." line when the prefill profile has
  // steps, and a "ZO_LINEAR_PROFILE ..." line when the linear-attention profile has layers, in
  // that order, without line ends.
  std::vector<std::string> debug_summary_lines() const;

 private:
  // The groups of publish, in publication order.
  void publish_step_core(IndexedRouteDecisions& index, const TelemetryFacts& facts) const;
  void publish_speculation(IndexedRouteDecisions& index) const;
  void publish_forward_profiles(IndexedRouteDecisions& index) const;
  static void publish_weight_layout(IndexedRouteDecisions& index, const TelemetryFacts& facts);
  void publish_drafter_groups(IndexedRouteDecisions& index, const TelemetryFacts& facts) const;
  void publish_unified_media(IndexedRouteDecisions& index) const;
  static void publish_affine_quantisation(IndexedRouteDecisions& index, const TelemetryFacts& facts);
  void publish_kv_usage(IndexedRouteDecisions& index) const;
  void publish_prefix_cache(IndexedRouteDecisions& index) const;

  std::array<std::uint64_t, kCoreKeyCount> core_{};
  std::array<std::uint64_t, kNgramKeyCount> ngram_{};
  MlxPrefixCacheTelemetry prefix_cache_;
  KvCacheUsage kv_;
  PrefillProfileSnapshot prefill_profile_;
  DecodeProfileSnapshot decode_profile_;
  std::vector<core::RouteDecision> family_profiles_;
  MoeProfileSnapshot moe_profile_;
  LinearAttentionProfileSnapshot linear_attention_profile_;
  DenseFfnFastpathSnapshot dense_ffn_profile_;
  std::unique_ptr<FamilyItemCounters> family_counters_;  // the merged family counters (null: none)
  MtpTelemetry mtp_;                                     // the merged MTP counters of the step's requests
  DrafterCounters drafter_;                              // the sums of the requests' drafter counters
  std::array<std::uint64_t, 7> unified_media_{};         // sums of the items' Gemma 4 unified media counters
  std::uint32_t merged_ = 0;
};

// The presence switch of the step debug summary (any value, even empty), read once per process.
inline constexpr std::string_view kMtpDebugSummaryVariable = "ZO_MLX_MTP_DEBUG_SUMMARY";
bool mtp_debug_summary_enabled();

// KiB rounded up with a saturating addition, clamped to 32 bits.
std::uint32_t kib_rounded_up(std::uint64_t bytes);

// Takes and discards every profile record a step publishes: the families' own (the take_profile
// hooks of `modules`' rows; none without a table) and the forward-profile records
// (reset_forward_profile_records). Construction and the generation warm-ups call it so that the
// first request's profile leaves the warm-ups out.
void discard_profile_records(const families::FamilyModuleTable* modules);

}  // namespace zo::model
