/*
 * Keeps a frame as a row-by-row array of cells and works out which of them the terminal must
 * redraw. Text is first split into code points, whose display widths decide how many cells each
 * one takes; set_line() passes its spans to set_stringn(), which does the cutting and fills the
 * cells. Drawing clips to the buffer's area before it reaches at(), which checks nothing itself.
 * Once a frame is drawn, the previous buffer's diff() walks both grids in step and returns
 * pointers into the new one.
 */
#include "cli/tui/term/buffer.h"

#include <utf8proc.h>

#include <algorithm>

namespace zo::tui {

// Added in 32 bits and then limited: x = 65530 with width 10 gives 65535, where 16 bits would wrap
// round to 4.
std::uint16_t Rect::right() const { return std::uint16_t(std::min<std::uint32_t>(std::uint32_t(x) + width, 65535)); }
std::uint16_t Rect::bottom() const { return std::uint16_t(std::min<std::uint32_t>(std::uint32_t(y) + height, 65535)); }

Rect Rect::intersection(const Rect& o) const {
  std::uint16_t x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  std::uint16_t x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
  // Must come before the subtractions below, which would wrap to huge sizes for rectangles that
  // lie apart. Rectangles that only touch also count as empty.
  if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
  return Rect{x1, y1, std::uint16_t(x2 - x1), std::uint16_t(y2 - y1)};
}

Rect Rect::inner(std::uint16_t m) const {
  if (width < 2 * m || height < 2 * m) return Rect{x, y, 0, 0};
  return Rect{std::uint16_t(x + m), std::uint16_t(y + m), std::uint16_t(width - 2 * m), std::uint16_t(height - 2 * m)};
}

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  int w = utf8proc_charwidth(utf8proc_int32_t(c));
  return w < 0 ? 0 : w;
}

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                          utf8proc_ssize_t(text.size() - i), &cp);
    // Steps over a single byte, so the loop always advances and each bad byte gives its own
    // U+FFFD. The stored bytes are views into `text`, which must outlive the result.
    if (n <= 0) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      i += 1;
      continue;
    }
    out.push_back({char32_t(cp), text.substr(i, std::size_t(n))});
    i += std::size_t(n);
  }
  return out;
}

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  for (const CodePoint& cp : code_points(text)) w += std::size_t(char_width(cp.value));
  return w;
}

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += text_width(s.text);
  return w;
}

std::string Line::text() const {
  std::string out;
  for (const Span& s : spans) out += s.text;
  return out;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
  for (Cell& c : cells_) c.reset();
}

// No bounds check: the caller must pass a position inside area_, counted from the same origin as
// the area and not from its corner.
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                                  const Style& style) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  // The comparison guards the subtraction: at or past the right edge the limit is 0 and nothing is
  // drawn.
  std::size_t limit = std::min<std::size_t>(max_width, area_.right() > x ? area_.right() - x : 0);
  std::size_t used = 0;
  // Points to the cell that a following combining mark belongs to. A mark with no character before
  // it in this text is dropped.
  Cell* last = nullptr;
  for (const CodePoint& cp : code_points(text)) {
    bool control = cp.value < 0x20 || (cp.value >= 0x7f && cp.value < 0xa0);
    if (control) continue;
    int w = char_width(cp.value);
    if (w == 0) {
      // A combining mark joins the character before it.
      if (last) last->symbol += cp.bytes;
      continue;
    }
    // Stops instead of trying later, narrower characters, which would close up over the gap. The
    // column left over keeps its old content.
    if (used + std::size_t(w) > limit) break;
    Cell& c = at(std::uint16_t(x + used), y);
    // A byte that is not valid UTF-8 is drawn as the replacement character: written as it is,
    // the terminal would join it with the bytes after it and the columns would shift.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    c.symbol = cp.value == 0xFFFD ? std::string(kReplacement) : std::string(cp.bytes);
    c.set_style(style);
    last = &c;
    for (int k = 1; k < w; ++k) {
      Cell& cont = at(std::uint16_t(x + used + std::size_t(k)), y);
      cont.symbol.clear();
      cont.set_style(style);
    }
    used += std::size_t(w);
  }
  return std::uint16_t(x + used);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
  std::uint16_t end = std::uint16_t(std::min<std::uint32_t>(std::uint32_t(x) + max_width, 65535));
  for (const Span& s : line.spans) {
    if (x >= end) break;
    // The returned column is where the next span starts, and `end - x` is the room still left for
    // it. The span's style is laid over the line's.
    x = set_stringn(x, y, s.text, end - x, line.style.patch(s.style));
  }
  return x;
}

void Buffer::set_style(Rect area, const Style& style) {
  Rect r = area.intersection(area_);
  for (std::uint16_t yy = r.y; yy < r.bottom(); ++yy) {
    for (std::uint16_t xx = r.x; xx < r.right(); ++xx) at(xx, yy).set_style(style);
  }
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

std::vector<std::string> Buffer::rows() const {
  std::vector<std::string> out;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) out.push_back(row_text(y));
  return out;
}

std::vector<Buffer::Update> Buffer::diff(const Buffer& next) const {
  std::vector<Update> out;
  // A wide character changes how many cells after it are hidden; cells it no longer covers
  // must be written again even when they compare equal.
  int invalidated = 0, to_skip = 0;
  for (std::size_t i = 0; i < next.cells_.size(); ++i) {
    const Cell& cur = cells_[i];
    const Cell& nxt = next.cells_[i];
    std::uint16_t x = std::uint16_t(area_.x + i % area_.width), y = std::uint16_t(area_.y + i / area_.width);
    // For "日" replaced by "a", the first cell is written and its old width of 2 leaves
    // `invalidated` at 1, so the second cell is written too. A wide character in `next` sets
    // `to_skip` to 1 instead, and its continuation cell is passed over. The pointers stay valid
    // only while `next` keeps its cells.
    if (!nxt.symbol.empty() && to_skip == 0 && (cur != nxt || invalidated > 0)) out.push_back({x, y, &nxt});
    // An empty or zero-width symbol counts as one column, which keeps both counters from going
    // below 0.
    int nw = nxt.symbol.empty() ? 1 : std::max(1, int(text_width(nxt.symbol)));
    int cw = cur.symbol.empty() ? 1 : std::max(1, int(text_width(cur.symbol)));
    to_skip = to_skip > 0 ? to_skip - 1 : nw - 1;
    invalidated = std::max(cw, invalidated) - 1;
  }
  return out;
}

}  // namespace zo::tui
