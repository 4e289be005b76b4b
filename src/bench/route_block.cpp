/*
 * Flattens a route into one JSON object by looking up named decisions through a few small helpers
 * and three constant tables that pair output keys with decision names. The serializer first writes
 * the route's texts and labels, then the table-driven flags, counters and shares, then the KV
 * telemetry, and last the whole decision list. The label functions run the same lookups on their
 * own, so a caller can get a label without building the block. Nothing is cached between calls:
 * every lookup scans the decision list again.
 */
#include "bench/route_block.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zo::bench {

namespace {

using base::json::Value;
using core::RouteMetadata;

// Linear scan with an exact, case-sensitive match. The 0 for a missing name cannot be told from a
// recorded 0, so code that must distinguish the two has to walk the list itself, as the KV
// telemetry loop in serialize_route_metadata does.
std::uint32_t decision(const RouteMetadata& r, std::string_view name) {
  for (const core::RouteDecision& d : r.crossover_decisions) {
    if (d.name.size() == name.size() && d.name == name) return d.value;
  }
  return 0;
}
// Any nonzero value counts as set, so counters can be tested as flags too: a dispatch count of 12
// reads as true.
bool flag(const RouteMetadata& r, std::string_view name) { return decision(r, name) != 0; }
// For facts that may be recorded under either of two decision names. One nonzero entry is enough,
// and a 0 under one name does not cancel a 1 under the other.
bool either_flag(const RouteMetadata& r, std::string_view first, std::string_view second) {
  return flag(r, first) || flag(r, second);
}

// Not a row of kFlagRows because two decisions feed it, while each row there names a single one.
bool complete_forward_supported(const RouteMetadata& r) {
  return either_flag(r, "metal_dispatch_complete_model_forward_supported",
                     "metal_dispatch_runtime_complete_model_forward_supported");
}

// clang-format off
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFlagRows = {{
    {"metal_numeric_scaffold_only", "metal_dispatch_numeric_scaffold_only"},
    {"metal_real_model_forward", "metal_dispatch_real_model_forward"},
    {"mlx_metal_prefix_layers_attention", "metal_dispatch_prefix_layers_native_attention"},
    {"metal_prefix_layers_cpu_reference", "metal_dispatch_prefix_layers_cpu_reference"},
    {"metal_direct_decode_tokens", "metal_dispatch_direct_decode_tokens"},
    {"metal_direct_decode_model_bound_ffn", "metal_dispatch_direct_decode_model_bound_ffn"},
    {"metal_model_artifacts_validated", "metal_dispatch_model_artifacts_validated"},
}};

// Each row is the output key, then the decision it is read from. The two differ in wording (a
// "native" decision appears under an "mlx_metal" key), so a change to one side must leave the
// other intact. The declared size has to match the rows: an extra row does not compile, but a
// missing one leaves an empty pair that would be written under an empty key. The checksum row is
// no count but is copied in the same way.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kCounterRows = {{
    {"metal_model_layer_count", "metal_dispatch_model_layer_count"},
    {"mlx_metal_prefix_dispatch_count", "metal_dispatch_prefix_native_dispatch_count"},
    {"metal_prefix_cpu_reference_dispatch_count", "metal_dispatch_prefix_cpu_reference_dispatch_count"},
    {"mlx_metal_prefix_projection_row_count", "metal_dispatch_prefix_native_projection_row_count"},
    {"metal_prefix_cpu_projection_row_count", "metal_dispatch_prefix_cpu_projection_row_count"},
    {"mlx_metal_prefix_rms_norm_element_count", "metal_dispatch_prefix_native_rms_norm_element_count"},
    {"metal_prefix_cpu_rms_norm_element_count", "metal_dispatch_prefix_cpu_rms_norm_element_count"},
    {"mlx_metal_prefix_ffn_activation_element_count", "metal_dispatch_prefix_native_ffn_activation_element_count"},
    {"metal_prefix_cpu_ffn_activation_element_count", "metal_dispatch_prefix_cpu_ffn_activation_element_count"},
    {"mlx_metal_prefix_residual_add_element_count", "metal_dispatch_prefix_native_residual_add_element_count"},
    {"metal_prefix_cpu_residual_add_element_count", "metal_dispatch_prefix_cpu_residual_add_element_count"},
    {"mlx_metal_prefix_scale_element_count", "metal_dispatch_prefix_native_scale_element_count"},
    {"metal_prefix_cpu_scale_element_count", "metal_dispatch_prefix_cpu_scale_element_count"},
    {"mlx_metal_projection_f32_binding_count", "metal_dispatch_native_projection_f32_binding_count"},
    {"mlx_metal_projection_f16_binding_count", "metal_dispatch_native_projection_f16_binding_count"},
    {"mlx_metal_projection_bf16_binding_count", "metal_dispatch_native_projection_bf16_binding_count"},
    {"mlx_metal_projection_unsupported_binding_count", "metal_dispatch_native_projection_unsupported_binding_count"},
    {"mlx_metal_rms_norm_f32_binding_count", "metal_dispatch_native_rms_norm_f32_binding_count"},
    {"mlx_metal_rms_norm_f16_binding_count", "metal_dispatch_native_rms_norm_f16_binding_count"},
    {"mlx_metal_rms_norm_bf16_binding_count", "metal_dispatch_native_rms_norm_bf16_binding_count"},
    {"mlx_metal_rms_norm_unsupported_binding_count", "metal_dispatch_native_rms_norm_unsupported_binding_count"},
    {"metal_direct_decode_checksum_lo", "metal_dispatch_direct_decode_checksum_lo"},
    {"mlx_metal_direct_decode_projection_row_count", "metal_dispatch_direct_decode_native_projection_row_count"},
    {"metal_direct_decode_cpu_projection_row_count", "metal_dispatch_direct_decode_cpu_projection_row_count"},
    {"mlx_metal_direct_decode_rms_norm_element_count", "metal_dispatch_direct_decode_native_rms_norm_element_count"},
    {"metal_direct_decode_cpu_rms_norm_element_count", "metal_dispatch_direct_decode_cpu_rms_norm_element_count"},
    {"mlx_metal_direct_decode_ffn_activation_element_count", "metal_dispatch_direct_decode_native_ffn_activation_element_count"},
    {"metal_direct_decode_cpu_ffn_activation_element_count", "metal_dispatch_direct_decode_cpu_ffn_activation_element_count"},
    {"mlx_metal_direct_decode_residual_add_element_count", "metal_dispatch_direct_decode_native_residual_add_element_count"},
    {"metal_direct_decode_cpu_residual_add_element_count", "metal_dispatch_direct_decode_cpu_residual_add_element_count"},
    {"mlx_metal_direct_decode_scale_element_count", "metal_dispatch_direct_decode_native_scale_element_count"},
    {"metal_direct_decode_cpu_scale_element_count", "metal_dispatch_direct_decode_cpu_scale_element_count"},
    {"metal_direct_decode_batched_logits_group_count", "metal_dispatch_direct_decode_batched_logits_group_count"},
    {"metal_direct_decode_batched_logits_token_count", "metal_dispatch_direct_decode_batched_logits_token_count"},
    {"metal_direct_decode_batched_group_fallback_count", "metal_dispatch_direct_decode_batched_group_fallback_count"},
    {"metal_direct_decode_batched_group_fallback_token_count", "metal_dispatch_direct_decode_batched_group_fallback_token_count"},
}};

