// The interface's reusable pieces, drawn with the theme: titled panels, a selectable list
// with a header row, a log view, a notice banner, a centred dialog, a one-line text field, and
// the text, clipboard and folder helpers the screens share, with the folder browser shown by
// the custom-folder dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/tui/term/buffer.h"
#include "cli/tui/term/widgets.h"

namespace zo::tui {

enum class BannerKind : std::uint8_t { kInfo, kSuccess, kWarning, kError };

// The rectangles of a drawn dialog that clicks are tested against.
struct ModalHits {
  std::optional<Rect> primary;    // the first button (only with two or more buttons)
  std::optional<Rect> secondary;  // the last button
  Rect dialog;
};

// "● host: " with the value boxed on the highlight colour and the cursor cell inverted when
// focused; "  host:  value " when not.
Line field_line(std::string_view label, std::string_view value, bool focused, std::size_t cursor);
// " {glyph}  {text} " on the kind's colour, filling the area.
void draw_banner(Buffer& buf, Rect area, BannerKind kind, std::string_view text);
// All borders when focused, only the left rule otherwise; the title on the top row.
Block panel_block(std::string_view title, bool focused);
// A panel with an optional bold header row and a list; when focused, records the clickable
// list area (below the header) and the scroll offset the list settled on.
void render_list_with_header(Buffer& buf, Rect area, std::string_view title, const std::optional<Line>& header,
                             std::vector<Line> items, std::size_t selected, bool focused, Rect& hit_area,
                             std::size_t& hit_offset);
// The tail of a log (or the lines from `offset` when scrolled), coloured by content, with a
// scrollbar when it does not fit. Records the area for wheel scrolling.
void draw_log(Buffer& buf, Rect area, const std::vector<std::string>* lines, std::string_view title, bool scrolled,
              std::size_t offset, Rect& log_area);
// A dialog centred over a dimmed backdrop: framed in `frame_colour`, body wrapped, buttons on
// its second-last row.
ModalHits draw_modal_with(Buffer& buf, Rect area, std::string_view title, const std::vector<Line>& body,
                          const std::vector<Span>& buttons, Color frame_colour);

// Padded with spaces to `width` characters (on the left when `right`); longer texts unchanged.
std::string pad_to(std::string text, std::size_t width, bool right = false);
// Padded to `width` characters, or cut to width - 1 characters and "…".
std::string ellipsis(std::string_view text, std::size_t width);
// The byte offset of character number `chars`, or the text's length.
std::size_t char_boundary(std::string_view text, std::size_t chars);
// "512.0 B", "1.5 GB": divided by 1024 up to four times, then PB.
std::string format_bytes(std::uint64_t bytes);
// The number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);
// Appends one character as UTF-8; removes the last character (not byte) of a text.
void append_utf8(std::string& s, char32_t c);
void pop_last_char(std::string& s);

// Hands the text to the system clipboard program (pbcopy where it exists, else xclip or
// wl-copy); true only when one ran and exited with status 0.
bool copy_to_clipboard(std::string_view text);

// The first existing directory among the path and its parents; else $HOME; else "/".
std::string nearest_existing_dir(const std::string& path);
// Creates and removes a probe file in `dir`: "not a directory: {}" or
// "destination is not writable: {}".
base::Status validate_writable_parent(const std::string& dir);

struct DirEntry {
  std::string display;
  std::string path;
};

// A folder browser: the sub-folders of `current` (hidden ones too, links and files not),
// sorted case-insensitively after a "../" row.
struct DirectoryPicker {
  std::string current;
  std::vector<DirEntry> entries;
  std::optional<std::string> error;
  std::size_t selected = 0;

  // Starts at the hub cache root (or the nearest folder above it that exists).
  static DirectoryPicker make();
  void set_current(const std::string& path);
  void enter_selected();
  void refresh();
};

}  // namespace zo::tui
