// Failure paths and stops of the running program: a stop signal while a stream is running (both
// listeners close first, the stream ends with its response, the exit is clean), a port that is
// already taken, many streams at once, admission at its cap with the generation and stream
// deadlines, and connections that stay idle or stall in their request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/test_support.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e::failure_paths {
namespace {

using namespace std::chrono_literals;

// Generation under ThreadSanitizer runs about ten times slower: a stream that must outlast a stop
// or a model replacement asks for that many fewer tokens there (else it outlasts the server's
// shutdown grace), and the waits for it to end are that much longer.
#if defined(__SANITIZE_THREAD__)
#define ZO_E2E_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZO_E2E_UNDER_TSAN 1
#endif
#endif
#ifdef ZO_E2E_UNDER_TSAN
constexpr int kGenerationSlowdown = 10;
#else
constexpr int kGenerationSlowdown = 1;
#endif

// A deadline for work that waits on a long generation.
constexpr std::chrono::seconds generation_wait(std::chrono::seconds plain) { return plain * kGenerationSlowdown; }
// The output of a stream that runs for a few seconds on an idle machine: long enough to be
// running when the stop or the replacement arrives, short enough to end well within the
// server's shutdown grace on a loaded one.
constexpr int kLongOutputTokens = 4000 / kGenerationSlowdown;
// The lengths a test tries in turn when it needs a stream still running at the moment an event
// it causes lands (a stop, a replacement): the short stream outlasts that moment by a wide
// margin on an idle machine and costs a fraction of a second; the long one runs only when the
// short one ended first, as it may on a loaded machine. A server that finished the stream
// before acting on the event fails with every length, the long one last.
constexpr int kStreamLengths[] = {300 / kGenerationSlowdown, kLongOutputTokens};

// Runs `round(tokens, last, too_short)` with each of kStreamLengths until a round's stream was
// long enough; `missed` says what a too-short stream missed.
template <typename Round>
void with_stream_lengths(Round round, const char* missed) {
  for (const int tokens : kStreamLengths) {
    bool too_short = false;
    round(tokens, tokens == kStreamLengths[std::size(kStreamLengths) - 1], too_short);
    if (!too_short) break;
    std::printf("[ note ] a stream of %d tokens ended before %s; trying a longer one\n", tokens, missed);
  }
}

// A listening loopback socket on a free port, closed with the object.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string generate_request(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string long_generation(int first_token, int max_output_tokens) {
  return R"({"input_tokens":[5,6,)" + std::to_string(first_token) + R"(],"max_output_tokens":)" +
         std::to_string(max_output_tokens) + R"(,"sampling":{"ignore_eos":true}})";
}

// One streamed generation on a raw socket, read a piece at a time. The event markers are
// looked for in what each read adds, so a long stream is not searched again and again.
class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& body) : sock_(port) {
    sent_ = sock_.send(generate_request("/v1/generate/stream", body));
  }
  bool sent() const { return sent_; }
  // Takes in what arrives within `wait`; false once the peer has closed.
  bool pump(std::chrono::milliseconds wait) {
    const size_t from = received_.size() < kOverlap ? 0 : received_.size() - kOverlap;
    received_ += sock_.read_until([](const std::string& s) { return !s.empty(); }, wait);
    for (Marker& m : markers_) {
      if (!m.seen) m.seen = received_.find(m.text, from) != std::string::npos;
    }
    return !sock_.closed_by_peer();
  }
  // Reads until `marker` has arrived, the stream has ended (unless `past_end`), the peer has
  // closed or `limit` has passed.
  bool read_until_seen(const std::string& marker, std::chrono::milliseconds limit, bool past_end = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen(marker) && (past_end || !ended()) && std::chrono::steady_clock::now() < deadline) {
      if (!pump(20ms)) break;
    }
    return seen(marker);
  }
  // One of the markers below, or any text (searched in everything received).
  bool seen(const std::string& text) const {
    for (const Marker& m : markers_) {
      if (text == m.text) return m.seen;
    }
    return received_.find(text) != std::string::npos;
  }
  // The response event or an error event has arrived.
  bool ended() const { return seen("event: response") || seen("event: error"); }
  const std::string& received() const { return received_; }
  void close() { sock_.close(); }

 private:
  struct Marker {
    const char* text;
    bool seen;
  };
  static constexpr size_t kOverlap = 32;
  http::testing::RawSocket sock_;
  bool sent_ = false;
  std::string received_;
  Marker markers_[5] = {{"event: request", false},
                        {"event: step", false},
                        {"event: response", false},
                        {"event: error", false},
                        {"data: [DONE]", false}};
};

