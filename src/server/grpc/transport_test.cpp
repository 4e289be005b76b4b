// The gRPC listener under hostile connections, over loopback: connections that never send the
// HTTP/2 preface (or send something else), connections that open no call, a process out of
// descriptors, a client that opens and resets streams as fast as it can, and clients that open
// streams and never end them. Raw connections are driven with hand-written HTTP/2 frames; the
// silent connections that outnumber the descriptors run in a child process, so that their own
// sockets leave this process's descriptors alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/memory_release.h"
#include "server/grpc/grpc_server.h"
#include "server/grpc/zo_engine.grpc.pb.h"
#include "server/state/test_support.h"

namespace zo::server::grpc {
namespace {

namespace proto = ::zo_engine::v1;
using namespace std::chrono_literals;
using TransportClock = std::chrono::steady_clock;

constexpr std::string_view kPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
constexpr uint8_t kHeadersType = 0x1;
constexpr uint8_t kRstStreamType = 0x3;
constexpr uint8_t kSettingsType = 0x4;
constexpr uint8_t kPingType = 0x6;
constexpr uint8_t kGoawayType = 0x7;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kAck = 0x1;
constexpr uint32_t kNoError = 0x0;
constexpr uint32_t kCancel = 0x8;
constexpr uint32_t kEnhanceYourCalm = 0xb;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A request header block in HPACK, with no dynamic table: :method POST, :scheme http, then
// :path, :authority, content-type and te as literals without indexing.
std::string health_request_block() {
  const auto literal = [](uint8_t indexed_name, std::string_view value) {
    std::string out(1, static_cast<char>(indexed_name));
    out += static_cast<char>(value.size());
    out += value;
    return out;
  };
  std::string block = "\x83\x86";
  block += literal(0x04, "/zo_engine.v1.ZoEngine/Health");
  block += literal(0x01, "localhost");
  block += std::string("\x0f\x10", 2) + static_cast<char>(16) + "application/grpc";
  block += std::string("\x00\x02te\x08trailers", 13);
  return block;
}

struct ServerFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string payload;
};

// The error code of a GOAWAY frame and its debug text.
bool is_goaway(const ServerFrame& f, uint32_t code, std::string_view debug) {
  return f.type == kGoawayType && f.payload.size() >= 8 && f.payload.substr(4, 4) == be32(code) &&
         f.payload.substr(8) == debug;
}

// A blocking loopback TCP connection with bounded waits, from `source` (a loopback address)
// when given.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval send_limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  // False once the server has closed (or the bounded send wait ran out).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the server closes the connection (true) or `limit` passes (false); frames read
  // on the way are kept in `frames`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = TransportClock::now() + limit;
    while (TransportClock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TransportClock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return true;
      pending_.append(chunk, static_cast<size_t>(n));
      split_frames();
    }
    return false;
  }

  // Reads frames until one that `wanted` accepts has arrived, within `limit`.
  template <class Wanted>
  std::optional<ServerFrame> await_frame(Wanted wanted, std::chrono::milliseconds limit) {
    const auto until = TransportClock::now() + limit;
    while (true) {
      for (const ServerFrame& f : frames_) {
        if (wanted(f)) return f;
      }
      if (TransportClock::now() >= until) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<size_t>(n));
      split_frames();
    }
  }

  const std::vector<ServerFrame>& frames() const { return frames_; }

 private:
  void split_frames() {
    while (pending_.size() >= 9) {
      const auto b = [this](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(pending_[k])); };
      const size_t length = (b(0) << 16) | (b(1) << 8) | b(2);
      if (pending_.size() < 9 + length) return;
      frames_.push_back({static_cast<uint8_t>(b(3)), static_cast<uint8_t>(b(4)), pending_.substr(9, length)});
      pending_.erase(0, 9 + length);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  std::vector<ServerFrame> frames_;
};

// The preface and an empty SETTINGS: what a client sends before its first call.
std::string client_hello() { return std::string(kPreface) + frame(kSettingsType, 0, 0, ""); }

