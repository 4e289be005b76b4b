/*
 * Buffers raw terminal bytes and turns them into events one at a time. feed() appends to pending_
 * and calls decode_one() until it returns 0, which means the front of the buffer is incomplete and
 * must wait for more bytes. decode_one() handles paste text, SS3 keys, Alt keys, control bytes and
 * UTF-8 itself and passes ESC [ sequences to decode_csi(). Both return the number of bytes used,
 * and feed() erases them. in_paste_ is set by decode_csi() and cleared by decode_one(), so a paste
 * can span many calls. flush() settles an ESC that got no continuation.
 */
#include "cli/tui/term/input.h"

#include <charconv>

#include "cli/tui/term/buffer.h"

namespace zo::tui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4, meta 8).
std::uint8_t modifiers_from_param(int p) {
  // A missing or zero parameter means no modifiers. For example 6 gives m = 5, which is shift plus
  // control; the meta bit has no counterpart here and is dropped.
  if (p <= 1) return 0;
  int m = p - 1;
  std::uint8_t out = 0;
  if (m & 1) out |= kShift;
  if (m & 2) out |= kAlt;
  if (m & 4) out |= kControl;
  return out;
}

// Splits on ';' and keeps one number per field, so positions stay aligned even when fields are
// empty: "1;5" gives {1, 5} and ";5" gives {0, 5}. An empty body gives {0}, because the loop also
// runs at i == size.
std::vector<int> csi_params(std::string_view body) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i <= body.size()) {
    std::size_t j = body.find_first_of(";:", i);
    if (j == std::string_view::npos) j = body.size();
    int v = 0;
    // from_chars leaves v untouched when there are no digits or the number overflows, so such a
    // field reads as 0.
    std::from_chars(body.data() + i, body.data() + j, v);
    out.push_back(v);
    // A ':' starts sub-parameters (alternate keys, event kind): skip them up to the next ';'.
    if (j < body.size() && body[j] == ':') {
      std::size_t k = body.find(';', j);
      if (k == std::string_view::npos) break;
      j = k;
    }
    i = j + 1;
  }
  return out;
}

// The event kind of a progressive-keyboard report ("code;mods:kind u").
KeyKind kitty_kind(std::string_view body) {
  // Looks for ':' only after the first ';', since a colon before it belongs to the key code's
  // alternates. "97;1:3" yields k = 3, a release; with no kind given the event is a press.
  std::size_t semi = body.find(';');
  if (semi == std::string_view::npos) return KeyKind::kPress;
  std::size_t colon = body.find(':', semi);
  if (colon == std::string_view::npos) return KeyKind::kPress;
  int k = 1;
  std::from_chars(body.data() + colon + 1, body.data() + body.size(), k);
  return k == 2 ? KeyKind::kRepeat : k == 3 ? KeyKind::kRelease : KeyKind::kPress;
}

KeyEvent control_key(unsigned char b) {
  switch (b) {
    case '\r': return key(KeyCode::kEnter);
    case '\n': return char_key('j', kControl);
    case '\t': return key(KeyCode::kTab);
    case 0x7f:
    case 0x08: return key(KeyCode::kBackspace);
    case 0x1b: return key(KeyCode::kEsc);
    case 0x00: return char_key(' ', kControl);
    default: break;
  }
  // Ctrl+letter arrives as the letter's position in the alphabet, so 0x03 becomes 'a' + 2 = 'c'.
  // Enter, Tab, Backspace and Ctrl+J fall in the same range and have to be picked out by the
  // switch first.
  if (b >= 0x01 && b <= 0x1a) return char_key(char32_t('a' + b - 1), kControl);
  return char_key(char32_t('4' + b - 0x1c), kControl);  // 0x1c-0x1f: Ctrl+4..7
}

}  // namespace

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<Event> out;
  while (!pending_.empty()) {
    std::size_t used = decode_one(out);
    // Zero is the only way to leave input in the buffer; any decoding path that drops bytes must
    // return their count, or the bytes behind them would be held up too.
    if (used == 0) break;
    pending_.erase(0, used);
  }
  return out;
}

std::vector<Event> InputDecoder::flush() {
  std::vector<Event> out;
  // Does nothing inside a paste or when the held bytes are the start of a UTF-8 character; those
  // keep waiting for feed().
  if (!has_pending_escape()) return out;
  if (pending_.size() == 1) {
    out.push_back(key(KeyCode::kEsc));
    pending_.clear();
    return out;
  }
  // ESC followed by something that never completed: Alt + the next character, then the rest.
  std::string rest = pending_.substr(1);
  // pending_ must be empty before feed() appends the rest to it, or the ESC would be decoded
  // again. With ESC [ 1 held back, the result is Alt+[ followed by a plain 1.
  pending_.clear();
  std::vector<Event> tail = feed(rest);
  if (!tail.empty()) {
    if (auto* k = std::get_if<KeyEvent>(&tail.front())) k->modifiers |= kAlt;
  }
  for (Event& e : tail) out.push_back(std::move(e));
  return out;
}

