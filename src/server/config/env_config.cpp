/*
 * Builds the server's tuning settings from environment variables on top of the defaults in
 * ServerEnvConfig. Numbers pass through one strict parser, and text it refuses leaves the default
 * in place instead of causing an error. What happens to zero, surrounding spaces and oversized
 * numbers differs from variable to variable.
 */
#include "server/config/env_config.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/env.h"
#include "base/text.h"
#include "server/config/args.h"

namespace zo::server::config {
namespace {

// An optional '+' then at least one digit, nothing else, within 64 bits.
std::optional<std::uint64_t> raw_count(std::string_view t) {
  // "+5" gives 5, while a lone "+" becomes empty and is refused below. A second sign or a minus
  // fails the digit check.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and yields the 64-bit maximum, while digit 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Surrounding spaces are not removed, so " 5" counts as no number here, whereas trimmed_env
// accepts it.
std::optional<std::uint64_t> raw_env(std::string_view name) {
  std::optional<std::string> v = base::env_var(name);
  if (!v) return std::nullopt;
  return raw_count(*v);
}

std::optional<std::uint64_t> trimmed_env(std::string_view name) {
  std::optional<std::string> v = base::env_var(name);
  if (!v) return std::nullopt;
  return raw_count(base::trim_unicode_white_space(*v));
}

}  // namespace

// Zero falls back too, so a limit of no tokens cannot be configured. The upper bound matters only
// where size_t is narrower than 64 bits.
std::size_t parse_embedding_max_tokens(const std::optional<std::string>& text, std::size_t fallback) {
  if (!text) return fallback;
  std::optional<std::uint64_t> v = raw_count(base::trim_unicode_white_space(*text));
  if (!v || *v == 0 || *v > std::numeric_limits<std::size_t>::max()) return fallback;
  return static_cast<std::size_t>(*v);
}

std::uint64_t parse_embedding_timeout_ms(const std::optional<std::string>& text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::optional<std::uint64_t> v = raw_count(base::trim_unicode_white_space(*text));
  if (!v || *v == 0) return fallback;
  return *v;
}

ServerEnvConfig ServerEnvConfig::from_env() {
  ServerEnvConfig c;
  if (auto v = trimmed_env("ZO_SERVER_EXEC_ARBITER_MAX_CONCURRENT"); v && *v != 0) {
    // Large values are capped, so 20 becomes 8, but zero is ignored and keeps the default.
    c.exec_arbiter_max_concurrent = static_cast<std::size_t>(std::min<std::uint64_t>(*v, 8));
  }
  if (auto v = base::env_var("ZO_SERVER_LONG_PREFILL_EXCLUSIVE")) {
    std::string t = base::ascii_lowercase(base::trim_unicode_white_space(*v));
    // Only these three words, in any case and with spaces around them, switch it off; other text
    // switches it on.
    c.long_prefill_exclusive = !(t == "0" || t == "off" || t == "false");
  }
  if (auto v = base::env_var("ZO_SERVER_LONG_PREFILL_WARM")) {
    // The opposite rule: only these exact spellings switch it on. "True" or " 1" sets it to false.
    c.long_prefill_warm = base::is_one_of(*v, {"1", "true", "TRUE", "yes", "YES"});
  }
  // A value beyond 32 bits is ignored rather than capped, so the cast cannot truncate.
  if (auto v = trimmed_env("ZO_SERVER_ADAPTIVE_PREFILL_LATENCY_TOKENS");
      v && *v != 0 && *v <= std::numeric_limits<std::uint32_t>::max()) {
    c.adaptive_prefill_latency_tokens = static_cast<std::uint32_t>(*v);
  }
  // Zero is stored here, unlike in the neighbouring settings.
  if (auto v = trimmed_env("ZO_SERVER_WORKER_RECYCLE_AFTER_TICKS")) c.worker_recycle_after_ticks = *v;
  if (auto v = trimmed_env("ZO_SERVER_SIBLING_ENGINE_STEP_BURST"); v && *v != 0) {
    c.sibling_engine_step_burst = static_cast<std::size_t>(std::min<std::uint64_t>(*v, 64));
  }
  // Presence alone turns the debug line on, whatever the value (even empty or not UTF-8), so
  // the raw bytes are asked for rather than the text.
  c.sched_debug = base::env_bytes_now("ZO_SERVER_SCHED_DEBUG").has_value();
  c.embed_max_tokens = parse_embedding_max_tokens(base::env_var("ZO_ENGINE_EMBED_MAX_TOKENS"), c.embed_max_tokens);
  c.embed_max_batch_tokens =
      parse_embedding_max_tokens(base::env_var("ZO_ENGINE_EMBED_MAX_BATCH_TOKENS"), c.embed_max_batch_tokens);
  // One variable feeds both timeouts, but each falls back to its own default.
  std::optional<std::string> timeout = base::env_var("ZO_ENGINE_EMBED_TIMEOUT_MS");
  c.embed_timeout_ms = parse_embedding_timeout_ms(timeout, c.embed_timeout_ms);
  c.embed_records_timeout_ms = parse_embedding_timeout_ms(timeout, c.embed_records_timeout_ms);
  if (auto v = raw_env("ZO_ENGINE_EMBED_MICROBATCH_WINDOW_MS")) {
    c.embed_microbatch_window = std::chrono::milliseconds(std::min<std::uint64_t>(*v, 100));
  }
  if (auto v = raw_env("ZO_ENGINE_EMBED_MICROBATCH_MAX_BATCH")) {
    // Clamping also lifts small values: 0 becomes 1, and 1000 becomes 512.
    c.embed_microbatch_max_batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(*v, 1, 512));
  }
  if (auto v = raw_env("ZO_ENGINE_EMBED_MICROBATCH_QUEUE_CAPACITY")) {
    c.embed_microbatch_queue_capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(*v, 64, 8192));
  }
  if (auto v = raw_env("ZO_MLX_BATCHED_DECODE_MAX"); v && *v != 0) {
    c.batched_decode_max = static_cast<std::size_t>(*v);
  }
  return c;
}

}  // namespace zo::server::config
