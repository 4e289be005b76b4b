/*
 * Maps the events of md4c onto styled lines. The parser calls the five callbacks in document order
 * with one MarkdownSink as their user pointer: entering a block or span sets state in the
 * Renderer, text becomes spans styled by that state, and leaving undoes it. flush_line() turns the
 * gathered spans into one line with its quote and list prefix, so it has to run before a change of
 * the nesting it reads. Code blocks take another way: their text is gathered whole and cut into
 * lines when the block ends. The callbacks return 0, which tells md4c to go on.
 */
#include "cli/tui/markdown.h"

#include <md4c.h>

#include "cli/tui/theme.h"
#include "cli/tui/widgets.h"

namespace zo::tui {
namespace {

// Parser callbacks, with the code block's text gathered until the block ends.
struct MarkdownSink {
  Renderer r;
  std::string code;
  // Tested first in add_text(), ahead of the Renderer's own style flags.
  bool in_inline_code = false;
};

// md4c hands an entity over as its raw source text ("&amp;", "&#65;"), where a parser that yields
// plain text events has already decoded it; without this the reader would see "&amp;" in an
// answer instead of "&". Unknown named entities stay as written.
std::string decode_entity(std::string_view e) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\u00a0"}};
  for (auto [name, text] : kNamed) {
    if (e == name) return std::string(text);
  }
  // The shortest numeric entity, such as "&#9;", has four characters, so e[1] and e[2] can be read
  // here.
  if (e.size() > 3 && e[1] == '#' && e.back() == ';') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    // Cuts off "&#" or "&#x" in front and ";" behind. "&#65;" has 5 characters and gives substr(2,
    // 2) = "65"; "&#x41;" has 6 and gives substr(3, 2) = "41", which is 65 in base 16. Both become
    // "A".
    std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    char* end = nullptr;
    unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    if (end && *end == '\0' && !digits.empty()) {
      // NUL, values past the end of Unicode and surrogates are not characters that may be encoded;
      // they become U+FFFD.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      std::string out;
      append_utf8(out, char32_t(cp));
      return out;
    }
  }
  return std::string(e);
}

void add_text(MarkdownSink& s, std::string text) {
  const Palette& p = palette();
  Renderer& r = s.r;
  // Inline code has one look everywhere: inside a heading, a link or bold text it takes none of
  // their styles.
  if (s.in_inline_code) {
    r.spans.push_back(Span{std::move(text), fg(p.accent_alt)});
    return;
  }
  // A heading's colour wins over a quote's, so a heading inside a quote is still drawn in the
  // accent colour.
  Style st = fg(r.heading ? p.accent : r.quote_depth > 0 ? label_colour() : p.text);
  if (r.heading || r.strong) st = st.with(kBold);
  if (r.emphasis) st = st.with(kItalic);
  if (r.strike) st = st.with(kCrossedOut);
  if (r.link) st = st.with(kUnderlined);
  r.spans.push_back(Span{std::move(text), st});
}

