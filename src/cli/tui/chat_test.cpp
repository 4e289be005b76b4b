// The chat session and the Chat screen, driven through the App with a stand-in for curl (a
// shell script that records its arguments and body and answers with event-stream lines).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "cli/tui/app.h"
#include "cli/tui/app_testing.h"

namespace zo::tui {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Reads the whole file, final newline included. A file that can't be opened gives an empty string,
// so a missing record shows up as a failed comparison and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one key event per code point, so text takes the same on_key() path as the keyboard and a
// multi-byte character counts as a single key.
void type(App& app, std::string_view text) {
  for (const CodePoint& cp : code_points(text)) app.on_key(char_key(cp.value));
}

// Points an App at the script in dir_ and marks an external server as ready, so Enter starts a
// request at once. dir_ is declared before app_ and is therefore destroyed after it, which keeps
// the script and its records in place for as long as the App lives.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path().string();
    curl_ = d + "/curl.sh";
    // The script saves its arguments, drains stdin into "body", and only then reads "mode" and
    // answers, so both records are complete before the first reply line appears. The stream case
    // mixes "data:" with and without a space, a keep-alive comment and deltas without content.
    // printf '%s\n' passes the JSON's \n escapes through untouched, which echo in some shells
    // would expand. exec makes the sleep take over the shell's pid, so killing that pid leaves no
    // sleeping child behind. The temporary ofstream closes at the end of the statement, before the
    // script can be run.
    std::ofstream(curl_) << "#!/bin/sh\n"
                            "echo \"$@\" > '" +
                                d +
                                "/args'\n"
                                "cat > '" +
                                d +
                                "/body'\n"
                                "case $(cat '" +
                                d +
                                "/mode') in\n"
                                "  stream)\n"
                                "    echo 'data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}'\n"
                                "    echo ': keep-alive'\n"
                                "    printf '%s\\n' 'data:{\"choices\":[{\"delta\":{\"content\":\"<think>plan\\nstep "
                                "two\\nstep three\"}}]}'\n"
                                "    printf '%s\\n' 'data: "
                                "{\"choices\":[{\"delta\":{\"content\":\"\\n</think>\\n\\nHello **world**\"}}]}'\n"
                                "    echo 'data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"ignored\"}}]}'\n"
                                "    echo 'data: [DONE]'\n"
                                "    exec sleep 30;;\n"
                                "  error) echo '{\"error\":{\"message\":\"model overloaded\"}}'; exit 22;;\n"
                                "  string-error) echo 'data: {\"error\":\"x\"}'; exit 0;;\n"
                                "  refused) echo 'curl: (7) Failed to connect' >&2; exit 7;;\n"
                                "  hang) exec sleep 30;;\n"
                                "esac\n";
    ::chmod(curl_.c_str(), 0755);
    app_.hub_loading = false;
    app_.serve_port = "1";
    app_.curl_program = curl_;
    app_.server_ready = true;
    app_.server_external = true;
    app_.server_url = "http://127.0.0.1:9";
    app_.server_model = "tiny";
    app_.last_probed_url = app_.configured_server_url();  // no probe needed
    app_.last_probe_at = Clock::now() + 3600s;
    app_.screen = Screen::kChat;
    set_mode("stream");
  }
  // The stream and hang modes leave a child sleeping for 30 seconds, so a job still held at the
  // end is cancelled before the directory is removed.
  void TearDown() override {
    if (app_.chat.reply_job) app_.chat.reply_job->cancel();
  }
  // Replaces the mode for the next run of the script, which reads the file each time. The
  // temporary stream is flushed and closed before this returns, so the next request sees the new
  // word.
  void set_mode(std::string_view mode) { std::ofstream(dir_.path() / "mode") << mode << "\n"; }
  // Turns the App's loop by hand until the reply job is gone, whether the reply succeeded or
  // failed; callers check which. The 5 second limit is well under the script's 30 second sleep, so
  // a reply that waited for the child to exit would return false here.
  bool finish_reply() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      app_.tick();
      if (!app_.chat.reply_job) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The body of the latest request only, as each run of the script overwrites the file.
  std::string body() const { return slurp((dir_.path() / "body").string()); }
  base::TempDir dir_{"zo-tui-chat"};
  std::string curl_;
  App app_;
};