std::size_t InputDecoder::decode_one(std::vector<Event>& out) {
  // Checked before anything else so that control bytes and escape sequences inside a paste stay
  // text instead of becoming keys.
  if (in_paste_) {
    std::size_t end = pending_.find(kPasteEnd);
    if (end == std::string::npos) {
      // Keep a tail that may be the start of the end marker.
      std::size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
      // The marker has 6 bytes, so up to 5 are held back. With "hello\tw" (7 bytes) pending, 2
      // move to paste_ and 5 wait; with 5 or fewer, take is 0 and feed() stops.
      std::size_t take = pending_.size() - keep;
      paste_.append(pending_, 0, take);
      return take;
    }
    paste_.append(pending_, 0, end);
    out.push_back(PasteEvent{std::move(paste_)});
    // A moved-from string has an unspecified value, so it is cleared before the next paste.
    paste_.clear();
    in_paste_ = false;
    return end + kPasteEnd.size();
  }
  const unsigned char b0 = static_cast<unsigned char>(pending_[0]);
  if (b0 == 0x1b) {
    if (pending_.size() < 2) return 0;
    const char b1 = pending_[1];
    if (b1 == '[') return decode_csi(out);
    if (b1 == 'O') {
      if (pending_.size() < 3) return 0;
      switch (pending_[2]) {
        case 'A': out.push_back(key(KeyCode::kUp)); break;
        case 'B': out.push_back(key(KeyCode::kDown)); break;
        case 'C': out.push_back(key(KeyCode::kRight)); break;
        case 'D': out.push_back(key(KeyCode::kLeft)); break;
        case 'H': out.push_back(key(KeyCode::kHome)); break;
        case 'F': out.push_back(key(KeyCode::kEnd)); break;
        case 'P':
        case 'Q':
        case 'R':
        // 'P' to 'S' are consecutive, so the subtraction gives F1 to F4. An unknown third byte
        // still uses up all 3 bytes without an event.
        case 'S': out.push_back(KeyEvent{KeyCode::kF, char32_t(pending_[2] - 'P' + 1), 0, KeyKind::kPress}); break;
        default: break;
      }
      return 3;
    }
    if (b1 == 0x1b) {
      out.push_back(key(KeyCode::kEsc));
      // Only the first ESC is used, because the second may introduce a sequence of its own.
      return 1;
    }
    // ESC + key: the key with Alt.
    std::vector<Event> inner;
    // decode_one() reads from the front of pending_, so the buffer is swapped for a copy without
    // the ESC and put back afterwards. The restore must come before the incomplete check, so that
    // the ESC is still there when more bytes arrive.
    std::string saved = std::move(pending_);
    pending_ = saved.substr(1);
    std::size_t used = decode_one(inner);
    pending_ = std::move(saved);
    if (used == 0) return 0;
    for (Event& e : inner) {
      if (auto* k = std::get_if<KeyEvent>(&e)) k->modifiers |= kAlt;
      out.push_back(std::move(e));
    }
    return used + 1;
  }
  if (b0 < 0x20 || b0 == 0x7f) {
    out.push_back(control_key(b0));
    return 1;
  }
  // One UTF-8 character; wait for the rest of a multi-byte sequence.
  std::size_t need = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 1;
  if (pending_.size() < need) return 0;
  std::vector<CodePoint> cps = code_points(std::string_view(pending_).substr(0, need));
  out.push_back(char_key(cps.empty() ? U'\uFFFD' : cps.front().value));
  return cps.empty() ? 1 : cps.front().bytes.size();
}

