/*
 * Tells whether a route carries nothing, and updates a decision list in place in one pass.
 */
#include "core/engine/route_metadata.h"

namespace zo::core {

bool RouteMetadata::is_empty() const {
  return crossover_decisions.empty() && !execution_plan && !attention_route && !kv_mode && !prefix_cache_path &&
         !barrier_mode;
}

void upsert_route_decision(std::vector<RouteDecision>& decisions, std::string_view name, std::uint32_t value) {
  bool found = false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    if (decisions[i].name == name) {
      if (found) continue;  // a later repeat is dropped
      found = true;
      decisions[i].value = value;
    }
    // Until a repeat is dropped both indexes are equal, and moving an entry onto itself could lose
    // its name.
    if (out != i) decisions[out] = std::move(decisions[i]);
    ++out;
  }
  decisions.resize(out);
  if (!found) decisions.push_back(RouteDecision{std::string(name), value});
}

}  // namespace zo::core
