// The full-screen terminal over standard input and output: raw mode, the alternate screen,
// mouse capture, bracketed paste and keyboard enhancement, frames drawn by writing only the
// cells that changed, and input events with a time-out.
//
//   ZO_TRY(auto term, Terminal::open());
//   term->draw([&](Buffer& buf) { app.draw(buf); });
//   ZO_TRY(auto ev, term->poll_event(100ms));
//
// The modes switched on are undone by restore(), by the destructor, by a fatal-error hook
// (std::terminate) and by SIGTERM, SIGHUP and SIGQUIT, which restore the terminal and then
// end the process as the signal would; before that they run the signal hook, if one is set.
// One Terminal exists at a time; it is used by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/tui/term/buffer.h"
#include "cli/tui/term/input.h"

namespace zo::tui {

// The escape sequences that write `updates` (cells of one frame, in row order), starting with
// the cursor and style in an unknown state and ending with the style reset.
std::string encode_updates(const std::vector<Buffer::Update>& updates);

class Terminal {
 public:
  // Raw mode and the alternate screen; fails with the cause ("failed to initialize terminal"
  // is the caller's wording). The terminal is restored before a failure is returned.
  static base::Result<std::unique_ptr<Terminal>> open();
  ~Terminal();

  // Run by the SIGTERM, SIGHUP, SIGQUIT and SIGINT handlers, before the terminal is restored;
  // it must be async-signal-safe. The owner of child processes ends them here.
  static void set_signal_hook(void (*hook)() noexcept);

  // Keyboard enhancement, mouse capture and bracketed paste; failures are ignored.
  void enable_extras();
  void disable_extras();
  // Leaves raw mode and the alternate screen; an error text when writing or the driver failed.
  base::Status restore();
  // Shows the cursor again if the last frame hid it.
  base::Status show_cursor();

  // Draws one frame: resizes (and clears) when the size changed, lets `draw` fill the buffer,
  // writes the changed cells, hides the cursor.
  template <class F>
  base::Status draw(F&& fill) {
    ZO_RETURN_IF_ERROR(prepare_frame());
    fill(next_);
    return flush_frame();
  }

  // Waits up to `timeout` for input; nullopt when none arrived. Resizes arrive as ResizeEvent.
  base::Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout);

  Rect size() const { return current_.area(); }

 private:
  Terminal() = default;
  base::Status prepare_frame();
  base::Status flush_frame();
  base::Status write_all(std::string_view bytes);
  base::Result<bool> read_input(std::chrono::milliseconds timeout);

  Buffer current_, next_;
  bool cursor_hidden_ = false;
  bool restored_ = false;
  bool extras_ = false;
  InputDecoder decoder_;
  std::vector<Event> queue_;
};

}  // namespace zo::tui
