#include "http/client.h"

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/sse.h"
#include "http/test_support.h"

namespace zo::http {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->get("/lines", [](Request&) {
      auto [tx, rx] = make_stream(4);
      std::thread([tx = std::move(tx)]() mutable {
        tx.send("{\"a\":1}\n{\"b\"");
        tx.send(":2}\r\n\n");
        tx.send("tail without newline");
      }).detach();
      return ndjson_response(std::move(rx));
    });
    r->get("/slow", [](Request&) {
      std::this_thread::sleep_for(400ms);
      return Response::text(200, "slow");
    });
    r->post("/echo", [](Request& req) {
      std::string out = req.method + " " + req.target + " host=" + std::string(req.headers.get("host").value_or("")) +
                        " body=" + std::string(*req.body());
      return Response::text(201, out);
    });
    r->get("/big", [](Request&) { return Response::text(200, std::string(10000, 'b')); });
    r->get("/trickle", [](Request&) {
      auto [tx, rx] = make_stream(1);
      std::thread([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 400; ++i) {
          if (!tx.send("x")) return;
          std::this_thread::sleep_for(20ms);
        }
      }).detach();
      return Response::streaming(200, "text/plain", std::move(rx));
    });
    auto s = Server::start({}, r);
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  std::unique_ptr<Server> server_;
  std::string base_;
};

TEST_F(ClientTest, FetchSendsMethodTargetHostAndBody) {
  auto res = fetch(base_ + "/echo?x=1", {"POST", "", {}, "payload"});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "POST /echo?x=1 host=127.0.0.1:" + std::to_string(server_->port()) + " body=payload");
}

TEST_F(ClientTest, LineReaderSplitsChunksAtLineFeeds) {
  auto conn = ClientConnection::open(*parse_url(base_), {});
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->send({"GET", "/lines", {}, {}}).ok());
  std::vector<std::string> lines;
  while (true) {
    auto line = (*conn)->read_line();
    ASSERT_TRUE(line.ok()) << line.error();
    if (!line->has_value()) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "tail without newline"}));
  EXPECT_TRUE((*conn)->body_done());
}

TEST_F(ClientTest, BodyLimitAndReadTimeout) {
  auto big = fetch(base_ + "/big", {}, {}, 100);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "response body exceeds 100 bytes");

  ClientOptions quick;
  quick.read_timeout = 100ms;
  auto slow = fetch(base_ + "/slow", {}, quick);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "read timed out");
}

TEST_F(ClientTest, DeadlineBoundsTheWholeExchange) {
  // Each read of the trickling body returns within 20 ms; only the deadline ends it.
  ClientOptions bounded;
  bounded.read_timeout = 5s;
  bounded.deadline = std::chrono::steady_clock::now() + 200ms;
  auto trickle = fetch(base_ + "/trickle", {}, bounded);
  ASSERT_FALSE(trickle.ok());
  EXPECT_EQ(trickle.error(), "read timed out");
}

TEST_F(ClientTest, ReusableOnlyOnceTheBodyIsReadAndThePeerKeepsTheConnection) {
  auto conn = ClientConnection::open(*parse_url(base_), {});
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->send({"GET", "/big", {}, {}}).ok());
  EXPECT_FALSE((*conn)->reusable()) << "body not read yet";
  ASSERT_TRUE((*conn)->read_to_end(1 << 20).ok());
  EXPECT_TRUE((*conn)->reusable());
  auto again = (*conn)->send({"GET", "/big", {}, {}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status, 200);
  ClientRequest closing{"GET", "/big", {}, {}};
  closing.headers.set("connection", "close");
  ASSERT_TRUE((*conn)->read_to_end(1 << 20).ok());
  ASSERT_TRUE((*conn)->send(closing).ok());
  ASSERT_TRUE((*conn)->read_to_end(1 << 20).ok());
  EXPECT_FALSE((*conn)->reusable()) << "the server closes after a Connection: close exchange";
}

TEST_F(ClientTest, ConnectionErrorsAreTexts) {
  uint16_t port = server_->port();
  server_->shutdown(0ms);
  auto refused = fetch("http://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("failed to connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.error();
  EXPECT_FALSE(fetch("gopher://x/", {}).ok());
}

TEST_F(ClientTest, TlsHandshakeAgainstAPlainServerFails) {
  ClientOptions opts;
  opts.connect_timeout = 2s;
  auto res = fetch("https://127.0.0.1:" + std::to_string(server_->port()) + "/", {}, opts);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().rfind("TLS handshake failed: ", 0), 0u) << res.error();
}

}  // namespace
}  // namespace zo::http