int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  MarkdownSink& s = *static_cast<MarkdownSink*>(user);
  Renderer& r = s.r;
  switch (type) {
    case MD_BLOCK_H:
      r.flush_line();
      r.heading = true;
      break;
    case MD_BLOCK_QUOTE:
      // Flushed before the depth grows, because flush_line() draws one bar per level: text still
      // waiting from outside the quote would otherwise get a bar too.
      r.flush_line();
      ++r.quote_depth;
      break;
    case MD_BLOCK_CODE: {
      r.flush_line();
      r.in_code = true;
      s.code.clear();
      auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
      // fence_char is 0 for a block made by indentation, which gets no header line; neither does a
      // fence without an info string.
      if (d && d->fence_char != 0 && d->info.size > 0) {
        r.lines.push_back(Line("── " + std::string(d->info.text, d->info.size) + " ", fg(palette().muted)));
      }
      break;
    }
    case MD_BLOCK_UL:
      // In a tight list the text of the outer item is still waiting when an inner list opens. In
      // "4. b" followed by "- inner" it must be written with the marker "4. " before the inner
      // list is added to the stack.
      r.flush_line();
      r.lists.push_back(std::nullopt);
      break;
    case MD_BLOCK_OL:
      r.flush_line();
      r.lists.push_back(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start);
      break;
    case MD_BLOCK_LI: {
      r.flush_line();
      r.item_first_line = true;
      // An entry without a number is a bullet list. A numbered list keeps its next number in the
      // stack, so a list starting at 3 gives "3. " and then "4. ", and an inner list does not
      // disturb the count.
      if (r.lists.empty() || !r.lists.back()) {
        r.marker = "• ";
      } else {
        r.marker = std::to_string(*r.lists.back()) + ". ";
        *r.lists.back() += 1;
      }
      auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      if (d && d->is_task) {
        bool checked = d->task_mark == 'x' || d->task_mark == 'X';
        // The box is a span of the item's text, so it follows the marker that flush_line() puts in
        // front: "• [x] done".
        r.spans.push_back(Span{checked ? "[x] " : "[ ] ", label_style()});
      }
      break;
    }
    case MD_BLOCK_HR:
      r.flush_line();
      {
        std::string rule;
        for (int i = 0; i < 24; ++i) rule += "─";
        r.spans.push_back(Span{rule, fg(palette().muted)});
      }
      r.flush_line();
      r.blank_line();
      break;
    default: break;
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
  MarkdownSink& s = *static_cast<MarkdownSink*>(user);
  Renderer& r = s.r;
  switch (type) {
    case MD_BLOCK_P:
      r.flush_line();
      // Inside a list no empty line follows a paragraph, so items stay together even when the
      // source has blank lines between them.
      if (r.lists.empty()) {
        r.flush_line();
        r.blank_line();
      }
      break;
    case MD_BLOCK_H:
      // The waiting spans already carry the heading style, so the flag can be cleared before they
      // are flushed.
      r.heading = false;
      r.flush_line();
      r.blank_line();
      break;
    case MD_BLOCK_QUOTE:
      if (r.quote_depth > 0) --r.quote_depth;
      r.flush_line();
      r.blank_line();
      break;
    case MD_BLOCK_CODE: {
      // Each code line on its own, without quote or list prefixes.
      std::size_t start = 0;
      // "a\nb\n" gives two lines: after the last LF start equals the size and the loop ends, so no
      // empty line is added. An empty line within the code is kept, as the two spaces of the
      // indent.
      while (start < s.code.size()) {
        std::size_t nl = s.code.find('\n', start);
        std::string line = s.code.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        r.lines.push_back(Line("  " + line, fg(palette().text).with_bg(palette().surface)));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      s.code.clear();
      r.in_code = false;
      r.flush_line();
      r.blank_line();
      break;
    }
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      if (!r.lists.empty()) r.lists.pop_back();
      r.marker.reset();
      // Only the end of the outermost list is followed by an empty line; after an inner list the
      // outer one goes on directly.
      if (r.lists.empty()) {
        r.flush_line();
        r.blank_line();
      }
      break;
    case MD_BLOCK_LI: r.flush_line(); break;
    default: break;
  }
  return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* user) {
  MarkdownSink& s = *static_cast<MarkdownSink*>(user);
  Renderer& r = s.r;
  switch (type) {
    case MD_SPAN_EM: r.emphasis = true; break;
    case MD_SPAN_STRONG: r.strong = true; break;
    case MD_SPAN_DEL: r.strike = true; break;
    case MD_SPAN_A: {
      auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
      // Copied, because the address is shown only after the link's text, when leave_span() runs.
      // While it is set, even to an empty string, add_text() underlines.
      r.link = std::string(d->href.text, d->href.size);
      break;
    }
    case MD_SPAN_CODE: s.in_inline_code = true; break;
    default: break;
  }
  return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* user) {
  MarkdownSink& s = *static_cast<MarkdownSink*>(user);
  Renderer& r = s.r;
  switch (type) {
    case MD_SPAN_EM: r.emphasis = false; break;
    case MD_SPAN_STRONG: r.strong = false; break;
    case MD_SPAN_DEL: r.strike = false; break;
    case MD_SPAN_A: {
      // Moving out of an optional leaves it holding a value, so the reset is what ends the
      // underlining.
      std::optional<std::string> target = std::move(r.link);
      r.link.reset();
      // A link without an address shows just its text: "[none]()" becomes "none".
      if (target && !target->empty()) r.spans.push_back(Span{" (" + *target + ")", fg(palette().muted)});
      break;
    }
    case MD_SPAN_CODE: s.in_inline_code = false; break;
    default: break;
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  MarkdownSink& s = *static_cast<MarkdownSink*>(user);
  std::string_view t(text, size);
  // md4c reports a NUL character separately instead of replacing it; it becomes U+FFFD, as
  // CommonMark asks, so no NUL byte reaches the terminal.
  if (s.r.in_code) {
    if (type == MD_TEXT_NULLCHAR) {
      s.code += "\uFFFD";
    } else {
      s.code += t;
    }
    return 0;
  }
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE: add_text(s, std::string(t)); break;
    case MD_TEXT_NULLCHAR: add_text(s, "\uFFFD"); break;
    case MD_TEXT_ENTITY: add_text(s, decode_entity(t)); break;
    // A line break in the source is only a space, which keeps the paragraph one long line for the
    // view to wrap.
    case MD_TEXT_SOFTBR: s.r.spans.push_back(Span{" "}); break;
    // A hard break does end the line. In a list item the next line is then indented to stand under
    // the text.
    case MD_TEXT_BR: s.r.flush_line(); break;
    default:  // HTML, math: dropped
      break;
  }
  return 0;
}

}  // namespace

