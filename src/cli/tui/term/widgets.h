// The basic widgets of the terminal layer: framed blocks, paragraphs (optionally word-wrapped),
// selectable lists, a vertical scrollbar and clearing. Each draws into a Buffer and is cut at
// the given area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/term/buffer.h"

namespace zo::tui {

// Border sides.
enum Borders : std::uint8_t { kNoBorders = 0, kTop = 1, kRight = 2, kBottom = 4, kLeft = 8, kAllBorders = 15 };

struct Block {
  std::uint8_t borders = kNoBorders;
  Style border_style;
  std::optional<Line> title;  // drawn on the top row, after the corner
  Style style;                // laid over the whole area first

  // Draws the frame and returns the area inside it.
  Rect render(Buffer& buf, Rect area) const;
  Rect inner(Rect area) const;
};

// Every cell of the area blank and unstyled.
void clear(Buffer& buf, Rect area);

// Lines as rows; `wrap` breaks long lines at spaces (words longer than the width are cut
// mid-word), keeping leading spaces. Without wrap, lines are cut at the right edge.
struct Paragraph {
  std::vector<Line> lines;
  Style style;  // base style of the whole area
  bool wrap = false;
  std::optional<Block> block;

  void render(Buffer& buf, Rect area) const;
  // Rows the lines take when wrapped at `width`.
  std::size_t line_count(std::uint16_t width) const;
};

// The wrapped rows of one line at `width` (wide characters and spans kept whole).
std::vector<Line> wrap_line(const Line& line, std::uint16_t width);

struct ListState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
};

// One row per item; the selected row gets `highlight_style` over its whole width and the
// highlight symbol before it (other rows get as many spaces, once some row is selected). The
// offset is moved just enough to keep the selected row visible.
struct List {
  std::vector<Line> items;
  Style style;
  Style highlight_style;
  std::string highlight_symbol;
  std::optional<Block> block;

  void render(Buffer& buf, Rect area, ListState& state) const;
};

// A vertical scrollbar on the right column of `area`: track "│" and thumb "█".
void render_vertical_scrollbar(Buffer& buf, Rect area, std::size_t content_length, std::size_t position,
                               std::size_t viewport, Style style);

}  // namespace zo::tui
