#include "server/grpc/connection_gate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/memory_release.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace zo::server::grpc {
namespace {

using GateClock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "zo_engine_server::grpc";
constexpr std::string_view kClientPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kFrameHeaderBytes = 9;
constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameRstStream = 0x3;
constexpr uint8_t kFrameGoaway = 0x7;
constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint32_t kNoError = 0x0;
constexpr uint32_t kEnhanceYourCalm = 0xb;
// The debug texts of the GOAWAY frames the gate sends.
constexpr std::string_view kTooManyResets = "too_many_resets";
constexpr std::string_view kTooManyUnfinishedStreams = "too_many_unfinished_streams";
constexpr std::string_view kMakingRoom = "connection_limit";
constexpr std::string_view kIdle = "max_idle";
// An admitted connection's descriptors: the client's socket and both ends of its socket pair.
constexpr uint64_t kDescriptorsPerConnection = 3;
// How long after the gate last ran out of descriptors they still count as short.
constexpr std::chrono::seconds kShortAfterExhaustion{60};
// Streams of closed connections after which the allocator's free pages go back to the system,
// and how long after the close: the gRPC server frees a transport's calls on its own threads
// once it sees its end of the socket pair close.
constexpr size_t kReleaseAfterStreams = 256;
constexpr std::chrono::milliseconds kReleaseDelay{1'000};
constexpr std::chrono::seconds kLogInterval{10};
constexpr int kAcceptsPerWakeup = 64;
constexpr size_t kNoBoundary = SIZE_MAX;

// An epoll token is (index << 2) | kind; the index of a relay's two kinds is its id.
enum TokenKind : uint64_t { kWake = 0, kListener = 1, kClient = 2, kServer = 3 };
uint64_t token(uint64_t index, TokenKind kind) { return (index << 2) | kind; }

}  // namespace

// Types of the gate's loop state, named so that Impl can hold them.
namespace gate_internal {

struct FrameHeader {
  uint32_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
};

// Follows the frame boundaries of one direction of an HTTP/2 connection, after the preface.
class FrameCursor {
 public:
  // Consumes `n` bytes, calling `on_header` with each frame header completed in them. Returns
  // the count of leading bytes that end with the last frame ending inside them, or kNoBoundary
  // when no frame ends inside them.
  template <class OnHeader>
  size_t feed(const char* bytes, size_t n, OnHeader&& on_header) {
    size_t last = kNoBoundary;
    size_t i = 0;
    while (i < n) {
      if (header_have_ < kFrameHeaderBytes) {
        const size_t take = std::min(kFrameHeaderBytes - header_have_, n - i);
        std::memcpy(header_.data() + header_have_, bytes + i, take);
        header_have_ += take;
        i += take;
        if (header_have_ < kFrameHeaderBytes) break;
        const FrameHeader h = decode();
        payload_left_ = h.length;
        on_header(h);
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, n - i));
      payload_left_ -= take;
      i += take;
      if (payload_left_ == 0) {
        header_have_ = 0;
        last = i;
      }
    }
    return last;
  }

 private:
  FrameHeader decode() const {
    const auto b = [this](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(header_[k])); };
    FrameHeader h;
    h.length = (b(0) << 16) | (b(1) << 8) | b(2);
    h.type = static_cast<uint8_t>(b(3));
    h.flags = static_cast<uint8_t>(b(4));
    h.stream = ((b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffffu;
    return h;
  }

  std::array<char, kFrameHeaderBytes> header_{};
  size_t header_have_ = 0;
  uint64_t payload_left_ = 0;
};

// Bytes on their way from one socket to another: [begin, end) of `bytes` are still to be sent.
struct Buffer {
  std::vector<char> bytes;
  size_t begin = 0;
  size_t end = 0;

