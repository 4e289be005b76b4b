// The resolved_* settings of ServerArgs: option first, environment variable only when the
// option is absent.
#include <charconv>
#include <cmath>

#include "base/env.h"
#include "base/text.h"
#include "server/config/args.h"

namespace zo::server::config {
namespace {

// The option as decimal text when given, else the variable's text (nullopt when unset).
template <class T>
std::optional<std::string> option_or_env(const std::optional<T>& option, std::string_view var) {
  // A given option always ends the search, even when its value is 0. The variable is then not
  // read, and the caller's number rules judge the text "0".
  if (option) return std::to_string(*option);
  return base::env_var_now(var);
}

std::optional<std::string> text_option_or_env(const std::optional<std::string>& option, std::string_view var) {
  // A blank option counts as given and hides the variable too; trimmed_non_empty() then turns it
  // into "none".
  if (option) return option;
  return base::env_var_now(var);
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = base::trim_unicode_white_space(*text);
  if (t.empty()) return std::nullopt;
  // Copies the text, since t only looks into the argument, which for most callers is a temporary.
  return std::string(t);
}

// Shortest decimal text that reads back as the same number.
std::string shortest(double v) {
  char buf[64];
  // Needs no error check: the shortest form of a double takes at most 24 characters, well within
  // the buffer. Going through text lets the option and the variable share the checks of
  // positive_float().
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::optional<double> positive_float(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<double> v = base::parse_double(base::trim_unicode_white_space(*text));
  // The finiteness test is needed besides the comparison: infinity is above zero, and NaN compares
  // false with everything, so both would pass the last condition.
  if (!v || !std::isfinite(*v) || *v <= 0.0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  std::string_view t = base::trim_unicode_white_space(text);
  // Drops one "+" only. A lone "+" is then empty and rejected, and "++5" fails at the second sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a
    // final 5 gives exactly the 64-bit maximum and passes, while a final 6 lowers the limit to
    // ...160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::chrono::seconds> parse_positive_secs(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> v = parse_whole_number(*text);
  if (!v || *v == 0) return std::nullopt;
  // Durations far beyond any deadline are clamped rather than wrapped negative.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // Without the clamp the largest accepted number, 18446744073709551615, would become -1 seconds;
  // it becomes 9223372036854775807 instead.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*v, kMax)));
}

// Zero, unusable text and an unset value all give the same empty result, so callers can't tell
// them apart. Unlike parse_positive_secs(), large numbers pass unchanged up to the 64-bit maximum.
std::optional<std::uint64_t> parse_max_concurrent_requests(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> v = parse_whole_number(*text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::string> ServerArgs::resolved_api_key() const {
  return trimmed_non_empty(text_option_or_env(api_key, "ZO_ENGINE_API_KEY"));
}

std::optional<std::pair<double, double>> ServerArgs::resolved_rate_limit() const {
  std::optional<std::string> rate_text =
      rate_limit_rps ? std::optional(shortest(*rate_limit_rps)) : base::env_var_now("ZO_ENGINE_RATE_LIMIT_RPS");
  std::optional<double> rate = positive_float(rate_text);
  // Without a usable rate there is no limit at all, and the burst settings are not even read.
  if (!rate) return std::nullopt;
  std::optional<std::string> burst_text =
      rate_limit_burst ? std::optional(shortest(*rate_limit_burst)) : base::env_var_now("ZO_ENGINE_RATE_LIMIT_BURST");
  // An unusable burst falls back to the rate, not to the other source: rate 5 with option burst -2
  // gives 5 even if the variable says 9. The floor of 1 matters for slow rates: 0.5 per second
  // without a burst gives the pair 0.5 and 1.
  double burst = positive_float(burst_text).value_or(*rate);
  return std::pair(*rate, std::max(burst, 1.0));
}

std::optional<std::string> ServerArgs::resolved_lan_cluster() const {
  return trimmed_non_empty(text_option_or_env(lan_cluster, "ZO_ENGINE_LAN_CLUSTER"));
}

bool ServerArgs::resolved_allow_open_lan() const {
  // The member can only switch this on. When it tests false, the variable still decides.
  if (allow_open_lan) return true;
  std::optional<std::string> v = base::env_var_now("ZO_ENGINE_ALLOW_OPEN_LAN");
  return v && base::parse_yes_flag(*v);
}

std::optional<std::chrono::seconds> ServerArgs::resolved_request_timeout() const {
  return parse_positive_secs(option_or_env(request_timeout_secs, "ZO_ENGINE_REQUEST_TIMEOUT_SECS"));
}

std::pair<std::optional<std::chrono::seconds>, std::optional<std::chrono::seconds>>
ServerArgs::resolved_stream_deadlines() const {
  // Idle limit first, total duration second. Both have the same type, so swapping them would
  // compile unnoticed. Each may be empty on its own.
  return {
      parse_positive_secs(option_or_env(stream_idle_timeout_secs, "ZO_ENGINE_STREAM_IDLE_TIMEOUT_SECS")),
      parse_positive_secs(option_or_env(stream_max_duration_secs, "ZO_ENGINE_STREAM_MAX_DURATION_SECS")),
  };
}

std::string ServerArgs::resolved_lan_instance_name() const {
  // The next source is tried only while source is absent, not while it is blank. An option of ""
  // thus skips both variables and ends as "zo-engine", even when HOSTNAME is set.
  std::optional<std::string> source = lan_instance_name;
  if (!source) source = base::env_var_now("ZO_ENGINE_LAN_INSTANCE_NAME");
  if (!source) source = base::env_var_now("HOSTNAME");
  return trimmed_non_empty(source).value_or("zo-engine");
}

std::optional<std::string> ServerArgs::resolved_lan_advertise_host() const {
  return trimmed_non_empty(text_option_or_env(lan_advertise_host, "ZO_ENGINE_LAN_ADVERTISE_HOST"));
}

std::optional<std::chrono::seconds> ServerArgs::resolved_model_idle_timeout() const {
  return parse_positive_secs(option_or_env(model_idle_timeout_secs, "ZO_ENGINE_MODEL_IDLE_TIMEOUT_SECS"));
}

std::optional<std::chrono::seconds> ServerArgs::resolved_grpc_request_timeout() const {
  // Used when the gRPC setting is unset or unreadable. It may itself be empty, and then gRPC has
  // no timeout either.
  std::optional<std::chrono::seconds> fallback = resolved_request_timeout();
  std::optional<std::string> text = option_or_env(grpc_request_timeout_secs, "ZO_ENGINE_GRPC_REQUEST_TIMEOUT_SECS");
  if (!text) return fallback;
  std::optional<std::uint64_t> v = parse_whole_number(*text);
  if (!v) return fallback;
  // Must come before the final parse, which would also give nullopt but only by treating 0 as
  // unusable. Here 0 is a choice: no gRPC timeout, even if the general request timeout is 60
  // seconds.
  if (*v == 0) return std::nullopt;
  return parse_positive_secs(text);
}

std::optional<std::chrono::seconds> ServerArgs::resolved_generate_max_duration() const {
  constexpr std::chrono::seconds kBackstop{3600};
  std::optional<std::string> text = option_or_env(generate_max_duration_secs, "ZO_ENGINE_GENERATE_MAX_DURATION_SECS");
  if (!text) return kBackstop;
  std::optional<std::uint64_t> v = parse_whole_number(*text);
  // Unreadable text keeps the one-hour backstop; only an explicit 0 removes the deadline. A typing
  // error therefore cannot leave generation unbounded.
  if (!v) return kBackstop;
  if (*v == 0) return std::nullopt;
  return parse_positive_secs(text);
}

// The two settings of the bounds on stepwise requests (generation::StepwiseBounds: without
// them a stepwise request whose client went away holds its admission and KV for good), read
// with the same precedence and number rules as the rows above.
std::uint64_t ServerArgs::resolved_max_stepwise_requests() const {
  constexpr std::uint64_t kDefault = 16;
  // Zero takes the default of 16 here, so this bound cannot be switched off, unlike the idle
  // timeout below, where 0 means none.
  return parse_max_concurrent_requests(option_or_env(max_stepwise_requests, "ZO_ENGINE_MAX_STEPWISE_REQUESTS"))
      .value_or(kDefault);
}

std::optional<std::chrono::seconds> ServerArgs::resolved_stepwise_idle_timeout() const {
  constexpr std::chrono::seconds kDefault{60};
  std::optional<std::string> text = option_or_env(stepwise_idle_timeout_secs, "ZO_ENGINE_STEPWISE_IDLE_TIMEOUT_SECS");
  if (!text) return kDefault;
  std::optional<std::uint64_t> v = parse_whole_number(*text);
  if (!v) return kDefault;
  if (*v == 0) return std::nullopt;
  return parse_positive_secs(text);
}

std::uint64_t ServerArgs::resolved_max_request_body_bytes() const {
  // Zero does not mean unlimited: it counts as unset and gives the default.
  return configured_max_request_body_bytes().value_or(kDefaultMaxRequestBodyBytes);
}

// The configured body limit alone, without the 268435456 default: start-up fills an unset limit
// with one fitted to the model (state::request_body_limit_for_context, which says why), never
// above that default.
std::optional<std::uint64_t> ServerArgs::configured_max_request_body_bytes() const {
  std::optional<std::string> text = option_or_env(max_request_body_bytes, "ZO_ENGINE_MAX_REQUEST_BODY_BYTES");
  std::optional<std::uint64_t> v = text ? parse_whole_number(*text) : std::nullopt;
  // Keeps "not configured" distinct from a chosen size, which resolved_max_request_body_bytes()
  // hides by filling in the default.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> ServerArgs::resolved_max_concurrent_requests() const {
  return parse_max_concurrent_requests(option_or_env(max_concurrent_requests, "ZO_ENGINE_MAX_CONCURRENT_REQUESTS"));
}

std::optional<std::uint64_t> ServerArgs::resolved_max_concurrent_requests_per_model() const {
  return parse_max_concurrent_requests(
      option_or_env(max_concurrent_requests_per_model, "ZO_ENGINE_MAX_CONCURRENT_REQUESTS_PER_MODEL"));
}

}  // namespace zo::server::config