// One output share and the two decisions it is computed from; native is the numerator, and native
// plus cpu the denominator.
struct ShareRow {
  std::string_view key;
  std::string_view native;
  std::string_view cpu;
};
// Every decision named here is also a source in kCounterRows, so the block shows the raw counts
// behind each share and a reader can recompute it.
constexpr std::array<ShareRow, 10> kShareRows = {{
    {"metal_prefix_projection_mlx_metal_dispatch_share", "metal_dispatch_prefix_native_projection_row_count", "metal_dispatch_prefix_cpu_projection_row_count"},
    {"metal_prefix_rms_norm_mlx_metal_dispatch_share", "metal_dispatch_prefix_native_rms_norm_element_count", "metal_dispatch_prefix_cpu_rms_norm_element_count"},
    {"metal_prefix_ffn_activation_mlx_metal_dispatch_share", "metal_dispatch_prefix_native_ffn_activation_element_count", "metal_dispatch_prefix_cpu_ffn_activation_element_count"},
    {"metal_prefix_residual_add_mlx_metal_dispatch_share", "metal_dispatch_prefix_native_residual_add_element_count", "metal_dispatch_prefix_cpu_residual_add_element_count"},
    {"metal_prefix_scale_mlx_metal_dispatch_share", "metal_dispatch_prefix_native_scale_element_count", "metal_dispatch_prefix_cpu_scale_element_count"},
    {"metal_direct_decode_projection_mlx_metal_dispatch_share", "metal_dispatch_direct_decode_native_projection_row_count", "metal_dispatch_direct_decode_cpu_projection_row_count"},
    {"metal_direct_decode_rms_norm_mlx_metal_dispatch_share", "metal_dispatch_direct_decode_native_rms_norm_element_count", "metal_dispatch_direct_decode_cpu_rms_norm_element_count"},
    {"metal_direct_decode_ffn_activation_mlx_metal_dispatch_share", "metal_dispatch_direct_decode_native_ffn_activation_element_count", "metal_dispatch_direct_decode_cpu_ffn_activation_element_count"},
    {"metal_direct_decode_residual_add_mlx_metal_dispatch_share", "metal_dispatch_direct_decode_native_residual_add_element_count", "metal_dispatch_direct_decode_cpu_residual_add_element_count"},
    {"metal_direct_decode_scale_mlx_metal_dispatch_share", "metal_dispatch_direct_decode_native_scale_element_count", "metal_dispatch_direct_decode_cpu_scale_element_count"},
}};


