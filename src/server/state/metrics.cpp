/*
 * Turns engine step reports and request outcomes into totals, latest values and latency
 * statistics, which readers get as copies. record_step hands each report to its model's
 * EngineStepStats under steps_mu_, and apply sorts the route values by the three key lists into
 * increases, sums and latest values. When a model goes, retire_model_steps takes its record out of
 * the map and folds the cumulative part into retired_. Step totals saturate instead of wrapping.
 */
#include "server/state/metrics.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/mutex.h"
#include "base/saturating.h"

namespace zo::server::state {
namespace {

using base::sat_add;
using base::sat_mul;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Route counters kept as a running total of increases (a drop counts as a restart from 0).
constexpr std::array<std::string_view, 25> kTrackedRouteCounters = {
    "zo_mtp_draft_tokens",
    "zo_mtp_accepted_tokens",
    "zo_mtp_direct_fallback_steps",
    "zo_mlx_flash_next_mtp_cursor_initialized",
    "zo_mlx_flash_next_mtp_cursor_restored",
    "zo_mlx_flash_next_mtp_resumed_without_cursor",
    "zo_mlx_flash_next_mtp_prefill_absorb_failures",
    "zo_mlx_flash_next_mtp_cursor_dropped",
    "zo_mlx_flash_next_mtp_cursor_paused_steps",
    "zo_mlx_flash_next_mtp_cursor_resumed",
    "zo_mlx_flash_next_mtp_cursor_pause_overflows",
    "zo_mlx_flash_next_mtp_verified_steps",
    "zo_mlx_flash_next_mtp_accepted_steps",
    "zo_mlx_flash_next_mtp_step_errors",
    "zo_mlx_flash_next_mtp_direct_fallback_not_strict_greedy",
    "zo_mlx_flash_next_mtp_direct_fallback_think_control",
    "zo_mlx_flash_next_mtp_direct_fallback_pending_direct",
    "zo_mlx_flash_next_mtp_direct_fallback_no_budget",
    "zo_mlx_flash_next_mtp_direct_fallback_cursor_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_components_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_step_error",
    "zo_mlx_prefill_wall_us",
    "zo_mlx_prefill_forward_wall_us",
    "zo_mlx_prefill_prefix_cache_wall_us",
    "zo_mlx_prefill_generation_state_wall_us",
};

// Route counters added as reported.
constexpr std::array<std::string_view, 8> kSummedRouteCounters = {
    "zo_mlx_flash_next_mtp_attach_failed",
    "zo_mlx_flash_next_selected_expert_gathers",
    "zo_mlx_flash_next_selected_expert_payload_kib",
    "zo_mlx_prefix_cache_hits",
    "zo_mlx_prefix_cache_misses",
    "zo_mlx_prefix_cache_reused_tokens",
    "zo_mlx_prefix_cache_warmup_tokens",
    "zo_mlx_prefix_cache_blocked_entry_too_large",
};

// Route values stored as the latest value.
constexpr std::array<std::string_view, 5> kLatestRouteValues = {
    "zo_mtp_mtp_only_accept_rate_ewma_x1000", "zo_mlx_mtp_model_policy_active",
    "zo_mlx_mtp_model_policy_route_safe",     "zo_mlx_mtp_certified_default_on",
    "zo_mlx_mtp_runtime_enabled_by_default",
};

// Keeps an absent key apart from a reported 0. The loops in apply skip an absent key, so its
// stored value stays, while a reported 0 is processed like any other reading.
std::optional<std::uint64_t> route_value(const std::map<std::string, std::uint32_t>& routes, std::string_view key) {
  auto it = routes.find(std::string(key));
  if (it == routes.end()) return std::nullopt;
  return it->second;
}

void apply_memory(std::optional<ModelMemoryGauges>& memory, const std::map<std::string, std::uint32_t>& routes) {
  std::optional<std::uint64_t> snapshots = route_value(routes, "zo_mlx_kv_request_snapshots");
  // A step without KV snapshots leaves the gauges of the last step that had them, instead of
  // replacing them with zeros.
  if (!snapshots || *snapshots == 0) return;
  auto get = [&](std::string_view key) { return route_value(routes, key).value_or(0); };
  // Starts from zeros and replaces the old gauges as a whole at the end, so figures of two
  // different steps are never mixed.
  ModelMemoryGauges m;
  // Route values in KiB are stored as bytes, so 2 becomes 2048. A 32-bit value times 1024 fits
  // easily in 64 bits.
  m.kv_logical_bytes = sat_mul(get("zo_mlx_kv_logical_kib"), 1024);
  m.kv_capacity_bytes = sat_mul(get("zo_mlx_kv_capacity_kib"), 1024);
  m.kv_linear_state_bytes = sat_mul(get("zo_mlx_kv_linear_state_kib"), 1024);
  m.kv_paged_pool_slab_bytes = sat_mul(get("zo_mlx_kv_paged_pool_slab_kib"), 1024);
  m.prefix_cache_bytes = sat_mul(get("zo_mlx_prefix_cache_bytes_kib"), 1024);
  m.kv_full_attention_layers = get("zo_mlx_kv_full_attention_layers");
  m.kv_sliding_window_layers = get("zo_mlx_kv_sliding_window_layers");
  m.kv_rotated_ring_layers = get("zo_mlx_kv_rotated_ring_layers");
  m.kv_linear_state_layers = get("zo_mlx_kv_linear_state_layers");
  m.kv_paged_pool_slabs = get("zo_mlx_kv_paged_pool_slabs");
  memory = m;
}

}  // namespace

std::uint64_t ModelMemoryGauges::physical_kv_bytes() const {
  // Slabs and capacity are alternatives and are not added together. With linear state 1024,
  // capacity 2048 and no slabs the result is 3072; with slabs of 4096 it is 5120, whatever the
  // capacity.
  std::uint64_t kv = kv_paged_pool_slab_bytes != 0 ? kv_paged_pool_slab_bytes : kv_capacity_bytes;
  return sat_add(kv_linear_state_bytes, kv);
}

// Takes no lock itself; record_step calls it with steps_mu_ held. Each call counts as one step,
// even for an empty report. The plain fields are overwritten, so they show just the newest step.
void EngineStepStats::apply(const sdk::EngineStepReport& s) {
  steps_total = sat_add(steps_total, 1);
  scheduled_requests_total = sat_add(scheduled_requests_total, s.scheduled_requests);
  scheduled_tokens_total = sat_add(scheduled_tokens_total, s.scheduled_tokens);
  scheduled_requests = s.scheduled_requests;
  scheduled_tokens = s.scheduled_tokens;
  kv_usage_blocks = s.kv_usage_blocks;
  waiting_requests = s.waiting_requests;
  prefix_hits_total = sat_add(prefix_hits_total, s.prefix_hits);
  // Replaced whole, because the block totals inside are taken as already cumulative. Adding them
  // at each step, as is done for prefix_hits, would count earlier steps again.
  kv = s.kv;
  request_active_records = s.request_active_records;
  request_terminal_snapshots = s.request_terminal_snapshots;
  request_terminal_snapshot_order = s.request_terminal_snapshot_order;
  request_terminal_snapshot_bytes = s.request_terminal_snapshot_bytes;
  if (!s.route) return;
  const auto& routes = s.route->crossover_decisions;
  apply_memory(memory, routes);
  for (std::string_view key : kTrackedRouteCounters) {
    std::optional<std::uint64_t> v = route_value(routes, key);
    if (!v) continue;
    std::string k(key);
    // A key seen for the first time starts at 0 in both maps, so its first reading is added in
    // full.
    std::uint64_t& last = route_last[k];
    std::uint64_t& total = route_totals[k];
    // Readings of 100, 40 and 80 add 100, 40 and 40, which makes 180. An equal reading adds 0.
    // `last` has to be updated after this line, or the difference would always be 0.
    total = sat_add(total, last <= *v ? *v - last : *v);
    last = *v;
  }
  for (std::string_view key : kSummedRouteCounters) {
    if (std::optional<std::uint64_t> v = route_value(routes, key)) {
      // Here a reading is taken as the step's own amount, so 3 followed by 2 makes 5.
      std::uint64_t& total = route_totals[std::string(key)];
      total = sat_add(total, *v);
    }
  }
  for (std::string_view key : kLatestRouteValues) {
    if (std::optional<std::uint64_t> v = route_value(routes, key)) {
      route_latest[std::string(key)] = *v;
    }
  }
}

// Of `kv` only the three running totals go over. Sizes, queue lengths, memory and last readings
// describe a running model, and their sum over retired models would mean nothing. The method adds
// on every call, so a record folded twice counts twice.
void EngineStepStats::fold_into(EngineStepStats& t) const {
  t.steps_total = sat_add(t.steps_total, steps_total);
  t.scheduled_requests_total = sat_add(t.scheduled_requests_total, scheduled_requests_total);
  t.scheduled_tokens_total = sat_add(t.scheduled_tokens_total, scheduled_tokens_total);
  t.prefix_hits_total = sat_add(t.prefix_hits_total, prefix_hits_total);
  t.kv.allocated_blocks_total = sat_add(t.kv.allocated_blocks_total, kv.allocated_blocks_total);
  t.kv.released_blocks_total = sat_add(t.kv.released_blocks_total, kv.released_blocks_total);
  t.kv.cache_evictions_total = sat_add(t.kv.cache_evictions_total, kv.cache_evictions_total);
  for (const auto& [key, v] : route_totals) {
    std::uint64_t& total = t.route_totals[key];
    total = sat_add(total, v);
  }
}

void ServerMetrics::record_step(const std::string& model_id, const sdk::EngineStepReport& sample) {
  base::MutexLock lock(steps_mu_);
  // Creates the record at a model's first step. A report that comes in after retire_model_steps
  // therefore starts a new record from zero under the same id.
  steps_[model_id].apply(sample);
}

void ServerMetrics::record_pressure(generation::GenerationPressureEvent event) {
  // Everything other than QueueSaturated counts as a backlog overflow, so a new event kind needs
  // its own branch here.
  if (event == generation::GenerationPressureEvent::QueueSaturated) {
    generation_saturated_commands_total.fetch_add(1, std::memory_order_relaxed);
  } else {
    generation_stream_backlog_overflows_total.fetch_add(1, std::memory_order_relaxed);
  }
}

void ServerMetrics::record_terminal(const generation::TerminalRequestStats& stats) {
  // Counts every finished request, including those that carry no timings and leave the statistics
  // below unchanged.
  generation_completed_requests_total.fetch_add(1, std::memory_order_relaxed);
  base::MutexLock lock(serving_mu_);
  if (stats.time_to_first_token_us) {
    // Whole milliseconds, rounded up.
    serving_.ttft_window_ms.push_back(*stats.time_to_first_token_us / 1000 +
                                      (*stats.time_to_first_token_us % 1000 != 0));
    while (serving_.ttft_window_ms.size() > ServingStats::kTtftWindow) {
      serving_.ttft_window_ms.pop_front();
    }
  }
  if (stats.decode_tokens_per_second) {
    double v = *stats.decode_tokens_per_second;
    // Without this test a single NaN or infinite rate would stay in the average for good, since
    // each new value is computed from the old one.
    if (std::isfinite(v) && v > 0.0) {
      auto& ewma = serving_.decode_tok_per_sec_ewma;
      // The first valid rate becomes the average, and each later one moves it a fifth of the way:
      // 10 followed by 20 gives 10 + 0.2 * 10 = 12.
      ewma = ewma ? *ewma + 0.2 * (v - *ewma) : v;
    }
  }
}

void ServerMetrics::retire_model_steps(const std::string& model_id) {
  // The record is moved out under steps_mu_ and folded after that lock is released, so the two
  // mutexes are never nested and need no lock order. Since the entry is erased, a second call for
  // the same id returns at the lookup and folds nothing twice.
  std::optional<EngineStepStats> removed;
  {
    base::MutexLock lock(steps_mu_);
    auto it = steps_.find(model_id);
    if (it == steps_.end()) return;
    removed = std::move(it->second);
    steps_.erase(it);
  }
  base::MutexLock lock(retired_mu_);
  removed->fold_into(retired_);
}

// This reader and the two below copy while holding their lock, so each copy is consistent in
// itself. Copies taken by separate calls may come from different moments.
ServingStats ServerMetrics::serving() const {
  base::MutexLock lock(serving_mu_);
  return serving_;
}

EngineStepStats ServerMetrics::retired_step_totals() const {
  base::MutexLock lock(retired_mu_);
  return retired_;
}

std::map<std::string, EngineStepStats> ServerMetrics::step_stats() const {
  base::MutexLock lock(steps_mu_);
  return steps_;
}

}  // namespace zo::server::state
