// The Ollama chat and generate routes end to end in process, over models served by the
// deterministic runner (each output token is the previous token plus one) with a real
// tokenizer file: the native NDJSON stream against the whole reply, client stop strings in both,
// the two-line reply of a request with a format, and keep_alive zero after a whole reply and
// after a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "core/engine/engine_core.h"
#include "http/router.h"
#include "server/ollama/keep_alive.h"
#include "server/ollama/ndjson.h"
#include "server/ollama/routes.h"
#include "server/state/owned_stream.h"
#include "server/state/owned_stream_testing.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::ollama {
namespace {

using base::json::Value;
using namespace state::testing;  // NOLINT

// A model named `id` over a deterministic service whose artefacts directory holds `dir`'s
// tokenizer.
state::LiveState tokenized_live(const std::string& id, const std::filesystem::path& dir) {
  DeterministicModelOptions o;
  o.total_blocks = 1024;
  auto [service, report] = spawn_deterministic_service(o);
  sdk::EngineSessionConfig config = deterministic_session_config(o);
  config.mlx_model_artifacts_dir = dir;
  return state::make_live_state(id, nullptr, std::move(service), std::move(report),
                                std::make_shared<const sdk::EngineSessionConfig>(std::move(config)));
}

// The same over the runner `make_runner` builds.
state::LiveState live_with_runner(const std::string& id, const std::filesystem::path& dir,
                                  std::function<std::unique_ptr<core::ExecutionRunner>()> make_runner) {
  DeterministicModelOptions o;
  o.total_blocks = 1024;
  auto started = generation::NativeGenerationService::spawn_with_recycle_threshold(
      [o, make_runner] {
        auto session = deterministic_session(o);
        if (session.ok()) session.value().core().runner = make_runner();
        return session;
      },
      o.tuning);
  if (!started.ok()) throw std::runtime_error(started.error().message());
  auto [service, report] = std::move(started).value();
  sdk::EngineSessionConfig config = deterministic_session_config(o);
  config.mlx_model_artifacts_dir = dir;
  return state::make_live_state(id, nullptr, std::move(service), std::move(report),
                                std::make_shared<const sdk::EngineSessionConfig>(std::move(config)));
}

// A runner that pauses at each step, so a generation outlasts a shutdown.
state::LiveState pausing_live(const std::string& id, const std::filesystem::path& dir) {
  return live_with_runner(id, dir, [] { return std::make_unique<PausingRunner>(std::chrono::milliseconds(5)); });
}

class OllamaStreamTest : public ::testing::Test {
 protected:
  OllamaStreamTest() {
    std::ofstream(dir_.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
    app_.emplace(state::AppState::build(tokenized_live("qwen3-alpha", dir_.path()), {}));
    (void)app_->publish_live(tokenized_live("qwen3-beta", dir_.path()), false);
    router_.route("POST", "/api/chat", [this](http::Request& req) { return ollama_chat(*app_, req); });
    router_.route("POST", "/api/generate", [this](http::Request& req) { return ollama_generate(*app_, req); });
  }
  ~OllamaStreamTest() override {
    for (const state::LiveState& live : app_->snapshots()) (void)state::AppState::retire(live);
  }

  // The reply's status, content type and lines (a streamed body read to its end).
  struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
    std::vector<Value> lines;
  };
  Reply post(const std::string& path, const std::string& body) {
    http::Headers json;
    json.set("content-type", "application/json");
    http::Response res = http::dispatch_in_process(router_, "POST", path, json, body);
    Reply out;
    out.status = res.status;
    out.content_type = std::string(res.headers.get("content-type").value_or(""));
    if (res.stream) {
      while (std::optional<std::string> chunk = res.stream->recv()) out.body += *chunk;
    } else {
      out.body = res.body;
    }
    if (out.content_type == "application/x-ndjson") {
      size_t start = 0;
      while (start < out.body.size()) {
        const size_t end = out.body.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line feed: " << out.body;
        if (end == std::string::npos) break;
        const std::string line = out.body.substr(start, end - start);
        Value v = base::json::parse(line).value();
        // Compact, with the keys in ascending byte order.
        EXPECT_EQ(base::json::write(v, base::json::WriteOptions{.sort_keys = true}), line);
        out.lines.push_back(std::move(v));
        start = end + 1;
      }
    }
    return out;
  }

  static std::string keys(const Value& object) {
    std::string out;
    for (const base::json::Member& m : object.members()) out += (out.empty() ? "" : ",") + m.first;
    return out;
  }

