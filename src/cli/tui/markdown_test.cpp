/*
 * Checks the rendering in two passes: first the plain text of the lines for many small inputs,
 * then the colours and attributes of single spans, found by their position in the line and
 * compared with the current palette.
 */
#include "cli/tui/markdown.h"

#include <gtest/gtest.h>

#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// Joins the spans of each line to plain text, so prefixes such as "│ " and "• " are part of what
// is compared.
std::vector<std::string> md_texts(std::string_view md) {
  std::vector<std::string> out;
  for (const Line& l : render_markdown(md)) out.push_back(l.text());
  return out;
}

using Rows = std::vector<std::string>;

TEST(TuiMarkdownTest, BlocksBecomeLines) {
  struct Case {
    const char* md;
    Rows want;
  };
  // Less obvious cases: a backslash at the end of a line is a hard break, so "second" stands under
  // "first", three spaces in. Code inside a list item shows no bullet. Table rows are joined by
  // spaces. Blank input still gives one empty line.
  const Case cases[] = {
      {"# Title\n\nBody text.", {"Title", "", "Body text."}},
      {"- one\n- two\n", {"• one", "• two"}},
      {"3. a\n4. b\n   - inner\n", {"3. a", "4. b", "  • inner"}},
      {"1. first\\\n   second\n", {"1. first", "   second"}},
      {"- a\\\n  b\n", {"• a", "  b"}},
      {"> quoted\n", {"│ quoted"}},
      {"> > deep\n", {"│ │ deep"}},
      {"```rust\nfn main() {}\nlet x;\n```\n\nafter", {"── rust ", "  fn main() {}", "  let x;", "", "after"}},
      {"    indented\n", {"  indented"}},
      {"- ```\n  code\n  ```\n", {"  code"}},
      {"[site](https://x.example) and [none]()", {"site (https://x.example) and none"}},
      {"~~gone~~ text", {"gone text"}},
      {"- [x] done\n- [ ] todo\n", {"• [x] done", "• [ ] todo"}},
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", {"| a | b | |---|---| | 1 | 2 |"}},
      {"a\n\n---\n\nb", {"a", "", "────────────────────────", "", "b"}},
      {"x &amp; y &#65;", {"x & y A"}},
      {"use `code` here", {"use code here"}},
      {"   \n\n  ", {""}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(md_texts(c.md), c.want) << c.md;
}

TEST(TuiMarkdownTest, StylesFollowTheTheme) {
  const Palette& p = palette();
  auto h = render_markdown("# Head\n\n**bold** *it* ~~x~~ [l](u) `c`");
  // The heading, the empty line after it and the paragraph.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].spans[0].style.fg, p.accent);
  EXPECT_TRUE(h[0].spans[0].style.add & kBold);
  // The plain spaces between the styled words are spans too, so those words sit at even positions.
  // The link's address takes position 7, which moves the code to 9.
  const auto& s = h[2].spans;
  EXPECT_TRUE(s[0].style.add & kBold);
  EXPECT_TRUE(s[2].style.add & kItalic);
  EXPECT_TRUE(s[4].style.add & kCrossedOut);
  EXPECT_TRUE(s[6].style.add & kUnderlined);
  EXPECT_EQ(s[7].text, " (u)");
  EXPECT_EQ(s[7].style.fg, p.muted);
  EXPECT_EQ(s[9].text, "c");
  EXPECT_EQ(s[9].style.fg, p.accent_alt);
  auto q = render_markdown("> quote");
  // The prefix is a span of its own, so the quoted text is the second one. A code line has no
  // prefix and starts with the code.
  EXPECT_EQ(q[0].spans[0].text, "│ ");
  EXPECT_EQ(q[0].spans[1].style.fg, p.subtext);
  auto code = render_markdown("```\nx\n```");
  EXPECT_EQ(code[0].spans[0].style.bg, p.surface);
  auto list = render_markdown("- a");
  EXPECT_EQ(list[0].spans[0].text, "• ");
  EXPECT_EQ(list[0].spans[0].style.fg, p.subtext);
}

}  // namespace
}  // namespace zo::tui
