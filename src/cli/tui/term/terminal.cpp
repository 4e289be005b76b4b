/*
 * Owns the terminal while the interface runs: open() switches to raw mode and the alternate
 * screen, and restore() or the destructor puts things back. A frame is prepare_frame(), drawing
 * into next_, then flush_frame(), which sends only the cells that differ from current_ and swaps
 * the two. Input flows from poll() through the decoder into queue_, and poll_event() hands it out
 * one event at a time. Signal and terminate handlers cannot reach the object, so what they need is
 * kept in process-wide variables.
 */
#include "cli/tui/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/text.h"

namespace zo::tui {
namespace {

constexpr std::string_view kEnter = "\x1b[?1049h";
// The first sequence pushes a keyboard mode and its counterpart in kExtrasOff pops it, so the two
// strings have to be changed together.
constexpr std::string_view kExtrasOn = "\x1b[>1u\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?2004h";
constexpr std::string_view kExtrasOff = "\x1b[<1u\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?2004l";
constexpr std::string_view kLeave = "\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

// Process-wide state the signal handlers and the fatal hook read: the driver settings to put
// back and the pipe that turns SIGWINCH into input.
struct termios g_saved;
volatile sig_atomic_t g_raw = 0;
int g_winch_pipe[2] = {-1, -1};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_old_actions[4];
constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
void (*volatile g_signal_hook)() noexcept = nullptr;

// Gives up silently on errors other than EINTR, since its callers are handlers with nowhere to
// report a failure.
void write_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

// Async-signal-safe: only write() and tcsetattr().
void emergency_restore(bool all_modes) {
  // g_saved holds usable settings only while g_raw is set. Clearing the flag at the end turns a
  // second call into a no-op.
  if (!g_raw) return;
  if (all_modes) {
    write_raw(kExtrasOff);
    write_raw(kShowCursor);
  }
  write_raw(kLeave);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_raw = 0;
}

// The signal is blocked while its handler runs, so the raised one is delivered on return, with the
// default action. The process therefore still ends by that signal, as its parent would expect.
void on_fatal_signal(int sig) {
  if (auto hook = g_signal_hook) hook();
  emergency_restore(true);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_winch(int) {
  // write() may change errno under the code that was interrupted, so it is put back. The pipe does
  // not block: if it is full, the write fails, and the bytes already in it are enough to wake the
  // reader.
  int saved = errno;
  if (g_winch_pipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_winch_pipe[1], &b, 1);
  }
  errno = saved;
}

void on_terminate() {
  // Restoring comes before the previous handler, so that what it prints lands on the normal screen
  // and not on the alternate one.
  emergency_restore(false);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

std::string color_sgr(const Color& c, bool background) {
  switch (c.kind) {
    case Color::Kind::kReset: return background ? "49" : "39";
    case Color::Kind::kIndexed: {
      // Colours 0-7 and the bright 8-15 use separate code ranges: index 7 is 37 as foreground,
      // index 8 is 90, and index 15 as background is 107.
      int base = c.index < 8 ? (background ? 40 : 30) + c.index : (background ? 100 : 90) + (c.index - 8);
      return std::to_string(base);
    }
    case Color::Kind::kRgb:
      return std::string(background ? "48;2;" : "38;2;") + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b);
  }
  return "39";
}

Rect query_size() {
  struct winsize ws {};
  // Falls back to 80x24 when the size is unknown or reported as zero, so the buffers are not left
  // without cells.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return Rect{0, 0, 80, 24};
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

}  // namespace

std::string encode_updates(const std::vector<Buffer::Update>& updates) {
  std::string out;
  // Tracks where the terminal's cursor stands after each symbol, so neighbouring cells need no
  // move. The value -1 matches no cell and forces a move for the first one; x 4, y 2 is sent as
  // "3;5H", as the terminal counts from 1.
  int cx = -1, cy = -1;
  bool have_style = false;
  Color fg, bg;
  std::uint8_t mods = 0;
  for (const Buffer::Update& u : updates) {
    if (u.x != cx || u.y != cy) {
      out += "\x1b[" + std::to_string(u.y + 1) + ";" + std::to_string(u.x + 1) + "H";
    }
    const Cell& c = *u.cell;
    if (!have_style || c.fg != fg || c.bg != bg || c.modifiers != mods) {
      // Starts from a full reset, so modifiers of the previous cell that this one lacks are
      // switched off without tracking them one by one.
      out += "\x1b[0";
      static constexpr std::pair<std::uint8_t, const char*> kMods[] = {
          {kBold, ";1"}, {kDim, ";2"}, {kItalic, ";3"}, {kUnderlined, ";4"}, {kReversed, ";7"}, {kCrossedOut, ";9"}};
      for (auto [bit, code] : kMods) {
        if (c.modifiers & bit) out += code;
      }
      out += ";" + color_sgr(c.fg, false) + ";" + color_sgr(c.bg, true) + "m";
      fg = c.fg;
      bg = c.bg;
      mods = c.modifiers;
      have_style = true;
    }
    out += c.symbol;
    // A double-width symbol moves the cursor two columns; the minimum of 1 covers symbols whose
    // measured width is 0.
    cx = u.x + std::max<int>(1, int(text_width(c.symbol)));
    cy = u.y;
  }
  if (have_style) out += "\x1b[0m";
  return out;
}

base::Result<std::unique_ptr<Terminal>> Terminal::open() {
  std::unique_ptr<Terminal> t(new Terminal());
  // The fatal-error hook goes in before the terminal changes; until raw mode is on it finds
  // nothing to restore (g_raw is still 0) and only defers to the previous hook.
  g_previous_terminate = std::set_terminate(on_terminate);
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return base::err(base::last_os_error_text());
  struct termios raw = g_saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return base::err(base::last_os_error_text());
  // Set only once g_saved is filled and raw mode is on, because from here the handlers may write
  // those settings back.
  g_raw = 1;
  // The pipe has to exist before the SIGWINCH handler is installed below, as that handler writes
  // to it. An already open pipe is kept.
  if (g_winch_pipe[0] < 0 && ::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string e = base::last_os_error_text();
    emergency_restore(false);
    return base::err(e);
  }
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
    ::sigaction(kRestoreSignals[i], &fatal, &g_old_actions[i]);
  auto st = t->write_all(kEnter);
  if (!st.ok()) {
    (void)t->restore();
    return base::err(st.error());
  }
  Rect area = query_size();
  t->current_.resize(area);
  t->next_.resize(area);
  ZO_RETURN_IF_ERROR(t->write_all("\x1b[2J"));
  return t;
}

// The hook runs inside a signal handler, before the terminal is restored, so it may only do
// async-signal-safe work.
void Terminal::set_signal_hook(void (*hook)() noexcept) { g_signal_hook = hook; }

Terminal::~Terminal() {
  // Must precede restore(): the keyboard protocol keeps a separate mode stack for each screen, so
  // the pop has to happen while the alternate screen is still active.
  if (extras_) disable_extras();
  (void)restore();
  (void)show_cursor();
}

void Terminal::enable_extras() {
  (void)write_all(kExtrasOn);
  extras_ = true;
}

void Terminal::disable_extras() {
  (void)write_all(kExtrasOff);
  extras_ = false;
}

base::Status Terminal::restore() {
  if (restored_) return {};
  // Set before the work, so a later call, including the destructor's, returns success without
  // repeating it, even if this one fails.
  restored_ = true;
  for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
    ::sigaction(kRestoreSignals[i], &g_old_actions[i], nullptr);
  auto st = write_all(kLeave);
  // Runs even when the write above failed, so that the line settings are put back anyway; the
  // write error is the one reported first.
  int rc = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_raw = 0;
  if (!st.ok()) return st;
  if (rc != 0) return base::err(base::last_os_error_text());
  return {};
}

base::Status Terminal::show_cursor() {
  if (!cursor_hidden_) return {};
  cursor_hidden_ = false;
  return write_all(kShowCursor);
}

base::Status Terminal::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(base::last_os_error_text());
    done += std::size_t(n);
  }
  return {};
}

