/*
 * Checks theme selection, the text helpers, drawn widgets and the folder browser. Drawing is
 * tested without a terminal, by rendering into a Buffer and reading its rows back as text. The
 * browser tests build real folders, files and links in a temporary directory, so their results
 * depend on the file system's own behaviour and error texts.
 */
#include "cli/tui/widgets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// Addresses are compared, so the choice must return the shared palette or glyph object itself and
// not an equal copy. Names match by exact case: "Light" falls back to the default.
TEST(TuiThemeTest, PaletteAndGlyphChoice) {
  EXPECT_EQ(&choose_palette(true, std::string("light")), &kMonoPalette);  // NO_COLOR wins
  EXPECT_EQ(&choose_palette(false, std::string("light")), &kLightPalette);
  EXPECT_EQ(&choose_palette(false, std::string("Light")), &kDefaultPalette);
  EXPECT_EQ(&choose_palette(false, std::string("mono")), &kMonoPalette);
  EXPECT_EQ(&choose_palette(false, std::nullopt), &kDefaultPalette);
  EXPECT_EQ(&choose_glyphs(std::string("en_US.utf8")), &kUnicodeGlyphs);
  EXPECT_EQ(&choose_glyphs(std::string("C.UTF-8")), &kUnicodeGlyphs);
  EXPECT_EQ(&choose_glyphs(std::string("")), &kAsciiGlyphs);  // an empty LC_ALL stops the search
  EXPECT_EQ(&choose_glyphs(std::nullopt), &kAsciiGlyphs);
}

TEST(TuiWidgetsTest, TextHelpers) {
  EXPECT_EQ(ellipsis("abcdef", 4), "abc…");
  EXPECT_EQ(ellipsis("ab", 4), "ab  ");
  // Width 0 guards the loop bound in ellipsis, where subtracting one from the width would wrap
  // around.
  EXPECT_EQ(ellipsis("ab", 0), "…");
  EXPECT_EQ(char_boundary("aéb", 2), 3u);
  EXPECT_EQ(char_boundary("aéb", 9), 4u);
  EXPECT_EQ(format_bytes(512), "512.0 B");
  EXPECT_EQ(format_bytes(1536), "1.5 KB");
  // 2^50 is the first size past the TB unit, reached after four divisions leave 1024.0.
  EXPECT_EQ(format_bytes(1ull << 50), "1.0 PB");
  std::string s = "a";
  // These characters take two and three bytes, so removing the last one must drop three bytes to
  // leave valid text.
  append_utf8(s, U'é');
  append_utf8(s, U'★');
  EXPECT_EQ(s, "aé★");
  pop_last_char(s);
  EXPECT_EQ(s, "aé");
}

TEST(TuiWidgetsTest, FocusedFieldShowsTheCursorCell) {
  Line empty = field_line("port", "", true, 0);
  // dot prefix, label, leading space, inverted cursor space, trailing space.
  ASSERT_EQ(empty.spans.size(), 5u);
  EXPECT_EQ(empty.spans[2].text, " ");
  EXPECT_EQ(empty.spans[3].text, " ");
  // The inverted cell has the on-highlight colour as its background, which tells it apart from the
  // box's own spaces, whose text is the same.
  EXPECT_EQ(empty.spans[3].style.bg, palette().on_highlight);
  Line plain = field_line("host", "x", false, 0);
  EXPECT_EQ(plain.text(), "  host:  x ");
}

TEST(TuiWidgetsTest, LogFollowsItsTail) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back("line " + std::to_string(i));
  Rect recorded;
  // Eleven rows leave ten for lines under the title, so the tail of 100 lines runs from 90 to 99.
  Buffer buf(Rect{0, 0, 30, 11});
  draw_log(buf, buf.area(), &lines, " Log ", false, 0, recorded);
  EXPECT_EQ(recorded, buf.area());
  EXPECT_NE(buf.row_text(1).find("line 90"), std::string::npos);
  EXPECT_NE(buf.row_text(10).find("line 99"), std::string::npos);
  Buffer past(Rect{0, 0, 30, 11});
  draw_log(past, past.area(), &lines, " Log ", true, 95, recorded);
  EXPECT_EQ(past.rows(), buf.rows());  // 95 is past the bottom offset 90
  // Wider than the other buffers because the title with its scroll hint takes 33 columns and would
  // be cut at 30.
  Buffer back(Rect{0, 0, 40, 11});
  draw_log(back, back.area(), &lines, " Log ", true, 10, recorded);
  EXPECT_NE(back.row_text(0).find(" Log ↑ scrolled (PgDn to bottom) "), std::string::npos);
  EXPECT_NE(back.row_text(1).find("line 10"), std::string::npos);
}

TEST(TuiWidgetsTest, FolderPickerListsSubfoldersAndChecksWrites) {
  base::TempDir dir("zo-tui-picker");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "A");
  std::filesystem::create_directories(dir / ".hidden");
  std::filesystem::create_directory_symlink(dir / "b", dir / "link");
  DirectoryPicker p;
  p.set_current(dir.path().string());
  std::vector<std::string> shown;
  for (const DirEntry& e : p.entries) shown.push_back(e.display);
  // The link to "b" is absent although its target is a directory, and the hidden folder is listed.
  EXPECT_EQ(shown, (std::vector<std::string>{"../", ".hidden/", "A/", "b/"}));
  // Row 3 is "b/", counting the "../" row as 0.
  p.selected = 3;
  p.enter_selected();
  EXPECT_EQ(std::filesystem::path(p.current).filename(), "b");
  EXPECT_TRUE(validate_writable_parent(p.current).ok());
  EXPECT_EQ(validate_writable_parent((dir / "nope").string()).error(), "not a directory: " + (dir / "nope").string());
  DirectoryPicker root;
  root.set_current("/");
  EXPECT_TRUE(root.entries.empty() || root.entries[0].display != "../");
  // Neither "x" nor "y" exists, so the search climbs two levels to the temporary directory.
  EXPECT_EQ(nearest_existing_dir((dir / "x" / "y").string()), dir.path().string());
}

TEST(TuiWidgetsTest, FolderPickerReportsUnreadableFoldersAndSkipsOtherEntries) {
  base::TempDir dir("zo-tui-picker-errors");
  std::filesystem::create_directories(dir / "sub");
  { std::ofstream(dir / "file") << "x"; }
  // A link whose target is missing must be skipped quietly, without setting the picker's error.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  DirectoryPicker p;
  p.set_current(dir.path().string());
  std::vector<std::string> shown;
  for (const DirEntry& e : p.entries) shown.push_back(e.display);
  EXPECT_EQ(shown, (std::vector<std::string>{"../", "sub/"}));
  EXPECT_FALSE(p.error.has_value());

  struct Case {
    std::string folder;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {(dir / "file").string(), "Not a directory (os error 20)"},
           {(dir / "missing").string(), "No such file or directory (os error 2)"},
       }) {
    // Set directly because set_current would replace a file or missing path with its nearest
    // existing folder, and the read error would not occur.
    p.current = c.folder;
    // Out of range on purpose: with only "../" left, refresh must bring it back to 0.
    p.selected = 5;
    p.refresh();
    EXPECT_EQ(p.error, "cannot read " + c.folder + ": " + c.error);
    ASSERT_EQ(p.entries.size(), 1u) << c.folder;
    EXPECT_EQ(p.entries[0].display, "../");
    EXPECT_EQ(p.entries[0].path, dir.path().string());
    EXPECT_EQ(p.selected, 0u);
  }
}

}  // namespace
}  // namespace zo::tui