void Renderer::flush_line() {
  // Makes repeated calls harmless, and leaves item_first_line set until the item has some text to
  // put its marker before.
  if (spans.empty()) return;
  std::string prefix;
  for (std::size_t i = 0; i < quote_depth; ++i) prefix += "│ ";
  if (!lists.empty()) {
    for (std::size_t i = 1; i < lists.size(); ++i) prefix += "  ";
    // The outermost list adds no indent, each deeper one two spaces. Lines after an item's first
    // get spaces as wide as the marker: three for "1. ". Characters are counted, not bytes, since
    // "•" takes three bytes in UTF-8.
    if (marker) prefix += item_first_line ? *marker : std::string(char_count(*marker), ' ');
  }
  Line line;
  if (!prefix.empty()) line.spans.push_back(Span{prefix, label_style()});
  for (Span& s : spans) line.spans.push_back(std::move(s));
  lines.push_back(std::move(line));
  spans.clear();
  item_first_line = false;
}

void Renderer::blank_line() {
  // An empty line is one without spans. This check keeps neighbouring blocks that each ask for a
  // gap from doubling it, and the answer from starting with one.
  if (!lines.empty() && !lines.back().spans.empty()) lines.push_back(Line());
}

std::vector<Line> render_markdown(std::string_view text) {
  MarkdownSink sink;
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Tables are not switched on, so their rows arrive as the text of an ordinary paragraph.
  parser.flags = MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = on_text;
  md_parse(text.data(), MD_SIZE(text.size()), &parser, &sink);
  Renderer& r = sink.r;
  r.flush_line();
  while (!r.lines.empty() && r.lines.back().spans.empty()) r.lines.pop_back();
  if (r.lines.empty()) r.lines.push_back(Line());
  // The lines are a member reached through a reference, so without the move they would be copied
  // on return.
  return std::move(r.lines);
}

}  // namespace zo::tui
