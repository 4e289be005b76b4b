// Load benchmark of the HTTP transport: N concurrent keep-alive clients hammer a trivial route
// on 127.0.0.1 for a bounded time; prints requests per second, errors and thread counts.
//
//   zo_http_load_bench [clients=200] [seconds=10] [io_threads=2] [handler_threads=4]
//
// The clients run in this process on their own two I/O threads (Beast, asynchronous), so the
// thread count measured around the load shows whether the server grows threads with load.

#include <dirent.h>

#include <utility>  // before Asio: its coroutine header uses std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "http/server.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace zo::http;

namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

struct Totals {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> stop{false};
};

// One keep-alive client: write, read, repeat until told to stop.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  LoadClient(net::io_context& ioc, tcp::endpoint ep, Totals* totals)
      : stream_(net::make_strand(ioc)), ep_(ep), totals_(totals) {
    req_.version(11);
    req_.method(bhttp::verb::get);
    req_.target("/ping");
    req_.set(bhttp::field::host, "127.0.0.1");
    req_.keep_alive(true);
  }

  void start() {
    stream_.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->round();
    });
  }

 private:
  void round() {
    if (totals_->stop.load(std::memory_order_relaxed)) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    bhttp::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail();
      self->res_ = {};
      bhttp::async_read(self->stream_, self->buf_, self->res_, [self](beast::error_code e, size_t) {
        if (e || self->res_.result_int() != 200 || self->res_.body() != "pong") return self->fail();
        self->totals_->ok.fetch_add(1, std::memory_order_relaxed);
        self->round();
      });
    });
  }

  void fail() {
    if (!totals_->stop.load()) totals_->errors.fetch_add(1);
  }

  beast::tcp_stream stream_;
  tcp::endpoint ep_;
  Totals* totals_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::empty_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  ServerOptions options;
  options.io_threads = argc > 3 ? std::atoi(argv[3]) : 2;
  options.handler_threads = argc > 4 ? std::atoi(argv[4]) : 4;
  if (clients < 1 || seconds < 1 || seconds > 120) {
    std::fprintf(stderr, "usage: zo_http_load_bench [clients] [seconds<=120] [io_threads] [handler_threads]\n");
    return 2;
  }

  int threads_before = thread_count();
  auto router = std::make_shared<Router>();
  router->get("/ping", [](Request&) { return Response::text(200, "pong"); });
  auto started = Server::start(options, router);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto server = std::move(started).value();
  int threads_server = thread_count();

  net::io_context ioc;
  Totals totals;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), server->port());
  for (int i = 0; i < clients; ++i) std::make_shared<LoadClient>(ioc, ep, &totals)->start();
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { ioc.run(); });
  int threads_loaded = thread_count();

  auto t0 = std::chrono::steady_clock::now();
  int peak = threads_loaded;
  size_t peak_connections = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, thread_count());
    peak_connections = std::max(peak_connections, server->connection_count());
  }
  totals.stop = true;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : client_threads) t.join();
  server->shutdown(std::chrono::seconds(2));

  uint64_t ok = totals.ok.load();
  std::printf("clients %d, duration %.1f s, io threads %d, handler threads %d\n", clients, elapsed, options.io_threads,
              options.handler_threads);
  std::printf("requests %llu, requests/s %.0f, errors %llu, peak server connections %zu\n",
              static_cast<unsigned long long>(ok), ok / elapsed, static_cast<unsigned long long>(totals.errors.load()),
              peak_connections);
  std::printf("threads: before server %d, with server %d, with clients %d, peak under load %d\n", threads_before,
              threads_server, threads_loaded, peak);
  // Handler threads start on demand up to their maximum; beyond that nothing may appear.
  int bound = threads_before + options.io_threads + options.handler_threads + 2;
  bool grew = peak > bound;
  std::printf("thread bound (main + io + handlers + 2 client threads) %d: %s\n", bound, grew ? "exceeded" : "kept");
  return (totals.errors.load() == 0 && !grew && ok > 0) ? 0 : 1;
}