// One known prefix-cache path with the two labels that path_labels returns for it.
struct PathLabels {
  std::string_view path;
  std::string_view evidence;
  std::string_view provenance;
};
// The path text is the lookup key and must be unique, since the first matching row wins. A
// "metadata_lookup" path gets the same labels as no path at all.
constexpr std::array<PathLabels, 6> kPathLabels = {{
    {"metadata_lookup", "none_observed", "none_observed"},
    {"live_request_share", "engine_live_request_scheduler_reuse", "mlx_live_request_share"},
    {"retained_prompt_prefix_cache", "engine_retained_block_cache_metadata", "mlx_retained_prompt_prefix_cache"},
    {"mixed_live_and_retained", "engine_mixed_live_and_retained_reuse", "mlx_mixed_live_and_retained"},
    {"delegated_prompt_cache", "backend_reported_cached_prompt_tokens", "delegated_backend_prompt_cache"},
    {"mixed_prefix_cache_paths", "mixed_prefix_cache_evidence", "mixed_prefix_reuse_provenance"},
}};
// clang-format on

// The evidence (first) and provenance (second) labels of a prefix-cache path.
std::pair<std::string, std::string> path_labels(const std::optional<std::string>& path) {
  // Handles the absent path first, because the loop and the fallback below dereference the
  // optional.
  if (!path) return {"none_observed", "none_observed"};
  // The labels are copied into strings because the fallback below has to build its text at run
  // time, so one return type serves both cases.
  for (const PathLabels& row : kPathLabels) {
    if (row.path == *path) return {std::string(row.evidence), std::string(row.provenance)};
  }
  // An unknown path is passed through rather than hidden: "foo" gives "route_label:foo" for both
  // labels. A new path therefore shows up in the output before it has a row in the table.
  return {"route_label:" + *path, "route_label:" + *path};
}

}  // namespace

