// Slice updates, joins, splits, padding, repeats, gathers and scatters.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "array/ops.h"
#include "array/test_util.h"

namespace zo::array {
namespace {

using testing::random_array;
using testing::values;

std::vector<double> iota(int n, double start = 0) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = start + i;
  return v;
}

TEST(Indexing, SliceUpdateStaticAndDynamic) {
  Array a = reshape(arange(0, 12, 1, Dtype::Float32), {3, 4});
  Array u = Array::from_vector<float>({-1, -2}, {2, 1});
  EXPECT_EQ(values(slice_update(a, u, {1, 1}, {3, 2})), (std::vector<double>{0, 1, 2, 3, 4, -1, 6, 7, 8, -2, 10, 11}));
  // Strided rectangle and a broadcast scalar update.
  EXPECT_EQ(values(slice_update(a, Array::scalar(9.0f), {0, 0}, {3, 4}, {2, 3})),
            (std::vector<double>{9, 1, 2, 9, 4, 5, 6, 7, 9, 9, 10, 9}));
  // The source is unchanged when it has other users.
  EXPECT_EQ(values(a), iota(12));
  // Dynamic start along axis 2 of a [1, 2, 5, 2] cache; out-of-range starts are clamped.
  Array cache = zeros({1, 2, 5, 2}, Dtype::Bfloat16);
  Array upd = ones({1, 2, 2, 2}, Dtype::Float32);
  auto check = [&](int32_t start, int32_t expect_at) {
    Array r = slice_update(cache, upd, Array::from_vector<int32_t>({start}, {1}), {2});
    auto rv = values(r);
    for (int h = 0; h < 2; ++h)
      for (int s = 0; s < 5; ++s)
        for (int d = 0; d < 2; ++d)
          EXPECT_EQ(rv[(h * 5 + s) * 2 + d], (s >= expect_at && s < expect_at + 2) ? 1.0 : 0.0) << start;
  };
  check(0, 0);
  check(3, 3);
  check(4, 3);
  check(100, 3);
  check(-1, 3);
  EXPECT_THROW(slice_update(a, u, Shape{0}, Shape{1}), std::invalid_argument);
}

TEST(Indexing, ConcatenateStackSplit) {
  Array a = reshape(arange(0, 6, 1, Dtype::Int32), {2, 3});
  Array b = reshape(arange(6, 10, 1, Dtype::Float32), {2, 2});
  Array c = concatenate({a, b}, -1);
  EXPECT_EQ(c.dtype(), Dtype::Float32);
  EXPECT_EQ(values(c), (std::vector<double>{0, 1, 2, 6, 7, 3, 4, 5, 8, 9}));
  EXPECT_EQ(values(concatenate({transpose(a), reshape(arange(0, 3, 1, Dtype::Int32), {3, 1})}, 1)),
            (std::vector<double>{0, 3, 0, 1, 4, 1, 2, 5, 2}));
  EXPECT_EQ(values(concatenate({a, b})), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_THROW(concatenate({a, b}, 0), std::invalid_argument);
  Array s = stack({a, a}, 1);
  EXPECT_EQ(s.shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(values(s), (std::vector<double>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  auto parts = split(reshape(arange(0, 12, 1, Dtype::Int32), {2, 6}), 3, 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(values(parts[1]), (std::vector<double>{2, 3, 8, 9}));
  auto at = split(arange(0, 10, 1, Dtype::Int32), Shape{3, 7}, 0);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(values(at[2]), (std::vector<double>{7, 8, 9}));
  EXPECT_THROW(split(a, 2, 1), std::invalid_argument);
}

TEST(Indexing, PadAndRepeat) {
  Array a = reshape(arange(1, 5, 1, Dtype::Bfloat16), {2, 2});
  Array p = pad(a, {0, 1}, {1, 0}, {0, 2}, Array::scalar(-1.0f));
  EXPECT_EQ(p.shape(), (Shape{3, 4}));
  EXPECT_EQ(values(p), (std::vector<double>{-1, -1, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1}));
  EXPECT_THROW(pad(a, {0}, {1}, {1}, Array::scalar(0.0f), "edge"), std::invalid_argument);
  EXPECT_EQ(values(repeat(a, 2, 1)), (std::vector<double>{1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(values(repeat(a, 2, 0)), (std::vector<double>{1, 2, 1, 2, 3, 4, 3, 4}));
  EXPECT_EQ(values(repeat(a, 2)), (std::vector<double>{1, 1, 2, 2, 3, 3, 4, 4}));
}

TEST(Indexing, TakeGathersAndClampsOutOfRange) {
  std::mt19937 rng(31);
  Array a = random_array({4, 5, 3}, Dtype::Float32, rng);
  auto av = values(a);
  Array idx = Array::from_vector<int32_t>({4, 0, -1, 2, 9, -7}, {2, 3});
  Array t = take(a, idx, 1);
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3, 3}));
  auto tv = values(t);
  const int norm[] = {4, 0, 4, 2, 4, 0};  // -1 -> 4; 9 and -7 clamp into range
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(tv[(i * 6 + j) * 3 + k], av[(i * 5 + norm[j]) * 3 + k]);
  Array u = Array::from_vector<uint32_t>({59, 0, 1000}, {3});
  EXPECT_EQ(values(take(a, u)), (std::vector<double>{av[59], av[0], av[59]}));
  Array tt = take(transpose(a), Array::from_vector<int32_t>({1}, {1}), 0);
  EXPECT_EQ(tt.shape(), (Shape{1, 5, 4}));
  EXPECT_EQ(values(tt)[0], av[1]);
  EXPECT_THROW(take(a, Array::scalar(1.5f), 0), std::invalid_argument);
  EXPECT_EQ(take(zeros({0, 2}, Dtype::Float32), Array::from_data(nullptr, {0}, Dtype::Int32), 0).shape(),
            (Shape{0, 2}));
}

TEST(Indexing, TakeAndPutAlongAxis) {
  Array a = Array::from_vector<float>({10, 30, 20, 60, 50, 40}, {2, 3});
  Array idx = Array::from_vector<uint32_t>({1, 2, 0, 0}, {2, 2});
  EXPECT_EQ(values(take_along_axis(a, idx, 1)), (std::vector<double>{30, 20, 60, 60}));
  // Indices broadcast over the other axes.
  Array col = Array::from_vector<int32_t>({2}, {1, 1});
  EXPECT_EQ(values(take_along_axis(a, col, 1)), (std::vector<double>{20, 40}));
  Array put = put_along_axis(a, idx, Array::scalar(0.0f), 1);
  EXPECT_EQ(values(put), (std::vector<double>{10, 0, 0, 0, 50, 40}));
  Array vals = Array::from_vector<float>({1, 2}, {2, 1});
  EXPECT_EQ(values(put_along_axis(a, Array::from_vector<int32_t>({0, -1}, {2, 1}), vals, 1)),
            (std::vector<double>{1, 30, 20, 60, 50, 2}));
  EXPECT_EQ(values(a), (std::vector<double>{10, 30, 20, 60, 50, 40}));
}

// An index shared by a whole innermost row (as a cache takes new rows at given slots) is
// written row by row; the result must be bit for bit that of the element loop, which the
// same indices spelled out for every element take (repeated indices: the last row wins;
// negative ones count from the end, out-of-range ones are clamped).
TEST(Indexing, PutAlongAxisWholeRowsEqualTheElementLoop) {
  struct Case {
    const char* name;
    Shape a;
    int axis;
    Shape idx;  // last axis 1: one index per row
    std::vector<int64_t> at;
    Dtype dtype;
    bool transposed_values;  // values not contiguous along the last axis: element loop both ways
  };
  const Case cases[] = {
      {"rows of a flat cache", {24, 16}, 0, {5, 1}, {3, 0, 23, 7, 12}, Dtype::Bfloat16, false},
      {"repeated index, last wins", {6, 8}, 0, {4, 1}, {2, 5, 2, 1}, Dtype::Float32, false},
      {"negative and clamped", {6, 8}, 0, {3, 1}, {-1, 9, -7}, Dtype::Float16, false},
      {"slots of a 4-d store", {2, 3, 5, 8}, 2, {2, 3, 1, 1}, {0, 4, 2, 1, 3, 3}, Dtype::Bfloat16, false},
      {"odd row length", {7, 3}, 0, {3, 1}, {6, 0, 2}, Dtype::Int32, false},
      {"strided values", {6, 8}, 0, {8, 1}, {5, 4, 3, 2, 1, 0, 1, 2}, Dtype::Float32, true},
  };
  std::mt19937 rng(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array a = random_array(c.a, c.dtype, rng, -50, 50);
    Shape vshape = c.a;
    vshape[size_t(c.axis)] = c.idx[size_t(c.axis)];
    Array vals = random_array(vshape, c.dtype, rng, -50, 50);
    if (c.transposed_values) {
      // The same values laid out column-major: read through a transpose of the transpose.
      vals = transpose(contiguous(transpose(vals)));
    }
    const Array idx = Array::from_vector<int64_t>(c.at, c.idx);
    // Indices spelled out for every element: the element loop.
    const Array every = contiguous(broadcast_to(idx, vshape));
    const std::vector<uint8_t> rows = testing::bytes(put_along_axis(a, idx, vals, c.axis));
    EXPECT_EQ(rows, testing::bytes(put_along_axis(a, every, vals, c.axis)));
    // And against plain loops over the elements.
    std::vector<double> want = values(a);
    const std::vector<double> v = values(vals);
    const Shape& s = c.a;
    const int64_t n_axis = s[size_t(c.axis)];
    int64_t inner = 1;
    for (size_t d = size_t(c.axis) + 1; d < s.size(); ++d) inner *= s[d];
    int64_t outer = 1;
    for (int d = 0; d < c.axis; ++d) outer *= s[size_t(d)];
    const int64_t k = vshape[size_t(c.axis)];
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t j = 0; j < k; ++j) {
        int64_t slot = c.at[size_t(o * k + j)];
        if (slot < 0) slot += n_axis;
        slot = std::clamp<int64_t>(slot, 0, n_axis - 1);
        for (int64_t i = 0; i < inner; ++i)
          want[size_t((o * n_axis + slot) * inner + i)] = v[size_t((o * k + j) * inner + i)];
      }
    }
    EXPECT_EQ(values(put_along_axis(a, idx, vals, c.axis)), want);
  }
}

}  // namespace
}  // namespace zo::array
