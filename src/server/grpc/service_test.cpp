// The gRPC service over loopback, driven by the generated C++ client: every method, the bearer
// check, the request metrics, streams against their unary twins, cancellation, deadlines and
// the refusals of malformed requests. The model runs on the engine core's deterministic runner
// (each output token is the previous one plus one) and decodes with the byte-level tokenizer of
// a synthetic Qwen3 pack.
#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/engine/deterministic.h"
#include "core/engine/engine_core.h"
#include "sdk/delegated_test_server.h"
#include "server/grpc/grpc_server.h"
#include "server/grpc/streams.h"
#include "server/grpc/zo_engine.grpc.pb.h"
#include "server/state/live_build.h"
#include "server/state/owned_stream_testing.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::grpc {
namespace {

namespace fs = std::filesystem;
namespace proto = ::zo_engine::v1;
using ::grpc::ClientContext;
using ::grpc::StatusCode;

// Each AppState in this file is built with this key, and authorize() sends it. The tests also
// spell it out in literals such as "Bearer sekret" and "Bearersekret", so changing the value means
// changing those too.
constexpr const char* kKey = "sekret";

// The deterministic runner with embeddings: a sequence becomes {length, first id, last id,
// pooling, normalize}, after `pause` per call.
class EmbeddingRunner final : public core::ExecutionRunner {
 public:
  explicit EmbeddingRunner(std::chrono::milliseconds pause) : pause_(pause) {}
  std::string debug_description() const override { return "EmbeddingRunner"; }
  // Generation goes to the inner deterministic runner untouched, so installing this runner changes
  // embeddings and nothing about the output tokens.
  core::RunnerOutput run(core::RunnerInput input) override { return inner_.run(std::move(input)); }
  base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& t, core::EmbeddingPooling p,
                                         bool n) override {
    // The sleep blocks the calling thread and so stands for slow model work. A pause of 1500 ms
    // against a per-call limit of 1 s is what lets a test cut a call while its embedding is still
    // being computed.
    std::this_thread::sleep_for(pause_);
    return row(t, p, n);
  }
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::vector<std::uint32_t>>& s,
                                                            core::EmbeddingPooling p, bool n) override {
    // One pause per call, not per sequence: a batch of two sequences takes as long as a single
    // one, so one pause value suits both paths of the timeout test.
    std::this_thread::sleep_for(pause_);
    std::vector<std::vector<float>> rows;
    for (const auto& t : s) rows.push_back(row(t, p, n));
    return rows;
  }
  base::Result<core::EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& s,
                                                       core::EmbeddingPooling p, bool n) override {
    std::this_thread::sleep_for(pause_);
    // The rows are laid end to end in `data`. The sequences {1, 2} and {9} give ten floats with
    // `rows` 2 and `dim` 5, so row i starts at index 5 * i.
    core::EmbeddingMatrix m;
    for (const auto& t : s) {
      std::vector<float> r = row(t, p, n);
      m.data.insert(m.data.end(), r.begin(), r.end());
    }
    m.rows = s.size();
    // Must equal the number of values row() returns. Adding a value there without changing this
    // would shift each row after the first when the matrix is split again.
    m.dim = 5;
    return m;
  }
  void release_request_state(core::RequestId id) override { inner_.release_request_state(id); }

  // Encodes what the runner was asked for into the answer, so a test can see which tokens, pooling
  // and flag arrived. {3, 4, 5} with last-token pooling and no normalisation gives {3, 3, 5, Last,
  // 0}. The sequence must not be empty, since front() and back() are undefined on an empty vector.
  static std::vector<float> row(const std::vector<std::uint32_t>& t, core::EmbeddingPooling p, bool n) {
    return {static_cast<float>(t.size()), static_cast<float>(t.front()), static_cast<float>(t.back()),
            static_cast<float>(static_cast<int>(p)), n ? 1.0f : 0.0f};
  }

 private:
  std::chrono::milliseconds pause_;
  core::DeterministicRunner inner_;
};

// The knobs for start(). If several runner settings are given, the later replacement in the
// session factory wins: `runner` first, then `pausing`, then the embedding pause, which is a
// separate argument of start().
struct GrpcFixtureOptions {
  bool pausing = false;
  state::ServerLimits limits;
  // A maker rather than a runner, because the session factory is a std::function and must be
  // copyable, which a captured unique_ptr would prevent. It also gives each session the factory
  // builds a runner of its own.
  std::function<std::unique_ptr<core::ExecutionRunner>()> runner;  // in place of the deterministic one
};

// Brings up one native model behind a real server on loopback, with a client for it. Tests call
// start() themselves instead of relying on SetUp(), because limits and runner have to be chosen
// before the model is built.
class GrpcServiceTest : public ::testing::Test {
 protected:
  // `embedding_pause`: the model embeds through EmbeddingRunner with this pause per call.
  void start(GrpcFixtureOptions o = {}, std::optional<std::chrono::milliseconds> embedding_pause = std::nullopt) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests within one process can share the name because TearDown() removes the directory after
    // each.
    dir_ = fs::temp_directory_path() / ("zo-grpc-service-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anything below can read it.
    std::ofstream(dir_ / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
    state::testing::DeterministicModelOptions model;
    // Sets the context length the refusal test relies on: 1024 blocks of 16 tokens are 16384
    // tokens, the number its expected message ends with.
    model.total_blocks = 1024;
    // Everything is captured by value, so the factory holds no reference to locals of start() and
    // can be called after start() has returned.
    generation::SessionFactory factory = [model, pausing = o.pausing, embedding = embedding_pause,
                                          runner = o.runner]() {
      auto session = state::testing::deterministic_session(model);
      // The runner is swapped inside the finished session, and just when building it succeeded. A
      // failed session is returned as it is, so that its error reaches the ASSERT on `started`.
      if (runner && session.ok()) session.value().core().runner = runner();
      // PausingRunner is built with 5 ms, and the tests reckon with that much per output token:
      // 400 tokens take about 2 s and 4000 about 20 s. Changing the number shifts the margins of
      // the cancellation, deadline and timeout tests.
      if (pausing && session.ok())
        session.value().core().runner = std::make_unique<state::testing::PausingRunner>(std::chrono::milliseconds(5));
      // The test is whether a pause was given, not whether it is above zero: a pause of 0 ms still
      // installs the embedding runner, and that is how a test gets fast embeddings.
      if (embedding && session.ok()) session.value().core().runner = std::make_unique<EmbeddingRunner>(*embedding);
      return session;
    };
    auto started = generation::NativeGenerationService::spawn_with_recycle_threshold(factory, model.tuning);
    ASSERT_TRUE(started.ok()) << started.error().message();
    auto [service, report] = std::move(started).value();
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config(model);
    // Points the session configuration at the directory holding the tokenizer.json written above.
    // It has to be set before the configuration is copied into the shared one below.
    config.mlx_model_artifacts_dir = dir_;
    state::LiveState live = state::make_live_state("Qwen3-0.6B", nullptr, std::move(service), std::move(report),
                                                   std::make_shared<const sdk::EngineSessionConfig>(config));
    // The key and the limits go in before the server starts, so no call can meet an application
    // state without them.
    app_.emplace(state::AppState::build(std::move(live), {}).with_api_key(std::string(kKey)).with_limits(o.limits));
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // number chosen is read back through port() to open the channel.
    auto server = GrpcServer::start("127.0.0.1:0", *app_);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    // Kept as a member next to the stub made from it, because call_raw() needs the channel itself
    // to reach paths the generated stub has no method for.
    channel_ =
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), ::grpc::InsecureChannelCredentials());
    stub_ = proto::ZoEngine::NewStub(channel_);
  }
  // Goes down in the reverse order of start(). The server was started on `*app_` and so stops
  // first, with up to 5 s for open calls. The live state is retired while `app_` still exists, and
  // the directory goes last.
  void TearDown() override {
    if (server_) server_->shutdown(std::chrono::seconds(5));
    server_.reset();
    if (app_) state::AppState::retire(app_->snapshot()).ok();
    app_.reset();
    fs::remove_all(dir_);
  }

  // Has to run before the call starts, since metadata is sent with its opening. A ClientContext
  // serves a single call, so each call in these tests makes and authorizes a new one.
  static void authorize(ClientContext& ctx, const std::string& key = kKey) {
    ctx.AddMetadata("authorization", "Bearer " + key);
  }
  const state::ServerMetrics& metrics() const { return *app_->metrics(); }
  state::LiveState live() const { return app_->snapshot(); }

  // Waits up to 5 s for the model's worker to hold no stream and no admission.
  bool wait_until_idle() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      // The snapshot is taken anew in each pass, and both numbers are read from that same one. The
      // model counts as idle when a single pass finds its streams and its admissions at zero.
      state::LiveState l = live();
      if (l.service->state()->active_streams.load() == 0 && l.admission->in_flight() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Message appears in the return type alone, so callers name it, while the request and method
  // types are deduced. `method` is a pointer to a stub member, which lets one helper serve the
  // three streaming methods. The messages received before a failure are returned together with the
  // failing status.
  template <class Message, class Request, class Method>
  std::pair<std::vector<Message>, ::grpc::Status> read_stream(Method method, const Request& request) {
    ClientContext ctx;
    authorize(ctx);
    auto reader = ((*stub_).*method)(&ctx, request);
    std::vector<Message> items;
    Message item;
    while (reader->Read(&item)) items.push_back(item);
    // Read() has returned false by now, so the list is complete and Finish() can deliver the final
    // status. Members of a braced list are evaluated left to right, so the move comes first and
    // Finish() second.
    return {std::move(items), reader->Finish()};
  }

  // The status of each generation method, unary then streamed, for one prompt token (or a short
  // text) and `max_tokens` of output.
  // `finish_reasons`, when given, receives each unary method's reply finish reason.
  std::vector<std::pair<std::string, ::grpc::Status>> call_every_generation_method(
      std::uint32_t max_tokens, std::map<std::string, std::string>* finish_reasons = nullptr) {
    // Three requests serve six calls: the unary and the streaming method of a kind get the same
    // one, so a difference between their statuses cannot come from the input.
    proto::GenerateRequest generate;
    generate.add_input_tokens(10);
    generate.set_max_output_tokens(max_tokens);
    proto::CompletionRequest completion;
    completion.set_prompt("Hi");
    completion.set_max_tokens(max_tokens);
    proto::ChatCompletionRequest chat;
    proto::ChatMessage* m = chat.add_messages();
    m->set_role("user");
    m->set_content("Hi");
    chat.set_max_tokens(max_tokens);
    // Ends up with six entries. Tests that compare the metrics before and after rely on that
    // number, for instance errors + 6 when each call is refused.
    std::vector<std::pair<std::string, ::grpc::Status>> out;
    // `reply` is taken by value, so each call fills its own message, and its type tells the lambda
    // which reply it handles. The status is stored even for a failed call, since judging it is up
    // to the test.
    const auto unary = [&](const char* name, auto method, const auto& request, auto reply) {
      ClientContext ctx;
      authorize(ctx);
      out.emplace_back(name, ((*stub_).*method)(&ctx, request, &reply));
      if (finish_reasons == nullptr) return;
      // GenerateResponse carries its finish reason itself, the two text replies carry it inside
      // their choice. The test is made at compile time because the branch not taken would not
      // compile for the type at hand. A reply without exactly one choice is recorded as "<no
      // choice>", so a comparison fails readably instead of reading a missing element.
      if constexpr (requires { reply.finish_reason(); }) {
        (*finish_reasons)[name] = reply.finish_reason();
      } else {
        (*finish_reasons)[name] = reply.choices_size() == 1 ? reply.choices(0).finish_reason() : "<no choice>";
      }
    };
    unary("Generate", &proto::ZoEngine::Stub::Generate, generate, proto::GenerateResponse{});
    unary("Completion", &proto::ZoEngine::Stub::Completion, completion, proto::CompletionResponse{});
    unary("ChatCompletion", &proto::ZoEngine::Stub::ChatCompletion, chat, proto::ChatCompletionResponse{});
    // Of the pair, just the status is kept. The streamed finish reasons are not put into the map,
    // so it holds three entries after a full round.
    out.emplace_back("StreamGenerate",
                     read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, generate).second);
    out.emplace_back("StreamCompletion",
                     read_stream<proto::CompletionChunk>(&proto::ZoEngine::Stub::StreamCompletion, completion).second);
    out.emplace_back(
        "StreamChatCompletion",
        read_stream<proto::ChatCompletionChunk>(&proto::ZoEngine::Stub::StreamChatCompletion, chat).second);
    return out;
  }

  fs::path dir_;
  // Declared before `server_`. Members are destroyed in reverse order, so the server goes before
  // the state it was started on even if TearDown() has not reset them.
  std::optional<state::AppState> app_;
  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<proto::ZoEngine::Stub> stub_;
};

