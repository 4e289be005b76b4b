#include "http/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "http/client.h"
#include "http/extract.h"
#include "http/sse.h"
#include "http/test_support.h"

namespace zo::http {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::eventually;
using testing::RawSocket;

Url local(uint16_t port) { return *parse_url("http://127.0.0.1:" + std::to_string(port)); }

std::unique_ptr<Server> serve(std::shared_ptr<Router> router, ServerOptions options = {}) {
  auto server = Server::start(std::move(options), std::move(router));
  EXPECT_TRUE(server.ok()) << server.error();
  return std::move(server).value();
}

// A router with the layers of the real server in miniature: body limit (outermost), then a
// bearer check that exempts "/health".
std::shared_ptr<Router> app_router(size_t body_limit) {
  auto r = std::make_shared<Router>();
  r->get("/health", [](Request&) { return Response::text(200, "ok"); });
  r->get("/peer", [](Request& req) {
    return Response::text(200, req.peer ? req.peer->ip + ":" + std::to_string(req.peer->port) : "none");
  });
  r->get("/echo-query", [](Request& req) { return Response::text(200, req.query.value_or("")); });
  r->post("/echo", [](Request& req) {
    auto body = body_bytes(req);
    if (!body.ok()) return body.error();
    return Response::text(200, std::string(*body));
  });
  r->post("/ignore-body", [](Request&) { return Response::text(200, "ignored"); });
  r->layer([](Request& req, const Next& next) {
    if (req.path == "/health" || req.headers.get("authorization") == std::optional<std::string_view>("Bearer k")) {
      return next(req);
    }
    Response res = Response::text(401, "missing or invalid bearer token");
    res.headers.set("www-authenticate", "Bearer");
    return res;
  });
  r->layer([body_limit](Request& req, const Next& next) {
    req.body_limit = body_limit;
    return next(req);
  });
  return r;
}

ClientRequest authed(std::string method, std::string target, std::string body = {}) {
  ClientRequest req{std::move(method), std::move(target), {}, std::move(body)};
  req.headers.add("authorization", "Bearer k");
  return req;
}

TEST(ServerTest, RoutesOverOneKeptAliveConnectionWithPeerAddress) {
  auto server = serve(app_router(1024));
  auto conn = ClientConnection::open(local(server->port()), {});
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto& c = **conn;

  struct Case {
    ClientRequest req;
    int status;
    std::string body;
    std::string allow;
  };
  std::vector<Case> cases = {
      {{"GET", "/health", {}, {}}, 200, "ok", ""},
      {{"GET", "/health/", {}, {}}, 401, "missing or invalid bearer token", ""},
      {authed("GET", "/missing"), 404, "", ""},
      {authed("POST", "/health"), 405, "", "GET, HEAD"},
      {authed("GET", "/echo-query?a=1&b=%20"), 200, "a=1&b=%20", ""},
      {authed("POST", "/echo", "hello"), 200, "hello", ""},
  };
  std::string first_peer;
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.req.method + " " + k.req.target);
      auto head = c.send(k.req);
      ASSERT_TRUE(head.ok()) << head.error();
      EXPECT_EQ(head->status, k.status);
      EXPECT_EQ(head->headers.get("allow").value_or(""), k.allow);
      EXPECT_EQ(c.read_to_end(1 << 20).value_or("?"), k.body);
    }
    auto peer = c.send(authed("GET", "/peer"));
    ASSERT_TRUE(peer.ok());
    std::string p = c.read_to_end(1 << 20).value_or("?");
    EXPECT_EQ(p.rfind("127.0.0.1:", 0), 0u) << p;
    if (round == 0) first_peer = p;
    EXPECT_EQ(p, first_peer);  // same connection, same client port
  }
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto server = serve(app_router(1024));
  RawSocket s(server->port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(
      s.send("GET /echo-query?first HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 6\r\n\r\nsecond"
             "GET /nope HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n"
             "GET /echo-query?last HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nConnection: close\r\n\r\n"));
  std::string all = s.read_to_close();
  EXPECT_TRUE(s.closed_by_peer());
  size_t a = all.find("\r\n\r\nfirst");
  size_t b = all.find("\r\n\r\nsecond");
  size_t c = all.find("HTTP/1.1 404");
  size_t d = all.find("\r\n\r\nlast");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  ASSERT_NE(d, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(count_of(all, "HTTP/1.1 "), 4u);
}

TEST(ServerTest, ABoundServerAnswersOnlyOnceItServes) {
  ServerOptions options;
  options.serve_at_start = false;
  std::atomic<int> handled{0};
  auto router = std::make_shared<Router>();
  router->get("/hello", [&handled](Request&) {
    ++handled;
    return Response::text(200, "hello");
  });
  auto server = serve(router, options);
  // The client's connection waits in the listener's backlog: nothing is accepted or handled.
  RawSocket s(server->port());
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_EQ(handled.load(), 0);
  server->serve();
  server->serve();  // a second call changes nothing
  std::string all = s.read_to_close();
  EXPECT_NE(all.find("HTTP/1.1 200"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\nhello"), std::string::npos) << all;
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerTest, MiddlewareAnswersOnTheHeaderBeforeTheBodyLimitApplies) {
  ServerOptions options;
  options.eager_body_bytes = 0;  // every body stays on the wire until a handler reads it
  auto server = serve(app_router(16), options);
  auto head_of = [](const std::string& wire) { return wire.substr(0, wire.find("\r\n")); };
  auto whole_response = [](const std::string& got) {
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t cl = got.find("content-length: ");
    if (cl == std::string::npos) cl = got.find("Content-Length: ");
    size_t n = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
    return got.size() >= end + 4 + n;
  };

  // The body is announced but never sent: these answers come from the header alone.
  {
    RawSocket s(server->port());
    s.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
    std::string got = s.read_until(whole_response);
    EXPECT_EQ(head_of(got), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(got.find("missing or invalid bearer token"), std::string::npos);
  }
  {
    RawSocket s(server->port());
    s.send("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 100000000\r\n\r\n");
    std::string got = s.read_until(whole_response);
    EXPECT_EQ(head_of(got), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(got.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
    // The unread body cannot be skipped safely: the server closes after answering.
    s.read_to_close(2s);
    EXPECT_TRUE(s.closed_by_peer());
  }
  // A chunked body is cut off when it passes the limit.
  {
    RawSocket s(server->port());
    s.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a\r\n0123456789\r\na\r\n0123456789\r\n");
    EXPECT_EQ(head_of(s.read_until(whole_response)), "HTTP/1.1 413 Payload Too Large");
  }
  // Within the limit, a lazily read body arrives whole; "Expect: 100-continue" is honoured.
  {
    RawSocket s(server->port());
    s.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nExpect: 100-continue\r\n"
        "Content-Length: 10\r\n\r\n");
    std::string interim = s.read_until([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(head_of(interim), "HTTP/1.1 100 Continue");
    s.send("0123456789");
    std::string got = s.read_until([&](const std::string& g) { return g.find("0123456789") != std::string::npos; });
    EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
  }
  // A handler that ignores the body: answered, then the connection closes.
  {
    RawSocket s(server->port());
    s.send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 5\r\n\r\n");
    std::string got = s.read_to_close(2s);
    EXPECT_EQ(head_of(got), "HTTP/1.1 200 OK");
    EXPECT_TRUE(s.closed_by_peer());
  }
}

// What the server wrote on a fresh connection for `wire`, read until it closed (or 2 s).
struct Exchange {
  std::string wire;
  bool closed_by_server = false;
  std::string status_line() const { return wire.substr(0, wire.find("\r\n")); }
  std::string body() const { return wire.substr(wire.find("\r\n\r\n") + 4); }
};
Exchange exchange_once(uint16_t port, const std::string& wire) {
  RawSocket s(port);
  s.send(wire);
  Exchange out;
  out.wire = s.read_to_close(2s);
  out.closed_by_server = s.closed_by_peer();
  return out;
}

// A client that sends its whole request before it reads (as most HTTP clients do) gets the
// early answer to a body the server did not read: a body over the limit, a request refused on
// its header, a handler that ignores the body. Several megabytes do not fit the socket buffers,
// so the server must take in the rest while the answer waits for the client; closing with the
// bytes unread would reset the connection and lose the answer.
TEST(ServerTest, EarlyAnswersReachAClientStillSendingItsBody) {
  ServerOptions options;
  options.eager_body_bytes = 0;
  auto server = serve(app_router(1024), options);
  const std::string body(8 << 20, 'x');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const struct {
    std::string head;
    std::string status_line;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 401 Unauthorized"},
      {"POST /ignore-body HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    RawSocket s(server->port());
    ASSERT_TRUE(s.send(c.head + length));
    EXPECT_TRUE(s.send(body)) << "the server reset the connection while the body was on its way";
    std::string got = s.read_to_close(5s);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
    EXPECT_TRUE(s.closed_by_peer());
  }
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }, 2s));
}

// A chunked body with broken framing is answered 400 by the handler that reads it, rather than
// dropped without a word.
TEST(ServerTest, MalformedChunkedBodiesAreAnswered) {
  auto server = serve(app_router(1024));
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string chunks : {"zz\r\nabc\r\n", "ffffffffffffffffff\r\nabc\r\n", "3\r\nabcdef\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(chunks);
    Exchange got = exchange_once(server->port(), head + chunks);
    ASSERT_EQ(got.status_line(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(got.body().rfind("Failed to buffer the request body: ", 0), 0u) << got.body();
    EXPECT_TRUE(got.closed_by_server);
  }
}

// The framing past the header (a chunk-size line with its extensions, the trailer fields) is
// bounded by the header limit, and a field the parser cannot store ends its request, not the
// process: each is answered and the server goes on serving.
TEST(ServerTest, OversizedFramingIsRefusedAndTheServerGoesOn) {
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_fields;
  for (int i = 0; i < 20000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    size_t max_header_bytes;
    std::string wire;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"one long trailer field", 64 * 1024, chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: trailer fields too large"},
      {"many trailer fields", 64 * 1024, chunked + "2\r\n{}\r\n0\r\n" + many_fields + "\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: trailer fields too large"},
      {"long chunk extension", 64 * 1024, chunked + "2;e=" + std::string(4 << 20, 'a') + "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: chunk extension too large"},
      {"trailer field too long to store", 256 * 1024,
       chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(65534, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Failed to buffer the request body: field too large"},
      {"header field too long to store", 256 * 1024,
       "GET /health HTTP/1.1\r\nHost: x\r\nX-H: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_header_bytes = c.max_header_bytes;
    auto server = serve(app_router(1 << 20), options);
    RawSocket s(server->port());
    s.send(c.wire);
    std::string got =
        s.read_until([&](const std::string& g) { return g.find("\r\n\r\n" + c.body) != std::string::npos; });
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
    EXPECT_NE(got.find("\r\n\r\n" + c.body), std::string::npos) << got.substr(0, 300);
    Exchange after = exchange_once(server->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(after.status_line(), "HTTP/1.1 200 OK");
  }
}

// "/events": a stream of one "step" event and a "[DONE]".
std::shared_ptr<Router> two_event_router() {
  auto r = std::make_shared<Router>();
  r->get("/events", [](Request&) {
    auto [tx, rx] = make_stream(4);
    tx.send(sse_event("step", "{}"));
    tx.send(sse_data("[DONE]"));
    return sse_response(std::move(rx));
  });
  return r;
}

// HTTP/1.0 has no chunked coding: a streamed answer to an HTTP/1.0 client is sent as it is, its
// end marked by closing the connection.
TEST(ServerTest, StreamsToHttp10ClientsEndWithTheConnection) {
  auto server = serve(two_event_router());
  for (const char* connection : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(connection);
    Exchange got = exchange_once(server->port(), std::string("GET /events HTTP/1.0\r\n") + connection + "\r\n");
    EXPECT_EQ(got.status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(base::ascii_lowercase(got.wire).find("transfer-encoding"), std::string::npos) << got.wire;
    EXPECT_EQ(got.body(), sse_event("step", "{}") + sse_data("[DONE]"));
    EXPECT_TRUE(got.closed_by_server);
  }
}

// A client that sends whole requests and then ends its sending side gets its answers.
TEST(ServerTest, ClientsThatHalfCloseAfterTheirRequestsAreAnswered) {
  auto server = serve(app_router(1 << 20));
  struct Case {
    std::string wire;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", {"ok"}},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 5\r\n\r\nhello", {"hello"}},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       {"hello"}},
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /echo-query?second HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
       "k\r\n\r\n",
       {"ok", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    RawSocket s(server->port());
    s.send(c.wire);
    s.shutdown_write();
    std::string got = s.read_to_close(2s);
    EXPECT_TRUE(s.closed_by_peer());
    size_t at = 0;
    for (const std::string& body : c.bodies) {
      at = got.find("HTTP/1.1 200 OK", at);
      ASSERT_NE(at, std::string::npos) << got;
      at = got.find("\r\n\r\n" + body, at);
      ASSERT_NE(at, std::string::npos) << got;
    }
  }
}

// The drain after an early answer is bounded: a client that neither sends nor closes is dropped
// after the idle bound, one that keeps sending after the total bound.
TEST(ServerTest, DrainAfterAnEarlyAnswerIsBounded) {
  ServerOptions options;
  options.eager_body_bytes = 0;
  options.linger_idle_timeout = 200ms;
  options.linger_time = 600ms;
  auto server = serve(app_router(16), options);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 100000000\r\n\r\n";
  {
    RawSocket silent(server->port());
    ASSERT_TRUE(silent.send(head));
    EXPECT_NE(
        silent.read_until([](const std::string& g) { return g.find("exceeded") != std::string::npos; }).find("413"),
        std::string::npos);
    EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }, 2s));
  }
  {
    RawSocket busy(server->port());
    ASSERT_TRUE(busy.send(head));
    const auto until = std::chrono::steady_clock::now() + 3s;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until) {
      busy.send(std::string(100, 'x'));  // fails once the server has let go
      std::this_thread::sleep_for(50ms);
      dropped = server->connection_count() == 0;
    }
    EXPECT_TRUE(dropped);
  }
}

TEST(ServerTest, MalformedAndOversizedHeadersAreRefused) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  auto server = serve(app_router(16), options);
  struct Case {
    std::string wire;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /health HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"G(T /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    Exchange got = exchange_once(server->port(), c.wire);
    EXPECT_EQ(got.status_line(), c.status_line);
    EXPECT_TRUE(got.closed_by_server);
  }
}

// The transport's own refusals go through the error_response hook (the server program answers
// them in its JSON error envelope); a transfer coding other than chunked is never silently
// ignored (that would frame the body wrongly).
TEST(ServerTest, TransportRefusalsUseTheErrorResponseHook) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.error_response = [](int status, std::string_view reason) {
    return Response::json(status,
                          "{\"status\":" + std::to_string(status) + ",\"reason\":\"" + std::string(reason) + "\"}");
  };
  auto r = std::make_shared<Router>();
  r->post("/echo", [](Request& req) {
    auto body = body_bytes(req);
    if (!body.ok()) return body.error();
    return Response::text(200, std::string(*body));
  });
  r->get("/throw", [](Request&) -> Response { throw std::runtime_error("boom"); });
  auto server = serve(r, options);
  struct Case {
    std::string wire;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"GET /echo HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", R"({"status":431,"reason":"request header fields too large"})"},
      {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"status":400,"reason":"malformed HTTP request: bad Content-Length"})"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", "HTTP/1.1 501 Not Implemented",
       R"({"status":501,"reason":"transfer coding "gzip" is not supported"})"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nxxxx\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", R"({"status":501,"reason":"transfer coding "gzip" is not supported"})"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"status":400,"reason":"chunked transfer coding applied more than once"})"},
      {"GET /throw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 500 Internal Server Error",
       R"({"status":500,"reason":"internal server error"})"},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"status":400,"reason":"more than one Host header"})"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 400 Bad Request",
       R"({"status":400,"reason":"missing Host header"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    Exchange got = exchange_once(server->port(), c.wire);
    EXPECT_EQ(got.status_line(), c.status_line);
    EXPECT_NE(got.wire.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << got.wire;
    EXPECT_EQ(got.body(), c.body);
    EXPECT_TRUE(got.closed_by_server);
  }
  // A chunked body alone is read as usual.
  RawSocket ok(server->port());
  ok.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  std::string got = ok.read_to_close(2s);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "abcd");
  // HTTP/1.0 has no Host header to require.
  RawSocket old(server->port());
  old.send("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  got = old.read_to_close(2s);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "hi");
}

// An absolute-form target reaches its route as the origin form, with its authority as the Host
// the handlers (and the Host check of a loopback server) see.
TEST(ServerTest, AbsoluteFormTargetsAreServed) {
  auto r = std::make_shared<Router>();
  r->get("/where", [](Request& req) {
    return Response::text(
        200, std::string(req.headers.get("host").value_or("-")) + " " + req.path + " " + req.query.value_or("-"));
  });
  auto server = serve(r);
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"http://localhost:8080/where?x=1", "localhost:8080 /where x=1"},
      {"HTTP://user@127.0.0.1/where", "127.0.0.1 /where -"},
      {"/where", "other.example /where -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Exchange got = exchange_once(server->port(),
                                 "GET " + c.target + " HTTP/1.1\r\nHost: other.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(got.body(), c.body);
  }
}

