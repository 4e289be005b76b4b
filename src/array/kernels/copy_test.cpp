// Strided copies between layouts, against a plain element-by-element copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "array/kernels/utils.h"
#include "array/thread_pool.h"

namespace zo::array::kernels {
namespace {

// One copy case: both stride lists have an entry for each axis of shape, and name identifies the
// case in a failure message.
struct Layout {
  const char* name;
  Shape shape;
  Strides src, dst;  // in elements
};

// Number of elements a buffer needs to hold the layout: the highest offset plus one. Shape {7, 3}
// with strides {5, 1} gives 6 * 5 + 2 * 1 + 1 = 33. This relies on strides that are not negative
// and sizes of at least 1; no axes gives 1.
int64_t span_of(const Shape& shape, const Strides& strides) {
  int64_t last = 0;
  for (size_t d = 0; d < shape.size(); ++d) last += (shape[d] - 1) * strides[d];
  return last + 1;
}

template <typename U>
void check(const Layout& l) {
  const int64_t src_n = span_of(l.shape, l.src), dst_n = span_of(l.shape, l.dst);
  std::vector<U> src(static_cast<size_t>(src_n));
  // The multiplier is odd, so 16-bit values repeat only after 65536 elements and 8-bit ones after
  // 256, which makes a wrong offset likely to show.
  for (int64_t i = 0; i < src_n; ++i) src[size_t(i)] = U(i * 2654435761u + 1);
  // Destination gaps must keep their old contents.
  std::vector<U> got(static_cast<size_t>(dst_n), U(0x5a));
  std::vector<U> want = got;
  int64_t n = 1;
  for (int32_t d : l.shape) n *= d;
  // Splits i into indices from the last axis outwards. For shape {7, 3}, i = 5 is row 1, column 2:
  // with strides {5, 1} and {3, 1}, element 7 goes to 5.
  for (int64_t i = 0; i < n; ++i) {
    int64_t rem = i, so = 0, dof = 0;
    for (int d = int(l.shape.size()) - 1; d >= 0; --d) {
      so += (rem % l.shape[d]) * l.src[d];
      dof += (rem % l.shape[d]) * l.dst[d];
      rem /= l.shape[d];
    }
    want[size_t(dof)] = src[size_t(so)];
  }
  copy_strided(reinterpret_cast<const char*>(src.data()), l.src, reinterpret_cast<char*>(got.data()), l.dst, l.shape,
               sizeof(U));
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(U))) << l.name << " itemsize " << sizeof(U);
}

TEST(CopyStrided, MatchesElementwiseCopy) {
  const Layout layouts[] = {
      {"dense", {3, 5, 16}, {80, 16, 1}, {80, 16, 1}},
      {"one element", {1, 1}, {7, 3}, {1, 1}},
      {"no axes", {}, {}, {}},
      {"transposed", {16, 12}, {1, 16}, {12, 1}},
      {"rows with gaps in the source", {6, 4, 20}, {200, 40, 1}, {80, 20, 1}},
      {"rows into a larger buffer", {2, 3, 9, 16}, {432, 144, 16, 1}, {1024, 256, 16, 1}},
      {"short rows", {7, 3}, {5, 1}, {3, 1}},
      {"value broadcast along rows", {4, 9, 24}, {9, 1, 0}, {216, 24, 1}},
      {"one broadcast value", {5, 33}, {0, 0}, {33, 1}},
      {"broadcast outer axis", {3, 40}, {0, 1}, {40, 1}},
      {"large enough to split over threads", {64, 3, 520}, {520, 64 * 520, 1}, {3 * 520, 520, 1}},
      {"large broadcast fill", {300, 600}, {0, 0}, {600, 1}},
  };
  // The previous thread count is put back after the loop, so the setting does not carry over into
  // other tests.
  const int saved = set_num_threads(4);
  for (const Layout& l : layouts) {
    check<uint16_t>(l);
    check<uint32_t>(l);
    check<uint8_t>(l);
  }
  set_num_threads(saved);
}

}  // namespace
}  // namespace zo::array::kernels
