/*
 * Gathers the telemetry of a step's executed items into one record and writes it out as named
 * 32-bit route decisions. Items are folded in first, each value by its own rule (sum, peak,
 * minimum or last value), and the forward-profile records are set separately, replacing what was
 * held. Publication reads this state without changing it and sends each group through a name
 * index, so a repeated name is overwritten in place and a new one is appended. Most totals are
 * kept in 64 bits and narrowed by clamping when written. The debug text lines are built from the
 * same merged state, so both outputs need the merging and profile taking done beforehand.
 */
#include "model/execution/step_telemetry.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "base/env.h"
#include "model/execution/speculation_keys.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/switches.h"
#include "model/hooks/family_hooks.h"
#include "model/speculation/mtp_telemetry.h"

namespace zo::model {

bool mtp_debug_summary_enabled() {
  // constinit forces constant initialisation, so this function-local static needs no run-time
  // guard on later calls.
  static constinit fastpath::SwitchCell<bool> cell;
  return cell.get([] { return base::env_var_now(kMtpDebugSummaryVariable).has_value(); });
}

namespace {

// Held as 64 bits so that std::min can compare it directly with the 64-bit totals; a 32-bit
// constant would not match the template's single type.
constexpr std::uint64_t kTelemetryU32Max = std::numeric_limits<std::uint32_t>::max();

// Narrows by clamping, because a plain cast would wrap: 4294967296 becomes 4294967295 here, where
// the cast alone would give 0.
std::uint32_t clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kTelemetryU32Max)); }
// The test runs before the addition and UINT64_MAX - b cannot wrap, so an overflowing sum is
// caught and pinned at the maximum.
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// These two n-gram slots merge by maximum and the other slots by sum. Items holding 2 and 3 leave
// 3 in such a slot, where a sum would leave 5, a value neither item reported.
bool is_peak_ngram(std::size_t i) {
  return i == static_cast<std::size_t>(NgramKey::PolicyVariant) ||
         i == static_cast<std::size_t>(NgramKey::PromptClassCode);
}

}  // namespace

// Adding 1023 before dividing makes a started KiB count as a whole one: 1 and 1024 bytes give 1,
// and 1025 bytes give 2. Near the 64-bit maximum the addition saturates instead of wrapping to a
// small number, and the quotient is then clamped.
std::uint32_t kib_rounded_up(std::uint64_t bytes) {
  if (bytes == 0) return 0;
  return clamp32(sat_add64(bytes, 1023) / 1024);
}

// For names a, b, a with values 1, 2, 3 the caller's list ends as a=1, b=2. The object keeps a
// reference to that list, so the list must outlive it, and nobody else may remove or reorder
// entries meanwhile, since the map stores positions.
IndexedRouteDecisions::IndexedRouteDecisions(std::vector<core::RouteDecision>& decisions) : decisions_(decisions) {
  std::vector<core::RouteDecision> kept;
  kept.reserve(decisions.size());
  index_.reserve(decisions.size());
  for (core::RouteDecision& d : decisions) {
    if (index_.count(d.name)) continue;
    // The size before the push is the position the entry is about to take. The name must be copied
    // into the map before the move below, which may leave d.name empty.
    index_.emplace(d.name, kept.size());
    kept.push_back(std::move(d));
  }
  // The member is a reference, so this assignment replaces the contents of the caller's own list.
  // Only from here on do the recorded positions, which were counted in the kept list, apply to it.
  decisions_ = std::move(kept);
}

// Keeps the map and the list in step: a known name changes only the value at its recorded
// position, and a new name is added to both. The lookup builds a std::string because the map is
// keyed by one and has no lookup by view.
void IndexedRouteDecisions::upsert(std::string_view name, std::uint32_t value) {
  if (auto it = index_.find(std::string(name)); it != index_.end()) {
    // The checked access throws if the list was shortened behind the index, instead of writing
    // past its end.
    decisions_.at(it->second).value = value;
    return;
  }
  // The position is read before the append below; swapping the two statements would record an
  // index one too high.
  index_.emplace(std::string(name), decisions_.size());
  decisions_.push_back(core::RouteDecision{std::string(name), value});
}

// The two diffusion minima start at the 32-bit maximum so that the first diffusing item's value
// replaces it. From a start of 0 no later minimum could ever rise above 0. publish_step_core hides
// this starting value when no diffusion block ran.
StepTelemetry::StepTelemetry() {
  core_[static_cast<std::size_t>(CoreKey::DiffusionMinEntropyBp)] = kTelemetryU32Max;
  core_[static_cast<std::size_t>(CoreKey::DiffusionMinAcceptanceRateBp)] = kTelemetryU32Max;
}

