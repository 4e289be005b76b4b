// What the result-directory writers read of a manifest run: the manifest as the run loaded it
// (RunManifest) and the finished observation of the run (RunResult). The manifest runner fills
// both; the writers only format them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace zo::bench {

// The runtime configuration derived from a manifest, as far as the writers use it.
struct DerivedRuntime {
  std::string selected_backend;  // label: "mlx", "mlx_lm_delegated", "llama_cpp"
  std::optional<std::string> backend_adapter_kind;
  base::json::Value runtime_block;  // the runtime block built without runtime metadata
};

struct RunManifest {
  // The typed JSON form, members in their declared order (written as manifest.json).
  base::json::Value typed_json;
  std::string id;
  std::string manifest_class;  // "scenario" or "replay"
  std::string scenario;
  // The runtime section as the manifest wrote it.
  std::string selected_backend;
  std::string support_tier;
  std::string resolution_policy;
  std::optional<std::string> fallback_reason;
  std::optional<base::json::Value> backend_adapter;  // {"kind": ..., ...}
  std::optional<base::json::Value> llama_cpp_preset;
  bool deterministic = true;
  std::uint32_t max_batch_tokens = 0;
  std::optional<std::uint32_t> kv_total_blocks;
  std::optional<std::string> mlx_model_artifacts_dir;
  bool prefix_cache = false;
  // The runtime configuration, when it can be derived from the manifest.
  std::optional<DerivedRuntime> derived_runtime;

  // The kind of the manifest's own backend adapter, if any.
  std::optional<std::string> backend_adapter_kind() const;
};

struct RunVerdict {
  bool passed = true;
  std::optional<std::string> reason;
};

struct FinalRequestState {
  std::uint64_t request_id = 0;
  std::string state;  // "Finished", "Cancelled", "Failed", ...
};

// One engine step of the run: its JSON form and how many decode items it scheduled.
struct StepTrace {
  base::json::Value json;
  std::uint32_t decode_items = 0;
};

// Sets the route object's "metal_direct_decode_batching_opportunity_observed" to whether some step
// scheduled two or more decode items (false for no steps); a route that is not an object is left
// as it is.
void annotate_route_json_with_decode_batching_opportunity(base::json::Value& route,
                                                          const std::vector<StepTrace>& steps);

struct RunResult {
  std::optional<std::uint64_t> ttft_ms;
  std::uint64_t latency_ms = 0;
  std::uint64_t step_count = 0;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t decode_tokens = 0;
  std::uint64_t prefill_steps = 0;
  std::uint64_t scheduled_token_total = 0;
  std::uint64_t selected_request_total = 0;
  std::uint64_t prefix_hits = 0;
  std::uint64_t memory_blocked_steps = 0;
  std::uint64_t memory_blocked_request_events = 0;
  std::uint64_t cpu_time_total_us = 0;
  std::uint64_t runner_time_total_us = 0;
  std::uint64_t prefill_time_us = 0;
  std::uint64_t decode_time_us = 0;
  std::uint64_t evictions = 0;
  std::uint32_t kv_peak_blocks = 0;
  std::uint32_t block_size_tokens = 16;
  std::uint64_t llama_cpp_processing_request_events = 0;
  std::uint64_t llama_cpp_deferred_request_events = 0;
  std::map<std::string, std::uint64_t> token_accounting;
  std::set<std::uint64_t> cancel_expected;
  std::vector<FinalRequestState> final_states;
  RunVerdict correctness;
  RunVerdict determinism;

  // Route metadata: the named decisions, the route object the run serialised, and its labels.
  std::map<std::string, std::uint32_t> route_decisions;
  base::json::Value route = base::json::Value::object();
  std::string execution_semantics;
  std::string prefix_reuse_provenance;

  std::vector<StepTrace> steps;
  base::json::Value runtime_block = base::json::Value::object();
  base::json::Value observation = base::json::Value::object();
  std::string tool_mode = "mlx_runtime";

  // The runtime configuration's labels and records as the summary shows them.
  std::string selected_backend = "mlx";
  std::string support_tier = "mlx_preview";
  std::string resolution_policy = "mlx_only";
  std::optional<base::json::Value> backend_adapter;
  std::optional<base::json::Value> llama_cpp_preset;
  std::optional<std::string> fallback_reason;
  // The native model report says the dense weights were made from a quantised source.
  bool native_dense_dequantized_source = false;

  // memory peak in MB: kv peak blocks x block size x 16 / 1024.
  double memory_peak_mb() const;
  // "ok" when both verdicts passed, else "completed_with_failures".
  std::string status() const;
  // Some step scheduled two or more decode items.
  bool decode_batching_opportunity_observed() const;
  // The route object with the batching-opportunity flag added (routes.json, environment.json).
  base::json::Value annotated_route() const;
  // The decision's value, if present.
  std::optional<std::uint32_t> route_decision(const std::string& key) const;
};

}  // namespace zo::bench
