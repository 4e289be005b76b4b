// Terminal input: key, mouse, paste, resize and focus events, and the decoder that turns the
// bytes a terminal sends in raw mode into them.
//
//   InputDecoder dec;
//   for (Event& ev : dec.feed(bytes)) handle(ev);
//   if (dec.has_pending_escape()) ... // after a short quiet time: dec.flush() gives Esc / Alt keys
//
// Understood: UTF-8 text, C0 control keys (Ctrl+letter, Enter, Tab, Backspace), CSI and SS3
// cursor and editing keys with xterm modifier parameters, the progressive keyboard protocol's
// "CSI code ; modifiers u" keys, SGR mouse reports (1006), bracketed paste (2004) and focus
// reports. Unknown sequences are dropped whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zo::tui {

enum class KeyCode : std::uint8_t {
  kChar,
  kEnter,
  kEsc,
  kBackspace,
  kTab,
  kBackTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kDelete,
  kInsert,
  kF,
};

enum KeyModifier : std::uint8_t { kShift = 1, kAlt = 2, kControl = 4 };

enum class KeyKind : std::uint8_t { kPress, kRepeat, kRelease };

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  char32_t ch = 0;  // the character for kChar, the number for kF
  std::uint8_t modifiers = 0;
  KeyKind kind = KeyKind::kPress;

  bool is_char(char32_t c) const { return code == KeyCode::kChar && ch == c; }
  bool ctrl() const { return (modifiers & kControl) != 0; }
  bool operator==(const KeyEvent&) const = default;
};

inline KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return KeyEvent{code, 0, mods, KeyKind::kPress}; }
inline KeyEvent char_key(char32_t c, std::uint8_t mods = 0) {
  return KeyEvent{KeyCode::kChar, c, mods, KeyKind::kPress};
}

enum class MouseKind : std::uint8_t { kDown, kUp, kDrag, kMoved, kScrollDown, kScrollUp, kScrollLeft, kScrollRight };
enum class MouseButton : std::uint8_t { kLeft, kMiddle, kRight, kNone };

struct MouseEvent {
  MouseKind kind = MouseKind::kDown;
  MouseButton button = MouseButton::kLeft;
  std::uint16_t column = 0, row = 0;  // 0-based
  std::uint8_t modifiers = 0;
  bool operator==(const MouseEvent&) const = default;
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};
struct ResizeEvent {
  std::uint16_t columns = 0, rows = 0;
  bool operator==(const ResizeEvent&) const = default;
};
struct FocusEvent {
  bool gained = true;
  bool operator==(const FocusEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent, FocusEvent>;

class InputDecoder {
 public:
  // Decodes every complete event in the bytes received so far; an incomplete sequence at the
  // end waits for the next call.
  std::vector<Event> feed(std::string_view bytes);
  // True when the bytes held back start with ESC: a lone Esc key, or a sequence still arriving.
  bool has_pending_escape() const { return !pending_.empty() && pending_[0] == '\x1b' && !in_paste_; }
  // Gives up waiting: a held-back ESC becomes the Esc key (ESC + character: Alt + character).
  std::vector<Event> flush();

 private:
  // Decodes one event at the start of pending_; returns the bytes used (0: incomplete).
  std::size_t decode_one(std::vector<Event>& out);
  std::size_t decode_csi(std::vector<Event>& out);
  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace zo::tui