// Call it once per executed item: merging the same item twice doubles its sums and its place in
// the item count. The order of items matters only for the slots that keep a last value.
void StepTelemetry::merge(const ItemTelemetry& item) {
  if (item.has_mtp) mtp_.merge_from(item.mtp);
  if (item.family_counters != nullptr) {
    if (family_counters_ == nullptr) {
      // The first family counters seen are cloned because later merges change the object held
      // here, while the item is only borrowed and const.
      family_counters_ = item.family_counters->clone();
    } else {
      family_counters_->merge_from(*item.family_counters);
    }
  }
  drafter_.merge_from(item.drafter);
  for (std::size_t i = 0; i < unified_media_.size(); ++i) {
    unified_media_[i] = std::min(kTelemetryU32Max, unified_media_[i] + item.unified_media[i]);
  }
  // Both flags come from the item being merged, not from the step so far. They keep an item that
  // did no such work from touching slots that mean nothing for it.
  const bool prefilled = item.at(CoreKey::PrefillSteps) != 0;
  const bool diffused = item.at(CoreKey::DiffusionBlocks) != 0;
  for (std::size_t i = 0; i < kCoreKeyCount; ++i) {
    const auto key = static_cast<CoreKey>(i);
    switch (key) {
      case CoreKey::PrefillChunkSelected:
      case CoreKey::PrefillChunkMode:
        // Last value wins among the items that prefilled. With a prefilling item holding 512, a
        // decode-only item holding 0 and a prefilling item holding 256, the step ends with 256,
        // and without the last item it would keep 512.
        if (prefilled) core_[i] = item.core[i];
        break;
      case CoreKey::DiffusionMinEntropyBp:
      case CoreKey::DiffusionMinAcceptanceRateBp:
        // An item without diffusion blocks is skipped, since a resting 0 in its slot would
        // otherwise become the step's minimum.
        if (diffused) core_[i] = std::min(core_[i], item.core[i]);
        break;
      // These three counters saturate only at 64 bits, so core() can return more than 32 bits for
      // them. The clamp in publish_step_core is what narrows them.
      case CoreKey::DirectPipelineOpCount:
      case CoreKey::DirectPipelineLinearAttentionLayerOps:
      case CoreKey::DirectPipelineFullAttentionLayerOps: core_[i] = sat_add64(core_[i], item.core[i]); break;
      // The inner min caps the addend first. The running total is capped too, so the sum stays
      // below 2^33 and cannot wrap before the outer min: 4294967290 plus 10 gives 4294967300,
      // stored as 4294967295.
      default: core_[i] = std::min(kTelemetryU32Max, core_[i] + std::min(item.core[i], kTelemetryU32Max));
    }
  }
  for (std::size_t i = 0; i < kNgramKeyCount; ++i) {
    ngram_[i] = is_peak_ngram(i) ? std::max(ngram_[i], item.ngram[i])
                                 : std::min(kTelemetryU32Max, ngram_[i] + std::min(item.ngram[i], kTelemetryU32Max));
  }
  prefix_cache_.merge_from(item.prefix_cache);
  // An item without usage leaves these totals alone but is still counted in merged_ at the end.
  if (item.has_kv_usage) {
    const KvCacheUsage& u = item.kv_usage;
    kv_.logical_tokens = sat_add64(kv_.logical_tokens, u.logical_tokens);
    kv_.capacity_tokens = sat_add64(kv_.capacity_tokens, u.capacity_tokens);
    kv_.logical_bytes = sat_add64(kv_.logical_bytes, u.logical_bytes);
    kv_.capacity_bytes = sat_add64(kv_.capacity_bytes, u.capacity_bytes);
    // Layer counts add up per item rather than describing the model: two requests that each report
    // 24 full-attention layers give 48.
    kv_.full_attention_layers = sat_add64(kv_.full_attention_layers, u.full_attention_layers);
    kv_.sliding_window_layers = sat_add64(kv_.sliding_window_layers, u.sliding_window_layers);
    kv_.sliding_retained_tokens = sat_add64(kv_.sliding_retained_tokens, u.sliding_retained_tokens);
    kv_.sliding_reclaimable_capacity_tokens =
        sat_add64(kv_.sliding_reclaimable_capacity_tokens, u.sliding_reclaimable_capacity_tokens);
    kv_.sliding_reclaimable_capacity_bytes =
        sat_add64(kv_.sliding_reclaimable_capacity_bytes, u.sliding_reclaimable_capacity_bytes);
    // Unlike the layer sums above, this is a peak, so requests reporting 0, 4 and 4 rotated layers
    // leave 4.
    kv_.rotated_ring_layers = std::max(kv_.rotated_ring_layers, u.rotated_ring_layers);
    // The slack is taken only from an item that has rotated layers, and the last such item wins.
    // An item without them cannot reset it.
    if (u.rotated_ring_layers != 0) kv_.rotating_ring_slack = u.rotating_ring_slack;
    kv_.quantized_layers = std::max(kv_.quantized_layers, u.quantized_layers);
    kv_.linear_state_layers = sat_add64(kv_.linear_state_layers, u.linear_state_layers);
    kv_.linear_state_bytes = sat_add64(kv_.linear_state_bytes, u.linear_state_bytes);
    kv_.growth_count = sat_add64(kv_.growth_count, u.growth_count);
    kv_.paged_materialize_us = sat_add64(kv_.paged_materialize_us, u.paged_materialize_us);
    kv_.paged_pool_exhaustion_fallbacks =
        sat_add64(kv_.paged_pool_exhaustion_fallbacks, u.paged_pool_exhaustion_fallbacks);
    kv_.paged_cow_copies = sat_add64(kv_.paged_cow_copies, u.paged_cow_copies);
    // The pool gauges are peaks: every request of the step sees the same shared pool.
    kv_.paged_pool_blocks_used = std::max(kv_.paged_pool_blocks_used, u.paged_pool_blocks_used);
    kv_.paged_pool_shared_blocks = std::max(kv_.paged_pool_shared_blocks, u.paged_pool_shared_blocks);
    kv_.paged_pool_slabs = std::max(kv_.paged_pool_slabs, u.paged_pool_slabs);
    kv_.paged_pool_slab_bytes = std::max(kv_.paged_pool_slab_bytes, u.paged_pool_slab_bytes);
    kv_.paged_pool_slab_grow_events = std::max(kv_.paged_pool_slab_grow_events, u.paged_pool_slab_grow_events);
    kv_.paged_attention_calls = sat_add64(kv_.paged_attention_calls, u.paged_attention_calls);
    kv_.paged_attention_fallbacks = sat_add64(kv_.paged_attention_fallbacks, u.paged_attention_fallbacks);
  }
  // Stops at the maximum instead of wrapping to 0, which publish_kv_usage would read as a step
  // with no items.
  if (merged_ < kTelemetryU32Max) ++merged_;
}

