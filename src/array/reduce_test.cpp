// Reductions, softmax and cumsum against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "array/ops.h"
#include "array/test_util.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using testing::random_array;
using testing::tolerance;
using testing::values;

// Reference reduction of a row-major value list over `axes` (keepdims shape).
std::vector<double> reduce_ref(const std::vector<double>& v, const Shape& shape, const std::vector<int>& axes,
                               const std::function<double(double, double)>& f, double init) {
  Shape out_shape = shape;
  for (int a : axes) out_shape[a] = 1;
  size_t n_out = element_count(out_shape);
  std::vector<double> out(n_out, init);
  std::vector<bool> first(n_out, true);
  for (size_t i = 0; i < v.size(); ++i) {
    int64_t rem = static_cast<int64_t>(i), o = 0, mul = 1;
    for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
      int64_t idx = rem % shape[d];
      rem /= shape[d];
      if (out_shape[d] == 1) idx = 0;
      o += idx * mul;
      mul *= out_shape[d];
    }
    out[o] = std::isnan(init) && first[o] ? v[i] : f(out[o], v[i]);
    first[o] = false;
  }
  return out;
}

TEST(Reduce, SumMeanMaxMinOverAxes) {
  std::mt19937 rng(21);
  struct Case {
    Shape shape;
    std::vector<int> axes;
  };
  const Case cases[] = {{{4, 5, 6}, {2}}, {{4, 5, 6}, {0}}, {{4, 5, 6}, {0, 2}}, {{4, 5, 6}, {0, 1, 2}},
                        {{7}, {0}},       {{3, 0, 2}, {1}}, {{33, 65}, {1}}};
  for (Dtype dt : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16, Dtype::Int32}) {
    for (const auto& c : cases) {
      for (bool transposed : {false, true}) {
        Array a = random_array(c.shape, dt, rng, -4, 4);
        if (transposed && c.shape == Shape{4, 5, 6}) a = transpose(random_array({6, 5, 4}, dt, rng, -4, 4), {2, 1, 0});
        auto av = values(a);
        auto sum_ref = reduce_ref(
            av, c.shape, c.axes, [](double x, double y) { return x + y; }, 0);
        Array s = sum(a, c.axes, true);
        EXPECT_EQ(s.dtype(), dt);
        auto sv = values(s);
        ASSERT_EQ(sv.size(), sum_ref.size());
        for (size_t i = 0; i < sv.size(); ++i)
          EXPECT_NEAR(sv[i], sum_ref[i], 4 * tolerance(dt, sum_ref[i]) + (dt == Dtype::Float32 ? 1e-4 : 0));
        double count = 1;
        for (int ax : c.axes) count *= c.shape[ax];
        Array m = mean(a, c.axes);
        EXPECT_EQ(m.dtype(), at_least_float(dt));
        auto mv = values(m);
        for (size_t i = 0; i < mv.size(); ++i) {
          double r = sum_ref[i] / count;
          if (count == 0) {
            EXPECT_TRUE(std::isnan(mv[i]));
            continue;
          }
          EXPECT_NEAR(mv[i], r, 4 * tolerance(m.dtype(), r) + 1e-5);
        }
        if (a.size() == 0) {
          EXPECT_THROW(max(a, c.axes), std::invalid_argument);
          continue;
        }
        auto mx_ref = reduce_ref(
            av, c.shape, c.axes, [](double x, double y) { return std::max(x, y); }, NAN);
        auto mn_ref = reduce_ref(
            av, c.shape, c.axes, [](double x, double y) { return std::min(x, y); }, NAN);
        EXPECT_EQ(values(max(a, c.axes)), mx_ref);
        EXPECT_EQ(values(min(a, c.axes, true)), mn_ref);
      }
    }
  }
  Array b = Array::from_vector<bool>({true, true, false}, {3});
  EXPECT_EQ(sum(b).dtype(), Dtype::Int32);
  EXPECT_EQ(sum(b).item<int32_t>(), 2);
  Array u8 = Array::from_vector<uint8_t>({200, 100}, {2});
  EXPECT_EQ(sum(u8).dtype(), Dtype::Uint32);
  EXPECT_EQ(sum(u8).item<uint32_t>(), 300u);
  EXPECT_EQ(sum(astype(u8, Dtype::Int8)).dtype(), Dtype::Int32);
  EXPECT_EQ(sum(random_array({2, 3}, Dtype::Float32, rng), 1).shape(), (Shape{2}));
}

TEST(Reduce, ArgmaxFirstMaximumWins) {
  Array a = Array::from_vector<float>({1, 5, 5, 2, 7, 7, 7, 0}, {2, 4});
  EXPECT_EQ(values(argmax(a, 1)), (std::vector<double>{1, 0}));
  EXPECT_EQ(argmax(a, 1).dtype(), Dtype::Uint32);
  EXPECT_EQ(values(argmax(a, 0)), (std::vector<double>{1, 1, 1, 0}));
  EXPECT_EQ(argmax(a).item<uint32_t>(), 4u);
  EXPECT_EQ(argmax(a).ndim(), 0);
  EXPECT_EQ(values(argmin(transpose(a), 0)), (std::vector<double>{0, 3}));
  EXPECT_EQ(argmax(a, -1, true).shape(), (Shape{2, 1}));
}

