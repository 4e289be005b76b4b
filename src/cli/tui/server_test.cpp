// Server control and the Serve screen, driven through the App with stand-ins: a shell script in
// place of zo-engine-server and, for external servers and health answers, a small HTTP server
// on 127.0.0.1 probed through the real curl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/temp_dir.h"
#include "cli/tui/app.h"
#include "cli/tui/app_testing.h"
#include "http/router.h"
#include "http/server.h"

namespace zo::tui {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Answers /health with `body` while it lives.
class HealthStandIn {
 public:
  // Each GET of /health adds one to the count and returns the text given here. The handler holds a
  // bare `this`, so the object must stay at one address while its server runs; tests keep it as a
  // local or behind a unique_ptr.
  explicit HealthStandIn(std::string body) : body_(std::move(body)) {
    auto router = std::make_shared<http::Router>();
    router->get("/health", [this](http::Request&) {
      ++hits_;
      return http::Response::json(200, body_);
    });
    server_ = std::move(*http::Server::start(http::ServerOptions{}, router));
  }
  std::string port() const { return std::to_string(server_->port()); }
  int hits() const { return hits_; }

 private:
  std::string body_;
  std::atomic<int> hits_{0};
  // Declared last so that it is destroyed first: the route handler reads body_ and hits_ through
  // `this`, and both must still exist until the server is gone.
  std::unique_ptr<http::Server> server_;
};

// A port nothing listens on (bound by a server that is then stopped).
std::string closed_port() {
  // The port text is built for the return value before `gone` is destroyed, so it is read from a
  // running server, which then ends with this scope.
  HealthStandIn gone("{}");
  return gone.port();
}

// Gives each test its own temporary directory, launch script and App. Nothing in the App moves by
// itself here: a test changes fields or sends keys, then calls tick() until the effect shows.
class ServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.hub_loading = false;
    // Ticks probe the configured address. A closed port keeps the App from adopting a server that
    // happens to run on the default port, unless a test points it at one.
    app_.serve_port = closed_port();
    // The stand-in server: its behaviour comes from the label's first word in $ZO_TEST_MODE,
    // passed through a file beside it so the App's environment stays untouched.
    script_ = (dir_.path() / "server.sh").string();
    mode_ = (dir_.path() / "mode").string();
    // The script reads the mode file on each run, so set_mode() between two starts changes the
    // behaviour without rewriting the script. The sleeping modes use `exec`, so the process the
    // job knows by its pid is the sleeper itself and stopping it leaves no grandchild behind. The
    // temporary stream closes at the end of this statement, before the file is made executable and
    // run.
    std::ofstream(script_)
        << "#!/bin/sh\n"
           "echo \"$@\" > '" +
               (dir_.path() / "args").string() +
               "'\n"
               "case $(cat '" +
               mode_ +
               "') in\n"
               "  ready) echo 'INFO zo_engine_server: Listening on http://127.0.0.1:1'; exec sleep 30;;\n"
               "  quiet) exec sleep 30;;\n"
               "  fail) echo 'warn: Address already in use'; echo 'some error here'; exit 1;;\n"
               "  crash) echo 'Listening on http://x'; sleep 0.3; exit 2;;\n"
               "esac\n";
    ::chmod(script_.c_str(), 0755);
    app_.server_program = script_;
  }
  // A failed ASSERT leaves a test early, perhaps with a child still in its 30 second sleep, so the
  // job is cancelled here and not only at the end of each test.
  void TearDown() override {
    if (app_.server_job) app_.server_job->cancel();
  }
  void set_mode(std::string_view mode) { std::ofstream(mode_) << mode << "\n"; }
  template <class F>
  bool tick_until(F done) {
    // Ticks at least once, and tests the condition straight after each tick, so a caller sees the
    // state exactly as the deciding tick left it. The limit of 8 s is shorter than the script's
    // sleep, so a child does not end by itself within one wait. A timeout returns false, which
    // callers must assert on.
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
      app_.tick();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A finished download of `label` with the given preset and path.
  std::size_t finished_download(std::optional<std::string> preset, std::optional<std::string> output) {
    DownloadTask t;
    t.label = "Zo Alpha 4-bit";
    // No cached model goes by this name, so with neither a preset nor an output path there is
    // nothing to serve; ArgumentsByPresetAndDirectory needs that case.
    t.repo = "nobody/not-in-cache";
    t.target = t.repo;
    t.preset = std::move(preset);
    t.output = std::move(output);
    // A job that has already ended, with no process behind it; the exit code is then set to 0 so
    // that the download counts as a success.
    t.job = Job::failed("");
    t.job->exit_code = 0;
    app_.downloads.push_back(std::move(t));
    // An index, unlike a reference, stays good when a later push_back moves the elements.
    return app_.downloads.size() - 1;
  }
  base::TempDir dir_{"zo-tui-serve"};
  std::string script_, mode_;
  App app_;
};

