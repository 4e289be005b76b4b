// The interface's colour roles (Palette) and status glyphs (Glyphs), chosen once at start-up
// from NO_COLOR, ZO_TUI_THEME and the locale, and the key-hint spans built from them. Drawing
// code names roles and glyphs, never colours or symbols.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/term/style.h"

namespace zo::tui {

struct Palette {
  Color accent, highlight, success, warning, danger, accent_alt, muted, subtext, text, on_accent, on_highlight,
      border_focus, border, surface, backdrop;
};

struct Glyphs {
  std::string_view check, dot, more, circle, cross, bang, bolt, pointer, star;
};

extern const Palette kDefaultPalette;
extern const Palette kLightPalette;
extern const Palette kMonoPalette;
extern const Glyphs kUnicodeGlyphs;
extern const Glyphs kAsciiGlyphs;

// The palette for NO_COLOR (present, any value) and ZO_TUI_THEME ("mono", "light"; anything
// else the default). `no_color` wins over the theme.
const Palette& choose_palette(bool no_color, const std::optional<std::string>& theme);
// Unicode glyphs when the locale text (the first of LC_ALL, LC_CTYPE, LANG that is set, an
// empty value included) contains UTF-8 or UTF8 in any letter case.
const Glyphs& choose_glyphs(const std::optional<std::string>& locale);

// Chooses both from the process environment; only the first call has an effect.
void install_theme();
const Palette& palette();  // the default palette before install_theme
const Glyphs& glyphs();    // the Unicode set before install_theme

// The colour the screens give their secondary labels (inactive tabs, the footer's base, the
// precision and size columns, the quick-start row, quote and list markers, summary lines). The
// fifteen roles of the palette hold no role of that name, so these labels take the role of key
// descriptions, `subtext`, in which `key_label` spans are drawn as well.
inline const Color& label_colour() { return palette().subtext; }
inline Style label_style() { return fg(label_colour()); }

// "Esc" as a key name: `text`, bold; " back" as its description: `subtext`.
Span key_hint(std::string_view text);
Span key_label(std::string_view text);

}  // namespace zo::tui