// A connection's opening: the client hello, `streams` Health requests (their HEADERS with
// END_STREAM when `ended`, without it otherwise, so that each waits for a message that never
// comes), then a PING, which the server answers once it has read them all.
std::string health_requests(int streams, bool ended) {
  const std::string block = health_request_block();
  std::string out = client_hello();
  const uint8_t flags = ended ? kEndHeaders | kEndStream : kEndHeaders;
  for (int i = 0; i < streams; ++i) out += frame(kHeadersType, flags, static_cast<uint32_t>(2 * i + 1), block);
  out += frame(kPingType, 0, 0, "zo-probe");
  return out;
}

bool is_pong(const ServerFrame& f) { return f.type == kPingType && (f.flags & kAck) != 0; }

// Lowers this process's soft open-file limit to `files` for the object's life.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t files) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    struct rlimit low = saved_;
    low.rlim_cur = std::min(saved_.rlim_cur, files);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  LoweredFileLimit(const LoweredFileLimit&) = delete;
  LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
  ~LoweredFileLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// `count` loopback connections that each send the client hello and then nothing, held by a
// child process so that their sockets do not count against this process's descriptors. With
// `reconnect`, a connection the server closes is opened again at once; otherwise it is kept
// as it is. The child stops when `stop` is called (or the object dies), and after a minute on
// its own.
class SilentClients {
 public:
  SilentClients(int port, size_t count, bool reconnect)
      : hello_(client_hello()), fds_(count, -1), greeted_(count, 0), polls_(count + 1) {
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(port));
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int control[2];
    int report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(control[0]);
      ::close(control[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) run_child(reconnect, control[0], report[1]);
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    if (pid_ < 0) stop();
  }
  SilentClients(const SilentClients&) = delete;
  SilentClients& operator=(const SilentClients&) = delete;
  ~SilentClients() { stop(); }

  // Whether every connection has sent its hello once, within `limit`.
  bool ready(std::chrono::milliseconds limit) {
    if (report_ < 0) return false;
    pollfd p{report_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(report_, &byte, 1) == 1 && byte == 'r';
  }

  // Stops the child and waits for it; returns how many connections it opened again.
  uint64_t stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ > 0) {
      // What is left on the report pipe ends with the count, written as the child exits.
      char got[16];
      size_t have = 0;
      for (pollfd p{report_, POLLIN, 0}; have < sizeof(got) && ::poll(&p, 1, 10'000) > 0;) {
        const ssize_t n = ::read(report_, got + have, sizeof(got) - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (have >= sizeof(reconnects_)) std::memcpy(&reconnects_, got + have - sizeof(reconnects_), sizeof(reconnects_));
      ::kill(pid_, SIGKILL);  // gone already unless it hung
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (report_ >= 0) ::close(report_);
    report_ = -1;
    return reconnects_;
  }

 private:
  // Only system calls from here on, on memory allocated before the fork: the parent's other
  // threads may have held locks (the allocator's among them) at the fork.
  [[noreturn]] void run_child(bool reconnect, int control, int report) {
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // The parent's descriptors (the server's listener among them) are none of the child's.
    const unsigned low = static_cast<unsigned>(std::min(control, report));
    const unsigned high = static_cast<unsigned>(std::max(control, report));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0u, 0);
    const size_t count = fds_.size();
    const auto put = [](int fd, const void* bytes, size_t n) {
      return ::write(fd, bytes, n) == static_cast<ssize_t>(n);
    };
    const auto open_one = [&](size_t i) {
      fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fds_[i], reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_));
      polls_[i] = {fds_[i], POLLOUT, 0};
    };
    for (size_t i = 0; i < count; ++i) open_one(i);
    polls_[count] = {control, POLLIN, 0};
    size_t greeted = 0;
    uint64_t reconnects = 0;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (timespec now = start; now.tv_sec - start.tv_sec < 60; ::clock_gettime(CLOCK_MONOTONIC, &now)) {
      if (::poll(polls_.data(), polls_.size(), 100) < 0) continue;
      if (polls_[count].revents != 0) break;  // the parent closed its end
      for (size_t i = 0; i < count; ++i) {
        const short events = polls_[i].revents;
        if (events == 0) continue;
        bool closed = false;
        if (polls_[i].events == POLLOUT) {
          int error = 0;
          socklen_t len = sizeof(error);
          ::getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &error, &len);
          closed = error != 0 ||
                   ::send(fds_[i], hello_.data(), hello_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello_.size());
          if (!closed) {
            polls_[i].events = POLLIN;
            if (greeted_[i] == 0 && ++greeted == count) put(report, "r", 1);
            greeted_[i] = 1;
          }
        } else {
          char scratch[4096];
          const ssize_t n = ::recv(fds_[i], scratch, sizeof(scratch), 0);
          closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (!closed) continue;
        if (reconnect) {
          ::close(fds_[i]);
          open_one(i);
          ++reconnects;
        } else {
          polls_[i].fd = -1;  // kept open, no longer watched
        }
      }
    }
    put(report, &reconnects, sizeof(reconnects));
    ::_exit(0);
  }

