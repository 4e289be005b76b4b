/*
 * Two router layers answer 403 before the wrapped handler runs: one judges the Host header, the
 * other the Origin header of requests whose method is not GET, HEAD or OPTIONS. Both rest on
 * is_loopback_host_header, which strips port and brackets, lowercases the name, then compares
 * names before it parses addresses. The only state is the bind host held in the first layer's
 * closure.
 */
#include "server/middleware/host_check.h"

#include <arpa/inet.h>

#include "base/text.h"
#include "server/state/errors.h"

namespace zo::server::middleware {
namespace {

// "name", "name:port", "[v6]" or "[v6]:port" -> the name or address, without brackets; empty
// when the port part is not a decimal number.
std::string host_without_port(std::string_view host) {
  // An empty string counts as decimal, so "localhost:" gives "localhost". The port's range is not
  // checked.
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
    // Two colons without brackets, as in "::1", leave address and port indistinguishable, so the
    // result is empty.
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
  // The empty-host return above keeps an empty `bind_host` from matching here; is_own_origin
  // relies on that when it passes {}.
  if (host == base::ascii_lowercase(bind_host)) return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  // Comparing the parsed bytes makes every spelling of the address equal: "0:0:0:0:0:0:0:1" and
  // "::1" both give fifteen zero bytes and a final 1.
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

bool is_own_origin(std::string_view origin, std::optional<std::string_view> host_header) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;  // "null" (sandboxed frames, files) and the like
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  // The ports take part in this comparison, so port 8081 is foreign to a Host with 8080; the
  // loopback test below ignores the port.
  if (host_header && base::ascii_lowercase(authority) == base::ascii_lowercase(*host_header)) return true;
  return is_loopback_host_header(authority, {});
}

http::Middleware foreign_origin_layer() {
  return [](http::Request& req, const http::Next& next) {
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return next(req);
    std::optional<std::string_view> origin = req.headers.get("origin");
    if (!origin || is_own_origin(*origin, req.headers.get("host"))) return next(req);
    return state::error_response(403, "origin_not_allowed",
                                 "requests from web pages of another origin may not change this server's state; "
                                 "refused a " +
                                     req.method + " from origin " + std::string(*origin))
        .to_http();
  };
}

}  // namespace zo::server::middleware
