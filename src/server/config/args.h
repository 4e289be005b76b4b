// The server's command line: the `ServerArgs` record and its parser.
//
// The parser reads no environment variable; the environment fallbacks are the resolved_*
// methods, which read the environment (through the process's switch registry) when called.
// A failed parse carries the text to print on standard error and exit status 2; --help and
// --version carry their text and status 0.
//
//   auto outcome = parse_server_args(argc, argv);
//   if (!outcome.ok()) { print(outcome.error().text); return outcome.error().exit_code; }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "server/config/presets.h"
#include "server/config/values.h"

namespace zo::server::config {

inline constexpr std::string_view kServerCommandName = "zo-engine-server";
inline constexpr std::string_view kServerVersion = "7.7.0";
inline constexpr std::uint64_t kDefaultMaxRequestBodyBytes = 268435456;  // 256 MiB

struct ServerArgs {
  std::string host = "127.0.0.1";
  std::uint16_t port = 31418;
  std::string model_id;
  std::optional<std::string> api_key;
  std::optional<ServerPreset> preset;
  bool list_presets = false;
  bool deterministic = true;
  std::uint32_t max_batch_tokens = 2048;
  std::optional<std::uint32_t> max_output_tokens;
  std::uint16_t cache_group_id = 0;
  std::uint32_t block_size_tokens = 16;
  std::uint32_t total_blocks = 1024;
  bool mlx = false;
  sdk::SupportTier support_tier = sdk::SupportTier::MlxPreview;
  std::string llama_cli_path = "llama-cli";
  std::optional<std::filesystem::path> llama_model_path;
  std::optional<std::string> llama_server_url;
  std::optional<std::string> mlx_lm_server_url;
  std::uint64_t delegated_http_connect_timeout_secs = 30;
  std::uint64_t delegated_http_read_timeout_secs = 300;
  std::uint64_t delegated_http_write_timeout_secs = 300;
  std::optional<std::filesystem::path> mlx_model_artifacts_dir;
  ModelArtifactResolution resolve_model_artifacts = ModelArtifactResolution::ExplicitOnly;
  std::optional<std::filesystem::path> hf_cache_root;
  bool disable_ngram_acceleration = false;
  MlxMtpPolicy mlx_mtp_policy = MlxMtpPolicy::Auto;
  bool mlx_mtp_enable_ngram_stacking = false;
  bool mlx_mtp_disable_ngram_stacking = false;
  std::optional<SpeculationProfileArg> speculation_profile;
  std::optional<std::uint64_t> prefill_chunk;
  MlxStreamExpertsMode stream_experts = MlxStreamExpertsMode::Auto;
  bool multi_prefill_fair = false;
  std::uint32_t max_prefill_tokens_per_request_per_step = 0;
  std::uint32_t max_inflight_prefill_requests = 0;
  std::optional<std::string> grpc_bind_address;
  std::optional<std::uint64_t> max_concurrent_requests;
  std::optional<std::uint64_t> max_concurrent_requests_per_model;
  std::optional<std::uint64_t> max_request_body_bytes;
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> grpc_request_timeout_secs;
  std::optional<double> rate_limit_rps;
  std::optional<double> rate_limit_burst;
  std::optional<std::uint64_t> stream_idle_timeout_secs;
  std::optional<std::uint64_t> stream_max_duration_secs;
  std::optional<std::uint64_t> generate_max_duration_secs;
  std::optional<std::uint64_t> model_idle_timeout_secs;
  std::optional<std::uint64_t> max_stepwise_requests;
  std::optional<std::uint64_t> stepwise_idle_timeout_secs;
  bool advertise_lan = false;
  std::optional<std::string> lan_cluster;
  std::optional<std::string> lan_instance_name;
  std::optional<std::string> lan_advertise_host;
  bool allow_open_lan = false;

  // Settings combined from option and environment: an option given on the command line wins
  // even when unusable; the variable is read only when the option is absent.
  std::optional<std::string> resolved_api_key() const;
  std::optional<std::pair<double, double>> resolved_rate_limit() const;  // (rate, burst)
  std::optional<std::string> resolved_lan_cluster() const;
  bool resolved_allow_open_lan() const;
  std::optional<std::chrono::seconds> resolved_request_timeout() const;
  std::pair<std::optional<std::chrono::seconds>, std::optional<std::chrono::seconds>> resolved_stream_deadlines()
      const;  // (idle deadline, maximum duration)
  std::string resolved_lan_instance_name() const;
  std::optional<std::string> resolved_lan_advertise_host() const;
  std::optional<std::chrono::seconds> resolved_model_idle_timeout() const;
  std::optional<std::chrono::seconds> resolved_grpc_request_timeout() const;
  std::optional<std::chrono::seconds> resolved_generate_max_duration() const;
  std::uint64_t resolved_max_request_body_bytes() const;
  // The body limit given by the option or ZO_ENGINE_MAX_REQUEST_BODY_BYTES (a positive whole
  // number); none when unset, zero or invalid (the server then fits the limit to the model).
  std::optional<std::uint64_t> configured_max_request_body_bytes() const;
  std::optional<std::uint64_t> resolved_max_concurrent_requests() const;
  std::optional<std::uint64_t> resolved_max_concurrent_requests_per_model() const;
  // Stepwise requests one model may hold at once: 16 when unset, zero or invalid.
  std::uint64_t resolved_max_stepwise_requests() const;
  // The idle time after which an untouched stepwise request is cancelled: 60 s when unset or
  // invalid; an explicit 0 keeps such requests until they end.
  std::optional<std::chrono::seconds> resolved_stepwise_idle_timeout() const;
};

// Why the parse ended without a record: an error (exit 2) or --help / --version (exit 0).
struct ParseExit {
  std::string text;  // for standard error (exit 2) or standard output (exit 0)
  int exit_code = 2;
};

// Parses the process arguments; args[0] is the program path.
base::Result<ServerArgs, ParseExit> parse_server_args(const std::vector<std::string>& args);
base::Result<ServerArgs, ParseExit> parse_server_args(int argc, const char* const* argv);

// The help screen.
std::string server_help_text();

// Options that lead into features this build does not have yet are refused here, after
// parsing: the message says which option and that it is not supported yet. Every option leads
// into a built feature today, so nothing is refused.
base::Status check_supported(const ServerArgs& args);

// Whole seconds: trimmed, an optional '+', then digits; nullopt for anything else or overflow.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);
// Positive whole seconds; nullopt for absent, empty, invalid or zero.
std::optional<std::chrono::seconds> parse_positive_secs(const std::optional<std::string>& text);
// A positive count; nullopt for absent, empty, invalid or zero.
std::optional<std::uint64_t> parse_max_concurrent_requests(std::optional<std::string> text);

}  // namespace zo::server::config