std::size_t InputDecoder::decode_csi(std::vector<Event>& out) {
  // ESC [ parameters (0x30-0x3f) intermediates (0x20-0x2f) final (0x40-0x7e).
  std::size_t i = 2;
  while (i < pending_.size()) {
    unsigned char c = static_cast<unsigned char>(pending_[i]);
    if (c >= 0x40 && c <= 0x7e) break;
    if (c < 0x20) {
      // Not a sequence after all: drop the introducer.
      return 2;
    }
    ++i;
  }
  // No final byte yet, so the whole sequence stays in pending_ and is scanned again from its start
  // next time.
  if (i >= pending_.size()) return 0;
  const char final_byte = pending_[i];
  // A view into pending_, valid because the bytes are erased only after this method returns to
  // feed().
  std::string_view body(pending_.data() + 2, i - 2);
  const std::size_t used = i + 1;

  if (!body.empty() && body[0] == '<' && (final_byte == 'M' || final_byte == 'm')) {
    std::vector<int> p = csi_params(body.substr(1));
    if (p.size() < 3) return used;
    int b = p[0];
    MouseEvent m;
    // Reports count from 1 and events from 0, so "<0;10;5M" becomes column 9, row 4; a 0 is kept
    // at 0 rather than wrapping.
    m.column = std::uint16_t(p[1] > 0 ? p[1] - 1 : 0);
    m.row = std::uint16_t(p[2] > 0 ? p[2] - 1 : 0);
    if (b & 4) m.modifiers |= kShift;
    if (b & 8) m.modifiers |= kAlt;
    if (b & 16) m.modifiers |= kControl;
    int button = b & 3;
    m.button = button == 0   ? MouseButton::kLeft
               : button == 1 ? MouseButton::kMiddle
               : button == 2 ? MouseButton::kRight
                             : MouseButton::kNone;
    // The wheel bit is tested first, as the low two bits then select a direction instead of a
    // button: 65 is 64 + 1, scroll down. With the motion bit, 35 is 32 + 3, movement with no
    // button held.
    if (b & 64) {
      static constexpr MouseKind kWheel[] = {MouseKind::kScrollUp, MouseKind::kScrollDown, MouseKind::kScrollLeft,
                                             MouseKind::kScrollRight};
      m.kind = kWheel[button];
      m.button = MouseButton::kNone;
    } else if (b & 32) {
      m.kind = button == 3 ? MouseKind::kMoved : MouseKind::kDrag;
    } else {
      m.kind = final_byte == 'M' ? MouseKind::kDown : MouseKind::kUp;
    }
    out.push_back(m);
    return used;
  }
  if (!body.empty() && (body[0] == '?' || body[0] == '>' || body[0] == '=')) return used;  // replies: ignored

  std::vector<int> p = csi_params(body);
  // Absent and zero parameters both take the default, so "[A" and "[1;1A" give the same unmodified
  // key.
  auto param = [&](std::size_t k, int dflt) { return k < p.size() && p[k] != 0 ? p[k] : dflt; };
  const std::uint8_t mods = modifiers_from_param(param(1, 1));
  auto push = [&](KeyCode code) { out.push_back(key(code, mods)); };
  switch (final_byte) {
    case 'A': push(KeyCode::kUp); break;
    case 'B': push(KeyCode::kDown); break;
    case 'C': push(KeyCode::kRight); break;
    case 'D': push(KeyCode::kLeft); break;
    case 'H': push(KeyCode::kHome); break;
    case 'F': push(KeyCode::kEnd); break;
    case 'Z': out.push_back(key(KeyCode::kBackTab, kShift)); break;
    case 'I': out.push_back(FocusEvent{true}); break;
    case 'O': out.push_back(FocusEvent{false}); break;
    // F3 has no case here: a CSI sequence ending in 'R' is also the form of a cursor position
    // report, and it falls to the default and is dropped.
    case 'P':
    case 'Q':
    case 'S':
      out.push_back(
          KeyEvent{KeyCode::kF, char32_t(final_byte == 'S' ? 4 : final_byte - 'P' + 1), mods, KeyKind::kPress});
      break;
    case '~': {
      int code = param(0, 0);
      if (code == 200) {
        // Emits nothing yet; from the next byte on, decode_one() collects text until the end
        // marker.
        in_paste_ = true;
        paste_.clear();
        break;
      }
      switch (code) {
        case 1:
        case 7: push(KeyCode::kHome); break;
        case 2: push(KeyCode::kInsert); break;
        case 3: push(KeyCode::kDelete); break;
        case 4:
        case 8: push(KeyCode::kEnd); break;
        case 5: push(KeyCode::kPageUp); break;
        case 6: push(KeyCode::kPageDown); break;
        default:
          if (code >= 11 && code <= 24) {
            // Indexed by code - 11. The numbering skips 16 and 22, which hold 0 and yield no
            // event: 15 is F5, 17 is F6 and 24 is F12.
            static constexpr int kFn[] = {1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10, 0, 11, 12};
            if (kFn[code - 11] != 0) {
              out.push_back(KeyEvent{KeyCode::kF, char32_t(kFn[code - 11]), mods, KeyKind::kPress});
            }
          }
          break;
      }
      break;
    }
    case 'u': {
      // Progressive keyboard protocol: "code ; modifiers[:kind] u".
      int code = param(0, 0);
      KeyEvent k;
      k.modifiers = mods;
      k.kind = kitty_kind(body);
      switch (code) {
        case 13: k.code = KeyCode::kEnter; break;
        case 27: k.code = KeyCode::kEsc; break;
        // Shift stays in the modifiers, so this back-tab equals the one produced by the 'Z' form.
        case 9: k.code = (mods & kShift) ? KeyCode::kBackTab : KeyCode::kTab; break;
        case 127:
        case 8: k.code = KeyCode::kBackspace; break;
        default:
          if (code < 32 || (code >= 57344 && code <= 63743)) return used;  // private-use function keys
          k.code = KeyCode::kChar;
          k.ch = char32_t(code);
          break;
      }
      out.push_back(k);
      break;
    }
    default: break;
  }
  return used;
}

}  // namespace zo::tui