namespace {

// Every family module's profile records, taken (and so emptied), in the table's order.
std::vector<core::RouteDecision> take_family_profiles(const families::FamilyModuleTable* modules) {
  std::vector<core::RouteDecision> family;
  // A null table is a valid input and yields an empty list, so callers need no check of their own.
  if (modules == nullptr) return family;
  for (const families::FamilyModule* m : modules->modules) {
    // The hook is optional, and a module without one contributes nothing.
    if (m->step_telemetry.take_profile == nullptr) continue;
    std::vector<core::RouteDecision> taken = m->step_telemetry.take_profile();
    family.insert(family.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }
  return family;
}

}  // namespace

// The family records are taken only for the side effect of emptying them, and the result is
// dropped on purpose. The reset then clears the records that do not belong to a family, so both
// calls are needed for a clean start.
void discard_profile_records(const families::FamilyModuleTable* modules) {
  (void)take_family_profiles(modules);
  reset_forward_profile_records();
}

// The setters replace what the step holds and do not add to it. A second call for the same step
// would therefore overwrite the stage times with whatever was recorded since the first. The two
// takes inside one setter call run in an unspecified order, so neither may depend on the other.
void StepTelemetry::take_forward_profiles(const families::FamilyModuleTable* modules) {
  set_moe_profiles(take_family_profiles(modules), take_moe_profile_snapshot());
  set_fast_path_profiles(take_linear_attention_profile_snapshot(), take_dense_ffn_fastpath_snapshot());
  set_forward_profiles(take_prefill_profile_snapshot(), take_decode_profile_snapshot());
}

// The family list is taken by value and moved in, so a caller passing a temporary pays for no
// copy.
void StepTelemetry::set_moe_profiles(std::vector<core::RouteDecision> family, const MoeProfileSnapshot& moe) {
  family_profiles_ = std::move(family);
  moe_profile_ = moe;
}

void StepTelemetry::set_fast_path_profiles(const LinearAttentionProfileSnapshot& linear_attention,
                                           const DenseFfnFastpathSnapshot& dense_ffn) {
  linear_attention_profile_ = linear_attention;
  dense_ffn_profile_ = dense_ffn;
}

void StepTelemetry::set_forward_profiles(const PrefillProfileSnapshot& prefill, const DecodeProfileSnapshot& decode) {
  prefill_profile_ = prefill;
  decode_profile_ = decode;
}

// The call order below is the order in which new names appear in the list. If two groups write the
// same name, the later group's value stands at the earlier group's place. The step itself is left
// unchanged, so publishing again into the same index rewrites the same entries.
void StepTelemetry::publish(IndexedRouteDecisions& index, const TelemetryFacts& facts, bool quiet) const {
  publish_step_core(index, facts);
  // Placed after the step core so that a quiet step still writes that group and nothing else.
  if (quiet) return;
  publish_speculation(index);
  publish_forward_profiles(index);
  publish_weight_layout(index, facts);
  publish_drafter_groups(index, facts);
  publish_unified_media(index);
  publish_affine_quantisation(index, facts);
  publish_kv_usage(index);
  publish_prefix_cache(index);
}

namespace {

// "[a, b, c]".
std::string bracketed(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return "[" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + "]";
}

// " attempts/hits/fallbacks blocked=N" after the given label.
std::string fast_path_text(std::string_view label, const FastPathCounters& c) {
  // With 10 attempts, 7 hits, 3 fallbacks and nothing blocked, the label metal gives "
  // metal=10/7/3 blocked=0". The leading space lets the parts be joined without a separator.
  return " " + std::string(label) + "=" + std::to_string(c.attempts) + "/" + std::to_string(c.hits) + "/" +
         std::to_string(c.fallbacks) + " blocked=" + std::to_string(c.profile_blocked);
}

// " name=value" for each pair.
std::string fields_text(std::initializer_list<std::pair<std::string_view, std::uint32_t>> fields) {
  std::string out;
  // Each pair brings its own leading space, so the result can follow a line tag or another group
  // directly.
  for (const auto& [name, value] : fields) out += " " + std::string(name) + "=" + std::to_string(value);
  return out;
}

}  // namespace

// The MTP line needs only merged items, while the other two stay absent until the profile records
// have been set. They are gated on step or layer counts, whereas publish_forward_profiles tests
// the enabled fields.
std::vector<std::string> StepTelemetry::debug_summary_lines() const {
  std::vector<std::string> lines;
  if (mtp_.decode_steps != 0) {
    const MtpTelemetry& m = mtp_;
    lines.push_back("ZO_MTP_DEBUG" +
                    fields_text({{"steps", m.decode_steps},
                                 {"drafted", m.draft_tokens},
                                 {"accepted", m.accepted_tokens},
                                 {"emitted", m.emitted_tokens},
                                 {"verify_tokens", m.verify_tokens},
                                 {"full", m.full_accept_steps},
                                 {"partial", m.partial_reject_steps},
                                 {"miss", m.complete_miss_steps},
                                 {"clone_us", m.cache_clone_wall_us},
                                 {"verify_forward_us", m.verify_forward_wall_us},
                                 {"verify_eval_us", m.verify_eval_wall_us},
                                 {"accept_us", m.accept_wall_us},
                                 {"rollback_us", m.rollback_wall_us},
                                 {"tail_us", m.tail_sample_wall_us},
                                 {"draft_us", m.draft_wall_us},
                                 {"softmax_us", m.target_softmax_wall_us}}) +
                    " depth_accepted=" + bracketed(m.accepted_depth0, m.accepted_depth1, m.accepted_depth2) +
                    " depth_drafted=" + bracketed(m.drafted_depth0, m.drafted_depth1, m.drafted_depth2));
  }
  if (prefill_profile_.prefill_steps != 0) {
    const PrefillProfileSnapshot& p = prefill_profile_;
    // Stages are picked through their index constants, so each label stays with its value even if
    // the stage array is reordered.
    lines.push_back("ZO_PREFILL_PROFILE" + fields_text({{"steps", p.prefill_steps},
                                                        {"layers", p.layers},
                                                        {"tokens", p.tokens},
                                                        {"pre_sdpa_us", p.stages[kStagePreSdpa]},
                                                        {"qkv_us", p.stages[kStagePreSdpaQkvProj]},
                                                        {"qknorm_us", p.stages[kStagePreSdpaQkNorm]},
                                                        {"rope_kv_us", p.stages[kStagePreSdpaRopeKv]},
                                                        {"sdpa_us", p.stages[kStageSdpa]},
                                                        {"post_attn_us", p.stages[kStagePostAttn]},
                                                        {"ffn_us", p.stages[kStagePostAttnFfn]},
                                                        {"gate_up_us", p.stages[kStagePostAttnFfnGateUp]},
                                                        {"activation_us", p.stages[kStagePostAttnFfnActivation]},
                                                        {"down_us", p.stages[kStagePostAttnFfnDown]},
                                                        {"oproj_us", p.stages[kStagePostAttnOutputProj]},
                                                        {"residual_norm_us", p.stages[kStagePostAttnResidualNorm]},
                                                        {"residual_gate_us", p.stages[kStagePostAttnResidualGate]},
                                                        {"lm_head_us", p.stages[kStageLmHead]}}));
  }
  if (linear_attention_profile_.layers != 0) {
    const LinearAttentionProfileSnapshot& la = linear_attention_profile_;
    // Labels are matched to la.stages by position. publish_linear_attention_profile has a second
    // table for the same array with other spellings, so a new or moved stage has to be changed in
    // both.
    static constexpr std::string_view kStages[] = {"projection_us", "qkvz_us",      "ba_us",    "qkv_us",
                                                   "z_us",          "a_us",         "b_us",     "conv_us",
                                                   "qknorm_us",     "recurrent_us", "output_us"};
    // Catches a missing or extra label at compile time, but not two labels in the wrong order.
    static_assert(std::size(kStages) == std::tuple_size_v<decltype(la.stages)>);
    std::string line = "ZO_LINEAR_PROFILE" + fields_text({{"layers", la.layers}, {"tokens", la.tokens}});
    for (std::size_t i = 0; i < la.stages.size(); ++i) line += fields_text({{kStages[i], la.stages[i]}});
    line += fast_path_text("direct_inputs", la.direct_inputs);
    line += fast_path_text("post_input", la.direct_post_input);
    line += fast_path_text("metal", la.decode_post_input_metal);
    lines.push_back(std::move(line));
  }
  return lines;
}

// Every core key is written, zeros included, so a reader finds the same set of names after every
// step.
void StepTelemetry::publish_step_core(IndexedRouteDecisions& index, const TelemetryFacts& facts) const {
  for (std::size_t i = 0; i < kCoreKeyCount; ++i) {
    std::uint64_t v = core_[i];
    const auto key = static_cast<CoreKey>(i);
    // Without a diffusion block the two minima still hold their starting value and would be
    // published as 4294967295; they are written as 0 instead.
    if ((key == CoreKey::DiffusionMinEntropyBp || key == CoreKey::DiffusionMinAcceptanceRateBp) &&
        core(CoreKey::DiffusionBlocks) == 0) {
      v = 0;
    }
    index.upsert(kCoreKeyNames[i], clamp32(v));
  }
  // Selected expert-row reads of streamed experts (KiB rounded down).
  index.upsert("zo_mlx_flash_next_selected_expert_gathers", clamp32(facts.selected_expert_gathers));
  // Rounding down means that small reads can show gathers with a payload of 0: 1023 bytes give 0,
  // where kib_rounded_up would give 1.
  index.upsert("zo_mlx_flash_next_selected_expert_payload_kib", clamp32(facts.selected_expert_bytes / 1024));
  // With no schedule the key is left out altogether, which keeps that case apart from a schedule
  // whose code is 0.
  if (facts.flash_next_verifier_schedule) {
    index.upsert("zo_mlx_flash_next_mtp_verifier_schedule", *facts.flash_next_verifier_schedule);
  }
}

// Writes the n-gram keys, then the MTP keys, then either the family's counters or their resting
// values.
void StepTelemetry::publish_speculation(IndexedRouteDecisions& index) const {
  for (std::size_t i = 0; i < kNgramKeyCount; ++i) index.upsert(kNgramKeyNames[i], clamp32(ngram_[i]));

  // MTP settings, rates and counters: the merged records of the step's MTP requests (an empty
  // record when none drafted), with the process-wide settings.
  std::vector<core::RouteDecision> mtp;
  // The record fills a plain list first, and the loop below passes it through the index. Appending
  // straight to the decision list would bypass the name map and could leave duplicates.
  mtp_.publish(mtp, MtpPublishContext::from_env());
  for (const core::RouteDecision& d : mtp) index.upsert(d.name, d.value);
  // A family road's counters; without any, the Deraz Ariz keys at rest (the minimum starts at
  // the 32-bit maximum).
  if (family_counters_ != nullptr) {
    family_counters_->publish(index);
    // Returning here is required: the loop below would overwrite any of the same names the family
    // has just published with resting values.
    return;
  }
  for (std::string_view name : telemetry_keys::kDerazArizKeys) {
    // The cast brings both branches to 32 bits. Here the resting minimum stays visible as
    // 4294967295, unlike the diffusion minima, which publish 0 when unused.
    index.upsert(name, name == "zo_mlx_flash_next_mtp_min_correction_margin_milli"
                           ? static_cast<std::uint32_t>(kTelemetryU32Max)
                           : 0);
  }
}

namespace {

// A path whose only activity was being blocked by the profile still counts, so its group shows why
// there were no attempts.
bool fast_path_counted(const FastPathCounters& c) {
  return c.attempts != 0 || c.hits != 0 || c.fallbacks != 0 || c.profile_blocked != 0;
}

// The linear-attention group: the stage record when its timer ran, then each fast path whose
// counters moved. Nothing at all when neither holds.
void publish_linear_attention_profile(IndexedRouteDecisions& index, const LinearAttentionProfileSnapshot& la) {
  // Each entry is the middle part of a key: projection_qkvz becomes
  // zo_mlx_linear_attention_profile_projection_qkvz_wall_us. The order must follow la.stages.
  static constexpr std::string_view kStages[] = {
      "projection",   "projection_qkvz", "projection_ba", "projection_qkv",
      "projection_z", "projection_a",    "projection_b",  "conv",
      "qk_norm",      "recurrent",       "output",
  };
  static_assert(std::size(kStages) == std::tuple_size_v<decltype(la.stages)>);
  // The table points into la instead of copying the counters, so it must not be kept beyond this
  // call.
  const std::pair<std::string_view, const FastPathCounters*> paths[] = {
      {"zo_mlx_direct_cpp_linear_attention_inputs_", &la.direct_inputs},
      {"zo_mlx_direct_cpp_linear_attention_post_input_", &la.direct_post_input},
      {"zo_mlx_qwen_linear_attention_decode_post_input_metal_", &la.decode_post_input_metal},
  };
  if (la.enabled != 0) {
    index.upsert("zo_mlx_linear_attention_profile_enabled", la.enabled);
    index.upsert("zo_mlx_linear_attention_profile_layers", la.layers);
    index.upsert("zo_mlx_linear_attention_profile_tokens", la.tokens);
    for (std::size_t i = 0; i < la.stages.size(); ++i) {
      index.upsert("zo_mlx_linear_attention_profile_" + std::string(kStages[i]) + "_wall_us", la.stages[i]);
    }
  }
  // This runs outside the enabled test, so fast-path counters are published even when the stage
  // timer was off.
  for (const auto& [prefix, c] : paths) {
    if (!fast_path_counted(*c)) continue;
    const std::string p(prefix);
    index.upsert(p + "attempts", c->attempts);
    index.upsert(p + "hits", c->hits);
    index.upsert(p + "fallbacks", c->fallbacks);
    index.upsert(p + "profile_blocked", c->profile_blocked);
  }
}

}  // namespace

// The families' profile groups, then the MoE, linear-attention, dense feed-forward fast-path,
// prefill and decode groups, in that order, each when its record collected anything.
void StepTelemetry::publish_forward_profiles(IndexedRouteDecisions& index) const {
  // The families' names go in first and so come ahead of the built-in groups, unless an earlier
  // group already placed them.
  for (const core::RouteDecision& d : family_profiles_) index.upsert(d.name, d.value);
  if (moe_profile_.enabled != 0) {
    const MoeProfileSnapshot& m = moe_profile_;
    index.upsert("zo_mlx_moe_profile_enabled", m.enabled);
    index.upsert("zo_mlx_moe_profile_moe_layers", m.moe_layers);
    index.upsert("zo_mlx_moe_profile_router_us", m.router_us);
    index.upsert("zo_mlx_moe_profile_expert_gate_up_us", m.expert_gate_up_us);
    index.upsert("zo_mlx_moe_profile_expert_activation_us", m.expert_activation_us);
    index.upsert("zo_mlx_moe_profile_expert_down_us", m.expert_down_us);
    index.upsert("zo_mlx_moe_profile_weighted_sum_us", m.weighted_sum_us);
    index.upsert("zo_mlx_moe_profile_shared_expert_us", m.shared_expert_us);
    index.upsert("zo_mlx_moe_profile_total_us", m.total_us);
  }
  publish_linear_attention_profile(index, linear_attention_profile_);
  // This snapshot is judged by its counters alone. One non-zero counter publishes all three keys,
  // so a reader can compare hits with attempts even when one of them is 0.
  if (const DenseFfnFastpathSnapshot& d = dense_ffn_profile_; d.attempts != 0 || d.hits != 0 || d.fallbacks != 0) {
    index.upsert("zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_attempts", d.attempts);
    index.upsert("zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_hits", d.hits);
    index.upsert("zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_fallbacks", d.fallbacks);
  }
  if (prefill_profile_.enabled != 0) {
    const PrefillProfileSnapshot& p = prefill_profile_;
    index.upsert("zo_mlx_prefill_profile_enabled", p.enabled);
    index.upsert("zo_mlx_prefill_profile_prefill_steps", p.prefill_steps);
    index.upsert("zo_mlx_prefill_profile_layers", p.layers);
    index.upsert("zo_mlx_prefill_profile_tokens", p.tokens);
    // The stage name is appended as it stands, so any unit suffix has to be part of the shared
    // name table. The decode group uses the same table, and renaming a stage there changes the
    // keys of both groups.
    for (std::size_t i = 0; i < kForwardProfileStageCount; ++i)
      index.upsert("zo_mlx_prefill_profile_" + std::string(kForwardProfileStageNames[i]), p.stages[i]);
  }
  if (decode_profile_.enabled != 0) {
    const DecodeProfileSnapshot& p = decode_profile_;
    index.upsert("zo_mlx_decode_profile_enabled", p.enabled);
    index.upsert("zo_mlx_decode_profile_decode_steps", p.decode_steps);
    index.upsert("zo_mlx_decode_profile_layers", p.layers);
    for (std::size_t i = 0; i < kForwardProfileStageCount; ++i)
      index.upsert("zo_mlx_decode_profile_" + std::string(kForwardProfileStageNames[i]), p.stages[i]);
  }
}

// The loaded model's layers in each packing form, counted by the runner.
void StepTelemetry::publish_weight_layout(IndexedRouteDecisions& index, const TelemetryFacts& facts) {
  // The keys follow the order of TelemetryFacts::weight_layout: a packed count, then its split
  // counterpart, for each of the three kinds of layer.
  static constexpr std::string_view kLayoutKeys[] = {
      "zo_mlx_dense_ffn_gate_up_packed_layers",        "zo_mlx_dense_ffn_split_gate_up_layers",
      "zo_mlx_dense_attention_qkv_packed_layers",      "zo_mlx_dense_attention_split_qkv_layers",
      "zo_mlx_linear_attention_qkvz_ba_packed_layers", "zo_mlx_linear_attention_split_qkvba_layers",
  };
  // decltype on a plain member access gives the declared std::array type. Extra parentheses around
  // it would yield a reference, for which tuple_size is not defined.
  static_assert(std::size(kLayoutKeys) == std::tuple_size_v<decltype(facts.weight_layout)>);
  for (std::size_t i = 0; i < std::size(kLayoutKeys); ++i) index.upsert(kLayoutKeys[i], facts.weight_layout[i]);
}

// Every family's drafter group, whether or not the model has a drafter attached.
void StepTelemetry::publish_drafter_groups(IndexedRouteDecisions& index, const TelemetryFacts& facts) const {
  if (facts.family_modules == nullptr) return;
  // Joins the runner's pairing status with this step's summed counters, so a hook receives both in
  // one argument.
  const DrafterStepFacts drafter{facts.drafter_status, drafter_};
  for (const families::FamilyModule* m : facts.family_modules->modules) {
    // A module without a drafter hook is passed over. When two modules return the same name, the
    // later row's value remains.
    if (m->step_telemetry.drafter_group == nullptr) continue;
    for (const core::RouteDecision& d : m->step_telemetry.drafter_group(drafter)) index.upsert(d.name, d.value);
  }
}

// The Gemma 4 unified media prefills of the step, when there were any.
void StepTelemetry::publish_unified_media(IndexedRouteDecisions& index) const {
  // The order must match the unified_media array of the items, since merge adds slot by slot and
  // the names are attached only here.
  static constexpr std::string_view kKeys[] = {
      "zo_mlx_gemma4_unified_multimodal_prefill_requests",
      "zo_mlx_gemma4_unified_image_inputs",
      "zo_mlx_gemma4_unified_audio_inputs",
      "zo_mlx_gemma4_unified_video_inputs",
      "zo_mlx_gemma4_unified_visual_inputs",
      "zo_mlx_gemma4_unified_prefix_cache_disabled",
      "zo_mlx_gemma4_unified_mtp_prefill_warmup_skipped",
  };
  static_assert(std::size(kKeys) == std::tuple_size_v<decltype(unified_media_)>);
  // The group is all or nothing: a step with one request and two images writes all seven keys, the
  // unused ones as 0, while a step without media writes none.
  if (std::all_of(unified_media_.begin(), unified_media_.end(), [](std::uint64_t v) { return v == 0; })) return;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) index.upsert(kKeys[i], clamp32(unified_media_[i]));
}