// Long float rows (a vocabulary of logits) are scanned in chunks in parallel: the indices must
// be those of one plain scan of each row, whatever the thread count: the first extreme (ties
// planted in other chunks and in the tail, a zero of either sign), the first NaN, all -inf.
TEST(Reduce, ArgmaxLongRowsMatchOnePlainScan) {
  const int64_t n = 151936, rows = 7;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-30.0f, 30.0f);
  std::vector<float> v(size_t(rows * n));
  for (float& x : v) x = dist(rng);
  auto at = [&](int64_t r, int64_t i) -> float& { return v[size_t(r * n + i)]; };
  const float inf = std::numeric_limits<float>::infinity();
  at(0, 90000) = 99.0f;  // ties in later chunks and in the last, partial chunk
  at(0, 120000) = 99.0f;
  at(0, n - 3) = 99.0f;
  at(1, n - 1) = 99.0f;  // the maximum in the tail only
  at(2, 5) = 99.0f;      // a tie inside one block of the first chunk
  at(2, 7) = 99.0f;
  at(3, 70000) = std::nanf("");  // a NaN after the maximum, another one later
  at(3, 1000) = 99.0f;
  at(3, 140000) = std::nanf("");
  for (int64_t i = 0; i < n; ++i) at(4, i) = -inf;
  for (int64_t i = 0; i < n; ++i) at(5, i) = -std::fabs(at(5, i)) - 1.0f;
  at(5, 40000) = -0.0f;  // zeros of both signs as the maximum: the first one wins
  at(5, 30000) = 0.0f;
  at(6, 0) = std::nanf("");
  // Index in row r from element `from` on.
  auto plain = [&](int64_t r, bool is_max, int64_t from = 0) {
    float best = at(r, from);
    uint32_t bi = 0;
    for (int64_t i = from + 1; i < n && !std::isnan(best); ++i) {
      const float x = at(r, i);
      if (std::isnan(x) || (is_max ? x > best : x < best)) {
        best = x;
        bi = uint32_t(i - from);
      }
    }
    return double(bi);
  };
  std::vector<double> want_max, want_min, want_offset;
  for (int64_t r = 0; r < rows; ++r) {
    want_max.push_back(plain(r, true));
    want_min.push_back(plain(r, false));
    want_offset.push_back(plain(r, true, 6));
  }
  EXPECT_EQ(want_max[0], 90000);
  EXPECT_EQ(want_max[3], 70000);
  EXPECT_EQ(want_max[5], 30000);
  const Array a = Array::from_vector<float>(v, {int32_t(rows), int32_t(n)});
  const int prev = set_num_threads(available_cpus());
  for (const int threads : {1, 3, available_cpus()}) {
    set_num_threads(threads);
    EXPECT_EQ(values(argmax(a, 1)), want_max) << threads << " threads";
    EXPECT_EQ(values(argmin(a, 1)), want_min) << threads << " threads";
    // Rows of a view (contiguous elements, rows further apart than their length, chunks
    // shifted off their alignment) give the indices of the same scan.
    EXPECT_EQ(values(argmax(slice(a, {0, 6}, {int32_t(rows), int32_t(n)}), 1)), want_offset) << threads;
  }
  set_num_threads(prev);
}

TEST(Reduce, SoftmaxAndPreciseSoftmax) {
  std::mt19937 rng(22);
  for (Dtype dt : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
    for (int axis : {-1, 0}) {
      for (bool precise : {false, true}) {
        Array a = random_array({6, 37}, dt, rng, -8, 8);
        Array s = softmax(a, axis, precise);
        EXPECT_EQ(s.dtype(), dt);
        auto av = values(a), sv = values(s);
        int ax = axis < 0 ? 1 : 0;
        int rows = ax == 1 ? 6 : 37, len = ax == 1 ? 37 : 6;
        for (int r = 0; r < rows; ++r) {
          auto idx = [&](int i) { return ax == 1 ? r * 37 + i : i * 37 + r; };
          double mx = -INFINITY, total = 0;
          for (int i = 0; i < len; ++i) mx = std::max(mx, av[idx(i)]);
          for (int i = 0; i < len; ++i) total += std::exp(av[idx(i)] - mx);
          for (int i = 0; i < len; ++i) {
            double ref = std::exp(av[idx(i)] - mx) / total;
            EXPECT_NEAR(sv[idx(i)], ref, 3 * tolerance(dt, ref) * std::max(ref, 1e-3) + 1e-6);
          }
        }
      }
    }
  }
  Array m = softmax(Array::from_vector<float>({1, 2, 3, 4}, {2, 2}), std::vector<int>{0, 1});
  auto mv = values(m);
  double total = std::exp(1) + std::exp(2) + std::exp(3) + std::exp(4);
  EXPECT_NEAR(mv[3], std::exp(4) / total, 1e-6);
}

