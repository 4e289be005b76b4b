/*
 * Turns a finished run into a Markdown summary and into the input of the readiness verdict. Both
 * paths read route decisions through one small reader that treats a missing decision as zero. The
 * summary builds the readiness input itself and prints the resulting verdict beside the raw
 * counters, so both describe the same run. The text is a fixed sequence of bullets followed by one
 * closing paragraph, chosen from the tool mode first and the execution semantics second.
 */
#include "bench/run_summary.h"

#include <cstdio>

#include "base/json.h"
#include "bench/metrics_record.h"

namespace zo::bench {

namespace {

// The route's "metal_dispatch_" decisions, read as flags and counts.
class RouteValues {
 public:
  // Keeps a reference, not a copy, so the run must outlive this reader. Both users build it as a
  // local over their own parameter, which satisfies that.
  explicit RouteValues(const RunResult& r) : r_(r) {}
  // The key prefix is added here, so callers pass the rest: "direct_decode_tokens" looks up
  // "metal_dispatch_direct_decode_tokens". A missing decision and a recorded 0 both read as 0 and
  // can't be told apart by the caller.
  std::uint32_t count(const std::string& key) const { return r_.route_decision("metal_dispatch_" + key).value_or(0); }
  bool flag(const std::string& key) const { return count(key) != 0; }
  // Either key is enough: a 0 under the first does not cancel a nonzero value under the second.
  bool flag(const std::string& a, const std::string& b) const { return flag(a) || flag(b); }

