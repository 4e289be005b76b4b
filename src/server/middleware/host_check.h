// The Host check of a server bound to a loopback address, and the Origin check of every server.
//
// A web page on any site can make a browser send requests to http://127.0.0.1:PORT, and with
// DNS rebinding (a name of the attacker's that first resolves to the attacker and then to
// 127.0.0.1) it can even read the answers, since to the browser they come from the attacker's
// own origin. Such requests still carry the attacker's name in their Host header. A server
// bound to loopback therefore answers only requests whose Host names a loopback address:
// "localhost" or a name under ".localhost", an IPv4 address in 127.0.0.0/8, "[::1]", or the
// bind host itself, each with or without a port. A request without Host (HTTP/1.0) passes.
//
//   if (app::is_loopback_bind_host(host)) router.layer(loopback_host_layer(host));
//
// A page of another site can also make the browser send a "simple" cross-origin request (a POST
// without a body or with a text/plain one) that no preflight stops: the page cannot read the
// answer, but the request runs. Every request that may change state (any method but GET, HEAD
// and OPTIONS) is therefore refused when it carries an Origin of another site; requests without
// Origin (every non-browser client) and the server's own pages pass.
//
//   router.layer(foreign_origin_layer());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace zo::server::middleware {

// Whether a Host header value names a loopback address (or `bind_host`), as described above.
bool is_loopback_host_header(std::string_view host_header, std::string_view bind_host);

// Answers 403 "host_not_allowed" (JSON error envelope) to a request whose Host is not a
// loopback name; passes every other request on.
http::Middleware loopback_host_layer(std::string bind_host);

// Whether an Origin header value is the server's own: its host and port are the request's Host
// (`host_header`), or its host is a loopback name (a local web front end). "null" and anything
// that is not scheme://host[:port] is foreign.
bool is_own_origin(std::string_view origin, std::optional<std::string_view> host_header);

// Answers 403 "origin_not_allowed" (JSON error envelope) to a request other than GET, HEAD and
// OPTIONS whose Origin is foreign; passes every other request on.
http::Middleware foreign_origin_layer();

}  // namespace zo::server::middleware
