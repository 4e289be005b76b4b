/*
 * Probes the Metal command-line tools through xcrun and turns the report structs into JSON.
 * Probing is layered: the toolchain report asks a per-process cache, and the cache runs the probe,
 * which tries several developer directories in turn until one answers. The JSON side is a set of
 * to_json overloads in which RuntimeReport's version calls those of its nested reports. Optional
 * members pass through a shared helper or an explicit test, so a missing value yields no key
 * instead of a null. The only shared state is the cached tool results, which stay fixed once
 * filled.
 */
#include "sdk/runtime_report.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/env.h"
#include "base/process.h"

namespace zo::sdk {
namespace {

using base::json::Value;

// Child programs always get a bounded wait here (ARCHITECTURE.md): a hung xcrun would block
// every runtime report of the process behind the once-initialised cell. 60 s is far beyond a
// normal `xcrun --version`; a run that outlasts it counts as a failed candidate.
constexpr std::chrono::seconds kToolTimeout{60};

// stat follows symbolic links, so a link to a directory counts. A missing or unreadable path gives
// false like any non-directory, so callers can't tell the cases apart.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tests whether the optional is engaged, not whether its value is truthy: an engaged 0 or empty
// string is still written, and only nullopt drops the key.
template <class T>
void put_optional(Value& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj.set(key, Value(*v));
}

// An empty vector becomes an empty array. Callers that want the key left out must test for
// emptiness first, as the runtime_status block does.
Value string_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(Value(s));
  return out;
}

// A tool can be available without a version, which gives an object holding only "available": true.
Value to_json(const ToolStatusReport& r) {
  Value out = Value::object();
  out.set("available", r.available);
  put_optional(out, "version", r.version);
  return out;
}

}  // namespace

// The first candidate whose run exits successfully decides the result, and later ones are not
// tried. With DEVELOPER_DIR=/A and xcode-select printing /B, the runs use /A, then /B, then no
// override; if both name /A there are only two runs. Three candidates that all hang take about 180
// s of xcrun time, as the timeout applies to each run. If none succeeds, the default report says
// unavailable with no version.
ToolStatusReport probe_tool_status(const std::string& tool) {
  // Developer-directory candidates, then the run without an override (nullopt).
  std::vector<std::optional<std::string>> candidates;
  // Keeps the candidates distinct while preserving their order, so the same directory is not run
  // twice. The nullopt entry is appended after the last add, so it plays no part in this
  // comparison.
  auto add = [&](const std::string& dir) {
    for (const auto& c : candidates) {
      if (c == dir) return;
    }
    candidates.emplace_back(dir);
  };
  if (std::optional<std::string> dev = base::env_bytes_now("DEVELOPER_DIR")) add(*dev);
  const CommandOutput selected = command_stdout_with_reason("xcode-select", {"-p"});
  // Only the xcode-select answer is checked for being a directory. The environment's value goes in
  // as given, and if it is unusable its xcrun run fails and the loop moves on.
  if (selected.stdout_text && is_directory(*selected.stdout_text)) add(*selected.stdout_text);
  candidates.emplace_back(std::nullopt);

  for (const auto& dir : candidates) {
    base::ProcessOptions opts;
    // Sets the variable for the child process only. For the nullopt candidate the options stay at
    // their defaults.
    if (dir) opts.env_set["DEVELOPER_DIR"] = *dir;
    auto out = base::run({"xcrun", tool, "--version"}, opts, kToolTimeout);
    // Two different failures are skipped alike: the run itself not completing, and a completed run
    // with a failing exit status. The ok() test must come first because status is read through the
    // result.
    if (!out.ok() || !out->status.success()) continue;
    ToolStatusReport report{.available = true, .version = decode_non_empty(out->stdout_data)};
    // Some tools print their version on stderr, so it is consulted when stdout gave nothing
    // usable. Both may be empty, and the tool still counts as available.
    if (!report.version) report.version = decode_non_empty(out->stderr_data);
    return report;
  }
  return {};
}