TEST(TuiChatTest, SplitThinkingAndRequestBody) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> reasoning;
    std::string_view answer;
  };
  // White space is trimmed from both parts. A closing tag counts even with no opening one, an
  // unclosed "<think>" makes everything after it reasoning and leaves the answer empty, and blank
  // reasoning is reported as none, not as an empty string.
  const Case cases[] = {
      {"<think> a plan </think>\n\n answer", "a plan", "answer"},
      {"no tags", std::nullopt, "no tags"},
      {"reasoning only</think>rest", "reasoning only", "rest"},
      {"<think>still thinking", "still thinking", ""},
      {"<think>  </think>x", std::nullopt, "x"},
      {"<think>", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto [r, a] = split_thinking(c.text);
    EXPECT_EQ(r, c.reasoning) << c.text;
    EXPECT_EQ(a, c.answer) << c.text;
  }
  std::vector<ChatMessage> messages = {{"hi \"you\"", std::nullopt, ChatRole::kUser},
                                       {"<think>x</think> hello", std::nullopt, ChatRole::kAssistant}};
  // The text is compared exactly: no spaces between tokens, "content" before "role", quotes
  // escaped, and the assistant's " hello" sent as "hello" once its reasoning is cut off.
  EXPECT_EQ(chat_request_body(messages),
            R"({"messages":[{"content":"hi \"you\"","role":"user"},{"content":"hello","role":"assistant"}],)"
            R"("stream":true})");
  // The prompt takes two of the 10 columns and leaves 8 for text, so eight characters fit on one
  // row and the ninth opens a second. Empty input still takes a row, and a trailing newline opens
  // one more: "a\nb\n" takes three.
  EXPECT_EQ(chat_input_rows("", 10), 1u);
  EXPECT_EQ(chat_input_rows("12345678", 10), 1u);
  EXPECT_EQ(chat_input_rows("123456789", 10), 2u);
  EXPECT_EQ(chat_input_rows("a\nb\n", 10), 3u);
}

TEST_F(ChatTest, StreamsAReplyThatRendersWhenDone) {
  type(app_, "hi");
  app_.on_key(key(KeyCode::kEnter));
  // Enter adds two messages at once: the prompt and the assistant message that the stream then
  // fills.
  ASSERT_EQ(app_.chat.messages.size(), 2u);
  EXPECT_TRUE(app_.chat.input.empty());
  EXPECT_TRUE(app_.chat.replying());
  auto rows = frame_rows(app_, 100, 30);
  EXPECT_TRUE(shows(rows, "Chat — replying…"));
  EXPECT_TRUE(shows(rows, "You  hi"));
  ASSERT_TRUE(finish_reply()) << "[DONE] ends the reply while curl still runs";
  const ChatMessage& reply = app_.chat.messages.back();
  // The two content deltas joined in order. The role-only delta, the keep-alive comment and the
  // reasoning_content delta add nothing.
  EXPECT_EQ(reply.content, "<think>plan\nstep two\nstep three\n</think>\n\nHello **world**");
  ASSERT_TRUE(reply.stats);
  // Reasoning and tags count as well: the reply has 57 characters, so (57 + 3) / 4 gives 15
  // tokens.
  EXPECT_EQ(reply.stats->tokens, (std::uint64_t(char_count(reply.content)) + 3) / 4);
  // echo joins the arguments with single spaces, so the header shows without quotes though it is
  // one argument. "@-" makes curl read the body from stdin, which is what the script's cat
  // records.
  EXPECT_EQ(slurp((dir_.path() / "args").string()),
            "-sN --max-time 600 -X POST http://127.0.0.1:9/v1/chat/completions -H Content-Type: application/json "
            "--data-binary @-\n");
  // The assistant message waiting to be filled is not part of the request.
  EXPECT_EQ(body(), R"({"messages":[{"content":"hi","role":"user"}],"stream":true})");

  rows = frame_rows(app_, 100, 30);
  EXPECT_TRUE(shows(rows, "tiny"));
  // Folded reasoning shows its first two lines and counts the rest: three lines less two leaves
  // the "1 more". The answer below it is rendered, so the asterisks around "world" are gone.
  EXPECT_TRUE(shows(rows, "▸ Thinking"));
  EXPECT_TRUE(shows(rows, "step two"));
  EXPECT_FALSE(shows(rows, "step three"));
  EXPECT_TRUE(shows(rows, "… 1 more thinking lines (Ctrl+T to expand)"));
  EXPECT_TRUE(shows(rows, "Hello world"));
  EXPECT_TRUE(shows(rows, "s TTFT · "));
  app_.on_key(char_key('t', kControl));
  rows = frame_rows(app_, 100, 30);
  EXPECT_TRUE(shows(rows, "▾ Thinking"));
  EXPECT_TRUE(shows(rows, "step three"));

  // The next request carries the answer without its reasoning.
  type(app_, "more");
  app_.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(finish_reply());
  EXPECT_EQ(body(), R"({"messages":[{"content":"hi","role":"user"},{"content":"Hello **world**","role":"assistant"},)"
                    R"({"content":"more","role":"user"}],"stream":true})");
  // Retry after three exchanges re-sends the first five messages.
  type(app_, "third");
  app_.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(finish_reply());
  // Retry replaces the last reply and adds no new exchange, so the count stays at 6 while the
  // request carries the five messages before that reply.
  app_.on_key(char_key('r', kControl));
  EXPECT_EQ(app_.chat.messages.size(), 6u);
  ASSERT_TRUE(finish_reply());
  const std::string resent = body();
  // Each message opens one brace and the outer object one more; no message text contains a brace,
  // so the count less one is the number of messages.
  EXPECT_EQ(std::count(resent.begin(), resent.end(), '{') - 1, 5) << resent;
}

