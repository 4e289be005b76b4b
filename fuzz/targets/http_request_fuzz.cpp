// The HTTP/1.1 server transport on raw bytes: request line, headers, Content-Length and chunked
// bodies, pipelined requests, and the extractors behind them (body under its limit, JSON text,
// multipart forms, query strings, path captures), answered by a real server on 127.0.0.1.
//
// Each input is sent as it is on a fresh connection, which is then half-closed; the server must
// answer or close it within the read bound, and must keep serving afterwards.
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "base/json.h"
#include "fuzz_target.h"
#include "http/extract.h"
#include "http/multipart.h"
#include "http/server.h"
#include "http/sse.h"
#include "http/test_support.h"

namespace zo::fuzz::http_request_target {

std::shared_ptr<const http::Router> make_router() {
  auto router = std::make_shared<http::Router>();
  router->get("/", [](http::Request&) { return http::Response::text(200, "ok"); });
  router->post("/echo", [](http::Request& req) {
    auto body = http::body_bytes(req);
    if (!body.ok()) return std::move(body).error();
    return http::Response::text(200, std::to_string(body->size()));
  });
  router->post("/json", [](http::Request& req) {
    auto text = http::json_body_text(req);
    if (!text.ok()) return std::move(text).error();
    auto doc = base::json::parse(*text);
    return http::Response::json(doc.ok() ? 200 : 400, doc.ok() ? base::json::write(*doc) : "{}");
  });
  router->post("/multipart", [](http::Request& req) {
    req.body_limit = 1 << 20;
    auto form = http::multipart_form(req, http::MultipartLimits{.max_parts = 8, .max_part_bytes = 4096});
    if (!form.ok()) return std::move(form).error();
    size_t parts = 0;
    while (true) {
      auto part = form->next();
      if (!part.ok()) return http::Response::text(part.error().status, part.error().message);
      if (!*part) break;
      ++parts;
    }
    return http::Response::text(200, std::to_string(parts));
  });
  router->get("/items/:id", [](http::Request& req) {
    auto id = http::path_u64(req, "id");
    if (!id.ok()) return std::move(id).error();
    auto query = http::query_pairs(req, true);
    if (!query.ok()) return std::move(query).error();
    return http::Response::text(200, std::to_string(*id) + " " + std::to_string(query->size()));
  });
  router->get("/stream", [](http::Request&) {
    auto [tx, rx] = http::make_stream(4);
    std::thread([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 3; ++i) {
        if (!tx.send(http::sse_event("step", "{\"i\":" + std::to_string(i) + "}"))) break;
      }
    }).detach();
    return http::sse_response(std::move(rx));
  });
  return router;
}

http::Server& server() {
  static const std::unique_ptr<http::Server> instance = [] {
    http::ServerOptions options;
    options.io_threads = 1;
    options.handler_threads = 2;
    options.max_header_bytes = 8 * 1024;
    options.eager_body_bytes = 1024;
    options.header_timeout = std::chrono::seconds(2);
    options.read_timeout = std::chrono::seconds(2);
    options.write_timeout = std::chrono::seconds(2);
    auto started = http::Server::start(options, make_router());
    if (!started.ok()) std::abort();
    return std::move(started).value();
  }();
  return *instance;
}

// Sends `bytes` on a new connection and reads what comes back until the server closes it. The
// server treats a client that half-closes its side as gone (and drops its answer), so the
// connection is half-closed only once the server has been quiet for a moment: then the request
// is incomplete and end-of-stream is what ends it.
std::string exchange(const std::string& bytes) {
  http::testing::RawSocket socket(server().port());
  if (!socket.connected()) return {};
  socket.send(bytes);
  std::string reply = socket.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(30));
  if (socket.closed_by_peer()) return reply;
  socket.shutdown_write();
  return reply + socket.read_to_close(std::chrono::seconds(4));
}

// A complete request with "Connection: close": the server answers and closes. The client never
// half-closes here, so a server that is slow to answer (a loaded machine, a sanitizer build) is
// waited for instead of being taken for one that has stopped serving.
std::string plain_exchange() {
  http::testing::RawSocket socket(server().port());
  if (!socket.connected()) return {};
  socket.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return socket.read_to_close(std::chrono::seconds(10));
}

}  // namespace zo::fuzz::http_request_target

ZO_FUZZ_TARGET(http_request) {
  namespace target = zo::fuzz::http_request_target;
  (void)target::exchange(std::string(zo::fuzz::as_text(data, size)));
  // Still serving: a plain request on a new connection is answered.
  static size_t runs = 0;
  if (++runs % 64 == 0) {
    std::string reply = target::plain_exchange();
    ZO_FUZZ_EXPECT(http_request, reply.starts_with("HTTP/1.1 200"));
  }
  return 0;
}
