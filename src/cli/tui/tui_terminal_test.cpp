// End-to-end: the real `zo-engine tui` in a pseudo-terminal of a fixed size, its output read
// through a terminal emulator (libvterm), driven with keys, mouse clicks and resizes. The hub
// listing goes to a fake hub on loopback and the cache is a temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/real_model_cache.h"
#include "base/temp_dir.h"
#include "cli/tui/fake_hub_testing.h"
#include "cli/tui/widgets.h"

namespace zo::tui {
namespace {

using std::chrono::milliseconds;

// One run of the program on a pseudo-terminal, with the screen it shows.
class PtySession {
 public:
  PtySession(std::uint16_t cols, std::uint16_t rows, const std::vector<std::string>& env) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    std::vector<std::string> args = {ZO_ENGINE_BIN, "tui"};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = env;
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    vterm_free(vt_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what the program wrote within `ms` into the emulator.
  void pump(milliseconds ms) {
    auto deadline = std::chrono::steady_clock::now() + ms;
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (::poll(&p, 1, int(left)) <= 0) return;
      char buf[8192];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, std::size_t(n));
      vterm_input_write(vt_, buf, std::size_t(n));
    }
  }

  std::string row(int r) const {
    std::string out;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (cell.chars[0] == 0xFFFFFFFFu) continue;  // right half of a wide character
      if (cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(out, char32_t(cell.chars[i]));
    }
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(row(r));
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const std::string& r : rows()) out += r + "\n";
    return out;
  }
  // The first row holding `text`, or -1.
  int find_row(std::string_view text) const {
    for (int r = 0; r < rows_; ++r) {
      if (row(r).find(text) != std::string::npos) return r;
    }
    return -1;
  }
  // Waits (at most 5 s) until the screen shows `text`.
  bool wait_for(std::string_view text, milliseconds limit = milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (find_row(text) >= 0) return true;
      pump(milliseconds(50));
    }
    return find_row(text) >= 0;
  }
  void send(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }
  // A left click at a 0-based cell, press and release (SGR mouse encoding).
  void click(int col, int row) {
    std::string at = std::to_string(col + 1) + ";" + std::to_string(row + 1);
    send("\x1b[<0;" + at + "M\x1b[<0;" + at + "m");
  }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Waits (at most 5 s) for the program to end; its wait status, or -1.
  int wait_exit() {
    for (int i = 0; i < 250; ++i) {
      pump(milliseconds(20));
      std::this_thread::sleep_for(milliseconds(20));
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        pump(milliseconds(50));
        return status;
      }
    }
    return -1;
  }
  // The terminal driver's settings as the program left them.
  struct termios modes() const {
    struct termios t {};
    ::tcgetattr(master_, &t);
    return t;
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  int cols_, rows_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::vector<std::string> env_;
  std::string output_;
};

// From the home screen: the Models screen's port field set to `port` (Tab to host, Tab to port,
// replace the text, Enter), then the local library opened.
::testing::AssertionResult serve_on_port_from_library(PtySession& s, std::uint16_t port) {
  if (!s.wait_for("De Durevo")) return ::testing::AssertionFailure() << "no home screen\n" << s.dump();
  s.send("4");
  if (!s.wait_for("Models — Enter to serve")) return ::testing::AssertionFailure() << "no Models screen\n" << s.dump();
  s.send("\t\t\x7f\x7f\x7f\x7f\x7f" + std::to_string(port) + "\r");
  if (!s.wait_for("Port:  " + std::to_string(port))) {
    return ::testing::AssertionFailure() << "the port was not taken\n" << s.dump();
  }
  s.send("3");
  return ::testing::AssertionSuccess();
}

class TuiTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path snap = cache_ / "models--owner--local-model" / "snapshots" / "abc";
    fs::create_directories(snap);
    std::ofstream(snap / "config.json") << "{}";
    std::ofstream(snap / "model.safetensors") << "weights";
  }
  std::vector<std::string> env(const std::vector<std::uint16_t>& own_ports = {}) const {
    return {"HF_HUB_CACHE=" + cache_.path().string(),
            "HF_ENDPOINT=" + hub_.base_url(),
            "HOME=" + cache_.path().string(),
            "LANG=C.UTF-8",
            "TERM=xterm-256color",
            "PATH=" + own_curl(own_ports) + ":/usr/bin:/bin"};
  }
  // The interface probes and chats with the server it starts through curl, found on the PATH
  // of env(); without it the serving journeys cannot run.
  static bool curl_missing() { return real_curl().empty(); }
  static std::string real_curl() {
    for (const char* c : {"/usr/bin/curl", "/bin/curl"}) {
      if (std::filesystem::exists(c)) return c;
    }
    return {};
  }
  // A folder whose curl reaches only the loopback ports this test owns and finds nothing
  // listening anywhere else: the interface probes its default address from the start, where the
  // user's own server may be running, and must not find it.
  std::string own_curl(const std::vector<std::uint16_t>& own_ports) const {
    const std::filesystem::path dir = bin_.path();
    std::string allowed;
    for (std::uint16_t port : own_ports) allowed += " http://127.0.0.1:" + std::to_string(port) + "/*) ;;";
    std::ofstream script(dir / "curl");
    script << "#!/bin/sh\n"
              "for a in \"$@\"; do\n"
              "  case \"$a\" in\n"
           << (allowed.empty() ? "" : "   " + allowed + "\n")
           << "    http://*|https://*) echo \"curl: (7) Failed to connect\" >&2; exit 7 ;;\n"
              "  esac\n"
              "done\n"
              "exec "
           << real_curl() << " \"$@\"\n";
    script.close();
    std::filesystem::permissions(dir / "curl", std::filesystem::perms::owner_all);
    return dir.string();
  }
  base::TempDir cache_{"zo-tui-e2e"};
  base::TempDir bin_{"zo-tui-e2e-bin"};
  testing::FakeHub hub_{{R"([{"id":"Quorvane/Zo-Alpha-MLX-4bit"},{"id":"Quorvane/Zo-Alpha-MLX-8bit"}])"}};
};

