/*
 * Runs metadata strings through from_metadata and compares all four hint fields with a table,
 * covering plain text, JSON and malformed input. Separate tests check the token normaliser alone
 * and repeated merges into one object.
 */
#include "core/engine/workload_hints.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

// The budgets stand in the order think, then reserve, whichever comes first in the metadata
// string.
struct HintCase {
  const char* metadata;
  std::optional<std::uint32_t> max_think;
  std::optional<std::uint32_t> answer_reserve;
  bool tool_call;
  bool structured_output;
};

TEST(WorkloadHints, NormalizesTokens) {
  EXPECT_EQ(normalize_workload_hint_token("  Tool-Call "), "tool_call");
  EXPECT_EQ(normalize_workload_hint_token("JSON Mode"), "json_mode");
  EXPECT_EQ(normalize_workload_hint_token("ZO Workload"), "zo_workload");
  // The outer spaces are Unicode white space and are trimmed; the two-byte letter in the middle
  // becomes a single underscore.
  EXPECT_EQ(normalize_workload_hint_token("\xC2\xA0x\xC3\xA9y\xE2\x80\x83"), "x_y");  // NBSP, é, EM SPACE
  EXPECT_EQ(normalize_workload_hint_token("   "), "");
}

TEST(WorkloadHints, FromMetadata) {
  const std::optional<std::uint32_t> none;
  // Several rows differ by form. "tool_call=0" raises the flag in plain text, where values are not
  // looked at, but an empty "tools" array in JSON does not. "off" counts as false and "no" does
  // not. The nested reserve of 20 replaces 10 because "zo_workload" sorts after
  // "zo_answer_reserve_tokens". A JSON budget must be an unsigned integer, so 5.0 and "5" are
  // ignored.
  const HintCase cases[] = {
      {"zo_answer_reserve_tokens=64; zo_max_think_tokens = +128", 128u, 64u, false, false},
      {"ZO Answer Reserve Tokens=5", none, 5u, false, false},
      {"zo_answer_reserve_tokens=99999999999", none, 4294967295u, false, false},
      {"zo_answer_reserve_tokens=-1", none, none, false, false},
      {"zo_answer_reserve_tokens=1e3", none, none, false, false},
      {"zo_answer_reserve_tokens=", none, none, false, false},
      {"zo_answer_reserve_tokens=+", none, none, false, false},
      {"tool_call=0", none, none, true, false},
      {"mode: json_mode", none, none, false, true},
      {"toolcalls", none, none, true, false},
      {"workload=chat, zo_max_think_tokens=32", 32u, none, false, false},
      {"   ", none, none, false, false},
      {R"({"zo_workload": {"mode": {"tools": [1]}}})", none, none, true, false},
      {R"({"tools": []})", none, none, false, false},
      {R"({"json_mode": "off"})", none, none, false, false},
      {R"({"json_mode": "no"})", none, none, false, true},
      {R"({"zo_answer_reserve_tokens": 10, "zo_workload": {"zo_answer_reserve_tokens": 20}})", none, 20u, false, false},
      {R"({"zo_answer_reserve_tokens": 5.0, "zo_max_think_tokens": "5"})", none, none, false, false},
      {R"({"zo_max_think_tokens": 99999999999})", 4294967295u, none, false, false},
      {R"(["structured_output", {"Tool Choice": "auto"}])", none, none, true, true},
      {R"("zo_max_think_tokens=7")", 7u, none, false, false},
      {"true", none, none, false, false},
      {R"({"task": "strict json"})", none, none, false, true},
  };
  for (const HintCase& c : cases) {
    // Each row starts from fresh hints, so no flag carries over from the row before.
    RequestWorkloadHints h = RequestWorkloadHints::from_metadata(std::string(c.metadata));
    EXPECT_EQ(h.max_think_tokens, c.max_think) << c.metadata;
    EXPECT_EQ(h.answer_reserve_tokens, c.answer_reserve) << c.metadata;
    EXPECT_EQ(h.tool_call, c.tool_call) << c.metadata;
    EXPECT_EQ(h.structured_output, c.structured_output) << c.metadata;
  }
  // Absent metadata gives the same result as blank text: no budgets and both flags false.
  EXPECT_EQ(RequestWorkloadHints::from_metadata(std::nullopt), RequestWorkloadHints{});
}

TEST(WorkloadHints, MergingNeverClearsAFlag) {
  RequestWorkloadHints h;
  // The later calls do not mention tool calls, and the flag must survive them, while the second
  // budget replaces the first.
  h.merge_text("tool_call");
  h.merge_text("zo_max_think_tokens=3");
  h.merge_text("zo_max_think_tokens=4");
  EXPECT_TRUE(h.tool_call);
  EXPECT_EQ(h.max_think_tokens, 4u);
}

}  // namespace
}  // namespace zo::core