// A call to any path with raw request bytes, answered with the status only.
::grpc::Status call_raw(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path,
                        const std::string& bytes, const std::optional<std::string>& authorization) {
  ::grpc::GenericStub stub(channel);
  // `authorization` is sent exactly as given, and an absent value sends no header at all, which is
  // a different case from a wrong one. A literal passed as `bytes` ends at its first zero byte,
  // because it is converted from a C string.
  ClientContext ctx;
  if (authorization) ctx.AddMetadata("authorization", *authorization);
  ::grpc::Slice slice(bytes);
  ::grpc::ByteBuffer request(&slice, 1);
  ::grpc::ByteBuffer response;
  // Turns the callback call into a blocking one. The context, both buffers and this promise live
  // in this stack frame and are used until the callback has run, so the function must not return
  // before the future is ready.
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, path, ::grpc::StubOptions(), &request, &response,
                 [&done](::grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

// Each form of the header is tried on Health, which must answer regardless, and on Models, which
// must check it. Together the cases fix the reading of the header: a space must separate scheme
// and key, the scheme must be bearer in either case of its first letter, and trailing spaces do no
// harm.
TEST_F(GrpcServiceTest, BearerKeyIsCheckedOnEveryMethodButHealth) {
  start();
  // An absent `authorization` means that no header is sent. `models` is the status expected from
  // Models, as Health is expected to succeed in each case.
  struct Case {
    std::optional<std::string> authorization;
    StatusCode models;
  };
  const Case cases[] = {
      {std::nullopt, StatusCode::UNAUTHENTICATED},
      {"Bearer wrong", StatusCode::UNAUTHENTICATED},
      {"Bearersekret", StatusCode::UNAUTHENTICATED},
      {"Basic sekret", StatusCode::UNAUTHENTICATED},
      {"Bearer sekret", StatusCode::OK},
      {"bearer sekret  ", StatusCode::OK},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, which would otherwise look the same for the six rounds
    // of the loop.
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    ClientContext health_ctx;
    if (c.authorization) health_ctx.AddMetadata("authorization", *c.authorization);
    proto::HealthResponse health;
    ASSERT_TRUE(stub_->Health(&health_ctx, {}, &health).ok());
    EXPECT_EQ(health.status(), "ok");
    EXPECT_EQ(health.service(), "zo-engine-server");
    EXPECT_EQ(health.model_id(), "Qwen3-0.6B");

    ClientContext ctx;
    if (c.authorization) ctx.AddMetadata("authorization", *c.authorization);
    proto::ModelsResponse models;
    ::grpc::Status status = stub_->Models(&ctx, {}, &models);
    EXPECT_EQ(status.error_code(), c.models);
    // A refused call has no reply to look at, so its message is checked and the round ends. The
    // wording is the same for a missing key and a wrong one, so the answer does not tell a caller
    // which it was.
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), "missing or invalid bearer token");
      continue;
    }
    EXPECT_EQ(models.object(), "list");
    ASSERT_EQ(models.data_size(), 1);
    EXPECT_EQ(models.data(0).id(), "Qwen3-0.6B");
    EXPECT_EQ(models.data(0).object(), "model");
    EXPECT_EQ(models.data(0).owned_by(), "zo-engine");
  }
  // Paths outside the method table: the key first, then UNIMPLEMENTED (exact, case-sensitive).
  EXPECT_EQ(call_raw(channel_, "/zo_engine.v1.ZoEngine/Nope", "", std::nullopt).error_code(),
            StatusCode::UNAUTHENTICATED);
  // The same path as above, now with the key. UNAUTHENTICATED without it and UNIMPLEMENTED with it
  // show that the key is checked before the path is looked up, so a caller without the key cannot
  // find out which methods exist.
  EXPECT_EQ(call_raw(channel_, "/zo_engine.v1.ZoEngine/Nope", "", "Bearer sekret").error_code(),
            StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(call_raw(channel_, "/zo_engine.v1.ZoEngine/health", "", "Bearer sekret").error_code(),
            StatusCode::UNIMPLEMENTED);
}

// One loaded model without a worker is enough to make Health answer UNAVAILABLE, even though the
// first model still works. The message names the unserved model alone. Models keeps listing both,
// since being loaded and being served are different things.
TEST_F(GrpcServiceTest, HealthNamesModelsWithoutAWorker) {
  start();
  EXPECT_EQ(app_->publish_live(state::testing::unserved_live_state("z-unserved"), false), std::nullopt);
  ClientContext health_ctx;
  proto::HealthResponse health;
  ::grpc::Status status = stub_->Health(&health_ctx, {}, &health);
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "native generation workers are unavailable for loaded models: z-unserved");

  ClientContext models_ctx;
  authorize(models_ctx);
  proto::ModelsResponse models;
  // Models still succeeds after Health has failed, so a client can find the loaded models while
  // one of them cannot be served.
  ASSERT_TRUE(stub_->Models(&models_ctx, {}, &models).ok());
  ASSERT_EQ(models.data_size(), 2);
  EXPECT_EQ(models.data(0).id(), "Qwen3-0.6B");  // ascending byte order
  EXPECT_EQ(models.data(1).id(), "z-unserved");

  ClientContext generate_ctx;
  authorize(generate_ctx);
  proto::GenerateRequest request;
  // Names the second model explicitly, so that the call goes to the one without a worker and not
  // to the one start() loaded.
  request.set_model("z-unserved");
  request.add_input_tokens(1);
  proto::GenerateResponse out;
  status = stub_->Generate(&generate_ctx, request, &out);
  // No worker runs for it: the worker-gone answer, as for a worker that has stopped.
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "native generation worker is unavailable");
}

TEST_F(GrpcServiceTest, MetricsCountRequestsAndTheirStatuses) {
  start();
  // The counters are compared with these starting values instead of with fixed numbers, so the
  // test does not depend on what start() may already have counted.
  const std::uint64_t requests = metrics().grpc_requests_total.load();
  const std::uint64_t ok = metrics().grpc_status_ok_total.load();
  const std::uint64_t errors = metrics().grpc_status_error_total.load();
  {
    ClientContext ctx;
    proto::ModelsResponse models;
    EXPECT_FALSE(stub_->Models(&ctx, {}, &models).ok());  // no key: an error status
  }
  {
    ClientContext ctx;
    authorize(ctx);
    proto::GenerateRequest request;
    request.add_input_tokens(1);
    request.set_max_output_tokens(2);
    proto::GenerateResponse reply;
    EXPECT_TRUE(stub_->Generate(&ctx, request, &reply).ok());
  }
  {
    proto::GenerateRequest request;
    // The request has no input either, but NOT_FOUND is expected: the model is looked up before
    // the input is judged.
    request.set_model("missing");
    auto [items, status] = read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, request);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);  // refused before its stream: an error
  }
  // Three calls, of which Generate succeeded and two failed: requests + 3, ok + 1, errors + 2. The
  // counters are read right after the last status without waiting, so the test passes only if the
  // server counts a call before its client sees the end of it.
  EXPECT_EQ(metrics().grpc_requests_total.load(), requests + 3);
  EXPECT_EQ(metrics().grpc_status_ok_total.load(), ok + 1);
  EXPECT_EQ(metrics().grpc_status_error_total.load(), errors + 2);
  EXPECT_EQ(metrics().grpc_requests_in_flight.load(), 0u);
}

// A request longer than the context is refused before any engine work on every method, as the
// HTTP routes refuse it, and counts as an error status.
TEST_F(GrpcServiceTest, OverContextRequestsAreRefusedOnEveryMethod) {
  start();  // 1024 blocks of 16 tokens
  const std::uint64_t ok = metrics().grpc_status_ok_total.load();
  const std::uint64_t errors = metrics().grpc_status_error_total.load();
  // 20000 output tokens exceed the 16384 of the context on their own, so the request is too long
  // whatever the length of its prompt.
  for (const auto& [method, status] : call_every_generation_method(20000)) {
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT) << method << ": " << status.error_message();
    const std::string& text = status.error_message();
    // rfind() with position 0 can match at the start alone, so this is a prefix test. The token
    // counts between this prefix and the ending checked below are left open, because the prompts
    // of the three kinds differ in length.
    EXPECT_EQ(text.rfind("request requires ", 0), 0u) << method << ": " << text;
    EXPECT_TRUE(text.ends_with(" output), exceeding model context length 16384")) << method << ": " << text;
  }
  EXPECT_EQ(metrics().grpc_status_ok_total.load(), ok);
  // One error for each of the six methods, while the OK counter above stays where it was.
  EXPECT_EQ(metrics().grpc_status_error_total.load(), errors + 6);
  EXPECT_TRUE(wait_until_idle());
}

// A generation the engine ends as failed: each unary method answers a reply whose finish reason
// is "error" (Generate's status is "Failed"); each stream ends normally after its last message,
// which carries the same: the "response" event with status "Failed", or the final chunk with
// finish reason "error".
TEST_F(GrpcServiceTest, EngineFailuresAnswerFinishReasonErrorInRepliesAndLastStreamMessages) {
  GrpcFixtureOptions o;
  o.runner = [] { return std::make_unique<state::testing::FailingRunner>(0, "injected runner failure"); };
  start(o);
  const std::uint64_t ok = metrics().grpc_status_ok_total.load();
  std::map<std::string, std::string> finish_reasons;
  // The call in the loop header is evaluated once, before the first round, so the map already
  // holds its three reasons when the body reads them.
  for (const auto& [method, status] : call_every_generation_method(8, &finish_reasons)) {
    EXPECT_TRUE(status.ok()) << method << ": " << status.error_message();
    // The streaming methods have no entry in the map, and operator[] would insert an empty one for
    // them. Skipping them here keeps the size check below at 3.
    if (!method.starts_with("Stream")) EXPECT_EQ(finish_reasons[method], "error") << method;
  }
  EXPECT_EQ(finish_reasons.size(), 3u);
  // An engine failure is reported inside the reply, so the gRPC status is OK and the six calls
  // count as successes in the metrics.
  EXPECT_EQ(metrics().grpc_status_ok_total.load(), ok + 6);
  ClientContext ctx;
  authorize(ctx);
  proto::GenerateRequest request;
  request.add_input_tokens(10);
  proto::GenerateResponse reply;
  ASSERT_TRUE(stub_->Generate(&ctx, request, &reply).ok());
  EXPECT_EQ(reply.status(), "Failed");

  auto [events, generate_status] =
      read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, request);
  ASSERT_TRUE(generate_status.ok()) << generate_status.error_message();
  // back() on an empty vector is undefined, so an empty stream has to end the test here.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event(), "response");
  EXPECT_EQ(events.back().response().status(), "Failed");
  EXPECT_EQ(events.back().response().finish_reason(), "error");

  proto::CompletionRequest completion;
  completion.set_prompt("Hi");
  auto [chunks, completion_status] =
      read_stream<proto::CompletionChunk>(&proto::ZoEngine::Stub::StreamCompletion, completion);
  ASSERT_TRUE(completion_status.ok()) << completion_status.error_message();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().choices(0).finish_reason(), "error");

  proto::ChatCompletionRequest chat;
  proto::ChatMessage* m = chat.add_messages();
  m->set_role("user");
  m->set_content("Hi");
  auto [deltas, chat_status] =
      read_stream<proto::ChatCompletionChunk>(&proto::ZoEngine::Stub::StreamChatCompletion, chat);
  ASSERT_TRUE(chat_status.ok()) << chat_status.error_message();
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(deltas.back().choices(0).finish_reason(), "error");
  EXPECT_TRUE(wait_until_idle());
}

