// Body limit and bearer authentication layers for the HTTP router.
//
//   router.layer(auth_middleware("secret"));        // 401 + www-authenticate: Bearer
//   router.layer(body_limit_layer(1 << 20));   // handlers' body reads give 413 beyond it
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace zo::server::middleware {

// Whether an authorization header value carries `expected` as its bearer token: scheme
// "bearer" in any case, one space, the token with surrounding white space removed. Tokens of
// equal length are compared in time that does not depend on their content.
bool bearer_value_matches(std::string_view header_value, std::string_view expected);

// Whether `token` equals `expected`, in time that depends only on the lengths.
bool key_matches(std::string_view token, std::string_view expected);

// The request's first "authorization" header when every byte is a tab or printable ASCII;
// nullopt otherwise (counts as missing).
std::optional<std::string_view> visible_authorization(const http::Request& req);

// Sets the body limit of every request; refuses nothing itself.
http::Middleware body_limit_layer(std::size_t max_bytes);

// Refuses requests without the bearer key with 401, except "/health", "/healthz" and
// "/v1/discovery". The bearer token is the only credential, on every route (other headers
// such as "x-api-key" are not read). The key is never logged.
http::Middleware auth_middleware(std::string api_key);

}  // namespace zo::server::middleware