  const std::string hello_;
  sockaddr_in addr_{};
  std::vector<int> fds_;
  std::vector<char> greeted_;
  std::vector<pollfd> polls_;
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  uint64_t reconnects_ = 0;
};

class GrpcTransportTest : public ::testing::Test {
 protected:
  void start(const GrpcTransportOptions& transport) {
    app_.emplace(state::testing::deterministic_app_state("test-model"));
    auto server = GrpcServer::start("127.0.0.1:0", *app_, transport);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
  }
  void TearDown() override { stop(); }
  void stop() {
    if (server_) server_->shutdown(5s);
    server_.reset();
    if (app_) state::AppState::retire(app_->snapshot()).ok();
    app_.reset();
  }

  // A Health call on a fresh channel, waiting up to `limit` for the channel to connect.
  ::grpc::Status health(std::chrono::milliseconds limit) const {
    auto channel =
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), ::grpc::InsecureChannelCredentials());
    auto stub = proto::ZoEngine::NewStub(channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    ctx.set_wait_for_ready(true);
    proto::HealthResponse reply;
    return stub->Health(&ctx, {}, &reply);
  }

  std::optional<state::AppState> app_;
  std::unique_ptr<GrpcServer> server_;
};

GrpcTransportOptions short_timeouts() {
  GrpcTransportOptions o;
  o.gate.preface_timeout = 1s;
  o.idle_timeout = 1s;
  return o;
}

TEST_F(GrpcTransportTest, ConnectionsWithoutACallAreClosed) {
  start(short_timeouts());
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string settings = frame(kSettingsType, 0, 0, "");
  const Case cases[] = {
      {"silent", ""},
      {"half a preface", std::string(kPreface.substr(0, 12))},
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"preface and SETTINGS, then no call", std::string(kPreface) + settings},
  };
  std::vector<std::unique_ptr<RawConnection>> open;
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      open.push_back(std::make_unique<RawConnection>(server_->port()));
      ASSERT_TRUE(open.back()->connected()) << c.name;
      ASSERT_TRUE(open.back()->send(c.sent)) << c.name;
    }
  }
  // One generous bound for all of them: each is due to close a second after it opened.
  const auto until = TransportClock::now() + 15s;
  for (size_t i = 0; i < open.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TransportClock::now());
    EXPECT_TRUE(open[i]->closed_within(std::max(left, 1ms))) << cases[i / 20].name << " #" << i % 20;
  }
  EXPECT_TRUE(health(10s).ok());
}