  bool wait_for_models(const std::vector<std::string>& ids) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (app_->model_ids() == ids) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  base::TempDir dir_;
  std::optional<state::AppState> app_;
  http::Router router_;
};

TEST_F(OllamaStreamTest, GenerateStreamsTheWholeReplyTextLineByLine) {
  const std::string request = R"({"model":"qwen3-alpha","prompt":"Once upon a time","options":{"num_predict":6})";
  Reply whole = post("/api/generate", request + R"(,"stream":false})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.content_type, "application/json");
  Value record = base::json::parse(whole.body).value();
  EXPECT_EQ(keys(record),
            "model,created_at,response,done,done_reason,total_duration,load_duration,prompt_eval_count,"
            "prompt_eval_duration,eval_count,eval_duration");
  EXPECT_EQ(record.find("done_reason")->as_string(), "length");
  EXPECT_EQ(*record.find("eval_count")->as_u64(), 6u);
  EXPECT_EQ(*record.find("total_duration")->as_u64(), *record.find("eval_duration")->as_u64());
  const std::string text = record.find("response")->as_string();
  ASSERT_FALSE(text.empty());

  Reply streamed = post("/api/generate", request + "}");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.content_type, "application/x-ndjson");
  ASSERT_GE(streamed.lines.size(), 2u) << streamed.body;
  std::string joined;
  for (size_t i = 0; i + 1 < streamed.lines.size(); ++i) {
    const Value& line = streamed.lines[i];
    EXPECT_EQ(keys(line), "created_at,done,model,response");
    EXPECT_FALSE(line.find("done")->as_bool());
    EXPECT_EQ(line.find("model")->as_string(), "qwen3-alpha");
    EXPECT_FALSE(line.find("response")->as_string().empty()) << "a delta line carries new text";
    joined += line.find("response")->as_string();
  }
  EXPECT_EQ(joined, text);
  const Value& last = streamed.lines.back();
  EXPECT_EQ(keys(last),
            "created_at,done,done_reason,eval_count,eval_duration,load_duration,model,prompt_eval_count,"
            "prompt_eval_duration,response,total_duration");
  EXPECT_TRUE(last.find("done")->as_bool());
  EXPECT_EQ(last.find("done_reason")->as_string(), "length");
  EXPECT_EQ(last.find("response")->as_string(), "");
  EXPECT_EQ(*last.find("eval_count")->as_u64(), 6u);
  EXPECT_EQ(*last.find("prompt_eval_count")->as_u64(), *record.find("prompt_eval_count")->as_u64());
  // The final line is the reply record of the finished result: no duration is measured there.
  for (const char* d : {"total_duration", "load_duration", "prompt_eval_duration", "eval_duration"}) {
    EXPECT_EQ(*last.find(d)->as_u64(), 0u) << d;
  }
}

TEST_F(OllamaStreamTest, ClientStopStringsCutBothReplyForms) {
  const std::string base = R"({"model":"qwen3-alpha","prompt":"Once upon a time","options":{"num_predict":8)";
  Reply whole = post("/api/generate", base + R"(},"stream":false})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  const std::string text = base::json::parse(whole.body).value().find("response")->as_string();
  ASSERT_GE(text.size(), 4u);
  // A stop string from the middle of the text: both forms end before it.
  const std::string stop = text.substr(text.size() / 2, 2);
  const std::string before = text.substr(0, text.find(stop));
  Value stops = Value::array();
  stops.push_back(Value(stop));
  const std::string with_stop = base + R"(,"stop":)" + base::json::write(stops) + "}";

  Reply cut = post("/api/generate", with_stop + R"(,"stream":false})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  Value record = base::json::parse(cut.body).value();
  EXPECT_EQ(record.find("response")->as_string(), before);
  EXPECT_EQ(record.find("done_reason")->as_string(), "stop");

  Reply streamed = post("/api/generate", with_stop + "}");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_FALSE(streamed.lines.empty());
  std::string joined;
  for (size_t i = 0; i + 1 < streamed.lines.size(); ++i) joined += streamed.lines[i].find("response")->as_string();
  EXPECT_EQ(joined, before);
  // The stop line ends the stream: no counts follow.
  const Value& last = streamed.lines.back();
  EXPECT_EQ(keys(last), "created_at,done,done_reason,model,response");
  EXPECT_TRUE(last.find("done")->as_bool());
  EXPECT_EQ(last.find("done_reason")->as_string(), "stop");
  EXPECT_EQ(last.find("response")->as_string(), "");

  // Output that ends with the beginning of a stop string: the held-back end is written as one
  // more delta line just before the final line.
  Value partial = Value::array();
  partial.push_back(Value(text.substr(text.size() - 1) + "~~"));
  Reply held = post("/api/generate", base + R"(,"stop":)" + base::json::write(partial) + "}}");
  ASSERT_EQ(held.status, 200) << held.body;
  ASSERT_GE(held.lines.size(), 2u) << held.body;
  joined.clear();
  for (size_t i = 0; i + 1 < held.lines.size(); ++i) joined += held.lines[i].find("response")->as_string();
  EXPECT_EQ(joined, text);
  EXPECT_EQ(held.lines.back().find("done_reason")->as_string(), "length");
  EXPECT_EQ(*held.lines.back().find("eval_count")->as_u64(), 8u);
}

TEST_F(OllamaStreamTest, ChatStreamsNativelyOrAsTheWholeReplysTwoLines) {
  const std::string request =
      R"({"model":"qwen3-alpha","messages":[{"role":"user","content":"Hello"}],"options":{"num_predict":5})";
  Reply whole = post("/api/chat", request + R"(,"stream":false})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  Value record = base::json::parse(whole.body).value();
  const std::string text = record.find("message")->find("content")->as_string();
  EXPECT_EQ(record.find("done_reason")->as_string(), "length");

  Reply streamed = post("/api/chat", request + "}");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_GE(streamed.lines.size(), 2u) << streamed.body;
  std::string joined;
  for (size_t i = 0; i + 1 < streamed.lines.size(); ++i) {
    EXPECT_EQ(keys(streamed.lines[i]), "created_at,done,message,model");
    EXPECT_EQ(keys(*streamed.lines[i].find("message")), "content,role");
    joined += streamed.lines[i].find("message")->find("content")->as_string();
  }
  EXPECT_EQ(joined, text);
  const Value& last = streamed.lines.back();
  EXPECT_EQ(keys(last),
            "created_at,done,done_reason,eval_count,eval_duration,load_duration,message,model,prompt_eval_count,"
            "prompt_eval_duration,total_duration");
  EXPECT_EQ(base::json::write(*last.find("message")), R"({"content":"","role":"assistant"})");
  EXPECT_EQ(*last.find("eval_count")->as_u64(), 5u);

  // An empty tools list (present) takes the whole-reply path: the message line, then the final
  // line with the reply's counts and measured durations.
  Reply buffered = post("/api/chat", request + R"(,"tools":[]})");
  ASSERT_EQ(buffered.status, 200) << buffered.body;
  EXPECT_EQ(buffered.content_type, "application/x-ndjson");
  ASSERT_EQ(buffered.lines.size(), 2u) << buffered.body;
  EXPECT_EQ(buffered.lines[0].find("message")->find("content")->as_string(), text);
  EXPECT_FALSE(buffered.lines[0].find("done")->as_bool());
  EXPECT_EQ(buffered.lines[1].find("created_at")->as_string(), buffered.lines[0].find("created_at")->as_string());
  EXPECT_EQ(*buffered.lines[1].find("eval_duration")->as_u64(), *buffered.lines[1].find("total_duration")->as_u64());
  EXPECT_EQ(buffered.lines[1].find("done_reason")->as_string(), "length");
}

TEST_F(OllamaStreamTest, KeepAliveZeroUnloadsAfterTheWholeReplyAndAfterTheStream) {
  const std::string messages = R"("messages":[{"role":"user","content":"Hello"}],"options":{"num_predict":3})";
  // The whole reply is sent once the model has gone.
  Reply whole = post("/api/chat", R"({"model":"qwen3-beta","keep_alive":"0",)" + messages + R"(,"stream":false})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(app_->model_ids(), (std::vector<std::string>{"qwen3-alpha"}));

  // A stream runs to its final line; the background unload takes the model afterwards.
  (void)app_->publish_live(tokenized_live("qwen3-beta", dir_.path()), false);
  Reply streamed =
      post("/api/generate", R"({"model":"qwen3-beta","prompt":"Hi","keep_alive":0,"options":{"num_predict":3}})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_FALSE(streamed.lines.empty());
  EXPECT_TRUE(streamed.lines.back().find("done")->as_bool()) << streamed.body;
  EXPECT_EQ(*streamed.lines.back().find("eval_count")->as_u64(), 3u);
  EXPECT_TRUE(wait_for_models({"qwen3-alpha"}));

  // The last model stays: the reply is unchanged and the model still serves.
  Reply last = post("/api/chat", R"({"keep_alive":0,)" + messages + R"(,"stream":false})");
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(app_->model_ids(), (std::vector<std::string>{"qwen3-alpha"}));
}

// Two keep-alive unloads asked for together run side by side: while one still waits for its
// model's running job, the other meets the unload in progress and is refused and logged there
// and then, not queued to unload its model afterwards.
TEST_F(OllamaStreamTest, KeepAliveUnloadsRunSideBySideAndAreRefusedNotQueued) {
  (void)app_->publish_live(tokenized_live("qwen3-gamma", dir_.path()), false);
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  base::install_logging(base::LogFilter::parse("zo_engine_server::ollama=warn").value(),
                        base::LogOptions{.stream = log, .color = base::LogColor::kNever});
  auto logged = [log] {
    std::fflush(log);
    std::rewind(log);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) text.append(buf, n);
    std::fseek(log, 0, SEEK_END);
    return text;
  };
  // A running job on beta: its unload drains, holding the lifecycle, until the job ends.
  std::optional<state::AdmissionPermit> job(app_->try_admit(*app_->snapshot_for_model("qwen3-beta")).value());
  spawn_keep_alive_unload(*app_, "qwen3-beta");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool draining = false;
  while (!draining && std::chrono::steady_clock::now() < until) {
    auto admitted = app_->try_admit(*app_->snapshot_for_model("qwen3-beta"));
    draining = !admitted.ok() && admitted.error() == state::AdmissionError::Draining;
    if (!draining) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(draining);
  spawn_keep_alive_unload(*app_, "qwen3-gamma");
  const std::string refusal =
      "keep_alive unload after Ollama response failed: a model load or unload is already in progress "
      "model_id=qwen3-gamma status=409";
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = logged().find(refusal) != std::string::npos;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused) << logged();
  job.reset();
  stop_keep_alive_unloads();
  EXPECT_EQ(app_->model_ids(), (std::vector<std::string>{"qwen3-alpha", "qwen3-gamma"}));
  base::shutdown_logging();
  std::fclose(log);
}

// The stream idle timeout and maximum duration belong to the server-sent-event streams: an
// NDJSON stream that outlives them still runs to its final line.
TEST_F(OllamaStreamTest, TheServerSentEventStreamLimitsDoNotEndAnNdjsonStream) {
  state::ServerLimits limits;
  limits.stream_max_duration = std::chrono::seconds(1);
  limits.stream_idle_timeout = std::chrono::seconds(1);
  limits.max_concurrent_requests = 4;
  for (const state::LiveState& live : app_->snapshots()) (void)state::AppState::retire(live);
  app_.emplace(state::AppState::build(pausing_live("qwen3-slow", dir_.path()), {}).with_limits(limits));
  Reply streamed = post("/api/generate", R"({"model":"qwen3-slow","prompt":"Hi","options":{"num_predict":300}})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_GE(streamed.lines.size(), 2u) << streamed.body;
  const Value& last = streamed.lines.back();
  ASSERT_EQ(last.find("error"), nullptr) << streamed.body;
  EXPECT_TRUE(last.find("done")->as_bool());
  EXPECT_EQ(last.find("done_reason")->as_string(), "length");
  EXPECT_EQ(*last.find("eval_count")->as_u64(), 300u);
}

TEST_F(OllamaStreamTest, AFailureAfterTheStreamStartedIsTheLastLine) {
  (void)app_->publish_live(pausing_live("qwen3-slow", dir_.path()), false);
  http::Headers json;
  json.set("content-type", "application/json");
  http::Response res =
      http::dispatch_in_process(router_, "POST", "/api/generate", json,
                                R"({"model":"qwen3-slow","prompt":"Hi","options":{"num_predict":10000}})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(res.stream);
  std::optional<std::string> first = res.stream->recv();
  ASSERT_TRUE(first);
  EXPECT_FALSE(base::json::parse(*first).value().find("done")->as_bool());
  // The worker shuts down under the stream: the stream ends with one error line, the status
  // having been sent already.
  std::thread stop([live = *app_->snapshot_for_model("qwen3-slow")] { (void)live.service->shutdown(); });
  std::string last;
  while (std::optional<std::string> chunk = res.stream->recv()) last = *chunk;
  stop.join();
  ASSERT_FALSE(last.empty());
  ASSERT_EQ(last.back(), '\n');
  Value line = base::json::parse(last.substr(0, last.size() - 1)).value();
  EXPECT_EQ(keys(line), "error") << last;
  EXPECT_TRUE(line.find("error")->as_string().ends_with(
      "violated session report invariants: native generation worker shut down"))
      << last;
}

// A delegated stream whose reading task crashes after its first event: the stream task reports
// the crash as its own failure (the "Ollama stream task failed" record and the "generation stream
// task failed: {}" last line), never with the reading task's record. A stream that merely ends
// without its response ends with the engine's ended-early error and no failure record.
TEST_F(OllamaStreamTest, ACrashedDelegatedReadingTaskIsTheStreamTasksFailure) {
  struct Case {
    const char* name;
    bool crash;
    const char* last_error;
  };
  const Case cases[] = {
      {"crash", true, "generation stream task failed: the reader broke"},
      {"early end", false, "stream for request 7 ended after 1 events without a final response"},
  };
  auto tokenizer = tokenizer::EngineTokenizer::from_model_dir_cached(dir_.path().string());
  ASSERT_TRUE(tokenizer.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    base::install_logging(*base::LogFilter::parse("zo_engine_server=error"),
                          {.stream = sink, .color = base::LogColor::kNever});
    auto failure = std::make_shared<state::OwnedStreamFailure>();
    state::OwnedStreamReader reader = state::testing::reader_that_breaks_after_one_event(c.crash);
    http::Response res = ollama_stream_response(state::read_owned_stream(7, std::move(reader), failure), failure,
                                                tokenizer.value(), {}, true);
    ASSERT_TRUE(res.stream);
    std::string body;
    while (std::optional<std::string> chunk = res.stream->recv()) body += *chunk;
    base::shutdown_logging();
    std::rewind(sink);
    std::string log;
    for (int ch; (ch = std::fgetc(sink)) != EOF;) log += char(ch);
    std::fclose(sink);

    ASSERT_FALSE(body.empty());
    ASSERT_EQ(body.back(), '\n');
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
    Value line = base::json::parse(body.substr(0, body.size() - 1)).value();
    EXPECT_EQ(keys(line), "error") << body;
    EXPECT_EQ(line.find("error")->as_string(), c.last_error);
    EXPECT_EQ(log.find("Ollama stream task failed error=the reader broke") != std::string::npos, c.crash) << log;
    EXPECT_EQ(log.find("delegated stream task failed"), std::string::npos) << log;
  }
}

// A generation the engine fails ends the stream with the error the whole reply answers, never
// with a done line that reads as a normal end.
TEST_F(OllamaStreamTest, AFailedGenerationEndsTheStreamWithItsError) {
  (void)app_->publish_live(
      live_with_runner("qwen3-failing", dir_.path(),
                       [] { return std::make_unique<FailingRunner>(0, "injected runner failure"); }),
      false);
  const std::string expected = "generation failed: injected runner failure";
  for (const std::string path : {"/api/chat", "/api/generate"}) {
    const std::string input =
        path == "/api/chat" ? R"("messages":[{"role":"user","content":"Hi"}])" : R"("prompt":"Hi")";
    Reply whole = post(path, R"({"model":"qwen3-failing","stream":false,)" + input + "}");
    EXPECT_EQ(whole.status, 500) << path << ": " << whole.body;
    EXPECT_EQ(base::json::parse(whole.body).value().find("error")->as_string(), expected) << path;
    Reply streamed = post(path, R"({"model":"qwen3-failing",)" + input + "}");
    EXPECT_EQ(streamed.status, 200) << path << ": " << streamed.body;
    ASSERT_FALSE(streamed.lines.empty()) << path;
    for (const Value& line : streamed.lines) {
      EXPECT_FALSE(line.find("done") && line.find("done")->as_bool()) << path << ": " << streamed.body;
    }
    EXPECT_EQ(keys(streamed.lines.back()), "error") << path << ": " << streamed.body;
    EXPECT_EQ(streamed.lines.back().find("error")->as_string(), expected) << path;
  }
}

TEST_F(OllamaStreamTest, AClientThatGoesAwayEndsTheGeneration) {
  (void)app_->publish_live(pausing_live("qwen3-slow", dir_.path()), false);
  http::Headers json;
  json.set("content-type", "application/json");
  http::Response res = http::dispatch_in_process(
      router_, "POST", "/api/chat", json,
      R"({"model":"qwen3-slow","messages":[{"role":"user","content":"Hi"}],"options":{"num_predict":10000}})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(res.stream);
  ASSERT_TRUE(res.stream->recv());
  res.stream->close();
  // The request is cancelled and its admission released long before its 10000 steps.
  const state::LiveState live = *app_->snapshot_for_model("qwen3-slow");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until &&
         (live.service->state()->active_streams.load() != 0 || live.admission->in_flight() != 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live.service->state()->active_streams.load(), 0u);
  EXPECT_EQ(live.admission->in_flight(), 0u);
}

}  // namespace
}  // namespace zo::server::ollama