// The tensor summary and the per-width counts appear only when non-zero, but the two gate values
// are written on every call.
void StepTelemetry::publish_affine_quantisation(IndexedRouteDecisions& index, const TelemetryFacts& facts) {
  // Without affine tensors the minimum and maximum widths would be bare zeros that look like real
  // widths, so they are left out with the count.
  if (facts.affine_tensor_count != 0) {
    index.upsert("zo_mlx_affine_tensor_count", facts.affine_tensor_count);
    index.upsert("zo_mlx_affine_min_bits", facts.affine_min_bits);
    index.upsert("zo_mlx_affine_max_bits", facts.affine_max_bits);
  }
  // The position is not the bit width: there is no 7-bit entry, so index 5 stands for 8 bits.
  // Counts of {0, 0, 100, 0, 0, 12} publish 100 under the 4-bit key and 12 under the 8-bit key.
  static constexpr std::string_view kBitKeys[] = {"zo_mlx_affine_2bit_count", "zo_mlx_affine_3bit_count",
                                                  "zo_mlx_affine_4bit_count", "zo_mlx_affine_5bit_count",
                                                  "zo_mlx_affine_6bit_count", "zo_mlx_affine_8bit_count"};
  // The bound 6 has to match both this table and TelemetryFacts::affine_bit_counts; a new width
  // needs all three changed.
  for (std::size_t i = 0; i < 6; ++i) {
    if (facts.affine_bit_counts[i] != 0) index.upsert(kBitKeys[i], facts.affine_bit_counts[i]);
  }
  index.upsert("zo_mlx_experimental_3bit_gate", facts.experimental_3bit_gate);
  index.upsert("zo_mlx_experimental_2bit_gate", facts.experimental_2bit_gate);
}

