/*
 * Splits URLs into scheme, host, port and target, and converts percent-encoded text and form
 * bodies. Form parsing cuts the raw text at its separators first and decodes each part afterwards,
 * then rejects parts that are not UTF-8. URL parsing works from left to right on views of the
 * input and returns an error at the first part it cannot accept. Neither the target nor the host
 * is percent-decoded here.
 */
#include "http/url.h"

#include <charconv>

#include "base/text.h"

namespace zo::http {

namespace {

// Returns -1 for a non-digit, which cannot be mistaken for a value from 0 to 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text. A cut-off or malformed escape such as "%4" or "%zz" is
    // copied through unchanged instead of failing.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this gives 4 * 16 + 1 = 65, the letter A.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Decoded bytes skip this line, so "%2B" stays a plus sign even when a bare plus becomes a
    // space.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xE9 splits into 14 and 9 and
  // is written "%E9".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return base::is_valid_utf8(s); }

base::Result<std::vector<std::pair<std::string, std::string>>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. Empty text makes one pass, whose
  // empty piece is skipped.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // Only the first equals sign splits, so "a=b=c" gives the value "b=c". An escaped "%3D" is
    // still encoded here and cannot split. Repeated names are all kept, in order.
    size_t eq = piece.find('=');
    std::string name = percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
    // Checked after decoding, because escapes can produce arbitrary bytes from plain ASCII input.
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) {
      return base::err("invalid utf-8 sequence in form data");
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

base::Result<Url> parse_url(std::string_view url) {
  Url out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::err("URL has no scheme: " + std::string(url));
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return base::err("unsupported URL scheme: " + scheme);
  }
  out.scheme = scheme;
  out.port = scheme == "https" ? 443 : 80;
  std::string_view rest = url.substr(sep + 3);
  size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (!out.target.empty() && out.target.front() == '?') out.target.insert(0, "/");
  // Searches the authority only, so an at sign in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return base::err("URL user information is not supported: " + std::string(url));
  }
  std::string_view port_text;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" gives host
  // "::1" and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::err("bad IPv6 host in URL: " + std::string(url));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::err("bad host in URL: " + std::string(url));
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return base::err("URL has no host: " + std::string(url));
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end pointer test refuses trailing characters such as "80x", and the range test makes the
    // narrowing cast below lossless.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return base::err("bad port in URL: " + std::string(url));
    }
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

}  // namespace zo::http