// HEAD is answered as GET with the header only: the Content-Length of the GET body and no
// body bytes, so the connection stays usable for the next request.
TEST(ServerTest, HeadAnswersAsGetWithoutTheBody) {
  auto r = std::make_shared<Router>();
  r->get("/doc", [](Request&) { return Response::json(200, R"({"a":1})"); });
  r->get("/stream", [](Request&) {
    Stream s = make_stream(4);
    (void)s.sender.send("never sent");
    return Response::streaming(200, "text/event-stream", s.receiver);
  });
  auto server = serve(r);
  RawSocket s(server->port());
  s.send("HEAD /doc HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = s.read_until([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  s.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string streamed = s.read_until([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(streamed.substr(0, streamed.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(streamed.find("never sent"), std::string::npos);
  s.send("GET /doc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string get = s.read_to_close(2s);
  EXPECT_EQ(get.substr(0, get.find("\r\n")), "HTTP/1.1 200 OK") << get;
  EXPECT_EQ(get.substr(get.find("\r\n\r\n") + 4), R"({"a":1})");
}

// One client opening many idle or trickling sockets cannot lock the others out: its
// connections are capped per peer address, headers have a short deadline, bodies a minimum
// rate, and at the overall cap the listener waits instead of dropping new clients.
TEST(ServerTest, IdleAndTricklingSocketsOfOnePeerDoNotLockOthersOut) {
  ServerOptions options;
  options.max_connections_per_peer = 8;
  options.max_connections = 28;
  options.header_timeout = 400ms;
  options.min_body_bytes_per_second = 1000;
  options.body_rate_grace = 300ms;
  auto server = serve(app_router(1 << 20), options);
  // 40 idle sockets from one peer: 8 are kept until the header deadline, the rest closed.
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawSocket>(server->port(), "127.0.0.2"));
  // Headers and bodies trickled by two more peers.
  std::vector<std::unique_ptr<RawSocket>> slow_header, slow_body;
  for (int i = 0; i < 8; ++i) {
    slow_header.push_back(std::make_unique<RawSocket>(server->port(), "127.0.0.3"));
    slow_header.back()->send("GET /health HTTP/1.1\r\n");
    slow_body.push_back(std::make_unique<RawSocket>(server->port(), "127.0.0.4"));
    slow_body.back()->send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\nContent-Length: 1000\r\n\r\nx");
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 24; }));
  // A well-behaved client is served at once.
  {
    RawSocket good(server->port());
    good.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = good.read_to_close(2s);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  }
  // The trickles go on at 10 bytes a second; every attacking socket is closed by the server.
  auto trickle_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < trickle_until) {
    for (auto& s : slow_header) s->send("X");
    for (auto& s : slow_body) s->send("x");
    std::this_thread::sleep_for(100ms);
  }
  for (auto* group : {&idle, &slow_header, &slow_body}) {
    for (auto& s : *group) {
      s->read_to_close(1s);
      EXPECT_TRUE(s->closed_by_peer());
    }
  }
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
}