TEST(TuiServerTest, AddressChecksAndUrls) {
  struct Case {
    std::string_view host, port;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"127.0.0.1", "31418", "http://127.0.0.1:31418"},
      {"  ", "", "http://127.0.0.1:31418"},
      {"::1", "8080", "http://[::1]:8080"},
      {"[::1]", "8080", "http://[::1]:8080"},
      {"my-host.local_1", "+80", "http://my-host.local_1:+80"},
      {"my host", "80", std::nullopt},
      {"h", "0", std::nullopt},
      {"h", "65536", std::nullopt},
      {"h", "-1", std::nullopt},
      {"h", "+", std::nullopt},
      {"h", "80a", std::nullopt},
      {"h", "65535", "http://h:65535"},
      {"h", "008080", "http://h:008080"},
      {"h", "0000000000065536", std::nullopt},
      {"h", "000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(server_base_url(c.host, c.port), c.url) << c.host << " " << c.port;

  struct Health {
    std::string_view body;
    bool healthy;
    std::optional<std::string> model;
  };
  // The status must be exactly "ok", in lower case. A service name that is a string must be
  // zo-engine-server, while a missing one or one of another type is let through. A model_id that
  // is not a string is ignored and does not make the answer unhealthy.
  const Health answers[] = {
      {R"({"status":"ok","service":"other"})", false, std::nullopt},
      {R"({"status":"ok"})", true, std::nullopt},
      {R"({"status":"ok","service":42,"model_id":"m"})", true, "m"},
      {R"({"status":"ok","service":"zo-engine-server","model_id":7})", true, std::nullopt},
      {R"({"status":"OK"})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const Health& h : answers) {
    auto got = parse_health_answer(h.body);
    EXPECT_EQ(got.has_value(), h.healthy) << h.body;
    if (got) {
      EXPECT_EQ(got->model_id, h.model) << h.body;
    }
  }

  // Case does not matter, but wording and address must come together: "listening on port 31418"
  // and "preview listening" give no address, and a bare URL lacks the wording.
  for (std::string_view line : {"2026 INFO zo_engine_server::app: LISTENING ON HTTP://127.0.0.1:5",
                                "preview listening bind_address=1.2.3.4", "x Preview Listening on 1.2.3.4"}) {
    EXPECT_TRUE(is_listening_line(line)) << line;
  }
  for (std::string_view line : {"listening on port 31418", "preview listening", "http://127.0.0.1"}) {
    EXPECT_FALSE(is_listening_line(line)) << line;
  }

  // In these cases the earliest line that reads like an error wins, even when another follows it.
  // With no such line the last one that is not blank is taken, and blank lines alone give no
  // result.
  EXPECT_EQ(pick_server_error_line({"info", "Error: bad model", "bye"}), "Error: bad model");
  EXPECT_EQ(pick_server_error_line({"x Address already in use", "some error"}), "x Address already in use");
  EXPECT_EQ(pick_server_error_line({"it failed", "MLX error: busy", "  "}), "it failed");
  EXPECT_EQ(pick_server_error_line({"first", "last", " "}), "last");
  EXPECT_EQ(pick_server_error_line({" "}), std::nullopt);
}

TEST_F(ServerControlTest, ArgumentsByPresetAndDirectory) {
  // This mode stays alive without ever printing a listening line, so the job is still running when
  // the second start is tried.
  set_mode("quiet");
  // An empty port means the default one, which makes the expected arguments fixed. The script
  // opens no socket, so it does not matter whether that port is free.
  app_.serve_port = "";
  ASSERT_TRUE(app_.start_server_for_download(finished_download("qwen-p", "/models/snap")));
  EXPECT_EQ(app_.last_server_argv,
            (std::vector<std::string>{script_, "--host", "127.0.0.1", "--port", "31418", "--mlx", "--preset", "qwen-p",
                                      "--mlx-model-artifacts-dir", "/models/snap"}));
  EXPECT_EQ(app_.server_job->log.front(), "spawning " + script_ + " for Zo Alpha 4-bit");
  EXPECT_EQ(app_.server_url, "http://127.0.0.1:31418");
  EXPECT_EQ(app_.server_model, "Zo Alpha 4-bit");
  EXPECT_EQ(app_.served_dir, "/models/snap");

  // A server is up: another start is refused.
  EXPECT_FALSE(app_.start_server_for_download(finished_download("p", std::nullopt)));
  EXPECT_TRUE(toasted(app_, "stop the running server first (x on Serve)"));
  // Clears the job and the URL together. The next start depends on it, because a running job would
  // have it refused.
  app_.stop_server();
  EXPECT_FALSE(app_.server_job);
  EXPECT_FALSE(app_.server_url);

  ASSERT_TRUE(app_.start_server_for_download(finished_download("p", std::nullopt)));
  // Only the last four arguments differ from the first launch: with a preset but no output path,
  // the server is told to find the model files in the hf-cache.
  const std::vector<std::string> tail(app_.last_server_argv.end() - 4, app_.last_server_argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--preset", "p", "--resolve-model-artifacts", "hf-cache"}));
  app_.stop_server();

  // Fails before any launch, yet leaves a job with exit code -1 that records the failure. Such an
  // ended job does not block later starts: the next ones are refused for their own reasons, not
  // for a running server.
  EXPECT_FALSE(app_.start_server_for_download(finished_download(std::nullopt, std::nullopt)));
  EXPECT_TRUE(toasted(app_, "no server artifact path could be resolved for this download"));
  EXPECT_EQ(app_.server_job->exit_code, -1);

  app_.serve_host = "bad host";
  EXPECT_FALSE(app_.start_server_for_download(finished_download("p", "/x")));
  EXPECT_TRUE(toasted(app_, "host must be a hostname or IP address"));
  // A valid host again, so that the port alone can cause the next refusal.
  app_.serve_host = "::1";
  app_.serve_port = "0";
  EXPECT_FALSE(app_.start_server_for_download(finished_download("p", "/x")));
  EXPECT_TRUE(toasted(app_, "port must be 1-65535"));

  // Host and port are both valid now, so the start gets as far as launching the program, which
  // does not exist.
  app_.serve_port = closed_port();
  app_.server_program = (dir_.path() / "missing").string();
  EXPECT_FALSE(app_.start_server_for_download(finished_download("p", "/x")));
  ASSERT_EQ(app_.server_job->log.size(), 1u);
  // rfind with position 0 tests for a prefix. The text after it is the system's own error message,
  // which is not fixed here.
  EXPECT_EQ(app_.server_job->log[0].rfind("failed to launch server (" + *app_.server_program + "): ", 0), 0u);
}

TEST_F(ServerControlTest, ReadyFromTheListeningLineThenChatOpens) {
  set_mode("ready");
  app_.screen = Screen::kServe;
  // Start returns whether the launch went through, and that result becomes the request to open
  // Chat once the server is ready.
  app_.chat_when_ready = app_.start_server_for_download(finished_download("p", "/m"));
  ASSERT_TRUE(app_.chat_when_ready);
  // Drawn before the first tick, so the listening line has not been acted on even if the script
  // has already printed it.
  auto rows = frame_rows(app_, 120, 30);
  EXPECT_TRUE(shows(rows, "Starting… large models can take a minute to load"));
  EXPECT_TRUE(shows(rows, "starting… (large models can take a minute to load)"));
  // No tick runs between this wait and the checks below, so the tick that finds the listening line
  // must also switch the screen, show the toast and clear chat_when_ready.
  ASSERT_TRUE(tick_until([&] { return app_.server_ready; }));
  EXPECT_EQ(app_.screen, Screen::kChat);
  EXPECT_TRUE(toasted(app_, "Server ready — type a message"));
  EXPECT_FALSE(app_.chat_when_ready);
  app_.screen = Screen::kServe;
  rows = frame_rows(app_, 120, 30);
  EXPECT_TRUE(shows(rows, "Running — press b or click to open Chat · c copy · x stop"));
  EXPECT_TRUE(shows(rows, "● running at " + *app_.server_url + "   Enter chat   c copy · x stop"));
  EXPECT_TRUE(shows(rows, "curl " + *app_.server_url + "/v1/chat/completions"));

  // x asks, y stops: the child is gone and the state is cleared.
  const pid_t pid = *app_.server_job->pid();
  // The pid was copied first because stopping clears server_job, and with it the only way to ask
  // for the pid.
  app_.on_key(char_key('x'));
  ASSERT_TRUE(app_.modal && std::holds_alternative<StopServer>(*app_.modal));
  app_.on_key(char_key('y'));
  EXPECT_TRUE(toasted(app_, "server stopped"));
  EXPECT_FALSE(app_.server_ready);
  EXPECT_FALSE(app_.server_job);
  // Signal 0 delivers nothing and only asks whether the process exists. A child that had ended but
  // was not yet waited for would still answer 0, so this also proves that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ServerControlTest, FailuresBeforeAndAfterReady) {
  set_mode("fail");
  ASSERT_TRUE(app_.start_server_for_download(finished_download("p", "/m")));
  // The script prints two lines that look like errors before it exits with 1; the toast carries
  // the earlier one, as pick_server_error_line() chooses.
  ASSERT_TRUE(tick_until([&] { return toasted(app_, "server failed to start — warn: Address already in use"); }));
  EXPECT_FALSE(app_.server_url);
  app_.screen = Screen::kServe;
  EXPECT_TRUE(shows(frame_rows(app_, 120, 30), "✗ failed: warn: Address already in use"));

  set_mode("crash");
  // Old toasts would still match, so they go before the second run. That run reuses the same
  // download, and the failed job left from the first does not stand in its way.
  app_.toasts.clear();
  ASSERT_TRUE(app_.start_server_for_download(app_.downloads.size() - 1));
  // The crash mode waits 0.3 s between its listening line and its exit, which gives the 10 ms
  // ticks time to see the server ready. Only an exit after that point gives the "server stopped"
  // toast; one before it gives "failed to start".
  ASSERT_TRUE(tick_until([&] { return app_.server_ready; }));
  ASSERT_TRUE(tick_until([&] { return toasted(app_, "server stopped — restart it on Serve"); }));
  EXPECT_FALSE(app_.server_ready);
  EXPECT_FALSE(app_.server_url);
  app_.screen = Screen::kChat;
  EXPECT_TRUE(shows(frame_rows(app_, 120, 30), "4 Serve"));
}

TEST_F(ServerControlTest, AdoptsAnExternalServerAndOnlyForgetsIt) {
  // Held by pointer so that the test can shut the server down halfway with reset().
  auto ext = std::make_unique<HealthStandIn>(R"({"status":"ok","service":"zo-engine-server","model_id":"ext-model"})");
  app_.serve_port = ext->port();
  // Nothing was started here: the health probe made by tick() is enough for the App to take the
  // server over, with the model name from its answer.
  ASSERT_TRUE(tick_until([&] { return app_.server_ready; }));
  EXPECT_TRUE(app_.server_external);
  EXPECT_EQ(app_.server_model, "ext-model");
  EXPECT_EQ(app_.server_url, "http://127.0.0.1:" + ext->port());
  EXPECT_TRUE(toasted(app_, "Found running server — press t Chat"));
  app_.screen = Screen::kServe;
  EXPECT_TRUE(shows(frame_rows(app_, 120, 30), "(external)  Enter chat   c copy · x detach"));

  // Stopping only detaches.
  app_.on_key(char_key('x'));
  ASSERT_TRUE(app_.modal && std::holds_alternative<StopServer>(*app_.modal));
  EXPECT_TRUE(shows(frame_rows(app_, 120, 30), "Detach external server"));
  app_.on_key(char_key('y'));
  EXPECT_TRUE(toasted(app_, "detached external server — stop the process outside the TUI"));
  // Detaching must not claim that the process ended. The server does go on running, which is why
  // the next wait finds it again at the unchanged address.
  EXPECT_FALSE(toasted(app_, "server stopped"));
  EXPECT_FALSE(app_.server_ready);

  // Found again, then dropped once it stops answering.
  ASSERT_TRUE(tick_until([&] { return app_.server_ready; }));
  ext.reset();
  ASSERT_TRUE(tick_until([&] { return !app_.server_ready; }));
  EXPECT_FALSE(app_.server_external);
  EXPECT_FALSE(app_.server_url);
}

TEST_F(ServerControlTest, ProbesAnswerAboutTheCurrentAddressOnly) {
  HealthStandIn ext(R"({"status":"ok"})");
  app_.serve_port = ext.port();
  app_.tick();  // starts a probe of this address
  ASSERT_TRUE(app_.health_rx);
  app_.serve_port = closed_port();  // its answer is now stale
  // Leaves time for the answer to arrive before the next tick, so that tick is handed a healthy
  // answer for an address that is no longer configured.
  std::this_thread::sleep_for(300ms);
  // Up to 100 ticks, about a second, until the new address has been probed. If the old answer had
  // been accepted, server_ready would be true below.
  for (int i = 0; i < 100 && app_.last_probed_url != app_.configured_server_url(); ++i) {
    app_.tick();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(app_.server_ready);
  EXPECT_EQ(app_.last_probed_url, app_.configured_server_url());
}

// The panel's status line by server state, first matching row of the table winning; a job that
// exited is the only job these cases need, so no child runs.
TEST(TuiServeScreenTest, StatusLineByServerState) {
  struct Case {
    bool url, ready, external, exited_job;
    std::string_view shown;
    std::string_view absent;
  };
  // An external server counts as running whatever the job says. For the App's own server an exited
  // job wins over the ready flag: if it had been ready the line says "stopped", and only one that
  // never was shows "failed:". The second row holds no job, so the copy and stop hints that follow
  // "Enter chat" for a live job are absent.
  const Case cases[] = {
      {true, true, true, true, "(external)  Enter chat   c copy · x detach", ""},
      {true, true, false, false, "running at http://127.0.0.1:9   Enter chat ", "Enter chat   c copy"},
      {true, true, false, true, "stopped — pick a model and press Enter", "running at"},
      {false, true, false, true, "stopped — pick a model and press Enter", "failed:"},
      {false, false, false, true, "failed: ", "stopped"},
      {false, false, false, false, "stopped — pick a model and press Enter", "failed:"},
  };
  for (const Case& c : cases) {
    // A new App for each row, and no tick, so the flags are drawn exactly as set and no probe can
    // change them.
    App app;
    app.hub_loading = false;
    app.screen = Screen::kServe;
    if (c.url) app.server_url = "http://127.0.0.1:9";
    app.server_ready = c.ready;
    app.server_external = c.external;
    if (c.exited_job) app.server_job = Job::failed("boom");
    const auto rows = frame_rows(app, 120, 30);
    SCOPED_TRACE(std::string(c.shown));
    EXPECT_TRUE(shows(rows, c.shown));
    if (!c.absent.empty()) EXPECT_FALSE(shows(rows, c.absent));
  }
}

TEST(TuiServeScreenTest, FieldsKeysAndLogPaging) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kServe;
  app.serve_port = "1";  // nothing to probe on the default address
  app.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(toasted(app, "no installed models — press 2 for Models"));
  app.on_key(char_key('x'));
  EXPECT_TRUE(toasted(app, "no server running"));
  app.on_key(char_key('c'));
  EXPECT_TRUE(toasted(app, "nothing to copy yet"));

  // Tab edits the host: letters that are keys elsewhere are text here.
  app.serve_host = "héllo";
  app.on_key(key(KeyCode::kTab));
  EXPECT_EQ(app.serve_focus, 1);
  // The cursor counts characters, not bytes: "héllo" is 6 bytes long but the cursor lands at 5.
  // Four steps left put it at 1, behind the "h".
  EXPECT_EQ(app.serve_host_cursor, 5u);
  app.on_key(key(KeyCode::kLeft));
  app.on_key(key(KeyCode::kLeft));
  app.on_key(key(KeyCode::kLeft));
  app.on_key(key(KeyCode::kLeft));
  app.on_key(key(KeyCode::kBackspace));
  EXPECT_EQ(app.serve_host, "éllo");
  // Backspace left the cursor at 0, so Delete takes the "é", both bytes at once. The two keys
  // typed next go in at the front and give "x llo".
  app.on_key(key(KeyCode::kDelete));
  EXPECT_EQ(app.serve_host, "llo");
  app.on_key(char_key('x'));
  app.on_key(char_key(' '));
  EXPECT_EQ(app.serve_host, "x llo");
  EXPECT_FALSE(app.modal);
  auto rows = frame_rows(app, 100, 30);
  EXPECT_TRUE(shows(rows, "host must be a hostname or IP address"));
  app.serve_host_cursor = 99;  // a cursor beyond the text is limited first
  app.on_key(key(KeyCode::kDelete));
  EXPECT_EQ(app.serve_host, "x llo");
  app.on_key(key(KeyCode::kHome));
  app.on_key(key(KeyCode::kBackspace));
  EXPECT_EQ(app.serve_host, "x llo");
  app.serve_host = "localhost";
  app.on_key(key(KeyCode::kTab));
  EXPECT_EQ(app.serve_focus, 2);
  // Tab put the cursor behind the "1", so Backspace empties the field. An empty port stands for
  // the default and shows no error, while the "0" typed next does.
  app.on_key(key(KeyCode::kBackspace));
  EXPECT_EQ(app.serve_port, "");
  EXPECT_FALSE(shows(frame_rows(app, 100, 30), "port must be 1-65535"));
  app.on_key(char_key('0'));
  EXPECT_TRUE(shows(frame_rows(app, 100, 30), "port must be 1-65535"));
  app.on_key(key(KeyCode::kTab));
  EXPECT_EQ(app.serve_focus, 0);
  // Focus is back at 0, and with no models to move through, Up goes to the tab bar.
  app.on_key(key(KeyCode::kUp));
  EXPECT_TRUE(app.tabs_focused);

  // 30 log lines in an 11-row panel: pages of 10.
  app.tabs_focused = false;
  app.server_job = Job::failed("");
  // The log must hold exactly the 30 lines added below for the offsets to come out as expected.
  app.server_job->log.clear();
  for (int i = 0; i < 30; ++i) app.server_job->log.push_back("line " + std::to_string(i));
  app.log_area = Rect{0, 0, 40, 11};
  // The view follows the end of the log, at offset 30 - 10 = 20, so one page up gives 10 and the
  // next 0. Paging down to 20 reaches the end again and clears server_log_scrolled, so the view
  // follows new lines once more.
  app.on_key(key(KeyCode::kPageUp));
  EXPECT_EQ(app.server_log_offset, 10u);
  app.on_key(key(KeyCode::kPageUp));
  EXPECT_EQ(app.server_log_offset, 0u);
  app.on_key(key(KeyCode::kPageDown));
  EXPECT_EQ(app.server_log_offset, 10u);
  EXPECT_TRUE(app.server_log_scrolled);
  app.on_key(key(KeyCode::kPageDown));
  EXPECT_EQ(app.server_log_offset, 20u);
  EXPECT_FALSE(app.server_log_scrolled);
}

TEST(TuiServeScreenTest, ModelListColumnsAndRestart) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kServe;
  app.serve_port = "1";
  Family f{"zo-alpha-with-a-very-long-family-name", {}};
  for (const char* repo : {"Quorvane/Zo-Alpha-MLX-4bit", "Quorvane/Zo-Alpha-MLX-8bit"}) {
    Variant v;
    v.repo_id = repo;
    // Drops the nine characters of "Quorvane/" and keeps the model's own name.
    v.label = std::string(repo).substr(9);
    v.bits = std::string(repo).find("4bit") != std::string::npos ? 4 : 8;
    v.installed = true;
    v.disk_bytes = 3ull << 30;
    f.variants.push_back(v);
  }
  app.families.push_back(f);
  // At 60 columns the family name is too long for its column: it is cut with an ellipsis so that
  // the bits and size columns keep their places. The size is counted in units of 2^30 bytes, so 3
  // << 30 reads "3.0 GB".
  auto rows = frame_rows(app, 60, 30);
  EXPECT_TRUE(shows(rows, " Models — Enter to serve "));
  EXPECT_TRUE(shows(rows, "│› Zo Alpha With A Very Long Fa…4-bit     3.0 GB "));
  // A ready server serving the first row: Enter opens Chat there, asks to restart on the other.
  app.server_ready = true;
  app.server_external = true;
  app.server_url = "http://127.0.0.1:1";
  // The row being served is recognised by this name, so it must be put together just as the list
  // names its first row. Marking the server external avoids the need for a job.
  app.server_model = app.families[0].display_name() + " 4-bit";
  app.on_key(key(KeyCode::kEnter));
  EXPECT_EQ(app.screen, Screen::kChat);
  app.screen = Screen::kServe;
  app.on_key(key(KeyCode::kDown));
  app.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(app.modal && std::holds_alternative<RestartServer>(*app.modal));
  EXPECT_TRUE(shows(frame_rows(app, 100, 30), "Restart the server with Zo Alpha"));
}

}  // namespace
}  // namespace zo::tui
