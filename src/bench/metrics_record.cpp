/*
 * Turns one finished RunResult into the JSON object for metrics.json. build_metrics_json is the
 * entry point: it has RunRates::of compute the throughput and ratio figures first, then assembles
 * nested objects for delegated backend counters, the memory estimate and the token sources, and
 * moves them into the result. Replay and churn status are worked out here from the final request
 * states, while the correctness and determinism verdicts are copied in as they came. The RunResult
 * is only read.
 */
#include "bench/metrics_record.h"

namespace zo::bench {

namespace {

using base::json::Value;

double quotient(double num, double den) { return den == 0.0 ? 0.0 : num / den; }
double as_f64(std::uint64_t v) { return static_cast<double>(v); }

// Expected cancellations {3, 7} with request 3 Cancelled and request 7 in another state give
// "fail", as does an id with no final state at all. If an id appears twice in final_states, the
// first entry decides.
std::string replay_status(const RunResult& r) {
  if (r.cancel_expected.empty()) return "not_applicable";
  for (std::uint64_t id : r.cancel_expected) {
    const FinalRequestState* first = nullptr;
    for (const FinalRequestState& s : r.final_states) {
      if (s.request_id == id) {
        first = &s;
        break;
      }
    }
    if (first == nullptr || first->state != "Cancelled") return "fail";
  }
  return "pass";
}

Value verdict_json(const RunVerdict& v) {
  Value out = Value::object();
  out.set("passed", v.passed);
  out.set("reason", v.reason ? Value(*v.reason) : Value());
  return out;
}

}  // namespace

RunRates RunRates::of(const RunResult& r) {
  RunRates rates;
  if (r.prefill_tokens != 0) {
    // Measured time wins over the step fallback: 512 tokens in 250000 us give 2048 tok/s, whereas
    // 512 tokens over 4 steps with no time give 128000. With neither, the rate stays 0.0.
    if (r.prefill_time_us != 0) {
      rates.prefill_tok_s = as_f64(r.prefill_tokens) * 1e6 / as_f64(r.prefill_time_us);
    } else if (r.prefill_steps != 0) {
      // Each prefill step counts as one millisecond when no runner time was measured.
      rates.prefill_tok_s = as_f64(r.prefill_tokens) * 1000.0 / as_f64(r.prefill_steps);
    }
  }
  // Decode has no step fallback, so a run without measured decode time reports 0.0 even when
  // tokens were produced.
  if (r.decode_tokens != 0 && r.decode_time_us != 0) {
    rates.decode_tok_s = as_f64(r.decode_tokens) * 1e6 / as_f64(r.decode_time_us);
  }
  rates.cpu_time_per_token_us = quotient(as_f64(r.cpu_time_total_us), as_f64(r.scheduled_token_total));
  rates.runner_time_per_token_us = quotient(as_f64(r.runner_time_total_us), as_f64(r.scheduled_token_total));
  rates.runner_time_share_pct = quotient(as_f64(r.runner_time_total_us), as_f64(r.cpu_time_total_us)) * 100.0;
  rates.prefix_hit_rate = quotient(as_f64(r.prefix_hits), as_f64(r.selected_request_total)) * 100.0;
  return rates;
}

Value build_metrics_json(const std::string& run_id, const RunResult& r) {
  const RunRates rates = RunRates::of(r);
  Value metrics = Value::object();
  // An unmeasured first-token time keeps its key with an empty Value, so it can be told from a
  // real 0.
  metrics.set("ttft_ms", r.ttft_ms ? Value(as_f64(*r.ttft_ms)) : Value());
  metrics.set("prefill_tok_s", rates.prefill_tok_s);
  metrics.set("decode_tok_s", rates.decode_tok_s);
  metrics.set("e2e_latency_ms", as_f64(r.latency_ms));
  metrics.set("memory_peak_mb", r.memory_peak_mb());
  metrics.set("cpu_time_per_token_us", rates.cpu_time_per_token_us);
  metrics.set("runner_time_per_token_us", rates.runner_time_per_token_us);
  metrics.set("runner_time_share_pct", rates.runner_time_share_pct);
  metrics.set("prefix_hit_rate", rates.prefix_hit_rate);
  metrics.set("kv_block_usage", as_f64(r.kv_peak_blocks));
  metrics.set("evictions", as_f64(r.evictions));
  if (r.llama_cpp_preset) {
    const std::optional<std::uint32_t> cached = r.route_decision("delegated_cached_tokens");
    Value delegated = Value::object();
    // A missing decision is written as 0 with cache_reuse_observed false, the same as a reported
    // count of 0.
    delegated.set("backend_reported_cached_prompt_tokens", cached.value_or(0));
    delegated.set("cache_reuse_observed", cached.value_or(0) != 0);
    delegated.set("kv_usage_blocks", r.kv_peak_blocks);
    delegated.set("requests_deferred_events", r.llama_cpp_deferred_request_events);
    delegated.set("requests_processing_events", r.llama_cpp_processing_request_events);
    metrics.set("delegated_llama_cpp", std::move(delegated));
  }

  Value peak = Value::object();
  peak.set("block_size_tokens", r.block_size_tokens);
  peak.set("estimated_bytes_per_token", 16.0);
  peak.set("formula", "kv_peak_blocks * block_size_tokens * estimated_bytes_per_token / 1024");
  peak.set("kind", "kv_cache_legacy_estimate");
  peak.set("kv_peak_blocks", r.kv_peak_blocks);
  peak.set("metric", "memory_peak_mb");
  peak.set("model_architecture_adjusted", false);

  bool churn_failed = false;
  // One Failed request is enough to fail churn; no final states at all gives "pass".
  for (const FinalRequestState& s : r.final_states) churn_failed = churn_failed || s.state == "Failed";

  Value sources = Value::object();
  bool estimates = false;
  for (const auto& [name, count] : r.token_accounting) {
    sources.set(name, count);
    // Matching is by substring of the source name and ignores the count, so a source with count 0
    // still sets the flag.
    estimates = estimates || name.find("estimate") != std::string::npos || name.find("synthetic") != std::string::npos;
  }
  Value accounting = Value::object();
  accounting.set("contains_estimates", estimates);
  accounting.set("sources", std::move(sources));

  Value out = Value::object();
  out.set("churn_status", churn_failed ? "fail" : "pass");
  out.set("correctness", verdict_json(r.correctness));
  out.set("determinism", verdict_json(r.determinism));
  out.set("memory_blocked_request_events", r.memory_blocked_request_events);
  out.set("memory_blocked_steps", r.memory_blocked_steps);
  out.set("memory_peak_estimate", std::move(peak));
  out.set("metrics", std::move(metrics));
  out.set("replay_status", replay_status(r));
  out.set("run_id", run_id);
  out.set("runtime", r.runtime_block);
  out.set("scheduled_tokens_per_step", quotient(as_f64(r.scheduled_token_total), as_f64(r.step_count)));
  out.set("schema_version", "zo.engine_bench.metrics.v1");
  out.set("status", r.status());
  out.set("step_count", r.step_count);
  out.set("token_accounting", std::move(accounting));
  return out;
}

}  // namespace zo::bench
