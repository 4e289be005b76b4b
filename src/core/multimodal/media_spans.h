// The overlap test of soft-token spans shared by the media payload checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace zo::core {

// A run of soft tokens: its first prompt position and its length.
struct MediaSpan {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Sorts the spans by start, then length, and returns the starts of the first neighbours that
// overlap (the earlier span's end passes the later start); touching spans do not overlap.
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_overlapping_spans(std::span<MediaSpan> spans);

// "placeholder span starting at {earlier} overlaps the span starting at {later}".
std::string overlap_message(std::pair<std::uint64_t, std::uint64_t> starts);

}  // namespace zo::core
