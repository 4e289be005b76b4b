#include "model/execution/generation_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace zo::model {
namespace {

// The rotating sliding-window decision of a generation start, over its inputs. Without bounded
// rollback only a greedy request of a runner with the flag rotates, with no slack; the bounded
// rules give a slack of max(draft slack, 8) where they rotate with one.
TEST(GenerationStart, RotatingDecodeFollowsTheBoundedRules) {
  struct Case {
    const char* what;
    RotatingDecodeInputs in;
    RotatingDecode want;
  };
  auto in = [](bool flag, bool env, bool rollback, bool family, bool bounded, bool greedy, std::uint64_t slack) {
    RotatingDecodeInputs r;
    r.runner_flag = flag;
    r.env = env;
    r.bounded_rollback = rollback;
    r.family = family;
    r.bounded = bounded;
    r.greedy = greedy;
    r.draft_slack = slack;
    return r;
  };
  RotatingDecodeInputs disabled = in(false, true, false, true, true, true, 0);
  disabled.speculation_disabled = true;
  disabled.speculation_disable_reason = 1;
  RotatingDecodeInputs disabled_reason2 = disabled;
  disabled_reason2.speculation_disable_reason = 2;
  const std::vector<Case> cases = {
      // A model head drafts: no bounded rollback.
      {"head drafts, flag, greedy", in(true, true, true, true, false, true, 0), {true, 0}},
      {"head drafts, flag, sampled", in(true, true, true, true, false, false, 0), {false, 0}},
      {"head drafts, no flag, switches on", in(false, true, true, true, false, true, 0), {false, 0}},
      // Bounded rollback.
      {"flag, greedy, no draft slack", in(true, false, false, false, true, true, 0), {true, 0}},
      {"flag, greedy, assistant slack", in(true, false, false, false, true, true, 9), {true, 9}},
      {"flag, greedy, small assistant slack", in(true, false, false, false, true, true, 3), {true, 8}},
      {"flag, sampled, family and both switches", in(true, true, true, true, true, false, 0), {true, 8}},
      {"flag, sampled, no bounded rollback", in(true, true, false, true, true, false, 0), {false, 0}},
      {"no flag, switch off", in(false, false, true, true, true, true, 0), {false, 0}},
      {"no flag, speculation disabled", disabled, {true, 0}},
      {"no flag, speculation disabled for reason 2", disabled_reason2, {false, 0}},
      {"no flag, family and bounded rollback", in(false, true, true, true, true, false, 12), {true, 12}},
      {"no flag, family without bounded rollback", in(false, true, false, true, true, false, 12), {false, 0}},
  };
  for (const Case& c : cases) {
    const RotatingDecode got = decide_rotating_decode(c.in);
    EXPECT_EQ(got.on, c.want.on) << c.what;
    EXPECT_EQ(got.slack, c.want.slack) << c.what;
  }
}

}  // namespace
}  // namespace zo::model
