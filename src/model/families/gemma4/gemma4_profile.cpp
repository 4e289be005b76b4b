/*
 * Accumulates stage times and layer counters in one shared record, which a take copies out and
 * resets; both writers set enabled, so an untouched record can be told from one whose counters are
 * all zero.
 */
#include "model/families/gemma4/gemma4_profile.h"

#include "base/check.h"
#include "model/profile/profile_record.h"

namespace zo::model {

void profile_eval_elapsed(bool active, std::size_t stage, ProfileClock::time_point start,
                          const std::vector<const mlx_sys::MlxArray*>& arrays) {
  if (!active) return;
  // The stage indexes the five-entry stages array below, so a value out of range stops here,
  // before any array is evaluated.
  ZO_CHECK(stage < 5);
  const std::uint32_t us = eval_profile_stage(start, arrays);
  update_profile_record<Gemma4MoeProfileSnapshot>([&](Gemma4MoeProfileSnapshot& r) {
    r.enabled = 1;
    add_profile_field(r.stages[stage], us);
  });
}

void record_gemma4_moe_counters(const Gemma4MoeProfileSnapshot& d) {
  update_profile_record<Gemma4MoeProfileSnapshot>([&](Gemma4MoeProfileSnapshot& r) {
    r.enabled = 1;
    add_profile_field(r.decode_layers, d.decode_layers);
    add_profile_field(r.topk_selections, d.topk_selections);
    add_profile_field(r.sorted_gather_layers, d.sorted_gather_layers);
    add_profile_field(r.unsorted_gather_layers, d.unsorted_gather_layers);
  });
}

Gemma4MoeProfileSnapshot take_gemma4_moe_profile_snapshot() {
  if (!profile_env_enabled(kGemma4MoeProfileSwitch)) return {};
  return take_profile_record<Gemma4MoeProfileSnapshot>();
}

}  // namespace zo::model
