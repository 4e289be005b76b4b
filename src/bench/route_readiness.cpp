/*
 * Judges a run in one pass: delegated runs leave early with a single blocker, and the others get
 * their shares, two summary flags and a list of blockers, from which the status follows. The stage
 * tables of the header drive both the minimum shares and the CPU-fallback blockers, so their order
 * ties together the counts and the words defined here. to_json then writes the finished verdict.
 */
#include "bench/route_readiness.h"

namespace zo::bench {

namespace {

// native / (native + cpu), none when the 32-bit total is 0 or overflows.
std::optional<double> stage_share(const NativeCpuCounts& c) {
  // The sum is taken in 64 bits so that an overflow is seen instead of wrapping to a small total.
  const std::uint64_t total = static_cast<std::uint64_t>(c.native) + c.cpu;
  if (total == 0 || total > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<double>(c.native) / static_cast<double>(total);
}

// Stages without a share are skipped, not counted as 0; the result is empty only if all five have
// none. Shares 0.75 and 0.0 give 0.0. The array reference fixes the length at five at compile
// time.
std::optional<double> min_share(const MlxMetalReadinessInput& in, const StageCounts (&stages)[5]) {
  std::optional<double> out;
  for (StageCounts stage : stages) {
    if (auto s = stage_share(in.*stage); s && (!out || *s < *out)) out = s;
  }
  return out;
}

// Indexed in parallel with kPrefixStages, as kDecodeBlockers is with kDirectDecodeStages;
// reordering one table alone would attach words to the wrong stage.
constexpr const char* kPrefixBlockers[5] = {
    "prefix_projection_cpu_fallback_remaining", "prefix_rms_norm_cpu_fallback_remaining",
    "prefix_ffn_cpu_fallback_remaining", "prefix_residual_add_cpu_fallback_remaining",
    "prefix_scale_cpu_fallback_remaining"};
constexpr const char* kDecodeBlockers[5] = {
    "direct_decode_projection_cpu_fallback_remaining", "direct_decode_rms_norm_cpu_fallback_remaining",
    "direct_decode_ffn_cpu_fallback_remaining", "direct_decode_residual_add_cpu_fallback_remaining",
    "direct_decode_scale_cpu_fallback_remaining"};

}  // namespace

base::json::Value MlxMetalReadiness::to_json() const {
  base::json::Value out = base::json::Value::object();
  out.set("batched_direct_decode_logits_ready", batched_direct_decode_logits_ready);
  base::json::Value list = base::json::Value::array();
  for (const std::string& b : blockers) list.push_back(b);
  out.set("blockers", std::move(list));
  // An absent share becomes null, so the key is still written.
  auto share = [](const std::optional<double>& s) { return s ? base::json::Value(*s) : base::json::Value(); };
  out.set("direct_decode_min_mlx_metal_dispatch_share", share(direct_decode_min_mlx_metal_dispatch_share));
  out.set("hot_path_cpu_fallback_free", hot_path_cpu_fallback_free);
  out.set("prefix_min_mlx_metal_dispatch_share", share(prefix_min_mlx_metal_dispatch_share));
  out.set("status", status);
  return out;
}

MlxMetalReadiness mlx_metal_readiness(const MlxMetalReadinessInput& in) {
  MlxMetalReadiness v;
  // The prefix needs its trailing underscore, and the backend must match exactly. The early return
  // leaves both flags false and both shares empty, whatever counts the input holds.
  if (in.tool_mode.starts_with("llama_cpp_") || in.selected_backend != "mlx") {
    v.status = "delegated_runtime";
    v.blockers = {"delegated_runtime_not_mlx"};
    return v;
  }
  v.prefix_min_mlx_metal_dispatch_share = min_share(in, kPrefixStages);
  v.direct_decode_min_mlx_metal_dispatch_share = min_share(in, kDirectDecodeStages);
  // Rests on counts alone; the prefix_layers_cpu_reference flag raises a blocker below but does
  // not clear this.
  v.hot_path_cpu_fallback_free = in.prefix_cpu_reference_dispatch_count == 0;
  for (int i = 0; i < 5; ++i) {
    v.hot_path_cpu_fallback_free =
        v.hot_path_cpu_fallback_free && (in.*kPrefixStages[i]).cpu == 0 && (in.*kDirectDecodeStages[i]).cpu == 0;
  }
  const bool group_fallback =
      in.direct_decode_batched_group_fallback_count > 0 || in.direct_decode_batched_group_fallback_token_count > 0;
  // With no batching opportunity there is nothing to prove, so this is true. Otherwise it takes
  // observed tokens, both batched counts above 0 and no group fallback.
  v.batched_direct_decode_logits_ready =
      !in.direct_decode_batching_opportunity_observed ||
      (in.direct_decode_tokens_observed && in.direct_decode_batched_logits_group_count > 0 &&
       in.direct_decode_batched_logits_token_count > 0 && !group_fallback);

  // Appends in call order, so the order of the calls below is the order of the reported blockers.
  auto add = [&](bool when, const char* word) {
    if (when) v.blockers.emplace_back(word);
  };
  add(!in.model_artifacts_validated, "model_artifacts_unvalidated");
  add(in.native_dense_dequantized_source, "source_quantization_dequantized_dense_native_artifact");
  add(in.projection_source_quantized_binding_count > 0, "native_quantized_projection_kernel_missing");
  add(!in.complete_model_forward_supported, "complete_model_forward_not_reported");
  add(!in.real_model_forward, "real_model_forward_not_reported");
  add(!in.prefix_layers_native_attention, "prefix_native_attention_not_observed");
  add(in.prefix_cpu_reference_dispatch_count > 0 || in.prefix_layers_cpu_reference,
      "prefix_attention_cpu_reference_remaining");
  for (int i = 0; i < 5; ++i) add((in.*kPrefixStages[i]).cpu > 0, kPrefixBlockers[i]);
  // Without decode tokens one word stands in for all decode blockers, even when decode CPU counts
  // are nonzero.
  if (!in.direct_decode_tokens_observed) {
    v.blockers.emplace_back("direct_decode_tokens_not_observed");
  } else {
    add(!in.direct_decode_model_bound_ffn, "direct_decode_model_bound_ffn_not_reported");
    add(!v.batched_direct_decode_logits_ready, "batched_direct_decode_logits_not_observed");
    // Tested apart from readiness, since a fallback can be recorded while no opportunity was
    // observed and the flag above is true.
    add(group_fallback, "batched_direct_decode_group_fallback_remaining");
    for (int i = 0; i < 5; ++i) add((in.*kDirectDecodeStages[i]).cpu > 0, kDecodeBlockers[i]);
  }
  // Must follow the last add, because any single blocker rules out "ready".
  v.status = v.blockers.empty() ? "ready" : "coverage_gap";
  return v;
}

}  // namespace zo::bench
