#include "http/extract.h"

#include <charconv>
#include <unordered_set>

#include "base/check.h"
#include "base/text.h"
#include "http/url.h"

namespace zo::http {

bool is_json_content_type(const Headers& headers) {
  auto ct = headers.get("content-type");
  if (!ct) return false;
  std::string mime = base::ascii_lowercase(base::trim_http_white_space(ct->substr(0, ct->find(';'))));
  size_t slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  std::string_view sub = std::string_view(mime).substr(slash + 1);
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

Response body_buffer_rejection(const BodyError& error) {
  return Response::text(error.status, "Failed to buffer the request body: " + error.cause);
}

Response json_content_type_rejection() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_rejection(std::string_view reader_message) {
  return Response::text(400, "Failed to parse the request body as JSON: " + std::string(reader_message));
}

Response json_data_rejection(std::string_view path, std::string_view reader_message) {
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += reader_message;
  return Response::text(422, std::move(text));
}

Response query_rejection(std::string_view reader_message) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(reader_message));
}

Response path_rejection(std::string_view message) {
  return Response::text(400, "Invalid URL: " + std::string(message));
}

Extracted<std::string_view> body_bytes(Request& req) {
  ZO_TRY_WITH(auto body, req.body(), body_buffer_rejection);
  return body;
}

Extracted<std::string_view> json_body_text(Request& req) {
  if (!is_json_content_type(req.headers)) return base::err(json_content_type_rejection());
  return body_bytes(req);
}

Extracted<std::vector<std::pair<std::string, std::string>>> query_pairs(const Request& req, bool unique) {
  if (!req.query) return std::vector<std::pair<std::string, std::string>>{};
  ZO_TRY_WITH(auto pairs, parse_form_urlencoded(*req.query), query_rejection);
  if (unique) {
    std::unordered_set<std::string_view> seen;
    for (const auto& [k, v] : pairs) {
      if (!seen.insert(k).second) {
        return base::err(query_rejection("duplicate field `" + k + "`"));
      }
    }
  }
  return pairs;
}

Extracted<uint64_t> path_u64(const Request& req, std::string_view name) {
  std::string_view text = path_text(req, name);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign and no spaces, which is what an unsigned number allows.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::err(path_rejection("Cannot parse `" + std::string(text) + "` to a `u64`"));
  }
  return value;
}

std::string_view path_text(const Request& req, std::string_view name) {
  auto v = req.param(name);
  ZO_CHECK_MSG(v.has_value(), "route has no capture " + std::string(name));
  return *v;
}

}  // namespace zo::http