TEST_F(ChatTest, ErrorsBecomeTheErrorLine) {
  struct Case {
    std::string_view mode;
    std::string_view error;
  };
  for (const Case& c : {Case{"error", "model overloaded"}, Case{"string-error", "server returned an error"},
                        Case{"refused", "request failed: curl: (7) Failed to connect"}}) {
    // The three modes reach the error line by different routes: an error object on a plain line
    // gives its own message, an error that is a bare string gives the general text even though the
    // child exits with 0, and a failure with no reply gives what the child wrote to stderr behind
    // "request failed: ".
    set_mode(c.mode);
    app_.chat.input = "q";
    app_.chat.cursor = 1;
    app_.on_key(key(KeyCode::kEnter));
    ASSERT_TRUE(finish_reply()) << c.mode;
    EXPECT_EQ(app_.chat.error, std::string(c.error)) << c.mode;
    EXPECT_TRUE(toasted(app_, c.error)) << c.mode;
    EXPECT_TRUE(shows(frame_rows(app_, 100, 30), "✗ " + std::string(c.error))) << c.mode;
  }
  // With no program to start, the failure still has to pass through tick() and clear the job like
  // any other reply.
  app_.curl_program = (dir_.path() / "no-curl").string();
  app_.chat.input = "q";
  app_.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(finish_reply());
  // rfind() with position 0 tests for a prefix; the system's reason that follows is left open.
  EXPECT_EQ(app_.chat.error->rfind("request failed: failed to launch curl: ", 0), 0u);
}

TEST_F(ChatTest, AHungRequestNeverBlocksAndEscCancelsIt) {
  set_mode("hang");
  app_.chat.input = "q";
  app_.on_key(key(KeyCode::kEnter));
  for (int i = 0; i < 20; ++i) {
    // The child sends nothing for 30 seconds, so a tick() that waited on its output would overrun
    // the 200ms at once.
    const auto t0 = std::chrono::steady_clock::now();
    app_.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  }
  EXPECT_TRUE(app_.chat.replying());
  app_.on_key(char_key('x'));  // typing goes on while it waits
  EXPECT_EQ(app_.chat.input, "x");
  app_.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(toasted(app_, "reply in progress — Esc cancels"));
  // Read before Esc, which drops the job and the pid with it.
  const pid_t pid = *app_.chat.reply_job->pid();
  app_.on_key(key(KeyCode::kEsc));
  EXPECT_FALSE(app_.chat.reply_job);
  EXPECT_TRUE(toasted(app_, "reply cancelled"));
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // exists, so this passes only if cancelling also reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(app_.screen, Screen::kChat);
}

