/*
 * Checks the routing rules in process, with no socket: a test builds its own Router, sends
 * requests through dispatch_in_process and compares status, body and headers. Handlers made by
 * named() answer with their own label and the captured parameters, so a response body shows both
 * which route ran and what it captured. The middleware tests add layers that record or change what
 * passes through them, which makes the order of the chain visible. The last test needs no router
 * and looks at how Request splits its target.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/extract.h"

namespace zo::http {
namespace {

// The label is captured by value because the handler outlives this call. Each parameter is
// appended as " key=value", so named("item") with id captured as "special" answers "item
// id=special".
Handler named(std::string name) {
  return [name](Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    return Response::text(200, out);
  };
}

// The expected "allow" lists below depend on this table: /v1/step has two methods and /v1/requests
// only POST, so adding a method to either changes the 405 cases.
Router sample_router() {
  Router r;
  r.get("/health", named("health"));
  r.get("/v1/requests/:request_id", named("snapshot"));
  r.post("/v1/requests/:request_id/cancel", named("cancel"));
  r.post("/v1/requests", named("submit"));
  r.post("/v1/step", named("step"));
  r.route("PUT", "/v1/step", named("put-step"));
  r.get("/", named("root"));
  return r;
}

TEST(RouterTest, MatchesMethodAndExactPath) {
  Router r = sample_router();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    // A null pointer means the header must be absent, not merely empty.
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health", nullptr},
      {"GET", "/health?x=1", 200, "health", nullptr},
      {"GET", "/", 200, "root", nullptr},
      {"GET", "/health/", 404, "", nullptr},
      {"GET", "/HEALTH", 404, "", nullptr},
      {"GET", "/nope", 404, "", nullptr},
      {"GET", "//health", 404, "", nullptr},
      {"GET", "/v1/requests/42", 200, "snapshot request_id=42", nullptr},
      {"GET", "/v1/requests/a%20b", 200, "snapshot request_id=a b", nullptr},
      {"GET", "/v1/requests/", 404, "", nullptr},
      {"GET", "/v1/requests/1/2", 404, "", nullptr},
      {"POST", "/v1/requests/7/cancel", 200, "cancel request_id=7", nullptr},
      {"POST", "/v1/requests", 200, "submit", nullptr},
      {"GET", "/v1/requests", 405, "", "POST"},
      {"POST", "/health", 405, "", "GET, HEAD"},
      {"DELETE", "/v1/step", 405, "", "POST, PUT"},
      {"PUT", "/v1/step", 200, "put-step", nullptr},
      {"get", "/health", 405, "", "GET, HEAD"},
      // HEAD runs the GET handler (the transport drops the body); never a POST one.
      {"HEAD", "/health", 200, "health", nullptr},
      {"HEAD", "/v1/requests/9", 200, "snapshot request_id=9", nullptr},
      {"HEAD", "/v1/requests", 405, "", "POST"},
      {"HEAD", "/nope", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res = dispatch_in_process(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.allow) {
      EXPECT_EQ(res.headers.get("allow").value_or(""), c.allow);
    } else {
      EXPECT_FALSE(res.headers.contains("allow"));
    }
    // This router keeps its default 404 and 405 answers, whose empty bodies must carry no content
    // type.
    if (c.status == 404 || c.status == 405) {
      EXPECT_FALSE(res.headers.contains("content-type"));
    }
  }
}

TEST(RouterTest, LiteralRouteBesideCaptureRouteKeepsBothMethods) {
  Router r;
  r.get("/items/:id", named("item"));
  r.post("/items/special", named("special"));
  // The literal path has only a POST handler, so a GET must go on to the capture route instead of
  // ending in 405.
  EXPECT_EQ(dispatch_in_process(r, "GET", "/items/special").body, "item id=special");
  EXPECT_EQ(dispatch_in_process(r, "POST", "/items/special").body, "special");
  Response res = dispatch_in_process(r, "DELETE", "/items/special");
  EXPECT_EQ(res.status, 405);
  // The list joins every pattern that matches the path: GET and its implied HEAD from the capture
  // route, POST from the literal one.
  EXPECT_EQ(res.headers.get("allow").value_or(""), "GET, HEAD, POST");
}

TEST(RouterTest, FallbackAndMethodNotAllowedAnswersCanBeReplaced) {
  Router r = sample_router();
  r.fallback([](Request& req) { return Response::json(404, "{\"missing\":\"" + req.path + "\"}"); });
  r.method_not_allowed([](Request& req) { return Response::json(405, "{\"method\":\"" + req.method + "\"}"); });
  Response missing = dispatch_in_process(r, "GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"missing":"/nope"})");
  Response wrong = dispatch_in_process(r, "DELETE", "/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"method":"DELETE"})");
  // The replacement handler sets no "allow" header itself, so finding it here shows that the
  // router adds it.
  EXPECT_EQ(wrong.headers.get("allow").value_or(""), "GET, HEAD");
}

TEST(RouterTest, DuplicateRouteIsABrokenInvariant) {
  Router r;
  r.get("/a", named("a"));
  // The second registration throws at once instead of replacing the first handler.
  EXPECT_THROW(r.get("/a", named("b")), base::CheckFailure);
}

TEST(RouterTest, MiddlewareWrapsRoutesFallbackAndMethodErrorsLastAddedOutermost) {
  Router r = sample_router();
  std::vector<std::string> trace;
  r.layer([&](Request& req, const Next& next) {
    trace.push_back("inner");
    return next(req);
  });
  r.layer([&](Request& req, const Next& next) {
    trace.push_back("outer");
    // Code after next() sees the finished answer, so the header also records the 404 of /missing.
    Response res = next(req);
    res.headers.set("x-status-seen", std::to_string(res.status));
    return res;
  });
  for (const char* target : {"/health", "/missing"}) {
    trace.clear();
    Response res = dispatch_in_process(r, "GET", target);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(res.headers.get("x-status-seen").value_or(""), std::to_string(res.status));
  }
  trace.clear();
  Response res = dispatch_in_process(r, "POST", "/health");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(trace.size(), 2u);
}

TEST(RouterTest, MiddlewareAnswersBeforeTheBodyIsReadSoAuthBeatsTheBodyLimit) {
  Router r;
  r.post("/echo", [](Request& req) {
    // Both returns in this lambda must deduce to Response, so the error of a failed read is itself
    // the answer.
    auto body = body_bytes(req);
    if (!body.ok()) return body.error();
    return Response::text(200, std::string(*body));
  });
  r.layer([](Request& req, const Next& next) {
    if (req.headers.get("authorization") != std::optional<std::string_view>("Bearer k")) {
      return Response::text(401, "missing or invalid bearer token");
    }
    return next(req);
  });
  r.layer([](Request& req, const Next& next) {
    // Added last, this layer runs first and sets the limit before the token check and the handler.
    req.body_limit = 4;
    return next(req);
  });
  Headers auth;
  auth.add("authorization", "Bearer k");
  // The body has 8 bytes against a limit of 4, yet the answer is 401, since the handler that would
  // read it is never reached.
  EXPECT_EQ(dispatch_in_process(r, "POST", "/echo", {}, "too long").status, 401);
  Response big = dispatch_in_process(r, "POST", "/echo", auth, "too long");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // Four bytes exactly meet the limit, which is therefore inclusive.
  EXPECT_EQ(dispatch_in_process(r, "POST", "/echo", auth, "okay").body, "okay");
}

TEST(RouterTest, RequestSplitsTargetIntoPathAndQuery) {
  Request a("GET", "/p?x=1?y");
  EXPECT_EQ(a.path, "/p");
  // Only the first "?" separates path and query. The default "-" tells a missing query from an
  // empty one, as "/p?" gives.
  EXPECT_EQ(a.query.value_or("-"), "x=1?y");
  Request b("GET", "/p?");
  EXPECT_EQ(b.query.value_or("-"), "");
  Request c("GET", "/p");
  EXPECT_FALSE(c.query.has_value());
}

}  // namespace
}  // namespace zo::http
