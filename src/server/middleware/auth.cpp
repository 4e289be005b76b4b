#include "server/middleware/auth.h"

#include "base/text.h"

namespace zo::server::middleware {

bool bearer_value_matches(std::string_view header_value, std::string_view expected) {
  size_t space = header_value.find(' ');
  if (space == std::string_view::npos || space != 6) return false;
  static constexpr std::string_view kScheme = "bearer";
  for (size_t i = 0; i < 6; ++i) {
    char c = header_value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  // The token loses the white space around it in the Unicode sense (a no-break space after the
  // key is padding, not part of it), whatever the caller filtered before.
  return key_matches(base::trim_unicode_white_space(header_value.substr(space + 1)), expected);
}

bool key_matches(std::string_view token, std::string_view expected) {
  if (token.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(token[i] ^ expected[i]);
  }
  return diff == 0;
}

namespace {

// The request's first `name` header when every byte is a tab or printable ASCII.
std::optional<std::string_view> visible_header(const http::Request& req, std::string_view name) {
  std::optional<std::string_view> value = req.headers.get(name);
  if (!value) return std::nullopt;
  for (char ch : *value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string_view> visible_authorization(const http::Request& req) {
  return visible_header(req, "authorization");
}

http::Middleware body_limit_layer(std::size_t max_bytes) {
  return [max_bytes](http::Request& req, const http::Next& next) {
    req.body_limit = max_bytes;
    return next(req);
  };
}

http::Middleware auth_middleware(std::string api_key) {
  return [key = std::move(api_key)](http::Request& req, const http::Next& next) {
    if (req.path == "/health" || req.path == "/healthz" || req.path == "/v1/discovery") {
      return next(req);
    }
    std::optional<std::string_view> header = visible_authorization(req);
    if (header && bearer_value_matches(*header, key)) return next(req);
    http::Response res = http::Response::text(401, "missing or invalid bearer token");
    res.headers.set("www-authenticate", "Bearer");
    return res;
  };
}

}  // namespace zo::server::middleware