// The result follows the iteration order of the report's decisions, and that order matters later,
// because lookups take the first entry of a name.
core::RouteMetadata route_metadata_from_generate_route(const sdk::GenerateRouteReport& report) {
  RouteMetadata out;
  out.execution_plan = report.execution_plan;
  out.attention_route = report.attention_route;
  out.kv_mode = report.kv_mode;
  out.prefix_cache_path = report.prefix_cache_path;
  out.barrier_mode = report.barrier_mode;
  out.crossover_decisions.reserve(report.crossover_decisions.size());
  // The braces fill a RouteDecision by position, name first and value second.
  for (const auto& [name, value] : report.crossover_decisions) out.crossover_decisions.push_back({name, value});
  return out;
}

// Keys from the tables are always present, with 0 or false for a missing decision. The KV
// telemetry keys and the delegated token count appear only under their own conditions, so readers
// must allow for their absence.
Value serialize_route_metadata(const RouteMetadata& r) {
  Value out = Value::object();
  out.set("execution_plan", base::json::or_null(r.execution_plan));
  out.set("attention_route", base::json::or_null(r.attention_route));
  out.set("kv_mode", base::json::or_null(r.kv_mode));
  out.set("prefix_cache_path", base::json::or_null(r.prefix_cache_path));
  out.set("barrier_mode", base::json::or_null(r.barrier_mode));
  out.set("execution_semantics", route_execution_semantics_label(r));
  // Takes only the evidence half; the provenance half comes from prefix_reuse_provenance_label,
  // which uses the same table, so the two labels always describe the same path.
  out.set("prefix_cache_evidence", path_labels(r.prefix_cache_path).first);
  out.set("prefix_reuse_provenance", prefix_reuse_provenance_label(r));

  for (const auto& [key, name] : kFlagRows) out.set(key, flag(r, name));
  // Kept in a local because it is both an output and a condition of the incomplete flag below.
  const bool complete = complete_forward_supported(r);
  out.set("metal_complete_model_forward_supported", complete);
  // True only for two or more layers with neither a real forward nor a supported complete forward.
  // With 4 layers and both flags at 0 it is true; with 1 layer, or with no layer count recorded,
  // it is false. The semantics label does not test the complete-forward support, so the two can
  // differ.
  out.set("metal_multilayer_model_incomplete", decision(r, "metal_dispatch_model_layer_count") >= 2 &&
                                                   !flag(r, "metal_dispatch_real_model_forward") && !complete);
  out.set("metal_model_conditioned_inputs",
          either_flag(r, "metal_dispatch_model_conditioned_inputs", "metal_dispatch_runtime_model_conditioned_inputs"));
  out.set("metal_real_model_tensor_inputs",
          either_flag(r, "metal_dispatch_real_model_tensor_inputs", "metal_dispatch_runtime_real_model_tensor_inputs"));

  for (const auto& [key, name] : kCounterRows) out.set(key, decision(r, name));
  for (const ShareRow& row : kShareRows) {
    const std::uint32_t native = decision(r, row.native);
    const std::uint32_t cpu = decision(r, row.cpu);
    // Widened before adding, since two 32-bit counts could wrap: 4294967295 + 1 would become 0.
    const std::uint64_t sum = static_cast<std::uint64_t>(native) + cpu;
    // Null means that no share can be given, which keeps it apart from a real 0.0, where all work
    // ran on the CPU. Counts 3 and 1 give 0.75, 0 and 5 give 0.0, 0 and 0 give null. A sum of
    // exactly UINT32_MAX is still accepted.
    if (sum == 0 || sum > UINT32_MAX) {
      out.set(row.key, Value());
    } else {
      out.set(row.key, static_cast<double>(native) / static_cast<double>(sum));
    }
  }
  // Walks the list directly instead of calling decision, so a recorded 0 is written while a
  // missing name leaves its key out. The break keeps the first entry of a repeated name.
  for (std::string_view name : kKvTelemetryDecisions) {
    for (const core::RouteDecision& d : r.crossover_decisions) {
      if (d.name == name) {
        out.set(name, d.value);
        break;
      }
    }
  }
  // A repeated name keeps the value of its last entry here.
  std::map<std::string, std::uint32_t> decisions;
  // Assignment overwrites, unlike the first-match lookups above: with entries x=1 and x=2,
  // decision gives 1 and this map holds 2. The map also leaves each name once, in sorted order.
  for (const core::RouteDecision& d : r.crossover_decisions) decisions[d.name] = d.value;
  Value crossover = Value::object();
  for (const auto& [name, value] : decisions) crossover.set(name, value);
  out.set("crossover_decisions", std::move(crossover));
  // Written only when nonzero, so a missing key covers both no such decision and a count of 0.
  if (const std::uint32_t cached = decision(r, "delegated_cached_tokens"); cached != 0) {
    out.set("backend_reported_cached_prompt_tokens", cached);
  }
  return out;
}

