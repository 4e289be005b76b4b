// Runs the real zo-engine-server for the end-to-end tests: a generated model pack in a
// temporary folder, the program started with given options, its port found through /proc
// (the listening line shows the port as given, ":0"), plain HTTP requests to it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/python_client.h"
#include "base/temp_dir.h"
#include "http/client.h"
#include "test_pack/test_pack.h"

namespace zo::server::e2e {

inline std::string server_binary() { return ZO_SERVER_BINARY; }

// A fresh temporary directory, removed with the object.
using TempDir = base::TempDir;

// A tiny (one-layer) pack of `family` in `dir`.
inline void write_tiny_pack(const std::filesystem::path& dir,
                            zo::tools::TestPackFamily family = zo::tools::TestPackFamily::Llama3) {
  zo::tools::TestPackOptions opts;
  opts.family = family;
  opts.layers = 1;
  auto s = zo::tools::write_test_pack(dir, opts);
  if (!s.ok()) throw std::runtime_error("test pack: " + s.error());
}

// An empty home folder of this test process, removed when it ends.
inline const std::filesystem::path& test_home() {
  static const TempDir home("zo-e2e-home");
  return home.path();
}

// The environment every run gets: no inherited server variables or hub cache places, a home
// folder of the test's own, so nothing is looked up in the user's hub cache, and the host gate
// judging this machine's own processor.
inline base::ProcessOptions clean_options(const std::map<std::string, std::string>& env = {}) {
  base::ProcessOptions o;
  o.env_remove = {"ZO_ENGINE_API_KEY",
                  "ZO_ENGINE_SERVER_LOG",
                  "RUST_LOG",
                  "VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR",
                  "HF_HUB_CACHE",
                  "HF_HOME",
                  "XDG_CACHE_HOME",
                  "ZO_ENGINE_REQUEST_TIMEOUT_SECS",
                  "ZO_ENGINE_MAX_REQUEST_BODY_BYTES",
                  "ZO_ENGINE_RATE_LIMIT_RPS",
                  "ZO_ENGINE_ADVERTISE_LAN",
                  "ZO_ENGINE_MODEL_IDLE_TIMEOUT_SECS",
                  "ZO_ALLOW_UNSUPPORTED_HOST",
                  "ZO_HOST_CPUINFO"};
  o.env_set["HOME"] = test_home().string();
  for (const auto& [k, v] : env) o.env_set[k] = v;
  return o;
}

// Runs a Python client script (base/python_client.h) with the clean environment of the server
// runs.
inline base::Result<base::json::Value> run_python_client(const std::filesystem::path& dir, std::string_view script,
                                                         std::vector<std::string> args) {
  return base::python_client::run_script(dir, script, std::move(args), clean_options());
}

// Generates the Python stubs of the server's gRPC service from the service definition in the
// source tree into `dir` (zo_engine_pb2.py and zo_engine_pb2_grpc.py, through grpcio-tools'
// protoc), where a client script run from `dir` imports them.
inline base::Status write_grpc_python_stubs(const std::filesystem::path& dir) {
  const std::string out = dir.string();
  auto run = base::run({base::python_client::interpreter().string(), "-m", "grpc_tools.protoc",
                        "-I" + std::string(ZO_SOURCE_DIR) + "/src/server/grpc", "--python_out=" + out,
                        "--grpc_python_out=" + out, "zo_engine.proto"},
                       clean_options(), std::chrono::seconds(60));
  if (!run.ok()) return base::err("grpc_tools.protoc: " + run.error().message);
  if (!run->status.success()) return base::err("grpc_tools.protoc failed: " + run->stderr_data + run->stdout_data);
  return {};
}

// A run that ends by itself (start-up errors, --help, --list-presets).
// A run that gets as far as binding binds a port of its own ("--port 0" unless `args` name one),
// never the default port, where the user's own server may listen.
inline base::Output run_to_end(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {server_binary()};
  if (std::find(args.begin(), args.end(), "--port") == args.end()) argv.insert(argv.end(), {"--port", "0"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::run(argv, clean_options(env), std::chrono::seconds(30));
  if (!out.ok()) throw std::runtime_error("spawn: " + out.error().message);
  return std::move(out).value();
}

// Socket inodes the process holds.
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string link = fd_dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind("socket:[", 0) == 0) out.insert(t.substr(8, t.size() - 9));
  }
  ::closedir(d);
  return out;
}

