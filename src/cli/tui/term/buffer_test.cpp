/*
 * Checks the drawing layer from the bottom up: text widths, writing and styling cells, the
 * difference between two frames with the bytes it is encoded to, then layout and widgets on top.
 * Most drawing checks fill a small Buffer and read it back with row_text() or at(), so a failure
 * shows the row much as a user would see it. No terminal is involved.
 */
#include "cli/tui/term/buffer.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/term/terminal.h"
#include "cli/tui/term/widgets.h"

namespace zo::tui {
namespace {

TEST(TermBufferTest, DisplayWidths) {
  EXPECT_EQ(text_width("abc"), 3u);
  EXPECT_EQ(text_width("✓…"), 2u);
  EXPECT_EQ(text_width("日本"), 4u);
  EXPECT_EQ(text_width("e\u0301"), 1u);  // combining accent
  EXPECT_EQ(text_width(""), 0u);
}

TEST(TermBufferTest, StringsAreCutAtTheEdgeAndWideCharactersStayWhole) {
  Buffer buf(Rect{0, 0, 5, 2});
  EXPECT_EQ(buf.set_stringn(0, 0, "abcdefgh", 100, Style{}), 5);
  EXPECT_EQ(buf.row_text(0), "abcde");
  // A wide character that would straddle the edge is left out.
  EXPECT_EQ(buf.set_stringn(0, 1, "ab日本", 100, Style{}), 4);
  EXPECT_EQ(buf.row_text(1), "ab日 ");
  EXPECT_EQ(buf.at(3, 1).symbol, "");  // continuation cell
  // Rows outside the buffer are ignored.
  EXPECT_EQ(buf.set_stringn(0, 7, "x", 1, Style{}), 0);
}

TEST(TermBufferTest, BytesThatAreNotUtf8AreDrawnAsReplacementCharacters) {
  // A cut sequence, a lone continuation byte and a byte that never occurs in UTF-8: each takes
  // one column and reaches the terminal as U+FFFD, never as the raw byte.
  Buffer buf(Rect{0, 0, 8, 1});
  // The literal is split after \x9B because a hex escape takes every hex digit that follows, and
  // the "b" is one.
  const std::string text =
      "a\xE2\x9B"
      "b\xFF\x80\xEF\xBF\xBD";
  // Seven columns: "a", two for the cut sequence's bytes, "b", two for FF and 80, and one for the
  // real U+FFFD, whose three bytes are valid.
  EXPECT_EQ(text_width(text), 7u);
  EXPECT_EQ(buf.set_stringn(0, 0, text, 100, Style{}), 7);
  EXPECT_EQ(buf.row_text(0), "a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD ");
  // Comparing with a blank buffer gives the cells the terminal would receive. The blank one is a
  // temporary, but the updates point into `buf`, so they stay valid in the loop.
  for (const Buffer::Update& u : Buffer(Rect{0, 0, 8, 1}).diff(buf)) {
    EXPECT_TRUE(base::is_valid_utf8(u.cell->symbol)) << "column " << u.x;
  }
}

TEST(TermBufferTest, StylesPatchColoursAndModifiers) {
  Style base = fg(kWhite).bold();
  // Sets no foreground, so the base's white must survive the patch, while bold is taken away and
  // underline added.
  Style over = Style{}.with_bg(kBlack).without(kBold).with(kUnderlined);
  Style s = base.patch(over);
  EXPECT_EQ(s.fg, kWhite);
  EXPECT_EQ(s.bg, kBlack);
  EXPECT_EQ(s.add, kUnderlined);
  Buffer buf(Rect{0, 0, 2, 1});
  buf.set_stringn(0, 0, "ab", 2, base);
  // Reaches far outside the 2x1 buffer; only the cell at column 1 is left after clipping.
  buf.set_style(Rect{1, 0, 5, 5}, over);
  EXPECT_EQ(buf.at(0, 0).modifiers, kBold);
  EXPECT_EQ(buf.at(1, 0).modifiers, kUnderlined);
  EXPECT_EQ(buf.at(1, 0).bg, kBlack);
}

TEST(TermBufferTest, DiffWritesOnlyChangedCells) {
  Buffer a(Rect{0, 0, 4, 2}), b(Rect{0, 0, 4, 2});
  b.set_stringn(1, 1, "xy", 2, fg(Color::rgb(0x102030)));
  auto updates = a.diff(b);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].x, 1);
  EXPECT_EQ(updates[0].y, 1);
  std::string bytes = encode_updates(updates);
  // Terminal positions count from 1, so cell (1, 1) becomes 2;2. The colour 0x102030 is sent as
  // 16;32;48, and 49 is the default background. The "y" follows directly with the same style, so
  // it needs neither a new position nor a new style.
  EXPECT_EQ(bytes, "\x1b[2;2H\x1b[0;38;2;16;32;48;49mxy\x1b[0m");
  EXPECT_TRUE(b.diff(b).empty());
}

