// What a delegated backend server sends back, read by the engine's client: the HTTP response
// head and body framing (Content-Length, chunked, close-delimited), the server-sent-event
// framing of streamed replies, the llama.cpp and mlx-lm stream payloads, and the blocking
// replies' bodies. A small responder on 127.0.0.1 answers each request with the fuzz input.
//
// Input: byte 0 picks the reader and the head: bits 0-1 the stream kind (llama.cpp completion,
// llama.cpp chat, mlx-lm, whole body), bits 2-3 the head put before the rest (none: the input
// is the whole response; an event-stream head with close-delimited body; a chunked head).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "fuzz_target.h"
#include "http/client.h"
#include "http/url.h"
#include "sdk/delegated_http.h"
#include "sdk/delegated_records.h"
#include "sdk/delegated_stream.h"

namespace zo::fuzz::delegated_stream_target {

// Accepts connections one at a time, reads the request head and answers with `reply`.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void set_reply(std::string reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    while (true) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reply = reply_;
      }
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(conn, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(conn, SHUT_WR);
      while (::recv(conn, buf, sizeof(buf), 0) > 0) {
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string reply_;
};

Responder& responder() {
  static Responder* r = new Responder;
  return *r;
}

std::string with_head(uint8_t head, std::string_view rest) {
  switch (head) {
    case 1:
      return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + std::string(rest);
    case 2:
      return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(rest);
    case 3:
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(rest.size()) +
             "\r\n\r\n" + std::string(rest);
    default: return std::string(rest);
  }
}

}  // namespace zo::fuzz::delegated_stream_target

ZO_FUZZ_TARGET(delegated_stream) {
  namespace target = zo::fuzz::delegated_stream_target;
  namespace sdk = zo::sdk;
  zo::fuzz::InputReader in(data, size);
  const uint8_t switches = in.take_byte();
  const std::string_view rest = in.rest();
  const int kind = switches & 3;
  target::responder().set_reply(target::with_head((switches >> 2) & 3, rest));

  if (kind == 3) {  // the blocking replies' bodies
    (void)sdk::parse_llama_cpp_completion(rest);
    (void)sdk::parse_llama_cpp_chat(rest);
    (void)sdk::parse_mlx_lm_completion(rest);
    (void)sdk::parse_mlx_lm_chat(rest);
  }
  zo::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.read_timeout = std::chrono::seconds(2);
  auto url = zo::http::parse_url("http://127.0.0.1:" + std::to_string(target::responder().port()));
  auto conn = zo::http::ClientConnection::open(*url, options);
  if (!conn.ok()) return 0;
  zo::http::ClientRequest request;
  request.method = "POST";
  request.target = "/completion";
  request.body = "{}";
  auto head = (*conn)->send(request);
  if (!head.ok()) return 0;
  sdk::DelegatedHttpResponse body(std::move(*conn), head->status);
  if (kind == 3) {
    (void)body.read_to_end(1 << 20);
    return 0;
  }
  const std::string endpoint = "http://127.0.0.1/completion";
  if (kind == 2) {
    sdk::MlxLmStreamHandle stream(endpoint, std::move(body));
    for (int i = 0; i < 100000; ++i) {
      auto next = stream.next_chunk();
      if (!next.ok() || !*next) break;
    }
  } else {
    sdk::LlamaCppStreamHandle stream(endpoint, std::move(body), kind == 1);
    for (int i = 0; i < 100000; ++i) {
      auto next = stream.next_chunk();
      if (!next.ok() || !*next) break;
    }
  }
  return 0;
}
