/*
 * Flattens one model's engine-step stats into a fixed array addressed by field number. Plain
 * counters are copied straight from the struct, while route figures are looked up by string key in
 * one of two maps, totals or latest. All writes go through one small setter that turns the 1-based
 * field number into an array index, and the result is returned by value, sharing nothing with the
 * input.
 */
#include "server/metrics/step_gauges.h"

#include <string>

namespace zo::server::metrics {
namespace {

// A key absent from the map reads as 0, so a route that was never recorded looks the same as one
// recorded with value 0.
std::uint64_t value_of(const std::map<std::string, std::uint64_t>& values, std::string_view key) {
  // The map is keyed by std::string with the default ordering, which cannot search by string_view,
  // hence the temporary string.
  auto it = values.find(std::string(key));
  return it == values.end() ? 0 : it->second;
}

}  // namespace

EngineStepGauges EngineStepGauges::from(const state::EngineStepStats& s) {
  EngineStepGauges g;
  // Field numbers must stay within 1 to kFields: the index is unchecked, and field 0 would wrap to
  // a huge size_t. Field 62 lands in slot 61.
  auto set = [&g](int field, std::uint64_t v) { g.fields[static_cast<std::size_t>(field - 1)] = v; };
  set(1, s.steps_total);
  set(2, s.scheduled_requests_total);
  set(3, s.scheduled_tokens_total);
  set(4, s.scheduled_requests);
  set(5, s.scheduled_tokens);
  set(6, s.kv_usage_blocks);
  set(7, s.waiting_requests);
  set(8, s.prefix_hits_total);
  set(9, s.kv.allocated_blocks_total);
  set(10, s.kv.released_blocks_total);
  set(11, s.kv.cache_evictions_total);
  set(12, s.kv.free_blocks);
  set(13, s.kv.block_tables);
  set(14, s.kv.prompt_entries);
  set(15, s.kv.block_ref_entries);
  set(16, s.kv.live_prefix_index_keys);
  set(17, s.kv.live_prefix_request_refs);
  set(18, s.kv.cached_blocks);
  set(19, s.kv.cached_child_index_keys);
  set(20, s.kv.cached_child_edges);
  set(21, s.request_active_records);
  set(22, s.request_terminal_snapshots);
  set(23, s.request_terminal_snapshot_order);
  set(24, s.request_terminal_snapshot_bytes);
  // Route counters (totals) and route values (latest), by the key the route metadata carries.
  struct RouteField {
    int field;
    std::string_view key;
    // Picks the source map: true reads route_latest, false reads route_totals. A key looked up in
    // the wrong map would quietly give 0 if it is missing there.
    bool latest;
  };
  // Numbers jump from 39 to 47 because 40 to 46 are filled by the loop over the fallback reasons
  // below.
  static constexpr RouteField kRouteFields[] = {
      {25, "zo_mtp_draft_tokens", false},
      {26, "zo_mtp_accepted_tokens", false},
      {27, "zo_mtp_direct_fallback_steps", false},
      {28, "zo_mlx_flash_next_mtp_attach_failed", false},
      {29, "zo_mlx_flash_next_mtp_cursor_initialized", false},
      {30, "zo_mlx_flash_next_mtp_cursor_restored", false},
      {31, "zo_mlx_flash_next_mtp_resumed_without_cursor", false},
      {32, "zo_mlx_flash_next_mtp_prefill_absorb_failures", false},
      {33, "zo_mlx_flash_next_mtp_cursor_dropped", false},
      {34, "zo_mlx_flash_next_mtp_cursor_paused_steps", false},
      {35, "zo_mlx_flash_next_mtp_cursor_resumed", false},
      {36, "zo_mlx_flash_next_mtp_cursor_pause_overflows", false},
      {37, "zo_mlx_flash_next_mtp_verified_steps", false},
      {38, "zo_mlx_flash_next_mtp_accepted_steps", false},
      {39, "zo_mlx_flash_next_mtp_step_errors", false},
      {47, "zo_mtp_mtp_only_accept_rate_ewma_x1000", true},
      {48, "zo_mlx_flash_next_selected_expert_gathers", false},
      {49, "zo_mlx_flash_next_selected_expert_payload_kib", false},
      {50, "zo_mlx_prefix_cache_hits", false},
      {51, "zo_mlx_prefix_cache_misses", false},
      {52, "zo_mlx_prefix_cache_reused_tokens", false},
      {53, "zo_mlx_prefix_cache_warmup_tokens", false},
      {54, "zo_mlx_prefix_cache_blocked_entry_too_large", false},
      {55, "zo_mlx_prefill_wall_us", false},
      {56, "zo_mlx_prefill_forward_wall_us", false},
      {57, "zo_mlx_prefill_prefix_cache_wall_us", false},
      {58, "zo_mlx_prefill_generation_state_wall_us", false},
      {59, "zo_mlx_mtp_model_policy_active", true},
      {60, "zo_mlx_mtp_model_policy_route_safe", true},
      {61, "zo_mlx_mtp_certified_default_on", true},
      {62, "zo_mlx_mtp_runtime_enabled_by_default", true},
  };
  for (const RouteField& f : kRouteFields) set(f.field, value_of(f.latest ? s.route_latest : s.route_totals, f.key));
  // Position in the key array decides the field: i = 0 writes field 40 and i = 6 writes field 46.
  // Reordering the keys therefore renumbers the reasons, and an eighth key would overwrite field
  // 47, already set from the table.
  for (std::size_t i = 0; i < kDirectFallbackReasonKeys.size(); ++i) {
    set(40 + static_cast<int>(i), value_of(s.route_totals, kDirectFallbackReasonKeys[i]));
  }
  return g;
}

}  // namespace zo::server::metrics
