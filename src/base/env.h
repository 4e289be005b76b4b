// Environment switches, read once per process.
//
// Every switch of the system is read through this registry: the first read of a variable takes
// its value from the process environment and caches it; later reads (from any thread) return the
// cached value, so a switch cannot change under a running process. Readers are thread-safe.
//
//   if (env_flag("ZO_MLX_TRACE")) ...                       // "1", "on", "yes", "true", any case
//   if (env_equals("ZO_ENGINE_STRICT", "1")) ...            // an exact-spelling switch
//   int64_t n = env_int_or("ZO_SERVER_QUEUE", 64);          // integer with a default
//
// Tests change what the registry answers with ScopedEnvOverride (never the real environment),
// which restores the previous state when it goes out of scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::base {

// The variable's value, or nullopt when it is unset or not valid UTF-8 text.
std::optional<std::string> env_var(std::string_view name);

// The variable as it is at this moment, for the few switches that must follow the environment
// on every use instead of once per process: never cached, but a ScopedEnvOverride still answers.
std::optional<std::string> env_var_now(std::string_view name);
// As env_var_now, but the bytes as they are, valid UTF-8 or not: for paths handed to the file
// system and for switches that count when present at all.
std::optional<std::string> env_bytes_now(std::string_view name);

// The general boolean rule: true for "1", "on", "yes", "true" in any letter case (after no
// trimming); false for any other text and when unset.
bool parse_flag(std::string_view text);
bool env_flag(std::string_view name);
// The words for off of the switches that default on or have no preference: "0", "off", "no",
// "false" in any letter case (after no trimming).
bool parse_off_flag(std::string_view text);
// The rule of the switches whose words for on leave out "on": true for "1", "true", "yes" in any
// ASCII letter case after trimming Unicode white space.
bool parse_yes_flag(std::string_view text);

// True when the variable is set to exactly `spelling` (byte for byte).
bool env_equals(std::string_view name, std::string_view spelling);

// The value with surrounding ASCII white space removed; nullopt when unset or blank.
std::optional<std::string> env_non_blank(std::string_view name);

// A decimal integer: an optional '+' (or '-' for the signed form) then digits, nothing else
// (no white space); nullopt when the text is not one or does not fit.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<std::uint64_t> parse_uint(std::string_view text);
// A decimal floating-point number ("1.5", "-2", ".5", "1e-3", "inf", "NaN"; optional sign, no
// white space); nullopt otherwise.
std::optional<double> parse_double(std::string_view text);
// As parse_double, but well-formed decimal text beyond the double range saturates instead of being
// refused: too large gives infinity, too small (non-zero) gives zero, each with its sign.
std::optional<double> parse_double_saturating(std::string_view text);
double env_double_or(std::string_view name, double fallback);
// The variable as an integer; `fallback` when unset or not a valid integer.
std::int64_t env_int_or(std::string_view name, std::int64_t fallback);
std::uint64_t env_uint_or(std::string_view name, std::uint64_t fallback);

// Test hook: while alive, the registry answers `name` with `value` (nullopt = unset). Overrides
// nest; destruction restores what was there before, including the cached state. Not for
// production code.
class ScopedEnvOverride {
 public:
  ScopedEnvOverride(std::string name, std::optional<std::string> value);
  ~ScopedEnvOverride();
  ScopedEnvOverride(const ScopedEnvOverride&) = delete;
  ScopedEnvOverride& operator=(const ScopedEnvOverride&) = delete;

 private:
  std::string name_;
  bool had_entry_ = false;
  std::optional<std::string> previous_;
};

// Test hook: forgets every cached value so the next read goes to the environment again.
void env_reset_for_testing();

}  // namespace zo::base
