// Peer-pressure benchmark of the HTTP transport: with the server program's sizes (512 handler
// threads, 8,192 connections, 1,024 per peer address, the health check inline), hostile but
// bounded loads from loopback peers hold the server while a fresh client probes it; prints how
// long the probes took.
//
//   zo_http_peer_pressure_bench [seconds=10]
//
// Scenarios, each for `seconds`:
//   idle-same-peer   1,024 kept-alive connections from 127.0.0.1, each quiet after one request
//   idle-few-peers   8,192 kept-alive connections from 127.0.0.2 to 127.0.0.10, quiet after one
//   tricklers        1,024 connections from 127.0.0.1 trickling their headers, reconnecting
//                    whenever the server drops them
//   slow-uploads     600 uploads of 2 MB at 8 KB/s each (above the 4 KB/s floor)
// Probes, from 127.0.0.1 on fresh connections: GET /health, and a 2 KB POST.
// Needs about 20,000 file descriptors (the clients run in this process).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/test_support.h"

using namespace zo::http;
using testing::RawSocket;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<Router> make_router() {
  auto r = std::make_shared<Router>();
  r->get("/health", [](Request&) { return Response::json(200, "{\"status\":\"ok\"}"); });
  r->post("/v1/tokenize", [](Request& req) {
    req.body_limit = 2 << 20;
    auto body = req.body();
    if (!body.ok()) return Response::text(body.error().status, body.error().cause);
    return Response::json(200, "{\"bytes\":" + std::to_string(body->size()) + "}");
  });
  return r;
}

// One probe on a fresh connection: milliseconds to a complete 200 answer, or -1.
double probe(uint16_t port, const std::string& wire) {
  const auto start = Clock::now();
  RawSocket s(port);
  if (!s.connected() || !s.send(wire)) return -1;
  std::string got = s.read_to_close(std::chrono::seconds(5));
  if (!got.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Probes the server for `seconds` while `load` (if any) runs every `every` on its own thread.
void report_probes(const char* scenario, uint16_t port, int seconds, const std::function<void()>& load = {},
                   std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string post =
      "POST /v1/tokenize HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2048\r\n\r\n" +
      std::string(2048, 'a');
  std::atomic<bool> stop{false};
  std::thread loader;
  if (load) {
    loader = std::thread([&] {
      auto next = Clock::now();
      while (!stop.load()) {
        load();
        next += every;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<double> times[2];
  int failed[2] = {0, 0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    for (int k = 0; k < 2; ++k) {
      double ms = probe(port, k == 0 ? health : post);
      if (ms < 0) {
        ++failed[k];
      } else {
        times[k].push_back(ms);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  if (loader.joinable()) loader.join();
  for (int k = 0; k < 2; ++k) {
    auto& t = times[k];
    std::sort(t.begin(), t.end());
    std::printf("%-16s %-6s probes %3zu failed %2d  median %7.1f ms  max %7.1f ms\n", scenario,
                k == 0 ? "health" : "post", t.size(), failed[k], t.empty() ? 0.0 : t[t.size() / 2],
                t.empty() ? 0.0 : t.back());
  }
  std::fflush(stdout);
}

std::vector<std::unique_ptr<RawSocket>> open_idle(uint16_t port, const char* ip, int n, bool with_request) {
  std::vector<std::unique_ptr<RawSocket>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<RawSocket>(port, ip);
    if (with_request) {
      s->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      s->read_until([](const std::string& g) { return g.find("\"ok\"}") != std::string::npos; });
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 120) : 10;
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  ServerOptions options;
  options.handler_threads = 512;
  options.inline_paths = {"/health"};
  auto started = Server::start(options, make_router());
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& server = **started;
  const uint16_t port = server.port();
  auto settle = [&] {
    for (int i = 0; i < 200 && server.connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  {
    auto held = open_idle(port, "127.0.0.1", 1024, true);
    report_probes("idle-same-peer", port, seconds);
  }
  settle();
  {
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int p = 2; p <= 10; ++p) {
      const std::string ip = "127.0.0." + std::to_string(p);
      auto some = open_idle(port, ip.c_str(), p == 10 ? 8192 - 8 * 911 : 911, true);
      for (auto& s : some) held.push_back(std::move(s));
    }
    report_probes("idle-few-peers", port, seconds);
  }
  settle();
  {
    std::vector<std::unique_ptr<RawSocket>> tricklers(1024);
    auto tick = [&] {
      for (auto& s : tricklers) {
        if (!s || s->closed_by_peer() || !s->send("X")) {
          s = std::make_unique<RawSocket>(port);
          s->send("GET /health HTTP/1.1\r\nX-Slow: ");
        }
        s->read_until([](const std::string& g) { return !g.empty(); }, std::chrono::milliseconds(1));
      }
    };
    report_probes("tricklers", port, seconds, tick, std::chrono::milliseconds(500));
  }
  settle();
  {
    std::vector<std::unique_ptr<RawSocket>> uploads;
    for (int i = 0; i < 600; ++i) {
      uploads.push_back(std::make_unique<RawSocket>(port));
      uploads.back()->send("POST /v1/tokenize HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
    }
    // 8 KB/s each.
    auto tick = [&] {
      for (auto& s : uploads) s->send(std::string(1600, 'u'));
    };
    report_probes("slow-uploads", port, seconds, tick);
  }
  server.shutdown(std::chrono::milliseconds(0));
  return 0;
}
