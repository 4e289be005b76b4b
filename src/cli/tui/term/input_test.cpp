/*
 * Checks the decoder purely through feed(), flush() and has_pending_escape(), comparing the events
 * that come out with expected values. The cases go from single keys and mouse reports to state
 * carried between calls, such as a split paste or a waiting ESC. A last test feeds pseudo-random
 * fragments to check that no ESC stays stuck after flushing.
 */
#include "cli/tui/term/input.h"

#include <gtest/gtest.h>

namespace zo::tui {
namespace {

TEST(TermInputTest, DecodesKeysFromTheirByteSequences) {
  struct Case {
    const char* bytes;
    KeyEvent want;
  };
  const Case cases[] = {
      {"a", char_key('a')},
      {"\xc3\xa9", char_key(U'é')},
      {"\r", key(KeyCode::kEnter)},
      {"\n", char_key('j', kControl)},
      {"\x03", char_key('c', kControl)},
      {"\x7f", key(KeyCode::kBackspace)},
      {"\t", key(KeyCode::kTab)},
      {"\x1b[A", key(KeyCode::kUp)},
      {"\x1bOB", key(KeyCode::kDown)},
      {"\x1b[1;5C", key(KeyCode::kRight, kControl)},
      {"\x1b[5~", key(KeyCode::kPageUp)},
      {"\x1b[3;2~", key(KeyCode::kDelete, kShift)},
      {"\x1b[Z", key(KeyCode::kBackTab, kShift)},
      {"\x1b[27u", key(KeyCode::kEsc)},
      {"\x1b[49;5u", char_key('1', kControl)},
      {"\x1b[13u", key(KeyCode::kEnter)},
      {"\x1bx", char_key('x', kAlt)},
  };
  for (const Case& c : cases) {
    // A fresh decoder for each case keeps leftover bytes of one from changing the next. The
    // comparison covers every field of KeyEvent, so modifiers and the press kind are checked along
    // with the key.
    InputDecoder dec;
    auto evs = dec.feed(c.bytes);
    ASSERT_EQ(evs.size(), 1u) << c.bytes;
    ASSERT_TRUE(std::holds_alternative<KeyEvent>(evs[0])) << c.bytes;
    EXPECT_EQ(std::get<KeyEvent>(evs[0]), c.want) << c.bytes;
  }
}

TEST(TermInputTest, ReleaseReportsCarryTheirKind) {
  InputDecoder dec;
  auto evs = dec.feed("\x1b[97;1:3u");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(evs[0]).kind, KeyKind::kRelease);
}

TEST(TermInputTest, DecodesSgrMouseReports) {
  InputDecoder dec;
  // Five reports in one call also check that each sequence uses exactly its own bytes. The last
  // code, 35, is motion (32) plus "no button" (3).
  auto evs = dec.feed("\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<65;3;4M\x1b[<64;3;4M\x1b[<35;7;8M");
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(std::get<MouseEvent>(evs[0]), (MouseEvent{MouseKind::kDown, MouseButton::kLeft, 9, 4, 0}));
  EXPECT_EQ(std::get<MouseEvent>(evs[1]).kind, MouseKind::kUp);
  EXPECT_EQ(std::get<MouseEvent>(evs[2]).kind, MouseKind::kScrollDown);
  EXPECT_EQ(std::get<MouseEvent>(evs[3]).kind, MouseKind::kScrollUp);
  EXPECT_EQ(std::get<MouseEvent>(evs[4]).kind, MouseKind::kMoved);
}

TEST(TermInputTest, BracketedPasteArrivesWholeEvenWhenSplit) {
  InputDecoder dec;
  EXPECT_TRUE(dec.feed("\x1b[200~hello\tw").empty());
  // The chunk ends with the first four bytes of the end marker, which must be held back and not
  // show up as pasted text. The tab and newline, by contrast, must stay in the text and not turn
  // into keys.
  EXPECT_TRUE(dec.feed("orld\n\x1b[20").empty());
  auto evs = dec.feed("1~x");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<PasteEvent>(evs[0]).text, "hello\tworld\n");
  EXPECT_EQ(std::get<KeyEvent>(evs[1]), char_key('x'));
}

TEST(TermInputTest, ALoneEscapeWaitsUntilFlushed) {
  InputDecoder dec;
  EXPECT_TRUE(dec.feed("\x1b").empty());
  EXPECT_TRUE(dec.has_pending_escape());
  auto evs = dec.flush();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(evs[0]), key(KeyCode::kEsc));
  // A sequence split across reads completes on the next one.
  EXPECT_TRUE(dec.feed("\x1b[").empty());
  auto more = dec.feed("B");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(more[0]), key(KeyCode::kDown));
  // Focus reports and terminal replies.
  auto focus = dec.feed("\x1b[I\x1b[?1u");
  // Two sequences go in but one event comes out, because the reply beginning with '?' is dropped
  // whole.
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_TRUE(std::get<FocusEvent>(focus[0]).gained);
}

TEST(TermInputTest, ArbitraryBytesNeverStallTheDecoder) {
  // Whatever a terminal (or a paste without brackets) sends, the decoder consumes it: after a
  // flush nothing but an unfinished paste stays pending.
  std::uint32_t seed = 12345;
  // The fixed seed makes every run use the same inputs, so a failing round can be reproduced from
  // its number. The top 8 bits are returned because the low bits of such a generator repeat with
  // short periods.
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  // Fragments rather than random bytes, so that joining them often forms complete, cut-off or
  // malformed sequences, including a paste start from "2", "00" and "~".
  static constexpr std::string_view kPieces[] = {"\x1b", "[", "<", "0;", "5", "M",  "m", "~",    "u",  "O",  "\xc3",
                                                 "\xa9", "a", ";", ":",  "2", "00", "1", "\x7f", "\r", "\t", "\x9b"};
  for (int round = 0; round < 2000; ++round) {
    InputDecoder dec;
    std::string bytes;
    int n = int(next() % 12);
    for (int i = 0; i < n; ++i) bytes += kPieces[next() % std::size(kPieces)];
    dec.feed(bytes);
    dec.flush();
    dec.flush();
    EXPECT_FALSE(dec.has_pending_escape()) << round;
  }
}

}  // namespace
}  // namespace zo::tui