TEST_F(TuiTerminalTest, ScreensDialogsResizeAndQuit) {
  PtySession s(100, 30, env());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.wait_for("De Durevo")) << s.dump();
  EXPECT_EQ(s.row(0).rfind("  De Durevo   1 Home   2 Models   3 Downloads   4 Serve   5 Chat", 0), 0u) << s.dump();
  ASSERT_TRUE(s.wait_for("Manage downloaded models — serve or delete")) << s.dump();
  ASSERT_TRUE(s.wait_for("Loaded 2 models from Hugging Face")) << s.dump();

  // Tabs by keys.
  s.send("2");
  ASSERT_TRUE(s.wait_for("Step 1 of 3 — Model › Size › Confirm")) << s.dump();
  EXPECT_TRUE(s.wait_for("Zo Alpha")) << s.dump();
  EXPECT_TRUE(s.wait_for("Hugging Face · 2 models · R refresh")) << s.dump();
  s.send("3");
  ASSERT_TRUE(s.wait_for("owner/local-model")) << s.dump();

  // Tabs by clicks: the column of " 4 Serve " on the header row.
  std::size_t serve_col = s.row(0).find(" 4 Serve ");
  ASSERT_NE(serve_col, std::string::npos);
  s.click(int(serve_col) + 2, 0);
  ASSERT_TRUE(s.wait_for("No installed models")) << s.dump();
  s.click(int(s.row(0).find(" 3 Downloads ")) + 2, 0);
  ASSERT_TRUE(s.wait_for("owner/local-model")) << s.dump();

  // A dialog declined, then confirmed.
  s.send("x");
  ASSERT_TRUE(s.wait_for("Delete local model")) << s.dump();
  s.send("n");
  s.pump(milliseconds(300));
  EXPECT_EQ(s.find_row("Delete local model"), -1) << s.dump();
  s.send("x");
  ASSERT_TRUE(s.wait_for("This removes local files only.")) << s.dump();
  s.send("y");
  ASSERT_TRUE(s.wait_for("Deleted owner/local-model from local storage")) << s.dump();
  EXPECT_FALSE(std::filesystem::exists(cache_ / "models--owner--local-model"));

  // Resizing redraws at the new size.
  s.resize(60, 20);
  ASSERT_TRUE(s.wait_for("v7.7.0")) << s.dump();
  EXPECT_EQ(s.row(0).rfind("  De Durevo ", 0), 0u) << s.dump();
  EXPECT_NE(s.row(19).find("v7.7.0"), std::string::npos) << s.dump();
  s.resize(200, 60);
  ASSERT_TRUE(s.wait_for("De Durevo v7.7.0")) << s.dump();
  EXPECT_NE(s.row(59).find("De Durevo v7.7.0"), std::string::npos) << s.dump();
  EXPECT_EQ(
      s.row(1), std::string(0, ' ') +
                    [] {
                      std::string r;
                      for (int i = 0; i < 200; ++i) r += "─";
                      return r;
                    }())
      << s.dump();
  s.resize(59, 20);
  ASSERT_TRUE(s.wait_for("terminal too small")) << s.dump();
  s.resize(80, 24);
  ASSERT_TRUE(s.wait_for("v7.7.0")) << s.dump();

  // Quit: the terminal is back in cooked mode on the main screen with the cursor shown.
  s.send("q");
  int status = s.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct termios t = s.modes();
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  const std::string& out = s.output();
  std::size_t leave = out.rfind("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  EXPECT_NE(out.find("\x1b[?25h", out.rfind("\x1b[?25l")), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1000l"), std::string::npos);
  EXPECT_EQ(s.find_row("De Durevo"), -1) << s.dump();
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Quits from Chat (Ctrl+C: there q is typed text), confirming the stop of the server the
// interface started; `exit_code` gets the program's exit code. Fails when the interface did not
// ask, did not exit normally, or left the server running.
::testing::AssertionResult quit_stopping_server(PtySession& s, std::uint16_t port, int* exit_code) {
  s.send("\x03");
  if (!s.wait_for("The server is running and will be stopped.")) {
    return ::testing::AssertionFailure() << "no stop question\n" << s.dump();
  }
  s.send("y");
  const int status = s.wait_exit();
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "did not exit normally: " << status;
  *exit_code = WEXITSTATUS(status);
  if (accepting(port)) return ::testing::AssertionFailure() << "the server outlived the interface";
  return ::testing::AssertionSuccess();
}

// A port nothing listens on right now.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The real zo-engine-server on a generated pack in the cache: served from the local library on
// a port typed into the Serve screen, ready, chatted with, and stopped when the interface quits.
TEST_F(TuiTerminalTest, ServesALocalPackAndStopsItOnQuit) {
  if (curl_missing()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  const std::string snap = (cache_ / "models--owner--tiny-pack" / "snapshots" / "abc").string();
  auto made = base::run({ZO_MAKE_TEST_PACK_BIN, "--out", snap, "--family", "qwen3"}, {}, milliseconds(60000));
  ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_data : made.error().message);
  const std::uint16_t port = free_port();
  std::vector<std::string> vars = env({port});
  vars.push_back(std::string("ZO_ENGINE_SERVER=") + ZO_SERVER_BIN);
  PtySession s(120, 36, vars);
  ASSERT_TRUE(s.started());
  // The pack from the local library.
  ASSERT_TRUE(serve_on_port_from_library(s, port));
  ASSERT_TRUE(s.wait_for("owner/tiny-pack")) << s.dump();
  s.send("j\r");
  ASSERT_TRUE(s.wait_for("Start the server with owner/tiny-pack?")) << s.dump();
  s.send("y");
  // The server's readiness opens Chat.
  ASSERT_TRUE(s.wait_for("Server ready — type a message", milliseconds(30000))) << s.dump();
  EXPECT_TRUE(accepting(port));

  // Enter sends a message; the answer streams in, finished with its statistics line.
  const std::string message = "Write a haiku about autumn, then quit.";
  s.send(message + "\r");
  ASSERT_TRUE(s.wait_for("You  " + message)) << s.dump();
  ASSERT_TRUE(s.wait_for("s TTFT · ", milliseconds(60000))) << s.dump();

  // Quitting asks while the server runs, then stops it.
  int exit_code = -1;
  ASSERT_TRUE(quit_stopping_server(s, port, &exit_code));
  EXPECT_EQ(exit_code, 0);
}

// A real hub checkpoint in the cache, served from the local library by its repository's name
// (no model id given anywhere) and chatted with: the answer is the model's own.
TEST_F(TuiTerminalTest, ServesARealCheckpointByItsRepositoryAndChats) {
  if (curl_missing()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  const std::string repo = "HuggingFaceTB/SmolLM2-135M-Instruct";
  ZO_REQUIRE_REAL_MODEL(real, repo, "12fd25f77366fa6b3b4b768ec3050bf629380bac");
  // The interface's own cache holds the checkpoint's files as links: what the first load writes
  // beside them (the converted manifest) stays in this test's folder.
  const std::filesystem::path snap = cache_ / "models--HuggingFaceTB--SmolLM2-135M-Instruct" / "snapshots" /
                                     "12fd25f77366fa6b3b4b768ec3050bf629380bac";
  std::filesystem::create_directories(snap);
  for (const auto& entry : std::filesystem::directory_iterator(real)) {
    if (entry.path().filename() == "model-manifest.json") continue;
    std::filesystem::create_symlink(std::filesystem::canonical(entry.path()), snap / entry.path().filename());
  }
  const std::uint16_t port = free_port();
  std::vector<std::string> vars = env({port});
  vars.push_back(std::string("ZO_ENGINE_SERVER=") + ZO_SERVER_BIN);
  PtySession s(120, 36, vars);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(serve_on_port_from_library(s, port));
  ASSERT_TRUE(s.wait_for(repo)) << s.dump();
  // The library lists it first, before the fixture's own owner/local-model.
  s.send("\r");
  ASSERT_TRUE(s.wait_for("Start the server with " + repo + "?")) << s.dump();
  s.send("y");
  ASSERT_TRUE(s.wait_for("Server ready — type a message", milliseconds(120000))) << s.dump();
  s.send("What is the capital of France?\r");
  ASSERT_TRUE(s.wait_for("You  What is the capital of France?")) << s.dump();
  ASSERT_TRUE(s.wait_for("s TTFT · ", milliseconds(120000))) << s.dump();
  EXPECT_TRUE(s.wait_for("Paris")) << s.dump();
  int exit_code = -1;
  ASSERT_TRUE(quit_stopping_server(s, port, &exit_code));
  EXPECT_EQ(exit_code, 0);
}

// The hub of the download helper (src/cli/fake_hub.py) serving one generated pack, with the
// organisation's listing added; it runs until its standard input closes.
class PythonHub {
 public:
  PythonHub(const std::string& dir, const std::string& repo_id, const std::string& pack) {
    const std::string script = dir + "/hub.py";
    std::ofstream(script) << "import sys, urllib.parse\n"
                             "sys.path.insert(0, '" ZO_SOURCE_DIR
                             "/src/cli')\n"
                             "from fake_hub import FakeHub, Repo, files_of_dir\n"
                             "hub = FakeHub()\n"
                             "hub.add('" +
                                 repo_id + "', Repo(files_of_dir('" + pack +
                                 "')))\n"
                                 "routes = hub.handle\n"
                                 "def handle(h):\n"
                                 "    if urllib.parse.urlsplit(h.path).path == '/api/models':\n"
                                 "        return hub.send_json(h, [{'id': '" +
                                 repo_id +
                                 "'}])\n"
                                 "    return routes(h)\n"
                                 "hub.handle = handle\n"
                                 "print(hub.url, flush=True)\n"
                                 "sys.stdin.read()\n";
    base::ProcessOptions opts;
    opts.stdin_mode = opts.stdout_mode = base::Stdio::kPipe;
    auto child = base::Child::spawn({"python3", script}, opts);
    if (!child.ok()) return;
    child_.emplace(std::move(*child));
    base::LineReader lines(child_->stdout_fd());
    if (auto first = lines.next()) url_ = *first;
  }
  const std::string& url() const { return url_; }

 private:
  std::optional<base::Child> child_;  // killed and reaped when the test ends
  std::string url_;
};

// The journey from the catalog to an answer: a model picked in the Models wizard is
// downloaded from the hub by the real download command with progress, served by the real
// server when the download is confirmed, and chatted with; quitting stops the server.
TEST_F(TuiTerminalTest, DownloadServeAndChatJourney) {
  if (curl_missing()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  const std::string pack = (cache_ / "pack").string();
  auto made = base::run({ZO_MAKE_TEST_PACK_BIN, "--out", pack, "--family", "qwen3"}, {}, milliseconds(60000));
  ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_data : made.error().message);
  const std::string repo = "Quorvane/Zo-Tiny-MLX-4bit";
  PythonHub hub(cache_.path().string(), repo, pack);
  ASSERT_FALSE(hub.url().empty());
  const std::uint16_t port = free_port();
  std::vector<std::string> vars = {"HF_HUB_CACHE=" + (cache_ / "hub").string(),
                                   "HF_ENDPOINT=" + hub.url(),
                                   "HOME=" + cache_.path().string(),
                                   "LANG=C.UTF-8",
                                   "TERM=xterm-256color",
                                   "PATH=" + own_curl({port}) + ":/usr/bin:/bin",
                                   std::string("ZO_ENGINE_SERVER=") + ZO_SERVER_BIN};
  // Wide enough that the toasts at the top right (queued, loaded, ready) leave the progress
  // line visible: on 120 columns they cover it until they expire, three seconds later.
  PtySession s(200, 36, vars);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.wait_for("Loaded 1 models from Hugging Face", milliseconds(10000))) << s.dump();
  s.send("4");
  ASSERT_TRUE(s.wait_for("Models — Enter to serve")) << s.dump();
  s.send("\t\t\x7f\x7f\x7f\x7f\x7f" + std::to_string(port) + "\r");
  ASSERT_TRUE(s.wait_for("Port:  " + std::to_string(port))) << s.dump();

  // Family, size, confirm: the download is queued and runs on Downloads.
  s.send("2");
  ASSERT_TRUE(s.wait_for("Zo Tiny")) << s.dump();
  s.send("\r");
  ASSERT_TRUE(s.wait_for("Step 2 of 3")) << s.dump();
  s.send("\r");
  ASSERT_TRUE(s.wait_for("Step 3 of 3")) << s.dump();
  s.send("\r");
  ASSERT_TRUE(s.wait_for(" Queue ")) << s.dump();
  ASSERT_TRUE(s.wait_for("100% · complete", milliseconds(60000))) << s.dump();
  ASSERT_TRUE(s.wait_for("ready — Enter to serve")) << s.dump();

  // Served on Enter and confirmation; Chat opens once the server answers.
  s.send("\r");
  ASSERT_TRUE(s.wait_for("Start the server with")) << s.dump();
  s.send("y");
  ASSERT_TRUE(s.wait_for("Server ready — type a message", milliseconds(30000))) << s.dump();
  s.send("hello\r");
  ASSERT_TRUE(s.wait_for("s TTFT · ", milliseconds(60000))) << s.dump();

  int exit_code = -1;
  ASSERT_TRUE(quit_stopping_server(s, port, &exit_code));
}

// Closing the terminal (a hang-up) instead of quitting still ends the server started here.
TEST_F(TuiTerminalTest, AHangupEndsTheServerItStarted) {
  if (curl_missing()) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  const std::string snap = (cache_ / "models--owner--tiny-pack" / "snapshots" / "abc").string();
  auto made = base::run({ZO_MAKE_TEST_PACK_BIN, "--out", snap, "--family", "qwen3"}, {}, milliseconds(60000));
  ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_data : made.error().message);
  const std::uint16_t port = free_port();
  std::vector<std::string> vars = env({port});
  vars.push_back(std::string("ZO_ENGINE_SERVER=") + ZO_SERVER_BIN);
  PtySession s(120, 36, vars);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(serve_on_port_from_library(s, port));
  ASSERT_TRUE(s.wait_for("owner/tiny-pack")) << s.dump();
  s.send("j\r");
  ASSERT_TRUE(s.wait_for("Start the server with owner/tiny-pack?")) << s.dump();
  s.send("y");
  ASSERT_TRUE(s.wait_for("Server ready — type a message", milliseconds(30000))) << s.dump();
  ASSERT_TRUE(accepting(port));

  ::kill(s.pid(), SIGHUP);
  int status = s.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (accepting(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(accepting(port)) << "the server outlived the interface";
}

TEST_F(TuiTerminalTest, SigtermRestoresTheTerminal) {
  PtySession s(80, 24, env());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.wait_for("De Durevo")) << s.dump();
  ::kill(s.pid(), SIGTERM);
  int status = s.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  struct termios t = s.modes();
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_NE(s.output().rfind("\x1b[?1049l"), std::string::npos);
  EXPECT_EQ(s.find_row("De Durevo"), -1) << s.dump();
}

}  // namespace
}  // namespace zo::tui