// A kept-alive connection may idle past the header deadline. At the overall cap with every
// connection in the middle of a request, new clients wait in the backlog instead of being
// dropped, and are served once a connection closes or goes idle.
TEST(ServerTest, FullServerOfRequestsInProgressMakesNewClientsWait) {
  ServerOptions options;
  options.max_connections_per_peer = 4;
  options.max_connections = 4;
  options.header_timeout = 300ms;
  auto server = serve(app_router(1 << 20), options);
  {
    RawSocket kept(server->port(), "127.0.0.5");
    kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = kept.read_until([](const std::string& g) { return g.find("\r\n\r\nok") != std::string::npos; });
    ASSERT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(450ms);
    kept.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string second = kept.read_to_close(2s);
    EXPECT_EQ(second.substr(0, second.find("\r\n")), "HTTP/1.1 200 OK");
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  // Four uploads from four addresses, each with its body half sent.
  std::vector<std::unique_ptr<RawSocket>> uploads;
  for (const char* ip : {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    uploads.push_back(std::make_unique<RawSocket>(server->port(), ip));
    uploads.back()->send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nConnection: close\r\nContent-Length: "
        "4\r\n\r\nab");
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 4; }));
  RawSocket waiting(server->port());  // accepted by the kernel, not yet served
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.read_until([](const std::string& g) { return !g.empty(); }, 300ms), "");
  uploads.front()->send("cd");
  EXPECT_NE(uploads.front()->read_to_close(2s).find("\r\n\r\nabcd"), std::string::npos);
  std::string got = waiting.read_to_close(2s);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  // Full again, and one upload ends but keeps its connection: the next client takes its place.
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 3; }));
  uploads.front() = std::make_unique<RawSocket>(server->port(), "127.0.0.6");
  uploads.front()->send("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 4\r\n\r\nab");
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 4; }));
  RawSocket next(server->port());
  next.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(next.read_until([](const std::string& g) { return !g.empty(); }, 300ms), "");
  uploads.front()->send("cd");
  EXPECT_NE(uploads.front()
                ->read_until([](const std::string& g) { return g.find("abcd") != std::string::npos; })
                .find("\r\n\r\nabcd"),
            std::string::npos);
  got = next.read_to_close(2s);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
}

