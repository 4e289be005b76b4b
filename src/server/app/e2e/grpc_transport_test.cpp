// The running program's gRPC port under hostile connections, driven from Python: more silent
// TCP connections than the server has descriptors (before and after their HTTP/2 preface,
// held open or opened again as soon as closed), and one connection that opens and resets
// streams as fast as it can (hand-written HTTP/2 frames over a plain socket). After each, the
// Python gRPC client (grpcio) must get its Health answer. Skipped when the client is missing
// (failed under CI).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// The resident bytes of process `pid` (/proc/PID/statm); 0 where that is unreadable.
size_t resident_bytes_of(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0;
  size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class GrpcTransportE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZO_REQUIRE_PYTHON_CLIENT("grpc");
    ZO_REQUIRE_PYTHON_CLIENT("grpc_tools.protoc");
    write_tiny_pack(dir_.path() / "pack", zo::tools::TestPackFamily::Qwen3);
    const uint16_t grpc_port = free_loopback_port();
    ASSERT_NE(grpc_port, 0);
    address_ = "127.0.0.1:" + std::to_string(grpc_port);
    server_.emplace(std::vector<std::string>{"--mlx-model-artifacts-dir", (dir_.path() / "pack").string(), "--model-id",
                                             "qwen3-tiny", "--grpc-bind-address", address_});
    ASSERT_TRUE(server_->started()) << server_->stderr_text();
    auto stubs = write_grpc_python_stubs(dir_.path());
    ASSERT_TRUE(stubs.ok()) << stubs.error();
  }

  base::Result<base::json::Value> run(std::string_view prelude, std::string_view script) {
    return run_python_client(dir_.path(), std::string(prelude) + std::string(script), {address_});
  }

  TempDir dir_;
  std::string address_;
  std::optional<ServerProcess> server_;
};

constexpr std::string_view kPrelude = R"PY(
import json
import select
import socket
import struct
import sys
import time

import grpc

import zo_engine_pb2 as pb
import zo_engine_pb2_grpc as pb_grpc

address = sys.argv[1]
host, port = address.rsplit(":", 1)
port = int(port)


def health():
    # A fresh channel that waits for the server to take it, within a generous bound.
    channel = grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)])
    try:
        pb_grpc.ZoEngineStub(channel).Health(pb.HealthRequest(), timeout=20, wait_for_ready=True)
        return 0
    except grpc.RpcError as e:
        return e.code().value[0]
    finally:
        channel.close()
)PY";

TEST_F(GrpcTransportE2eTest, SilentConnectionsPastTheDescriptorLimitCloseAndCallsGoOn) {
  // The server as under `ulimit -n 1024`.
  struct rlimit limit {
    1024, 1024
  };
  ASSERT_EQ(::prlimit(server_->child().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  auto out = run(kPrelude, R"PY(
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

socks = [socket.create_connection((host, port), timeout=10) for _ in range(1100)]
poller = select.poll()
by_fd = {}
for s in socks:
    poller.register(s.fileno(), select.POLLIN)
    by_fd[s.fileno()] = s
# Each is closed by the server (after its preface time of 10 s at the latest); the bound is
# generous.
until = time.monotonic() + 60
while by_fd and time.monotonic() < until:
    for fd, _ in poller.poll(200):
        try:
            data = by_fd[fd].recv(1024)
        except OSError:
            data = b""
        if not data:
            poller.unregister(fd)
            by_fd.pop(fd).close()
still_open = len(by_fd)
for s in by_fd.values():
    s.close()
print(json.dumps({"still_open": still_open, "health": health()}))
)PY");
  ASSERT_TRUE(out.ok()) << out.error() << server_->stderr_text();
  EXPECT_EQ(base::json::write(*out), R"({"still_open":0,"health":0})");
}

TEST_F(GrpcTransportE2eTest, SilentAdmittedConnectionsPastTheDescriptorLimitLeaveHealthAnswered) {
  // The server as under `ulimit -n 1024`, lowered after it started: 400 connections that send
  // the preface and an empty SETTINGS, then nothing, would take more descriptors than it has.
  struct rlimit limit {
    1024, 1024
  };
  ASSERT_EQ(::prlimit(server_->child().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  auto out = run(kPrelude, R"PY(
import resource
import threading
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

hello = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])


def quick_health():
    channel = grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)])
    try:
        pb_grpc.ZoEngineStub(channel).Health(pb.HealthRequest(), timeout=30, wait_for_ready=True)
        return 0
    except grpc.RpcError as e:
        return e.code().value[0]
    finally:
        channel.close()


held = []
for _ in range(400):
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(hello)
    held.append(s)
held_open = [quick_health() for _ in range(5)]
for s in held:
    s.close()

# 1,100 that open again as soon as the server closes them, for as long as the calls take (at
# most a minute).
stop = threading.Event()
started = threading.Event()


def churn():
    poller = select.poll()
    socks = {}

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        socks[s.fileno()] = [s, False]
        poller.register(s.fileno(), select.POLLOUT)

    for _ in range(1100):
        open_one()
    greeted = 0
    until = time.monotonic() + 60
    while not stop.is_set() and time.monotonic() < until:
        for fd, events in poller.poll(100):
            s, sent = socks[fd]
            closed = False
            if not sent:
                try:
                    closed = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0 or s.send(hello) != len(hello)
                except OSError:
                    closed = True
                if not closed:
                    socks[fd][1] = True
                    poller.modify(fd, select.POLLIN)
                    greeted += 1
                    if greeted == 1100:
                        started.set()
            else:
                try:
                    closed = not s.recv(4096)
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if closed:
                poller.unregister(fd)
                del socks[fd]
                s.close()
                open_one()
    for s, _ in socks.values():
        s.close()
    started.set()


worker = threading.Thread(target=churn)
worker.start()
started.wait(60)
reconnecting = [quick_health() for _ in range(5)]
stop.set()
worker.join()
print(json.dumps({"held_open": held_open, "reconnecting": reconnecting}))
)PY");
  ASSERT_TRUE(out.ok()) << out.error() << server_->stderr_text();
  // Every Health call answered (status 0) within its 30 s: a loaded host (a parallel test run,
  // the 1,100 reconnecting sockets' own client) can take over ten seconds to connect a fresh
  // channel. The fault caught is a call left unanswered while the descriptors are held, which
  // grpc++ gives up on only after two minutes.
  EXPECT_EQ(base::json::write(*out), R"({"held_open":[0,0,0,0,0],"reconnecting":[0,0,0,0,0]})")
      << server_->stderr_text();
}

