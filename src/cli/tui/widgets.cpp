/*
 * Turns interface state into styled lines and cells of a Buffer, and holds the text, clipboard and
 * folder helpers that go with them. The drawing functions read colours and glyphs from the current
 * theme on each call and keep nothing between frames. What a later click or scroll needs goes back
 * to the caller through reference parameters or a returned ModalHits. The folder browser does hold
 * state: a change of folder goes through set_current, which settles on a directory that exists and
 * then has refresh rebuild the rows.
 */
#include "cli/tui/widgets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/hub_cache.h"
#include "cli/tui/theme.h"

namespace zo::tui {
namespace fs = std::filesystem;

// The cursor counts code points, not bytes, so the value is split first and each character gets
// its own span. With value "abc" and cursor 1, "b" is drawn inverted and its neighbours keep the
// box style.
Line field_line(std::string_view label, std::string_view value, bool focused, std::size_t cursor) {
  const Palette& p = palette();
  Line line;
  if (focused) {
    line.spans.push_back(Span{std::string(glyphs().dot) + " ", fg(p.highlight)});
  } else {
    // Two spaces stand in for the marker and its space, so the label does not jump sideways when
    // focus moves.
    line.spans.push_back(Span{"  ", fg(p.muted)});
  }
  line.spans.push_back(Span{std::string(label) + ": ", fg(p.muted)});
  if (!focused) {
    line.spans.push_back(Span{" " + std::string(value) + " ", fg(p.subtext)});
    return line;
  }
  const Style box = fg(p.on_highlight).with_bg(p.highlight);
  const Style inverted = fg(p.highlight).with_bg(p.on_highlight);
  std::vector<CodePoint> chars = code_points(value);
  // A cursor beyond the text is treated as sitting just after the last character.
  std::size_t pos = std::min(cursor, chars.size());
  line.spans.push_back(Span{" ", box});
  for (std::size_t i = 0; i < chars.size(); ++i) {
    line.spans.push_back(Span{std::string(chars[i].bytes), i == pos ? inverted : box});
  }
  // After the last character there is no cell to invert, so an extra space carries the cursor. An
  // empty value relies on this to show a cursor at all.
  if (pos >= chars.size()) line.spans.push_back(Span{" ", inverted});
  line.spans.push_back(Span{" ", box});
  return line;
}

void draw_banner(Buffer& buf, Rect area, BannerKind kind, std::string_view text) {
  if (area.empty()) return;
  const Palette& p = palette();
  const Glyphs& g = glyphs();
  std::string_view glyph = g.pointer;
  Color bg = p.accent;
  switch (kind) {
    // Info keeps the pointer glyph and accent colour set before the switch.
    case BannerKind::kInfo: break;
    case BannerKind::kSuccess:
      glyph = g.check;
      bg = p.success;
      break;
    case BannerKind::kWarning:
      glyph = g.bang;
      bg = p.warning;
      break;
    case BannerKind::kError:
      glyph = g.cross;
      bg = p.danger;
      break;
  }
  Paragraph para;
  para.lines.push_back(Line(" " + std::string(glyph) + "  " + std::string(text) + " "));
  para.style = fg(p.on_accent).with_bg(bg);
  para.render(buf, area);
}

// Focus changes the borders and not just the colour, so the inner area differs too. Callers should
// take it from the block instead of assuming fixed margins.
Block panel_block(std::string_view title, bool focused) {
  const Palette& p = palette();
  Block b;
  b.borders = focused ? kAllBorders : kLeft;
  b.border_style = fg(focused ? p.border_focus : p.border);
  b.title = Line(std::string(title), focused ? fg(p.accent).bold() : fg(p.muted));
  return b;
}

void render_list_with_header(Buffer& buf, Rect area, std::string_view title, const std::optional<Line>& header,
                             std::vector<Line> items, std::size_t selected, bool focused, Rect& hit_area,
                             std::size_t& hit_offset) {
  const Palette& p = palette();
  Block block = panel_block(title, focused);
  Rect inner = block.render(buf, area);
  std::uint16_t header_rows = 0;
  if (header) {
    // Zero when the panel has no inner row. This keeps the height subtraction for the list below
    // from wrapping around.
    header_rows = std::min<std::uint16_t>(1, inner.height);
    if (header_rows > 0) {
      Line h = *header;
      // The header is a copy because the caller's line is const; the muted bold style is patched
      // over whatever style it already had.
      h.style = h.style.patch(fg(p.muted).bold());
      buf.set_line(inner.x, inner.y, h, inner.width);
    }
  }
  Rect list_rect{inner.x, std::uint16_t(inner.y + header_rows), inner.width, std::uint16_t(inner.height - header_rows)};
  List list;
  list.items = std::move(items);
  list.highlight_symbol = std::string(glyphs().pointer) + " ";
  list.highlight_style = focused ? fg(p.on_highlight).with_bg(p.highlight).bold() : fg(p.text).with(kDim | kUnderlined);
  ListState state;
  state.selected = selected;
  list.render(buf, list_rect, state);
  // An unfocused list leaves both outputs untouched, so several lists can share one pair and the
  // focused one fills it. The offset is read after render, which may have moved it.
  if (focused) {
    hit_area = Rect{area.x, std::uint16_t(area.y + std::min(header_rows, area.height)), area.width,
                    std::uint16_t(area.height - std::min(header_rows, area.height))};
    hit_offset = state.offset;
  }
}

void draw_log(Buffer& buf, Rect area, const std::vector<std::string>* lines, std::string_view title, bool scrolled,
              std::size_t offset, Rect& log_area) {
  const Palette& p = palette();
  log_area = area;
  // One row goes to the title. An area 11 rows high shows v = 10 lines, so with n = 100 the last
  // page starts at bottom = 90.
  const std::size_t v = area.height > 0 ? area.height - 1u : 0;
  const std::size_t n = lines ? lines->size() : 0;
  const std::size_t bottom = n > v ? n - v : 0;
  // Without scrolling the view sticks to the tail as lines arrive. A scrolled offset past the last
  // page is capped at it, so 95 shows the same lines as 90.
  const std::size_t first = scrolled ? std::min(offset, bottom) : bottom;
  std::vector<Line> shown;
  for (std::size_t i = first; i < std::min(n, first + v); ++i) {
    const std::string& l = (*lines)[i];
    auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
    Style st = fg(p.subtext);
    // The first match wins, so a line with both "error" and "info" takes the danger colour. The
    // search is for substrings anywhere in the line, in just the spellings listed.
    if (has("ERROR") || has("error") || has("panic")) {
      st = fg(p.danger);
    } else if (has("WARN") || has("warn")) {
      st = fg(p.warning);
    } else if (has("INFO") || has("info")) {
      st = fg(p.success);
    } else if (has("listening on") || has("preview listening")) {
      st = fg(p.success).bold();
    }
    shown.push_back(Line(l, st));
  }
  // A null log still gets one blank line, while an empty log gets none.
  if (!lines) shown.push_back(Line());
  std::string full_title(title);
  // The hint appears only while there are newer lines below the view; an offset at or past the
  // bottom leaves the title plain.
  if (scrolled && offset < bottom) full_title += "↑ scrolled (PgDn to bottom) ";
  Paragraph para;
  para.lines = std::move(shown);
  para.block = panel_block(full_title, false);
  para.render(buf, area);
  if (area.height >= 2 && n > v) {
    Rect inner = para.block->inner(area);
    render_vertical_scrollbar(buf, inner, n, first, v, fg(p.muted));
  }
}

ModalHits draw_modal_with(Buffer& buf, Rect area, std::string_view title, const std::vector<Line>& body,
                          const std::vector<Span>& buttons, Color frame_colour) {
  const Palette& p = palette();
  Paragraph backdrop;
  backdrop.style = fg(p.muted).with_bg(p.backdrop);
  backdrop.render(buf, area);
  // Subtraction that stops at zero. Plain 16-bit results would wrap to huge sizes on a very small
  // terminal.
  auto sat = [](std::uint16_t a, std::uint16_t b) { return std::uint16_t(a > b ? a - b : 0); };
  // Four columns less than the area, held between 20 and 64, but never wider than the area: 100
  // columns give 64, 30 give 26, and 15 give 15.
  const std::uint16_t w = std::min<std::uint16_t>(area.width, std::clamp<std::uint16_t>(sat(area.width, 4), 20, 64));
  Paragraph body_para;
  body_para.lines = body;
  body_para.wrap = true;
  // Wrapping decides the height, so lines are counted at the width inside the side borders, the
  // same width used to draw the body.
  const std::size_t rows = body_para.line_count(sat(w, 2));
  // The four extra rows are the two borders, the button row and a blank row above it. Three body
  // rows ask for 7; an empty body still gets 5.
  const std::uint16_t want = rows < 2 ? 5 : std::uint16_t(std::min<std::size_t>(rows + 4, 65535));
  const std::uint16_t h = std::min(area.height, std::min(sat(area.height, 2), want));
  const Rect dialog{std::uint16_t(area.x + (area.width - w) / 2), std::uint16_t(area.y + (area.height - h) / 2), w, h};
  // Wipes the backdrop inside the dialog before the frame and text are drawn over it.
  clear(buf, dialog);
  Block frame;
  frame.borders = kAllBorders;
  frame.border_style = fg(frame_colour);
  frame.title = Line(" " + std::string(title) + " ", fg(frame_colour).bold());
  frame.render(buf, dialog);
  body_para.render(buf, Rect{std::uint16_t(dialog.x + 1), std::uint16_t(dialog.y + 1), sat(w, 2), sat(h, 4)});
  const std::uint16_t by = h < 2 ? dialog.y : std::uint16_t(dialog.y + h - 2);
  const Rect button_row{std::uint16_t(dialog.x + 1), by, sat(w, 2), 1};
  ModalHits hits;
  hits.dialog = dialog;
  // Kept in 32 bits so that adding up button widths cannot wrap; each rectangle is capped when
  // stored.
  std::uint32_t x = button_row.x;
  std::vector<Rect> rects;
  for (const Span& s : buttons) {
    // Display width, not character count, because the rectangles must line up with the cells that
    // set_line fills from the same spans.
    std::uint16_t bw = std::uint16_t(std::min<std::size_t>(text_width(s.text), 65535));
    rects.push_back(Rect{std::uint16_t(std::min<std::uint32_t>(x, 65535)), by, bw, 1});
    x += bw;
  }
  Line line{buttons};
  buf.set_line(button_row.x, button_row.y, line, button_row.width);
  if (rects.size() >= 2) hits.primary = rects.front();
  // A lone button is reported as secondary only, and no buttons leave both unset.
  if (!rects.empty()) hits.secondary = rects.back();
  return hits;
}

std::size_t char_count(std::string_view text) { return code_points(text).size(); }

// The buffer holds the longest UTF-8 form, four bytes. A value beyond the Unicode range encodes to
// zero bytes and appends nothing.
void append_utf8(std::string& s, char32_t c) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_int32_t(c), bytes);
  s.append(reinterpret_cast<const char*>(bytes), std::size_t(n));
}

