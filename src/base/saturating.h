// Saturating integer arithmetic for counters and sizes that must never wrap: a sum or product
// that does not fit gives the type's maximum instead.
#pragma once

#include <cstdint>
#include <limits>

namespace zo::base {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

inline std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

inline std::uint32_t sat_add32(std::uint32_t a, std::uint64_t b) { return saturate_u32(sat_add(a, b)); }

}  // namespace zo::base
