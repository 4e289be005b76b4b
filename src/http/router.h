// Router: method + exact path routing with ":name" captures, wrapped in a middleware chain.
//
// Paths are literal, matched exactly (no trailing-slash variant, no case folding); a segment
// written ":name" matches any one non-empty segment and is handed to the handler, percent-
// decoded, as req.param("name"). Every path has handlers for one or more methods.
//
// Answers of the router itself: a path that matches no route gets the fallback (404 with an
// empty body unless replaced); a known path with another method gets the method-not-allowed
// answer (405 with an empty body unless replaced) with an "allow" header listing the path's
// methods. Both pass through every middleware, like handler answers. A HEAD request on a path
// without a HEAD handler runs its GET handler (the transport then sends the header only).
//
// Middleware wraps the router: each receives the request and `next` (the rest of the chain)
// and either answers itself or returns next(req). A middleware added later wraps the ones
// added before it, so the last one added runs first. Middleware runs before the request body
// is read (see message.h), which is where authentication and rate limits belong.
//
// A built router is immutable in use: dispatch() may run on any number of threads at once.
// Handlers run on the transport's handler threads and may block.
//
//   Router r;
//   r.get("/health", [](Request&) { return Response::text(200, "ok"); });
//   r.post("/v1/requests/:request_id/cancel", cancel);
//   r.layer([](Request& req, const Next& next) { ...; return next(req); });
//   Response res = r.dispatch(req);   // in-process, no socket
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace zo::http {

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // REQUIRES: path starts with '/'; no handler yet for this method and path pattern.
  Router& route(std::string method, std::string_view path, Handler handler);
  Router& get(std::string_view path, Handler h) { return route("GET", path, std::move(h)); }
  Router& post(std::string_view path, Handler h) { return route("POST", path, std::move(h)); }
  // Replaces the answer for paths that match no route.
  Router& fallback(Handler handler);
  // Replaces the answer for a known path asked with a method it has no handler for; the
  // router sets the "allow" header on what it returns.
  Router& method_not_allowed(Handler handler);
  Router& layer(Middleware middleware);

  // Runs the middleware chain and the matched handler. Exceptions from handlers propagate.
  Response dispatch(Request& req) const;

 private:
  struct Route;
  Response route_request(Request& req) const;

  std::vector<Route> routes_;
  Handler fallback_;
  Handler method_not_allowed_;
  std::vector<Middleware> layers_;  // in the order added; the last one is outermost
};

// In-process dispatch: builds a request (no peer address) and runs it through the router.
Response dispatch_in_process(const Router& router, std::string method, std::string target, Headers headers = {},
                             std::string body = {});

}  // namespace zo::http
