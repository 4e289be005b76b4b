// Colours, text modifiers and styled text for the terminal layer.
//
//   Line line{{Span{"Esc", Style{}.with_fg(kWhite).bold()}, Span{" back"}}};
//
// A Style only says what it changes: an absent colour keeps the colour below it, and the
// modifiers it adds or removes are applied on top of what is already there (patch()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zo::tui {

struct Color {
  enum class Kind : std::uint8_t { kReset, kIndexed, kRgb };
  Kind kind = Kind::kReset;
  std::uint8_t index = 0;  // ANSI colour 0-15 for kIndexed
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color reset() { return {}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::kIndexed, i, 0, 0, 0}; }
  static constexpr Color rgb(std::uint32_t hex) {
    return {Kind::kRgb, 0, std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex)};
  }
  bool operator==(const Color&) const = default;
};

// The named terminal colours the themes use.
inline constexpr Color kBlack = Color::indexed(0);
inline constexpr Color kMagenta = Color::indexed(5);
inline constexpr Color kGray = Color::indexed(7);
inline constexpr Color kDarkGray = Color::indexed(8);
inline constexpr Color kWhite = Color::indexed(15);

// Modifier bits.
enum Modifier : std::uint8_t {
  kBold = 1,
  kDim = 2,
  kItalic = 4,
  kUnderlined = 8,
  kReversed = 16,
  kCrossedOut = 32,
};

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::uint8_t add = 0;  // modifiers switched on
  std::uint8_t sub = 0;  // modifiers switched off

  Style with_fg(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  Style with_bg(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  Style with(std::uint8_t modifiers) const {
    Style s = *this;
    s.add |= modifiers;
    s.sub &= std::uint8_t(~modifiers);
    return s;
  }
  Style without(std::uint8_t modifiers) const {
    Style s = *this;
    s.sub |= modifiers;
    s.add &= std::uint8_t(~modifiers);
    return s;
  }
  Style bold() const { return with(kBold); }
  // `other` laid over this style.
  Style patch(const Style& other) const {
    Style s = *this;
    if (other.fg) s.fg = other.fg;
    if (other.bg) s.bg = other.bg;
    s.add = std::uint8_t((s.add & ~other.sub) | other.add);
    s.sub = std::uint8_t((s.sub & ~other.add) | other.sub);
    return s;
  }
  bool operator==(const Style&) const = default;
};

inline Style fg(Color c) { return Style{}.with_fg(c); }

struct Span {
  Span() = default;
  Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}  // NOLINT: spans read as texts
  Span(const char* t, Style s = {}) : text(t), style(s) {}             // NOLINT
  std::string text;
  Style style;
};

enum class Alignment : std::uint8_t { kLeft, kCenter, kRight };

struct Line {
  std::vector<Span> spans;
  Style style;
  Alignment alignment = Alignment::kLeft;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT: lines are built from span lists
  Line(std::string text, Style st = {}) : spans{Span{std::move(text), st}} {}  // NOLINT
  // The display width of all spans.
  std::size_t width() const;
  // The spans' texts joined.
  std::string text() const;
};

}  // namespace zo::tui