// At a connection limit a new client takes the place of a connection with no request in hand
// (idle kept-alive ones first, then those still waiting for their header), so idle or
// trickling sockets of one address, or of a few, lock no one out: neither other clients of the
// same address (every local client shares 127.0.0.1) nor other addresses.
TEST(ServerTest, NewClientsTakeThePlaceOfIdleConnectionsAtTheLimits) {
  ServerOptions options;
  options.max_connections_per_peer = 8;
  options.max_connections = 24;
  auto server = serve(app_router(1 << 20), options);
  auto served_at_once = [&](const char* ip) {
    RawSocket s(server->port(), ip);
    s.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    std::string got = s.read_to_close(2s);
    const bool in_time = std::chrono::steady_clock::now() - start < 1s;
    return in_time && got.starts_with("HTTP/1.1 200 OK");
  };
  std::vector<std::unique_ptr<RawSocket>> held;
  // Kept-alive connections that made one request each and went quiet.
  auto idle_from = [&](const char* ip, int n) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawSocket>(server->port(), ip));
      held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      held.back()->read_until([](const std::string& g) { return g.find("\r\n\r\nok") != std::string::npos; });
    }
  };
  idle_from("127.0.0.1", 8);
  EXPECT_TRUE(served_at_once("127.0.0.1"));
  // Headers trickled up to the peer's limit.
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawSocket>(server->port(), "127.0.0.2"));
    held.back()->send("GET /health HTTP/1.1\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(300ms);  // a connection just accepted keeps its place a moment
  EXPECT_TRUE(served_at_once("127.0.0.2"));
  // The whole server held by a few addresses.
  idle_from("127.0.0.3", 8);
  idle_from("127.0.0.4", 8);
  EXPECT_TRUE(served_at_once("127.0.0.5"));
  EXPECT_TRUE(served_at_once("127.0.0.1"));
  EXPECT_LE(server->connection_count(), options.max_connections);
}

