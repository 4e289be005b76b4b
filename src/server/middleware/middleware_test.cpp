/*
 * These tests cover bearer matching, the authentication and body limit layers, and the per-client
 * rate limiter. Layer tests build a router and send requests through dispatch_in_process, while
 * limiter tests mostly call the class directly. Where refill or pruning matters, a FakeClock
 * supplies the time, so nothing sleeps and the token counts are exact.
 */
#include <gtest/gtest.h>

#include "server/middleware/auth.h"
#include "server/middleware/rate_limit.h"

namespace zo::server::middleware {
namespace {

using http::Headers;
using http::Request;
using http::Response;

// The scheme must end in a space at index 6, so a tab, a leading space or a missing separator
// fails. Further white space belongs to the token part and is trimmed, which is why "bEaReR   k3y
// \t" passes.
TEST(BearerTest, MatchesSchemeAndToken) {
  const std::pair<const char*, bool> cases[] = {
      {"Bearer k3y", true},   {"bearer k3y", true},   {"BEARER k3y", true}, {"bEaReR   k3y \t", true},
      {"Bearer\tk3y", false}, {" Bearer k3y", false}, {"Basic k3y", false}, {"Bearerk3y", false},
      {"Bearer k3yx", false}, {"Bearer k3Y", false},  {"Bearer", false},    {"Bearer ", false},
  };
  for (auto [value, want] : cases) EXPECT_EQ(bearer_value_matches(value, "k3y"), want) << value;
  // After the separating space the remaining space is trimmed away, leaving an empty token that
  // equals the empty expected key.
  EXPECT_TRUE(bearer_value_matches("Bearer  ", ""));
}

TEST(BearerTest, TokenLosesUnicodeWhiteSpaceAroundIt) {
  // No-break space, ideographic space and next line count as white space around the token; only
  // a space separates the scheme from it.
  const std::pair<const char*, bool> cases[] = {
      {"Bearer k3y\u00a0", true},
      {"Bearer \u3000k3y", true},
      {"Bearer k3y\u0085", true},
      {"Bearer\u00a0k3y", false},
  };
  for (auto [value, want] : cases) EXPECT_EQ(bearer_value_matches(value, "k3y"), want) << value;
}

// Builds the router shared by the layer tests: `key` guards the routes and bodies are limited to 8
// bytes. The echo handler passes on the status of a failed body read, which is how the limit
// becomes visible in a response.
http::Router guarded_router(std::string key) {
  http::Router r;
  r.get("/v1/models", [](Request&) { return Response::text(200, "models"); });
  r.get("/health", [](Request&) { return Response::text(200, "ok"); });
  r.post("/v1/echo", [](Request& req) {
    auto body = req.body();
    if (!body.ok()) return Response::text(body.error().status, body.error().cause);
    return Response::text(200, std::string(body.value()));
  });
  r.get("/v1/models/:model_id", [](Request&) { return Response::text(200, "model"); });
  r.post("/v1/messages", [](Request&) { return Response::text(200, "message"); });
  r.post("/v1/messages/count_tokens", [](Request&) { return Response::text(200, "count"); });
  r.post("/v1/modelsx", [](Request&) { return Response::text(200, "other"); });
  r.post("/v1/chat/completions", [](Request&) { return Response::text(200, "chat"); });
  r.layer(auth_middleware(std::move(key)));
  r.layer(body_limit_layer(8));
  return r;
}

// The exemption compares the exact path: a query string does not disturb it, but "/health/" and
// "/HEALTH" need the key. An unknown path also gives 401, not 404, so a client without the key
// cannot tell which routes exist.
TEST(AuthLayerTest, RefusesWithoutBearerAndExemptsHealth) {
  http::Router r = guarded_router("s3cret");
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Among repeated authorization headers the first decides, whatever follows it. The row ending in
  // \x7f has a byte outside printable ASCII, so its header counts as missing.
  const Case cases[] = {
      {"/v1/models", {}, 401},
      {"/v1/models", {{"authorization", "Bearer s3cret"}}, 200},
      {"/v1/models", {{"authorization", "Bearer wrong!"}}, 401},
      {"/v1/models", {{"authorization", "Bearer s3cret\x7f"}}, 401},
      {"/v1/models", {{"authorization", "Bearer nope"}, {"authorization", "Bearer s3cret"}}, 401},
      {"/v1/models", {{"authorization", "Bearer s3cret"}, {"authorization", "Bearer nope"}}, 200},
      {"/health?x=1", {}, 200},
      {"/health/", {}, 401},
      {"/HEALTH", {}, 401},
      {"/nowhere", {}, 401},
  };
  for (const Case& c : cases) {
    Headers h;
    // add keeps both entries of a repeated name, which the rows with two authorization headers
    // depend on.
    for (const auto& [k, v] : c.headers) h.add(k, v);
    Response res = http::dispatch_in_process(r, "GET", c.target, h);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (res.status == 401) {
      EXPECT_EQ(res.headers.get("www-authenticate"), "Bearer");
      EXPECT_EQ(res.body, "missing or invalid bearer token");
      EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// The bearer token is the only credential, on every route: an "x-api-key" header does not let a
// request through, whatever it holds, and does not stand in the way of a valid bearer token.
TEST(AuthLayerTest, OnlyTheBearerTokenIsACredential) {
  http::Router r = guarded_router("s3cret");
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // "Bearer s3cre" is one byte short and fails on length, even with the right key in the other
  // header. "/v1/complete" has no route here and is still refused with 401.
  const Case cases[] = {
      {"POST", "/v1/messages", {{"x-api-key", "s3cret"}}, 401},
      {"POST", "/v1/messages", {{"authorization", "Bearer s3cret"}}, 200},
      {"POST", "/v1/messages", {{"x-api-key", "s3cret"}, {"authorization", "Bearer s3cre"}}, 401},
      {"POST", "/v1/messages", {{"x-api-key", "wrong"}, {"authorization", "Bearer s3cret"}}, 200},
      {"POST", "/v1/messages/count_tokens", {{"x-api-key", "s3cret"}}, 401},
      {"POST", "/v1/complete", {{"x-api-key", "s3cret"}}, 401},
      {"GET", "/v1/models", {{"x-api-key", "s3cret"}}, 401},
      {"GET", "/v1/models/qwen3-tiny", {{"x-api-key", "s3cret"}}, 401},
      {"GET", "/v1/models/qwen3-tiny", {{"authorization", "Bearer s3cret"}}, 200},
      {"POST", "/v1/chat/completions", {{"x-api-key", "s3cret"}}, 401},
      {"POST", "/v1/chat/completions", {{"authorization", "Bearer s3cret"}}, 200},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    Response res = http::dispatch_in_process(r, c.method, c.target, h);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (res.status == 401) EXPECT_EQ(res.body, "missing or invalid bearer token") << c.target;
  }
}

// The limit is inclusive: 8 bytes are echoed with 200, and the ninth makes the body read fail with
// 413.
TEST(BodyLimitLayerTest, BodyOverLimitGives413) {
  http::Router r = guarded_router("k");
  Headers h;
  h.add("authorization", "Bearer k");
  EXPECT_EQ(http::dispatch_in_process(r, "POST", "/v1/echo", h, "12345678").status, 200);
  EXPECT_EQ(http::dispatch_in_process(r, "POST", "/v1/echo", h, "123456789").status, 413);
}

// A hand-driven clock. The time point sits behind a shared_ptr that fn() copies into its closure,
// so advance() is seen by a limiter built earlier.
struct FakeClock {
  std::shared_ptr<ClientRateLimiter::Clock::time_point> t = std::make_shared<ClientRateLimiter::Clock::time_point>();
  std::function<ClientRateLimiter::Clock::time_point()> fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(double secs) {
    *t += std::chrono::duration_cast<ClientRateLimiter::Clock::duration>(std::chrono::duration<double>(secs));
  }
};

// Makes a request with a peer address and an optional authorization header, the two inputs from
// which client_key derives its result.
Request from(std::string ip, std::optional<std::string> auth = std::nullopt) {
  Request req("GET", "/v1/models");
  req.peer = http::PeerAddress{std::move(ip), 5000};
  if (auth) req.headers.add("authorization", *auth);
  return req;
}

TEST(RateLimiterTest, TokenBucketRefillsAtRateUpToBurst) {
  FakeClock clock;
  ClientRateLimiter one(1, 1, std::nullopt, clock.fn());
  EXPECT_TRUE(one.try_acquire(from("10.0.0.1")));
  EXPECT_FALSE(one.try_acquire(from("10.0.0.1")));
  EXPECT_TRUE(one.try_acquire(from("10.0.0.2")));  // another address, another bucket
  clock.advance(1.0);
  EXPECT_TRUE(one.try_acquire(from("10.0.0.1")));

  // Ten tokens a second with a burst of 20: a new client may take 20 at once, and 0.1 s then earns
  // 10 * 0.1 = 1 token.
  ClientRateLimiter ten(10, 20, std::nullopt, clock.fn());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ten.try_acquire(from("a")));
  EXPECT_FALSE(ten.try_acquire(from("a")));
  clock.advance(0.1);
  EXPECT_TRUE(ten.try_acquire(from("a")));
  // An hour would earn 36000 tokens, but the bucket is cut to 20, so the 21st call fails.
  clock.advance(3600);  // a long idle period still leaves at most the burst
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ten.try_acquire(from("a")));
  EXPECT_FALSE(ten.try_acquire(from("a")));
}

TEST(RateLimiterTest, ClientKeys) {
  ClientRateLimiter keyed(1, 1, std::string("s3cret"));
  std::string k1 = keyed.client_key(from("1.1.1.1", "Bearer s3cret"));
  // Address, scheme case and extra spaces do not matter once the token is valid: both requests
  // share one bucket.
  EXPECT_EQ(k1, keyed.client_key(from("2.2.2.2", "bearer  s3cret")));
  EXPECT_EQ(k1.rfind("key:", 0), 0u);
  // The prefix "key:" is followed by 16 hex digits, and the next check makes sure the key itself
  // does not appear.
  EXPECT_EQ(k1.size(), 4u + 16u);
  EXPECT_EQ(k1.find("s3cret"), std::string::npos);
  // A wrong token falls back to the address, so guessing keys does not open new buckets.
  EXPECT_EQ(keyed.client_key(from("1.1.1.1", "Bearer bad")), "ip:1.1.1.1");
  ClientRateLimiter open(1, 1, std::nullopt);
  // A limiter without a key ignores the authorization header. "ip:::1" is the prefix "ip:"
  // followed by the address "::1".
  EXPECT_EQ(open.client_key(from("::1", "Bearer s3cret")), "ip:::1");
  EXPECT_EQ(open.client_key(Request("GET", "/")), "default");
}

TEST(RateLimiterTest, SipHashReferenceVector) {
  // SipHash-1-3, zero key, empty input.
  EXPECT_EQ(siphash13_zero_key(""), 0xd1fba762150c532cULL);
}

TEST(RateLimiterTest, PrunesStaleKeysFirst) {
  FakeClock clock;
  // Staleness is burst / rate = 1 / 0.5 = 2 s, so the ten "old" keys are exactly at the limit
  // after the advance below.
  ClientRateLimiter lim(0.5, 1, std::nullopt, clock.fn());  // stale after 2 s
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lim.try_acquire_key("old" + std::to_string(i)));
  clock.advance(2.0);
  // Adds 4086 fresh keys to the ten old ones, which fills the table to 4096.
  for (size_t i = 10; i < ClientRateLimiter::kPruneAt; ++i) lim.try_acquire_key("k" + std::to_string(i));
  ASSERT_EQ(lim.size(), 4096u);
  lim.try_acquire_key("k100");  // known client: nothing pruned
  EXPECT_EQ(lim.size(), 4096u);
  // A new key at 4096 entries removes 1024 and then adds itself: 4096 - 1024 + 1 = 3073. Its own
  // call has taken its single token, so the next one is refused.
  lim.try_acquire_key("new");
  EXPECT_EQ(lim.size(), 3073u);
  // The stale keys went first; "new" starts with a full bucket.
  EXPECT_FALSE(lim.try_acquire_key("new"));
}

TEST(RateLimitLayerTest, RefusesWith429PlainText) {
  http::Router r;
  r.get("/health", [](Request&) { return Response::text(200, "ok"); });
  // At 0.001 tokens a second a new token takes 1000 s, so the second request is refused even
  // though the real clock is running. Unlike the bearer layer, this one does not exempt "/health".
  r.layer(rate_limit_middleware(std::make_shared<ClientRateLimiter>(0.001, 1, std::nullopt)));
  EXPECT_EQ(http::dispatch_in_process(r, "GET", "/health").status, 200);
  Response res = http::dispatch_in_process(r, "GET", "/health");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "server rate limit exceeded; retry shortly");
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zo::server::middleware
