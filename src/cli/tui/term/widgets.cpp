/*
 * Draws framed blocks, paragraphs, lists and a scrollbar into a Buffer; the one state kept between
 * frames is the caller's ListState. Each renderer first cuts its area to the buffer, so the cells
 * it then addresses exist. Paragraphs and lists lay down their base style, let an optional block
 * draw its frame, and go on in the inner area it returns. Drawing and row counting share one
 * wrapping routine, so they agree at equal widths.
 */
#include "cli/tui/term/widgets.h"

#include <algorithm>

namespace zo::tui {

// Each subtraction stops at 0, so a tiny area ends up empty instead of wrapping round. A title
// takes the top row even without a top border. All four borders on a 10x5 area at (0,0) leave 8x3
// at (1,1).
Rect Block::inner(Rect area) const {
  Rect r = area;
  auto take = [](std::uint16_t& v, std::uint16_t n) { v = v > n ? std::uint16_t(v - n) : 0; };
  if (borders & kLeft) {
    if (r.width > 0) r.x += 1;
    take(r.width, 1);
  }
  if (borders & kRight) take(r.width, 1);
  if ((borders & kTop) || title) {
    if (r.height > 0) r.y += 1;
    take(r.height, 1);
  }
  if (borders & kBottom) take(r.height, 1);
  return r;
}

Rect Block::render(Buffer& buf, Rect area) const {
  area = area.intersection(buf.area());
  if (area.empty()) return Rect{area.x, area.y, 0, 0};
  buf.set_style(area, style);
  const std::uint16_t x2 = area.right() - 1, y2 = area.bottom() - 1;
  auto put = [&](std::uint16_t x, std::uint16_t y, const char* sym) {
    Cell& c = buf.at(x, y);
    c.symbol = sym;
    c.set_style(border_style);
  };
  if (borders & kLeft) {
    for (std::uint16_t y = area.y; y <= y2; ++y) put(area.x, y, "│");
  }
  if (borders & kRight) {
    for (std::uint16_t y = area.y; y <= y2; ++y) put(x2, y, "│");
  }
  if (borders & kTop) {
    for (std::uint16_t x = area.x; x <= x2; ++x) put(x, area.y, "─");
  }
  if (borders & kBottom) {
    for (std::uint16_t x = area.x; x <= x2; ++x) put(x, y2, "─");
  }
  // Corners come last because they overwrite the ends of the sides.
  if ((borders & kTop) && (borders & kLeft)) put(area.x, area.y, "┌");
  if ((borders & kTop) && (borders & kRight)) put(x2, area.y, "┐");
  if ((borders & kBottom) && (borders & kLeft)) put(area.x, y2, "└");
  if ((borders & kBottom) && (borders & kRight)) put(x2, y2, "┘");
  if (title) {
    // The title stays between the side borders: at x 0 and width 10 with both, it gets columns 1
    // to 8; at width 2 it is skipped.
    std::uint16_t tx = area.x + ((borders & kLeft) ? 1 : 0);
    std::uint16_t tend = area.right() - ((borders & kRight) ? 1 : 0);
    if (tend > tx) buf.set_line(tx, area.y, *title, std::uint16_t(tend - tx));
  }
  return inner(area);
}

void clear(Buffer& buf, Rect area) {
  Rect r = area.intersection(buf.area());
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) buf.at(x, y).reset();
  }
}

namespace {

// One code point of a row being wrapped. `style` points into the source line's spans, so glyphs
// must not outlive that line.
struct Glyph {
  std::string_view bytes;
  int width;
  const Style* style;
  bool space;
};

Line glyphs_to_line(const std::vector<Glyph>& glyphs, const Line& like) {
  Line out;
  out.style = like.style;
  out.alignment = like.alignment;
  for (const Glyph& g : glyphs) {
    if (!out.spans.empty() && out.spans.back().style == *g.style) {
      out.spans.back().text += g.bytes;
    } else {
      out.spans.push_back(Span{std::string(g.bytes), *g.style});
    }
  }
  return out;
}

}  // namespace

// Fills `row` until the next glyph would pass `width`, then breaks at the last space and carries
// the rest over: "ab cde" at width 4 reaches "ab c", and the d splits it into "ab" and "cde".
// Width 0 gives no rows; an empty line gives one empty row.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width) {
  std::vector<Line> rows;
  if (width == 0) return rows;
  std::vector<Glyph> row;
  int row_width = 0;
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t last_space = kNone;  // index in `row` of the last break opportunity
  for (const Span& span : line.spans) {
    for (const CodePoint& cp : code_points(span.text)) {
      int w = char_width(cp.value);
      if (w == 0) {
        if (!row.empty() && cp.value >= 0x20) {
          // Combining marks stay with the glyph before them.
          row.push_back({cp.bytes, 0, &span.style, false});
        }
        continue;
      }
      bool space = cp.value == ' ';
      if (row_width + w > width) {
        if (space) {
          // A space at the break point is dropped.
          rows.push_back(glyphs_to_line(row, line));
          row.clear();
          row_width = 0;
          last_space = kNone;
          continue;
        }
        // A space at index 0 is no break point, as it would leave an empty row: " abcdef" at width
        // 4 is cut into " abc" and "def".
        if (last_space != kNone && last_space > 0) {
          std::vector<Glyph> rest(row.begin() + std::ptrdiff_t(last_space) + 1, row.end());
          row.resize(last_space);
          rows.push_back(glyphs_to_line(row, line));
          row = std::move(rest);
        } else {
          rows.push_back(glyphs_to_line(row, line));
          row.clear();
        }
        row_width = 0;
        for (const Glyph& g : row) row_width += g.width;
        // The carried glyphs all followed the last space, so they hold no break point.
        last_space = kNone;
      }
      if (space) last_space = row.size();
      row.push_back({cp.bytes, w, &span.style, space});
      row_width += w;
    }
  }
  if (!row.empty() || rows.empty()) rows.push_back(glyphs_to_line(row, line));
  return rows;
}