// The connection caps leave a share of the descriptors to the rest of the process, so a low
// open-file limit (a soft limit of 1024 is a common default) lowers them; and a listener that
// runs out of descriptors all the same makes room as at a cap: a fresh client is served while
// idle kept-alive connections hold every descriptor.
TEST(ServerTest, TheOpenFileLimitLowersTheCapsAndIdleConnectionsGiveWayAtEmfile) {
  const struct {
    size_t connections, per_peer;
    uint64_t limit;
    double share;
    ConnectionCaps want;
  } cases[] = {
      {8192, 1024, 1u << 20, 1.0, {8192, 1024}},
      {8192, 1024, 1024, 1.0, {768, 768}},
      {8192, 1024, 256, 1.0, {128, 128}},
      {8192, 1024, 100, 1.0, {1, 1}},
      {10, 4, 1024, 1.0, {10, 4}},
      // Half of the room when the gRPC listener holds the other half.
      {8192, 1024, 1024, 0.5, {384, 384}},
      {8192, 1024, 256, 0.5, {64, 64}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_caps_for_limit(c.connections, c.per_peer, c.limit, c.share), c.want) << c.limit;
  }

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto server = serve(app_router(1 << 20));
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawSocket>(server->port()));
    ASSERT_TRUE(idle.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    idle.back()->read_until([](const std::string& g) { return g.find("\r\n\r\nok") != std::string::npos; });
  }
  // Every descriptor taken but one, which the fresh client's own socket takes: the server's
  // accept of it fails with EMFILE until an idle connection gives way.
  struct rlimit low = saved;
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  RawSocket fresh(server->port());
  const bool connected = fresh.connected();
  const bool sent = fresh.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string got = fresh.read_to_close(5s);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected && sent);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
}

