/*
 * Finds overlapping token runs by sorting the caller's array in place and comparing neighbours,
 * then words the result for an error text. Comparing neighbours is enough: a span that reaches
 * past any later start also reaches past the next one.
 */
#include "core/multimodal/media_spans.h"

#include <algorithm>

#include "base/saturating.h"

namespace zo::core {

std::optional<std::pair<std::uint64_t, std::uint64_t>> first_overlapping_spans(std::span<MediaSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const MediaSpan& x, const MediaSpan& y) {
    return x.start != y.start ? x.start < y.start : x.length < y.length;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    const MediaSpan& prev = spans[i - 1];
    // The saturating sum keeps a huge length from wrapping to a small end that would hide an
    // overlap. A span 6+64 ends at 70, so a next start of 70 passes and 69 does not.
    if (base::sat_add(prev.start, prev.length) > spans[i].start) {
      return std::pair{prev.start, spans[i].start};
    }
  }
  return std::nullopt;
}

std::string overlap_message(std::pair<std::uint64_t, std::uint64_t> starts) {
  return "placeholder span starting at " + std::to_string(starts.first) + " overlaps the span starting at " +
         std::to_string(starts.second);
}

}  // namespace zo::core