TEST_F(GrpcTransportTest, AGrpcCallSucceedsOnceDescriptorsAreFreeAgain) {
  start({});
  ASSERT_TRUE(health(10s).ok());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which a client's socket takes: the listener's accept of it
  // fails with EMFILE while the process stays full.
  std::vector<int> fillers;
  for (int fd; fillers.size() < 8192 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const bool filled = !fillers.empty();
  if (filled) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  std::optional<RawConnection> starved;
  starved.emplace(server_->port());
  const bool connected = starved->connected();
  starved->closed_within(1s);  // the server's accept runs into the limit meanwhile
  starved.reset();
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(filled && connected);

  const ::grpc::Status status = health(10s);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
}

TEST_F(GrpcTransportTest, StreamResetFloodsEndWithGoawayAndOthersGoOn) {
  GrpcTransportOptions transport;
  transport.gate.reset_burst = 200;
  transport.gate.resets_per_second = 50;
  start(transport);
  struct Case {
    const char* name;
    int pairs;
    bool cut;
  };
  const Case cases[] = {{"10,000 HEADERS and RST_STREAM pairs", 10'000, true}, {"50 cancelled calls", 50, false}};
  const std::string block = health_request_block();
  for (const Case& c : cases) {
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.connected()) << c.name;
    std::string burst = std::string(kPreface) + frame(kSettingsType, 0, 0, "");
    for (int i = 0; i < c.pairs; ++i) {
      const auto stream = static_cast<uint32_t>(2 * i + 1);
      burst += frame(kHeadersType, kEndHeaders, stream, block);
      burst += frame(kRstStreamType, 0, stream, be32(kCancel));
    }
    const bool sent = conn.send(burst);
    if (c.cut) {
      const bool closed = conn.closed_within(15s);
      EXPECT_TRUE(closed) << c.name;
      bool calm = false;
      for (const ServerFrame& f : conn.frames()) {
        if (f.type == kGoawayType && f.payload.size() >= 8 && f.payload.substr(4, 4) == be32(kEnhanceYourCalm)) {
          calm = true;
        }
      }
      EXPECT_TRUE(calm) << c.name << ": no GOAWAY ENHANCE_YOUR_CALM before the close";
    } else {
      ASSERT_TRUE(sent) << c.name;
      ASSERT_TRUE(conn.send(frame(kPingType, 0, 0, "zo-probe")));
      const auto pong = [](const ServerFrame& f) { return f.type == kPingType && (f.flags & kAck) != 0; };
      const auto goaway = [](const ServerFrame& f) { return f.type == kGoawayType; };
      EXPECT_TRUE(conn.await_frame(pong, 10s).has_value()) << c.name << ": the connection no longer answers PING";
      EXPECT_FALSE(conn.await_frame(goaway, 0ms).has_value()) << c.name;
    }
  }
  EXPECT_TRUE(health(10s).ok());
}

TEST_F(GrpcTransportTest, HealthIsAnsweredWhileSilentConnectionsHoldTheDescriptors) {
  // As under `ulimit -n 1024`: an admitted connection takes three descriptors, so a few hundred
  // silent ones would fill the process.
  struct Case {
    const char* name;
    size_t connections;
    bool reconnect;
    bool limit_before_start;  // else the limit falls after the caps were set
    std::chrono::milliseconds deadline;
  };
  // Each call opens a fresh channel. Amid 1,100 clients reconnecting as fast as they are closed
  // its connect waits in the listener's backlog with them: about 1.3 s on a quiet host, several
  // seconds beside a loaded parallel test run. The fault this catches is a health call that is
  // never answered while the descriptors are held (grpc++ gives up only after two minutes), so
  // the deadlines leave room for a busy host and stay far below that.
  const Case cases[] = {
      {"400 held open", 400, false, true, 15s},
      {"400 held open, the limit lowered after start", 400, false, false, 15s},
      {"1,100 reconnecting as soon as closed", 1100, true, true, 30s},
  };
  for (const Case& c : cases) {
    std::optional<LoweredFileLimit> limit;
    if (c.limit_before_start) limit.emplace(1024);
    start({});
    if (!c.limit_before_start) limit.emplace(1024);
    ASSERT_TRUE(limit->ok()) << c.name;
    {
      SilentClients hostile(server_->port(), c.connections, c.reconnect);
      ASSERT_TRUE(hostile.ready(30s)) << c.name;
      for (int call = 0; call < 5; ++call) {
        const ::grpc::Status status = health(c.deadline);
        EXPECT_TRUE(status.ok()) << c.name << ", call " << call << ": " << status.error_code() << " "
                                 << status.error_message();
      }
      const uint64_t reconnects = hostile.stop();
      if (c.reconnect) RecordProperty("reconnects", std::to_string(reconnects));
    }
    stop();
  }
}

// The cap of admitted connections is what the open-file limit leaves after its reserve, three
// descriptors a connection, and only the gate's share of it when the HTTP listener holds the rest.
TEST(ConnectionGateCaps, TheOpenFileLimitAndTheDescriptorShareSetTheCap) {
  LoweredFileLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  const struct {
    double share;
    std::size_t want;
  } cases[] = {{1.0, 256}, {0.5, 128}};
  for (const auto& c : cases) {
    ConnectionGateOptions options;
    options.descriptor_share = c.share;
    auto gate = ConnectionGate::open("127.0.0.1:0", options);
    ASSERT_TRUE(gate.ok()) << gate.error();
    EXPECT_EQ((*gate)->max_connections(), c.want) << c.share;
  }
}

TEST_F(GrpcTransportTest, ConnectionsWithoutACallCloseSoonerWhileDescriptorsAreShort) {
  // Under 1024 descriptors, 130 admitted connections hold half of what the gate admits: the
  // oldest idle ones are closed until fewer do, long before the gRPC server's own idle limit
  // of two minutes; the newest stay.
  LoweredFileLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  start({});
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 130; ++i) {
    open.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(open.back()->connected() && open.back()->send(client_hello())) << i;
  }
  ASSERT_TRUE(open.front()->closed_within(30s)) << "the oldest";
  bool told = false;
  for (const ServerFrame& f : open.front()->frames()) told = told || is_goaway(f, kNoError, "max_idle");
  EXPECT_TRUE(told) << "no GOAWAY before the close";
  RawConnection& newest = *open.back();
  ASSERT_TRUE(newest.send(frame(kPingType, 0, 0, "zo-probe")));
  EXPECT_TRUE(newest.await_frame(is_pong, 10s).has_value()) << "the newest";
  open.clear();
  EXPECT_TRUE(health(10s).ok());
}

TEST_F(GrpcTransportTest, APeerAtItsCapTakesThePlaceOfItsOwnIdleConnection) {
  GrpcTransportOptions transport;
  transport.gate.max_connections = 16;
  transport.gate.max_connections_per_peer = 4;
  start(transport);
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  auto filter = base::LogFilter::parse("zo_engine_server::grpc=warn");
  ASSERT_TRUE(filter.ok());
  base::install_logging(*filter, {.stream = log, .color = base::LogColor::kNever});
  // Four of one peer, the peer's cap, and two of another, each through a PING answered; the
  // oldest made a call, which has ended.
  const auto admitted = [this](const char* source, int calls) {
    auto conn = std::make_unique<RawConnection>(server_->port(), source);
    EXPECT_TRUE(conn->connected() && conn->send(health_requests(calls, /*ended=*/true))) << source;
    EXPECT_TRUE(conn->await_frame(is_pong, 10s).has_value()) << source;
    const auto answered = [](const ServerFrame& f) { return f.type == kHeadersType && (f.flags & kEndStream) != 0; };
    if (calls > 0) EXPECT_TRUE(conn->await_frame(answered, 10s).has_value()) << source;
    return conn;
  };
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(admitted("127.0.0.2", i == 0 ? 1 : 0));
  std::vector<std::unique_ptr<RawConnection>> others;
  for (int i = 0; i < 2; ++i) others.push_back(admitted("127.0.0.1", 0));
  auto fifth = admitted("127.0.0.2", 0);

  EXPECT_TRUE(crowd[0]->closed_within(10s)) << "the peer's oldest idle connection";
  bool told = false;
  for (const ServerFrame& f : crowd[0]->frames()) told = told || is_goaway(f, kNoError, "connection_limit");
  EXPECT_TRUE(told);
  for (auto* conn : {crowd[1].get(), others[0].get(), others[1].get()}) {
    ASSERT_TRUE(conn->send(frame(kPingType, 0, 0, "zo-again")));
    const auto again = [](const ServerFrame& f) { return is_pong(f) && f.payload == "zo-again"; };
    EXPECT_TRUE(conn->await_frame(again, 10s).has_value());
  }
  base::shutdown_logging();
  std::string logged(4096, '\0');
  std::rewind(log);
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_NE(logged.find("gRPC connection closed for lack of descriptors: it held no call peer=127.0.0.2"),
            std::string::npos)
      << logged;
}

TEST_F(GrpcTransportTest, AConnectionPastTheCapIsRefusedWhenEveryOtherHoldsACall) {
  GrpcTransportOptions transport;
  transport.gate.max_connections = 2;
  start(transport);
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(busy.back()->connected() && busy.back()->send(health_requests(1, /*ended=*/false)));
    ASSERT_TRUE(busy.back()->await_frame(is_pong, 10s).has_value()) << i;
  }
  RawConnection third(server_->port());
  ASSERT_TRUE(third.connected());
  third.send(client_hello() + frame(kPingType, 0, 0, "zo-probe"));
  EXPECT_TRUE(third.closed_within(10s));
  EXPECT_FALSE(third.await_frame(is_pong, 0ms).has_value()) << "it reached the server";
  for (auto& conn : busy) {
    ASSERT_TRUE(conn->send(frame(kPingType, 0, 0, "zo-again")));
    const auto again = [](const ServerFrame& f) { return is_pong(f) && f.payload == "zo-again"; };
    EXPECT_TRUE(conn->await_frame(again, 10s).has_value());
  }
}