TEST_F(GrpcServiceTest, GenerateAndItsStreamDeliverTheSameTokens) {
  start();
  proto::GenerateRequest request;
  // The runner continues from the last prompt token: after 12 come 13, 14 and so on up to 18 for
  // six tokens. The run ends because the limit is reached, hence the finish reason "length".
  for (std::uint32_t t : {10u, 11u, 12u}) request.add_input_tokens(t);
  request.set_max_output_tokens(6);
  ClientContext ctx;
  authorize(ctx);
  proto::GenerateResponse whole;
  ASSERT_TRUE(stub_->Generate(&ctx, request, &whole).ok());
  EXPECT_EQ(std::vector<std::uint32_t>(whole.output_tokens().begin(), whole.output_tokens().end()),
            (std::vector<std::uint32_t>{13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(whole.status(), "Finished");
  EXPECT_EQ(whole.finish_reason(), "length");
  EXPECT_EQ(whole.model_id(), "Qwen3-0.6B");
  EXPECT_FALSE(whole.output_text().empty());  // decoded with the model's tokenizer

  auto [events, status] = read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The least a successful stream can hold: the request event, one step and the response event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().event(), "request");
  EXPECT_TRUE(events.front().has_request());
  EXPECT_EQ(events.back().event(), "response");
  std::vector<std::uint32_t> streamed;
  for (const auto& e : events) {
    // The tokens are gathered from the steps without assuming how many a step carries. The
    // sequence has to match, not its division into events.
    if (e.event() != "step") continue;
    ASSERT_TRUE(e.has_step());
    // A step event carries its step and neither of the other two payloads, so a client may choose
    // the payload by the event name.
    EXPECT_FALSE(e.has_request() || e.has_response());
    streamed.insert(streamed.end(), e.step().delta_tokens().begin(), e.step().delta_tokens().end());
  }
  EXPECT_EQ(streamed, std::vector<std::uint32_t>(whole.output_tokens().begin(), whole.output_tokens().end()));
  const proto::GenerateResponse& last = events.back().response();
  EXPECT_EQ(last.status(), "Finished");
  EXPECT_GT(last.request_id(), whole.request_id());  // one counter for every request
}

TEST_F(GrpcServiceTest, CompletionAndChatStreamsDeliverTheUnaryText) {
  start();
  proto::CompletionRequest completion;
  completion.set_prompt("Once upon a time");
  completion.set_max_tokens(12);
  ClientContext ctx;
  authorize(ctx);
  proto::CompletionResponse whole;
  ASSERT_TRUE(stub_->Completion(&ctx, completion, &whole).ok());
  EXPECT_TRUE(whole.id().starts_with("cmpl-"));
  EXPECT_EQ(whole.object(), "text_completion");
  EXPECT_EQ(whole.model(), "Qwen3-0.6B");
  ASSERT_EQ(whole.choices_size(), 1);
  EXPECT_EQ(whole.choices(0).finish_reason(), "length");
  // Twelve tokens were asked for and nothing ended the run earlier, so the completion count equals
  // the limit, and the total is the prompt count plus these 12.
  EXPECT_EQ(whole.usage().completion_tokens(), 12u);
  EXPECT_EQ(whole.usage().total_tokens(), whole.usage().prompt_tokens() + 12u);

  // The same request is sent again. With the deterministic runner it yields the same tokens, so
  // any difference in the text comes from the way the stream cuts and decodes it.
  auto [chunks, status] = read_stream<proto::CompletionChunk>(&proto::ZoEngine::Stub::StreamCompletion, completion);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_GE(chunks.size(), 2u);
  std::string text;
  for (const auto& c : chunks) {
    // The chunks of one stream share one id, by which a client can tell that they belong together.
    EXPECT_EQ(c.id(), chunks.front().id());
    EXPECT_EQ(c.object(), "text_completion.chunk");
    text += c.choices(0).text();
  }
  EXPECT_EQ(text, whole.choices(0).text());
  // The closing chunk brings the finish reason and no text. A client that joins the texts of the
  // chunks can include it without harm.
  EXPECT_EQ(chunks.back().choices(0).text(), "");
  EXPECT_EQ(chunks.back().choices(0).finish_reason(), "length");

  proto::ChatCompletionRequest chat;
  proto::ChatMessage* m = chat.add_messages();
  m->set_role("user");
  m->set_content("Say hi");
  chat.set_max_tokens(10);
  ClientContext chat_ctx;
  authorize(chat_ctx);
  proto::ChatCompletionResponse chat_whole;
  ASSERT_TRUE(stub_->ChatCompletion(&chat_ctx, chat, &chat_whole).ok());
  EXPECT_TRUE(chat_whole.id().starts_with("chatcmpl-"));
  EXPECT_EQ(chat_whole.object(), "chat.completion");
  EXPECT_EQ(chat_whole.choices(0).message().role(), "assistant");

  auto [chat_chunks, chat_status] =
      read_stream<proto::ChatCompletionChunk>(&proto::ZoEngine::Stub::StreamChatCompletion, chat);
  ASSERT_TRUE(chat_status.ok()) << chat_status.error_message();
  ASSERT_GE(chat_chunks.size(), 2u);
  std::string chat_text;
  // Loops by index because the role is expected on the first chunk alone. The later ones must
  // leave it empty, or a client that joins the deltas would repeat it.
  for (size_t i = 0; i < chat_chunks.size(); ++i) {
    const auto& c = chat_chunks[i];
    EXPECT_EQ(c.object(), "chat.completion.chunk");
    EXPECT_EQ(c.choices(0).message().role(), i == 0 ? "assistant" : "");
    chat_text += c.choices(0).message().content();
  }
  EXPECT_EQ(chat_text, chat_whole.choices(0).message().content());
  EXPECT_EQ(chat_chunks.back().choices(0).finish_reason(), "length");
}

// The client's stop strings end a native answer where its text reaches one, unary and streamed
// alike: the text stops before it, the finish reason is "stop", the usage counts what was
// generated up to there, and the request is gone from the worker afterwards.
TEST_F(GrpcServiceTest, ClientStopsEndCompletionAndChatAnswers) {
  start();
  proto::CompletionRequest completion;
  completion.set_prompt("Once upon a time");
  completion.set_max_tokens(12);
  proto::ChatCompletionRequest chat;
  proto::ChatMessage* m = chat.add_messages();
  m->set_role("user");
  m->set_content("Say hi");
  chat.set_max_tokens(12);

  // The answers without stops, and a stop of two characters from their middle.
  auto whole_completion = [&](const proto::CompletionRequest& r) {
    ClientContext ctx;
    authorize(ctx);
    proto::CompletionResponse out;
    EXPECT_TRUE(stub_->Completion(&ctx, r, &out).ok());
    return std::make_tuple(out.choices(0).text(), out.choices(0).finish_reason(), out.usage().completion_tokens());
  };
  auto whole_chat = [&](const proto::ChatCompletionRequest& r) {
    ClientContext ctx;
    authorize(ctx);
    proto::ChatCompletionResponse out;
    EXPECT_TRUE(stub_->ChatCompletion(&ctx, r, &out).ok());
    return std::make_tuple(out.choices(0).message().content(), out.choices(0).finish_reason(),
                           out.usage().completion_tokens());
  };
  const auto [completion_text, completion_finish, completion_tokens] = whole_completion(completion);
  const auto [chat_text, chat_finish, chat_tokens] = whole_chat(chat);
  // The uncut answers are the baseline for what follows, so the test stops here if they did not
  // run to their limit or are too short to take a stop string from their middle.
  ASSERT_EQ(completion_finish, "length");
  ASSERT_EQ(chat_finish, "length");
  ASSERT_EQ(completion_tokens, 12u);
  ASSERT_GE(completion_text.size(), 8u);
  ASSERT_GE(chat_text.size(), 8u);
  // Two bytes from the middle of the text: for a text of 12 bytes they start at index 6. The stop
  // therefore lies inside the answer, with text on both sides of it.
  const std::string completion_stop = completion_text.substr(completion_text.size() / 2, 2);
  const std::string chat_stop = chat_text.substr(chat_text.size() / 2, 2);
  // Uses find() rather than the middle index, because the same two bytes may occur earlier in the
  // text. The answer has to end at the first occurrence, and nothing of the stop itself may
  // remain.
  const std::string completion_cut = completion_text.substr(0, completion_text.find(completion_stop));
  const std::string chat_cut = chat_text.substr(0, chat_text.find(chat_stop));
  // This stop does not occur in the answer. It must change nothing, and the one added after it
  // must still be found, so the whole list is in use and not just its first entry.
  completion.add_stop("never in the answer");
  completion.add_stop(completion_stop);
  chat.add_stop(chat_stop);

  const auto [stopped_text, stopped_finish, stopped_tokens] = whole_completion(completion);
  EXPECT_EQ(stopped_text, completion_cut);
  EXPECT_EQ(stopped_finish, "stop");
  // Fewer tokens than the 12 of the uncut answer show that generation itself ended at the stop,
  // and that the text was not merely trimmed afterwards.
  EXPECT_LT(stopped_tokens, 12u);
  const auto [stopped_chat, stopped_chat_finish, stopped_chat_tokens] = whole_chat(chat);
  EXPECT_EQ(stopped_chat, chat_cut);
  EXPECT_EQ(stopped_chat_finish, "stop");
  // Compared with the count of the uncut chat answer, since the chat baseline is checked for its
  // finish reason but not for a fixed number of tokens.
  EXPECT_LT(stopped_chat_tokens, chat_tokens);

  auto [chunks, status] = read_stream<proto::CompletionChunk>(&proto::ZoEngine::Stub::StreamCompletion, completion);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(chunks.empty());
  std::string text;
  for (const auto& c : chunks) text += c.choices(0).text();
  // Text already sent cannot be taken back. For the joined chunks to equal the cut text, the
  // stream must hold back whatever could be the beginning of a stop until it is known not to be
  // one.
  EXPECT_EQ(text, completion_cut);
  EXPECT_EQ(chunks.back().choices(0).finish_reason(), "stop");

  auto [chat_chunks, chat_status] =
      read_stream<proto::ChatCompletionChunk>(&proto::ZoEngine::Stub::StreamChatCompletion, chat);
  ASSERT_TRUE(chat_status.ok()) << chat_status.error_message();
  ASSERT_FALSE(chat_chunks.empty());
  std::string streamed_chat;
  for (const auto& c : chat_chunks) streamed_chat += c.choices(0).message().content();
  EXPECT_EQ(streamed_chat, chat_cut);
  EXPECT_EQ(chat_chunks.front().choices(0).message().role(), "assistant");
  EXPECT_EQ(chat_chunks.back().choices(0).finish_reason(), "stop");
  EXPECT_TRUE(wait_until_idle());
}

TEST_F(GrpcServiceTest, MalformedRequestsAreRefusedWithTheirTexts) {
  start();
  // `call` gets a context the loop has already authorized and returns the status alone. The
  // replies are locals of the lambdas, because a refused call has nothing in them to check.
  struct Case {
    std::string name;
    std::function<::grpc::Status(ClientContext&)> call;
    StatusCode code;
    std::string message;
  };
  // One server answers the whole table in turn, so a refused request must also leave it able to
  // serve the next. The full message is compared and not just the code, which makes these texts
  // part of what the service promises.
  const Case cases[] = {
      {"unknown model",
       [&](ClientContext& ctx) {
         proto::GenerateRequest r;
         r.set_model("other");
         r.add_input_tokens(1);
         proto::GenerateResponse out;
         return stub_->Generate(&ctx, r, &out);
       },
       StatusCode::NOT_FOUND, "requested model is not loaded; loaded models: Qwen3-0.6B"},
      // A float field can carry NaN on the wire: the session refuses it before anything runs.
      {"NaN temperature",
       [&](ClientContext& ctx) {
         proto::GenerateRequest r;
         r.add_input_tokens(1);
         r.set_max_output_tokens(2);
         r.mutable_sampling()->set_temperature(std::numeric_limits<float>::quiet_NaN());
         proto::GenerateResponse out;
         return stub_->Generate(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT, "generate request temperature must be a finite number"},
      {"infinite chat temperature",
       [&](ClientContext& ctx) {
         proto::ChatCompletionRequest r;
         proto::ChatMessage* m = r.add_messages();
         m->set_role("user");
         m->set_content("hi");
         r.set_max_tokens(2);
         // Infinity is refused with the same text as NaN: the check is for a finite number. The
         // finite but negative values further down pass it and fail on the range instead, with a
         // different text.
         r.set_temperature(std::numeric_limits<float>::infinity());
         proto::ChatCompletionResponse out;
         return stub_->ChatCompletion(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT, "generate request temperature must be a finite number"},
      {"negative chat temperature",
       [&](ClientContext& ctx) {
         proto::ChatCompletionRequest r;
         proto::ChatMessage* m = r.add_messages();
         m->set_role("user");
         m->set_content("hi");
         r.set_max_tokens(2);
         r.set_temperature(-1.0f);
         proto::ChatCompletionResponse out;
         return stub_->ChatCompletion(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT, "generate request temperature must be at least 0"},
      {"negative completion temperature",
       [&](ClientContext& ctx) {
         proto::CompletionRequest r;
         r.set_prompt("hi");
         r.set_max_tokens(2);
         r.set_temperature(-1.0f);
         proto::CompletionResponse out;
         return stub_->Completion(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT, "generate request temperature must be at least 0"},
      {"chat without messages",
       [&](ClientContext& ctx) {
         proto::ChatCompletionResponse out;
         // A default request holds no messages at all.
         return stub_->ChatCompletion(&ctx, proto::ChatCompletionRequest(), &out);
       },
       StatusCode::INVALID_ARGUMENT, "chat.completions requires at least one message"},
      {"chat with an unknown role",
       [&](ClientContext& ctx) {
         proto::ChatCompletionRequest r;
         r.add_messages()->set_role("robot");
         proto::ChatCompletionResponse out;
         return stub_->ChatCompletion(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT,
       "unsupported chat role; expected one of system, user, assistant, tool, function, principle"},
      {"empty embedding input",
       [&](ClientContext& ctx) {
         proto::EmbeddingsResponse out;
         // Neither `input` nor `inputs` is set, so there is no sequence to embed.
         return stub_->Embeddings(&ctx, proto::EmbeddingsRequest(), &out);
       },
       StatusCode::INVALID_ARGUMENT, "embedding input must not be empty"},
      {"unknown pooling",
       [&](ClientContext& ctx) {
         proto::EmbeddingsRequest r;
         r.add_input(1);
         // The names are matched by exact case: "mean" is accepted by the embeddings test further
         // down, while "Mean" is refused.
         r.set_pooling("Mean");
         proto::EmbeddingsResponse out;
         return stub_->Embeddings(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT, "unknown pooling strategy \"Mean\"; expected \"last\", \"mean\", or \"cls\""},
      {"embeddings too long",
       [&](ClientContext& ctx) {
         proto::EmbeddingsRequest r;
         // Three sequences of 3000 tokens each. None of them exceeds 8192, but their sum of 9000
         // does, so the case shows that the limit applies to the whole request.
         for (int i = 0; i < 3; ++i) r.add_inputs()->mutable_tokens()->Resize(3000, 7);
         proto::EmbeddingsResponse out;
         return stub_->Embeddings(&ctx, r, &out);
       },
       StatusCode::INVALID_ARGUMENT,
       "input token count (9000) exceeds maximum (8192); set ZO_ENGINE_EMBED_MAX_TOKENS to override"},
      // The deterministic runner embeds nothing: a single sequence fails through the
      // micro-batcher's item-by-item retry, several through the batch job.
      {"one sequence the runner cannot embed",
       [&](ClientContext& ctx) {
         proto::EmbeddingsRequest r;
         // start() was called without an embedding pause, so the deterministic runner is in place
         // and the request passes its validation before failing in the runner.
         r.add_input(1);
         proto::EmbeddingsResponse out;
         return stub_->Embeddings(&ctx, r, &out);
       },
       StatusCode::INTERNAL, "embedding failed: embedding not supported by this runner"},
      {"two sequences the runner cannot embed",
       [&](ClientContext& ctx) {
         proto::EmbeddingsRequest r;
         // Two entries take the batch path, which the differing message makes visible: it speaks
         // of batch embedding, the single case above does not.
         r.add_inputs()->add_tokens(1);
         r.add_inputs()->add_tokens(2);
         proto::EmbeddingsResponse out;
         return stub_->Embeddings(&ctx, r, &out);
       },
       StatusCode::INTERNAL, "embedding failed: batch embedding not supported by this runner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientContext ctx;
    authorize(ctx);
    ::grpc::Status status = c.call(ctx);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Bytes that are no GenerateRequest: the codec refuses them before the method runs, naming
  // what failed.
  ::grpc::Status garbage = call_raw(channel_, "/zo_engine.v1.ZoEngine/Generate", "\xff\xff\xff", "Bearer sekret");
  // In a varint the high bit of a byte says that another one follows. It is set in each of these
  // three bytes, so the number does not end before the message does.
  EXPECT_EQ(garbage.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(garbage.error_message(), "failed to decode Protobuf message: GenerateRequest: invalid varint");
  ::grpc::Status stream_garbage =
      call_raw(channel_, "/zo_engine.v1.ZoEngine/StreamChatCompletion", "\x12\x01", "Bearer sekret");
  // The second body breaks off differently: a field key with length 1, and then nothing. The error
  // names the field and the missing bytes, so the two texts show that the decoder reports where it
  // stopped.
  EXPECT_EQ(stream_garbage.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(stream_garbage.error_message(),
            "failed to decode Protobuf message: ChatCompletionRequest.messages: buffer underflow");
}

// A body that does not decode passes the request metrics and the bearer check like any call:
// without the key it is UNAUTHENTICATED (Health excepted), with it the decoder's status; every
// one counts as a request with an error status.
TEST_F(GrpcServiceTest, UndecodableBodiesPassTheMetricsAndTheKeyCheckFirst) {
  start();
  struct Case {
    std::string path;
    std::optional<std::string> authorization;
    StatusCode code;
  };
  // The same undecodable body goes out in each case, so the differing statuses come from the path
  // and the header. Health without a key reaches the decoder, since it is exempt from the key
  // check.
  const Case cases[] = {
      {"/zo_engine.v1.ZoEngine/Generate", std::nullopt, StatusCode::UNAUTHENTICATED},
      {"/zo_engine.v1.ZoEngine/Generate", "Bearer wrong", StatusCode::UNAUTHENTICATED},
      {"/zo_engine.v1.ZoEngine/StreamGenerate", std::nullopt, StatusCode::UNAUTHENTICATED},
      {"/zo_engine.v1.ZoEngine/Generate", "Bearer sekret", StatusCode::INTERNAL},
      {"/zo_engine.v1.ZoEngine/StreamGenerate", "Bearer sekret", StatusCode::INTERNAL},
      {"/zo_engine.v1.ZoEngine/Health", std::nullopt, StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization.value_or("(none)"));
    // Read anew for each case, so that each is held to exactly one request and one error, and a
    // miscount shows up at the case that caused it.
    const std::uint64_t requests = metrics().grpc_requests_total.load();
    const std::uint64_t ok = metrics().grpc_status_ok_total.load();
    const std::uint64_t errors = metrics().grpc_status_error_total.load();
    ::grpc::Status status = call_raw(channel_, c.path, "\xff\xff\xff", c.authorization);
    EXPECT_EQ(status.error_code(), c.code);
    if (c.code == StatusCode::UNAUTHENTICATED) {
      EXPECT_EQ(status.error_message(), "missing or invalid bearer token");
    } else {
      // Just the common beginning of the text is looked for, since what follows depends on the
      // message type the method expects.
      EXPECT_NE(status.error_message().find("failed to decode Protobuf message: "), std::string::npos)
          << status.error_message();
    }
    EXPECT_EQ(metrics().grpc_requests_total.load(), requests + 1);
    EXPECT_EQ(metrics().grpc_status_ok_total.load(), ok);
    EXPECT_EQ(metrics().grpc_status_error_total.load(), errors + 1);
    EXPECT_EQ(metrics().grpc_requests_in_flight.load(), 0u);
  }
}

// A request of exactly 4 MiB reaches its method; one byte more is OUT_OF_RANGE, for unary and
// streamed methods alike.
TEST_F(GrpcServiceTest, RequestsOverFourMebibytesAreOutOfRange) {
  start();
  // An unknown length-delimited field (15) fills the message: key, 4-byte length, payload.
  auto fill = [](google::protobuf::Message& m, std::size_t size) {
    // The 5 bytes are one for the key and four for the length. The key of field 15 is 15 * 8 + 2 =
    // 122, which fits one byte, and a four-byte varint covers lengths from 2097152 to 268435455.
    // For an empty message and 4194304 bytes the payload is 4194299, inside that range.
    const std::size_t rest = size - m.ByteSizeLong() - 5;
    m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(15, std::string(rest, 'a'));
    // Checks the arithmetic above. With a size off by one, the two rounds would no longer lie on
    // either side of the limit.
    ASSERT_EQ(m.ByteSizeLong(), size);
  };
  const std::size_t limit = 4 * 1024 * 1024;
  for (std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    proto::ModelsRequest models;
    fill(models, size);
    proto::GenerateRequest generate;
    generate.set_input_text("hi");
    generate.set_max_output_tokens(2);
    // Filled last, because fill() counts the fields already present. A field set afterwards would
    // push the message past the intended size.
    fill(generate, size);
    ClientContext unary_ctx;
    authorize(unary_ctx);
    proto::ModelsResponse listed;
    ::grpc::Status unary = stub_->Models(&unary_ctx, models, &listed);
    ClientContext stream_ctx;
    authorize(stream_ctx);
    auto reader = stub_->StreamGenerate(&stream_ctx, generate);
    proto::GenerateStreamEvent event;
    // The events themselves do not matter here. The stream is read to its end so that Finish() can
    // give the status.
    while (reader->Read(&event)) {
    }
    ::grpc::Status streamed = reader->Finish();
    // The unary and the streamed call are judged by the same rule, so both must have the limit at
    // the same byte: 4194304 passes and 4194305 does not.
    for (const ::grpc::Status* status : {&unary, &streamed}) {
      if (size == limit) {
        EXPECT_TRUE(status->ok()) << status->error_message();
      } else {
        EXPECT_EQ(status->error_code(), StatusCode::OUT_OF_RANGE);
        EXPECT_EQ(status->error_message(),
                  "decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
      }
    }
  }
}

// The service takes no compressed messages: a request the client compressed is refused before
// its method runs, unary and streamed alike.
TEST_F(GrpcServiceTest, CompressedRequestsAreRefused) {
  start();
  proto::GenerateRequest request;
  request.set_input_text(std::string(65536, 'a'));  // compresses well: the client sends it compressed
  request.set_max_output_tokens(2);
  const std::string refusal =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  ClientContext unary_ctx;
  authorize(unary_ctx);
  // The algorithm is set on the context of this one call. The channel stays uncompressed, so the
  // plain call at the end can use the same stub.
  unary_ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  proto::GenerateResponse reply;
  ::grpc::Status unary = stub_->Generate(&unary_ctx, request, &reply);
  EXPECT_EQ(unary.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(unary.error_message(), refusal);
  ClientContext stream_ctx;
  authorize(stream_ctx);
  stream_ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  auto reader = stub_->StreamGenerate(&stream_ctx, request);
  proto::GenerateStreamEvent event;
  // The stream must end without a single event, which shows that the method did not start before
  // the message was refused.
  EXPECT_FALSE(reader->Read(&event));
  ::grpc::Status streamed = reader->Finish();
  EXPECT_EQ(streamed.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(streamed.error_message(), refusal);
  // The same request uncompressed is served.
  ClientContext plain_ctx;
  authorize(plain_ctx);
  request.set_input_text("hi");
  EXPECT_TRUE(stub_->Generate(&plain_ctx, request, &reply).ok());
}

// The status of one call made through grpc core's C API with its request message sent as
// `payload` under the message flags `flags`, reading at most one reply message. With GRPC_WRITE_INTERNAL_COMPRESS
// (0x80000000, the core's mark of a message that is already compressed) and no compression algorithm on the call, the
// request frame goes out with its compressed flag set, the bytes as they are, and no grpc-encoding header: a frame no
// conforming client sends, which the generated client cannot make.
std::pair<grpc_status_code, std::string> core_call(int port, const std::string& method, const std::string& payload,
                                                   uint32_t flags) {
  // Paired with the grpc_shutdown() at the end. The pair is counted by the library, so it does not
  // disturb the server and client already running in this process.
  grpc_init();
  grpc_channel_credentials* creds = grpc_insecure_credentials_create();
  grpc_channel* channel = grpc_channel_create(("127.0.0.1:" + std::to_string(port)).c_str(), creds, nullptr);
  // The channel keeps its own reference to the credentials, so the one held here can be dropped at
  // once.
  grpc_channel_credentials_release(creds);
  grpc_completion_queue* cq = grpc_completion_queue_create_for_next(nullptr);
  grpc_slice path = grpc_slice_from_copied_string(method.c_str());
  // Also bounds the wait further down. The completion queue is waited on without a limit, and it
  // is this deadline that ends the call, and with it the wait, if the server never answers.
  const gpr_timespec deadline = gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_seconds(60, GPR_TIMESPAN));
  grpc_call* call =
      grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, cq, path, nullptr, deadline, nullptr);
  grpc_metadata auth{};
  // The key is a static string and needs no release. The value is a copy and is released below.
  auth.key = grpc_slice_from_static_string("authorization");
  auth.value = grpc_slice_from_copied_string((std::string("Bearer ") + kKey).c_str());
  grpc_slice body = grpc_slice_from_copied_buffer(payload.data(), payload.size());
  // The buffer takes its own reference to the slice, so `body` and the buffer are both released at
  // the end.
  grpc_byte_buffer* request = grpc_raw_byte_buffer_create(&body, 1);
  grpc_metadata_array initial, trailing;
  grpc_metadata_array_init(&initial);
  grpc_metadata_array_init(&trailing);
  // Stays null if the server sends no message, as for a refused request, and is therefore checked
  // before it is destroyed.
  grpc_byte_buffer* reply = nullptr;
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  grpc_slice details = grpc_empty_slice();
  grpc_op ops[6];
  // Sets the flags and reserved fields of the six operations to zero, as the library requires.
  // Only those that differ are filled in below.
  std::memset(ops, 0, sizeof ops);
  ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
  ops[0].data.send_initial_metadata.count = 1;
  ops[0].data.send_initial_metadata.metadata = &auth;
  ops[1].op = GRPC_OP_SEND_MESSAGE;
  ops[1].flags = flags;
  // The payload is sent under the flags just set. Nothing checks that the bytes match the flags,
  // and that is what makes the mismatched frame possible.
  ops[1].data.send_message.send_message = request;
  ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
  ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial;
  ops[4].op = GRPC_OP_RECV_MESSAGE;
  // Takes a single message. A successful stream would have more to read before its status arrived,
  // so a call expected to succeed has to be a unary one.
  ops[4].data.recv_message.recv_message = &reply;
  ops[5].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  ops[5].data.recv_status_on_client.trailing_metadata = &trailing;
  ops[5].data.recv_status_on_client.status = &status;
  ops[5].data.recv_status_on_client.status_details = &details;
  std::string message;
  // The six operations form one batch and complete as one event, so a single wait is enough. The
  // tag can be any pointer, since it is not looked at afterwards.
  if (grpc_call_start_batch(call, ops, 6, &status, nullptr) != GRPC_CALL_OK) {
    // A batch that was not accepted puts no event on the queue, and waiting for one would block
    // forever. The caller gets a status and a text to compare instead.
    status = GRPC_STATUS_UNKNOWN;
    message = "the batch was refused";
  } else {
    grpc_completion_queue_next(cq, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    // The library allocates this string, so it is copied into `message` and then given back with
    // gpr_free().
    char* text = grpc_slice_to_c_string(details);
    message = text;
    gpr_free(text);
  }
  if (reply != nullptr) grpc_byte_buffer_destroy(reply);
  grpc_byte_buffer_destroy(request);
  grpc_slice_unref(body);
  grpc_slice_unref(details);
  grpc_slice_unref(auth.value);
  grpc_slice_unref(path);
  grpc_metadata_array_destroy(&initial);
  grpc_metadata_array_destroy(&trailing);
  // The call goes before the queue it was created on, and the queue before the channel.
  grpc_call_unref(call);
  grpc_completion_queue_shutdown(cq);
  // A queue may be destroyed only after it was shut down and emptied, so events are taken off
  // until the shutdown event arrives.
  while (grpc_completion_queue_next(cq, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(cq);
  grpc_channel_destroy(channel);
  grpc_shutdown();
  return {status, message};
}

// A request frame flagged compressed on a call that names no grpc-encoding is a protocol
// error, unary and streamed alike; the same bytes unflagged are served. (core_call reads one
// reply message, so the served case is a unary one.)
TEST_F(GrpcServiceTest, CompressedFlagWithoutAnEncodingIsAProtocolError) {
  start();
  proto::GenerateRequest request;
  request.set_input_text("hi");
  request.set_max_output_tokens(2);
  // Serialized once and sent unchanged in the three cases, so that the flags and the method are
  // the only things that vary.
  const std::string payload = request.SerializeAsString();
  constexpr uint32_t kAlreadyCompressed = 0x80000000u;
  const std::string refusal =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  struct Case {
    const char* method;
    uint32_t flags;
    grpc_status_code status;
    std::string message;
  };
  // The last case is the control: the same bytes with no flag succeed, so the refusals above it
  // are caused by the flag and not by the payload.
  const Case cases[] = {
      {"/zo_engine.v1.ZoEngine/Generate", kAlreadyCompressed, GRPC_STATUS_INTERNAL, refusal},
      {"/zo_engine.v1.ZoEngine/StreamGenerate", kAlreadyCompressed, GRPC_STATUS_INTERNAL, refusal},
      {"/zo_engine.v1.ZoEngine/Generate", 0, GRPC_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " flags " + std::to_string(c.flags));
    auto [status, message] = core_call(server_->port(), c.method, payload, c.flags);
    EXPECT_EQ(status, c.status) << message;
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(GrpcServiceTest, EmbeddingsAnswerOneRowPerInputInOrder) {
  // The pause of 0 ms is there to select the embedding runner. Without it, the deterministic
  // runner would refuse these requests.
  start({}, std::chrono::milliseconds(0));
  // Returns the reply even if the call failed. The failure is recorded by the EXPECT, and the
  // comparisons that follow then report on an empty reply.
  auto embed = [&](const proto::EmbeddingsRequest& r) {
    ClientContext ctx;
    authorize(ctx);
    proto::EmbeddingsResponse out;
    ::grpc::Status status = stub_->Embeddings(&ctx, r, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return out;
  };
  auto rows = [](const proto::EmbeddingsResponse& out) {
    std::vector<std::vector<float>> v;
    for (const proto::EmbeddingData& d : out.data()) {
      EXPECT_EQ(d.object(), "embedding");
      // At this point `v` holds the rows before this one, so its size is the position the entry
      // must name: 0 for the first, 1 for the second.
      EXPECT_EQ(d.index(), v.size());
      v.emplace_back(d.embedding().begin(), d.embedding().end());
    }
    return v;
  };
  // The same conversion the runner uses for the fourth value of a row, so the expected rows stay
  // right if the enumerators change their numbers.
  const auto last = static_cast<float>(static_cast<int>(core::EmbeddingPooling::Last));
  const auto mean = static_cast<float>(static_cast<int>(core::EmbeddingPooling::Mean));

  // One sequence, through the micro-batcher: last-token pooling and no normalisation by default.
  proto::EmbeddingsRequest single;
  for (std::uint32_t t : {3u, 4u, 5u}) single.add_input(t);
  proto::EmbeddingsResponse one = embed(single);
  EXPECT_EQ(one.object(), "list");
  EXPECT_EQ(one.model(), "Qwen3-0.6B");
  // Three tokens, first 3, last 5, then the pooling and 0 for no normalisation. These are the
  // defaults, because the request set neither.
  EXPECT_EQ(rows(one), (std::vector<std::vector<float>>{{3, 3, 5, last, 0}}));
  EXPECT_EQ(one.usage().prompt_tokens(), 3u);
  EXPECT_EQ(one.usage().total_tokens(), 3u);
  // Naming the default explicitly must give the same row as leaving the field empty.
  single.set_pooling("last");
  EXPECT_EQ(rows(embed(single)), rows(one));

  // `inputs` wins over `input`, also with a single entry.
  proto::EmbeddingsRequest listed = single;
  listed.add_inputs()->add_tokens(7);
  EXPECT_EQ(rows(embed(listed)), (std::vector<std::vector<float>>{{1, 7, 7, last, 0}}));

  // Several sequences, as one job on the worker: input order, the total token count twice.
  proto::EmbeddingsRequest several;
  several.set_pooling("mean");
  several.set_normalize(true);
  proto::EmbeddingInput* first = several.add_inputs();
  first->add_tokens(1);
  first->add_tokens(2);
  several.add_inputs()->add_tokens(9);
  proto::EmbeddingsResponse two = embed(several);
  // {1, 2} gives length 2, first 1, last 2. {9} gives length 1 with 9 as both first and last. The
  // rows differ, so a swapped order would be noticed, and the final 1 is the normalize flag.
  EXPECT_EQ(rows(two), (std::vector<std::vector<float>>{{2, 1, 2, mean, 1}, {1, 9, 9, mean, 1}}));
  // Two tokens and one token make 3 for the request. Prompt and total are equal, since an
  // embedding generates no tokens.
  EXPECT_EQ(two.usage().prompt_tokens(), 3u);
  EXPECT_EQ(two.usage().total_tokens(), 3u);
}

// Embedding work outlives a call cut by the per-call timeout: the call ends with CANCELLED
// "Timeout expired" and counts neither as OK nor as error; the admission is released once the
// embedding was computed.
TEST_F(GrpcServiceTest, ThePerCallTimeoutEndsEmbeddingCalls) {
  state::ServerLimits limits;
  // The limit of 1 s falls inside the pause of 1500 ms, so the call is cut while the runner is
  // still busy for about another half second.
  limits.grpc_request_timeout = std::chrono::seconds(1);
  start({.pausing = false, .limits = limits}, std::chrono::milliseconds(1500));
  proto::EmbeddingsRequest single;
  single.add_input(1);
  proto::EmbeddingsRequest several;
  several.add_inputs()->add_tokens(1);
  several.add_inputs()->add_tokens(2);
  // Both paths are tried: the single sequence through the micro-batcher, and two sequences as one
  // job. The second round needs the model free again, which wait_until_idle() in the first has
  // confirmed.
  for (const proto::EmbeddingsRequest* r : {&single, &several}) {
    SCOPED_TRACE(r->inputs_size());
    const std::uint64_t ok = metrics().grpc_status_ok_total.load();
    const std::uint64_t errors = metrics().grpc_status_error_total.load();
    ClientContext ctx;
    authorize(ctx);
    proto::EmbeddingsResponse out;
    ::grpc::Status status = stub_->Embeddings(&ctx, *r, &out);
    EXPECT_EQ(status.error_code(), StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "Timeout expired");
    // The work is still running when the status arrives, so the release of the admission has to be
    // waited for.
    EXPECT_TRUE(wait_until_idle());
    EXPECT_EQ(metrics().grpc_status_ok_total.load(), ok);
    EXPECT_EQ(metrics().grpc_status_error_total.load(), errors);
    // A call that counts as neither OK nor error must still leave the gauge of running calls, or
    // each timeout would raise it for good.
    EXPECT_EQ(metrics().grpc_requests_in_flight.load(), 0u);
  }
}

TEST_F(GrpcServiceTest, CancellingAStreamFreesItsRequest) {
  start({.pausing = true, .limits = {}});
  proto::GenerateRequest request;
  request.add_input_tokens(1);
  // At 5 ms per step this would run for about 20 s, so the stream is certain to be under way when
  // it is cancelled after three events.
  request.set_max_output_tokens(4000);
  ClientContext ctx;
  authorize(ctx);
  auto reader = stub_->StreamGenerate(&ctx, request);
  proto::GenerateStreamEvent event;
  // Three events have to arrive before the counts below are read, so that they describe a running
  // stream and not one still being opened.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->Read(&event));
  // Fixes the state before the cancellation: one stream and one admission. Without this, the wait
  // for zero below could pass without anything ever having been held.
  EXPECT_EQ(live().service->state()->active_streams.load(), 1u);
  EXPECT_EQ(live().admission->in_flight(), 1u);
  ctx.TryCancel();
  // Events that had already arrived can still be read after the cancellation. They are drained
  // until Read() returns false, and then Finish() gives the status.
  while (reader->Read(&event)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  EXPECT_TRUE(wait_until_idle());
  // The in-flight gauge is back where it was.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (metrics().grpc_requests_in_flight.load() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(metrics().grpc_requests_in_flight.load(), 0u);
}

TEST_F(GrpcServiceTest, DeadlinesEndCallsAndFreeTheirRequests) {
  state::ServerLimits limits;
  // Set for the second half of the test. The client's deadline of 200 ms in the first half is
  // shorter, so there it is the client that gives up first.
  limits.generate_max_duration = std::chrono::seconds(1);
  start({.pausing = true, .limits = limits});
  proto::GenerateRequest request;
  request.add_input_tokens(1);
  request.set_max_output_tokens(4000);
  {  // The client's own deadline.
    ClientContext ctx;
    authorize(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    proto::GenerateResponse out;
    EXPECT_EQ(stub_->Generate(&ctx, request, &out).error_code(), StatusCode::DEADLINE_EXCEEDED);
    // The first request must be gone before the second begins, so that the idle check at the end
    // speaks for the second alone.
    EXPECT_TRUE(wait_until_idle());
  }
  {  // The server's generation deadline.
    ClientContext ctx;
    authorize(ctx);
    proto::GenerateResponse out;
    ::grpc::Status status = stub_->Generate(&ctx, request, &out);
    EXPECT_EQ(status.error_code(), StatusCode::DEADLINE_EXCEEDED);
    // Both deadlines give the same code, so the text tells them apart: this one is written by the
    // server. What stands between the prefix and the phrase below is not compared.
    EXPECT_TRUE(status.error_message().starts_with("generation request ")) << status.error_message();
    EXPECT_NE(status.error_message().find("did not complete within the configured deadline"), std::string::npos);
    EXPECT_TRUE(wait_until_idle());
  }
}

// The server's stream limits end gRPC streams as they end server-sent-event streams: a stream
// past its maximum duration ends with DEADLINE_EXCEEDED and its request is freed.
TEST_F(GrpcServiceTest, TheStreamMaximumDurationEndsStreamsAndFreesTheirRequests) {
  state::ServerLimits limits;
  // One second against about 20 s of steps. The request itself carries no deadline, so nothing but
  // this limit can end the stream in time.
  limits.stream_max_duration = std::chrono::seconds(1);
  start({.pausing = true, .limits = limits});
  proto::GenerateRequest request;
  request.add_input_tokens(1);
  request.set_max_output_tokens(4000);  // about 20 s of steps
  auto [events, status] = read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, request);
  EXPECT_EQ(status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "stream exceeded the configured maximum duration");
  ASSERT_FALSE(events.empty());
  // The stream delivered events and then stopped in the middle: no response event may claim that
  // the generation was completed.
  EXPECT_NE(events.back().event(), "response");
  EXPECT_TRUE(wait_until_idle());
}

TEST_F(GrpcServiceTest, ThePerCallTimeoutCancelsUnaryCallsButNotRunningStreams) {
  state::ServerLimits limits;
  // Half of the 2 s the generation needs. The unary call is cut, while the stream runs past the
  // limit to its end, so for a stream the limit does not cover the time after it has started.
  limits.grpc_request_timeout = std::chrono::seconds(1);
  start({.pausing = true, .limits = limits});
  proto::GenerateRequest request;
  request.add_input_tokens(1);
  request.set_max_output_tokens(400);  // about 2 s of steps
  ClientContext ctx;
  authorize(ctx);
  proto::GenerateResponse out;
  ::grpc::Status status = stub_->Generate(&ctx, request, &out);
  EXPECT_EQ(status.error_code(), StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "Timeout expired");
  // The cancelled generation would run on for about another second if it were not stopped. It has
  // to be off the worker before the stream below begins.
  EXPECT_TRUE(wait_until_idle());

  auto [events, stream_status] =
      read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, request);
  EXPECT_TRUE(stream_status.ok()) << stream_status.error_message();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event(), "response");
  // All 400 tokens arrived, 400 steps of 5 ms, so the stream lasted about twice the limit that cut
  // the unary call.
  EXPECT_EQ(events.back().response().output_tokens_size(), 400);
}

TEST_F(GrpcServiceTest, HundredConcurrentStreamsCompleteWithoutLoss) {
  start();
  constexpr int kStreams = 100;
  constexpr std::uint32_t kTokens = 16;
  // Raised from many threads, hence atomic. It counts the streams that were right in each respect,
  // and the final comparison shows how many were not.
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    // `i` is copied because the loop changes it while the threads run. The rest is taken by
    // reference, which holds because the threads are joined before the test returns. They share
    // one stub, which gRPC allows.
    clients.emplace_back([&, i] {
      proto::GenerateRequest request;
      // Each stream starts from a different token, so its output shows whose it is. Stream 0
      // expects 101 to 116 and stream 1 expects 102 to 117, and a token delivered to the wrong
      // stream breaks the comparison.
      request.add_input_tokens(100 + i);
      request.set_max_output_tokens(kTokens);
      ClientContext ctx;
      authorize(ctx);
      // Bounds each stream, so that a hanging one ends in a failed status and does not block the
      // join below forever.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      auto reader = stub_->StreamGenerate(&ctx, request);
      std::vector<std::uint32_t> tokens;
      proto::GenerateStreamEvent event;
      bool response = false;
      while (reader->Read(&event)) {
        if (event.event() == "step") {
          tokens.insert(tokens.end(), event.step().delta_tokens().begin(), event.step().delta_tokens().end());
        }
        response = response || event.event() == "response";
      }
      std::vector<std::uint32_t> expected;
      for (std::uint32_t t = 0; t < kTokens; ++t) expected.push_back(101 + i + t);
      // Finish() comes after Read() has returned false, as the final status requires. A stream
      // counts if its status is OK, a response event was seen, and the tokens match in number and
      // order.
      if (reader->Finish().ok() && response && tokens == expected) complete.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(complete.load(), kStreams);
  EXPECT_TRUE(wait_until_idle());
}

// A model served by a delegated llama.cpp server (a canned HTTP responder on loopback).
class GrpcDelegatedTest : public ::testing::Test {
 protected:
  // Sets up the delegated model with no worker service at all, which is enough for the tests that
  // use it: their calls go to the backend at `url`. Tests that need the worker call
  // start_with_worker() instead.
  void start(const std::string& url, const state::ServerLimits& limits) {
    sdk::EngineSessionConfig config;
    config.selected_backend = sdk::SelectedBackend::LlamaCpp;
    config.llama_backend = sdk::LlamaCppServerConfig{url, {}};
    sdk::RuntimeReport report;
    report.selected_backend = sdk::SelectedBackend::LlamaCpp;
    state::LiveState live = state::make_live_state("delegated", nullptr, nullptr, report,
                                                   std::make_shared<const sdk::EngineSessionConfig>(config));
    app_.emplace(state::AppState::build(std::move(live), {}).with_api_key(std::string(kKey)).with_limits(limits));
    serve();
  }
  // The same model with the worker and stateless context that start-up gives it (the worker
  // cannot step its streams).
  void start_with_worker(const std::string& url, const state::ServerLimits& limits) {
    sdk::EngineSessionConfig config;
    config.selected_backend = sdk::SelectedBackend::LlamaCpp;
    config.support_tier = sdk::SupportTier::LlamaCpp;
    config.resolution_policy = sdk::ResolutionPolicy::AllowLlamaCpp;
    config.fallback_reason = "llama.cpp backend explicitly requested";
    config.llama_backend = sdk::LlamaCppServerConfig{url, {}};
    auto live = state::build_live_state_inner("delegated", nullptr, config, config::ServerEnvConfig{}, false);
    ASSERT_TRUE(live.ok()) << live.error().message();
    // Copied out before `live` is moved into the application state, because TearDown() has to shut
    // the worker down itself after that state is gone.
    service_ = live->service;
    app_.emplace(
        state::AppState::build(std::move(live).value(), {}).with_api_key(std::string(kKey)).with_limits(limits));
    serve();
  }
  // The common last step of both ways to start. It reads `app_`, so that must have been set first.
  void serve() {
    auto server = GrpcServer::start("127.0.0.1:0", *app_);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    stub_ = proto::ZoEngine::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), ::grpc::InsecureChannelCredentials()));
  }
  // The server stops first, then the state it was using goes, then the worker. `service_` is set
  // by start_with_worker() alone, hence the check.
  void TearDown() override {
    if (server_) server_->shutdown(std::chrono::seconds(5));
    server_.reset();
    app_.reset();
    if (service_) (void)service_->shutdown();
  }
  // Takes a new snapshot for each reading, so that repeated calls follow the current count.
  std::uint64_t admitted() const { return app_->snapshot().admission->in_flight(); }
  // Waits up to 10 s for the model to hold no admission.
  bool wait_until_unadmitted() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (admitted() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read once more instead of assuming the reason the loop ended: it may have been the time
    // limit or the last admission going.
    return admitted() == 0;
  }
  // As in the other fixture: it reads to the end, then returns the messages with the final status.
  // The caller names Message, the other types are deduced.
  template <class Message, class Request, class Method>
  std::pair<std::vector<Message>, ::grpc::Status> read_stream(Method method, const Request& request) {
    ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    auto reader = ((*stub_).*method)(&ctx, request);
    std::vector<Message> items;
    Message item;
    while (reader->Read(&item)) items.push_back(item);
    return {std::move(items), reader->Finish()};
  }

  std::optional<state::AppState> app_;
  std::shared_ptr<generation::NativeGenerationService> service_;
  std::unique_ptr<GrpcServer> server_;
  std::unique_ptr<proto::ZoEngine::Stub> stub_;
};

TEST_F(GrpcDelegatedTest, UnaryMethodsTakeTheTextFromTheBackend) {
  sdk::testing::FakeServer upstream(
      {sdk::testing::http_response(200, R"({"content":"hello","tokens":[5,6],"stop":true,"stop_type":"limit"})")});
  // A start without a worker is enough, since the unary methods get their answer from the backend.
  // The one canned response serves both calls below.
  start(upstream.url(), {});
  proto::GenerateRequest generate;
  generate.set_input_text("p");
  ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
  proto::GenerateResponse out;
  ::grpc::Status status = stub_->Generate(&ctx, generate, &out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(out.model_id(), "delegated");
  EXPECT_EQ(out.output_text(), "hello");
  // The token ids are those the backend reported, 5 and 6, and not ids worked out here from its
  // text.
  EXPECT_EQ(std::vector<std::uint32_t>(out.output_tokens().begin(), out.output_tokens().end()),
            (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(out.status(), "Finished");
  // The backend's "limit" becomes "length", the reason the native model uses for the same outcome,
  // so clients see one vocabulary.
  EXPECT_EQ(out.finish_reason(), "length");

  proto::CompletionRequest completion;
  completion.set_prompt("p");
  ClientContext completion_ctx;
  completion_ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
  proto::CompletionResponse whole;
  status = stub_->Completion(&completion_ctx, completion, &whole);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Native and text methods draw their ids from one counter, so the completion, made directly
  // after, has the number following that of the Generate call.
  EXPECT_EQ(whole.id(), "cmpl-" + std::to_string(out.request_id() + 1));
  ASSERT_EQ(whole.choices_size(), 1);
  EXPECT_EQ(whole.choices(0).text(), "hello");
  EXPECT_EQ(whole.choices(0).finish_reason(), "length");
  EXPECT_EQ(whole.usage().completion_tokens(), 2u);
  // Each call went to the backend once, with no retry and no answer kept from the first.
  EXPECT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(admitted(), 0u);
}

// The streaming methods run a delegated model's stream over its stateless context (its worker
// cannot step it): the server's text arrives, the stream ends with OK after its response, and
// the admission is free again for the next call.
// A delegated backend cannot embed: one sequence (through the micro-batcher) fails INTERNAL,
// several (one job on the worker) INVALID_ARGUMENT, both with the session's text, and neither
// reaches the backend or keeps its admission.
TEST_F(GrpcDelegatedTest, EmbeddingsAreRefusedByTheActiveBackend) {
  // Has no answer to give. The check at the end that it saw no request shows that the refusal was
  // made before the backend was involved.
  sdk::testing::FakeServer upstream({});
  // Started with the worker, because the embedding job of several sequences runs there. Without
  // one, the answer would speak of a missing worker.
  start_with_worker(upstream.url(), {});
  proto::EmbeddingsRequest single;
  single.add_input(1);
  proto::EmbeddingsRequest several;
  several.add_inputs()->add_tokens(1);
  several.add_inputs()->add_tokens(2);
  // The same text comes back under two codes: the single sequence reports it as a failed
  // embedding, the job of several as a request that cannot be served.
  const std::vector<std::pair<const proto::EmbeddingsRequest*, StatusCode>> cases = {
      {&single, StatusCode::INTERNAL}, {&several, StatusCode::INVALID_ARGUMENT}};
  for (const auto& [request, code] : cases) {
    ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    proto::EmbeddingsResponse out;
    ::grpc::Status status = stub_->Embeddings(&ctx, *request, &out);
    EXPECT_EQ(status.error_code(), code) << status.error_message();
    EXPECT_EQ(status.error_message(), "embedding is not supported by the active backend");
  }
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(wait_until_unadmitted());
}

TEST_F(GrpcDelegatedTest, StreamsCarryTheServersTextAndEnd) {
  sdk::testing::FakeServer upstream({sdk::testing::sse_response(
      "data: {\"content\":\" a\"}\n\ndata: {\"content\":\"b\",\"stop\":true,\"stop_type\":\"eos\"}\n\n")});
  state::ServerLimits limits;
  // With one place per model, an admission left behind by a stream would get the next call
  // refused. So the three calls in a row also test the release.
  limits.max_concurrent_requests_per_model = 1;
  start_with_worker(upstream.url(), limits);

  proto::GenerateRequest generate;
  generate.set_input_text("p");
  generate.set_max_output_tokens(4);
  auto [events, status] = read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, generate);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().event(), "request");
  EXPECT_EQ(events.back().event(), "response");
  std::string text;
  for (const auto& e : events) {
    if (e.event() == "step") text += e.step().delta_text();
  }
  // The backend sent " a" and then "b", and the client gets "ab": the space at the very beginning
  // of the answer is dropped.
  EXPECT_EQ(text, "ab");
  // The backend's "eos" becomes "stop", the same reason a client sees when one of its own stop
  // strings ends a native answer.
  EXPECT_EQ(events.back().response().finish_reason(), "stop");
  EXPECT_EQ(events.back().response().model_id(), "delegated");
  // The stream's status can reach the client before its admission is released. With a single
  // place, the next call has to wait for that or risk being refused.
  EXPECT_TRUE(wait_until_unadmitted());

  proto::CompletionRequest completion;
  completion.set_prompt("p");
  completion.set_max_tokens(4);
  auto [chunks, completion_status] =
      read_stream<proto::CompletionChunk>(&proto::ZoEngine::Stub::StreamCompletion, completion);
  ASSERT_TRUE(completion_status.ok()) << completion_status.error_message();
  ASSERT_GE(chunks.size(), 2u);
  std::string completed;
  for (const auto& c : chunks) {
    ASSERT_EQ(c.choices_size(), 1);
    // The id belongs to the stream and follows that of the generate stream before it. It is
    // compared on each chunk, so it may not change on the way.
    EXPECT_EQ(c.id(), "cmpl-" + std::to_string(events.back().response().request_id() + 1));
    completed += c.choices(0).text();
  }
  EXPECT_EQ(completed, "ab");
  EXPECT_EQ(chunks.back().choices(0).finish_reason(), "stop");
  EXPECT_TRUE(wait_until_unadmitted());

  proto::ChatCompletionRequest chat;
  proto::ChatMessage* message = chat.add_messages();
  message->set_role("user");
  message->set_content("p");
  chat.set_max_tokens(4);
  auto [deltas, chat_status] =
      read_stream<proto::ChatCompletionChunk>(&proto::ZoEngine::Stub::StreamChatCompletion, chat);
  ASSERT_TRUE(chat_status.ok()) << chat_status.error_message();
  ASSERT_GE(deltas.size(), 2u);
  std::string answered;
  for (const auto& d : deltas) {
    ASSERT_EQ(d.choices_size(), 1);
    answered += d.choices(0).message().content();
  }
  EXPECT_EQ(answered, "ab");
  EXPECT_EQ(deltas.front().choices(0).message().role(), "assistant");
  // The role belongs to the first chunk. The last one brings the finish reason and leaves the role
  // empty.
  EXPECT_EQ(deltas.back().choices(0).message().role(), "");
  EXPECT_EQ(deltas.back().choices(0).finish_reason(), "stop");
  EXPECT_TRUE(wait_until_unadmitted());

  const std::vector<sdk::testing::RecordedRequest> seen = upstream.requests();
  // One request to the backend for each of the three calls. The chat, too, arrives at the
  // completion path, so its messages were turned into a prompt before they were sent on.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.head.starts_with("post /completion")) << r.head;
    EXPECT_NE(r.body.find(R"("stream":true)"), std::string::npos) << r.body;
  }
}

// A delegated stream that cannot open (its server answers 500) fails its call with no items and
// frees its admission at once.
TEST_F(GrpcDelegatedTest, ADelegatedStreamThatCannotOpenFailsWithoutItems) {
  sdk::testing::FakeServer upstream({sdk::testing::http_response(500, R"({"error":"down"})")});
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  start_with_worker(upstream.url(), limits);
  proto::CompletionRequest completion;
  completion.set_prompt("p");
  // The second round is what proves the release: with a single place, an admission kept by the
  // first would turn its UNAVAILABLE into a refusal for lack of room.
  for (int round = 0; round < 2; ++round) {
    auto [chunks, status] = read_stream<proto::CompletionChunk>(&proto::ZoEngine::Stub::StreamCompletion, completion);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE) << status.error_message();
    // Read without waiting, unlike after a stream that did run, because here the admission has to
    // be free by the time the client has the status.
    EXPECT_EQ(admitted(), 0u);
  }
  // Both rounds got as far as the backend, so neither was turned away earlier and neither was
  // tried twice.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// A client that cancels a delegated stream while the server still has text for it frees the
// stream's admission: the reading of the delegated stream stops instead of waiting on the server.
TEST_F(GrpcDelegatedTest, CancellingADelegatedStreamFreesItsAdmission) {
  std::string body;
  // Each event takes 23 bytes, so the body has 2.3 million. The test reads one chunk of it before
  // it cancels, which leaves the reading side with plenty still to come.
  for (int i = 0; i < 100000; ++i) body += "data: {\"content\":\"x\"}\n\n";
  // Held in an optional so that the test decides when the backend goes away.
  std::optional<sdk::testing::FakeServer> upstream;
  upstream.emplace(std::vector<std::string>{sdk::testing::sse_response(body)});
  upstream->set_hold_open(true);  // the stream stalls after its text instead of ending
  state::ServerLimits limits;
  limits.max_concurrent_requests_per_model = 1;
  start_with_worker(upstream->url(), limits);
  proto::CompletionRequest completion;
  completion.set_prompt("p");
  completion.set_max_tokens(4000);
  ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
  auto reader = stub_->StreamCompletion(&ctx, completion);
  proto::CompletionChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  ASSERT_EQ(chunk.choices_size(), 1);
  EXPECT_EQ(chunk.choices(0).text(), "x");
  // Confirms that the running stream holds the one place, so that the wait for zero below has
  // something to observe.
  EXPECT_EQ(admitted(), 1u);
  ctx.TryCancel();
  while (reader->Read(&chunk)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  // Checked while the backend is still up and holding its connection open. The release is
  // therefore the work of the cancellation and not of a connection that closed.
  EXPECT_TRUE(wait_until_unadmitted());
  upstream.reset();
}

// The native generation deadline does not cut a delegated call: a backend that never answers is
// ended by the per-call timeout instead, and the blocking job keeps the model's admission until
// the delegated call returns.
TEST_F(GrpcDelegatedTest, TheGenerationDeadlineDoesNotCutDelegatedCalls) {
  std::optional<sdk::testing::FakeServer> upstream;
  upstream.emplace(std::vector<std::string>{});
  upstream->set_silent(true);
  state::ServerLimits limits;
  // Shorter than the per-call limit below on purpose. If it did apply to delegated calls, it would
  // strike first, after 1 s, and the status would be DEADLINE_EXCEEDED and not the CANCELLED
  // expected here.
  limits.generate_max_duration = std::chrono::seconds(1);
  limits.grpc_request_timeout = std::chrono::seconds(2);
  limits.max_concurrent_requests_per_model = 1;
  start(upstream->url(), limits);
  proto::GenerateRequest request;
  request.add_input_tokens(1);
  auto generate = [&] {
    ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    proto::GenerateResponse out;
    return stub_->Generate(&ctx, request, &out);
  };
  ::grpc::Status first = generate();
  EXPECT_EQ(first.error_code(), StatusCode::CANCELLED) << first.error_message();
  EXPECT_EQ(first.error_message(), "Timeout expired");
  // The client already has its answer, but the job is still waiting for the backend and keeps the
  // place. Releasing it earlier would let jobs pile up beyond the configured number.
  EXPECT_EQ(admitted(), 1u);
  ::grpc::Status second = generate();
  // The only place is still taken by the first call's job, so the second call is refused for lack
  // of room and does not run into the timeout itself.
  EXPECT_EQ(second.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(second.error_message(), "server is at its maximum concurrent engine-job limit; retry shortly");
  upstream.reset();  // the held connection closes: the delegated call fails and its job ends
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (admitted() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(admitted(), 0u);
}

// The per-call timeout also covers opening a delegated stream: a backend that never answers the
// request ends the call with CANCELLED "Timeout expired" and no items, counted as neither an OK
// nor an error status; the opening job keeps the admission until the backend lets it go.
TEST_F(GrpcDelegatedTest, ThePerCallTimeoutCoversOpeningADelegatedStream) {
  std::optional<sdk::testing::FakeServer> upstream;
  upstream.emplace(std::vector<std::string>{});
  upstream->set_silent(true);
  state::ServerLimits limits;
  limits.grpc_request_timeout = std::chrono::seconds(1);
  limits.max_concurrent_requests_per_model = 1;
  // Started without a worker: opening the delegated stream does not need one, and the call fails
  // on the silent backend alone.
  start(upstream->url(), limits);
  const state::ServerMetrics& metrics = *app_->metrics();
  const std::uint64_t ok = metrics.grpc_status_ok_total.load();
  const std::uint64_t errors = metrics.grpc_status_error_total.load();
  proto::GenerateRequest request;
  request.add_input_tokens(1);
  auto [events, status] = read_stream<proto::GenerateStreamEvent>(&proto::ZoEngine::Stub::StreamGenerate, request);
  // The timeout fell before the stream was open, so not even the request event was sent. Once a
  // stream is running, this limit no longer ends it.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(status.error_code(), StatusCode::CANCELLED) << status.error_message();
  EXPECT_EQ(status.error_message(), "Timeout expired");
  EXPECT_EQ(metrics.grpc_status_ok_total.load(), ok);
  EXPECT_EQ(metrics.grpc_status_error_total.load(), errors);
  // The call itself is over and has left the gauge, while the admission below is still held: the
  // two are released at different moments.
  EXPECT_EQ(metrics.grpc_requests_in_flight.load(), 0u);
  EXPECT_EQ(admitted(), 1u);
  upstream.reset();  // the held connection closes: the opening fails and its job lets the admission go
  EXPECT_TRUE(wait_until_unadmitted());
}

// A native model this build cannot serve (no generation worker): every generation and embedding
// call is admitted and then answered as if its worker had gone, the single embedding sequence as
// a micro-batcher whose queue is gone.
TEST(GrpcUnservedModelTest, CallsAnswerTheWorkerGoneStatuses) {
  // The options serve just to obtain a native configuration. No session is built from them and
  // nothing runs.
  state::testing::DeterministicModelOptions model;
  sdk::EngineSessionConfig config = state::testing::deterministic_session_config(model);
  state::LiveState live = state::make_live_state("unserved", nullptr, nullptr, std::nullopt,
                                                 std::make_shared<const sdk::EngineSessionConfig>(config));
  // Declared before the server started on it, so the server is destroyed first when the test ends.
  state::AppState app = state::AppState::build(std::move(live), {}).with_api_key(std::string(kKey));
  auto server = GrpcServer::start("127.0.0.1:0", app);
  ASSERT_TRUE(server.ok()) << server.error();
  auto stub = proto::ZoEngine::NewStub(
      ::grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()), ::grpc::InsecureChannelCredentials()));
  auto context = [](ClientContext& ctx) { ctx.AddMetadata("authorization", std::string("Bearer ") + kKey); };

  proto::GenerateRequest generate;
  generate.add_input_tokens(10);
  std::vector<std::pair<std::string, ::grpc::Status>> calls;
  {
    ClientContext ctx;
    context(ctx);
    proto::GenerateResponse out;
    calls.emplace_back("Generate", stub->Generate(&ctx, generate, &out));
  }
  {
    ClientContext ctx;
    context(ctx);
    auto reader = stub->StreamGenerate(&ctx, generate);
    proto::GenerateStreamEvent event;
    // No event may come before the failure: a request event would tell the client that its
    // generation had begun.
    EXPECT_FALSE(reader->Read(&event));
    calls.emplace_back("StreamGenerate", reader->Finish());
  }
  for (const auto& [method, status] : calls) {
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE) << method;
    EXPECT_EQ(status.error_message(), "native generation worker is unavailable") << method;
  }
  // One sequence takes the micro-batcher and two take a job on the worker. Each path reports the
  // missing worker in its own way, so the code and the text both differ.
  struct EmbedCase {
    std::size_t sequences;
    StatusCode code;
    const char* message;
  };
  for (const EmbedCase& c :
       {EmbedCase{1, StatusCode::INTERNAL, "embedding failed: embedding microbatch queue is unavailable"},
        EmbedCase{2, StatusCode::UNAVAILABLE, "native generation worker is unavailable"}}) {
    proto::EmbeddingsRequest request;
    // Uses `inputs` even for one sequence. The number of sequences decides the path, not the field
    // they came in.
    for (std::size_t i = 0; i < c.sequences; ++i) request.add_inputs()->add_tokens(10);
    ClientContext ctx;
    context(ctx);
    proto::EmbeddingsResponse out;
    const ::grpc::Status status = stub->Embeddings(&ctx, request, &out);
    EXPECT_EQ(status.error_code(), c.code) << c.sequences;
    EXPECT_EQ(status.error_message(), c.message) << c.sequences;
  }
  // Four calls were admitted and failed. None of them may keep its place, or a model without a
  // worker would fill up by being asked.
  EXPECT_EQ(app.snapshot().admission->in_flight(), 0u);
  (*server)->shutdown(std::chrono::seconds(5));
}

// A stream read off the worker whose reading task crashes after its first event: each method's
// call ends INTERNAL "{label} task failed: {failure}" with the "gRPC stream task failed" record
// in the log (and no record of the reading task's own), after the items sent before the crash.
// A stream that merely ends without its response keeps the stream-ended status.
TEST(GrpcStreamTaskTest, ACrashedReadingTaskEndsTheCallInternal) {
  enum class Method { kGenerate, kCompletion, kChat };
  struct Case {
    std::string_view label;
    Method method;
    bool crash;
    std::size_t sent;  // messages before the end: the generate stream forwards the request event
  };
  // The same breaking reader is run with and without a crash. One message is sent in the generate
  // cases, because that stream passes the first event on. The text streams have sent nothing by
  // then, since that event holds no text.
  const Case cases[] = {
      {"grpc generate stream", Method::kGenerate, true, 1}, {"grpc completion stream", Method::kCompletion, true, 0},
      {"grpc chat stream", Method::kChat, true, 0},         {"grpc generate stream", Method::kGenerate, false, 1},
      {"grpc chat stream", Method::kChat, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.crash ? " crash" : " early end"));
    // The log goes to a temporary file so that the test can read back what was recorded. The file
    // vanishes when it is closed.
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    base::install_logging(*base::LogFilter::parse("zo_engine_server=error"),
                          {.stream = sink, .color = base::LogColor::kNever});
    // Handed both to the reading task and to the pull below. This shared object is how the text of
    // a crash on the reading side gets to the side that ends the call.
    auto failure = std::make_shared<state::OwnedStreamFailure>();
    state::OwnedStreamReader reader = state::testing::reader_that_breaks_after_one_event(c.crash);
    CallWatch watch;
    // Reads under request id 7, the same number that the expected status further down is built
    // with.
    NativeEventPull pull(state::read_owned_stream(7, std::move(reader), failure), watch, {}, failure);
    // Refers to `pull` without owning it, so `pull` has to stay alive until the driver has
    // returned.
    NextItem next = [&pull] { return pull(); };
    std::size_t sent = 0;
    // Takes the place of the network writer: it counts the messages and returns true for each, so
    // an end of the stream cannot come from this side.
    auto count = [&sent](auto) {
      ++sent;
      return true;
    };
    TextStreamContext context = text_stream_context("m", std::nullopt, c.method == Method::kChat);
    ::grpc::Status status = monitor_grpc_stream_task(c.label, [&] {
      // The chat case leaves the switch and is handled by the return after it, so the lambda
      // returns a status on each path.
      switch (c.method) {
        case Method::kGenerate: return drive_grpc_generate_stream(next, count);
        case Method::kCompletion: return drive_grpc_completion_stream(next, context, count);
        case Method::kChat: break;
      }
      return drive_grpc_chat_stream(next, context, count);
    });
    // Logging has to end before the file is rewound, read and closed, because the logger was given
    // this very stream to write to.
    base::shutdown_logging();
    std::rewind(sink);
    std::string log;
    // `ch` is an int, so that EOF stays distinct from each possible byte.
    for (int ch; (ch = std::fgetc(sink)) != EOF;) log += char(ch);
    std::fclose(sink);

    EXPECT_EQ(sent, c.sent);
    if (c.crash) {
      EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
      // The label names the method's task, and the text after the colon is that of the crash
      // itself, so the client and the log below report the same cause.
      EXPECT_EQ(status.error_message(), std::string(c.label) + " task failed: the reader broke");
      EXPECT_NE(log.find("gRPC stream task failed task=" + std::string(c.label) + " error=the reader broke"),
                std::string::npos)
          << log;
    } else {
      // Built with the service's own conversion and not as a literal, so the test asks that an
      // early end is reported as that error, whatever its wording.
      const ::grpc::Status ended = session_error_status(sdk::EngineSessionError::stream_ended_without_response(7, 1));
      EXPECT_EQ(status.error_code(), ended.error_code());
      EXPECT_EQ(status.error_message(), ended.error_message());
      EXPECT_EQ(log.find("gRPC stream task failed"), std::string::npos) << log;
    }
    // Applies to both kinds of end: a crash is logged once, under the gRPC stream's record, and an
    // early end is not logged as a failed task at all.
    EXPECT_EQ(log.find("delegated stream task failed"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zo::server::grpc