  bool empty() const { return begin == end; }
  bool full() const { return end - begin == kBufferBytes; }
  // Room at the end, after moving pending bytes to the front when they sit at the end. Returns
  // how far they moved.
  size_t make_room() {
    if (bytes.empty()) bytes.resize(kBufferBytes);
    if (end < bytes.size() || begin == 0) return 0;
    const size_t moved = begin;
    std::memmove(bytes.data(), bytes.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    return moved;
  }
  void consumed(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
};

enum class Phase { kPreface, kOpen, kClosing };

struct Relay {
  uint64_t id = 0;
  std::string peer;  // the client's address, without its port
  int client = -1;   // the TCP connection
  int server = -1;   // our end of the socket pair to the gRPC server; -1 before and after
  Phase phase = Phase::kPreface;
  GateClock::time_point deadline;  // of the preface, or of the linger when closing
  std::array<char, 24> preface{};
  size_t preface_have = 0;
  Buffer up;    // client to server
  Buffer down;  // server to client
  FrameCursor up_frames;
  FrameCursor down_frames;
  // Offset in `down` where the server's frame not yet complete starts (its end when none is
  // incomplete); kNoBoundary once part of that frame went out.
  size_t down_boundary = 0;
  double reset_tokens = 0;
  GateClock::time_point refilled;
  uint32_t last_stream = 0;  // the highest stream the client opened
  // The streams the client opened that neither side has reset nor the server finished, each
  // with whether the client has yet to end its request.
  std::unordered_map<uint32_t, bool> streams;
  size_t unfinished = 0;  // streams whose request is not ended
  // Admitted and holding no stream: its key in the gate's idle order (0 otherwise) and since
  // when.
  uint64_t idle_key = 0;
  GateClock::time_point idle_since;
  bool client_write_shut = false;
  uint32_t client_watch = 0;  // the events registered for each descriptor; 0 when unregistered
  uint32_t server_watch = 0;
};

// Lets one log line of a kind through per kLogInterval and counts the ones held back.
struct LogThrottle {
  GateClock::time_point next{};
  size_t held_back = 0;

  // True when a line may be written now; `held_back` then says how many were not since the
  // last one, and is reset by the caller.
  bool pass(GateClock::time_point now) {
    if (now < next) {
      ++held_back;
      return false;
    }
    next = now + kLogInterval;
    return true;
  }
  size_t take_held_back() { return std::exchange(held_back, 0); }
};

}  // namespace gate_internal

namespace {

bool descriptors_exhausted(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

std::string peer_text(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown";
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown";
  }
  return std::string(host) + ":" + port;
}

std::string peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  char host[NI_MAXHOST];
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
    return "unknown";
  }
  return host;
}

// `options` with the caps of admitted connections lowered to what the open-file limit in force
// leaves: a quarter of the descriptors (at least 128) stays with the rest of the process, and
// each admitted connection takes three of the others. Each cap stays at least 1.
ConnectionGateOptions caps_for_open_file_limit(ConnectionGateOptions options) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return options;
  const uint64_t files = limit.rlim_cur;
  const uint64_t reserve = std::max<uint64_t>(128, files / 4);
  const double share = std::clamp(options.descriptor_share, 0.0, 1.0);
  const uint64_t room =
      files > reserve ? static_cast<uint64_t>(static_cast<double>(files - reserve) * share) / kDescriptorsPerConnection
                      : 1;
  options.max_connections =
      static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(options.max_connections, room)));
  options.max_connections_per_peer =
      std::max<size_t>(1, std::min(options.max_connections_per_peer, options.max_connections));
  return options;
}

}  // namespace

struct ConnectionGate::Impl {
  using Buffer = gate_internal::Buffer;
  using FrameHeader = gate_internal::FrameHeader;
  using Phase = gate_internal::Phase;
  using Relay = gate_internal::Relay;
  using LogThrottle = gate_internal::LogThrottle;

  ConnectionGateOptions configured;
  ConnectionGateOptions options;  // `configured` under the open-file limit
  std::vector<int> listeners;
  int port = 0;
  int epoll = -1;
  int wake = -1;
  std::thread thread;
  Handover handover;

  base::Mutex mu;
  bool admitting ZO_GUARDED_BY(mu) = true;
  bool stopped ZO_GUARDED_BY(mu) = false;
  std::atomic<bool> quit{false};

  // Owned by the loop thread.
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays;
  std::deque<uint64_t> waiting;  // relays in their preface, in accept order (so deadline order)
  std::deque<uint64_t> closing;  // closing relays, in deadline order
  std::optional<GateClock::time_point> accept_resume;
  bool listeners_closed = false;
  bool exhaustion_logged = false;
  // Admitted connections, in all and per peer address.
  size_t admitted = 0;
  std::unordered_map<std::string, size_t> admitted_by_peer;
  // Admitted connections holding no stream, the one idle longest first: idle key to relay id.
  std::map<uint64_t, uint64_t> idle;
  uint64_t next_idle_key = 1;
  size_t unfinished = 0;                              // unfinished streams of all admitted connections
  std::optional<GateClock::time_point> exhausted_at;  // when descriptors last ran out
  size_t dropped_streams = 0;                         // streams of connections closed since the last release
  std::optional<GateClock::time_point> release_at;
  LogThrottle made_room_log;
  LogThrottle refused_log;
  LogThrottle idle_log;
  LogThrottle streams_log;