http::Headers json_headers() {
  http::Headers h;
  h.set("content-type", "application/json");
  return h;
}

// One stop of a fresh server while a stream of `tokens` runs. `too_short` is set, and nothing
// checked past that point, when the stream ended before the listeners closed and `last` is not.
void stop_while_streaming(int tokens, bool last, bool& too_short) {
  too_short = false;
  TempDir dir;
  write_tiny_pack(dir.path());
  uint16_t grpc_port = 0;
  {
    TakenPort probe;  // a port that was free a moment ago
    grpc_port = probe.port();
  }
  ASSERT_NE(grpc_port, 0);
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--grpc-bind-address",
                        "127.0.0.1:" + std::to_string(grpc_port)});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const pid_t pid = server.child().pid();
  const uint16_t http_port = server.port();
  EXPECT_TRUE(http::testing::RawSocket(grpc_port).connected());

  StreamClient stream(http_port, long_generation(7, tokens));
  ASSERT_TRUE(stream.sent());
  ASSERT_TRUE(stream.read_until_seen("event: step", 10s)) << stream.received();
  server.child().signal(SIGINT);
  // Both listeners go while the stream is still running.
  ASSERT_TRUE(wait_until(
      [&] {
        stream.pump(5ms);
        return !listening_port(pid) && !http::testing::RawSocket(grpc_port).connected();
      },
      10s));
  if (stream.ended() && !last) {
    too_short = true;
    return;
  }
  EXPECT_FALSE(stream.ended()) << "the stream ended before the listeners closed";
  EXPECT_FALSE(http::testing::RawSocket(http_port).connected());
  EXPECT_FALSE(http::testing::RawSocket(grpc_port).connected());
  // The stream runs to its response.
  EXPECT_TRUE(stream.read_until_seen("event: response", generation_wait(90s))) << stream.received().substr(0, 300);
  EXPECT_FALSE(stream.seen("event: error"));
  auto ended = server.child().wait_with_timeout(generation_wait(20s));
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->status.code, 0) << ended->status.text();
}

TEST(FailurePathsTest, StopSignalClosesBothListenersFirstAndLetsTheStreamFinish) {
  with_stream_lengths(stop_while_streaming, "the listeners closed");
}

