// The Chat screen's drawing: the transcript (folded reasoning, Markdown answers, reply
// statistics, the error line) in a scroll view that can follow the newest text, the input box,
// and the waiting box shown until a server answers.
#include <algorithm>
#include <cmath>

#include "base/hash.h"
#include "cli/tui/app.h"
#include "cli/tui/markdown.h"
#include "cli/tui/term/layout.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace {

// The lines of a text split at "\n", each without a trailing "\r", without an empty last line.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop ends once start reaches the size, so "a\r\n\nb\n" gives "a", "" and "b", and an empty
  // text gives no lines at all.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string one_decimal(double v) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", v);
  return out;
}

// Takes the running hash as its seed, so the result depends on the order in which values are mixed
// in.
std::uint64_t mix(std::uint64_t h, std::string_view bytes) { return base::fnv1a64(bytes, h); }
// Hashes the eight bytes of the number as they lie in memory, which fits comparing keys within one
// run but not storing them.
std::uint64_t mix_number(std::uint64_t h, std::uint64_t v) {
  return base::fnv1a64(std::string_view(reinterpret_cast<const char*>(&v), sizeof v), h);
}

// The wrapped rows of the lines at `width`, without trimming leading spaces.
std::vector<Line> wrapped_rows(const std::vector<Line>& lines, std::uint16_t width) {
  std::vector<Line> rows;
  for (const Line& l : lines) {
    std::vector<Line> w = wrap_line(l, width);
    // A line that wraps to nothing still takes one blank row; otherwise the gaps between messages
    // would vanish.
    if (w.empty()) w.push_back(Line());
    for (Line& r : w) rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// Builds the lines without regard to width; draw_chat_transcript caches them and wraps them later.
// A further chat value that affects these lines must also be mixed into the key there, or a change
// to it would leave the old lines on screen.
std::vector<Line> App::build_transcript_lines() const {
  const Palette& p = palette();
  std::vector<Line> out;
  const bool live_job = chat.replying();
  for (std::size_t i = 0; i < chat.messages.size(); ++i) {
    const ChatMessage& m = chat.messages[i];
    if (m.role == ChatRole::kUser) {
      std::vector<std::string> lines = text_lines(m.content);
      // The label row is added even when the message is empty, so the message keeps its place in
      // the transcript.
      Line first({Span{"You  ", fg(p.accent).bold()}});
      if (!lines.empty()) first.spans.push_back(Span{lines[0], fg(p.text)});
      out.push_back(std::move(first));
      // The five spaces are as wide as "You  ", so later lines align under the first one.
      for (std::size_t j = 1; j < lines.size(); ++j) out.push_back(Line("     " + lines[j], fg(p.text)));
    } else {
      // Only the last message can be live; earlier replies keep their finished form while a new
      // one streams in.
      const bool live = live_job && i + 1 == chat.messages.size();
      out.push_back(Line(ellipsis(server_model.value_or("Model"), 14), fg(p.success).bold()));
      auto [reasoning, answer] = split_thinking(m.content);
      if (reasoning) {
        // Reasoning is shown in full while it streams and folds when the reply ends, unless
        // show_thinking is set.
        const bool open = chat.show_thinking || live;
        const Style st = fg(p.muted).with(kItalic);
        out.push_back(Line(open ? "▾ Thinking" : "▸ Thinking", st));
        std::vector<std::string> lines = text_lines(*reasoning);
        // Folding leaves two lines: ten lines of reasoning show two and then "8 more". One or two
        // lines are shown whole, without that note.
        const std::size_t shown = !open && lines.size() > 2 ? 2 : lines.size();
        for (std::size_t j = 0; j < shown; ++j) out.push_back(Line(lines[j], st));
        if (shown < lines.size()) {
          out.push_back(
              Line("… " + std::to_string(lines.size() - shown) + " more thinking lines (Ctrl+T to expand)", st));
        }
      }
      // A live reply without answer text gets a placeholder; a finished one adds nothing here.
      if (answer.empty()) {
        if (live) out.push_back(Line("…", label_style()));
      } else if (live) {
        // A reply still arriving is shown as plain text, so half-received markup is not
        // interpreted; Markdown is rendered once the reply has ended.
        for (std::string& l : text_lines(answer)) out.push_back(Line(std::move(l), fg(p.text)));
      } else {
        for (Line& l : render_markdown(answer)) out.push_back(std::move(l));
      }
      if (m.stats) {
        const double ttft = std::chrono::duration<double>(m.stats->ttft).count();
        const double total = std::chrono::duration<double>(m.stats->total).count();
        // Very short times would give a meaningless rate, so up to 0.05 s it stays 0. For example,
        // 120 tokens in 4 s give 30 tok/s.
        const double rate = total > 0.05 ? double(m.stats->tokens) / total : 0.0;
        char rate_text[32];
        std::snprintf(rate_text, sizeof rate_text, "%.0f", rate);
        out.push_back(Line(one_decimal(ttft) + "s TTFT · " + one_decimal(total) + "s · ~" +
                               std::to_string(m.stats->tokens) + " tok · ~" + rate_text + " tok/s",
                           fg(p.muted)));
      }
    }
    // This blank line also makes the list non-empty as soon as there is one message, so the hint
    // below appears only in an empty chat without an error.
    out.push_back(Line());
  }
  if (chat.error) {
    out.push_back(Line({Span{std::string(glyphs().cross) + " ", fg(p.danger)}, Span{*chat.error, fg(p.danger)}}));
  } else if (out.empty()) {
    Line hint("Ask your model anything — / for commands", fg(p.muted));
    hint.alignment = Alignment::kCenter;
    out.push_back(std::move(hint));
  }
  return out;
}

void App::draw_chat_transcript(Buffer& buf, Rect area) {
  const Palette& p = palette();
  const bool replying = chat.replying();
  std::string title = " Chat ";
  if (replying) {
    // Estimates one token per four streamed characters, rounded up: 10 characters give (10 + 3) /
    // 4 = 3.
    const std::uint64_t tokens = (std::uint64_t(chat.streamed_chars) + 3) / 4;
    double rate = 0;
    if (chat.started_at) {
      const double secs = std::chrono::duration<double>(Clock::now() - *chat.started_at).count();
      if (secs > 0.05) rate = double(tokens) / secs;
    }
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "%.0f", rate);
    title = " Chat — replying… ~" + std::to_string(tokens) + " tok · ~" + rate_text + " tok/s (Esc cancels) ";
  }
  Block block = panel_block(title, replying);
  if (replying) block.border_style = fg(p.warning);
  const Rect inner = block.render(buf, area);
  if (inner.empty()) return;
  // Leaves the last column to the scrollbar, so an inner width of 80 wraps at 79. The width never
  // falls below 1, which wrapping needs to make progress.
  const std::uint16_t w = std::max<std::uint16_t>(inner.width > 1 ? inner.width - 1 : 0, 1);

  // The cache key: message shapes, the last message's text, the live state, the error line,
  // the reasoning switch and the model name.
  std::uint64_t key = mix_number(0xCBF29CE484222325ull, chat.messages.size());
  for (const ChatMessage& m : chat.messages) {
    // The role is shifted left to free the low bit for the statistics, so their arrival changes
    // the key even when the text stays the same.
    key = mix_number(key, std::uint64_t(m.role) << 1 | (m.stats ? 1 : 0));
    key = mix_number(key, m.content.size());
  }
  // Only the last message is hashed by its text. Earlier ones count by role, size and statistics
  // flag, so code that replaces an earlier text with one of equal length must also reset the
  // cache.
  if (!chat.messages.empty()) key = mix(key, chat.messages.back().content);
  key = mix_number(key, replying ? 1 : 0);
  // The flag keeps "no error" apart from an empty error text; the model name below is handled the
  // same way.
  key = mix_number(key, chat.error ? 1 : 0);
  if (chat.error) key = mix(key, *chat.error);
  key = mix_number(key, chat.show_thinking ? 1 : 0);
  key = mix_number(key, server_model ? 1 : 0);
  if (server_model) key = mix(key, *server_model);

  // The lines are rebuilt when the key changes and re-counted when the width changes; the
  // paragraph itself is wrapped at the width on every draw.
  bool recount = false;
  if (!chat.transcript_cache || chat.transcript_cache->key != key) {
    auto lines = std::make_shared<const std::vector<Line>>(build_transcript_lines());
    // The row count of 1 is provisional; recount makes the code below replace it in the same draw.
    chat.transcript_cache = TranscriptCache{lines, key, w, 1};
    recount = true;
  }
  TranscriptCache& cache = *chat.transcript_cache;
  std::vector<Line> rows = wrapped_rows(*cache.lines, w);
  if (recount || cache.width != w) {
    cache.width = w;
    // Scroll offsets are 16 bits wide, so the count stops at 65535; the minimum of 1 keeps it from
    // being zero.
    cache.rows = std::uint16_t(std::clamp<std::size_t>(rows.size(), 1, 65535));
  }

  TranscriptScroll& s = chat.transcript_scroll;
  // Following starts from the last row of the height the previous draw stored, and the clamp below
  // pulls it back to a full view: 100 rows in a 20-row view give 99, then 80. Without a stored
  // height, 65535 is clamped to the end.
  if (chat.follow)
    s.offset = s.content_height ? std::uint16_t(*s.content_height > 0 ? *s.content_height - 1 : 0) : 65535;
  const std::uint16_t view = inner.height;
  const std::uint16_t max_offset = cache.rows > view ? std::uint16_t(cache.rows - view) : 0;
  s.offset = std::min(s.offset, max_offset);
  for (std::uint16_t r = 0; r < view && std::size_t(s.offset) + r < rows.size(); ++r) {
    buf.set_line(inner.x, std::uint16_t(inner.y + r), rows[s.offset + r], w);
  }
  if (cache.rows > view) render_vertical_scrollbar(buf, inner, cache.rows, s.offset, view, fg(p.muted));
  // Stored after drawing, because the next draw reads this height when it follows the text.
  s.content_height = cache.rows;
  s.view_height = view;
}

void App::draw_chat_input(Buffer& buf, Rect area) {
  const Palette& p = palette();
  // One code point of the input box, with whether the cursor is on it and whether it ends the row.
  struct InputCell {
    std::string text;
    bool cursor;
    bool newline;
  };
  std::vector<InputCell> cells;
  // The prompt sign and its space are ordinary cells, so they use up width in the first row just
  // as typed text does.
  cells.push_back(InputCell{std::string(glyphs().pointer), false, false});
  cells.push_back(InputCell{" ", false, false});
  std::vector<CodePoint> cps = code_points(chat.input);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // The cursor is an index in code points, not bytes, so it is compared with i directly.
    cells.push_back(InputCell{std::string(cps[i].bytes), i == chat.cursor, cps[i].value == '\n'});
  }
  // A cursor behind the last character has no cell to mark, so a blank one is added; with this,
  // exactly one cell carries the cursor.
  if (chat.cursor >= cps.size()) cells.push_back(InputCell{" ", true, false});

  const std::size_t width = std::max<std::size_t>(area.width > 2 ? area.width - 2u : 0u, 8);
  std::vector<std::vector<InputCell>> rows(1);
  std::size_t used = 0;
  for (InputCell& c : cells) {
    if (c.newline) {
      // The line break becomes a visible blank, so the cursor can be seen when it stands on the
      // break itself.
      rows.back().push_back(InputCell{" ", c.cursor, true});
      rows.emplace_back();
      used = 0;
      continue;
    }
    const std::size_t cw = code_points(c.text).front().value < 0x20 ? 0 : text_width(c.text);
    // A character that would cross the edge moves down whole: at width 8 with 7 columns used, a
    // two-column character starts a new row. The test for used > 0 avoids leaving an empty row
    // before an oversized character.
    if (used > 0 && used + cw > width) {
      rows.emplace_back();
      used = 0;
    }
    rows.back().push_back(std::move(c));
    used += cw;
  }
  const std::size_t visible = std::max<std::size_t>(area.height > 2 ? area.height - 2u : 0u, 1);
  std::size_t cursor_row = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (std::any_of(rows[r].begin(), rows[r].end(), [](const InputCell& c) { return c.cursor; })) {
      cursor_row = r;
      break;
    }
  }
  // The order matters: first the scroll is limited to the text, which may have shrunk, then it
  // moves up or down just enough to show the cursor. With 3 visible rows and the cursor in row 6
  // it becomes 4, showing rows 4 to 6.
  chat.input_scroll = std::min(chat.input_scroll, rows.size() > visible ? rows.size() - visible : 0);
  if (cursor_row < chat.input_scroll) chat.input_scroll = cursor_row;
  if (cursor_row >= chat.input_scroll + visible) chat.input_scroll = cursor_row - visible + 1;
  Paragraph para;
  para.block = panel_block(" Message ", true);
  const Style normal = fg(p.text), marked = fg(p.on_highlight).with_bg(p.highlight);
  for (std::size_t r = chat.input_scroll; r < std::min(rows.size(), chat.input_scroll + visible); ++r) {
    Line line;
    for (const InputCell& c : rows[r]) {
      const Style st = c.cursor ? marked : normal;
      // Neighbours of the same style share one span, so a row is not drawn as one span per
      // character.
      if (!line.spans.empty() && line.spans.back().style == st) {
        line.spans.back().text += c.text;
      } else {
        line.spans.push_back(Span{c.text, st});
      }
    }
    // Text that ends in a line break while the cursor stands elsewhere leaves an empty last row.
    if (line.spans.empty()) line.spans.push_back(Span{" ", normal});
    para.lines.push_back(std::move(line));
  }
  if (para.lines.empty()) para.lines.push_back(Line(" ", normal));
  para.render(buf, area);
}