// One IPv4 TCP socket the process holds, from /proc/<pid>/net/tcp.
struct TcpSocketRow {
  uint16_t local_port = 0;
  std::string state;    // kernel state code: "0A" listening, "01" established
  uint64_t unread = 0;  // bytes received that the process has not read yet
  std::string inode;
};

inline std::vector<TcpSocketRow> tcp_sockets(pid_t pid) {
  std::vector<TcpSocketRow> out;
  std::set<std::string> inodes = socket_inodes(pid);
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!inodes.count(inode)) continue;
    TcpSocketRow row;
    row.local_port = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    row.state = state;
    row.unread = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);  // tx_queue:rx_queue
    row.inode = inode;
    out.push_back(std::move(row));
  }
  return out;
}

// The port of a listening IPv4 TCP socket the process holds, other than `other` (the gRPC
// port, when the process serves gRPC too).
inline std::optional<uint16_t> listening_port(pid_t pid, std::optional<uint16_t> other = std::nullopt) {
  for (const TcpSocketRow& row : tcp_sockets(pid)) {
    if (row.state == "0A" && row.local_port != other) return row.local_port;
  }
  return std::nullopt;
}

// The inodes of the connections the process has accepted on `port`.
inline std::set<std::string> accepted_connections(pid_t pid, uint16_t port) {
  std::set<std::string> out;
  for (const TcpSocketRow& row : tcp_sockets(pid)) {
    if (row.state == "01" && row.local_port == port) out.insert(row.inode);
  }
  return out;
}

// A loopback port that was free a moment ago.
inline uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Polls `cond` every 2 ms until it holds or `limit` passes; returns whether it held.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
  return true;
}

// True once the process has accepted `count` connections on `port` besides those in `known`
// and has read every byte sent on them so far (waits at most `limit`).
inline bool wait_until_accepted_and_read(pid_t pid, uint16_t port, const std::set<std::string>& known, size_t count,
                                         std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        size_t fresh = 0;
        for (const TcpSocketRow& row : tcp_sockets(pid)) {
          if (row.state != "01" || row.local_port != port || known.count(row.inode)) continue;
          if (row.unread != 0) return false;
          ++fresh;
        }
        return fresh >= count;
      },
      limit);
}

// The value of an unlabelled series on a /metrics page, or none when the page lacks it.
inline std::optional<std::uint64_t> metric_value(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stoull(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// The requests the engine preempted, summed over the "completed engine step" lines of a server
// log written with the engine target at debug level.
inline std::uint64_t preempted_requests_in_log(const std::filesystem::path& log_file) {
  std::ifstream in(log_file);
  std::string line;
  std::uint64_t total = 0;
  constexpr std::string_view kField = " preempted_requests=";
  while (std::getline(in, line)) {
    if (line.find("completed engine step") == std::string::npos) continue;
    const std::size_t at = line.find(kField);
    if (at == std::string::npos) continue;
    total += std::strtoull(line.c_str() + at + kField.size(), nullptr, 10);
  }
  return total;
}

// The environment that writes those lines.
inline std::map<std::string, std::string> engine_step_log_env() {
  return {{"ZO_ENGINE_SERVER_LOG", "zo_engine_core::engine=debug"}};
}

class ServerProcess {
 public:
  // Starts the program and waits for its listening line (or its exit).
  // With `capture_stdout` the program's standard output (where its log goes) is kept in a pipe
  // for stdout_until; the log should then stay short, as nothing reads it meanwhile.
  // With `log_file` the standard output goes to that file instead (for a long log, read once the
  // work is done).
  ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                bool capture_stdout = false, const std::filesystem::path& log_file = {}) {
    std::vector<std::string> argv = {server_binary(), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions o = clean_options(env);
    o.stderr_mode = base::Stdio::kPipe;
    o.stdout_mode = capture_stdout ? base::Stdio::kPipe : base::Stdio::kNull;
    int log_fd = -1;
    if (!log_file.empty()) {
      log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log_fd < 0) throw std::runtime_error("open " + log_file.string());
      o.stdout_mode = base::Stdio::kFd;
      o.stdout_fd = log_fd;
    }
    auto child = base::Child::spawn(argv, o);
    if (log_fd >= 0) ::close(log_fd);
    if (!child.ok()) throw std::runtime_error("spawn: " + child.error().message);
    child_.emplace(std::move(child).value());
    base::LineReader lines(child_->stderr_fd());
    while (auto line = lines.next()) {
      stderr_lines_.push_back(*line);
      if (line->rfind("zo-engine-server preview listening on ", 0) == 0) {
        listening_line_ = *line;
        break;
      }
    }
    if (listening_line_.empty()) return;
    // The HTTP port is the listening one that is not the gRPC port.
    std::optional<uint16_t> grpc_port;
    bool grpc = false;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "--grpc-bind-address") continue;
      grpc = true;
      const size_t colon = args[i + 1].rfind(':');
      if (colon != std::string::npos) grpc_port = static_cast<uint16_t>(std::stoi(args[i + 1].substr(colon + 1)));
    }
    // The gRPC listener starts after the HTTP listening line: its own line says it is bound.
    while (grpc) {
      auto line = lines.next();
      if (!line) return;
      stderr_lines_.push_back(*line);
      if (line->rfind("zo-engine-server gRPC listening on ", 0) == 0) break;
    }
    for (int i = 0; i < 500 && !port_; ++i) {
      port_ = listening_port(child_->pid(), grpc_port);
      if (!port_) ::usleep(2000);
    }
  }

  bool started() const { return port_.has_value(); }
  uint16_t port() const { return *port_; }
  const std::string& listening_line() const { return listening_line_; }
  std::string stderr_text() const {
    std::string out;
    for (const auto& l : stderr_lines_) out += l + "\n";
    return out;
  }
  base::Child& child() { return *child_; }

  // What the program wrote to its captured standard output so far, read until `marker` appears
  // in it or `limit` passes.
  std::string stdout_until(std::string_view marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_text_.find(marker) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      stdout_text_.append(buf, static_cast<size_t>(n));
    }
    return stdout_text_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(*port_); }

  // `read_timeout` bounds the wait for the reply; a model load on a busy machine needs longer.
  base::Result<http::ClientResponse> request(std::string method, std::string target, http::Headers headers = {},
                                             std::string body = {},
                                             std::chrono::seconds read_timeout = std::chrono::seconds(10)) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.target = target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    http::ClientOptions options;
    options.read_timeout = read_timeout;
    return http::fetch(url() + target, std::move(req), options);
  }

 private:
  std::optional<base::Child> child_;
  std::vector<std::string> stderr_lines_;
  std::string stdout_text_;
  std::string listening_line_;
  std::optional<uint16_t> port_;
};