TEST(TuiChatInputTest, CommandsHistoryEditingAndPaste) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kChat;
  app.server_ready = true;
  app.server_external = true;
  app.server_url = "http://127.0.0.1:9";
  app.curl_program = "/nonexistent/zo-curl";

  // Blank prompts send nothing (any Unicode white space, U+3000 and U+00A0 too); commands must
  // match whole.
  for (std::string blank : {std::string("  \n "), std::string("\u3000 \u00a0")}) {
    // A blank prompt is left in the box as typed, not cleared.
    app.chat.input = blank;
    app.on_key(key(KeyCode::kEnter));
    EXPECT_EQ(app.chat.input, blank);
    EXPECT_TRUE(app.chat.messages.empty());
  }
  // Spaces around a command are ignored, and clearing asks first: the chat goes only after "y" in
  // the dialog.
  app.chat.input = "  /clear  ";
  app.on_key(key(KeyCode::kEnter));
  ASSERT_TRUE(app.modal && std::holds_alternative<ClearChat>(*app.modal));
  app.on_key(char_key('y'));
  EXPECT_TRUE(toasted(app, "chat cleared"));
  for (std::string_view cmd : {"/clear now", "/HELP"}) {
    // A trailing word or a different case makes the command unknown; it becomes an error and stays
    // out of the prompt history.
    app.chat.input = std::string(cmd);
    app.on_key(key(KeyCode::kEnter));
    EXPECT_EQ(app.chat.error, "unknown command " + std::string(cmd) + " — try /clear /copy /retry /help");
  }
  EXPECT_TRUE(app.chat.prompt_history.empty());
  app.on_key(char_key('y', kControl));
  EXPECT_TRUE(toasted(app, "no reply to copy yet"));
  app.on_key(char_key('r', kControl));
  EXPECT_TRUE(toasted(app, "nothing to retry yet"));

  // q, ? and b are text while typing; Ctrl+A inserts "a".
  app.chat.input.clear();
  app.chat.cursor = 0;
  type(app, "q?b");
  app.on_key(char_key('a', kControl));
  EXPECT_EQ(app.chat.input, "q?ba");
  EXPECT_FALSE(app.should_quit);

  // History: a repeat is kept once; Up walks back and past the oldest restores the draft.
  for (std::string_view p : {"one", "two", "two"}) {
    app.chat.input = std::string(p);
    app.on_key(key(KeyCode::kEnter));
    // Drops the job by hand, since no tick() runs here to finish it, so the next Enter finds no
    // reply in hand.
    app.chat.reply_job.reset();
  }
  EXPECT_EQ(app.chat.prompt_history, (std::vector<std::string>{"one", "two"}));
  app.chat.input = "draft";
  // The first Up saves "draft" and shows the newest prompt. Going up from "one", the oldest,
  // brings the draft back and moves the focus to the tabs, so the focus is reset before the next
  // keys.
  app.on_key(key(KeyCode::kUp));
  EXPECT_EQ(app.chat.input, "two");
  app.on_key(key(KeyCode::kUp));
  EXPECT_EQ(app.chat.input, "one");
  app.on_key(key(KeyCode::kDown));
  EXPECT_EQ(app.chat.input, "two");
  app.on_key(key(KeyCode::kUp));
  app.on_key(key(KeyCode::kUp));
  EXPECT_EQ(app.chat.input, "draft");
  EXPECT_TRUE(app.tabs_focused);
  app.tabs_focused = false;
  // With "one" and "two" already stored, 101 more prompts make 103. The cap of 100 drops the three
  // oldest, "one", "two" and "p0", which leaves p1 to p100.
  for (int i = 0; i < 101; ++i) {
    app.chat.input = "p" + std::to_string(i);
    app.on_key(key(KeyCode::kEnter));
    app.chat.reply_job.reset();
  }
  EXPECT_EQ(app.chat.prompt_history.size(), kPromptHistory);
  EXPECT_EQ(app.chat.prompt_history.front(), "p1");

  // Three lines, cursor in column 5 of line 2: Up keeps the column or ends the shorter line.
  app.chat.recall.reset();
  app.chat.input = "abc\n0123456789\nxyz";
  app.chat.cursor = 4 + 5;
  app.on_key(key(KeyCode::kUp));
  EXPECT_EQ(app.chat.cursor, 3u);
  app.chat.input = "abcdefgh\n0123456789\nxyz";
  app.chat.cursor = 9 + 5;
  app.on_key(key(KeyCode::kUp));
  EXPECT_EQ(app.chat.cursor, 5u);
  app.on_key(key(KeyCode::kUp));
  EXPECT_TRUE(app.tabs_focused);
  app.tabs_focused = false;
  // End stops at the end of the current line, 8, not at the end of the text, 23. Down then keeps
  // column 8 on the line that starts at 9.
  app.on_key(key(KeyCode::kEnd));
  EXPECT_EQ(app.chat.cursor, 8u);
  app.on_key(key(KeyCode::kDown));
  EXPECT_EQ(app.chat.cursor, 9u + 8u);

  // Paste: CR LF and CR become newlines.
  app.chat.input.clear();
  app.chat.cursor = 0;
  // CR LF must become one newline, not two: six characters go in, five arrive, and the cursor ends
  // up after the last.
  app.on_event(PasteEvent{"a\r\nb\rc"});
  EXPECT_EQ(app.chat.input, "a\nb\nc");
  EXPECT_EQ(app.chat.cursor, 5u);
}

