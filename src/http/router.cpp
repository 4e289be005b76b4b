/*
 * Matches requests to handlers by path and method and runs them inside the middleware layers.
 * dispatch wraps route_request in the layers, so they also see requests that end in the fallback
 * or the 405 handler. Routes are tried in the order they were added, and req.params is filled just
 * before a route's handler runs, so a middleware finds no captures there before it calls on.
 */
#include "http/router.h"

#include "base/check.h"
#include "http/url.h"

namespace zo::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Keeps empty segments so that a
  // trailing slash never matches the path without it.
  std::vector<std::string_view> out;
  // Only one leading slash is dropped: "//a" gives {"", "a"}. The results are views into path,
  // which must stay unchanged while they are used.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::vector<std::string> segments;  // ":name" marks a capture
  std::vector<std::pair<std::string, Handler>> methods;

  // Fills captures when the path matches.
  bool match(const std::vector<std::string_view>& parts,
             std::vector<std::pair<std::string, std::string>>* captures) const {
    if (parts.size() != segments.size()) return false;
    captures->clear();
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& seg = segments[i];
      if (!seg.empty() && seg[0] == ':') {
        // An empty segment does not fill a capture, so "/models/" does not match "/models/:id".
        if (parts[i].empty()) return false;
        // Decoding comes after the split, so "a%2Fb" stays one segment and is captured as "a/b".
        // Literal segments are compared undecoded.
        captures->emplace_back(seg.substr(1), percent_decode(parts[i], false));
      } else if (seg != parts[i]) {
        return false;
      }
    }
    return true;
  }
};

Router::Router()
    : fallback_([](Request&) { return Response::empty(404); }),
      method_not_allowed_([](Request&) { return Response::empty(405); }) {}
// Defaulted below the definition of Route, because destroying or moving the routes needs the
// complete type.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string method, std::string_view path, Handler handler) {
  ZO_CHECK_MSG(!path.empty() && path.front() == '/', std::string(path));
  Route* target = nullptr;
  for (auto& r : routes_) {
    // Patterns are compared as text, so "/a/:x" and "/a/:y" are two routes although they match the
    // same paths.
    if (r.pattern == path) target = &r;
  }
  if (target == nullptr) {
    Route r;
    r.pattern = std::string(path);
    for (auto seg : split_path(path)) r.segments.emplace_back(seg);
    routes_.push_back(std::move(r));
    target = &routes_.back();
  }
  for (const auto& [m, h] : target->methods) {
    ZO_CHECK_MSG(m != method, "duplicate route " + method + " " + std::string(path));
  }
  target->methods.emplace_back(std::move(method), std::move(handler));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::method_not_allowed(Handler handler) {
  method_not_allowed_ = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

Response Router::route_request(Request& req) const {
  auto parts = split_path(req.path);
  std::vector<std::pair<std::string, std::string>> captures;
  const Route* mismatched = nullptr;  // first route whose path matched without this method
  std::string allow;
  for (const auto& r : routes_) {
    if (!r.match(parts, &captures)) continue;
    const Handler* get = nullptr;
    for (const auto& [m, h] : r.methods) {
      if (m == req.method) {
        req.params = std::move(captures);
        return h(req);
      }
      if (m == "GET") get = &h;
    }
    // Reached after the whole method list, so a HEAD handler on the same pattern wins over GET.
    if (get != nullptr && req.method == "HEAD") {
      req.params = std::move(captures);
      return (*get)(req);
    }
    if (mismatched == nullptr) mismatched = &r;
    // The search goes on after a method mismatch, since a later pattern may match path and method.
    // Until then the methods add up: GET and POST give "GET, HEAD, POST".
    for (const auto& [m, h] : r.methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
      if (m == "GET") allow += ", HEAD";
    }
  }
  if (mismatched == nullptr) return fallback_(req);
  Response res = method_not_allowed_(req);
  res.headers.set("allow", std::move(allow));
  return res;
}

Response Router::dispatch(Request& req) const {
  // Build the chain from the innermost (routing) outwards; layers_[0] is innermost.
  Next chain = [this](Request& r) { return route_request(r); };
  // With layers A then B added, B runs first, then A, then routing. The closures refer to the
  // entries of layers_ and to this router, so neither may change or go away during a dispatch.
  for (const auto& mw : layers_) {
    chain = [&mw, inner = std::move(chain)](Request& r) { return mw(r, inner); };
  }
  return chain(req);
}

Response dispatch_in_process(const Router& router, std::string method, std::string target, Headers headers,
                             std::string body) {
  Request req(std::move(method), std::move(target), std::move(body));
  req.headers = std::move(headers);
  return router.dispatch(req);
}

}  // namespace zo::http
