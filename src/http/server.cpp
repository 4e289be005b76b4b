// The HTTP server's listener: binding, the accept loop (with its back-off and its wait while the
// server is full), the I/O threads and the handler pool, the open-file limit behind the
// connection caps, and shutdown in its phases.
#include "http/server.h"

#include "http/server_transport.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/blocking_pool.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace zo::http {

// Tries the waiting socket again after the header grace, unless a closing or idling
// connection has resumed the listener first.
void Server::Impl::retry_pending() {
  // Setting a new expiry cancels a wait already pending on this timer, and that wait then ends
  // with an error and does nothing.
  pending_retry.expires_after(transport::kHeaderGrace);
  pending_retry.async_wait([this](beast::error_code ec) {
    if (ec) return;
    {
      base::MutexLock lock(shared->mu);
      // A cleared accept_paused means accepting was already resumed, and calling accept() again
      // would start a second accept chain. The lock ends with this block because accept() takes
      // the same mutex.
      if (!shared->accept_paused || shared->stopping) return;
      shared->accept_paused = false;
    }
    accept();
  });
}

// Does one step of the accept loop: a socket set aside in pending goes first, otherwise one
// asynchronous accept is started. After a success control passes to admit(), and no further accept
// is started here.
void Server::Impl::accept() {
  {
    base::MutexLock lock(shared->mu);
    if (shared->stopping) return;
  }
  if (pending) {
    tcp::socket socket = std::move(*pending);
    // Emptied before admit() runs, so that admit() finds the place free.
    pending.reset();
    return admit(std::move(socket));
  }
  // Each accepted socket gets its own strand, so its completion handlers do not overlap although
  // several threads run the same io_context.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    // A cancelled accept or a closed acceptor ends the loop with no retry.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors: make room as at a cap, closing a connection with no request in
      // hand, and try again at once; other failures back off briefly instead of spinning.
      auto retry_after = std::chrono::milliseconds(50);
      // no_descriptors is EMFILE, the limit of this process; ENFILE is the system-wide limit and
      // is compared by its raw value.
      if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
        std::shared_ptr<Connection> victim;
        {
          base::MutexLock lock(shared->mu);
          bool soon = false;
          if (!shared->stopping) victim = shared->take_slot_from(nullptr, &soon);
        }
        // The victim is closed after the mutex is released, kept alive by the shared pointer. Its
        // descriptor is about to come free, so the wait drops from 50 ms to 1 ms.
        if (victim) {
          victim->force_close();
          retry_after = std::chrono::milliseconds(1);
        }
      }
      accept_retry.expires_after(retry_after);
      accept_retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
  });
}

// The remote address in standard text form (an IPv4-mapped IPv6 address as IPv4); none when
// the peer has already gone.
std::optional<PeerAddress> Server::Impl::peer_of(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    // Unmapping gives a client the same text whether it came through an IPv4 or a dual-stack IPv6
    // listener.
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return PeerAddress{addr.to_string(), ep.port()};
}

// Takes a snapshot of strong references under the lock, so callers can act on each connection
// without holding the mutex. Entries whose connection is already gone are skipped.
std::vector<std::shared_ptr<Connection>> Server::Impl::live_connections() {
  std::vector<std::shared_ptr<Connection>> out;
  base::MutexLock lock(shared->mu);
  for (auto& [ptr, entry] : shared->connections) {
    if (auto c = entry.connection.lock()) out.push_back(std::move(c));
  }
  return out;
}

