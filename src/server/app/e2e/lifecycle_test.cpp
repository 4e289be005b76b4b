// Start-up of the real program: option errors, refusals, model resolution from the hub cache,
// a clean stop on SIGTERM that lets a request in progress finish, and delegated backends started
// without local model files.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "base/json.h"
#include "http/test_support.h"
#include "sdk/delegated_test_server.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

size_t line_count(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(StartupTest, EndsEarlyWithStatusAndMessage) {
  TempDir dir;
  write_tiny_pack(dir.path());
  const std::string pack = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {{"--port", "65536"}, 2, "error: invalid value '65536' for '--port <PORT>'"},
      {{"--rate-limit-rps", "inf"}, 2, "error: invalid value 'inf'"},
      {{"--preset", "gemma4-12b", "--model-id", "x"}, 2, "cannot be used with"},
      {{"--no-such-option"}, 2, "unexpected argument '--no-such-option'"},
      {{},
       1,
       "Error: MLX mode requires validated Metal runtime artifacts; deterministic fallback is internal-only and "
       "must be explicitly enabled"},
      {{"--mlx-model-artifacts-dir", pack},
       1,
       "Error: could not infer --model-id from " + pack + "; pass --model-id explicitly"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack + "/missing"},
       1,
       "Error: failed to auto-generate native model manifest for " + pack + "/missing: failed to read " + pack +
           "/missing/config.json: No such file or directory (os error 2)"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--grpc-bind-address", "no.such.host.invalid:50051"},
       1,
       "Error: invalid --grpc-bind-address no.such.host.invalid:50051: invalid socket address syntax"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--grpc-bind-address", "localhost:50051"},
       1,
       "Error: invalid --grpc-bind-address localhost:50051: invalid socket address syntax"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--advertise-lan"},
       1,
       "Error: --advertise-lan requires a non-loopback --host (use 0.0.0.0 or a LAN IP)"},
      // The advertisement is decided once the listener is bound: a model that cannot be built
      // fails first.
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack + "/missing", "--advertise-lan"},
       1,
       "Error: failed to auto-generate native model manifest for " + pack + "/missing"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--advertise-lan", "--host", "0.0.0.0"},
       1,
       "Error: --advertise-lan without --api-key / ZO_ENGINE_API_KEY broadcasts auth=open on the LAN; set an API "
       "key, or pass --allow-open-lan / ZO_ENGINE_ALLOW_OPEN_LAN=1 to opt in explicitly"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--advertise-lan", "--host", "0.0.0.0", "--api-key", "k",
        "--lan-advertise-host", "203.0.113.5"},
       1,
       "Error: lan advertise host 203.0.113.5 is not a private unicast IPv4 suitable for fleet join"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--delegated-http-read-timeout-secs", "0"},
       1,
       "Error: delegated HTTP timeout values must be greater than zero"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--max-batch-tokens", "0"},
       1,
       "Error: max_batch_tokens must be greater than zero"},
      {{"--resolve-model-artifacts", "hf-cache"},
       1,
       "Error: --resolve-model-artifacts hf-cache requires --preset so ZO can validate the "
       "expected model family"},
      {{"--model-id", "m", "--mlx-model-artifacts-dir", pack, "--host", "no.such.host.invalid"},
       1,
       "Error: failed to bind no.such.host.invalid:0"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    base::Output out = run_to_end(c.args);
    EXPECT_EQ(out.status.code, c.status) << out.stderr_data;
    EXPECT_NE(out.stderr_data.find(c.stderr_part), std::string::npos) << out.stderr_data;
    // The gRPC listener starts once HTTP serves: its address is refused after the HTTP
    // listening line. Every other failure comes before any listening line.
    if (joined.find("--grpc-bind-address") != std::string::npos) {
      EXPECT_NE(out.stderr_data.find("zo-engine-server preview listening on "), std::string::npos);
      EXPECT_EQ(out.stderr_data.find("gRPC listening"), std::string::npos);
    } else {
      EXPECT_EQ(out.stderr_data.find("listening"), std::string::npos);
    }
  }
  // Native execution needs a processor with the CPU runtime's features unless the override is
  // on; the gate comes before the model directory is read.
  std::ofstream(dir.path() / "cpuinfo") << "processor : 0\nmodel name : Old Core\nflags : fpu sse avx2\n";
  const std::vector<std::string> missing_dir = {"--model-id", "m", "--mlx-model-artifacts-dir", pack + "/missing"};
  const std::string lacking = (dir.path() / "cpuinfo").string();
  base::Output host = run_to_end(missing_dir, {{"ZO_HOST_CPUINFO", lacking}, {"ZO_ALLOW_UNSUPPORTED_HOST", "0"}});
  EXPECT_EQ(host.status.code, 1);
  EXPECT_EQ(host.stderr_data,
            "Error: DE Durevo MLX requires a processor with AVX2, FMA and F16C; detected unsupported host Old Core "
            "without FMA and F16C. Set ZO_ALLOW_UNSUPPORTED_HOST=1 only for internal development or CI bring-up.\n");
  base::Output allowed = run_to_end(missing_dir, {{"ZO_HOST_CPUINFO", lacking}, {"ZO_ALLOW_UNSUPPORTED_HOST", "1"}});
  EXPECT_EQ(allowed.status.code, 1);
  EXPECT_NE(allowed.stderr_data.find("failed to auto-generate native model manifest"), std::string::npos)
      << allowed.stderr_data;
  // The environment alone can ask for LAN advertisement (refused here for the loopback host).
  base::Output lan =
      run_to_end({"--model-id", "m", "--mlx-model-artifacts-dir", pack}, {{"ZO_ENGINE_ADVERTISE_LAN", " YES "}});
  EXPECT_EQ(lan.status.code, 1);
  EXPECT_NE(lan.stderr_data.find("--advertise-lan requires a non-loopback --host"), std::string::npos)
      << lan.stderr_data;
}

