// Always-on invariant checks.
//
// ZO_CHECK(cond) throws zo::base::CheckFailure naming the expression, file and line when cond
// is false; ZO_FATAL(what, detail) throws it unconditionally, naming what broke and the
// caller's file and line; fatal_text(text) throws it with `text` as the whole message. Use them
// where going on would corrupt state; expected failures are Result values (result.h), never
// checks. The generation worker catches CheckFailure like any other std::exception and reports
// its message to the affected request.
#pragma once

#include <stdexcept>
#include <string>

namespace zo::base {

class CheckFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void check_failed(const char* expr, const char* file, int line, const std::string& detail);

// Throws CheckFailure whose message is `text` exactly, with no prefix and no location: for the
// broken invariants whose message is reported as is (it reaches the failed request's error).
[[noreturn]] void fatal_text(const std::string& text);

}  // namespace zo::base

#define ZO_CHECK(cond)                                                    \
  do {                                                                    \
    if (!(cond)) [[unlikely]]                                             \
      ::zo::base::check_failed(#cond, __FILE__, __LINE__, std::string()); \
  } while (0)

// ZO_CHECK_MSG(cond, detail): as ZO_CHECK, with a detail text (any expression convertible to
// std::string) appended to the message.
#define ZO_CHECK_MSG(cond, detail)                                   \
  do {                                                               \
    if (!(cond)) [[unlikely]]                                        \
      ::zo::base::check_failed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// ZO_FATAL(what, detail): the caller found a broken invariant of `what` (the subsystem's short
// name, "kv cache") and cannot go on. Throws CheckFailure
// "check failed: <what> at <caller's file>:<line>: <detail>" (detail: any expression
// convertible to std::string).
//
//   if (n > kLimit) ZO_FATAL(kKvCacheCheck, "KV token count overflow");
#define ZO_FATAL(what, detail) ::zo::base::check_failed((what), __FILE__, __LINE__, (detail))