TEST(Reduce, CumsumDirectionsAndTypes) {
  Array a = Array::from_vector<int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(values(cumsum(a, 1)), (std::vector<double>{1, 3, 6, 4, 9, 15}));
  EXPECT_EQ(values(cumsum(a, 0)), (std::vector<double>{1, 2, 3, 5, 7, 9}));
  EXPECT_EQ(values(cumsum(a, 1, true)), (std::vector<double>{6, 5, 3, 15, 11, 6}));
  EXPECT_EQ(values(cumsum(a, 1, false, false)), (std::vector<double>{0, 1, 3, 0, 4, 9}));
  EXPECT_EQ(values(cumsum(a, 1, true, false)), (std::vector<double>{5, 3, 0, 11, 6, 0}));
  EXPECT_EQ(values(cumsum(transpose(a), 1)), (std::vector<double>{1, 5, 2, 7, 3, 9}));
  EXPECT_EQ(cumsum(Array::from_vector<bool>({true, true}, {2}), 0).dtype(), Dtype::Int32);
  std::mt19937 rng(23);
  Array f = random_array({100}, Dtype::Bfloat16, rng);
  auto fv = values(f), cv = values(cumsum(f, 0));
  double acc = 0;
  for (size_t i = 0; i < fv.size(); ++i) {
    acc += fv[i];
    EXPECT_NEAR(cv[i], acc, tolerance(Dtype::Bfloat16, acc) + 1e-2);
  }
}

// NaN and infinities at the first, a middle and the last position of rows short enough for the
// scalar loops and long enough for the vector and parallel ones, in every float type: max and
// min give NaN, argmax and argmin the NaN's index, softmax (either form) a row of NaN, the
// element-wise maximum and minimum NaN in either operand order; a -inf is the minimum and
// softmax gives it weight 0.
TEST(Reduce, NonFiniteValuesPropagateAtEverySize) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (Dtype dt : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
    for (int n : {7, 64, 1000, 100000}) {
      for (int pos : {0, n / 2, n - 1}) {
        SCOPED_TRACE(std::string(dtype_name(dt)) + " n=" + std::to_string(n) + " at " + std::to_string(pos));
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = float((i * 37) % 101) - 50;
        std::vector<float> with_nan = v, with_inf = v;
        with_nan[size_t(pos)] = nan;
        with_inf[size_t(pos)] = -inf;
        const Array a = astype(Array::from_vector<float>(with_nan, {1, n}), dt);
        const Array zero = zeros({1, n}, dt);
        EXPECT_TRUE(std::isnan(values(max(a, 1))[0]));
        EXPECT_TRUE(std::isnan(values(min(a, 1))[0]));
        EXPECT_EQ(values(argmax(a, 1))[0], pos);
        EXPECT_EQ(values(argmin(a, 1))[0], pos);
        EXPECT_TRUE(std::isnan(values(sum(a, 1))[0]));
        for (bool precise : {false, true}) {
          const auto sm = values(softmax(a, 1, precise));
          EXPECT_TRUE(std::isnan(sm[0]) && std::isnan(sm[size_t(n - 1)])) << precise;
        }
        for (const Array& m : {maximum(a, zero), maximum(zero, a), minimum(a, zero), minimum(zero, a)}) {
          const auto mv = values(m);
          EXPECT_TRUE(std::isnan(mv[size_t(pos)]));
          EXPECT_FALSE(std::isnan(mv[size_t((pos + 1) % n)]));
        }
        const Array b = astype(Array::from_vector<float>(with_inf, {1, n}), dt);
        EXPECT_EQ(values(min(b, 1))[0], -inf);
        EXPECT_EQ(values(argmin(b, 1))[0], pos);
        EXPECT_EQ(values(softmax(b, 1))[size_t(pos)], 0.0);
      }
    }
  }
  // A row of -inf or with +inf has no finite softmax.
  for (const std::vector<float>& row : {std::vector<float>{-inf, -inf}, std::vector<float>{inf, 1}}) {
    for (double x : values(softmax(Array::from_vector<float>(row, {2}), 0))) EXPECT_TRUE(std::isnan(x));
  }
}

// Reductions over an axis of length 0: sums 0, products 1, means NaN; max, min and their
// indices have no value and fail with the operation's text.
TEST(Reduce, EmptyAxes) {
  const Array e = zeros({0, 3}, Dtype::Float32);
  EXPECT_EQ(values(sum(e, 0)), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(values(prod(e, {0})), (std::vector<double>{1, 1, 1}));
  for (double x : values(mean(e, 0))) EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(sum(e, 1).shape(), (Shape{0}));
  EXPECT_EQ(testing::error_of([&] { values(max(e, 0)); }), "[max] Cannot max reduce zero size array.");
  EXPECT_EQ(testing::error_of([&] { values(argmax(e, 0)); }), "[argmax] Cannot argmax reduce zero size array.");
  EXPECT_EQ(sum(Array::from_vector<int32_t>({INT32_MAX, 1}, {2}), 0).item<int32_t>(), INT32_MIN);  // wraps
}

}  // namespace
}  // namespace zo::array
