/*
 * Derives answers about a manifest and a finished run from their stored fields. One scan over the
 * step traces backs both the boolean query and the route annotation, so the two agree. Lookups
 * return nullopt for a missing entry, and annotated_route works on a copy, leaving the run's own
 * route untouched.
 */
#include "bench/run_record.h"

namespace zo::bench {

std::optional<std::string> RunManifest::backend_adapter_kind() const {
  if (!backend_adapter) return std::nullopt;
  const base::json::Value* kind = backend_adapter->find("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  return kind->as_string();
}

double RunResult::memory_peak_mb() const {
  // Converting each factor to double first avoids 32-bit wraparound in the product. For example,
  // 64 blocks of 16 tokens give 64 x 16 x 16 / 1024 = 16.
  return static_cast<double>(kv_peak_blocks) * static_cast<double>(block_size_tokens) * 16.0 / 1024.0;
}

std::string RunResult::status() const {
  return correctness.passed && determinism.passed ? "ok" : "completed_with_failures";
}

namespace {

bool any_decode_batch(const std::vector<StepTrace>& steps) {
  for (const StepTrace& s : steps) {
    if (s.decode_items >= 2) return true;
  }
  return false;
}

}  // namespace

void annotate_route_json_with_decode_batching_opportunity(base::json::Value& route,
                                                          const std::vector<StepTrace>& steps) {
  if (route.is_object()) route.set("metal_direct_decode_batching_opportunity_observed", any_decode_batch(steps));
}

bool RunResult::decode_batching_opportunity_observed() const { return any_decode_batch(steps); }

base::json::Value RunResult::annotated_route() const {
  base::json::Value out = route;
  annotate_route_json_with_decode_batching_opportunity(out, steps);
  return out;
}

std::optional<std::uint32_t> RunResult::route_decision(const std::string& key) const {
  auto it = route_decisions.find(key);
  if (it == route_decisions.end()) return std::nullopt;
  return it->second;
}

}  // namespace zo::bench
