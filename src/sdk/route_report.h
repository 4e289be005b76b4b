// How a request ran: GenerateRouteReport (built from an engine step's route metadata and
// accumulated step by step) and GenerateMtpReport (speculative decoding with MTP heads).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/engine/route_metadata.h"

namespace zo::sdk {

struct GenerateRouteReport {
  std::optional<std::string> execution_plan;
  std::optional<std::string> attention_route;
  std::optional<std::string> kv_mode;
  std::optional<std::string> prefix_cache_path;
  std::optional<std::string> barrier_mode;
  std::map<std::string, std::uint32_t> crossover_decisions;  // ordered by name, byte-wise

  // Decisions sorted by name; a repeated name keeps its last value. Texts copied as they are.
  static GenerateRouteReport from_route(const core::RouteMetadata& route);
  friend bool operator==(const GenerateRouteReport&, const GenerateRouteReport&) = default;
};

struct GenerateMtpReport {
  bool available = false;
  bool requested = false;
  bool active = false;
  std::uint32_t direct_fallback_steps = 0;
  std::uint32_t draft_tokens = 0;
  std::uint32_t accepted_tokens = 0;
  std::uint32_t decode_steps = 0;

  static GenerateMtpReport from_route(const std::map<std::string, std::uint32_t>* decisions);
  friend bool operator==(const GenerateMtpReport&, const GenerateMtpReport&) = default;
};

// Folds one step's route into a request's accumulated route: texts replace (the prefix-cache
// path keeps a more specific value over "metadata_lookup"), the accumulating counters keep
// their maximum, every other decision takes the newer value.
void merge_native_route_into(GenerateRouteReport& target, GenerateRouteReport source);

base::json::Value to_json(const GenerateRouteReport& r);
base::json::Value to_json(const GenerateMtpReport& r);

}  // namespace zo::sdk