// A paste on Chat goes into the message box while a server answers; once the server started
// here has exited it warns instead, and while it loads or with no server at all it does nothing.
TEST(TuiChatInputTest, PasteFollowsTheServerState) {
  enum class ServerJob { kNone, kRunning, kExited };
  struct Case {
    const char* name;
    bool ready;
    ServerJob job;
    const char* input;
    std::optional<std::string> toast;
  };
  // An exited job outranks the ready flag: "exited after answering" still has ready set, yet it
  // warns and inserts nothing.
  for (const Case& c : std::vector<Case>{
           {"ready external server", true, ServerJob::kNone, "pasted", std::nullopt},
           {"ready own server", true, ServerJob::kRunning, "pasted", std::nullopt},
           {"own server still loading", false, ServerJob::kRunning, "", std::nullopt},
           {"own server exited", false, ServerJob::kExited, "", "server stopped — start one on Serve (4)"},
           {"exited after answering", true, ServerJob::kExited, "", "server stopped — start one on Serve (4)"},
           {"no server", false, ServerJob::kNone, "", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    App app;
    app.hub_loading = false;
    app.curl_program = "/nonexistent/zo-curl";
    app.server_ready = c.ready;
    if (c.job != ServerJob::kNone) {
      // Job::failed() gives a job that has already exited without starting a process; clearing its
      // exit code makes the same job pass for a running one.
      app.server_job = Job::failed("");
      if (c.job == ServerJob::kRunning) app.server_job->exit_code.reset();
    }
    app.navigate_to(Screen::kChat);
    // Drops any toast raised while setting up, so the checks below see only what the paste raised.
    app.toasts.clear();
    app.on_event(PasteEvent{"pasted"});
    EXPECT_EQ(app.chat.input, c.input);
    if (c.toast) {
      ASSERT_EQ(app.toasts.size(), 1u);
      EXPECT_EQ(app.toasts[0].text, *c.toast);
      EXPECT_EQ(app.toasts[0].kind, ToastKind::kWarning);
    } else {
      EXPECT_TRUE(app.toasts.empty());
    }
  }
}

TEST(TuiChatViewTest, BoxesStatsAndNames) {
  App app;
  app.hub_loading = false;
  app.screen = Screen::kChat;
  app.serve_port = "1";
  // Not ready: the waiting box with the configured address.
  auto rows = frame_rows(app, 100, 30);
  EXPECT_TRUE(shows(rows, "Looking for server…"));
  EXPECT_TRUE(shows(rows, "Probing http://127.0.0.1:1/health"));

  app.server_ready = true;
  app.server_external = true;
  app.server_url = "http://127.0.0.1:1";
  rows = frame_rows(app, 100, 30);
  EXPECT_TRUE(shows(rows, "Ask your model anything — / for commands"));
  // Twenty letters, shown as the first 13 and an ellipsis.
  app.server_model = "abcdefghijklmnopqrst";
  ReplyStats stats;
  // The rate divides by the total time, not the time after the first token: 120 / 5.26 is about
  // 23, while 120 / 4.83 would show 25. Times are rounded to a tenth, 0.43 to 0.4 and 5.26 to 5.3.
  stats.tokens = 120;
  stats.ttft = std::chrono::milliseconds(430);
  stats.total = std::chrono::milliseconds(5260);
  app.chat.messages.push_back(ChatMessage{"hello", std::nullopt, ChatRole::kUser});
  app.chat.messages.push_back(ChatMessage{"Fine.", stats, ChatRole::kAssistant});
  rows = frame_rows(app, 100, 30);
  EXPECT_TRUE(shows(rows, "abcdefghijklm…"));
  EXPECT_TRUE(shows(rows, "0.4s TTFT · 5.3s · ~120 tok · ~23 tok/s"));

  // Ten short lines: an input box of 8 rows that keeps the cursor row in view.
  app.chat.input = "1\n2\n3\n4\n5\n6\n7\n8\n9\nlast";
  // Counted in characters, which puts the cursor behind "last", the row that has to stay visible.
  app.chat.cursor = char_count(app.chat.input);
  rows = frame_rows(app, 100, 30);
  const auto top = std::find_if(rows.begin(), rows.end(),
                                [](const std::string& r) { return r.find("Message") != std::string::npos; });
  ASSERT_NE(top, rows.end());
  EXPECT_EQ(rows.end() - top, 8 + 2);  // the box, then the toolbar and footer rows
  EXPECT_TRUE(shows(rows, "│last"));

  // A server that stopped keeps the transcript under a banner.
  app.server_ready = false;
  app.server_external = false;
  app.server_job = Job::failed("gone");
  rows = frame_rows(app, 100, 30);
  EXPECT_TRUE(shows(rows, "server stopped — press 4 for Serve"));
  EXPECT_TRUE(shows(rows, "You  hello"));
  app.on_key(key(KeyCode::kEnter));
  EXPECT_TRUE(toasted(app, "server not running — start one on Serve (4)"));
}

// The waiting box's lines in their colours, with no server job and while one starts: the
// "  Press " lead-in keeps the terminal's own colours, unlike the muted text around the key.
TEST(TuiChatViewTest, WaitingBoxLinesKeepTheirStyles) {
  const Palette& p = palette();
  // What to find on the screen and the style of its first cell. The text may run on past the
  // styled part: "4 to change" finds the key's "4" by its surroundings, as a lone "4" could match
  // elsewhere.
  struct Want {
    std::string_view text;
    Color fg;
    bool bold;
  };
  struct Case {
    std::string_view name;
    bool starting;
    std::vector<Want> spans;
  };
  const Case cases[] = {
      {"no server job",
       false,
       {{"Looking for server…", p.text, true},
        {"Probing http://127.0.0.1:1/health", p.muted, false},
        {"Press ", Color::reset(), false},
        {"4 to change", p.accent, true},
        {" to change host/port or start one here", p.muted, false}}},
      {"server starting",
       true,
       {{"Server starting…", p.warning, true},
        {"The model is loading; this can take a minute.", p.muted, false},
        {"Press ", Color::reset(), false},
        {"4 to change", p.accent, true},
        {" to change host/port or start one here", p.muted, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.hub_loading = false;
    probe_finds_nothing(app);
    app.screen = Screen::kChat;
    app.serve_port = "1";
    if (c.starting) {
      app.server_job = Job::failed("");
      app.server_job->exit_code.reset();
    }
    // Keeps the cells with their colours and modifiers, which the plain strings of frame_rows()
    // can't show.
    const Buffer buf = drawn_frame(app, 100, 30);
    for (const Want& s : c.spans) {
      const Cell* cell = cell_at_text(buf, s.text);
      ASSERT_NE(cell, nullptr) << s.text;
      EXPECT_EQ(cell->fg, s.fg) << s.text;
      // Masks out the bold bit, so other modifiers on the cell don't affect the result.
      EXPECT_EQ((cell->modifiers & kBold) != 0, s.bold) << s.text;
    }
  }
}

}  // namespace
}  // namespace zo::tui