TEST(StartupTest, PresetListingHelpAndVersion) {
  base::Output list = run_to_end({"--list-presets", "--port", "1"});
  EXPECT_EQ(list.status.code, 0);
  EXPECT_EQ(line_count(list.stdout_data), 25u);
  EXPECT_EQ(list.stdout_data.rfind("gemma4-12b\tmodel_id=gemma4-12b\tsupport_tier=MlxPreview\t"
                                   "requires --mlx-model-artifacts-dir or explicit resolver\n",
                                   0),
            0u);
  EXPECT_EQ(list.stderr_data, "");
  base::Output version = run_to_end({"-V"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.stdout_data, "zo-engine-server 7.7.0\n");
  base::Output help = run_to_end({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.stdout_data.find("--max-request-body-bytes"), std::string::npos);
}

TEST(LifecycleTest, HubCachePresetServesAndStopsCleanlyOnSigterm) {
  // A hub cache with one snapshot of a llama pack under a directory named for the preset.
  TempDir cache;
  std::filesystem::path snapshot =
      cache.path() / "models--mlx-community--Llama-3.1-8B-Instruct-4bit" / "snapshots" / "abc123";
  write_tiny_pack(snapshot);
  std::filesystem::create_directories(cache.path() / "models--mlx-community--Other" / "snapshots");
  ServerProcess server({"--preset", "llama31-8b", "--resolve-model-artifacts", "hf-cache", "--hf-cache-root",
                        cache.path().string(), "--max-batch-tokens", "7"});
  ASSERT_TRUE(server.started()) << server.stderr_text();
  EXPECT_EQ(server.listening_line(),
            "zo-engine-server preview listening on http://127.0.0.1:0 model_id=llama3.1-8b "
            "support_tier=MlxPreview");
  auto health = server.request("GET", "/healthz");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);  // no API key: nothing to authenticate

  // A request in progress (its body half sent) when SIGTERM arrives still gets its answer.
  const std::set<std::string> earlier = accepted_connections(server.child().pid(), server.port());
  http::testing::RawSocket sock(server.port());
  ASSERT_TRUE(
      sock.send("POST /v1/generate HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                "content-length: 10\r\n\r\n12345"));
  // A real generation whose body is complete but for its last byte: the model runs it after
  // the signal, and the answer still comes.
  const std::string body = R"({"input_tokens":[5,6,7],"max_output_tokens":24})";
  http::testing::RawSocket gen(server.port());
  ASSERT_TRUE(
      gen.send("POST /v1/generate HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
               "content-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() - 1)));
  // The signal comes once the server has taken in both partial requests, and the rest of them
  // once it has closed its listener (it is stopping).
  ASSERT_TRUE(wait_until_accepted_and_read(server.child().pid(), server.port(), earlier, 2, std::chrono::seconds(10)));
  server.child().signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !listening_port(server.child().pid()); }, std::chrono::seconds(10)));
  ASSERT_TRUE(sock.send("67890"));
  ASSERT_TRUE(gen.send(body.substr(body.size() - 1)));
  std::string reply = sock.read_to_close(std::chrono::seconds(10));
  // The whole body was read: a number is no generate request.
  EXPECT_EQ(reply.rfind("HTTP/1.1 422", 0), 0u) << reply;
  EXPECT_NE(reply.find("Failed to deserialize the JSON body into the target type: "), std::string::npos);
  std::string generated = gen.read_to_close(std::chrono::seconds(20));
  ASSERT_EQ(generated.rfind("HTTP/1.1 200", 0), 0u) << generated;
  const std::size_t json_at = generated.find("\r\n\r\n");
  ASSERT_NE(json_at, std::string::npos);
  auto parsed = base::json::parse(generated.substr(json_at + 4));
  ASSERT_TRUE(parsed.ok()) << generated;
  const base::json::Value* tokens = parsed.value().find("output_tokens");
  ASSERT_TRUE(tokens && tokens->is_array()) << generated;
  EXPECT_GE(tokens->items().size(), 1u);
  EXPECT_LE(tokens->items().size(), 24u);
  auto ended = server.child().wait_with_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->status.code, 0) << ended->status.text();
}

}  // namespace
// A delegated backend holds the model itself: the server fronts it without any local model
// files, under the fallback model id.
TEST(LifecycleTest, DelegatedBackendsServeWithoutAModelDirectory) {
  const std::string reply = delegated_chat_reply("stop");
  for (const DelegatedTwin& twin : kDelegatedTwins) {
    SCOPED_TRACE(twin.tier);
    sdk::testing::FakeServer upstream({sdk::testing::http_response(200, reply)}, /*listen_now=*/false);
    ServerProcess server({"--support-tier", twin.tier, twin.url_option, upstream.url()});
    ASSERT_TRUE(server.started()) << server.stderr_text();
    EXPECT_NE(server.listening_line().find(" model_id=qwen3 "), std::string::npos) << server.listening_line();
    upstream.listen();
    http::Headers json;
    json.set("content-type", "application/json");
    auto chat = server.request("POST", "/v1/chat/completions", json,
                               R"({"model":"qwen3","messages":[{"role":"user","content":"Hi"}]})");
    ASSERT_TRUE(chat.ok()) << chat.error();
    EXPECT_EQ(chat->status, 200) << chat->body;
    EXPECT_NE(chat->body.find(R"("content":"Hello there")"), std::string::npos) << chat->body;
  }
}

}  // namespace zo::server::e2e
