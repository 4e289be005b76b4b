// Route labels and decisions that the scheduler, the KV schedule resolution and the runner
// attach to a batch and that requests carry from the plan resolver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zo::core {

struct RouteDecision {
  std::string name;  // lower-case key, e.g. "zo_scheduler_scheduled_prefill_tokens"
  std::uint32_t value = 0;
  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

// Equality compares the five texts and the decision list position by position.
struct RouteMetadata {
  std::vector<RouteDecision> crossover_decisions;  // the same name may repeat
  std::optional<std::string> execution_plan;
  std::optional<std::string> attention_route;
  std::optional<std::string> kv_mode;
  std::optional<std::string> prefix_cache_path;
  std::optional<std::string> barrier_mode;

  // No decisions and all five texts absent: the default route of every new request.
  bool is_empty() const;
  friend bool operator==(const RouteMetadata&, const RouteMetadata&) = default;
};

// Sets `name` to `value`: the first entry with that name takes the value and later entries
// with the same name are removed (the others keep their order); without one it is appended.
void upsert_route_decision(std::vector<RouteDecision>& decisions, std::string_view name, std::uint32_t value);

}  // namespace zo::core
