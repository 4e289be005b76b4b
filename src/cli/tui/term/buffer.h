// A grid of styled cells that screens draw into, and the display widths of text.
//
// A frame is drawn into a Buffer off screen; the terminal writes only the cells that differ
// from the previous frame (diff()). A character two columns wide fills its cell and leaves the
// next cell's symbol empty (a continuation cell that the writer skips). Everything drawn is cut
// at the buffer's edges, so drawers never need to check bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/term/style.h"

namespace zo::tui {

// A rectangle of cells. Arithmetic saturates: nothing here goes below 0 or past 65535.
struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  std::uint32_t area() const { return std::uint32_t(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
  std::uint16_t left() const { return x; }
  std::uint16_t top() const { return y; }
  std::uint16_t right() const;   // x + width, saturating
  std::uint16_t bottom() const;  // y + height, saturating
  bool contains(std::uint16_t col, std::uint16_t row) const {
    return col >= x && col < right() && row >= y && row < bottom();
  }
  Rect intersection(const Rect& o) const;
  // The rectangle shrunk by `m` cells on every side.
  Rect inner(std::uint16_t m) const;
  bool operator==(const Rect&) const = default;
};

// Display width of one code point (0 for combining marks and controls, 2 for wide ones).
int char_width(char32_t c);
// Display width of a UTF-8 text (invalid bytes count one column each).
std::size_t text_width(std::string_view text);
// The code points of a UTF-8 text with their byte lengths; invalid bytes read as U+FFFD.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};
std::vector<CodePoint> code_points(std::string_view text);

struct Cell {
  std::string symbol = " ";  // empty for the second half of a wide character
  Color fg;
  Color bg;
  std::uint8_t modifiers = 0;

  void set_style(const Style& s) {
    if (s.fg) fg = *s.fg;
    if (s.bg) bg = *s.bg;
    modifiers = std::uint8_t((modifiers & ~s.sub) | s.add);
  }
  void reset() { *this = Cell{}; }
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  void resize(Rect area);
  void reset();  // every cell blank and unstyled

  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // Writes `text` from (x, y) on one row, at most `max_width` columns and never past the right
  // edge; returns the column after the last cell written. Control characters are dropped.
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                            const Style& style);
  // The spans of a line, one after another; returns the column after the last cell.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);
  // Lays `style` over every cell of `area` (clipped to the buffer).
  void set_style(Rect area, const Style& style);

  // One text per row: the symbols of its cells, continuation cells skipped. For tests and
  // for reading a frame back.
  std::vector<std::string> rows() const;
  std::string row_text(std::uint16_t y) const;

  // The cells of `next` that differ from this buffer, as (x, y, cell) in row order.
  // REQUIRES: both buffers cover the same area.
  struct Update {
    std::uint16_t x, y;
    const Cell* cell;
  };
  std::vector<Update> diff(const Buffer& next) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t(y - area_.y) * area_.width + (x - area_.x);
  }
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace zo::tui