// Reads all signals first, then returns at the first match, so the order of the returns is the
// priority. Every result is a string literal, so the view stays valid after the route is gone.
std::string_view route_execution_semantics_label(const RouteMetadata& r) {
  const bool real_forward = flag(r, "metal_dispatch_real_model_forward");
  const bool bound_ffn = flag(r, "metal_dispatch_direct_decode_model_bound_ffn");
  const bool tensor_inputs =
      either_flag(r, "metal_dispatch_real_model_tensor_inputs", "metal_dispatch_runtime_real_model_tensor_inputs");
  const bool conditioned =
      either_flag(r, "metal_dispatch_model_conditioned_inputs", "metal_dispatch_runtime_model_conditioned_inputs");
  const bool native_attention = flag(r, "metal_dispatch_prefix_layers_native_attention");
  const bool cpu_reference = flag(r, "metal_dispatch_prefix_layers_cpu_reference");
  const bool native_dispatches = flag(r, "metal_dispatch_prefix_native_dispatch_count");
  const bool cpu_dispatches = flag(r, "metal_dispatch_prefix_cpu_reference_dispatch_count");
  const bool scaffold = flag(r, "metal_dispatch_numeric_scaffold_only");
  // Multilayer here already means that no real forward was seen. A missing layer count reads as 0
  // and so does not count as multilayer.
  const bool multilayer = decision(r, "metal_dispatch_model_layer_count") > 1 && !real_forward;
  // Either pair is enough: both dispatch counts nonzero, or both attention flags set.
  const bool mixed = (native_dispatches && cpu_dispatches) || (native_attention && cpu_reference);
  // An absent path compares unequal to the text, so it needs no separate check.
  const bool delegated = flag(r, "delegated_cached_tokens") || r.prefix_cache_path == "delegated_prompt_cache";
  if (real_forward) return "metal_real_model_forward";
  // Must come before the native-attention test, which would otherwise claim mixed routes that also
  // have the native flag. The multilayer cases also outrank the tensor-input ones: 4 layers with
  // native attention and real tensor inputs give "metal_multilayer_native_prefix_attention".
  if (multilayer && mixed) return "metal_multilayer_mixed_prefix_attention";
  if (multilayer && native_attention) return "metal_multilayer_native_prefix_attention";
  if (multilayer) return "metal_multilayer_model_incomplete";
  // The narrower case goes first; after the plain tensor_inputs test it could never be reached.
  if (tensor_inputs && bound_ffn) return "metal_model_bound_ffn_decode";
  if (tensor_inputs) return "metal_real_model_tensor_inputs";
  if (conditioned) return "metal_model_conditioned_numeric_scaffold";
  if (scaffold) return "metal_numeric_scaffold_only";
  if (delegated) return "delegated_backend_runtime";
  return "none_observed";
}

std::string prefix_reuse_provenance_label(const RouteMetadata& r) { return path_labels(r.prefix_cache_path).second; }

}  // namespace zo::bench
