// LAN advertisement of the running program: a real mDNS browser (python3-zeroconf under
// Debian's /usr/bin/python3) finds the service with the bound port and the TXT record, and
// sees it withdrawn when the program stops.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// The local IPv4 address of the interface the routing table picks toward the outside world
// (a connected datagram socket; nothing is sent), or none.
std::optional<std::string> routed_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    out = text;
  }
  ::close(fd);
  return out;
}

constexpr const char* kLanBrowser = R"PY(
import json, socket, sys, threading
from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf
TYPE = "_zo-engine._tcp.local."
wanted = sys.argv[1].lower()
zc = Zeroconf()
added, removed = threading.Event(), threading.Event()
found = {}
def on_change(zeroconf, service_type, name, state_change):
    if not name.lower().startswith(wanted + "."):
        return
    found["name"] = name
    if state_change is ServiceStateChange.Added: added.set()
    if state_change is ServiceStateChange.Removed: removed.set()
browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
out = {}
if added.wait(15):
    info = zc.get_service_info(TYPE, found["name"], timeout=5000)
    if info is not None:
        out = {"port": info.port, "addresses": [socket.inet_ntoa(a) for a in info.addresses],
               "txt": {k.decode(): (v or b"").decode() for k, v in info.properties.items()}}
print(json.dumps(out), flush=True)
sys.stdin.readline()          # the test stopped the program
print(json.dumps({"removed": removed.wait(15)}), flush=True)
zc.close()
)PY";

TEST(LanAdvertisementEndToEnd, BrowserFindsTheServerAndLosesItAtShutdown) {
  auto probe = base::run({"/usr/bin/python3", "-c", "import zeroconf"}, {}, std::chrono::seconds(30));
  if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "python3-zeroconf is not installed (scripts/setup.sh)";
  std::optional<std::string> host = routed_ipv4();
  if (!host || host->rfind("127.", 0) == 0) GTEST_SKIP() << "no non-loopback IPv4 interface to bind";
  TempDir dir;
  write_tiny_pack(dir.path());
  const std::string instance = "zo-e2e-" + std::to_string(::getpid());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--host", *host,
                        "--api-key", "k", "--advertise-lan", "--lan-advertise-host", "10.77.0.2", "--lan-instance-name",
                        instance, "--lan-cluster", "lab"});
  if (!server.started() && server.stderr_text().find("mdns daemon: ") != std::string::npos) {
    GTEST_SKIP() << "multicast DNS is not available here: " << server.stderr_text();
  }
  ASSERT_TRUE(server.started()) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("zo-engine-server LAN mDNS advertise on 10.77.0.2:" +
                                      std::to_string(server.port()) + " (_zo-engine._tcp)"),
            std::string::npos)
      << server.stderr_text();

  std::ofstream(dir.path() / "browse.py") << kLanBrowser;
  base::ProcessOptions o;
  o.stdin_mode = base::Stdio::kPipe;
  o.stdout_mode = base::Stdio::kPipe;
  auto browser = base::Child::spawn({"/usr/bin/python3", (dir.path() / "browse.py").string(), instance}, o);
  ASSERT_TRUE(browser.ok());
  base::LineReader lines(browser->stdout_fd());
  auto found = base::json::parse(lines.next().value_or("{}"));
  ASSERT_TRUE(found.ok());
  if (found->find("port") == nullptr) {
    (void)browser->wait_with_timeout(std::chrono::seconds(30));
    GTEST_SKIP() << "the mDNS browser saw no answer: multicast is not delivered in this sandbox";
  }
  EXPECT_EQ(found->find("port")->number_text(), std::to_string(server.port()));
  EXPECT_EQ(base::json::write(*found->find("addresses")), R"(["10.77.0.2"])");
  const base::json::Value* txt = found->find("txt");
  EXPECT_EQ(txt->find("model")->as_string(), "tiny");
  EXPECT_EQ(txt->find("auth")->as_string(), "required");
  EXPECT_EQ(txt->find("cluster")->as_string(), "lab");

  server.child().signal(SIGTERM);
  auto stopped = server.child().wait_with_timeout(std::chrono::seconds(60));
  ASSERT_TRUE(stopped.ok());
  ASSERT_TRUE(browser->write_stdin("\n").ok());
  auto gone = base::json::parse(lines.next().value_or("{}"));
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(base::json::write(*gone), R"({"removed":true})");
  (void)browser->wait_with_timeout(std::chrono::seconds(30));
}

}  // namespace
}  // namespace zo::server::e2e
