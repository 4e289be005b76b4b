/*
 * Table tests call the Host and Origin predicates directly, and one test sends requests through a
 * router to check the Host layer's status and exact error body. Each table pairs an input with the
 * wanted verdict and prints the input on failure. No test opens a socket; the layer runs through
 * dispatch_in_process.
 */
#include "server/middleware/host_check.h"

#include <gtest/gtest.h>

#include <tuple>

namespace zo::server::middleware {
namespace {

// The refused rows include names that merely contain a loopback name, such as
// "localhost.evil.example", and malformed ports such as "localhost:x". A check by prefix or
// substring would let the former through.
TEST(LoopbackHostTest, OnlyLoopbackNamesAndTheBindHostPass) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost:31418", true},
      {"app.localhost:80", true},
      {"127.0.0.1", true},
      {"127.0.0.1:31418", true},
      {"127.1.2.3:8", true},
      {"[::1]", true},
      {"[::1]:31418", true},
      {"[0:0:0:0:0:0:0:1]:1", true},
      {"my-box:31418", true},  // the bind host itself
      {"evil.example", false},
      {"evil.example:31418", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"128.0.0.1", false},
      {"0.0.0.0:31418", false},
      {"[::2]:1", false},
      {"::1", false},
      {"localhost:x", false},
      {"[::1]x", false},
      {"", false},
      {"10.0.0.1", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(is_loopback_host_header(host, "my-box"), want) << host;
}

TEST(LoopbackHostTest, LayerRefusesForeignHostsWithTheEnvelope) {
  http::Router r;
  r.get("/v1/models", [](http::Request&) { return http::Response::text(200, "models"); });
  r.layer(loopback_host_layer("127.0.0.1"));
  // Passing nullopt sends no Host header at all, which the layer treats differently from an empty
  // one: absent passes, empty is refused.
  auto with_host = [&](std::optional<std::string> host) {
    http::Headers h;
    if (host) h.set("host", *host);
    return http::dispatch_in_process(r, "GET", "/v1/models", std::move(h));
  };
  EXPECT_EQ(with_host("127.0.0.1:31418").status, 200);
  EXPECT_EQ(with_host(std::nullopt).status, 200);  // HTTP/1.0, in-process warm-up
  http::Response refused = with_host("rebind.attacker.example:31418");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.get("content-type"), std::optional<std::string_view>("application/json"));
  // The whole body is compared, so a change to the message text or to the order of the JSON fields
  // fails here. The host is echoed with its port.
  EXPECT_EQ(refused.body,
            R"({"error":{"type":"invalid_request_error","code":"host_not_allowed","param":null,"message":)"
            R"("this server listens on a loopback address and answers only requests addressed to localhost, )"
            R"(127.0.0.1 or [::1], not to host rebind.attacker.example:31418"}})");
}

TEST(OwnOriginTest, TheRequestsHostAndLoopbackNamesAreOwnOrigins) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://192.168.1.5:8080", "192.168.1.5:8080", true},
      {"http://My-Box:8080", "my-box:8080", true},
      {"http://localhost:3000", "192.168.1.5:8080", true},
      {"https://127.0.0.1", "192.168.1.5:8080", true},
      {"http://[::1]:5173", "my-box:8080", true},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"http://192.168.1.5:8081", "192.168.1.5:8080", false},
      {"http://localhost.evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"http://user@127.0.0.1:8080", "127.0.0.1:8080", false},
      {"127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://", "", false},
  };
  for (auto [origin, host, want] : cases) EXPECT_EQ(is_own_origin(origin, host), want) << origin << " on " << host;
  // Without a Host header only a loopback origin can be own, and "my-box" is not one.
  EXPECT_FALSE(is_own_origin("http://my-box:8080", std::nullopt));
}

}  // namespace
}  // namespace zo::server::middleware