TEST(FailurePathsTest, PortInUseEndsStartUpWithTheBindError) {
  TempDir dir;
  write_tiny_pack(dir.path());
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  base::Output out = run_to_end({"--port", port, "--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "m"});
  EXPECT_EQ(out.status.code, 1) << out.stderr_data;
  EXPECT_EQ(out.stderr_data.rfind("Error: failed to bind 127.0.0.1:" + port + ": Address already in use", 0), 0u)
      << out.stderr_data;
  EXPECT_EQ(out.stderr_data.find("listening"), std::string::npos) << out.stderr_data;
}

// Every stream reaches its client while it runs: the streams beyond the first few dozen do not
// wait for earlier ones to end before their first event comes.
TEST(FailurePathsTest, ManyConcurrentStreamsAllDeliverWhileTheyRun) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server(
      {"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--total-blocks", "16384"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  constexpr int kStreams = 72;
  std::atomic<int> started{0}, sent{0};
  std::atomic<bool> any_ended{false};
  std::atomic<int> late{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      StreamClient stream(server.port(), long_generation(7 + i, 1500));
      if (!stream.sent()) {
        ++failed;
        return;
      }
      ++sent;
      // Until its own first event: reading throughout, so that no stream is held back by us.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!stream.seen("event: request") && !stream.ended() && std::chrono::steady_clock::now() < deadline) {
        if (!stream.pump(20ms)) break;
      }
      if (!stream.seen("event: request")) {
        ++failed;
        any_ended = true;
        return;
      }
      if (any_ended.load()) ++late;
      ++started;
      // Then on until every stream has started (or this one ends).
      while (started.load() < kStreams && !stream.ended() && std::chrono::steady_clock::now() < deadline) {
        if (!stream.pump(20ms)) break;
      }
      if (stream.ended()) any_ended = true;
      if (stream.seen("event: error")) ++failed;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(sent.load(), kStreams);
  EXPECT_EQ(started.load(), kStreams);
  EXPECT_EQ(late.load(), 0) << "streams that got their first event only after other streams had ended";
  EXPECT_EQ(failed.load(), 0);
  auto health = server.request("GET", "/health");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);
}

// Non-streaming generations hold their requests for their whole run; while dozens of them run,
// other requests are still answered at once rather than after the first generation ends.
TEST(FailurePathsTest, RequestsAreAnsweredWhileManyGenerationsRun) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server(
      {"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--total-blocks", "16384"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const pid_t pid = server.child().pid();
  const std::set<std::string> earlier = accepted_connections(pid, server.port());
  constexpr int kGenerations = 48;
  std::vector<std::unique_ptr<http::testing::RawSocket>> running;
  for (int i = 0; i < kGenerations; ++i) {
    running.push_back(std::make_unique<http::testing::RawSocket>(server.port()));
    ASSERT_TRUE(running.back()->send(generate_request("/v1/generate", long_generation(7 + i, 4000))));
  }
  ASSERT_TRUE(wait_until_accepted_and_read(pid, server.port(), earlier, kGenerations, 10s));
  for (const char* path : {"/health", "/v1/models"}) {
    auto answered = server.request("GET", path, {}, {}, 30s);
    ASSERT_TRUE(answered.ok()) << answered.error();
    EXPECT_EQ(answered->status, 200) << path;
  }
  StreamClient stream(server.port(), long_generation(3, 4));
  EXPECT_TRUE(stream.read_until_seen("event: response", 30s)) << stream.received().substr(0, 300);
  // None of the generations had ended by then.
  int ended = 0;
  for (auto& sock : running) {
    ended += !sock->read_until([](const std::string& s) { return !s.empty(); }, 20ms).empty();
  }
  EXPECT_EQ(ended, 0) << "requests were answered only after generations ended";
  running.clear();  // the clients go: their generations are cancelled
}

// A replace of the model while a stream on it runs: the stream ends with its response on the
// old model, new requests meanwhile are refused as draining, and the load answers once the old
// model is idle; the new model then serves. One round on a fresh server with a stream of
// `tokens`: `too_short` is set, and nothing checked past that point, when the stream ended
// before any request was refused and `last` is not.
void replace_while_streaming(int tokens, bool last, bool& too_short) {
  too_short = false;
  TempDir dir, other;
  write_tiny_pack(dir.path());
  write_tiny_pack(other.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  StreamClient stream(server.port(), long_generation(7, tokens));
  ASSERT_TRUE(stream.read_until_seen("event: step", 10s)) << stream.received();

  std::optional<base::Result<http::ClientResponse>> loaded;
  std::thread load([&] {
    loaded =
        server.request("POST", "/v1/model/load", json_headers(),
                       R"({"model_id":"tiny","model_path":")" + other.path().string() + R"("})", generation_wait(120s));
  });
  const std::string short_generation = R"({"input_tokens":[5,6,7],"max_output_tokens":2})";
  std::optional<std::string> draining;
  while (!draining && !stream.ended() && stream.pump(5ms)) {
    auto r = server.request("POST", "/v1/generate", json_headers(), short_generation);
    if (r.ok() && r->status == 503) draining = r->body;
  }
  if (!draining && !last) {
    load.join();
    too_short = true;
    return;
  }
  ASSERT_TRUE(draining) << "no request was refused while the model drained";
  EXPECT_EQ(*draining, R"({"error":{"type":"server_error","code":"model_loading","param":null,)"
                       R"("message":"the current model is draining for replacement; retry after loading completes"}})");
  EXPECT_TRUE(stream.read_until_seen("event: response", generation_wait(90s))) << stream.received().substr(0, 300);
  EXPECT_FALSE(stream.seen("event: error"));
  load.join();
  ASSERT_TRUE(loaded && loaded->ok()) << (loaded ? loaded->error() : "no reply");
  EXPECT_EQ((*loaded)->status, 200) << (*loaded)->body;
  auto served = server.request("POST", "/v1/generate", json_headers(), short_generation);
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served->status, 200) << served->body;
}

TEST(FailurePathsTest, ReplacingTheModelLetsItsStreamFinishAndRefusesNewWorkMeanwhile) {
  with_stream_lengths(replace_while_streaming, "a request was refused");
}

// At its cap the server refuses at once with the admission envelope; a generation past its
// deadline and a stream past its maximum duration end with their errors and give their
// admission back.
TEST(FailurePathsTest, AdmissionCapAndDeadlinesReleaseTheirPermits) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny",
                        "--max-concurrent-requests", "1", "--generate-max-duration-secs", "1",
                        "--stream-max-duration-secs", "1"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::string short_generation = R"({"input_tokens":[5,6,7],"max_output_tokens":2})";
  // Admitted again once the permit held by an ended request is back (the worker cancels it).
  auto admitted_again = [&] {
    return wait_until(
        [&] {
          auto r = server.request("POST", "/v1/generate", json_headers(), short_generation);
          return r.ok() && r->status == 200;
        },
        10s);
  };

  StreamClient stream(server.port(), long_generation(7, 16000));
  ASSERT_TRUE(stream.read_until_seen("event: step", 10s)) << stream.received();
  const std::pair<const char*, std::string> refusals[] = {
      {"/v1/generate", short_generation},
      {"/v1/generate/stream", short_generation},
      {"/v1/completions", R"({"model":"tiny","prompt":"hi","max_tokens":2})"}};
  for (const auto& [path, body] : refusals) {
    auto refused = server.request("POST", path, json_headers(), body);
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 429) << path << " " << refused->body;
    EXPECT_EQ(refused->body, R"({"error":{"type":"invalid_request_error","code":"concurrency_limit","param":null,)"
                             R"("message":"server is at its maximum concurrent engine-job limit; retry shortly"}})")
        << path;
  }
  // The stream outlives its maximum duration: one error event, then "[DONE]".
  ASSERT_TRUE(stream.read_until_seen("data: [DONE]", 20s, true)) << stream.received().substr(0, 300);
  EXPECT_TRUE(
      stream.seen("event: error\ndata: {\"error\":{\"type\":\"server_error\",\"code\":\"engine_error\","
                  "\"param\":null,\"message\":\"stream exceeded the configured maximum duration\"}}\n\n"));
  EXPECT_FALSE(stream.seen("event: response"));
  stream.close();
  EXPECT_TRUE(admitted_again());

  // A generation past its deadline.
  auto late = server.request("POST", "/v1/generate", json_headers(), long_generation(8, 16000), 30s);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late->status, 504) << late->body.substr(0, 300);
  EXPECT_EQ(late->body.rfind(R"({"error":{"type":"server_error","code":"generation_deadline_exceeded","param":null,)"
                             R"("message":"generation request )",
                             0),
            0u)
      << late->body;
  EXPECT_TRUE(admitted_again());
  auto page = server.request("GET", "/metrics");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(metric_value(page->body, "zo_engine_jobs_in_flight"), std::optional<std::uint64_t>(0));
}