// Requests waiting for their bodies hold at most a share of the handler threads (the others
// wait without one), short bodies are read before dispatch, and the inline health check needs
// no handler thread at all: with slow uploads and every thread taken, a fresh client is still
// served at once.
TEST(ServerTest, SlowUploadsAndBusyHandlersLeaveRoomForOthers) {
  ServerOptions options;
  options.handler_threads = 8;  // two of them for requests reading their bodies
  options.inline_paths = {"/health"};
  auto router = app_router(1 << 20);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  router->get("/block", [&](Request&) {
    blocked++;
    eventually([&] { return release.load(); }, 5s);  // bounded: never outlives the test
    return Response::text(200, "done");
  });
  auto server = serve(router, options);
  auto answered_at_once = [&](const std::string& wire, const std::string& want) {
    RawSocket s(server->port());
    s.send(wire);
    const auto start = std::chrono::steady_clock::now();
    std::string got = s.read_until([&](const std::string& g) { return g.find(want) != std::string::npos; }, 2s);
    return std::chrono::steady_clock::now() - start < 1s && got.starts_with("HTTP/1.1 200 OK") &&
           got.find(want) != std::string::npos;
  };
  std::vector<std::unique_ptr<RawSocket>> uploads;
  for (int i = 0; i < 20; ++i) {
    uploads.push_back(std::make_unique<RawSocket>(server->port()));
    uploads.back()->send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 1000000\r\n\r\n" +
        std::string(100, 'x'));
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 20; }));
  EXPECT_TRUE(answered_at_once(
      "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 5\r\n\r\nshort", "short"));
  EXPECT_TRUE(
      answered_at_once("POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n0\r\n\r\n",
                       "chunk"));
  std::vector<std::unique_ptr<RawSocket>> blockers;
  for (int i = 0; i < 8; ++i) {
    blockers.push_back(std::make_unique<RawSocket>(server->port()));
    blockers.back()->send("GET /block HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return blocked.load() == 6; }));
  EXPECT_TRUE(answered_at_once("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\nok"));
  release = true;
}

TEST(ServerTest, PortZeroReportsTheRealPortAndABusyPortFailsToBind) {
  auto first = serve(app_router(16));
  ASSERT_NE(first->port(), 0);
  EXPECT_EQ(first->local_address(), "127.0.0.1:" + std::to_string(first->port()));
  ServerOptions busy;
  busy.port = first->port();
  auto second = Server::start(busy, app_router(16));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().rfind("failed to bind 127.0.0.1:" + std::to_string(first->port()) + ": ", 0), 0u)
      << second.error();
  ServerOptions unresolvable;
  unresolvable.host = "no-such-host.invalid";
  EXPECT_FALSE(Server::start(unresolvable, app_router(16)).ok());
  // "localhost" may resolve to several addresses; the first that binds wins.
  ServerOptions named;
  named.host = "localhost";
  auto third = Server::start(named, app_router(16));
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NE((*third)->port(), 0);
}