// With a limit of 1024 and a share of 1, the reserve is 256 and the room 768, so configured caps
// of 8192 and 1024 both become 768.
ConnectionCaps connection_caps_for_limit(size_t max_connections, size_t max_connections_per_peer,
                                         uint64_t open_file_limit, double descriptor_share) {
  const uint64_t reserve = std::max<uint64_t>(128, open_file_limit / 4);
  const double share = std::clamp(descriptor_share, 0.0, 1.0);
  // Comparing first keeps the unsigned subtraction from wrapping: a limit of 100 is below the
  // reserve of 128 and gives a room of 1. The reserved quarter also keeps the cast back from
  // double in range when the limit is the largest uint64_t.
  const uint64_t room =
      open_file_limit > reserve ? static_cast<uint64_t>(static_cast<double>(open_file_limit - reserve) * share) : 1;
  ConnectionCaps caps;
  // A share of 0 gives a room of 0, which the outer max lifts to 1.
  caps.max_connections = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(max_connections, room)));
  caps.max_connections_per_peer = std::max<size_t>(1, std::min(max_connections_per_peer, caps.max_connections));
  return caps;
}

std::optional<uint64_t> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, limit keeps its old value and the old soft limit is reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(limit.rlim_cur);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a thread that is still joinable would terminate the process, so the threads must be
// joined here if no earlier shutdown did it.
Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

