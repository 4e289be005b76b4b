// Readiness inputs read back from a recorded route object and native model report.
#include "bench/recorded_route_readiness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zo::bench {
namespace {

using base::json::Value;

// Throws with the offending text when a fixture is not valid JSON, so a typo in a test fails there
// and not as a puzzling default value later.
Value parse(const std::string& text) {
  auto v = base::json::parse(text);
  if (!v.ok()) throw std::runtime_error(text);
  return *v;
}

// The letters pair a route key with a legacy key, as in b with lb. The route side holds a zero, a
// string, a fraction, a negative and an oversized number, so each reason to stop or fall through
// is met once.
TEST(BenchRecordedRoute, CounterAndFlagLookups) {
  const Value route = parse(R"({"metal_real_model_forward": false, "a": 0, "b": "7", "c": 3.0, "d": -1,
      "e": 5000000000, "crossover_decisions": {"metal_dispatch_real_model_forward": 5, "la": 9, "lb": 4, "lc": 4,
      "ld": 4, "one": 0, "two": 2, "big": 18446744073709551616}})");
  EXPECT_FALSE(route_flag_value(route, "metal_real_model_forward", {"metal_dispatch_real_model_forward"}));
  EXPECT_TRUE(route_flag_value(route, "absent", {"metal_dispatch_real_model_forward"}));
  EXPECT_TRUE(route_flag_value(route, "absent", {"one", "two"}));
  // One holds 0 and big is past 64 bits, so neither legacy name can raise the flag.
  EXPECT_FALSE(route_flag_value(route, "absent", {"one", "big"}));
  EXPECT_EQ(route_counter_value(route, "a", "la"), 0u);
  EXPECT_EQ(route_counter_value(route, "b", "lb"), 4u);
  EXPECT_EQ(route_counter_value(route, "c", "lc"), 4u);
  EXPECT_EQ(route_counter_value(route, "d", "ld"), 4u);
  EXPECT_EQ(route_counter_value(route, "e", "le"), 4294967295u);
  // With no top-level x and a legacy number that does not fit, nothing qualifies and the default 0
  // remains.
  EXPECT_EQ(route_counter_value(route, "x", "big"), 0u);
  EXPECT_EQ(route_counter_value(Value(), "a", "la"), 0u);
  EXPECT_FALSE(route_flag_value(parse("[1]"), "a", {"b"}));
}

// An absent route still yields a full verdict, and the backend name alone moves it from
// coverage_gap to delegated_runtime.
TEST(BenchRecordedRoute, VerdictFromRecordedRoute) {
  const MlxMetalReadiness none = mlx_metal_readiness_from_route_json("mlx_runtime", "mlx", Value(), false);
  EXPECT_EQ(none.status, "coverage_gap");
  EXPECT_EQ(none.blockers.size(), 5u);
  EXPECT_EQ(mlx_metal_readiness_from_route_json("mlx_runtime", "unknown", Value(), false).status, "delegated_runtime");
  // The first legacy name holds 0 and the second 2, so the blocker disappears only if the search
  // goes on past the zero.
  const Value complete = parse(R"({"crossover_decisions": {"metal_dispatch_complete_model_forward_supported": 0,
      "metal_dispatch_runtime_complete_model_forward_supported": 2}})");
  const MlxMetalReadiness c = mlx_metal_readiness_from_route_json("mlx_runtime", "mlx", complete, false);
  EXPECT_EQ(std::count(c.blockers.begin(), c.blockers.end(), "complete_model_forward_not_reported"), 0);
}

TEST(BenchRecordedRoute, DequantizedDenseSource) {
  const std::string note = R"("source_quantization_dequantized_for_dense_native_export")";
  struct Case {
    std::string report;
    bool expected;
  };
  // Only the first case has both the note and a true flag. The others each lack one of them, and
  // the last is not an object at all.
  const Case cases[] = {
      {R"({"source_quantization": {"contains_quantized_tensors": true}, "runtime_status": {"notes": [)" + note + "]}}",
       true},
      {R"({"source_quantization": {"contains_quantized_tensors": false}, "runtime_status": {"notes": [)" + note + "]}}",
       false},
      {R"({"source_quantization": null, "runtime_status": {"notes": [)" + note + "]}}", false},
      {R"({"source_quantization": {"contains_quantized_tensors": true}, "runtime_status": {"notes": ["other"]}})",
       false},
      {"[]", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(native_dense_dequantized_source_from_native_model_json(parse(c.report)), c.expected) << c.report;
}

}  // namespace
}  // namespace zo::bench
