// The server's command line: the argument parser, the refusal of options leading into
// features not built, and the settings resolved from the parsed record (limits, deadlines,
// LAN names, rate limit).
//
// Input: the arguments after the program path, separated by NUL bytes.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "server/config/args.h"

ZO_FUZZ_TARGET(server_args) {
  namespace config = zo::server::config;
  std::vector<std::string> args = {"zo-engine-server"};
  const std::string_view text = zo::fuzz::as_text(data, size);
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  auto parsed = config::parse_server_args(args);
  if (!parsed.ok()) {
    ZO_FUZZ_EXPECT(server_args, parsed.error().exit_code == 0 || parsed.error().exit_code == 2);
    ZO_FUZZ_EXPECT(server_args, !parsed.error().text.empty());
    return 0;
  }
  const config::ServerArgs& a = *parsed;
  (void)config::check_supported(a);
  (void)a.resolved_api_key();
  (void)a.resolved_rate_limit();
  (void)a.resolved_lan_cluster();
  (void)a.resolved_allow_open_lan();
  (void)a.resolved_request_timeout();
  (void)a.resolved_stream_deadlines();
  (void)a.resolved_lan_instance_name();
  (void)a.resolved_lan_advertise_host();
  (void)a.resolved_model_idle_timeout();
  (void)a.resolved_grpc_request_timeout();
  (void)a.resolved_generate_max_duration();
  (void)a.resolved_max_request_body_bytes();
  (void)a.configured_max_request_body_bytes();
  (void)a.resolved_max_concurrent_requests();
  (void)a.resolved_max_concurrent_requests_per_model();
  return 0;
}