  ~Impl() {
    for (auto& [id, r] : relays) {
      if (r->client >= 0) ::close(r->client);
      if (r->server >= 0) ::close(r->server);
    }
    for (int fd : listeners) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void run() {
    base::set_current_thread_name("zo-grpc-gate");
    std::array<epoll_event, 256> events{};
    while (!quit.load()) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), next_timeout_ms());
      if (n < 0 && errno != EINTR) {
        ZO_ERROR(kLogTarget, "gRPC connection gate stopped: epoll_wait failed error={}", base::last_os_error_text());
        break;
      }
      for (int i = 0; i < n; ++i) dispatch(events[static_cast<size_t>(i)]);
      check_admitting();
      expire(GateClock::now());
    }
    while (!relays.empty()) close_now(*relays.begin()->second);
  }

  void dispatch(const epoll_event& ev) {
    const uint64_t index = ev.data.u64 >> 2;
    switch (static_cast<TokenKind>(ev.data.u64 & 3)) {
      case kWake: {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wake, &count, sizeof(count));
        return;
      }
      case kListener:
        if (index < listeners.size()) accept_from(listeners[index]);
        return;
      case kClient:
      case kServer: break;
    }
    auto it = relays.find(index);
    if (it == relays.end()) return;
    Relay& r = *it->second;
    const bool client_side = (ev.data.u64 & 3) == kClient;
    if (!client_side && r.server < 0) return;  // an event of a socket pair closed earlier in this batch
    const uint32_t watch = client_side ? r.client_watch : r.server_watch;
    const bool failed = (ev.events & (EPOLLHUP | EPOLLERR)) != 0;
    const bool readable = (ev.events & EPOLLIN) != 0 || (failed && (watch & EPOLLIN) != 0);
    const bool writable = (ev.events & EPOLLOUT) != 0 || (failed && (watch & EPOLLOUT) != 0);
    bool alive = true;
    if (client_side) {
      if (readable) alive = client_readable(r);
      if (alive && writable) alive = flush_down(r);
    } else {
      if (readable) alive = server_readable(r);
      if (alive && writable) alive = flush_up(r);
    }
    if (alive) watch_relay(r);
  }

  // --- listener ---

  void accept_from(int listener) {
    for (int k = 0; k < kAcceptsPerWakeup; ++k) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        exhaustion_logged = false;
        add_relay(fd);
        continue;
      }
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (descriptors_exhausted(e) && make_room(0)) continue;
      if (!exhaustion_logged) {
        ZO_WARN(kLogTarget, "gRPC accept failed; retrying in {} ms error={}", options.accept_retry.count(),
                base::os_error_text(e));
        exhaustion_logged = true;
      }
      pause_listeners();
      return;
    }
  }

  void pause_listeners() {
    for (size_t i = 0; i < listeners.size(); ++i) {
      epoll_event ev{};
      ev.data.u64 = token(i, kListener);
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, listeners[i], &ev);
    }
    accept_resume = GateClock::now() + options.accept_retry;
  }

  void resume_listeners() {
    accept_resume.reset();
    for (size_t i = 0; i < listeners.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = token(i, kListener);
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, listeners[i], &ev);
    }
  }

  void check_admitting() {
    if (listeners_closed) return;
    {
      base::MutexLock lock(mu);
      if (admitting) return;
    }
    for (int fd : listeners) ::close(fd);  // closing removes them from the epoll set
    listeners.clear();
    listeners_closed = true;
    accept_resume.reset();
  }

  // Makes room when descriptors run out. The limit may have been lowered since the caps were
  // set: they are set again, and idle admitted connections past them give way. Else the
  // connection that has waited longest for its preface gives way (other than relay `except`),
  // else the admitted one that has held no call longest. False when none gave way.
  bool make_room(uint64_t except) {
    const GateClock::time_point now = GateClock::now();
    exhausted_at = now;
    options = caps_for_open_file_limit(configured);
    bool made = false;
    while (admitted > options.max_connections && give_way(nullptr, now)) made = true;
    if (made) return true;
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto found = relays.find(*it);
      if (found == relays.end() || found->second->phase != Phase::kPreface) {
        it = waiting.erase(it);
        continue;
      }
      if (found->first == except) {
        ++it;
        continue;
      }
      waiting.erase(it);
      if (made_room_log.pass(now)) {
        ZO_WARN(kLogTarget,
                "gRPC connection closed for lack of descriptors: it had not sent its preface peer={} held_back={}",
                found->second->peer, made_room_log.take_held_back());
      }
      close_now(*found->second);
      return true;
    }
    return give_way(nullptr, now);
  }

  // Closes the admitted connection that has held no call longest (of `peer` when given), after
  // a GOAWAY. One whose client has sent bytes the gate has not read yet is passed over: they
  // may open its first call. False when there is none.
  bool give_way(const std::string* peer, GateClock::time_point now) {
    for (const auto& [key, id] : idle) {
      Relay& r = *relays.at(id);
      if (peer != nullptr && r.peer != *peer) continue;
      int unread = 0;
      if (::ioctl(r.client, FIONREAD, &unread) == 0 && unread > 0) continue;
      if (made_room_log.pass(now)) {
        ZO_WARN(kLogTarget, "gRPC connection closed for lack of descriptors: it held no call peer={} held_back={}",
                r.peer, made_room_log.take_held_back());
      }
      close_after_goaway(r, Goaway{kNoError, kMakingRoom});
      return true;
    }
    return false;
  }

  void add_relay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto r = std::make_unique<Relay>();
    r->id = next_id++;
    r->peer = peer_address(fd);
    r->client = fd;
    r->deadline = GateClock::now() + options.preface_timeout;
    Relay& ref = *r;
    relays.emplace(ref.id, std::move(r));
    waiting.push_back(ref.id);
    watch_relay(ref);
  }

  // --- client side ---

  bool client_readable(Relay& r) {
    switch (r.phase) {
      case Phase::kPreface: return read_preface(r);
      case Phase::kOpen: return read_up(r);
      case Phase::kClosing: {
        std::array<char, 4096> scratch;
        const ssize_t n = ::recv(r.client, scratch.data(), scratch.size(), 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return true;
        close_now(r);
        return false;
      }
    }
    return true;
  }

  bool read_preface(Relay& r) {
    const ssize_t n = ::recv(r.client, r.preface.data() + r.preface_have, r.preface.size() - r.preface_have, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0 || std::memcmp(r.preface.data() + r.preface_have, kClientPreface.data() + r.preface_have,
                              static_cast<size_t>(n)) != 0) {
      close_now(r);
      return false;
    }
    r.preface_have += static_cast<size_t>(n);
    if (r.preface_have < r.preface.size()) return true;
    return admit(r);
  }

  // Opens the socket pair and hands the gRPC server its end; the preface goes first. At a cap
  // of admitted connections the one that has held no call longest gives way, or `r` is closed.
  bool admit(Relay& r) {
    const GateClock::time_point now = GateClock::now();
    const auto held = admitted_by_peer.find(r.peer);
    const size_t of_peer = held == admitted_by_peer.end() ? 0 : held->second;
    const bool at_peer_cap = of_peer >= options.max_connections_per_peer;
    if ((at_peer_cap || admitted >= options.max_connections) && !give_way(at_peer_cap ? &r.peer : nullptr, now)) {
      if (refused_log.pass(now)) {
        ZO_WARN(kLogTarget,
                "gRPC connection refused for lack of descriptors: {} connections admitted ({} of this peer), none "
                "without a call peer={} held_back={}",
                admitted, of_peer, r.peer, refused_log.take_held_back());
      }
      close_now(r);
      return false;
    }
    int pair[2];
    bool opened = false;
    {
      base::MutexLock lock(mu);
      if (!admitting) {
        close_now(r);
        return false;
      }
      int error = 0;
      const auto open_pair = [&] {
        opened = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0;
        error = opened ? 0 : errno;
      };
      open_pair();
      if (!opened && descriptors_exhausted(error) && make_room(r.id)) open_pair();
      if (!opened) {
        ZO_WARN(kLogTarget, "gRPC connection refused: no socket pair peer={} error={}", r.peer,
                base::os_error_text(error));
        close_now(r);
        return false;
      }
      handover(pair[1]);
    }
    r.server = pair[0];
    r.phase = Phase::kOpen;
    ++admitted;
    ++admitted_by_peer[r.peer];
    update_idle(r, now);
    r.reset_tokens = static_cast<double>(options.reset_burst);
    r.refilled = now;
    r.up.make_room();
    std::memcpy(r.up.bytes.data(), r.preface.data(), r.preface.size());
    r.up.end = r.preface.size();
    return flush_up(r);
  }

  bool read_up(Relay& r) {
    r.up.make_room();
    const size_t at = r.up.end;
    if (at == r.up.bytes.size()) return true;  // full: the server reads first
    const ssize_t n = ::recv(r.client, r.up.bytes.data() + at, r.up.bytes.size() - at, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {  // the client closed or failed: nobody is left to answer
      close_now(r);
      return false;
    }
    r.up.end += static_cast<size_t>(n);
    bool abusive = false;
    r.up_frames.feed(r.up.bytes.data() + at, static_cast<size_t>(n), [&](const FrameHeader& h) {
      if (h.type == kFrameRstStream && !take_reset_token(r)) abusive = true;
      client_frame(r, h);
    });
    if (abusive) {
      ZO_WARN(kLogTarget, "gRPC connection closed: too many stream resets peer={}", peer_text(r.client));
      return begin_close(r, Goaway{kEnhanceYourCalm, kTooManyResets});
    }
    if (r.unfinished > options.max_unfinished_streams_per_connection) return close_for_streams(r);
    if (unfinished > options.max_unfinished_streams) {
      Relay& largest = most_unfinished();
      if (&largest == &r) return close_for_streams(r);
      close_for_streams(largest);
    }
    update_idle(r, GateClock::now());
    return flush_up(r);
  }

  // --- streams ---

  void client_frame(Relay& r, const FrameHeader& h) {
    if ((h.stream & 1) == 0) return;  // the connection's own frames, and none the client may open
    const bool ends = (h.flags & kFlagEndStream) != 0 && (h.type == kFrameHeaders || h.type == kFrameData);
    if (h.type == kFrameHeaders && h.stream > r.last_stream) {
      r.last_stream = h.stream;
      r.streams.emplace(h.stream, !ends);
      if (!ends) count_unfinished(r, +1);
    } else if (ends) {
      auto it = r.streams.find(h.stream);
      if (it != r.streams.end() && it->second) {
        it->second = false;
        count_unfinished(r, -1);
      }
    } else if (h.type == kFrameRstStream) {
      drop_stream(r, h.stream);
    }
  }

  void server_frame(Relay& r, const FrameHeader& h) {
    const bool ends = (h.flags & kFlagEndStream) != 0 && (h.type == kFrameHeaders || h.type == kFrameData);
    if (ends || h.type == kFrameRstStream) drop_stream(r, h.stream);
  }

  void drop_stream(Relay& r, uint32_t stream) {
    auto it = r.streams.find(stream);
    if (it == r.streams.end()) return;
    if (it->second) count_unfinished(r, -1);
    r.streams.erase(it);
  }

  void count_unfinished(Relay& r, int delta) {
    r.unfinished = static_cast<size_t>(static_cast<int64_t>(r.unfinished) + delta);
    unfinished = static_cast<size_t>(static_cast<int64_t>(unfinished) + delta);
  }

  Relay& most_unfinished() {
    Relay* most = nullptr;
    for (auto& [id, relay] : relays) {
      if (relay->phase == Phase::kOpen && (most == nullptr || relay->unfinished > most->unfinished)) most = relay.get();
    }
    return *most;  // the caller's connection is among them
  }

  bool close_for_streams(Relay& r) {
    if (streams_log.pass(GateClock::now())) {
      ZO_WARN(kLogTarget,
              "gRPC connection closed: too many unfinished streams peer={} unfinished={} in_all={} held_back={}",
              r.peer, r.unfinished, unfinished, streams_log.take_held_back());
    }
    return begin_close(r, Goaway{kEnhanceYourCalm, kTooManyUnfinishedStreams});
  }

  // Keeps the idle order: an admitted connection enters it when its last stream ends (or when
  // it is admitted) and leaves it when it opens one.
  void update_idle(Relay& r, GateClock::time_point now) {
    const bool is_idle = r.phase == Phase::kOpen && r.streams.empty();
    if (is_idle && r.idle_key == 0) {
      r.idle_key = next_idle_key++;
      r.idle_since = now;
      idle.emplace(r.idle_key, r.id);
    } else if (!is_idle && r.idle_key != 0) {
      idle.erase(r.idle_key);
      r.idle_key = 0;
    }
  }

  // An admitted connection closes: it leaves the counts, and the streams it held are freed by
  // the gRPC server soon, after which the allocator's free pages go back to the system.
  void leave_admitted(Relay& r) {
    --admitted;
    auto peer = admitted_by_peer.find(r.peer);
    if (peer != admitted_by_peer.end() && --peer->second == 0) admitted_by_peer.erase(peer);
    if (r.idle_key != 0) idle.erase(r.idle_key);
    r.idle_key = 0;
    unfinished -= r.unfinished;
    r.unfinished = 0;
    dropped_streams += r.streams.size();
    r.streams.clear();
    if (dropped_streams >= kReleaseAfterStreams && !release_at) release_at = GateClock::now() + kReleaseDelay;
  }

  bool descriptors_short(GateClock::time_point now) const {
    return admitted * 2 >= options.max_connections || (exhausted_at && now - *exhausted_at < kShortAfterExhaustion);
  }

  bool take_reset_token(Relay& r) {
    const GateClock::time_point now = GateClock::now();
    const double elapsed = std::chrono::duration<double>(now - r.refilled).count();
    r.refilled = now;
    r.reset_tokens =
        std::min(static_cast<double>(options.reset_burst), r.reset_tokens + elapsed * options.resets_per_second);
    if (r.reset_tokens < 1) return false;
    r.reset_tokens -= 1;
    return true;
  }

  bool flush_down(Relay& r) {
    while (!r.down.empty()) {
      const ssize_t n = ::send(r.client, r.down.bytes.data() + r.down.begin, r.down.end - r.down.begin, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) {
        close_now(r);
        return false;
      }
      const bool whole_frames = r.down_boundary == r.down.end;
      if (r.down_boundary != kNoBoundary && r.down_boundary < r.down.begin + static_cast<size_t>(n)) {
        r.down_boundary = kNoBoundary;
      }
      r.down.consumed(static_cast<size_t>(n));
      if (r.down.empty()) r.down_boundary = whole_frames ? 0 : kNoBoundary;
    }
    if (r.phase == Phase::kClosing && !r.client_write_shut) {
      ::shutdown(r.client, SHUT_WR);
      r.client_write_shut = true;
    }
    return true;
  }

  // --- server side ---

  bool server_readable(Relay& r) {
    const size_t moved = r.down.make_room();
    if (moved > 0 && r.down_boundary != kNoBoundary) {
      r.down_boundary = r.down_boundary >= moved ? r.down_boundary - moved : kNoBoundary;
    }
    const size_t at = r.down.end;
    if (at == r.down.bytes.size()) return true;  // full: the client reads first
    const ssize_t n = ::recv(r.server, r.down.bytes.data() + at, r.down.bytes.size() - at, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return begin_close(r, std::nullopt);  // the gRPC server ended the transport
    r.down.end += static_cast<size_t>(n);
    const size_t last = r.down_frames.feed(r.down.bytes.data() + at, static_cast<size_t>(n),
                                           [&](const FrameHeader& h) { server_frame(r, h); });
    if (last != kNoBoundary) r.down_boundary = at + last;
    update_idle(r, GateClock::now());
    return flush_down(r);
  }

  bool flush_up(Relay& r) {
    while (!r.up.empty()) {
      const ssize_t n = ::send(r.server, r.up.bytes.data() + r.up.begin, r.up.end - r.up.begin, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) return begin_close(r, std::nullopt);
      r.up.consumed(static_cast<size_t>(n));
    }
    return true;
  }

  // --- closing ---

  struct Goaway {
    uint32_t code = kNoError;
    std::string_view debug;
  };

  // Ends the gRPC side at once (its transport cancels the connection's calls) and lets the
  // client side deliver what it holds, with `goaway` after it when given and the last frame
  // the server sent is whole, then shut its sending side. False when the relay is gone
  // already.
  bool begin_close(Relay& r, std::optional<Goaway> goaway) {
    if (r.phase == Phase::kClosing) return true;
    leave_admitted(r);
    unwatch(r.server, r.server_watch);
    ::close(r.server);
    r.server = -1;
    r.up = Buffer{};
    if (goaway) append_goaway_after_whole_frames(r, *goaway);
    r.phase = Phase::kClosing;
    r.deadline = GateClock::now() + options.linger;
    closing.push_back(r.id);
    return flush_down(r);
  }

  // Closes an admitted connection at once, to free its descriptors now: the GOAWAY and what
  // the client side holds go out only as far as one send takes them.
  void close_after_goaway(Relay& r, Goaway goaway) {
    append_goaway_after_whole_frames(r, goaway);
    if (!r.down.empty()) {
      [[maybe_unused]] ssize_t sent =
          ::send(r.client, r.down.bytes.data() + r.down.begin, r.down.end - r.down.begin, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_now(r);
  }

  void append_goaway_after_whole_frames(Relay& r, Goaway goaway) {
    if (r.down_boundary == kNoBoundary || r.down_boundary < r.down.begin) return;
    r.down.end = r.down_boundary;
    append_goaway(r, goaway);
  }

  void append_goaway(Relay& r, Goaway goaway) {
    const uint32_t length = 8 + static_cast<uint32_t>(goaway.debug.size());
    if (r.down.bytes.empty()) r.down.make_room();
    if (r.down.bytes.size() - r.down.end < kFrameHeaderBytes + length) {
      std::memmove(r.down.bytes.data(), r.down.bytes.data() + r.down.begin, r.down.end - r.down.begin);
      r.down.end -= r.down.begin;
      r.down.begin = 0;
    }
    if (r.down.bytes.size() - r.down.end < kFrameHeaderBytes + length) return;
    const auto put32 = [](char* p, uint32_t v) {
      p[0] = static_cast<char>(v >> 24);
      p[1] = static_cast<char>(v >> 16);
      p[2] = static_cast<char>(v >> 8);
      p[3] = static_cast<char>(v);
    };
    char* p = r.down.bytes.data() + r.down.end;
    p[0] = static_cast<char>(length >> 16);
    p[1] = static_cast<char>(length >> 8);
    p[2] = static_cast<char>(length);
    p[3] = static_cast<char>(kFrameGoaway);
    p[4] = 0;
    put32(p + 5, 0);
    put32(p + 9, r.last_stream);
    put32(p + 13, goaway.code);
    std::memcpy(p + 17, goaway.debug.data(), goaway.debug.size());
    r.down.end += kFrameHeaderBytes + length;
  }

  void close_now(Relay& r) {
    if (r.phase == Phase::kOpen) leave_admitted(r);
    unwatch(r.client, r.client_watch);
    unwatch(r.server, r.server_watch);
    if (r.client >= 0) ::close(r.client);
    if (r.server >= 0) ::close(r.server);
    const uint64_t id = r.id;  // `r` dies with its entry
    relays.erase(id);
  }

  // Closes relays whose preface or linger time is over, and resumes a paused listener.
  void expire(GateClock::time_point now) {
    const auto sweep = [&](std::deque<uint64_t>& queue, Phase phase) {
      while (!queue.empty()) {
        auto it = relays.find(queue.front());
        if (it == relays.end() || it->second->phase != phase) {
          queue.pop_front();
          continue;
        }
        if (it->second->deadline > now) break;
        queue.pop_front();
        close_now(*it->second);
      }
    };
    sweep(waiting, Phase::kPreface);
    sweep(closing, Phase::kClosing);
    if (descriptors_short(now)) {
      while (!idle.empty()) {
        Relay& r = *relays.at(idle.begin()->second);
        if (r.idle_since + options.short_idle_timeout > now) break;
        if (idle_log.pass(now)) {
          ZO_WARN(kLogTarget,
                  "gRPC connection closed for lack of descriptors: it held no call for {} ms peer={} admitted={} "
                  "held_back={}",
                  options.short_idle_timeout.count(), r.peer, admitted, idle_log.take_held_back());
        }
        begin_close(r, Goaway{kNoError, kIdle});  // takes it out of the idle order
      }
    }
    if (release_at && *release_at <= now) {
      release_at.reset();
      dropped_streams = 0;
      base::release_free_memory();
    }
    if (accept_resume && *accept_resume <= now && !listeners_closed) resume_listeners();
  }

  int next_timeout_ms() const {
    std::optional<GateClock::time_point> next = accept_resume;
    const auto consider = [&](const std::deque<uint64_t>& queue) {
      if (queue.empty()) return;
      auto it = relays.find(queue.front());
      const GateClock::time_point at = it == relays.end() ? GateClock::now() : it->second->deadline;
      if (!next || at < *next) next = at;
    };
    consider(waiting);
    consider(closing);
    const GateClock::time_point now = GateClock::now();
    if (!idle.empty() && descriptors_short(now)) {
      const GateClock::time_point at = relays.at(idle.begin()->second)->idle_since + options.short_idle_timeout;
      if (!next || at < *next) next = at;
    }
    if (release_at && (!next || *release_at < *next)) next = release_at;
    if (!next) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
  }

  // --- epoll interest ---

  void watch_relay(Relay& r) {
    uint32_t client = 0;
    uint32_t server = 0;
    switch (r.phase) {
      case Phase::kPreface: client = EPOLLIN; break;
      case Phase::kOpen:
        if (!r.up.full()) client |= EPOLLIN;
        if (!r.down.empty()) client |= EPOLLOUT;
        if (!r.down.full()) server |= EPOLLIN;
        if (!r.up.empty()) server |= EPOLLOUT;
        break;
      case Phase::kClosing: client = EPOLLIN | (r.down.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT)); break;
    }
    set_watch(r.client, token(r.id, kClient), client, r.client_watch);
    if (r.server >= 0) set_watch(r.server, token(r.id, kServer), server, r.server_watch);
  }

  // A descriptor with nothing to wait for leaves the epoll set, so that a hang-up it reports
  // cannot wake the loop again and again.
  void set_watch(int fd, uint64_t tok, uint32_t want, uint32_t& current) {
    if (want == current) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = tok;
    const int op = want == 0 ? EPOLL_CTL_DEL : (current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    ::epoll_ctl(epoll, op, fd, &ev);
    current = want;
  }

  void unwatch(int fd, uint32_t& current) {
    if (fd >= 0 && current != 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    current = 0;
  }

  void wake_loop() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(wake, &one, sizeof(one));
  }
};

namespace {

// "host:port" to bound, listening sockets: every address of the host that binds, all on the
// port the first one got. An IPv6 wildcard ("[::]") is left dual-stack, so it takes IPv4
// clients as well; an address that then overlaps one already bound is passed over.
base::Result<std::vector<int>> listen_on(std::string_view text, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::err("could not resolve to any address");
  std::string host(text.substr(0, colon));
  std::string service(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return base::err("could not resolve to any address");
  }
  std::vector<int> bound;
  std::string last_error;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = base::last_os_error_text();
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage addr{};
    std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
    if (port != 0) {
      if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
      if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
      }
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_error = base::last_os_error_text();
      ::close(fd);
      continue;
    }
    if (port == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof(local);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    bound.push_back(fd);
  }
  ::freeaddrinfo(found);
  if (bound.empty()) return base::err(last_error);
  return bound;
}

}  // namespace

ConnectionGate::ConnectionGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectionGate::~ConnectionGate() { stop(); }

base::Result<std::unique_ptr<ConnectionGate>> ConnectionGate::open(std::string_view bind_address,
                                                                   ConnectionGateOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->configured = options;
  impl->options = caps_for_open_file_limit(options);
  ZO_TRY(impl->listeners, listen_on(bind_address, impl->port));
  impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->epoll < 0 || impl->wake < 0) return base::err(base::last_os_error_text());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token(0, kWake);
  if (::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wake, &ev) != 0) return base::err(base::last_os_error_text());
  for (size_t i = 0; i < impl->listeners.size(); ++i) {
    ev.data.u64 = token(i, kListener);
    if (::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->listeners[i], &ev) != 0) {
      return base::err(base::last_os_error_text());
    }
  }
  return std::unique_ptr<ConnectionGate>(new ConnectionGate(std::move(impl)));
}

int ConnectionGate::port() const { return impl_->port; }

std::size_t ConnectionGate::max_connections() const {
  return caps_for_open_file_limit(impl_->configured).max_connections;
}

void ConnectionGate::start(Handover handover) {
  impl_->handover = std::move(handover);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

void ConnectionGate::stop_admitting() {
  {
    base::MutexLock lock(impl_->mu);
    impl_->admitting = false;
  }
  impl_->wake_loop();
}

void ConnectionGate::stop() {
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->admitting = false;
  }
  impl_->quit.store(true);
  impl_->wake_loop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zo::server::grpc