// An OpenAI-style stream is admitted before its tokenizer is loaded: on a model whose pack lacks
// one, a saturated model answers with the admission refusal; an admitted stream then answers the
// tokenizer's 500 and gives its admission back.
TEST(FailurePathsTest, AnOpenAiStreamWithoutATokenizerIsRefusedByAdmissionFirst) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server(
      {"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny", "--max-concurrent-requests", "1"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  // The model is loaded; its pack then loses the tokenizer that the OpenAI-style stream needs.
  ASSERT_TRUE(std::filesystem::remove(dir.path() / "tokenizer.json"));
  struct Case {
    const char* path;
    const char* body;
  };
  // Token-id prompts: building them needs no tokenizer.
  const Case cases[] = {
      {"/v1/completions", R"({"model":"tiny","prompt":[5,6,7],"max_tokens":2,"stream":true})"},
      {"/v1/chat/completions",
       R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"input_tokens":[5,6,7],"max_tokens":2,)"
       R"("stream":true})"},
  };
  const std::string refusal = R"({"error":{"type":"invalid_request_error","code":"concurrency_limit","param":null,)"
                              R"("message":"server is at its maximum concurrent engine-job limit; retry shortly"}})";
  const std::string no_tokenizer =
      R"({"error":{"type":"server_error","code":"server_error","param":null,)"
      R"("message":"failed to load tokenizer for native MLX OpenAI stream decode: tokenizer file not found: )" +
      (dir.path() / "tokenizer.json").string() + R"("}})";
  {
    StreamClient stream(server.port(), long_generation(7, 16000));
    ASSERT_TRUE(stream.read_until_seen("event: step", 10s)) << stream.received();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto refused = server.request("POST", c.path, json_headers(), c.body);
      ASSERT_TRUE(refused.ok()) << refused.error();
      EXPECT_EQ(refused->status, 429) << refused->body;
      EXPECT_EQ(refused->body, refusal);
    }
    stream.close();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Admitted once the closed stream's permit is back; each refusal gives its own back too.
    std::optional<http::ClientResponse> last;
    ASSERT_TRUE(wait_until(
        [&] {
          auto r = server.request("POST", c.path, json_headers(), c.body);
          if (r.ok()) last = std::move(r).value();
          return last && last->status != 429;
        },
        10s))
        << (last ? last->body : "no reply");
    EXPECT_EQ(last->status, 500) << last->body;
    EXPECT_EQ(last->body, no_tokenizer);
  }
  // The refused streams' permits come back once the worker has cancelled their requests.
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = server.request("POST", "/v1/generate", json_headers(), long_generation(7, 2));
        return r.ok() && r->status == 200;
      },
      10s));
}