TEST_F(GrpcTransportTest, StreamsLeftUnfinishedAreBoundedAndTheirMemoryGoesBack) {
  start({});
  ASSERT_TRUE(health(10s).ok());
  base::release_free_memory();
  const size_t before = base::resident_bytes();
  // 120 connections, each opening 1,000 Health calls whose request never ends.
  const std::string burst = health_requests(1000, /*ended=*/false);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 120; ++i) {
    open.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(open.back()->connected()) << i;
    open.back()->send(burst);  // fails once the server has closed the connection
  }
  // One generous bound for all of them.
  const auto until = TransportClock::now() + 30s;
  for (size_t i = 0; i < open.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TransportClock::now());
    EXPECT_TRUE(open[i]->closed_within(std::max(left, 1ms))) << "#" << i;
    bool calm = false;
    for (const ServerFrame& f : open[i]->frames()) {
      calm = calm || is_goaway(f, kEnhanceYourCalm, "too_many_unfinished_streams");
    }
    EXPECT_TRUE(calm) << "#" << i << ": no GOAWAY ENHANCE_YOUR_CALM before the close";
  }
  open.clear();
  // What the streams held goes back to the system: the bound is generous beside the 100 MB
  // and more they would hold.
  constexpr size_t kSlack = size_t{32} << 20;
  size_t after = base::resident_bytes();
  for (const auto settled = TransportClock::now() + 15s; after > before + kSlack && TransportClock::now() < settled;) {
    std::this_thread::sleep_for(100ms);
    after = base::resident_bytes();
  }
  EXPECT_LE(after, before + kSlack) << "resident MB before " << (before >> 20) << ", after " << (after >> 20);
  EXPECT_TRUE(health(10s).ok());
}