void pop_last_char(std::string& s) {
  std::vector<CodePoint> cps = code_points(s);
  if (!cps.empty()) s.resize(s.size() - cps.back().bytes.size());
}

// Width is counted in code points, so characters that take two columns on screen make the result
// wider than `width` columns.
std::string pad_to(std::string text, std::size_t width, bool right) {
  std::size_t n = char_count(text);
  if (n >= width) return text;
  return right ? std::string(width - n, ' ') + text : text + std::string(width - n, ' ');
}

std::string ellipsis(std::string_view text, std::size_t width) {
  std::vector<CodePoint> chars = code_points(text);
  if (chars.size() <= width) return std::string(text) + std::string(width - chars.size(), ' ');
  std::string out;
  // Written as i + 1 < width because width - 1 would wrap at width 0. For "abcdef" and 4 it copies
  // "abc" and leaves the last place for the ellipsis.
  for (std::size_t i = 0; i + 1 < width; ++i) out += chars[i].bytes;
  return out + "…";
}

// Adds up the byte lengths of the characters passed: in "aéb", character 2 starts at 1 + 2 = 3.
std::size_t char_boundary(std::string_view text, std::size_t chars) {
  std::size_t pos = 0, n = 0;
  for (const CodePoint& cp : code_points(text)) {
    if (n == chars) return pos;
    pos += cp.bytes.size();
    ++n;
  }
  return text.size();
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = double(bytes);
  int unit = 0;
  while (v >= 1024.0 && unit < 4) {
    v /= 1024.0;
    ++unit;
  }
  char out[64];
  // Still 1024 or more after four divisions means past TB: 2^50 bytes arrive here as 1024.0 and
  // print as "1.0 PB".
  if (v >= 1024.0) {
    std::snprintf(out, sizeof out, "%.1f PB", v / 1024.0);
  } else {
    std::snprintf(out, sizeof out, "%.1f %s", v, kUnits[unit]);
  }
  return out;
}