void StepTelemetry::publish_kv_usage(IndexedRouteDecisions& index) const {
  // The test is on merged items, not on reported usage. If items were merged but none carried
  // usage, the whole group is still written with zeros.
  if (merged_ == 0) return;
  // Counts every merged item, including those without usage, so dividing a total below by it may
  // understate the usage per reporting request.
  index.upsert("zo_mlx_kv_request_snapshots", merged_);
  index.upsert("zo_mlx_kv_logical_tokens", clamp32(kv_.logical_tokens));
  index.upsert("zo_mlx_kv_capacity_tokens", clamp32(kv_.capacity_tokens));
  // Bytes are summed first and rounded once: two requests of 512 bytes each publish 1 KiB, where
  // rounding each request would have given 2.
  index.upsert("zo_mlx_kv_logical_kib", kib_rounded_up(kv_.logical_bytes));
  index.upsert("zo_mlx_kv_capacity_kib", kib_rounded_up(kv_.capacity_bytes));
  index.upsert("zo_mlx_kv_full_attention_layers", clamp32(kv_.full_attention_layers));
  index.upsert("zo_mlx_kv_sliding_window_layers", clamp32(kv_.sliding_window_layers));
  index.upsert("zo_mlx_kv_sliding_retained_tokens", clamp32(kv_.sliding_retained_tokens));
  index.upsert("zo_mlx_kv_sliding_reclaimable_capacity_tokens", clamp32(kv_.sliding_reclaimable_capacity_tokens));
  index.upsert("zo_mlx_kv_sliding_reclaimable_capacity_kib", kib_rounded_up(kv_.sliding_reclaimable_capacity_bytes));
  index.upsert("zo_mlx_kv_rotated_ring_layers", clamp32(kv_.rotated_ring_layers));
  index.upsert("zo_mlx_kv_rotating_ring_slack", clamp32(kv_.rotating_ring_slack));
  index.upsert("zo_mlx_kv_quantized_layers", clamp32(kv_.quantized_layers));
  index.upsert("zo_mlx_kv_linear_state_layers", clamp32(kv_.linear_state_layers));
  index.upsert("zo_mlx_kv_linear_state_kib", kib_rounded_up(kv_.linear_state_bytes));
  index.upsert("zo_mlx_kv_growth_count", clamp32(kv_.growth_count));
  index.upsert("zo_mlx_kv_paged_materialize_us", clamp32(kv_.paged_materialize_us));
  index.upsert("zo_mlx_kv_paged_pool_exhaustion_fallbacks", clamp32(kv_.paged_pool_exhaustion_fallbacks));
  index.upsert("zo_mlx_kv_paged_cow_copies", clamp32(kv_.paged_cow_copies));
  index.upsert("zo_mlx_kv_paged_pool_blocks_used", kv_.paged_pool_blocks_used);
  index.upsert("zo_mlx_kv_paged_pool_shared_blocks", kv_.paged_pool_shared_blocks);
  index.upsert("zo_mlx_kv_paged_pool_slabs", kv_.paged_pool_slabs);
  // The slab bytes merge as a peak, so this is the largest size any one item reported, not a total
  // over the requests.
  index.upsert("zo_mlx_kv_paged_pool_slab_kib", kib_rounded_up(kv_.paged_pool_slab_bytes));
  index.upsert("zo_mlx_kv_paged_pool_slab_grow_events", clamp32(kv_.paged_pool_slab_grow_events));
  index.upsert("zo_mlx_kv_paged_attention_calls", clamp32(kv_.paged_attention_calls));
  index.upsert("zo_mlx_kv_paged_attention_fallbacks", clamp32(kv_.paged_attention_fallbacks));
}