// `width` is that of the text itself; a block's borders are not subtracted here.
std::size_t Paragraph::line_count(std::uint16_t width) const {
  if (!wrap) return lines.size();
  std::size_t n = 0;
  for (const Line& l : lines) n += wrap_line(l, width).size();
  return n;
}

void Paragraph::render(Buffer& buf, Rect area) const {
  area = area.intersection(buf.area());
  buf.set_style(area, style);
  if (block) area = block->render(buf, area);
  if (area.empty()) return;
  std::uint16_t y = area.y;
  auto draw = [&](const Line& l) {
    if (y >= area.bottom()) return false;
    std::uint16_t x = area.x;
    std::size_t w = l.width();
    // Text of 4 cells in 10 shifts by 6 to the right or by 3 when centred. The `w < area.width`
    // test keeps the subtraction from underflowing; longer text starts at the left edge.
    if (l.alignment == Alignment::kRight && w < area.width) x = std::uint16_t(x + area.width - w);
    if (l.alignment == Alignment::kCenter && w < area.width) x = std::uint16_t(x + (area.width - w) / 2);
    buf.set_line(x, y, l, std::uint16_t(area.right() - x));
    ++y;
    return true;
  };
  for (const Line& l : lines) {
    if (wrap) {
      for (const Line& row : wrap_line(l, area.width)) {
        if (!draw(row)) return;
      }
    } else if (!draw(l)) {
      return;
    }
  }
}

void List::render(Buffer& buf, Rect area, ListState& state) const {
  area = area.intersection(buf.area());
  buf.set_style(area, style);
  if (block) area = block->render(buf, area);
  if (area.empty() || items.empty()) {
    state.offset = 0;
    return;
  }
  const std::size_t height = area.height;
  // A selection left past the end, after items were removed, moves to the last item, and the
  // caller sees the change.
  if (state.selected && *state.selected >= items.size()) state.selected = items.size() - 1;
  std::size_t offset = std::min(state.offset, items.size() - 1);
  if (state.selected) {
    // With height 5 and offset 0, selecting item 7 gives offset 3, so rows 3 to 7 show.
    if (*state.selected >= offset + height) offset = *state.selected + 1 - height;
    if (*state.selected < offset) offset = *state.selected;
  }
  state.offset = offset;
  const std::size_t symbol_width = text_width(highlight_symbol);
  const std::string blank(symbol_width, ' ');
  for (std::size_t i = offset; i < items.size() && i - offset < height; ++i) {
    std::uint16_t y = std::uint16_t(area.y + (i - offset));
    Rect row{area.x, y, area.width, 1};
    bool selected = state.selected && *state.selected == i;
    std::uint16_t x = area.x;
    if (state.selected) {
      x = buf.set_stringn(x, y, selected ? highlight_symbol : blank, area.width, selected ? highlight_style : Style{});
    }
    buf.set_line(x, y, items[i], std::uint16_t(area.right() - x));
    // Styled after the text is written, so the highlight also covers the item's own cells and the
    // empty rest of the row.
    if (selected) buf.set_style(row, highlight_style);
  }
}

void render_vertical_scrollbar(Buffer& buf, Rect area, std::size_t content_length, std::size_t position,
                               std::size_t viewport, Style style) {
  area = area.intersection(buf.area());
  if (area.empty() || content_length == 0) return;
  const std::uint16_t x = area.right() - 1;
  const std::size_t track = area.height;
  // The thumb's share of the track equals the viewport's share of the content, with at least one
  // cell; content that fits fills the track.
  std::size_t thumb = std::clamp<std::size_t>(track * viewport / std::max(content_length, viewport), 1, track);
  std::size_t max_pos = content_length > viewport ? content_length - viewport : 0;
  // Scales the position to the free track, rounding to nearest. Track 10, content 100 and viewport
  // 20 give thumb 2 and max_pos 80: position 40 starts at (320 + 40) / 80 = 4, and position 80 at
  // 8, touching the bottom.
  std::size_t start = max_pos == 0 ? 0 : (std::min(position, max_pos) * (track - thumb) + max_pos / 2) / max_pos;
  for (std::size_t i = 0; i < track; ++i) {
    Cell& c = buf.at(x, std::uint16_t(area.y + i));
    c.symbol = (i >= start && i < start + thumb) ? "█" : "│";
    c.set_style(style);
  }
}

}  // namespace zo::tui
