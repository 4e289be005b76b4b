/*
 * Computes sizes along one axis first and turns them into adjacent rectangles afterwards; the
 * other axis is copied from the area. Sums use 32 bits, so 16-bit sizes can add up past the area
 * before being cut back.
 */
#include "cli/tui/term/layout.h"

#include <algorithm>

namespace zo::tui {

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints) {
  const std::uint32_t total = direction == Direction::kVertical ? area.height : area.width;
  std::vector<std::uint32_t> size(constraints.size(), 0);
  std::uint32_t used = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    // Capped at 100 per cent and rounded down: 33 per cent of 80 is 26.
    size[i] = c.kind == Constraint::Kind::kPercentage ? total * std::min<std::uint32_t>(c.value, 100) / 100 : c.value;
    used += size[i];
  }
  if (used < total) {
    // Spare room goes to the Min parts, shared out evenly with the remainder to the first.
    std::uint32_t spare = total - used;
    std::size_t n_min = 0;
    for (const Constraint& c : constraints) n_min += c.kind == Constraint::Kind::kMin ? 1 : 0;
    // Without a Min part the spare cells stay uncovered at the end of the area.
    if (n_min > 0) {
      std::uint32_t each = spare / std::uint32_t(n_min), extra = spare % std::uint32_t(n_min);
      for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind != Constraint::Kind::kMin) continue;
        // Spare 8 over three Min parts gives each = 2 and extra = 2, so they grow by 4, 2 and 2.
        size[i] += each + extra;
        extra = 0;
      }
    }
  } else if (used > total) {
    std::uint32_t excess = used - total;
    auto shrink = [&](Constraint::Kind kind) {
      // Length(8) and Min(5) in 10 cells exceed it by 3, so the Min part shrinks to 2 and the
      // length is untouched.
      for (std::size_t k = constraints.size(); k-- > 0 && excess > 0;) {
        if (constraints[k].kind != kind) continue;
        std::uint32_t cut = std::min(excess, size[k]);
        size[k] -= cut;
        excess -= cut;
      }
    };
    shrink(Constraint::Kind::kMin);
    shrink(Constraint::Kind::kPercentage);
    shrink(Constraint::Kind::kLength);
  }
  std::vector<Rect> out;
  std::uint32_t pos = direction == Direction::kVertical ? area.y : area.x;
  const std::uint32_t end = pos + total;
  for (std::uint32_t s : size) {
    std::uint32_t len = std::min(s, end - std::min(end, pos));
    if (direction == Direction::kVertical) {
      out.push_back(Rect{area.x, std::uint16_t(pos), area.width, std::uint16_t(len)});
    } else {
      out.push_back(Rect{std::uint16_t(pos), area.y, std::uint16_t(len), area.height});
    }
    pos += len;
  }
  return out;
}

Rect centered(Rect area, std::uint16_t w, std::uint16_t h) {
  // Clamping first keeps the margin subtractions from going negative.
  w = std::min(w, area.width);
  h = std::min(h, area.height);
  return Rect{std::uint16_t(area.x + (area.width - w) / 2), std::uint16_t(area.y + (area.height - h) / 2), w, h};
}

}  // namespace zo::tui
