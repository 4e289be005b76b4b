/*
 * Turns a recorded route object back into counters, flags, a readiness verdict and an
 * execution-semantics label. Each lookup goes through qualifying(), which decides whether a JSON
 * value counts as a number, and legacy_member(), which reaches into crossover_decisions when the
 * top-level key gives no usable value. The readiness path copies these lookups into an
 * MlxMetalReadinessInput and leaves the verdict to mlx_metal_readiness(), while the label path
 * ranks the same kind of evidence itself. No state is kept between calls, and malformed or missing
 * input ends as 0, false or a fallback label, not as an error.
 */
#include "bench/recorded_route_readiness.h"

#include <array>
#include <optional>
#include <string>

namespace zo::bench {

namespace {

using base::json::Value;

// A JSON number written as a plain non-negative integer that fits in 64 bits, capped at 32 bits.
std::optional<std::uint32_t> qualifying(const Value* v) {
  // A null pointer is accepted so that the result of a failed find() can be passed straight in.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // The check runs on the literal's text, not its value, so 3.0, 1e3 and -1 are turned away by the
  // characters '.', 'e' and '-' even where the value is whole.
  const std::string& text = v->number_text();
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Digits alone can still exceed 64 bits: 18446744073709551616 is one past the largest value and
  // yields nothing, so the caller moves on to its next key.
  const std::optional<std::uint64_t> n = v->as_u64();
  if (!n) return std::nullopt;
  // Too large for 32 bits saturates and does not wrap: 5000000000 becomes 4294967295, where a bare
  // cast would give 705032704.
  return *n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(*n);
}

// Borrows a pointer into the route, valid only as long as the route is. The caller must already
// know that route is an object; only the nested crossover_decisions is checked here.
const Value* legacy_member(const Value& route, std::string_view key) {
  const Value* decisions = route.find("crossover_decisions");
  if (decisions == nullptr || !decisions->is_object()) return nullptr;
  return decisions->find(key);
}

// The two names of one count: key at the top level of the route, legacy under crossover_decisions.
struct CountRow {
  std::string_view key;
  std::string_view legacy;
};
// The native and CPU counts of one stage, which the readiness input stores side by side.
struct PairRow {
  CountRow native;
  CountRow cpu;
};

// clang-format off
constexpr std::array<PairRow, 5> kPrefixRows = {{
    {{"mlx_metal_prefix_projection_row_count", "metal_dispatch_prefix_native_projection_row_count"}, {"metal_prefix_cpu_projection_row_count", "metal_dispatch_prefix_cpu_projection_row_count"}},
    {{"mlx_metal_prefix_rms_norm_element_count", "metal_dispatch_prefix_native_rms_norm_element_count"}, {"metal_prefix_cpu_rms_norm_element_count", "metal_dispatch_prefix_cpu_rms_norm_element_count"}},
    {{"mlx_metal_prefix_ffn_activation_element_count", "metal_dispatch_prefix_native_ffn_activation_element_count"}, {"metal_prefix_cpu_ffn_activation_element_count", "metal_dispatch_prefix_cpu_ffn_activation_element_count"}},
    {{"mlx_metal_prefix_residual_add_element_count", "metal_dispatch_prefix_native_residual_add_element_count"}, {"metal_prefix_cpu_residual_add_element_count", "metal_dispatch_prefix_cpu_residual_add_element_count"}},
    {{"mlx_metal_prefix_scale_element_count", "metal_dispatch_prefix_native_scale_element_count"}, {"metal_prefix_cpu_scale_element_count", "metal_dispatch_prefix_cpu_scale_element_count"}},
}};
// Row i fills the stage that kDirectDecodeStages[i] points to, so reordering rows here without
// that array would credit counts to the wrong stage. The prefix table is tied to kPrefixStages in
// the same way.
constexpr std::array<PairRow, 5> kDirectDecodeRows = {{
    {{"mlx_metal_direct_decode_projection_row_count", "metal_dispatch_direct_decode_native_projection_row_count"}, {"metal_direct_decode_cpu_projection_row_count", "metal_dispatch_direct_decode_cpu_projection_row_count"}},
    {{"mlx_metal_direct_decode_rms_norm_element_count", "metal_dispatch_direct_decode_native_rms_norm_element_count"}, {"metal_direct_decode_cpu_rms_norm_element_count", "metal_dispatch_direct_decode_cpu_rms_norm_element_count"}},
    {{"mlx_metal_direct_decode_ffn_activation_element_count", "metal_dispatch_direct_decode_native_ffn_activation_element_count"}, {"metal_direct_decode_cpu_ffn_activation_element_count", "metal_dispatch_direct_decode_cpu_ffn_activation_element_count"}},
    {{"mlx_metal_direct_decode_residual_add_element_count", "metal_dispatch_direct_decode_native_residual_add_element_count"}, {"metal_direct_decode_cpu_residual_add_element_count", "metal_dispatch_direct_decode_cpu_residual_add_element_count"}},
    {{"mlx_metal_direct_decode_scale_element_count", "metal_dispatch_direct_decode_native_scale_element_count"}, {"metal_direct_decode_cpu_scale_element_count", "metal_dispatch_direct_decode_cpu_scale_element_count"}},
}};
// clang-format on

}  // namespace

// A qualifying 0 under the key is an answer and stops the search: key 0 with legacy 9 gives 0. A
// string "7" does not qualify, so there the legacy count is used.
std::uint32_t route_counter_value(const Value& route, std::string_view key, std::string_view legacy) {
  if (!route.is_object()) return 0;
  if (auto v = qualifying(route.find(key))) return *v;
  if (auto v = qualifying(legacy_member(route, legacy))) return *v;
  return 0;
}

// Only a real boolean under the key settles the flag, and a recorded false beats a positive legacy
// counter. A number or string there is passed over, and the legacy names are then tried in order
// until one is above 0.
bool route_flag_value(const Value& route, std::string_view key, std::initializer_list<std::string_view> legacy) {
  if (!route.is_object()) return false;
  if (const Value* v = route.find(key); v != nullptr && v->is_bool()) return v->as_bool();
  for (std::string_view name : legacy) {
    if (auto n = qualifying(legacy_member(route, name)); n && *n > 0) return true;
  }
  return false;
}

// Accepts any JSON value as the route. With a non-object each count is 0 and each flag false, and
// the verdict is drawn from that plus the three arguments that do not come from the route.
MlxMetalReadiness mlx_metal_readiness_from_route_json(std::string_view tool_mode, std::string_view selected_backend,
                                                      const Value& route, bool native_dense_dequantized_source) {
  MlxMetalReadinessInput in;
  in.tool_mode = tool_mode;
  in.selected_backend = selected_backend;
  in.native_dense_dequantized_source = native_dense_dequantized_source;
  const auto count = [&](std::string_view key, std::string_view legacy) {
    return route_counter_value(route, key, legacy);
  };
  in.projection_source_quantized_binding_count =
      count("mlx_metal_projection_source_quantized_binding_count",
            "metal_dispatch_native_projection_source_quantized_binding_count");
  in.complete_model_forward_supported = route_flag_value(
      route, "metal_complete_model_forward_supported",
      {"metal_dispatch_complete_model_forward_supported", "metal_dispatch_runtime_complete_model_forward_supported"});
  in.real_model_forward = route_flag_value(route, "metal_real_model_forward", {"metal_dispatch_real_model_forward"});
  in.model_artifacts_validated =
      route_flag_value(route, "metal_model_artifacts_validated", {"metal_dispatch_model_artifacts_validated"});
  in.prefix_layers_native_attention =
      route_flag_value(route, "mlx_metal_prefix_layers_attention", {"metal_dispatch_prefix_layers_native_attention"});
  in.prefix_layers_cpu_reference =
      route_flag_value(route, "metal_prefix_layers_cpu_reference", {"metal_dispatch_prefix_layers_cpu_reference"});
  in.prefix_cpu_reference_dispatch_count =
      count("metal_prefix_cpu_reference_dispatch_count", "metal_dispatch_prefix_cpu_reference_dispatch_count");
  for (size_t i = 0; i < kPrefixRows.size(); ++i) {
    // kPrefixStages[i] is a pointer to member that selects the stage to fill. The braces put the
    // native count first and the CPU count second.
    in.*kPrefixStages[i] = {count(kPrefixRows[i].native.key, kPrefixRows[i].native.legacy),
                            count(kPrefixRows[i].cpu.key, kPrefixRows[i].cpu.legacy)};
  }
  in.direct_decode_tokens_observed =
      route_flag_value(route, "metal_direct_decode_tokens", {"metal_dispatch_direct_decode_tokens"});
  in.direct_decode_model_bound_ffn =
      route_flag_value(route, "metal_direct_decode_model_bound_ffn", {"metal_dispatch_direct_decode_model_bound_ffn"});
  in.direct_decode_batched_logits_group_count = count("metal_direct_decode_batched_logits_group_count",
                                                      "metal_dispatch_direct_decode_batched_logits_group_count");
  in.direct_decode_batched_logits_token_count = count("metal_direct_decode_batched_logits_token_count",
                                                      "metal_dispatch_direct_decode_batched_logits_token_count");
  in.direct_decode_batched_group_fallback_count = count("metal_direct_decode_batched_group_fallback_count",
                                                        "metal_dispatch_direct_decode_batched_group_fallback_count");
  in.direct_decode_batched_group_fallback_token_count =
      count("metal_direct_decode_batched_group_fallback_token_count",
            "metal_dispatch_direct_decode_batched_group_fallback_token_count");
  for (size_t i = 0; i < kDirectDecodeRows.size(); ++i) {
    in.*kDirectDecodeStages[i] = {count(kDirectDecodeRows[i].native.key, kDirectDecodeRows[i].native.legacy),
                                  count(kDirectDecodeRows[i].cpu.key, kDirectDecodeRows[i].cpu.legacy)};
  }
  // Has to follow the batched count assignments above, because it reads them back. A positive
  // group or fallback count proves an opportunity even when the recorded flag is false or absent.
  in.direct_decode_batching_opportunity_observed =
      route_flag_value(route, "metal_direct_decode_batching_opportunity_observed",
                       {"metal_direct_decode_batching_opportunity_observed"}) ||
      in.direct_decode_batched_logits_group_count > 0 || in.direct_decode_batched_group_fallback_count > 0;
  return mlx_metal_readiness(in);
}

std::uint32_t route_counter_from_json(const Value& route, std::string_view name) {
  return route_counter_value(route, name, name);
}

// A label already stored in the route is returned as it stands, without checking it against the
// counters. Otherwise the evidence is gathered first and then ranked, strongest claim first.
std::string route_execution_semantics_from_environment_json(const Value& environment) {
  // Gives the route reference something to bind to when the environment holds no route; the
  // lookups below then fall to false and 0.
  static const Value kNull;
  const Value* found = environment.is_object() ? environment.find("route") : nullptr;
  const Value& route = found != nullptr ? *found : kNull;
  if (route.is_object()) {
    if (const Value* label = route.find("execution_semantics"); label != nullptr && label->is_string()) {
      return label->as_string();
    }
  }
  const bool real_forward = route_flag_value(route, "metal_real_model_forward", {"metal_dispatch_real_model_forward"});
  const bool bound_ffn =
      route_flag_value(route, "metal_direct_decode_model_bound_ffn", {"metal_dispatch_direct_decode_model_bound_ffn"});
  const bool tensor_inputs =
      route_flag_value(route, "metal_real_model_tensor_inputs",
                       {"metal_dispatch_real_model_tensor_inputs", "metal_dispatch_runtime_real_model_tensor_inputs"});
  const bool conditioned =
      route_flag_value(route, "metal_model_conditioned_inputs",
                       {"metal_dispatch_model_conditioned_inputs", "metal_dispatch_runtime_model_conditioned_inputs"});
  const bool native_attention =
      route_flag_value(route, "mlx_metal_prefix_layers_attention", {"metal_dispatch_prefix_layers_native_attention"});
  const bool cpu_reference =
      route_flag_value(route, "metal_prefix_layers_cpu_reference", {"metal_dispatch_prefix_layers_cpu_reference"});
  const std::uint32_t native_dispatches =
      route_counter_value(route, "mlx_metal_prefix_dispatch_count", "metal_dispatch_prefix_native_dispatch_count");
  const std::uint32_t cpu_dispatches = route_counter_value(route, "metal_prefix_cpu_reference_dispatch_count",
                                                           "metal_dispatch_prefix_cpu_reference_dispatch_count");
  const bool scaffold =
      route_flag_value(route, "metal_numeric_scaffold_only", {"metal_dispatch_numeric_scaffold_only"});
  const bool multilayer = route_counter_value(route, "metal_model_layer_count", "metal_dispatch_model_layer_count") > 1;
  // Either the two flags or the two dispatch counts can show a mix. Four layers with 3 native and
  // 2 CPU dispatches are mixed even if neither attention flag is set.
  const bool mixed = (native_attention && cpu_reference) || (native_dispatches > 0 && cpu_dispatches > 0);
  bool delegated = false;
  // legacy_member() needs an object, and this call does not pass through the lookup helpers that
  // check for one.
  if (route.is_object()) {
    const Value* path = route.find("prefix_cache_path");
    delegated = path != nullptr && path->is_string() && path->as_string() == "delegated_prompt_cache";
    // A positive token count can only turn delegated on; a zero or missing count leaves the result
    // of the path check alone.
    if (auto n = qualifying(legacy_member(route, "delegated_cached_tokens")); n && *n > 0) delegated = true;
  }
  // The order carries the meaning, since several conditions can hold at once. Mixed must be tested
  // before native attention, which it may include, and the multilayer labels hide tensor inputs,
  // conditioned inputs and scaffold. Four layers with native dispatches but no attention flag and
  // no CPU dispatches end as incomplete.
  if (real_forward) return "metal_real_model_forward";
  if (multilayer && mixed) return "metal_multilayer_mixed_prefix_attention";
  if (multilayer && native_attention) return "metal_multilayer_native_prefix_attention";
  if (multilayer) return "metal_multilayer_model_incomplete";
  // The bound FFN flag changes the label only when tensor inputs were seen; alone it has no
  // effect.
  if (tensor_inputs) return bound_ffn ? "metal_model_bound_ffn_decode" : "metal_real_model_tensor_inputs";
  if (conditioned) return "metal_model_conditioned_numeric_scaffold";
  if (scaffold) return "metal_numeric_scaffold_only";
  if (delegated) return "delegated_backend_runtime";
  return "none_observed";
}

// Needs both facts: the note that says dequantization took place and the flag that says the source
// was quantized. A missing or non-boolean flag counts as false, so the note by itself is not
// enough.
bool native_dense_dequantized_source_from_native_model_json(const Value& report) {
  if (!report.is_object()) return false;
  bool quantized = false;
  if (const Value* sq = report.find("source_quantization"); sq != nullptr && sq->is_object()) {
    if (const Value* q = sq->find("contains_quantized_tensors"); q != nullptr && q->is_bool()) quantized = q->as_bool();
  }
  const Value* status = report.find("runtime_status");
  if (status == nullptr || !status->is_object()) return false;
  const Value* notes = status->find("notes");
  if (notes == nullptr || !notes->is_array()) return false;
  for (const Value& n : notes->items()) {
    // The first match decides, and entries that are not strings are skipped.
    if (n.is_string() && n.as_string() == "source_quantization_dequantized_for_dense_native_export") return quantized;
  }
  return false;
}

}  // namespace zo::bench
