// Test helper for the media renderers that poll the media job's check between items: a table of
// checks that fail at a given call, and what the render must answer for each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/result.h"
#include "server/openai/media_render.h"

namespace zo::server::openai::testing {

struct MediaCheckCase {
  int fail_at;  // the call of the check that fails (0: never)
  std::string message;
  int want_calls, want_status;
  std::string want;  // the error message's start
};

// Renders once with a check that fails at `c.fail_at` (`render` takes the check and returns the
// renderer's result); the render must fail with the case's status and message after exactly
// `c.want_calls` calls, a failed check giving 408 "media_timeout".
template <class Render>
void expect_media_check_case(const MediaCheckCase& c, Render&& render) {
  int calls = 0;
  auto r = render(MediaCheck([&]() -> base::Status {
    if (++calls == c.fail_at) return base::err(c.message);
    return {};
  }));
  ASSERT_FALSE(r.ok()) << c.fail_at;
  EXPECT_EQ(r.error().status, c.want_status) << c.fail_at;
  EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
  if (c.want_status == 408) {
    EXPECT_EQ(r.error().code, "media_timeout");
  }
  EXPECT_EQ(calls, c.want_calls) << c.fail_at;
}

}  // namespace zo::server::openai::testing