 private:
  const RunResult& r_;
};

// snprintf writes at most 64 bytes including the terminator, so a value with very many digits is
// cut short instead of running past the buffer.
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", v);
  return buf;
}

// Percentage of the work done natively: 3 native and 1 CPU give "75.00%". The sum is widened to 64
// bits before adding so it can't wrap. A zero total gives "n/a", which also avoids dividing by
// zero, and so does a total that no longer fits in 32 bits, such as 4294967295 + 1.
std::string share_text(std::uint32_t native, std::uint32_t cpu) {
  const std::uint64_t total = static_cast<std::uint64_t>(native) + cpu;
  if (total == 0 || total > 0xFFFFFFFFull) return "n/a";
  return two_decimals(static_cast<double>(native) / static_cast<double>(total) * 100.0) + "%";
}

// Takes a fraction, not a percentage: 0.5 becomes "50.00%". A missing value prints "n/a", which
// keeps it distinct from a measured "0.00%".
std::string optional_share_text(const std::optional<double>& fraction) {
  return fraction ? two_decimals(*fraction * 100.0) + "%" : "n/a";
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Only a missing optional prints "none"; a record that is present goes through the JSON writer
// whatever it holds.
std::string record_text(const std::optional<base::json::Value>& v) {
  if (!v) return "none";
  return base::json::write(*v);
}

// The tool mode is tested before the semantics, so for the two llama.cpp modes the semantics label
// has no influence on the paragraph.
std::string closing_paragraph(const std::string& tool_mode, const std::string& semantics) {
  if (tool_mode == "llama_cpp_blocking_runtime") {
    return "Llama.cpp benchmarking currently runs through the supported llama.cpp route. TTFT, prefill throughput, "
           "and decode throughput should be read as llama.cpp wall-time proxies rather than MLX-mode stepwise "
           "measurements.";
  }
  if (tool_mode == "llama_cpp_stepwise_runtime") {
    return "Llama.cpp benchmarking currently runs through the delegated SDK stepwise lifecycle over `llama.cpp "
           "/completion`. TTFT and decode throughput reflect delegated step cadence, and any reported prefix reuse is "
           "backend-managed prompt-cache evidence such as `delegated_prompt_cache`, not DE Durevo scheduler / KV "
           "reuse. Prefill throughput, KV metrics, and runner metrics therefore remain exploratory.";
  }
  struct Paragraph {
    const char* semantics;
    const char* text;
  };
  static constexpr Paragraph kParagraphs[] = {
      {"metal_real_model_forward",
       "This run reports a Metal path that marked real model forward execution. Compare it only against runs with the "
       "same execution semantics and validated model provenance."},
      {"metal_numeric_scaffold_only",
       "This run submitted real Metal command buffers, but the data path remained numeric scaffold only. It validates "
       "kernel plumbing and runtime bring-up, not model-bound inference quality or throughput."},
      {"metal_model_bound_ffn_decode",
       "This run executed Metal dispatch with real model tensor inputs and reported model-bound FFN direct decode "
       "continuation. It is a stronger MLX Metal bring-up milestone than tensor-input-only evidence, but it still does "
       "not prove a full release-grade dense forward path."},
      {"metal_real_model_tensor_inputs",
       "This run executed Metal dispatch with real model tensor inputs present, but it did not mark a real model "
       "forward pass. Treat it as model-bound bring-up evidence rather than final inference performance."},
      {"metal_multilayer_model_incomplete",
       "This run loaded validated multi-layer model artifacts into the Metal path, but it did not report a complete "
       "real model forward. Read it as partial MLX Metal bring-up progress, not final dense inference evidence."},
      {"metal_multilayer_mixed_prefix_attention",
       "This run loaded validated multi-layer model artifacts and executed part of prefix-layer attention through MLX "
       "Metal dispatch, but some multilayer prefix work still fell back to CPU reference. Read it as partial MLX "
       "dense-forward progress, not as full MLX prefix coverage or final inference evidence."},
      {"metal_multilayer_native_prefix_attention",
       "This run loaded validated multi-layer model artifacts and already executed at least part of prefix-layer "
       "attention through MLX Metal dispatch, but it still did not report a complete dense real-model forward. Read "
       "it as a stronger MLX Metal bring-up milestone than CPU-reference multilayer staging, not as final inference "
       "evidence."},
      {"metal_model_conditioned_numeric_scaffold",
       "This run executed Metal dispatch with model-conditioned staged inputs, but it still remains a numeric scaffold "
       "path rather than a full model forward. Do not compare it directly with release-grade inference results."},
  };
  for (const Paragraph& p : kParagraphs) {
    // Compares the label's contents with each entry and needs an exact match, so a renamed
    // semantics label must be renamed in this table too or it drops to the general text below.
    if (semantics == p.semantics) return p.text;
  }
  // Reached for a label the table doesn't hold, including an empty one.
  return "This run executed the current engine bring-up path through the preview SDK session, request manager, "
         "scheduler, KV manager, deterministic runner, and deterministic sampler.";
}

// The five stages of a phase, in the verdict's order, and their route keys.
constexpr const char* kStages[5] = {"projection_row", "rms_norm_element", "ffn_activation_element",
                                    "residual_add_element", "scale_element"};

}  // namespace

// Labels, the dequantized-source mark and the batching observation come from the run's own fields;
// the other values come from prefixed route decisions. A run that recorded none of those decisions
// therefore yields false flags and zero counts rather than an error.
MlxMetalReadinessInput readiness_input_from_run(const RunResult& r) {
  const RouteValues v(r);
  MlxMetalReadinessInput in;
  in.tool_mode = r.tool_mode;
  in.selected_backend = r.selected_backend;
  in.native_dense_dequantized_source = r.native_dense_dequantized_source;
  in.model_artifacts_validated = v.flag("model_artifacts_validated");
  in.projection_source_quantized_binding_count = v.count("native_projection_source_quantized_binding_count");
  // Two keys can report this, and one nonzero value suffices. The summary reads the same pair, so
  // its printed flag matches what the verdict was given.
  in.complete_model_forward_supported =
      v.flag("complete_model_forward_supported", "runtime_complete_model_forward_supported");
  in.real_model_forward = v.flag("real_model_forward");
  in.prefix_layers_native_attention = v.flag("prefix_layers_native_attention");
  in.prefix_layers_cpu_reference = v.flag("prefix_layers_cpu_reference");
  in.prefix_cpu_reference_dispatch_count = v.count("prefix_cpu_reference_dispatch_count");
  // The index ties three arrays together: kStages[i] names the route keys, while the two
  // member-pointer arrays pick the field to fill. All three must keep the same order and cover
  // five stages, otherwise counts land in the wrong stage.
  for (int i = 0; i < 5; ++i) {
    const std::string stage = kStages[i];
    // Native count first, CPU count second. Both have the same type, so swapping them would still
    // compile. For i = 0 the native key becomes
    // "metal_dispatch_prefix_native_projection_row_count".
    in.*kPrefixStages[i] = {v.count("prefix_native_" + stage + "_count"), v.count("prefix_cpu_" + stage + "_count")};
    in.*kDirectDecodeStages[i] = {v.count("direct_decode_native_" + stage + "_count"),
                                  v.count("direct_decode_cpu_" + stage + "_count")};
  }
  in.direct_decode_tokens_observed = v.flag("direct_decode_tokens");
  in.direct_decode_model_bound_ffn = v.flag("direct_decode_model_bound_ffn");
  // Derived from the step traces rather than from a route decision, by the same scan that the
  // summary bullet and the annotated route use.
  in.direct_decode_batching_opportunity_observed = r.decode_batching_opportunity_observed();
  in.direct_decode_batched_logits_group_count = v.count("direct_decode_batched_logits_group_count");
  in.direct_decode_batched_logits_token_count = v.count("direct_decode_batched_logits_token_count");
  in.direct_decode_batched_group_fallback_count = v.count("direct_decode_batched_group_fallback_count");
  in.direct_decode_batched_group_fallback_token_count = v.count("direct_decode_batched_group_fallback_token_count");
  return in;
}

// Returns the text and leaves storing it to the caller. The order of the calls below is the order
// of the bullets, so moving a call changes the layout of the report.
std::string build_execution_summary_markdown(const std::string& run_id, const std::string& command,
                                             const std::filesystem::path& manifest_path, const RunResult& r) {
  const RouteValues v(r);
  const MlxMetalReadiness verdict = mlx_metal_readiness(readiness_input_from_run(r));
  const RunRates rates = RunRates::of(r);

  std::string doc = "# Benchmark Run\n\n";
  // The other helpers all end here, so the bullet format is set in one place. Values go between
  // the backticks as they are, without escaping.
  auto line = [&](std::string_view label, const std::string& value) {
    doc += "- ";
    doc += label;
    doc += ": `" + value + "`\n";
  };
  // Label and key are separate parameters because the names in the report differ from the route
  // keys.
  auto count = [&](std::string_view label, const std::string& key) { line(label, std::to_string(v.count(key))); };
  auto flag = [&](std::string_view label, const std::string& key) { line(label, bool_text(v.flag(key))); };
  auto flag2 = [&](std::string_view label, const std::string& a, const std::string& b) {
    line(label, bool_text(v.flag(a, b)));
  };
  // Three lines per stage: the native count, the CPU count and their share.
  auto stage = [&](const std::string& phase, const std::string& label_stage, const std::string& key_stage) {
    // The short stage name is used only in the share label, the long one in the keys and count
    // labels. For "prefix", "projection" and "projection_row" the bullets are
    // mlx_metal_prefix_projection_row_count, metal_prefix_cpu_projection_row_count and
    // metal_prefix_projection_mlx_metal_dispatch_share.
    const std::string native_key = phase + "_native_" + key_stage + "_count";
    const std::string cpu_key = phase + "_cpu_" + key_stage + "_count";
    // The joined label is a temporary that lives only until this call ends, so the helpers must
    // use their string_view at once and not keep it.
    count("mlx_metal_" + phase + "_" + key_stage + "_count", native_key);
    count("metal_" + phase + "_cpu_" + key_stage + "_count", cpu_key);
    line("metal_" + phase + "_" + label_stage + "_mlx_metal_dispatch_share",
         share_text(v.count(native_key), v.count(cpu_key)));
  };

  line("run_id", run_id);
  line("command", "zo-engine-bench " + command);
  line("manifest", manifest_path.string());
  line("status", r.status());
  line("tool_mode", r.tool_mode);
  line("selected_backend", r.selected_backend);
  line("support_tier", r.support_tier);
  line("resolution_policy", r.resolution_policy);
  line("backend_adapter", record_text(r.backend_adapter));
  line("llama_cpp_preset", record_text(r.llama_cpp_preset));
  line("fallback_reason", r.fallback_reason.value_or("none"));
  line("execution_semantics", r.execution_semantics);
  line("mlx_metal_readiness", verdict.status);
  line("mlx_metal_hot_path_cpu_fallback_free", bool_text(verdict.hot_path_cpu_fallback_free));
  line("mlx_metal_batched_direct_decode_logits_ready", bool_text(verdict.batched_direct_decode_logits_ready));
  line("mlx_metal_prefix_min_dispatch_share", optional_share_text(verdict.prefix_min_mlx_metal_dispatch_share));
  line("mlx_metal_direct_decode_min_dispatch_share",
       optional_share_text(verdict.direct_decode_min_mlx_metal_dispatch_share));
  std::string blockers;
  // The comma goes in front of each blocker after the first, so "a" and "b" become "a,b" with no
  // trailing separator.
  for (const std::string& b : verdict.blockers) blockers += (blockers.empty() ? "" : ",") + b;
  line("mlx_metal_readiness_blockers", blockers.empty() ? "none" : blockers);
  flag("metal_numeric_scaffold_only", "numeric_scaffold_only");
  flag2("metal_complete_model_forward_supported", "complete_model_forward_supported",
        "runtime_complete_model_forward_supported");
  flag2("metal_model_conditioned_inputs", "model_conditioned_inputs", "runtime_model_conditioned_inputs");
  flag("mlx_metal_prefix_layers_attention", "prefix_layers_native_attention");
  flag("metal_prefix_layers_cpu_reference", "prefix_layers_cpu_reference");
  count("mlx_metal_prefix_dispatch_count", "prefix_native_dispatch_count");
  count("metal_prefix_cpu_reference_dispatch_count", "prefix_cpu_reference_dispatch_count");
  // These long names repeat the entries of kStages. A stage that is added or renamed has to change
  // there, here and in the direct-decode group further down.
  stage("prefix", "projection", "projection_row");
  stage("prefix", "rms_norm", "rms_norm_element");
  stage("prefix", "ffn_activation", "ffn_activation_element");
  stage("prefix", "residual_add", "residual_add_element");
  stage("prefix", "scale", "scale_element");
  flag("metal_direct_decode_tokens", "direct_decode_tokens");
  line("metal_direct_decode_batching_opportunity_observed", bool_text(r.decode_batching_opportunity_observed()));
  flag("metal_direct_decode_model_bound_ffn", "direct_decode_model_bound_ffn");
  // The checksum goes through the count helper, so it appears as a decimal number, and as 0 when
  // the run recorded none.
  count("metal_direct_decode_checksum_lo", "direct_decode_checksum_lo");
  count("metal_direct_decode_batched_logits_group_count", "direct_decode_batched_logits_group_count");
  count("metal_direct_decode_batched_logits_token_count", "direct_decode_batched_logits_token_count");
  count("metal_direct_decode_batched_group_fallback_count", "direct_decode_batched_group_fallback_count");
  count("metal_direct_decode_batched_group_fallback_token_count", "direct_decode_batched_group_fallback_token_count");
  flag2("metal_real_model_tensor_inputs", "real_model_tensor_inputs", "runtime_real_model_tensor_inputs");
  flag("metal_real_model_forward", "real_model_forward");
  flag("metal_model_artifacts_validated", "model_artifacts_validated");
  // Two kinds times five types give ten bullets. "projection" with "f32" prints
  // mlx_metal_projection_f32_binding_count from the decision
  // metal_dispatch_native_projection_f32_binding_count.
  for (const char* kind : {"projection", "rms_norm"}) {
    for (const char* dtype : {"f32", "f16", "bf16", "unsupported", "source_quantized"}) {
      const std::string tail = std::string(kind) + "_" + dtype + "_binding_count";
      count("mlx_metal_" + tail, "native_" + tail);
    }
  }
  stage("direct_decode", "projection", "projection_row");
  stage("direct_decode", "rms_norm", "rms_norm_element");
  stage("direct_decode", "ffn_activation", "ffn_activation_element");
  stage("direct_decode", "residual_add", "residual_add_element");
  stage("direct_decode", "scale", "scale_element");
  // These two bullets show which verdict lies behind the status bullet: one "fail" is enough for
  // "completed_with_failures". The verdicts' reasons are not printed here.
  line("correctness", r.correctness.passed ? "pass" : "fail");
  line("determinism", r.determinism.passed ? "pass" : "fail");
  // An absent time prints "unmeasured", while a measured zero prints "0.00". Whole milliseconds
  // still get two decimals, so 12 appears as "12.00".
  line("ttft_ms", r.ttft_ms ? two_decimals(static_cast<double>(*r.ttft_ms)) : "unmeasured");
  line("prefill_tok_s", two_decimals(rates.prefill_tok_s));
  line("decode_tok_s", two_decimals(rates.decode_tok_s));
  line("e2e_latency_ms", two_decimals(static_cast<double>(r.latency_ms)));
  line("cpu_time_per_token_us", two_decimals(rates.cpu_time_per_token_us));
  line("runner_time_per_token_us", two_decimals(rates.runner_time_per_token_us));
  line("runner_time_share_pct", two_decimals(rates.runner_time_share_pct));
  line("prefix_hit_rate", two_decimals(rates.prefix_hit_rate));
  line("prefix_reuse_provenance", r.prefix_reuse_provenance);
  // Read from the run directly because this key does not carry the prefix that RouteValues adds.
  const std::optional<std::uint32_t> cached = r.route_decision("delegated_cached_tokens");
  // A recorded zero is shown as "none", just like a missing decision.
  line("backend_reported_cached_prompt_tokens", cached && *cached != 0 ? std::to_string(*cached) : "none");
  line("llama_cpp_processing_request_events", std::to_string(r.llama_cpp_processing_request_events));
  line("llama_cpp_deferred_request_events", std::to_string(r.llama_cpp_deferred_request_events));
  line("kv_peak_blocks", std::to_string(r.kv_peak_blocks));
  // The last bullet already ended its line, so this newline leaves the blank line that separates
  // the list from the paragraph in Markdown.
  doc += "\n" + closing_paragraph(r.tool_mode, r.execution_semantics) + "\n";
  return doc;
}

}  // namespace zo::bench
