// Always-on invariant checks.
//
// ZO_CHECK(cond) throws zo::base::CheckFailure naming the expression, file and line when cond
// is false; ZO_FATAL(what, detail) throws it unconditionally, naming what broke and the
// caller's file and line; ZO_FATAL_TEXT(text) throws it with `text` as the whole message and
// the caller's file and line beside it (file(), line()). Use them where going on would corrupt
// state; expected failures are Result values (result.h), never checks. The generation worker
// catches CheckFailure like any other std::exception and reports its message to the affected
// request.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zo::base {

class CheckFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
  // `file` must outlive the failure (a __FILE__ or std::source_location text does).
  CheckFailure(const std::string& what, const char* file, int line)
      : std::logic_error(what), file_(file), line_(line) {}

  // Where the failure was raised: null and 0 for a failure built without a location.
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  const char* file_ = nullptr;
  int line_ = 0;
};

[[noreturn]] void check_failed(const char* expr, const char* file, int line, const std::string& detail);

// Throws CheckFailure whose message is `text` exactly, with no prefix, carrying `file` and `line`
// as its location: for the broken invariants whose message is reported as is (it reaches the
// failed request's error). Called through ZO_FATAL_TEXT, or with a helper's caller's location.
[[noreturn]] void fatal_text_at(const std::string& text, const char* file, int line);

// The location of a call, for a helper that stops with its caller's text: default arguments are
// evaluated where the call that uses them is written, so a parameter `CallerSite where = {}`
// holds the file and line of the helper's caller.
//
//   const Weight& required(const std::optional<Weight>& w, const char* text, base::CallerSite where = {}) {
//     if (!w) base::fatal_text_at(text, where);
//     return *w;
//   }
struct CallerSite {
  CallerSite(const char* caller_file = __builtin_FILE(), int caller_line = __builtin_LINE())
      : file(caller_file), line(caller_line) {}
  const char* file;
  int line;
};
[[noreturn]] void fatal_text_at(const std::string& text, const CallerSite& where);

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

// ZO_FATAL_TEXT(text): the caller found a broken invariant whose message is reported as is.
// Throws CheckFailure whose what() is `text` (any expression convertible to std::string)
// unchanged, with the caller's file and line as its location.
//
//   if (!weights.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
#define ZO_FATAL_TEXT(...) ::zo::base::fatal_text_at((__VA_ARGS__), __FILE__, __LINE__)