bool copy_to_clipboard(std::string_view text) {
  // pbcopy where the system has it. Linux has no pbcopy, so copying would always fail there;
  // the X11 and Wayland clipboard programs stand in for it, tried in this order. The program's
  // output is discarded (written to the terminal it would land inside the drawn frame) and the
  // wait is bounded, so a clipboard program that hangs cannot freeze the interface.
  static const std::vector<std::vector<std::string>> kPrograms = {
      {"pbcopy"}, {"xclip", "-selection", "clipboard"}, {"wl-copy"}};
  for (const auto& argv : kPrograms) {
    auto out = base::run(argv, {}, std::chrono::seconds(5), text);
    if (!out.ok()) continue;  // not installed: try the next one
    // The first program that runs settles the result; if it exits with a failure, the later ones
    // are not tried.
    return out->status.success();
  }
  return false;
}

std::string nearest_existing_dir(const std::string& path) {
  fs::path p(path);
  while (true) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p.string();
    fs::path parent = p.parent_path();
    // Stops at the root, which is its own parent, and at a relative path with no parent left; both
    // then fall back to the home folder.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  if (std::optional<std::string> home = base::env_bytes_now("HOME")) {
    std::error_code ec;
    if (fs::is_directory(*home, ec)) return *home;
  }
  return "/";
}

