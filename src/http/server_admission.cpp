// Admission of the HTTP server's connections and of its wire-body dispatches: the phase each
// connection is in, the slot taken from an idle connection at a limit (per peer, the reserve of
// large peers, the whole server), sockets held for the grace of a header, and the places of
// dispatches whose body is still on the wire.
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

namespace transport {

Response Shared::refusal(int status, std::string_view reason) const {
  if (options.error_response) return options.error_response(status, reason);
  return Response::empty(status);
}

void Shared::set_phase(Connection* c, Phase phase) {
  base::MutexLock lock(mu);
  auto it = connections.find(c);
  if (it == connections.end() || it->second.phase == phase) return;
  it->second.phase = phase;
  it->second.since = Clock::now();
  // A client waiting for a full server may now take this connection's place.
  if (phase == Phase::kWaiting && accept_paused && !stopping) {
    accept_paused = false;
    resume_accept();
  }
}

// The connection to close to make room: one with no request in hand (waiting ones first,
// then those in their header for a while, the longest in that phase first), of `ip` only
// when given. Its slot is released at once. Null when there is none; `soon` is then set when
// one will be after its grace.
std::shared_ptr<Connection> Shared::take_slot_from(const std::string* ip, bool* soon) {
  // A connection just accepted has had no time to send its request.
  const Clock::time_point header_since =
      Clock::now() - std::min<std::chrono::milliseconds>(kHeaderGrace, options.header_timeout);
  ConnectionEntry* best = nullptr;
  for (auto& [ptr, entry] : connections) {
    // An expired entry is a connection being destroyed (its destructor waits for this lock).
    if (entry.evicted || entry.phase == Phase::kBusy || entry.connection.expired() ||
        (ip != nullptr && entry.ip != *ip)) {
      continue;
    }
    if (entry.phase == Phase::kHeader && entry.since > header_since) {
      *soon = true;  // it may give way once its grace is over
      continue;
    }
    if (best == nullptr || std::pair(entry.phase, entry.since) < std::pair(best->phase, best->since)) best = &entry;
  }
  if (best == nullptr) return nullptr;
  // Only the chosen one is locked: a reference dropped under this lock could be the last one,
  // and the destructor would wait for the lock forever.
  std::shared_ptr<Connection> victim = best->connection.lock();
  if (!victim) return nullptr;  // gone meanwhile: its slot comes free on its own
  best->evicted = true;
  release_slot(best->ip);
  return victim;
}

void Shared::release_slot(const std::string& ip) {
  if (auto it = per_peer.find(ip); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  --admitted;
}

// Takes a place for a wire-body dispatch, or queues `resume` (which takes the place it is
// handed later, returning false when its connection is gone).
bool Shared::take_body_place(std::function<bool()> resume) {
  base::MutexLock lock(mu);
  if (body_places > 0) {
    --body_places;
    return true;
  }
  body_waiters.push_back(std::move(resume));
  return false;
}

void Shared::return_body_place() {
  while (true) {
    std::function<bool()> next;
    {
      base::MutexLock lock(mu);
      if (body_waiters.empty()) {
        ++body_places;
        return;
      }
      next = std::move(body_waiters.front());
      body_waiters.pop_front();
    }
    if (next()) return;  // handed over
  }
}

}  // namespace transport

// Gives the new connection a slot (taking one from a connection with no request in hand when
// a limit is reached), or closes it, or keeps it waiting with the listener until a connection
// closes.
void Server::Impl::admit(tcp::socket socket, bool from_listener) {
  std::shared_ptr<Connection> conn, victim;
  std::optional<PeerAddress> peer = peer_of(socket);
  if (peer) {
    base::MutexLock lock(shared->mu);
    if (shared->stopping) return;
    const ServerOptions& o = shared->options;
    const size_t open = shared->per_peer.count(peer->ip) ? shared->per_peer[peer->ip] : 0;
    const size_t reserve_from = o.max_connections - o.max_connections / 8;
    const bool small_peer = open < std::max<size_t>(1, o.max_connections_per_peer / 8);
    bool fits = true, soon = false;
    if (open >= o.max_connections_per_peer || (!small_peer && shared->admitted >= reserve_from)) {
      // At the peer's limit (or a large peer in the reserve): only its own connections give
      // way. One of them still in its grace may give way soon: hold the socket until then
      // (once, and only a few at a time), while the listener goes on.
      victim = shared->take_slot_from(&peer->ip, &soon);
      fits = victim != nullptr;
      if (!fits && soon && from_listener && held.size() < kHeldSockets) {
        held.push_back(std::move(socket));
        if (held.size() == 1) retry_held();
      }
    } else if (shared->admitted >= o.max_connections) {
      victim = shared->take_slot_from(nullptr, &soon);
      if (!victim && from_listener) {
        // Full of requests in progress: wait (and the listener with it) for one to end or go
        // idle, as new clients wait in the backlog, or for the grace of one in its header.
        shared->accept_paused = true;
        pending = std::move(socket);
        if (soon) retry_pending();
        return;
      }
      fits = victim != nullptr;
    }
    if (fits) {
      ++shared->per_peer[peer->ip];
      ++shared->admitted;
      conn = std::make_shared<Connection>(std::move(socket), shared, std::move(*peer));
      shared->connections.emplace(conn.get(), ConnectionEntry{conn, conn->peer_ip(), Phase::kHeader, Clock::now()});
    }
  }
  if (victim) victim->force_close();
  if (conn) conn->start();  // else the socket closes as it goes out of scope
  if (from_listener) accept();
}

void Server::Impl::retry_held() {
  held_retry.expires_after(transport::kHeaderGrace);
  held_retry.async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::vector<tcp::socket> again;
    {
      base::MutexLock lock(shared->mu);
      again.swap(held);
    }
    for (auto& socket : again) admit(std::move(socket), /*from_listener=*/false);
  });
}

}  // namespace zo::http