// Each known name needs its own static, since a single one would keep the result of whichever tool
// was asked for first. C++ initialises a function-local static once and makes concurrent callers
// wait for it. Failures are kept too, so a tool installed while the process runs stays unavailable
// until a restart. A name outside the three is probed anew on each call.
ToolStatusReport cached_tool_status(const std::string& tool) {
  if (tool == "metal") {
    static const ToolStatusReport metal = probe_tool_status("metal");
    return metal;
  }
  if (tool == "metallib") {
    static const ToolStatusReport metallib = probe_tool_status("metallib");
    return metallib;
  }
  if (tool == "metal-ar") {
    static const ToolStatusReport metal_ar = probe_tool_status("metal-ar");
    return metal_ar;
  }
  return probe_tool_status(tool);
}

MetalToolchainReport runtime_metal_toolchain_report() {
  MetalToolchainReport r;
  r.metal = cached_tool_status("metal");
  r.metallib = cached_tool_status("metallib");
  r.metal_ar = cached_tool_status("metal-ar");
  // metal-ar does not take part: with metal and metallib present and metal-ar missing,
  // fully_available is true while the metal_ar entry says unavailable.
  r.fully_available = r.metal.available && r.metallib.available;
  return r;
}

Value to_json(const HostReport& r) {
  Value out = Value::object();
  out.set("os", r.os);
  out.set("arch", r.arch);
  put_optional(out, "detected_soc", r.detected_soc);
  out.set("supported_mlx_runtime", r.supported_mlx_runtime);
  out.set("unsupported_host_override_active", r.unsupported_host_override_active);
  put_optional(out, "detection_error", r.detection_error);
  return out;
}

Value to_json(const CapabilityReport& r) {
  Value out = Value::object();
  out.set("text_generation", r.text_generation);
  out.set("token_streaming", r.token_streaming);
  out.set("deterministic_mode", r.deterministic_mode);
  out.set("prefix_reuse", r.prefix_reuse);
  out.set("long_context_validation", name(r.long_context_validation));
  out.set("benchmark_metrics", name(r.benchmark_metrics));
  out.set("image_input", name(r.image_input));
  out.set("delegated_readiness", name(r.delegated_readiness));
  out.set("provider_extensions", name(r.provider_extensions));
  return out;
}

Value to_json(const MetalToolchainReport& r) {
  Value out = Value::object();
  out.set("fully_available", r.fully_available);
  out.set("metal", to_json(r.metal));
  out.set("metallib", to_json(r.metallib));
  out.set("metal_ar", to_json(r.metal_ar));
  return out;
}

