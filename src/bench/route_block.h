// The route block: the benchmark's stable JSON view of an engine route (execution plan,
// attention route, KV mode, prefix-cache path, barrier mode and the named decisions), with the
// flags, counters and dispatch shares read from the decisions and the labels that condense them.
// Every run artefact shows a route through this block; readers downstream (readiness verdicts,
// regression comparison, summaries) read its keys by name.
//
// Decisions are read by name: the first entry of that name counts, a missing one reads as 0.
// All functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "core/engine/route_metadata.h"
#include "sdk/route_report.h"

namespace zo::bench {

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
