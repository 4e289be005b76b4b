// A tiny HTTP/1.1 responder on 127.0.0.1 for the delegated-backend tests: it accepts one
// connection at a time, records each request, answers with the next canned raw response (the
// last one repeats) and closes the connection. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zo::sdk::testing {

struct RecordedRequest {
  std::string head;  // request line and headers, lower-cased
  std::string body;
};

inline std::string http_response(int status, const std::string& body,
                                 const std::string& content_type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// An event-stream answer whose body runs until the connection closes.
inline std::string sse_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
}

class FakeServer {
 public:
  // `listen_now` false binds the port but refuses connections until listen() is called.
  explicit FakeServer(std::vector<std::string> responses, bool listen_now = true) : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen_now) listen();
  }
  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void listen() {
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }
  // Answers nothing: the connection stays open until the server stops.
  void set_silent(bool silent) { silent_ = silent; }
  // Sends the canned response, then keeps the connection open (a stream that stalls).
  void set_hold_open(bool hold) { hold_open_ = hold; }

 private:
  void serve() {
    std::size_t next = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      RecordedRequest r = read_request(c);
      {
        base::MutexLock lock(mu_);
        requests_.push_back(r);
      }
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (!responses_.empty()) {
        const std::string& out = responses_[std::min(next, responses_.size() - 1)];
        ++next;
        std::size_t sent = 0;
        while (sent < out.size()) {
          ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        while (hold_open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  static RecordedRequest read_request(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = data.substr(0, head_end);
          for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto cl = head.find("content-length: ");
          want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest r;
    if (head_end == std::string::npos) return r;
    r.head = data.substr(0, head_end);
    for (auto& ch : r.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.body = data.substr(head_end + 4);
    return r;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::string> responses_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> hold_open_{false};
  base::Mutex mu_;
  std::vector<RecordedRequest> requests_ ZO_GUARDED_BY(mu_);
  std::thread thread_;
};

// A responder that keeps its connections open (HTTP/1.1 keep-alive): every request on any
// connection gets a 200 answer with `body`; it counts the connections it accepted and can
// close the open ones, as a server does with connections idle too long. Tests only.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    accept_thread_.join();
    for (std::thread& t : connection_threads_) t.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // Closes every open connection from the server's side; later connections stay open again.
  void close_open_connections() {
    ++close_generation_;
    while (open_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      ++open_;
      connection_threads_.emplace_back([this, c, generation = close_generation_.load()] { serve(c, generation); });
    }
  }

  void serve(int c, int generation) {
    std::string data;
    char buf[4096];
    while (!stop_ && close_generation_.load() == generation) {
      const std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = head.find("content-length: ");
        const std::size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        if (data.size() >= head_end + 4 + want) {
          data.erase(0, head_end + 4 + want);
          ++requests_;
          const std::string out =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\n\r\n" + body_;
          if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
          continue;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    --open_;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> open_{0};
  std::atomic<int> close_generation_{0};
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;  // touched by the accept thread only, joined last
};

}  // namespace zo::sdk::testing