// The order of the set calls follows the declaration order of NativeModelReport, so a new field
// belongs at the same position in both places. Two members are conditional blocks of their own,
// source_quantization and runtime_status.
Value to_json(const NativeModelReport& r) {
  Value out = Value::object();
  out.set("artifacts_source", name(r.artifacts_source));
  out.set("model_family", r.model_family);
  out.set("tensor_format", r.tensor_format);
  // The runtime report's encoding leaves every absent optional member out (clients read the body
  // key by key), so a model without a source-quantisation block has no "source_quantization" key
  // here rather than a null one; the manifest's own JSON form writes the block the same way.
  if (r.source_quantization) {
    const auto& q = *r.source_quantization;
    Value sq = Value::object();
    sq.set("format", q.format);
    Value counts = Value::object();
    // The source is a std::map, so the type names are visited in sorted order and equal reports
    // give the same sequence of keys.
    for (const auto& [k, v] : q.tensor_type_counts) counts.set(k, Value(v));
    sq.set("tensor_type_counts", std::move(counts));
    sq.set("quantized_tensor_count", q.quantized_tensor_count);
    sq.set("contains_quantized_tensors", q.contains_quantized_tensors);
    out.set("source_quantization", std::move(sq));
  }
  // A ready status with nothing to say is left out, as the runtime report's encoding lists it (the
  // same rule as the manifest writer's); a written status has "ready" and only its non-empty lists.
  const auto& rs = r.runtime_status;
  if (!rs.ready || !rs.blockers.empty() || !rs.notes.empty()) {
    Value status = Value::object();
    status.set("ready", rs.ready);
    if (!rs.blockers.empty()) status.set("blockers", string_list(rs.blockers));
    if (!rs.notes.empty()) status.set("notes", string_list(rs.notes));
    out.set("runtime_status", std::move(status));
  }
  out.set("layer_count", r.layer_count);
  out.set("tensor_count", r.tensor_count);
  out.set("tie_word_embeddings", r.tie_word_embeddings);
  out.set("is_moe", r.is_moe);
  out.set("is_hybrid_attention", r.is_hybrid_attention);
  put_optional(out, "hybrid_full_attention_interval", r.hybrid_full_attention_interval);
  put_optional(out, "mla_kv_latent_dim", r.mla_kv_latent_dim);
  put_optional(out, "moe_active_experts", r.moe_active_experts);
  out.set("bindings_prepared", r.bindings_prepared);
  out.set("buffers_bound", r.buffers_bound);
  out.set("buffer_count", r.buffer_count);
  out.set("buffer_bytes", r.buffer_bytes);
  out.set("source_quantized_binding_count", r.source_quantized_binding_count);
  out.set("source_q4_k_binding_count", r.source_q4_k_binding_count);
  out.set("source_q5_k_binding_count", r.source_q5_k_binding_count);
  out.set("source_q6_k_binding_count", r.source_q6_k_binding_count);
  out.set("source_q8_0_binding_count", r.source_q8_0_binding_count);
  return out;
}

Value to_json(const DelegatedRuntimeReport& r) {
  Value out = Value::object();
  out.set("provider", r.provider);
  out.set("upstream_model_id", r.upstream_model_id);
  put_optional(out, "runtime_profile", r.runtime_profile);
  constexpr std::string_view kReadiness[] = {"configured", "ready", "degraded"};
  // The enumerator's value is the index, so the array must list the names in the order of
  // DelegatedReadiness: Degraded has value 2 and picks "degraded". An enumerator added without a
  // matching name here would read past the end.
  out.set("readiness", kReadiness[static_cast<size_t>(r.readiness)]);
  Value endpoint = Value::object();
  endpoint.set("authority", r.endpoint.authority);
  out.set("endpoint", std::move(endpoint));
  put_optional(out, "upstream_version", r.upstream_version);
  put_optional(out, "execution_backend", r.execution_backend);
  return out;
}

// The three trailing blocks depend on what the session runs on: each is written only if its
// optional is engaged.
Value to_json(const RuntimeReport& r) {
  Value out = Value::object();
  out.set("selected_backend", name(r.selected_backend));
  out.set("support_tier", name(r.support_tier));
  out.set("resolution_policy", name(r.resolution_policy));
  out.set("capabilities", to_json(r.capabilities));
  put_optional(out, "fallback_reason", r.fallback_reason);
  out.set("host", to_json(r.host));
  out.set("metal_toolchain", to_json(r.metal_toolchain));
  if (r.mlx_runtime) {
    Value rt = Value::object();
    rt.set("runner", r.mlx_runtime->runner);
    // The runner name alone is enough for the block, so "mlx_runtime" can appear without an
    // "artifacts_source" key.
    if (r.mlx_runtime->artifacts_source) rt.set("artifacts_source", name(*r.mlx_runtime->artifacts_source));
    out.set("mlx_runtime", std::move(rt));
  }
  if (r.mlx_model) out.set("mlx_model", to_json(*r.mlx_model));
  if (r.delegated_runtime) out.set("delegated_runtime", to_json(*r.delegated_runtime));
  return out;
}

}  // namespace zo::sdk
