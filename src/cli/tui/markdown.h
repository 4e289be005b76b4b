// A finished chat answer as styled terminal lines: Markdown (CommonMark with strikethrough and
// task lists) parsed by md4c and mapped onto the theme's colours. Nothing is wrapped here:
// each paragraph is one long line and the transcript view wraps it to its width.
//
//   std::vector<Line> lines = render_markdown("# Title\n\nSome *text*.");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/term/style.h"

namespace zo::tui {

// The lines of one answer; at least one (an empty line for an empty or blank answer).
std::vector<Line> render_markdown(std::string_view text);

// The state of one rendering, fed by the parser's events.
struct Renderer {
  std::vector<Line> lines;
  std::vector<Span> spans;                          // the line being built
  std::vector<std::optional<std::uint64_t>> lists;  // next number of each open list (none: bullets)
  std::optional<std::string> link;
  std::optional<std::string> marker;  // "• " or "3. "
  std::size_t quote_depth = 0;
  bool strong = false, emphasis = false, strike = false, heading = false;
  bool in_code = false;
  bool item_first_line = false;

  // Ends the line being built (nothing when it has no spans), prefixed with the quote bars
  // and the list indentation or marker.
  void flush_line();
  // An empty line, unless the last line is empty already (or there is none).
  void blank_line();
};

}  // namespace zo::tui
