#include "base/env.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <type_traits>

#include "base/mutex.h"
#include "base/text.h"

namespace zo::base {
namespace {

struct Registry {
  Mutex mu;
  // name -> cached value (nullopt = unset).
  std::map<std::string, std::optional<std::string>, std::less<>> values ZO_GUARDED_BY(mu);
  // name -> number of live ScopedEnvOverride objects.
  std::map<std::string, int, std::less<>> overridden ZO_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: readable during shutdown
  return *r;
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  // Like Rust's str::parse: an optional '+' (or '-' for signed types), then digits only.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (text[0] == '-') return std::nullopt;
  }
  T value{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  auto it = r.values.find(name);
  if (it != r.values.end()) return it->second;
  std::optional<std::string> value;
  const std::string key(name);
  if (const char* raw = std::getenv(key.c_str()); raw && is_valid_utf8(raw)) value = raw;
  r.values.emplace(key, value);
  return value;
}

std::optional<std::string> env_bytes_now(std::string_view name) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  if (auto o = r.overridden.find(name); o != r.overridden.end() && o->second > 0) {
    return r.values.find(name)->second;
  }
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): read-only use
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> env_var_now(std::string_view name) {
  std::optional<std::string> v = env_bytes_now(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool parse_flag(std::string_view text) {
  return text == "1" || equals_ignore_ascii_case(text, "on") || equals_ignore_ascii_case(text, "yes") ||
         equals_ignore_ascii_case(text, "true");
}

bool parse_off_flag(std::string_view text) {
  return text == "0" || equals_ignore_ascii_case(text, "off") || equals_ignore_ascii_case(text, "no") ||
         equals_ignore_ascii_case(text, "false");
}

bool parse_yes_flag(std::string_view text) {
  const std::string t = ascii_lowercase(trim_unicode_white_space(text));
  return t == "1" || t == "true" || t == "yes";
}

bool env_flag(std::string_view name) {
  auto v = env_var(name);
  return v && parse_flag(*v);
}

bool env_equals(std::string_view name, std::string_view spelling) {
  auto v = env_var(name);
  return v && *v == spelling;
}

std::optional<std::string> env_non_blank(std::string_view name) {
  auto v = env_var(name);
  if (!v) return std::nullopt;
  std::string_view t = trim_ascii_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::int64_t> parse_int(std::string_view text) { return parse_integer<std::int64_t>(text); }
std::optional<std::uint64_t> parse_uint(std::string_view text) { return parse_integer<std::uint64_t>(text); }

namespace {

// A decimal text as the double parsers read it: an optional leading sign, then a body that
// from_chars must read whole. `ec` is from_chars' answer, or invalid_argument when the body is
// empty, carries a second sign or has text left over.
struct DecimalRead {
  std::string_view body;
  bool negative = false;
  double value = 0;
  std::errc ec = std::errc::invalid_argument;
};

DecimalRead read_decimal(std::string_view text) {
  DecimalRead d;
  d.body = text;
  if (!d.body.empty() && (d.body[0] == '+' || d.body[0] == '-')) {
    d.negative = d.body[0] == '-';
    d.body.remove_prefix(1);
  }
  // from_chars takes no sign of its own beyond '-', and reads hex only when asked.
  if (d.body.empty() || d.body[0] == '+' || d.body[0] == '-') return d;
  auto r = std::from_chars(d.body.data(), d.body.data() + d.body.size(), d.value, std::chars_format::general);
  if (r.ptr == d.body.data() + d.body.size()) d.ec = r.ec;
  return d;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
  const DecimalRead d = read_decimal(text);
  if (d.ec != std::errc()) return std::nullopt;
  return d.negative ? -d.value : d.value;
}

namespace {

// Decimal order of magnitude of a well-formed unsigned decimal text ("12.5e3" -> 4, "0.01" -> -2):
// the power of ten of its leading non-zero digit. Only its sign matters to the caller, so the
// exponent saturates instead of overflowing.
std::int64_t decimal_order(std::string_view body) {
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (char ch : digits) {
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (ch - '0');
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  const std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) return exponent + static_cast<std::int64_t>(whole.size() - lead) - 1;
  const std::size_t first = fraction.find_first_not_of('0');
  return exponent - static_cast<std::int64_t>(first == std::string_view::npos ? 0 : first + 1);
}

}  // namespace

std::optional<double> parse_double_saturating(std::string_view text) {
  const DecimalRead d = read_decimal(text);
  if (d.ec == std::errc()) return d.negative ? -d.value : d.value;
  if (d.ec != std::errc::result_out_of_range) return std::nullopt;
  // Well-formed but beyond the double range: too large becomes infinity, too small becomes zero.
  const double magnitude = decimal_order(d.body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return d.negative ? -magnitude : magnitude;
}

double env_double_or(std::string_view name, double fallback) {
  auto v = env_var(name);
  if (!v) return fallback;
  return parse_double(*v).value_or(fallback);
}

std::int64_t env_int_or(std::string_view name, std::int64_t fallback) {
  auto v = env_var(name);
  if (!v) return fallback;
  return parse_int(*v).value_or(fallback);
}

std::uint64_t env_uint_or(std::string_view name, std::uint64_t fallback) {
  auto v = env_var(name);
  if (!v) return fallback;
  return parse_uint(*v).value_or(fallback);
}

ScopedEnvOverride::ScopedEnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  ++r.overridden[name_];
  auto it = r.values.find(name_);
  if (it != r.values.end()) {
    had_entry_ = true;
    previous_ = it->second;
    it->second = std::move(value);
  } else {
    r.values.emplace(name_, std::move(value));
  }
}

ScopedEnvOverride::~ScopedEnvOverride() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  if (--r.overridden[name_] == 0) r.overridden.erase(name_);
  if (had_entry_) {
    r.values[name_] = previous_;
  } else {
    r.values.erase(name_);
  }
}

void env_reset_for_testing() {
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.values.clear();
}

}  // namespace zo::base
