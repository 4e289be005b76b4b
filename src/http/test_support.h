// Helpers for the loopback tests of the HTTP server and client (tests only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/sse.h"

namespace zo::http::testing {

// Waits until `cond` holds, at most `limit`; returns whether it held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A plain blocking TCP socket to 127.0.0.1, for byte-exact requests (pipelining, partial
// bodies, clients that stop reading).
class RawSocket {
 public:
  // `source_ip`, when given, is the loopback address to connect from (127.0.0.2, ...), so that
  // one test can act as several peers.
  explicit RawSocket(uint16_t port, const char* source_ip = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source_ip != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_ip, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `stop` holds on what has been read, the peer closes, or `limit` passes.
  std::string read_until(const std::function<bool(const std::string&)>& stop,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_by_peer_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return read_until([](const std::string&) { return false; }, limit);
  }
  bool closed_by_peer() const { return closed_by_peer_; }

  // Ends the sending direction: the peer reads end-of-stream after what was sent.
  void shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
};

// A JSON POST whose answer is a server-sent event stream, read one event at a time (for tests
// that act while a stream runs).
class SseStreamReader {
 public:
  SseStreamReader(const Url& url, const std::string& target, const std::string& json_body) {
    auto conn = ClientConnection::open(url, {});
    if (!conn.ok()) return;
    conn_ = std::move(conn).value();
    ClientRequest req{"POST", target, {}, json_body};
    req.headers.set("content-type", "application/json");
    auto head = conn_->send(req);
    if (head.ok()) status_ = head->status;
  }
  // The answer's status; 0 when the request could not be sent.
  int status() const { return status_; }
  // Reads the next event into events(); false at the end of the stream.
  bool next() {
    if (!conn_ || status_ == 0) return false;
    while (true) {
      auto line = conn_->read_line();
      if (!line.ok() || !*line) return false;
      if (auto m = parser_.feed_line(**line)) {
        events_.push_back(std::move(*m));
        return true;
      }
    }
  }
  // Reads events until one named `name` arrives; false when the stream ended first.
  bool until(const std::string& name) {
    while (next()) {
      if (events_.back().event == name) return true;
    }
    return false;
  }
  const std::vector<SseMessage>& events() const { return events_; }

 private:
  std::unique_ptr<ClientConnection> conn_;
  int status_ = 0;
  SseParser parser_;
  std::vector<SseMessage> events_;
};

// Counts non-overlapping occurrences of `needle`.
inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace zo::http::testing
