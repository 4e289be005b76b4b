/*
 * Turns the named decisions and texts of a run's route into two report values and their JSON. A
 * route report starts from one step's metadata through from_route, then merge_native_route_into
 * folds further reports into it, so steps must be merged in the order they ran: for texts and
 * plain decisions the later step wins. The MTP report is read in one go from a finished decision
 * map and has no merge. Names are matched as exact strings, so a renamed decision is not detected
 * here; it falls back to the default treatment.
 */
#include "sdk/route_report.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zo::sdk {
namespace {

using base::json::Value;

// Names whose merged value is the larger of the two, not their sum. A decision missing from this
// list is overwritten by each newer step that carries it, so a new running total has to be added
// here or a later, smaller value would replace it. The array size must follow the list: a size set
// too high leaves empty names at the end.
constexpr std::array<std::string_view, 28> kAccumulatingCounters = {
    "prefix_reused_requests",
    "live_share_hits",
    "retained_cache_hits",
    "prefix_reused_blocks",
    "prefix_reused_tokens",
    "zo_mlx_prefix_cache_reused_tokens",
    "blocked_prefix_reuse_requests",
    "blocked_prefix_reuse_blocks",
    "blocked_prefix_reuse_tokens",
    "max_prefix_blocks_reused_per_request",
    "branch_prefill_requests",
    "branch_decode_requests",
    "branch_prefill_tail_tokens",
    "branch_decode_tokens",
    "zo_mlx_decode_steps",
    "zo_mlx_decode_wall_us",
    "zo_mlx_direct_bootstrap_steps",
    "zo_mlx_direct_bootstrap_wall_us",
    "zo_mlx_direct_pipeline_steps",
    "zo_mlx_direct_pipeline_wall_us",
    "zo_mlx_direct_pipeline_forward_wall_us",
    "zo_mlx_direct_pipeline_async_eval_wall_us",
    "zo_mlx_direct_pipeline_pending_eval_wall_us",
    "zo_mlx_single_decode_steps",
    "zo_mlx_single_decode_wall_us",
    "zo_mlx_ngram_decode_steps",
    "zo_mlx_ngram_decode_wall_us",
    "zo_mlx_production_decode_evals",
};

bool is_accumulating(std::string_view name) {
  return std::find(kAccumulatingCounters.begin(), kAccumulatingCounters.end(), name) != kAccumulatingCounters.end();
}

// Absent texts are left out, never written as null; an empty present text is written.
void put_text(Value& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) out.set(key, Value(*v));
}

}  // namespace

// Copies the five texts with their absence intact, which lets a later merge tell "not reported"
// from an empty text.
GenerateRouteReport GenerateRouteReport::from_route(const core::RouteMetadata& route) {
  GenerateRouteReport r;
  // Later occurrences overwrite earlier ones; the map keeps names in byte order.
  for (const auto& d : route.crossover_decisions) r.crossover_decisions[d.name] = d.value;
  r.execution_plan = route.execution_plan;
  r.attention_route = route.attention_route;
  r.kv_mode = route.kv_mode;
  r.prefix_cache_path = route.prefix_cache_path;
  r.barrier_mode = route.barrier_mode;
  return r;
}

// A null map gives the default report, with every flag false and every count 0. A name missing
// from the map also reads as 0, so the report cannot tell it from a recorded zero.
GenerateMtpReport GenerateMtpReport::from_route(const std::map<std::string, std::uint32_t>* decisions) {
  GenerateMtpReport r;
  if (decisions == nullptr) return r;
  auto get = [&](const char* name) -> std::uint32_t {
    auto it = decisions->find(name);
    return it == decisions->end() ? 0 : it->second;
  };
  r.available = get("zo_mtp_available") != 0;
  r.requested = get("zo_mtp_requested") != 0;
  r.direct_fallback_steps = get("zo_mtp_direct_fallback_steps");
  r.draft_tokens = get("zo_mtp_draft_tokens");
  r.accepted_tokens = get("zo_mtp_accepted_tokens");
  r.decode_steps = get("zo_mtp_decode_steps");
  // Derived from the step count, not from a decision of its own: requested can be true while
  // active stays false because no MTP step ran.
  r.active = r.decode_steps != 0;
  return r;
}

// The source is taken by value so that its texts can be moved out. A text absent from the source
// leaves the target's text as it was.
void merge_native_route_into(GenerateRouteReport& target, GenerateRouteReport source) {
  if (source.execution_plan) target.execution_plan = std::move(source.execution_plan);
  if (source.attention_route) target.attention_route = std::move(source.attention_route);
  if (source.kv_mode) target.kv_mode = std::move(source.kv_mode);
  if (source.barrier_mode) target.barrier_mode = std::move(source.barrier_mode);
  if (source.prefix_cache_path) {
    // With "metadata_lookup" arriving over another present path, the target stays; over an absent
    // path it is taken. Any other incoming path replaces the target.
    const bool keep_target = target.prefix_cache_path && *source.prefix_cache_path == "metadata_lookup" &&
                             *target.prefix_cache_path != "metadata_lookup";
    if (!keep_target) target.prefix_cache_path = std::move(source.prefix_cache_path);
  }
  for (auto& [name, value] : source.crossover_decisions) {
    auto& slot = target.crossover_decisions[name];  // 0 when new
    // For a listed counter, 5 then 3 stays 5 and 5 then 7 becomes 7; for an unlisted decision, 5
    // then 3 becomes 3. Names found only in the target are not touched.
    slot = is_accumulating(name) ? std::max(slot, value) : value;
  }
}

Value to_json(const GenerateRouteReport& r) {
  Value out = Value::object();
  put_text(out, "execution_plan", r.execution_plan);
  put_text(out, "attention_route", r.attention_route);
  put_text(out, "kv_mode", r.kv_mode);
  put_text(out, "prefix_cache_path", r.prefix_cache_path);
  put_text(out, "barrier_mode", r.barrier_mode);
  // An empty map leaves the key out altogether, so readers must accept its absence.
  if (!r.crossover_decisions.empty()) {
    Value decisions = Value::object();
    for (const auto& [k, v] : r.crossover_decisions) decisions.set(k, Value(v));
    out.set("crossover_decisions", std::move(decisions));
  }
  return out;
}

// Unlike the route report, this one writes each field even when it is false or 0.
Value to_json(const GenerateMtpReport& r) {
  Value out = Value::object();
  out.set("available", r.available);
  out.set("requested", r.requested);
  out.set("active", r.active);
  out.set("direct_fallback_steps", r.direct_fallback_steps);
  out.set("draft_tokens", r.draft_tokens);
  out.set("accepted_tokens", r.accepted_tokens);
  out.set("decode_steps", r.decode_steps);
  return out;
}

}  // namespace zo::sdk
