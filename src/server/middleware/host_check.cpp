#include "server/middleware/host_check.h"

#include <arpa/inet.h>

#include "base/text.h"
#include "server/state/errors.h"

namespace zo::server::middleware {
namespace {

// "name", "name:port", "[v6]" or "[v6]:port" -> the name or address, without brackets; empty
// when the port part is not a decimal number.
std::string host_without_port(std::string_view host) {
  auto decimal = [](std::string_view t) {
    for (char c : t) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !decimal(rest.substr(1)))) return {};
    return std::string(host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (host.find(':') != colon || !decimal(host.substr(colon + 1))) return {};
    host = host.substr(0, colon);
  }
  return std::string(host);
}

}  // namespace

bool is_loopback_host_header(std::string_view host_header, std::string_view bind_host) {
  const std::string host = base::ascii_lowercase(host_without_port(host_header));
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == base::ascii_lowercase(bind_host)) return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    for (int i = 0; i < 15; ++i) {
      if (addr[i] != 0) return false;
    }
    return addr[15] == 1;
  }
  return false;
}

http::Middleware loopback_host_layer(std::string bind_host) {
  return [bind_host = std::move(bind_host)](http::Request& req, const http::Next& next) {
    std::optional<std::string_view> host = req.headers.get("host");
    if (!host || is_loopback_host_header(*host, bind_host)) return next(req);
    return state::error_response(403, "host_not_allowed",
                                 "this server listens on a loopback address and answers only requests "
                                 "addressed to localhost, 127.0.0.1 or [::1], not to host " +
                                     std::string(*host))
        .to_http();
  };
}

}  // namespace zo::server::middleware
