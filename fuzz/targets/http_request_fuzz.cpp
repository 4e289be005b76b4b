// The HTTP/1.1 server transport on raw bytes: request line, headers, Content-Length and chunked
// bodies with their chunk extensions and trailer fields, pipelined requests, and the extractors
// behind them (body under its limit, JSON text, multipart forms, query strings, path captures),
// answered by a real server on 127.0.0.1.
//
// Each input is sent on a fresh connection, which is then half-closed; the server must answer
// or close it within the read bound, and must keep serving afterwards. Two servers take the
// inputs: one with a small header limit, and one (inputs starting with the byte 0xfe) with a
// header limit above the longest field the parser can store, so that fields too long to store
// are reached as well. Sizes beyond what a mutated input holds are written as a run: the bytes
// 0xff 0xfe N C stand for N x 1024 copies of the byte C.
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

std::unique_ptr<http::Server> start_server(size_t max_header_bytes) {
  http::ServerOptions options;
  options.io_threads = 1;
  options.handler_threads = 2;
  options.max_header_bytes = max_header_bytes;
  options.eager_body_bytes = 1024;
  options.header_timeout = std::chrono::seconds(2);
  options.read_timeout = std::chrono::seconds(2);
  options.write_timeout = std::chrono::seconds(2);
  options.inline_paths = {"/"};
  auto started = http::Server::start(options, make_router());
  if (!started.ok()) std::abort();
  return std::move(started).value();
}

http::Server& server(bool large_headers) {
  static const std::unique_ptr<http::Server> small = start_server(8 * 1024);
  static const std::unique_ptr<http::Server> large = start_server(128 * 1024);
  return large_headers ? *large : *small;
}

// The input with its runs written out (at most 1 MiB in all).
std::string expand_runs(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (i + 3 < input.size() && input[i] == '\xff' && input[i + 1] == '\xfe' && out.size() < (size_t{1} << 20)) {
      out.append(static_cast<unsigned char>(input[i + 2]) * size_t{1024}, input[i + 3]);
      i += 3;
      continue;
    }
    out.push_back(input[i]);
  }
  return out;
}

// Sends `bytes` on a new connection, ends the sending side, and reads what comes back until the
// server closes the connection.
std::string exchange(bool large_headers, const std::string& bytes) {
  http::testing::RawSocket socket(server(large_headers).port());
  if (!socket.connected()) return {};
  socket.send(bytes);
  socket.shutdown_write();
  return socket.read_to_close(std::chrono::seconds(4));
}

// A complete request with "Connection: close": the server answers and closes. The client never
// half-closes here, so a server that is slow to answer (a loaded machine, a sanitizer build) is
// waited for instead of being taken for one that has stopped serving.
std::string plain_exchange(bool large_headers) {
  http::testing::RawSocket socket(server(large_headers).port());
  if (!socket.connected()) return {};
  socket.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return socket.read_to_close(std::chrono::seconds(10));
}

}  // namespace zo::fuzz::http_request_target

ZO_FUZZ_TARGET(http_request) {
  namespace target = zo::fuzz::http_request_target;
  std::string_view input = zo::fuzz::as_text(data, size);
  const bool large_headers = !input.empty() && input.front() == '\xfe';
  if (large_headers) input.remove_prefix(1);
  (void)target::exchange(large_headers, target::expand_runs(input));
  // Still serving: a plain request on a new connection is answered.
  static size_t runs = 0;
  if (++runs % 64 == 0) {
    for (bool large : {false, true}) {
      std::string reply = target::plain_exchange(large);
      ZO_FUZZ_EXPECT(http_request, reply.starts_with("HTTP/1.1 200"));
    }
  }
  return 0;
}
