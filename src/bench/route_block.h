// The route block: the benchmark's stable JSON view of an engine route (execution plan,
// attention route, KV mode, prefix-cache path, barrier mode and the named decisions), with the
// flags, counters and dispatch shares read from the decisions and the labels that condense them.
// Every run artefact shows a route through this block; readers downstream (readiness verdicts,
// regression comparison, summaries) read its keys by name.
//
// Decisions are read by name: the first entry of that name counts, a missing one reads as 0.
// All functions are pure.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/engine/route_metadata.h"
#include "sdk/route_report.h"

namespace zo::bench {

// The KV telemetry decisions that the route block copies to its top level when present (and that
// the trusted baseline page lists), in their fixed order.
inline constexpr std::array<std::string_view, 26> kKvTelemetryDecisions = {
    "zo_mlx_kv_request_snapshots",
    "zo_mlx_kv_logical_tokens",
    "zo_mlx_kv_capacity_tokens",
    "zo_mlx_kv_logical_kib",
    "zo_mlx_kv_capacity_kib",
    "zo_mlx_kv_full_attention_layers",
    "zo_mlx_kv_sliding_window_layers",
    "zo_mlx_kv_sliding_retained_tokens",
    "zo_mlx_kv_sliding_reclaimable_capacity_tokens",
    "zo_mlx_kv_sliding_reclaimable_capacity_kib",
    "zo_mlx_kv_rotated_ring_layers",
    "zo_mlx_kv_rotating_ring_slack",
    "zo_mlx_kv_quantized_layers",
    "zo_mlx_kv_linear_state_layers",
    "zo_mlx_kv_linear_state_kib",
    "zo_mlx_kv_growth_count",
    "zo_mlx_kv_paged_materialize_us",
    "zo_mlx_kv_paged_pool_exhaustion_fallbacks",
    "zo_mlx_kv_paged_cow_copies",
    "zo_mlx_kv_paged_pool_blocks_used",
    "zo_mlx_kv_paged_pool_shared_blocks",
    "zo_mlx_kv_paged_pool_slabs",
    "zo_mlx_kv_paged_pool_slab_kib",
    "zo_mlx_kv_paged_pool_slab_grow_events",
    "zo_mlx_kv_paged_attention_calls",
    "zo_mlx_kv_paged_attention_fallbacks",
};

// A response's route as a RouteMetadata: the five texts copied, the decisions in name order.
core::RouteMetadata route_metadata_from_generate_route(const sdk::GenerateRouteReport& report);

// The route block (an object assembled as a value: written with sorted keys).
base::json::Value serialize_route_metadata(const core::RouteMetadata& route);

// One of ten fixed labels: "metal_real_model_forward", ..., "delegated_backend_runtime",
// "none_observed".
std::string_view route_execution_semantics_label(const core::RouteMetadata& route);

// Where reused prompt prefixes came from: a fixed label, or "route_label:" and the path.
std::string prefix_reuse_provenance_label(const core::RouteMetadata& route);

}  // namespace zo::bench