TEST(ServerTest, HandlerSeesTheClientGoAway) {
  auto r = std::make_shared<Router>();
  std::promise<void> started;
  std::atomic<bool> saw_disconnect{false};
  r->get("/long", [&](Request& req) {
    started.set_value();
    // Bounded: a handler of this test never outlives it.
    eventually([&] { return req.disconnected->load(); }, 3s);
    saw_disconnect = req.disconnected->load();
    return Response::text(200, "late");
  });
  auto server = serve(r);
  {
    RawSocket s(server->port());
    s.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
    started.get_future().wait();
  }
  EXPECT_TRUE(eventually([&] { return saw_disconnect.load(); }, 1s));
}

// A producer thread feeding a stream route, as the streaming routes run theirs.
struct Producer {
  std::atomic<int> sent{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::thread thread;
  ~Producer() {
    if (thread.joinable()) thread.join();
  }
};

TEST(ServerTest, StreamCancelFlagRisesWhenTheClientDisconnects) {
  // Two producers: one busy (sending every few milliseconds), one idle (waiting on its source
  // and polling the cancel flag): both must learn of the disconnect within a second.
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle producer" : "busy producer");
    auto producer = std::make_shared<Producer>();
    auto r = std::make_shared<Router>();
    r->get("/events", [producer, idle](Request&) {
      auto [tx, rx] = make_stream(8);
      producer->thread = std::thread([producer, idle, tx = std::move(tx)]() mutable {
        auto flag = tx.cancel_flag();
        tx.send(sse_event("request", "{}"));
        producer->sent++;
        for (int i = 0; i < 1000 && !flag->load(); ++i) {
          std::this_thread::sleep_for(5ms);
          if (!idle && !tx.send(sse_event("step", std::to_string(i)))) break;
          producer->sent++;
        }
        producer->cancelled = flag->load();
        producer->done = true;
      });
      return sse_response(std::move(rx));
    });
    auto server = serve(r);
    auto conn = ClientConnection::open(local(server->port()), {});
    ASSERT_TRUE(conn.ok());
    auto head = (*conn)->send({"GET", "/events", {}, {}});
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->headers.get("content-type").value_or(""), "text/event-stream");
    ASSERT_EQ((*conn)->read_line().value_or(std::nullopt).value_or(""), "event: request");
    (*conn)->close();
    EXPECT_TRUE(eventually([&] { return producer->done.load(); }, 1s));
    EXPECT_TRUE(producer->cancelled);
    EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }, 1s));
  }
}

// Clients that hang up as soon as the last chunk of a stream arrives: the server sees the hang-up
// while it finishes the exchange, in either order, and must release every connection.
TEST(ServerTest, ClientsClosingRightAfterTheStreamEndsLeaveNoConnectionBehind) {
  auto server = serve(two_event_router());
  std::vector<std::thread> clients;
  std::atomic<int> completed{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto conn = ClientConnection::open(local(server->port()), {});
        if (!conn.ok()) return;
        auto head = (*conn)->send({"GET", "/events", {}, {}});
        if (!head.ok() || head->status != 200) return;
        while (true) {
          auto line = (*conn)->read_line();
          if (!line.ok() || !*line) break;
        }
        completed++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(completed.load(), 400);
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }, 2s)) << server->connection_count();
}

TEST(ServerTest, ClientThatStopsReadingIsDroppedAfterTheWriteTimeoutAndTheProducerStops) {
  auto producer = std::make_shared<Producer>();
  auto r = std::make_shared<Router>();
  r->get("/flood", [producer](Request&) {
    auto [tx, rx] = make_stream(2);
    producer->thread = std::thread([producer, tx = std::move(tx)]() mutable {
      std::string chunk(64 * 1024, 'x');
      // Bounded: 64 MiB is far more than the socket buffers hold.
      for (int i = 0; i < 1024; ++i) {
        if (!tx.send(ndjson_line("\"" + chunk + "\""))) break;
        producer->sent++;
      }
      producer->cancelled = tx.is_closed();
      producer->done = true;
    });
    return ndjson_response(std::move(rx));
  });
  ServerOptions options;
  options.write_timeout = 300ms;
  auto server = serve(r, options);
  RawSocket s(server->port());
  s.set_receive_buffer(4096);
  s.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  // Never read: back-pressure stops the producer, then the write timeout drops the client.
  EXPECT_TRUE(eventually([&] { return producer->done.load(); }, 5s));
  EXPECT_TRUE(producer->cancelled);
  EXPECT_LT(producer->sent.load(), 1024);
}

