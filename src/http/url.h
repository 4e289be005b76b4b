// URL pieces: percent-decoding, form-encoded query strings, and absolute URLs for the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zo::http {

// Decodes %XX escapes (and '+' as a space when plus_is_space). A '%' not followed by two hex
// digits is kept as it is. The result may hold any bytes.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string percent_encode(std::string_view s);

// Splits an application/x-www-form-urlencoded text ("a=1&b=x%20y") into decoded pairs, in
// order, repeats kept. Empty pieces ("a=1&&b") are skipped; a piece without '=' has an empty
// value. Fails only when a decoded name or value is not valid UTF-8.
base::Result<std::vector<std::pair<std::string, std::string>>> parse_form_urlencoded(std::string_view text);

bool is_valid_utf8(std::string_view s);

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // the scheme's default when the URL names none
  std::string target;  // path and query, "/" when empty
};

// Parses "http://host[:port][/path][?query]" or https. Errors name the problem.
base::Result<Url> parse_url(std::string_view url);

}  // namespace zo::http