// Connections that never send a request, or stop inside a body of known length, hold nothing
// that others need: requests are answered while they are open, and the server closes them.
TEST(FailurePathsTest, IdleAndStalledConnectionsAreClosedWithoutBlockingOthers) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  const std::set<std::string> earlier = accepted_connections(server.child().pid(), server.port());
  std::vector<std::unique_ptr<http::testing::RawSocket>> held;
  for (int i = 0; i < 60; ++i) {
    held.push_back(std::make_unique<http::testing::RawSocket>(server.port()));
    ASSERT_TRUE(held.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(
          held.back()->send("POST /v1/generate HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                            "content-length: 1000\r\n\r\n{\"input_tokens\":"));
    }
  }
  ASSERT_TRUE(wait_until_accepted_and_read(server.child().pid(), server.port(), earlier, held.size(), 10s));
  auto generated = server.request("POST", "/v1/generate", json_headers(), long_generation(7, 4));
  ASSERT_TRUE(generated.ok()) << generated.error();
  EXPECT_EQ(generated->status, 200) << generated->body;
  // Answered while every held connection is still open.
  std::set<std::string> open = accepted_connections(server.child().pid(), server.port());
  size_t still_held = 0;
  for (const std::string& inode : open) still_held += earlier.count(inode) == 0;
  EXPECT_GE(still_held, held.size());
  // Then the server closes them all (a stalled body is not answered: nothing was read to answer).
  for (auto& sock : held) {
    sock->read_to_close(20s);
    EXPECT_TRUE(sock->closed_by_peer());
  }
  auto health = server.request("GET", "/health");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace zo::server::e2e::failure_paths
