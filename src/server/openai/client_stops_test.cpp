/*
 * Pins the stop rules at their edges: the size limits, which of two competing stops wins, and what
 * the scanner sends or holds after each delta. The scanner cases are scripts run against one
 * scanner each, so a step's expected output depends on the deltas before it.
 */
#include "server/openai/client_stops.h"

#include <gtest/gtest.h>

namespace zo::server::openai {
namespace {

using Stops = std::vector<std::string>;

TEST(ClientStops, Validation) {
  struct Case {
    Stops stops;
    std::string want;  // empty: accepted
  };
  const std::string s256(256, 'x');
  // Length is counted in bytes: 255 letters plus the two-byte "\xc3\xa9" are 256 characters but
  // 257 bytes, so they are refused. In the last case the first bad entry is the one reported, and
  // the empty one after it goes unmentioned.
  const Case cases[] = {
      {{}, ""},
      {{s256, s256, s256, s256}, ""},
      {{"a", "b", "c", "d", "e"}, "stop accepts at most 4 sequences (received 5)"},
      {{"a", ""}, "stop sequences must not be empty"},
      {{s256 + "x"}, "stop sequences must be at most 256 bytes (received one of 257 bytes)"},
      {{std::string(255, 'x') + "\xc3\xa9"}, "stop sequences must be at most 256 bytes (received one of 257 bytes)"},
      {{std::string(300, 'x'), ""}, "stop sequences must be at most 256 bytes (received one of 300 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = validate_client_stop_sequences(c.stops);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.want);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "invalid_request");
    }
  }
}

TEST(ClientStops, EarliestStopWins) {
  std::string t = "xxEND";
  // "END" starts at offset 2 and "ND" at 3, so "END" wins although it is listed second.
  EXPECT_TRUE(truncate_at_stop(t, Stops{"ND", "END"}));
  EXPECT_EQ(t, "xx");
  std::string u = "untouched";
  EXPECT_FALSE(truncate_at_stop(u, Stops{}));
  EXPECT_FALSE(truncate_at_stop(u, Stops{"zz"}));
  EXPECT_EQ(u, "untouched");

  GenerateResponse r;
  r.output_text = "xABCy";
  r.finish_reason = GenerateFinishReason::kMaxOutputTokens;
  // Both stops start at offset 1, so the longer one is reported even though "AB" comes first.
  EXPECT_EQ(apply_client_stops_to_generate_response(r, Stops{"AB", "ABC"}), "ABC");
  EXPECT_EQ(*r.output_text, "x");
  EXPECT_EQ(r.finish_reason, GenerateFinishReason::kStop);
  GenerateResponse none;
  EXPECT_EQ(apply_client_stops_to_generate_response(none, Stops{"a"}), std::nullopt);
}

TEST(ClientStops, ScannerHoldsBackPossibleStops) {
  struct Step {
    const char* delta;
    const char* out;
    bool stopped;
  };
  struct Case {
    Stops stops;
    std::vector<Step> steps;
  };
  // In the last script "x<" sends "x" and holds "<", which may open "<|"; "y E" rules that out,
  // releasing "<y " and holding "E" for "END". In the first, the "!" after the completed stop is
  // swallowed, and later pushes stay empty and stopped.
  const Case cases[] = {
      {{"STOP"},
       {{"Hel", "Hel", false}, {"loS", "lo", false}, {"TO", "", false}, {"P!", "", true}, {"more", "", true}}},
      {{"abc"}, {{"ab", "", false}, {"x", "abx", false}}},
      {{}, {{"a<", "a<", false}, {"b", "b", false}}},
      {{"<|", "END"}, {{"x<", "x", false}, {"y E", "<y ", false}, {"N", "", false}, {"Dz", "", true}}},
  };
  for (const auto& c : cases) {
    StopSequenceScanner s(c.stops);
    for (const auto& step : c.steps) {
      auto p = s.push(step.delta);
      EXPECT_EQ(p.text, step.out) << step.delta;
      EXPECT_EQ(p.stopped, step.stopped) << step.delta;
    }
  }
  StopSequenceScanner s(Stops{"END"});
  s.push("aEN");
  EXPECT_EQ(s.take_pending(), "EN");
}

}  // namespace
}  // namespace zo::server::openai
