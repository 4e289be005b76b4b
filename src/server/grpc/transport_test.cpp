// The gRPC listener under hostile connections, over loopback: connections that never send the
// HTTP/2 preface (or send something else), connections that open no call, a process out of
// descriptors, and a client that opens and resets streams as fast as it can. Raw connections
// are driven with hand-written HTTP/2 frames.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kAck = 0x1;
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
// :path, content-type and te as literals without indexing.
std::string health_request_block() {
  const auto literal = [](uint8_t indexed_name, std::string_view value) {
    std::string out(1, static_cast<char>(indexed_name));
    out += static_cast<char>(value.size());
    out += value;
    return out;
  };
  std::string block = "\x83\x86";
  block += literal(0x04, "/zo_engine.v1.ZoEngine/Health");
  block += std::string("\x0f\x10", 2) + static_cast<char>(16) + "application/grpc";
  block += std::string("\x00\x02te\x08trailers", 13);
  return block;
}

struct ServerFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string payload;
};

// A blocking loopback TCP connection with bounded waits.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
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

class GrpcTransportTest : public ::testing::Test {
 protected:
  void start(const GrpcTransportOptions& transport) {
    app_.emplace(state::testing::deterministic_app_state("test-model"));
    auto server = GrpcServer::start("127.0.0.1:0", *app_, transport);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
  }
  void TearDown() override {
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

}  // namespace
}  // namespace zo::server::grpc
