/*
 * Holds the built-in colour and glyph sets and picks one of each from the environment, once per
 * process. The choosing functions depend only on their arguments; install_theme feeds them the
 * environment and stores pointers to the chosen constants, which the accessors and key-hint spans
 * then read.
 */
#include "cli/tui/theme.h"

#include <cstdlib>
#include <mutex>

#include "base/env.h"

namespace zo::tui {

// clang-format off
const Palette kDefaultPalette{
    Color::rgb(0x38bdf8), Color::rgb(0xfbbf24), Color::rgb(0x4ade80), Color::rgb(0xfacc15), Color::rgb(0xf87171),
    kMagenta, Color::rgb(0x94a3b8), kGray, kWhite, kBlack, kBlack,
    Color::rgb(0xcbd5e1), Color::rgb(0x94a3b8), Color::rgb(0x202124), kBlack};
// Values are matched to Palette's fields by position and share one type, so reordering the fields
// would shift colours without a compile error.
const Palette kLightPalette{
    Color::rgb(0x0369a1), Color::rgb(0xd97706), Color::rgb(0x15803d), Color::rgb(0xa16207), Color::rgb(0xb91c1c),
    kMagenta, Color::rgb(0x475569), Color::rgb(0x64748b), kBlack, kWhite, kBlack,
    Color::rgb(0x475569), Color::rgb(0x94a3b8), Color::rgb(0xe5e7eb), Color::rgb(0xcbd5e1)};
// Accent, success, warning and danger are identical here, so a state must also be readable from
// its glyph or wording.
const Palette kMonoPalette{
    Color::reset(), kWhite, Color::reset(), Color::reset(), Color::reset(),
    Color::reset(), kDarkGray, kGray, Color::reset(), Color::reset(), kBlack,
    kWhite, kDarkGray, Color::reset(), Color::reset()};
const Glyphs kUnicodeGlyphs{"✓", "●", "…", "○", "✗", "!", "⚡", "›", "★"};
const Glyphs kAsciiGlyphs{"+", "*", "~", "-", "x", "!", "^", ">", "*"};
// clang-format on

namespace {

// Null until install_theme runs; the accessors then fall back to the defaults.
const Palette* g_palette = nullptr;
const Glyphs* g_glyphs = nullptr;
std::once_flag g_theme_once;

}  // namespace

// Theme names match exactly: "Light" gives the default palette.
const Palette& choose_palette(bool no_color, const std::optional<std::string>& theme) {
  if (no_color) return kMonoPalette;
  if (theme && *theme == "mono") return kMonoPalette;
  if (theme && *theme == "light") return kLightPalette;
  return kDefaultPalette;
}

// Upper-cases ASCII letters only, so "en_US.utf8" matches as "EN_US.UTF8". No locale at all gives
// the ASCII set.
const Glyphs& choose_glyphs(const std::optional<std::string>& locale) {
  std::string upper;
  for (char c : locale.value_or("")) upper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  bool utf8 = upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos;
  return utf8 ? kUnicodeGlyphs : kAsciiGlyphs;
}

void install_theme() {
  std::call_once(g_theme_once, [] {
    // NO_COLOR counts when present at all, whatever its value or encoding.
    g_palette = &choose_palette(base::env_bytes_now("NO_COLOR").has_value(), base::env_var("ZO_TUI_THEME"));
    // The loop stops at the first variable that is set, so an empty LC_ALL hides a UTF-8 LANG and
    // leads to ASCII glyphs.
    std::optional<std::string> locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      if ((locale = base::env_var(name))) break;
    }
    g_glyphs = &choose_glyphs(locale);
  });
}

const Palette& palette() { return g_palette ? *g_palette : kDefaultPalette; }
const Glyphs& glyphs() { return g_glyphs ? *g_glyphs : kUnicodeGlyphs; }

// The palette is read at the call, so spans should be built after install_theme.
Span key_hint(std::string_view text) { return Span{std::string(text), fg(palette().text).bold()}; }
Span key_label(std::string_view text) { return Span{std::string(text), fg(palette().subtext)}; }

}  // namespace zo::tui