base::Status Terminal::prepare_frame() {
  Rect area = query_size();
  // After a resize the old cells no longer describe the screen, so both buffers change size
  // together and the screen is cleared before the next diff.
  if (area != current_.area()) {
    current_.resize(area);
    next_.resize(area);
    ZO_RETURN_IF_ERROR(write_all("\x1b[0m\x1b[2J"));
  }
  next_.reset();
  return {};
}

base::Status Terminal::flush_frame() {
  std::string out = encode_updates(current_.diff(next_));
  if (!cursor_hidden_) {
    out += kHideCursor;
    cursor_hidden_ = true;
  }
  ZO_RETURN_IF_ERROR(write_all(out));
  // Swapped only after a successful write, so current_ keeps describing the last frame that was
  // sent in full.
  std::swap(current_, next_);
  return {};
}

// Returns false on a timeout or an interrupting signal. True means only that something was ready:
// a partial sequence adds no event to queue_.
base::Result<bool> Terminal::read_input(std::chrono::milliseconds timeout) {
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}};
  int rc = ::poll(fds, 2, int(timeout.count()));
  if (rc < 0) {
    if (errno == EINTR) return false;
    return base::err(base::last_os_error_text());
  }
  if (rc == 0) return false;
  if (fds[1].revents & POLLIN) {
    char drain[64];
    // Empties the non-blocking pipe until the read fails, so a burst of size changes becomes one
    // event carrying the current size.
    while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
    }
    Rect area = query_size();
    queue_.push_back(ResizeEvent{area.width, area.height});
  }
  // Hang-up and error also lead to read(), which then reports the closed input; ignoring them
  // would make poll() return at once again and again.
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return base::err(base::last_os_error_text());
    if (n == 0) return base::err(std::string("standard input closed"));
    if (n > 0) {
      for (Event& e : decoder_.feed(std::string_view(buf, std::size_t(n)))) queue_.push_back(std::move(e));
    }
  }
  return true;
}

base::Result<std::optional<Event>> Terminal::poll_event(std::chrono::milliseconds timeout) {
  // One read can yield many events, so the timeout applies only when none are left over from
  // earlier.
  if (queue_.empty()) {
    ZO_TRY(bool got, read_input(timeout));
    (void)got;
    // A lone ESC: give the rest of an escape sequence a moment to arrive before it counts as Esc.
    while (queue_.empty() && decoder_.has_pending_escape()) {
      ZO_TRY(bool more, read_input(std::chrono::milliseconds(30)));
      // Each read that brings bytes grants another 30 ms; a quiet one ends the wait, and flush()
      // turns the held ESC into keys, which also ends the loop.
      if (!more && decoder_.has_pending_escape()) {
        for (Event& e : decoder_.flush()) queue_.push_back(std::move(e));
      }
    }
  }
  if (queue_.empty()) return std::optional<Event>();
  Event ev = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return std::optional<Event>(std::move(ev));
}

}  // namespace zo::tui