void StepTelemetry::publish_prefix_cache(IndexedRouteDecisions& index) const {
  const MlxPrefixCacheTelemetry& p = prefix_cache_;
  // An empty record writes none of the keys, so their absence means no prefix-cache activity was
  // recorded, while a 0 beside other keys is a real count.
  if (p.is_empty()) return;
  struct Key {
    std::string_view name;
    std::uint32_t value;
  };
  // Once the record is not empty, every row is written, zeros included. The byte totals are
  // converted to KiB here, but disk_bytes_read_kib already carries that unit in its field and must
  // not be converted again.
  const Key prefix_keys[] = {
      {"zo_mlx_prefix_cache_hits", p.hits},
      {"zo_mlx_prefix_cache_misses", p.misses},
      {"zo_mlx_prefix_cache_blocked", p.blocked},
      {"zo_mlx_prefix_cache_blocked_policy_disabled", p.blocked_policy_disabled},
      {"zo_mlx_prefix_cache_blocked_unsupported_layout", p.blocked_unsupported_layout},
      {"zo_mlx_prefix_cache_blocked_trim_failure", p.blocked_trim_failure},
      {"zo_mlx_prefix_cache_blocked_snapshot_incomplete", p.blocked_snapshot_incomplete},
      {"zo_mlx_prefix_cache_blocked_media_identity", p.blocked_media_identity},
      {"zo_mlx_prefix_cache_blocked_restore_error", p.blocked_restore_error},
      {"zo_mlx_prefix_cache_blocked_entry_too_large", p.blocked_entry_too_large},
      {"zo_mlx_prefix_cache_stores", p.stores},
      {"zo_mlx_prefix_cache_evictions", p.evictions},
      {"zo_mlx_prefix_cache_reused_tokens", p.reused_tokens},
      {"zo_mlx_prefix_cache_warmup_tokens", p.warmup_tokens},
      {"zo_mlx_prefix_cache_entries", p.entries},
      {"zo_mlx_prefix_cache_bytes_kib", kib_rounded_up(p.bytes)},
      {"zo_mlx_prefix_cache_native_hits", p.native_hits},
      {"zo_mlx_prefix_cache_native_stores", p.native_stores},
      {"zo_mlx_prefix_cache_native_evictions", p.native_evictions},
      {"zo_mlx_prefix_cache_demotions", p.demotions},
      {"zo_mlx_prefix_cache_demoted_bytes_kib", kib_rounded_up(p.demoted_bytes)},
      {"zo_mlx_prefix_cache_demotion_skips", p.demotion_skips},
      {"zo_mlx_prefix_cache_disk_hits", p.disk_hits},
      {"zo_mlx_prefix_cache_disk_misses", p.disk_misses},
      {"zo_mlx_prefix_cache_disk_inserts", p.disk_inserts},
      {"zo_mlx_prefix_cache_disk_insert_bytes_kib", kib_rounded_up(p.disk_insert_bytes)},
      {"zo_mlx_prefix_cache_disk_evictions", p.disk_evictions},
      {"zo_mlx_prefix_cache_restore_source", p.restore_source},
      {"zo_mlx_prefix_cache_disk_read_wall_us", p.disk_read_wall_us},
      {"zo_mlx_prefix_cache_disk_checksum_wall_us", p.disk_checksum_wall_us},
      {"zo_mlx_prefix_cache_disk_deserialize_wall_us", p.disk_deserialize_wall_us},
      {"zo_mlx_prefix_cache_disk_restore_total_wall_us", p.disk_restore_total_wall_us},
      {"zo_mlx_prefix_cache_disk_bytes_read_kib", p.disk_bytes_read_kib},
      {"zo_mlx_prefix_cache_disk_admitted", p.disk_admitted},
      {"zo_mlx_prefix_cache_disk_admission_rejected", p.disk_admission_rejected},
      {"zo_mlx_prefix_cache_disk_admission_reason_code", p.disk_admission_reason_code},
      {"zo_mlx_prefix_cache_disk_store_enqueued", p.disk_store_enqueued},
      {"zo_mlx_prefix_cache_disk_store_committed", p.disk_store_committed},
      {"zo_mlx_prefix_cache_disk_store_commit_failed", p.disk_store_commit_failed},
      {"zo_mlx_prefix_cache_disk_store_dropped", p.disk_store_dropped},
      {"zo_mlx_prefix_cache_disk_fallback_recompute", p.disk_fallback_recompute},
  };
  for (const Key& k : prefix_keys) index.upsert(k.name, k.value);
  // Names are attached by position to disk_reason_counts, and the entry at index 8 is named
  // reserved_code_9, so the index runs one below that number. Too many names fail to compile, but
  // too few would leave empty names at the end, so extend the table together with
  // kDiskReasonCount.
  static constexpr std::string_view kReasonKeys[kDiskReasonCount] = {
      "zo_mlx_prefix_cache_disk_reason_admitted_always",
      "zo_mlx_prefix_cache_disk_reason_admitted_positive_value",
      "zo_mlx_prefix_cache_disk_reason_disabled",
      "zo_mlx_prefix_cache_disk_reason_unsupported_layout",
      "zo_mlx_prefix_cache_disk_reason_prefix_too_short",
      "zo_mlx_prefix_cache_disk_reason_entry_too_large",
      "zo_mlx_prefix_cache_disk_reason_no_cost_model",
      "zo_mlx_prefix_cache_disk_reason_predicted_no_savings",
      "zo_mlx_prefix_cache_disk_reason_reserved_code_9",
      "zo_mlx_prefix_cache_disk_reason_artifact_identity_unavailable",
  };
  for (std::size_t i = 0; i < kDiskReasonCount; ++i) {
    // Unlike the table above, a reason is written only when it occurred, so a missing key here
    // means a count of 0.
    if (p.disk_reason_counts[i] != 0) index.upsert(kReasonKeys[i], p.disk_reason_counts[i]);
  }
}

}  // namespace zo::model
