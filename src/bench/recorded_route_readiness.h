// The readiness verdict of a finished run, rebuilt from the JSON it left behind: the route
// object recorded in its environment.json (summary keys at the top level, the raw
// "metal_dispatch_" counters under "crossover_decisions") and its recorded native model report.
// The top-level key is read first and the raw counter is the fallback, so route objects that
// hold only raw counters read the same way. Pure; nothing fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bench/route_readiness.h"

namespace zo::bench {

// A qualifying number (a non-negative integer literal that fits in 64 bits) under the route key,
// else under crossover_decisions' legacy key; capped at 4294967295; 0 when neither qualifies.
std::uint32_t route_counter_value(const base::json::Value& route, std::string_view key, std::string_view legacy);
// A boolean under the route key is final; else true when some legacy key under
// crossover_decisions holds a qualifying number above 0.
bool route_flag_value(const base::json::Value& route, std::string_view key,
                      std::initializer_list<std::string_view> legacy);

MlxMetalReadiness mlx_metal_readiness_from_route_json(std::string_view tool_mode, std::string_view selected_backend,
                                                      const base::json::Value& route,
                                                      bool native_dense_dequantized_source);
// A qualifying number under the name in the route, else under the same name in
// crossover_decisions; capped; 0 when neither.
std::uint32_t route_counter_from_json(const base::json::Value& route, std::string_view name);
// The execution-semantics label a run recorded in its environment's route, else derived again
// from the route's flags and counters with the labels of the live route block.
std::string route_execution_semantics_from_environment_json(const base::json::Value& environment);

// Whether the model's dense weights were made by dequantizing a quantized source: the
// dequantization note in runtime_status.notes and source_quantization.contains_quantized_tensors.
bool native_dense_dequantized_source_from_native_model_json(const base::json::Value& report);

}  // namespace zo::bench