TEST_F(GrpcTransportTest, UnfinishedStreamsAreCountedPerConnectionAndInAll) {
  GrpcTransportOptions transport;
  transport.gate.max_unfinished_streams_per_connection = 256;
  transport.gate.max_unfinished_streams = 300;
  start(transport);
  const auto closed_calmly = [](RawConnection& conn) {
    if (!conn.closed_within(10s)) return false;
    for (const ServerFrame& f : conn.frames()) {
      if (is_goaway(f, kEnhanceYourCalm, "too_many_unfinished_streams")) return true;
    }
    return false;
  };
  const auto answers = [](RawConnection& conn) {
    return conn.await_frame(is_pong, 10s).has_value() &&
           !conn.await_frame([](const ServerFrame& f) { return f.type == kGoawayType; }, 0ms);
  };
  {
    // Requests that end are answered and leave nothing behind, however many.
    RawConnection ended(server_->port());
    ASSERT_TRUE(ended.connected() && ended.send(health_requests(600, /*ended=*/true)));
    EXPECT_TRUE(answers(ended)) << "600 ended requests";
  }
  {
    RawConnection over(server_->port());
    ASSERT_TRUE(over.connected());
    over.send(health_requests(257, /*ended=*/false));
    EXPECT_TRUE(closed_calmly(over)) << "one past the connection's limit";
  }
  {
    // 200 and then 150: past the limit in all, the connection holding more goes.
    RawConnection larger(server_->port());
    ASSERT_TRUE(larger.connected() && larger.send(health_requests(200, /*ended=*/false)));
    ASSERT_TRUE(larger.await_frame(is_pong, 10s).has_value());
    RawConnection smaller(server_->port());
    ASSERT_TRUE(smaller.connected() && smaller.send(health_requests(150, /*ended=*/false)));
    EXPECT_TRUE(closed_calmly(larger)) << "the larger holder";
    EXPECT_TRUE(answers(smaller)) << "the smaller holder";
  }
  EXPECT_TRUE(health(10s).ok());
}

}  // namespace
}  // namespace zo::server::grpc