TEST(ServerTest, SseEventsAndKeepAlivesAreReadBackAndTheConnectionIsReused) {
  auto r = std::make_shared<Router>();
  std::vector<std::thread> producers;
  r->get("/stream", [&](Request&) {
    auto [tx, rx] = make_stream(128);
    producers.emplace_back([tx = std::move(tx)]() mutable {
      tx.send(sse_event("request", "{\"id\":1}"));
      for (int i = 0; i < 3; ++i) tx.send(sse_event("step", "{\"i\":" + std::to_string(i) + "}"));
      std::this_thread::sleep_for(200ms);  // quiet long enough for keep-alive comments
      tx.send(sse_event("error", "{\"error\":{}}"));
      tx.send(sse_data("[DONE]"));
    });
    return sse_response(std::move(rx), 40ms);
  });
  r->get("/after", [](Request&) { return Response::text(200, "still here"); });
  // An in-flight gauge whose guard rides on the response, as a metrics layer keeps it.
  std::atomic<int> in_flight{0};
  r->layer([&](Request& req, const Next& next) {
    in_flight++;
    Response res = next(req);
    res.guards.push_back(std::shared_ptr<void>(nullptr, [&](void*) { in_flight--; }));
    return res;
  });
  auto server = serve(r);
  auto conn = ClientConnection::open(local(server->port()), {});
  ASSERT_TRUE(conn.ok());
  auto head = (*conn)->send({"GET", "/stream", {}, {}});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->headers.get("transfer-encoding").value_or(""), "chunked");
  SseParser parser;
  std::vector<SseMessage> events;
  // On a loaded machine the producer may start after the first keep-alive interval, so
  // keep-alive comments can come before the first event.
  int keep_alives = 0;
  std::string first;
  while (true) {
    first = (*conn)->read_line().value_or(std::nullopt).value_or("<end>");
    if (first == ": keep-alive") ++keep_alives;
    if (first != ": keep-alive" && !first.empty()) break;
  }
  ASSERT_EQ(first, "event: request");
  EXPECT_EQ(in_flight.load(), 1);  // the stream is still being written
  parser.feed_line("event: request");
  while (true) {
    auto line = (*conn)->read_line();
    ASSERT_TRUE(line.ok()) << line.error();
    if (!line->has_value()) break;
    if (auto m = parser.feed_line(**line)) {
      if (m->comment_only) {
        EXPECT_EQ(m->comment, "keep-alive");
        ++keep_alives;
      } else {
        events.push_back(*m);
      }
    }
  }
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].event, "request");
  EXPECT_EQ(events[0].data, "{\"id\":1}");
  EXPECT_EQ(events[3].event, "step");
  EXPECT_EQ(events[3].data, "{\"i\":2}");
  EXPECT_EQ(events[4].event, "error");
  EXPECT_EQ(events[5].event, "");
  EXPECT_EQ(events[5].data, "[DONE]");
  EXPECT_GE(keep_alives, 1);
  EXPECT_TRUE(eventually([&] { return in_flight.load() == 0; }));
  // The chunked stream ended cleanly: the same connection serves the next request.
  auto next = (*conn)->send({"GET", "/after", {}, {}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ((*conn)->read_to_end(1024).value_or(""), "still here");
  for (auto& t : producers) t.join();
}

TEST(ServerTest, ShutdownDrainsInFlightResponsesAndClosesIdleConnections) {
  auto r = std::make_shared<Router>();
  std::promise<void> started;
  r->get("/slow", [&](Request&) {
    started.set_value();
    std::this_thread::sleep_for(200ms);
    return Response::text(200, "finished");
  });
  r->get("/quick", [](Request&) { return Response::text(200, "q"); });
  auto server = serve(r);
  uint16_t port = server->port();

  auto idle = ClientConnection::open(local(port), {});
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE((*idle)->send({"GET", "/quick", {}, {}}).ok());
  ASSERT_EQ((*idle)->read_to_end(16).value_or(""), "q");

  auto busy =
      std::async(std::launch::async, [&] { return fetch("http://127.0.0.1:" + std::to_string(port) + "/slow", {}); });
  started.get_future().wait();
  server->shutdown(5s);
  auto res = busy.get();
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "finished");
  EXPECT_EQ(res->headers.get("connection").value_or(""), "close");
  // The idle kept-alive connection was closed, and nothing listens any more.
  EXPECT_FALSE((*idle)->send({"GET", "/quick", {}, {}}).ok());
  EXPECT_FALSE(ClientConnection::open(local(port), {}).ok());
}

TEST(ServerTest, TerminationSignalEndsTheWaitAndShutdownFollows) {
  auto server = serve(app_router(16));
  std::promise<void> ready;
  std::thread waiter([&] {
    wait_for_termination_signal([&] { ready.set_value(); });
    server->shutdown(1s);
  });
  ready.get_future().wait();
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_FALSE(ClientConnection::open(local(server->port()), {}).ok());
}

}  // namespace
}  // namespace zo::http