// Runs a Python client script against a fresh server on a tiny qwen3 pack, served as "qwen3-tiny"
// with the API key "sekret". The script's arguments are the server's address followed by `path`
// and the model id; the result is the one JSON document it prints.
inline base::Result<base::json::Value> run_python_client_on_tiny_server(std::string_view script,
                                                                        std::string_view path = "") {
  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "qwen3-tiny", "--api-key", "sekret"});
  if (!server.started()) return base::err("the server did not start: " + server.stderr_text());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  return run_python_client(dir.path(), script, {url, "qwen3-tiny"});
}

// The delegated twins of a served model: the mlx-lm and the llama.cpp server backends, each
// chosen with its support tier and pointed at its server with `url_option`.
struct DelegatedTwin {
  const char* tier;
  const char* url_option;
};
// The delegated servers' answer to a chat completion: "Hello there", 5 prompt and 2 completion
// tokens, finished for `finish_reason`.
inline std::string delegated_chat_reply(std::string_view finish_reason) {
  return R"({"id":"x","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":)"
         R"({"role":"assistant","content":"Hello there"},"finish_reason":")" +
         std::string(finish_reason) + R"("}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";
}

inline constexpr DelegatedTwin kDelegatedTwins[] = {{"mlx-lm-delegated", "--mlx-lm-server-url"},
                                                    {"llama-cpp", "--llama-server-url"}};

// As run_python_client_on_tiny_server, with the server run as `twin` in front of the server at
// `upstream_url` and the model served as "qwen3-delegated". `listen` starts the upstream's
// listening once the server has found its own port: the server inherits the upstream's socket,
// and a listening one could be taken for the server's.
inline base::Result<base::json::Value> run_python_client_on_delegated_twin(const DelegatedTwin& twin,
                                                                           std::string_view upstream_url,
                                                                           const std::function<void()>& listen,
                                                                           std::string_view script,
                                                                           std::string_view path = "") {
  TempDir dir;
  write_tiny_pack(dir.path() / "pack", zo::tools::TestPackFamily::Qwen3);
  ServerProcess server({"--support-tier", twin.tier, twin.url_option, std::string(upstream_url),
                        "--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", "qwen3-delegated",
                        "--api-key", "sekret"});
  if (!server.started()) return base::err("the server did not start: " + server.stderr_text());
  listen();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  return run_python_client(dir.path(), script, {url, "qwen3-delegated"});
}

}  // namespace zo::server::e2e
