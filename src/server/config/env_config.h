// Server tuning that comes only from the environment, read once at start-up into one plain
// record that the server state shares read-only.
//
// No value can fail start-up: unusable texts fall back to the field's default or bound.
//   ServerEnvConfig env = ServerEnvConfig::from_env();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::server::config {

struct ServerEnvConfig {
  std::size_t exec_arbiter_max_concurrent = 1;
  bool long_prefill_exclusive = true;
  bool long_prefill_warm = false;
  std::uint32_t adaptive_prefill_latency_tokens = 64;
  std::uint64_t worker_recycle_after_ticks = 0;  // 0: never
  std::size_t sibling_engine_step_burst = 16;
  bool sched_debug = false;
  std::size_t embed_max_tokens = 8192;
  std::size_t embed_max_batch_tokens = 524288;
  std::uint64_t embed_timeout_ms = 30000;
  std::uint64_t embed_records_timeout_ms = 60000;
  std::chrono::milliseconds embed_microbatch_window{2};
  std::size_t embed_microbatch_max_batch = 32;
  std::size_t embed_microbatch_queue_capacity = 1024;
  std::size_t batched_decode_max = 8;

  // Reads the fifteen settings (ZO_SERVER_*, ZO_ENGINE_EMBED_*, ZO_MLX_BATCHED_DECODE_MAX).
  static ServerEnvConfig from_env();
  bool operator==(const ServerEnvConfig&) const = default;
};

// Embedding counts: absent gives `fallback`; otherwise the trimmed text as an unsigned whole
// number ("+" allowed, digits only, no overflow); zero, empty or invalid gives `fallback`.
std::size_t parse_embedding_max_tokens(const std::optional<std::string>& text, std::size_t fallback);
std::uint64_t parse_embedding_timeout_ms(const std::optional<std::string>& text, std::uint64_t fallback);

}  // namespace zo::server::config