base::Status validate_writable_parent(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::err("not a directory: " + dir);
  std::string probe = (fs::path(dir) / (".zo-engine-tui-write-test-" + std::to_string(::getpid()))).string();
  // Actually creating a file also catches cases that permission bits miss, such as a read-only
  // file system. O_EXCL makes the call fail instead of opening a file that already has this name,
  // and the process id keeps two running instances apart.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::err("destination is not writable: " + base::last_os_error_text());
  ::unlink(probe.c_str());
  ::close(fd);
  return {};
}

DirectoryPicker DirectoryPicker::make() {
  DirectoryPicker p;
  p.current = nearest_existing_dir(cli::default_hf_cache_root());
  p.refresh();
  return p;
}

void DirectoryPicker::set_current(const std::string& path) {
  current = nearest_existing_dir(path);
  selected = 0;
  refresh();
}

void DirectoryPicker::enter_selected() {
  // The argument refers into `entries`, which refresh clears, so set_current must finish with its
  // path before calling refresh. It does, by resolving it into `current` first.
  if (selected < entries.size()) set_current(entries[selected].path);
}

void DirectoryPicker::refresh() {
  entries.clear();
  error.reset();
  fs::path cur(current);
  fs::path parent = cur.parent_path();
  // Added before the folder is read, so an unreadable folder can still be left. The root equals
  // its own parent and gets no such row.
  if (!parent.empty() && parent != cur) entries.push_back(DirEntry{"../", parent.string()});
  std::error_code ec;
  fs::directory_iterator it(cur, ec);
  if (ec) {
    error = "cannot read " + current + ": " + base::os_error_text(ec.value());
  } else {
    std::vector<DirEntry> rows;
    // An entry whose own type cannot be read is skipped. A failure of the directory read itself
    // leaves the iterator at its end: the rows read so far are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      // Looks at the entry itself without following links, so a link to a directory has type
      // symlink and is skipped.
      const fs::file_status own = it->symlink_status(ec2);
      if (ec2 || own.type() != fs::file_type::directory) continue;
      std::string name = base::utf8_lossy(it->path().filename().string());
      // The shown name may have invalid bytes replaced, so the path is built from the original
      // file name and still opens the right folder.
      rows.push_back(DirEntry{name + "/", (cur / it->path().filename()).string()});
    }
    // Only the sub-folders are sorted; they are appended afterwards so that "../" stays on top.
    std::stable_sort(rows.begin(), rows.end(), [](const DirEntry& a, const DirEntry& b) {
      return base::ascii_lowercase(a.display) < base::ascii_lowercase(b.display);
    });
    for (DirEntry& r : rows) entries.push_back(std::move(r));
  }
  if (entries.empty()) {
    selected = 0;
  } else {
    // A refresh of the same folder keeps the selection unless the list became shorter, in which
    // case it moves to the last row.
    selected = std::min(selected, entries.size() - 1);
  }
}

}  // namespace zo::tui
