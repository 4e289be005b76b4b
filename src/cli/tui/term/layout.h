// Splitting a rectangle into rows or columns from a list of constraints.
//
//   auto rows = split(area, Direction::kVertical, {Length(2), Min(0), Length(1)});
//
// Length(n) is exactly n cells, Percentage(p) is p per cent of the space (rounded down), and
// Min(n) is at least n cells and takes what the others leave (shared out left to right when
// there are several). When the space is too small, Min parts give up their room first, then
// percentages, then lengths, each from the last part backwards; the parts never overlap and
// never leave the area.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "cli/tui/term/buffer.h"

namespace zo::tui {

struct Constraint {
  enum class Kind : std::uint8_t { kLength, kMin, kPercentage };
  Kind kind;
  std::uint16_t value;
};
inline Constraint Length(std::uint16_t n) { return {Constraint::Kind::kLength, n}; }
inline Constraint Min(std::uint16_t n) { return {Constraint::Kind::kMin, n}; }
inline Constraint Percentage(std::uint16_t p) { return {Constraint::Kind::kPercentage, p}; }

enum class Direction : std::uint8_t { kVertical, kHorizontal };

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

// A rectangle of at most `w` x `h` centred in `area` (margins rounded down).
Rect centered(Rect area, std::uint16_t w, std::uint16_t h);

}  // namespace zo::tui