void App::draw_chat(Buffer& buf, Rect body) {
  const Palette& p = palette();
  // An exited server job still shows the conversation, under a warning banner, instead of the
  // waiting box.
  const bool exited = server_job && server_job->exited();
  if (server_ready || exited) {
    const std::size_t rows =
        chat_input_rows(chat.input, std::max<std::size_t>(body.width > 4 ? body.width - 4u : 0u, 8));
    // Two rows are for the border: one text row gives height 3, five give 7, and from six on the
    // box stays at 8 and scrolls.
    std::size_t height = rows <= 5 ? rows + 2 : 8;
    height = std::min<std::size_t>(height, body.height > 4 ? body.height - 4u : 0u);
    // The minimum comes last and so wins over the limit before it: a body of 6 rows allows 2,
    // which becomes 3, one text row within its border.
    height = std::max<std::size_t>(height, 3);
    if (server_ready) {
      std::vector<Rect> parts = split(body, Direction::kVertical, {Min(3), Length(std::uint16_t(height))});
      draw_chat_transcript(buf, parts[0]);
      draw_chat_input(buf, parts[1]);
    } else {
      std::vector<Rect> parts = split(body, Direction::kVertical, {Length(1), Min(3), Length(std::uint16_t(height))});
      draw_banner(buf, parts[0], BannerKind::kWarning, "server stopped — press 4 for Serve");
      banner_area = parts[0];
      draw_chat_transcript(buf, parts[1]);
      draw_chat_input(buf, parts[2]);
    }
    return;
  }
  const bool starting = own_server_running();
  // Subtracts without going below zero; a plain 16-bit result would wrap to a huge size in a tiny
  // terminal.
  auto sat = [](std::uint16_t a, std::uint16_t b) { return std::uint16_t(a > b ? a - b : 0); };
  Rect box =
      centered(body, std::min<std::uint16_t>(sat(body.width, 4), 58), std::min<std::uint16_t>(sat(body.height, 2), 9));
  // Must come before the box is drawn, since it clears the area the box then fills.
  clear(buf, box);
  const std::string url = configured_server_url().value_or("http://127.0.0.1:31418");
  Paragraph para;
  para.block = Block{kAllBorders, fg(starting ? p.warning : p.border), Line(" Chat "), Style{}};
  para.lines.push_back(Line());
  para.lines.push_back(Line({Span{"  "}, starting ? Span{"Server starting…", fg(p.warning).bold()}
                                                  : Span{"Looking for server…", fg(p.text).bold()}}));
  para.lines.push_back(Line(starting ? "  The model is loading; this can take a minute."
                                     : "  Probing " + url + "/health (external servers OK)",
                            fg(p.muted)));
  para.lines.push_back(Line());
  para.lines.push_back(Line(
      {Span{"  Press "}, Span{"4", fg(p.accent).bold()}, Span{" to change host/port or start one here", fg(p.muted)}}));
  para.render(buf, box);
}

}  // namespace zo::tui