TEST(TermBufferTest, DiffRewritesCellsAWideCharacterNoLongerCovers) {
  Buffer a(Rect{0, 0, 3, 1}), b(Rect{0, 0, 3, 1});
  a.set_stringn(0, 0, "日", 3, Style{});
  b.set_stringn(0, 0, "a", 3, Style{});
  auto updates = a.diff(b);
  ASSERT_EQ(updates.size(), 2u);  // "a" and the blank that the wide character hid
  EXPECT_EQ(updates[1].x, 1);
}

TEST(TermLayoutTest, ConstraintsSplitTheSpace) {
  Rect area{0, 0, 80, 24};
  auto rows = split(area, Direction::kVertical, {Length(2), Min(0), Length(1), Length(1)});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Rect{0, 0, 80, 2}));
  EXPECT_EQ(rows[1], (Rect{0, 2, 80, 20}));
  EXPECT_EQ(rows[3], (Rect{0, 23, 80, 1}));
  // 40 percent of 101 is 40.4, which becomes 40 columns.
  auto cols = split(Rect{0, 0, 101, 5}, Direction::kHorizontal, {Percentage(40), Percentage(60)});
  EXPECT_EQ(cols[0].width, 40);
  EXPECT_EQ(cols[1].x, 40);
  // Too little room: Min gives up its room first, then lengths from the last one backwards.
  auto tight = split(Rect{0, 0, 10, 3}, Direction::kVertical, {Length(2), Min(1), Length(2)});
  // The constraints ask for 2 + 1 + 2 = 5 rows where there are 3. Min gives up its one row and the
  // last length gives up another, which leaves 2, 0 and 1.
  EXPECT_EQ(tight[0].height, 2);
  EXPECT_EQ(tight[1].height, 0);
  EXPECT_EQ(tight[2].height, 1);
  EXPECT_EQ(tight[2].bottom(), 3);
  // The spare room is halved and rounded down: (80 - 64) / 2 = 8 and (24 - 5) / 2 = 9.
  EXPECT_EQ(centered(Rect{0, 0, 80, 24}, 64, 5), (Rect{8, 9, 64, 5}));
}

TEST(TermWidgetsTest, WrappingBreaksAtSpacesAndKeepsLeadingOnes) {
  auto rows = wrap_line(Line("  hello wide world"), 8);
  // "wide world" needs 10 columns and the limit is 8, so it breaks as well. The space at each
  // break is dropped, unlike the two at the start of the line.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text(), "  hello");
  EXPECT_EQ(rows[1].text(), "wide");
  EXPECT_EQ(rows[2].text(), "world");
  EXPECT_EQ(wrap_line(Line("abcdefghij"), 4).size(), 3u);  // no space: cut mid-word
  EXPECT_EQ(wrap_line(Line(""), 4).size(), 1u);
}

TEST(TermWidgetsTest, BlocksFrameAndListsScrollToTheSelection) {
  Buffer buf(Rect{0, 0, 10, 4});
  Block b{kAllBorders, Style{}, Line(" T "), Style{}};
  Rect inner = b.render(buf, buf.area());
  EXPECT_EQ(inner, (Rect{1, 1, 8, 2}));
  EXPECT_EQ(buf.row_text(0), "┌ T ─────┐");
  EXPECT_EQ(buf.row_text(3), "└────────┘");
  List list;
  for (const char* s : {"a", "b", "c", "d"}) list.items.push_back(Line(s));
  list.highlight_symbol = "> ";
  ListState state;
  state.selected = 3;
  list.render(buf, inner, state);
  // Two rows are visible and item 3 is selected, so the list scrolls just far enough to show items
  // 2 and 3. The row without the highlight is indented by the symbol's width to stay aligned.
  EXPECT_EQ(state.offset, 2u);
  EXPECT_EQ(buf.row_text(1), "│  c     │");
  EXPECT_EQ(buf.row_text(2), "│> d     │");
}

}  // namespace
}  // namespace zo::tui
