// Logging with levels and targets, filtered by a directive string.
//
//   init_logging({"ZO_ENGINE_SERVER_LOG", kLogFilterVariable}, std::nullopt,
//                {.stream = stdout, .show_target = false});
//   ZO_INFO("zo_engine_server::routes", "listening on {}", addr);
//   ZO_LOG("zo_mlx::runner", LogLevel::kDebug, "prefill {} tokens", n);
//
// A filter is a comma-separated list of directives: "level" sets the level for every target,
// "target=level" for targets that begin with `target`, and a bare "target" enables all of that
// target's levels. The directive with the longest matching target wins (a later one wins a
// tie); targets matched by no directive are off. Levels: trace, debug, info, warn, error, off
// (any letter case) or 0-5 (off..trace).
//
// Until init_logging installs a filter, nothing is logged. Lines look like
//   2026-01-02T03:04:05.123456Z  INFO zo_engine_server::routes: listening on 0.0.0.0:8080
// (UTC timestamp, level right-aligned, target unless hidden). An event with fields writes them
// after its message as `key=value` pairs ("... falls back to sequential prefill error=... rows=4"),
// the line a structured logger's text output gives for the same event, so events name their
// fields in the format string rather than in a separate field list. Colour codes only go to a
// terminal, never when NO_COLOR is set to a non-empty value. Logging is thread-safe; a
// disabled event costs one relaxed atomic load, and its arguments are not formatted.
#pragma once

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/result.h"

namespace zo::base {

enum class LogLevel { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 5 };

// The conventional filter variable of structured-logging tools, consulted after a program's
// own variable.
inline constexpr const char* kLogFilterVariable = "RUST_LOG";

class LogFilter {
 public:
  // Errors: "invalid filter directive `x`" for a directive that does not parse.
  static Result<LogFilter> parse(std::string_view directives);

  bool enabled(std::string_view target, LogLevel level) const { return level >= level_for(target); }
  // The least severe level any target has enabled (kOff when none).
  LogLevel most_verbose() const;
  // The threshold for one target: events at this level or more severe pass.
  LogLevel level_for(std::string_view target) const;

 private:
  LogLevel default_ = LogLevel::kOff;
  // target -> threshold, longest target first (a later directive before an earlier equal one).
  std::vector<std::pair<std::string, LogLevel>> targets_;
};

enum class LogColor { kAuto, kNever, kAlways };

struct LogOptions {
  std::FILE* stream = stderr;
  LogColor color = LogColor::kAuto;  // kAuto: colour when `stream` is a terminal and NO_COLOR is unset
  bool show_target = true;
};

// Takes the filter from the first of `variables` that is set and not blank (through the
// environment registry); when none is, from `default_directive`; when that is absent too,
// installs nothing and logging stays off. A filter that does not parse installs nothing either
// (no fall-through to later variables). Returns whether a filter was installed. Replaces any
// earlier installation.
bool init_logging(const std::vector<std::string>& variables, std::optional<std::string> default_directive,
                  const LogOptions& options = {});
// Installs a parsed filter directly.
void install_logging(LogFilter filter, const LogOptions& options = {});
// Back to the initial state: nothing logged.
void shutdown_logging();

namespace log_internal {
bool enabled_slow(std::string_view target, LogLevel level);
extern std::atomic<int> g_most_verbose;  // LogLevel as int; kOff when not installed
}  // namespace log_internal

inline bool log_enabled(std::string_view target, LogLevel level) {
  return static_cast<int>(level) >= log_internal::g_most_verbose.load(std::memory_order_relaxed) &&
         level != LogLevel::kOff && log_internal::enabled_slow(target, level);
}

// Writes one event (no filtering; use the macros).
void log_write(std::string_view target, LogLevel level, std::string_view message);

}  // namespace zo::base

#define ZO_LOG(target, level, ...)                                          \
  do {                                                                      \
    if (::zo::base::log_enabled((target), (level)))                         \
      ::zo::base::log_write((target), (level), ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define ZO_TRACE(target, ...) ZO_LOG(target, ::zo::base::LogLevel::kTrace, __VA_ARGS__)
#define ZO_DEBUG(target, ...) ZO_LOG(target, ::zo::base::LogLevel::kDebug, __VA_ARGS__)
#define ZO_INFO(target, ...) ZO_LOG(target, ::zo::base::LogLevel::kInfo, __VA_ARGS__)
#define ZO_WARN(target, ...) ZO_LOG(target, ::zo::base::LogLevel::kWarn, __VA_ARGS__)
#define ZO_ERROR(target, ...) ZO_LOG(target, ::zo::base::LogLevel::kError, __VA_ARGS__)