TEST_F(GrpcTransportE2eTest, StreamsLeftUnfinishedGiveTheirMemoryBackWhenTheClientCloses) {
  const auto healthy = [this] {
    auto answer = run(kPrelude, R"PY(print(json.dumps({"health": health()})))PY");
    return answer.ok() && base::json::write(*answer) == R"({"health":0})";
  };
  ASSERT_TRUE(healthy());
  const int pid = server_->child().pid();
  const size_t before = resident_bytes_of(pid);
  ASSERT_GT(before, 0u);
  // 120 connections, each opening 1,000 Health calls whose request never ends, then a PING;
  // each is read until it is answered or closed, and then closed.
  auto out = run(kPrelude, R"PY(
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

# :method POST, :scheme http, then :path, :authority, content-type and te as literals without
# indexing; END_HEADERS without END_STREAM.
block = b"\x83\x86" + b"\x04" + bytes([29]) + b"/zo_engine.v1.ZoEngine/Health" + b"\x01" + bytes([9]) + b"localhost"
block += b"\x0f\x10" + bytes([16]) + b"application/grpc" + b"\x00\x02te\x08trailers"
burst = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", frame(4, 0, 0)]
burst += [frame(1, 4, 2 * i + 1, block) for i in range(1000)]
burst.append(frame(6, 0, 0, b"zo-probe"))
burst = b"".join(burst)
pong = frame(6, 1, 0, b"zo-probe")

conns = []
for _ in range(120):
    c = socket.create_connection((host, port), timeout=10)
    try:
        c.sendall(burst)
    except OSError:
        pass  # closed while we were still sending
    conns.append(c)
until = time.monotonic() + 60
for c in conns:
    got = b""
    c.settimeout(max(0.1, until - time.monotonic()))
    try:
        while pong not in got:
            data = c.recv(65536)
            if not data:
                break
            got += data
    except OSError:
        pass
    c.close()
print(json.dumps({"done": True}))
)PY");
  ASSERT_TRUE(out.ok()) << out.error() << server_->stderr_text();
  // Back within a generous bound beside the gigabyte and more the streams would hold, within
  // 15 s of the close.
  constexpr size_t kSlack = size_t{64} << 20;
  size_t after = resident_bytes_of(pid);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       after > before + kSlack && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = resident_bytes_of(pid);
  }
  EXPECT_LE(after, before + kSlack) << "resident MB before " << (before >> 20) << ", after " << (after >> 20);
  EXPECT_TRUE(healthy());
}

TEST_F(GrpcTransportE2eTest, ARapidResetFloodGetsGoawayAndCallsGoOn) {
  auto out = run(kPrelude, R"PY(
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

# :method POST, :scheme http, then :path, content-type and te as literals without indexing.
block = b"\x83\x86" + b"\x04" + bytes([29]) + b"/zo_engine.v1.ZoEngine/Health"
block += b"\x0f\x10" + bytes([16]) + b"application/grpc" + b"\x00\x02te\x08trailers"
burst = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", frame(4, 0, 0)]
for i in range(10000):
    stream = 2 * i + 1
    burst.append(frame(1, 4, stream, block))
    burst.append(frame(3, 0, stream, struct.pack(">I", 8)))  # CANCEL

conn = socket.create_connection((host, port), timeout=15)
try:
    conn.sendall(b"".join(burst))
except OSError:
    pass  # closed while we were still sending
got = b""
closed = False
until = time.monotonic() + 30
while time.monotonic() < until:
    try:
        data = conn.recv(65536)
    except socket.timeout:
        break
    except OSError:
        closed = True
        break
    if not data:
        closed = True
        break
    got += data
codes = []
at = 0
while at + 9 <= len(got):
    length = int.from_bytes(got[at:at + 3], "big")
    if got[at + 3] == 7 and at + 9 + length <= len(got):
        codes.append(int.from_bytes(got[at + 13:at + 17], "big"))
    at += 9 + length
conn.close()
print(json.dumps({"closed": closed, "goaway_codes": codes, "health": health()}))
)PY");
  ASSERT_TRUE(out.ok()) << out.error() << server_->stderr_text();
  // One GOAWAY, ENHANCE_YOUR_CALM (11), then the close.
  EXPECT_EQ(base::json::write(*out), R"({"closed":true,"goaway_codes":[11],"health":0})");
}

}  // namespace
}  // namespace zo::server::e2e