// Binds first, then fills the shared state, and starts the I/O threads last, so no completion
// handler runs before the options, router and pool are in place. A bind failure returns before any
// thread exists.
base::Result<std::unique_ptr<Server>> Server::start(ServerOptions options, std::shared_ptr<const Router> router) {
  auto impl = std::make_unique<Impl>();
  std::string where = options.host + ":" + std::to_string(options.port);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(options.host, std::to_string(options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::err("failed to bind " + where + ": " + ec.message());
  // Stays the error when the name resolved to no address at all.
  std::string last_error = "could not resolve to any address";
  bool bound = false;
  for (const auto& entry : results) {
    beast::error_code e;
    tcp::acceptor& a = impl->acceptor;
    // Each step runs only if the one before succeeded. On failure the acceptor is closed so that
    // it can be opened again for the next address, which may use another protocol.
    a.open(entry.endpoint().protocol(), e);
    if (!e) a.set_option(net::socket_base::reuse_address(true), e);
    if (!e) a.bind(entry.endpoint(), e);
    if (!e) a.listen(net::socket_base::max_listen_connections, e);
    if (!e) {
      bound = true;
      impl->local = a.local_endpoint(e);
      break;
    }
    last_error = e.message();
    beast::error_code ignored;
    a.close(ignored);
  }
  if (!bound) return base::err("failed to bind " + where + ": " + last_error);

  // Must come before the options are copied into the shared state. If the limit cannot be read,
  // the configured caps stand.
  if (std::optional<uint64_t> files = raise_open_file_limit()) {
    const ConnectionCaps caps = connection_caps_for_limit(options.max_connections, options.max_connections_per_peer,
                                                          *files, options.descriptor_share);
    options.max_connections = caps.max_connections;
    options.max_connections_per_peer = caps.max_connections_per_peer;
  }
  impl->shared->options = options;
  impl->shared->router = std::move(router);
  {
    base::MutexLock lock(impl->shared->mu);
    // By default 8 handler threads give 2 places; 3 threads give 3 / 4 = 0, raised to 1.
    impl->shared->body_places = options.body_reading_handlers > 0
                                    ? options.body_reading_handlers
                                    : static_cast<size_t>(std::max(1, options.handler_threads / 4));
  }
  impl->pool = std::make_unique<base::BlockingPool>(static_cast<size_t>(std::max(1, options.handler_threads)),
                                                    options.thread_name + "-h");
  {
    base::MutexLock lock(impl->shared->pool_mu);  // no handler runs yet; taken for the lock analysis
    impl->shared->pool = impl->pool.get();
  }
  // Without this guard run() would return as soon as no work is pending, for instance before
  // serve() is called.
  impl->work.emplace(net::make_work_guard(impl->ioc));
  // Posting makes accept() run later on an I/O thread, never inside the caller, where an already
  // held shared->mu would deadlock. The raw pointer stays valid when the unique_ptr moves into the
  // Server.
  impl->shared->resume_accept = [raw = impl.get()] { net::post(raw->ioc, [raw] { raw->accept(); }); };
  if (options.serve_at_start) {
    impl->serving.store(true);
    impl->accept();
  }
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    impl->io_threads.emplace_back([ioc = &impl->ioc, name = options.thread_name + "-io" + std::to_string(i)] {
      base::set_current_thread_name(name);
      // Every step of a connection handles its own failures; this is the last guard, so that
      // anything a completion handler still throws ends that step, not the process.
      while (true) {
        try {
          // After an exception run() may be called again without a restart; a normal return ends
          // the thread.
          ioc->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: I/O step failed: %s\n", e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->local.port(); }

void Server::serve() {
  // The exchange lets only the first call through, and start() has already set the flag when it
  // serves at once.
  if (!impl_ || impl_->serving.exchange(true)) return;
  net::post(impl_->ioc, [raw = impl_.get()] { raw->accept(); });
}

std::string Server::local_address() const {
  auto addr = impl_->local.address();
  std::string ip = addr.to_string();
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(impl_->local.port());
}

size_t Server::connection_count() const {
  base::MutexLock lock(impl_->shared->mu);
  return impl_->shared->connections.size();
}

// Joins the handler and I/O threads, so it must not be called from one of them.
void Server::shutdown(std::chrono::milliseconds grace, const std::function<void()>& at_grace_end) {
  if (!impl_ || impl_->shut_down) return;
  impl_->shut_down = true;
  auto& shared = *impl_->shared;
  {
    base::MutexLock lock(shared.mu);
    // Set before the acceptor is closed, so that an accept() already on its way returns early.
    shared.stopping = true;
  }
  std::promise<void> closed;
  // The lambda refers to locals of this call, which is valid only because the wait below blocks
  // until it has set the promise.
  net::post(impl_->ioc, [&] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->accept_retry.cancel();
    impl_->pending_retry.cancel();
    impl_->held_retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  for (auto& c : impl_->live_connections()) c->stop_gracefully();
  const auto wait_drained = [&shared](std::chrono::milliseconds limit) {
    base::MutexLock lock(shared.mu);
    return lock.wait_for(shared.drained, limit, [&]() ZO_REQUIRES(shared.mu) { return shared.connections.empty(); });
  };
  // The callback is skipped when all connections end within the grace.
  if (!wait_drained(grace) && at_grace_end) {
    at_grace_end();
    (void)wait_drained(kFinalWriteWindow);
  }
  // The list is taken afresh, since connections may have ended during the waits.
  for (auto& c : impl_->live_connections()) c->force_close();
  // Handlers still running hold their connection; they finish, post into the still-running
  // I/O threads, and release it.
  {
    base::MutexLock lock(shared.pool_mu);
    // Cleared under its lock before the pool is destroyed, so code that reads the pointer under
    // pool_mu finds null instead of a dead pool. The join happens after the lock is released, so a
    // handler needing pool_mu cannot block it.
    shared.pool = nullptr;
  }
  impl_->pool.reset();  // runs what is queued, joins
  {
    base::MutexLock lock(shared.mu);
    // The I/O threads must still be running here to carry out the work handlers posted; the wait
    // is bounded at 5 seconds.
    lock.wait_for(shared.drained, std::chrono::seconds(5),
                  [&]() ZO_REQUIRES(shared.mu) { return shared.connections.empty(); });
  }
  impl_->work.reset();
  // Makes run() return even if handlers are still pending, so the joins can finish.
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
}

void wait_for_termination_signal(const std::function<void()>& on_ready) {
  net::io_context ioc;
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // One wait is started, so run() returns after the first signal. Building the signal set already
  // installed the handlers, so a signal arriving during on_ready is queued until run() delivers
  // it.
  signals.async_wait([](beast::error_code, int) {});
  if (on_ready) on_ready();
  ioc.run();
}

}  // namespace zo::http
