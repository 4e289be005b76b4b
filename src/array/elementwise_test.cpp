// Element-wise ops against double-precision references, over dtypes and memory layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "array/kernels/utils.h"
#include "array/ops.h"
#include "array/primitive.h"
#include "array/test_util.h"

namespace zo::array {
namespace {

using testing::random_array;
using testing::round_to;
using testing::tolerance;
using testing::values;

// Input layouts exercised by every case: dense, transposed view, strided slice, broadcast.
enum class Layout { Dense, Transposed, Strided, Broadcast, Empty };

Array make_input(Layout layout, Dtype dtype, std::mt19937& rng, double lo, double hi) {
  switch (layout) {
    case Layout::Dense: return random_array({3, 5, 7}, dtype, rng, lo, hi);
    case Layout::Transposed: return transpose(random_array({7, 5, 3}, dtype, rng, lo, hi), {2, 1, 0});
    case Layout::Strided:
      return slice(random_array({6, 10, 7}, dtype, rng, lo, hi), {0, 9, 0}, {6, -100, 7}, {2, -2, 1});
    case Layout::Broadcast: return broadcast_to(random_array({5, 1}, dtype, rng, lo, hi), {3, 5, 7});
    case Layout::Empty: return random_array({3, 0, 7}, dtype, rng, lo, hi);
  }
  return {};
}

const Layout kLayouts[] = {Layout::Dense, Layout::Transposed, Layout::Strided, Layout::Broadcast, Layout::Empty};

struct UnaryCase {
  const char* name;
  std::function<Array(const Array&)> op;
  std::function<double(double)> ref;
  double lo, hi;
};

TEST(Elementwise, UnaryOpsMatchReference) {
  const UnaryCase cases[] = {
      {"abs", [](const Array& a) { return abs(a); }, [](double x) { return std::abs(x); }, -3, 3},
      {"negative", [](const Array& a) { return negative(a); }, [](double x) { return -x; }, -3, 3},
      {"sqrt", [](const Array& a) { return sqrt(a); }, [](double x) { return std::sqrt(x); }, 0, 9},
      {"rsqrt", [](const Array& a) { return rsqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, 0.1, 9},
      {"floor", [](const Array& a) { return floor(a); }, [](double x) { return std::floor(x); }, -3, 3},
      {"exp", [](const Array& a) { return exp(a); }, [](double x) { return std::exp(x); }, -4, 4},
      {"log", [](const Array& a) { return log(a); }, [](double x) { return std::log(x); }, 0.1, 9},
      {"log1p", [](const Array& a) { return log1p(a); }, [](double x) { return std::log1p(x); }, -0.5, 9},
      {"tanh", [](const Array& a) { return tanh(a); }, [](double x) { return std::tanh(x); }, -3, 3},
      {"sigmoid", [](const Array& a) { return sigmoid(a); }, [](double x) { return 1 / (1 + std::exp(-x)); }, -6, 6},
      {"erf", [](const Array& a) { return erf(a); }, [](double x) { return std::erf(x); }, -3, 3},
      {"sin", [](const Array& a) { return sin(a); }, [](double x) { return std::sin(x); }, -3, 3},
      {"cos", [](const Array& a) { return cos(a); }, [](double x) { return std::cos(x); }, -3, 3},
  };
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    for (Dtype dt : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16, Dtype::Int32}) {
      if (dt == Dtype::Int32 && std::string(c.name) != "abs" && std::string(c.name) != "negative" &&
          std::string(c.name) != "floor" && std::string(c.name) != "exp")
        continue;
      for (Layout layout : kLayouts) {
        Array x = make_input(layout, dt, rng, c.lo, c.hi);
        Array y = c.op(x);
        Dtype want = (std::string(c.name) == "exp" && dt == Dtype::Int32) ? Dtype::Float32 : dt;
        ASSERT_EQ(y.dtype(), want) << c.name;
        ASSERT_EQ(y.shape(), x.shape());
        auto xs = values(x), ys = values(y);
        for (size_t i = 0; i < xs.size(); ++i) {
          double r = c.ref(xs[i]);
          EXPECT_NEAR(ys[i], r, 2 * tolerance(want, r))
              << c.name << " " << dtype_name(dt) << " layout " << static_cast<int>(layout) << " x=" << xs[i];
        }
      }
    }
  }
}

struct BinaryCase {
  const char* name;
  std::function<Array(const Array&, const Array&)> op;
  std::function<double(double, double)> ref;
  bool is_compare;
};

TEST(Elementwise, BinaryOpsBroadcastPromoteAndMatchReference) {
  const BinaryCase cases[] = {
      {"add", [](auto& a, auto& b) { return add(a, b); }, [](double x, double y) { return x + y; }, false},
      {"subtract", [](auto& a, auto& b) { return subtract(a, b); }, [](double x, double y) { return x - y; }, false},
      {"multiply", [](auto& a, auto& b) { return multiply(a, b); }, [](double x, double y) { return x * y; }, false},
      {"divide", [](auto& a, auto& b) { return divide(a, b); }, [](double x, double y) { return x / y; }, false},
      {"maximum", [](auto& a, auto& b) { return maximum(a, b); }, [](double x, double y) { return std::max(x, y); },
       false},
      {"minimum", [](auto& a, auto& b) { return minimum(a, b); }, [](double x, double y) { return std::min(x, y); },
       false},
      {"power", [](auto& a, auto& b) { return power(abs(a), b); },
       [](double x, double y) { return std::pow(std::abs(x), y); }, false},
      {"equal", [](auto& a, auto& b) { return equal(a, b); }, [](double x, double y) { return double(x == y); }, true},
      {"not_equal", [](auto& a, auto& b) { return not_equal(a, b); }, [](double x, double y) { return double(x != y); },
       true},
      {"less", [](auto& a, auto& b) { return less(a, b); }, [](double x, double y) { return double(x < y); }, true},
      {"less_equal", [](auto& a, auto& b) { return less_equal(a, b); },
       [](double x, double y) { return double(x <= y); }, true},
      {"greater", [](auto& a, auto& b) { return greater(a, b); }, [](double x, double y) { return double(x > y); },
       true},
      {"greater_equal", [](auto& a, auto& b) { return greater_equal(a, b); },
       [](double x, double y) { return double(x >= y); }, true},
      {"logical_and", [](auto& a, auto& b) { return logical_and(a, b); },
       [](double x, double y) { return double(x != 0 && y != 0); }, true},
      {"logical_or", [](auto& a, auto& b) { return logical_or(a, b); },
       [](double x, double y) { return double(x != 0 || y != 0); }, true},
  };
  struct Types {
    Dtype a, b;
  };
  const Types types[] = {{Dtype::Float32, Dtype::Float32},  {Dtype::Bfloat16, Dtype::Bfloat16},
                         {Dtype::Float16, Dtype::Bfloat16}, {Dtype::Int32, Dtype::Bfloat16},
                         {Dtype::Uint32, Dtype::Int32},     {Dtype::Float16, Dtype::Float16},
                         {Dtype::Int32, Dtype::Int32}};
  struct Shapes {
    Shape a, b;
  };
  const Shapes shapes[] = {{{4, 5}, {4, 5}}, {{4, 1}, {1, 5}}, {{5}, {3, 4, 5}}, {{}, {2, 3}}, {{0, 3}, {1, 3}}};
  std::mt19937 rng(2);
  for (const auto& c : cases) {
    for (const auto& t : types) {
      for (const auto& s : shapes) {
        bool pow_case = std::string(c.name) == "power";
        double lo = pow_case ? 0 : -5, hi = pow_case ? 3 : 5;
        Array a = random_array(s.a, t.a, rng, -5, 5);
        Array b = random_array(s.b, t.b, rng, lo, hi);
        // Transposed copies of 2-d operands exercise strided reads.
        if (s.a.size() == 2 && s.a[0] == s.a[1]) a = transpose(a);
        Array y = c.op(a, b);
        Dtype promoted = promote_types(t.a, t.b);
        Dtype want = c.is_compare ? Dtype::Bool : std::string(c.name) == "divide" ? at_least_float(promoted) : promoted;
        ASSERT_EQ(y.dtype(), want) << c.name;
        Shape out_shape = broadcast_shapes(s.a, s.b);
        ASSERT_EQ(y.shape(), out_shape);
        auto av = values(broadcast_to(a, out_shape)), bv = values(broadcast_to(b, out_shape)), yv = values(y);
        for (size_t i = 0; i < yv.size(); ++i) {
          // The reference sees the inputs as the kernel does: converted to the compute type.
          double x = round_to(av[i], promoted), z = round_to(bv[i], promoted);
          if (std::string(c.name) == "divide" && z == 0) continue;
          if (pow_case && !is_floating(promoted)) continue;  // integer power checked separately
          double r = c.ref(x, z);
          if (!c.is_compare) r = round_to(r, want);
          if (is_integer(want) && !pow_case) {
            EXPECT_EQ(yv[i], r) << c.name;
          } else {
            EXPECT_NEAR(yv[i], r, tolerance(want, r))
                << c.name << " " << dtype_name(t.a) << "," << dtype_name(t.b) << " x=" << x << " y=" << z;
          }
        }
      }
    }
  }
}

// Slices of the last axis (the gate and up halves of a packed product) run the dense SIMD loops
// row by row: the same bits as the ops on dense copies, whatever the row count. Layouts that
// are not rows of contiguous values keep the generic loops (exact for arithmetic; sigmoid's
// exp there may differ in the last place).
TEST(Elementwise, SlicedRowsGiveTheDenseResults) {
  struct Case {
    const char* name;
    Shape packed;       // the array the halves are sliced from
    Shape start, stop;  // the first half; the second starts where it stops on the last axis
    Shape step;         // slice steps (a step on an outer axis keeps rows uniformly spaced)
    bool strided_rows;  // what is_strided_rows says of the halves
  };
  const Case cases[] = {
      {"one row", {1, 14}, {0, 0}, {1, 7}, {1, 1}, true},
      {"odd rows and columns", {5, 66}, {0, 0}, {5, 33}, {1, 1}, true},
      {"every other row", {9, 38}, {0, 0}, {9, 19}, {2, 1}, true},
      {"three axes, rows collapse", {3, 4, 22}, {0, 0, 0}, {3, 4, 11}, {1, 1, 1}, true},
      {"three axes, middle axis sliced", {3, 6, 22}, {0, 1, 0}, {3, 5, 11}, {1, 1, 1}, false},
      {"column step", {4, 40}, {0, 0}, {4, 20}, {1, 2}, false},
  };
  std::mt19937 rng(11);
  for (Dtype dtype : {Dtype::Float32, Dtype::Bfloat16}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + dtype_name(dtype));
      Array packed = random_array(c.packed, dtype, rng, -6, 6);
      packed.eval();
      const int32_t half = c.packed.back() / 2;
      Shape up_start = c.start, up_stop = c.stop;
      up_start.back() += half;
      up_stop.back() += half;
      Array gate = slice(packed, c.start, c.stop, c.step);
      Array up = slice(packed, up_start, up_stop, c.step);
      gate.eval();
      up.eval();
      int64_t row_stride = 0;
      EXPECT_EQ(kernels::is_strided_rows(gate, row_stride), c.strided_rows);
      const Array gate_dense = contiguous(gate), up_dense = contiguous(up);
      EXPECT_EQ(testing::bytes(multiply(gate, up)), testing::bytes(multiply(gate_dense, up_dense)));
      EXPECT_EQ(testing::bytes(add(gate, up)), testing::bytes(add(gate_dense, up_dense)));
      EXPECT_EQ(testing::bytes(multiply(gate, up_dense)), testing::bytes(multiply(gate_dense, up_dense)));
      if (c.strided_rows) {
        EXPECT_EQ(testing::bytes(sigmoid(gate)), testing::bytes(sigmoid(gate_dense)));
      } else {
        // The generic loop's exp may differ from the SIMD one in the last place.
        const auto sv = values(sigmoid(gate)), dv = values(sigmoid(gate_dense));
        for (size_t i = 0; i < sv.size(); ++i) EXPECT_NEAR(sv[i], dv[i], 4 * tolerance(dtype, dv[i]));
      }
      // And against the reference, so a wrong row offset cannot hide behind equal outputs.
      const auto gv = values(gate), uv = values(up), yv = values(multiply(gate, up));
      for (size_t i = 0; i < yv.size(); ++i)
        EXPECT_NEAR(yv[i], round_to(gv[i] * uv[i], dtype), tolerance(dtype, yv[i]));
    }
  }
}

// Float32 values of `shape` in [-8, 8) with special values spread among them: NaN, both
// infinities, the largest floats (sums that overflow, results that round to infinity in
// bfloat16), signed zeros, subnormals and ties halfway between two bfloat16 values.
Array with_special_values(const Shape& shape, std::mt19937& rng) {
  const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(),
                            -3.3e38f,
                            -0.0f,
                            0.0f,
                            1e-40f,
                            1.00390625f,   // 1 + 2^-8: halfway, rounds down to even
                            1.01171875f};  // 1 + 3 * 2^-8: halfway, rounds up to even
  std::vector<float> v(element_count(shape));
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  for (float& x : v) x = dist(rng);
  std::uniform_int_distribution<size_t> pick(0, std::size(kSpecial) - 1);
  for (size_t i = 0; i < v.size(); i += 5) v[i] = kSpecial[pick(rng)];
  return Array::from_vector(v, shape);
}

// Float arithmetic on a float32 array and a bfloat16 one that a pending cast widens (the
// residual add of a product's float32 output), and a bfloat16 cast of its result, run without
// the casts' passes: the kernel widens the bfloat16 operand as it reads it and rounds its
// float32 results as it writes them. The bits are those of casting first and computing the
// casts on their own, for every op, either operand order, odd lengths and one split over the
// pool, a broadcast, transposed and stepped operand (the generic loop), rows of a slice, a
// reshape between the arithmetic and the cast back, and a cast or a result also used elsewhere.
TEST(Elementwise, MixedFloatArithmeticSkipsTheCastsWithTheirBits) {
  const Dtype f32 = Dtype::Float32, bf = Dtype::Bfloat16;
  struct Case {
    const char* name;
    Shape shape;                       // of the result
    std::function<Array(Array)> view;  // the bfloat16 operand's layout, from a dense array
    Shape source;                      // of that dense array
    bool f32_rows_of_slice;            // the float32 operand is the first half of each row of a wider array
  };
  const auto same = [](Array a) { return a; };
  const Case cases[] = {
      {"one short row", {1, 7}, same, {1, 7}, false},
      {"odd rows", {3, 1023}, same, {3, 1023}, false},
      {"decode rows", {8, 1, 1024}, same, {8, 1, 1024}, false},
      {"split over the pool", {64, 4099}, same, {64, 4099}, false},
      {"rows of a slice", {5, 333}, same, {5, 333}, true},
      {"broadcast row",
       {6, 37},
       [](Array a) {
         return broadcast_to(a, {6, 37});
       },
       {37},
       false},
      {"transposed",
       {9, 13},
       [](Array a) {
         return transpose(a, {1, 0});
       },
       {13, 9},
       false},
      {"stepped",
       {4, 21},
       [](Array a) {
         return slice(a, {0, 0}, {8, 42}, {2, 2});
       },
       {8, 42},
       false},
  };
  using Op = Array (*)(const Array&, const Array&);
  const std::pair<const char*, Op> ops[] = {
      {"Add", &add}, {"Subtract", &subtract}, {"Multiply", &multiply}, {"Divide", &divide}};
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    Array a = with_special_values(c.shape, rng);
    if (c.f32_rows_of_slice) {
      Shape wide = c.shape;
      wide.back() *= 2;
      a = slice(with_special_values(wide, rng), Shape(c.shape.size(), 0), c.shape);
    }
    Array r = c.view(astype(with_special_values(c.source, rng), bf));
    eval({a, r});
    for (const auto& [name, op] : ops) {
      for (const bool r_first : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " " + name + (r_first ? " (bf16 first)" : ""));
        auto apply = [&, op = op](const Array& x, const Array& y) { return r_first ? op(y, x) : op(x, y); };
        // Casts computed first: nothing pending to read through.
        Array r32 = astype(r, f32);
        r32.eval();
        Array sum = apply(a, r32);
        sum.eval();
        Array rounded = astype(sum, bf);
        rounded.eval();
        const auto want_sum = testing::bytes(sum), want_rounded = testing::bytes(rounded);

        // The pending cast is read through: the node takes the bfloat16 operand itself.
        Array got_sum = apply(a, astype(r, f32));
        ASSERT_TRUE(got_sum.has_primitive());
        EXPECT_STREQ(got_sum.primitive().name(), name);
        EXPECT_EQ(got_sum.dtype(), f32);
        EXPECT_EQ(got_sum.inputs()[r_first ? 0 : 1].dtype(), bf);
        EXPECT_EQ(testing::bytes(got_sum), want_sum);
        // A bfloat16 operand promoted by the op itself is read the same way.
        EXPECT_EQ(testing::bytes(apply(a, r)), want_sum);

        // The cast back is the arithmetic writing bfloat16, without or with a reshape between.
        Array got_rounded = astype(apply(a, astype(r, f32)), bf);
        ASSERT_TRUE(got_rounded.has_primitive());
        EXPECT_STREQ(got_rounded.primitive().name(), name);
        EXPECT_EQ(testing::bytes(got_rounded), want_rounded);
        const Shape flat = {int32_t(a.size())};
        EXPECT_EQ(testing::bytes(astype(reshape(apply(a, astype(r, f32)), flat), bf)),
                  testing::bytes(reshape(rounded, flat)));

        // The cast, or the float32 result, also needed elsewhere: each still computed.
        Array cast = astype(r, f32);
        Array pending_sum = apply(a, cast);
        Array cast_back = astype(pending_sum, bf);
        eval({cast, pending_sum, cast_back});
        EXPECT_EQ(testing::bytes(cast), testing::bytes(r32));
        EXPECT_EQ(testing::bytes(pending_sum), want_sum);
        EXPECT_EQ(testing::bytes(cast_back), want_rounded);
      }
    }
  }
}

TEST(Elementwise, IntegerPowerWrapsAndBoolOps) {
  Array a = Array::from_vector<int32_t>({2, -3, 5, 7}, {4});
  Array b = Array::from_vector<int32_t>({10, 3, 0, 2}, {4});
  EXPECT_EQ(values(power(a, b)), (std::vector<double>{1024, -27, 1, 49}));
  Array i = Array::from_vector<int32_t>({2147483647}, {1});
  EXPECT_EQ(values(add(i, Array::scalar<int32_t>(1))), (std::vector<double>{-2147483648.0}));
  Array t = Array::from_vector<bool>({true, false}, {2});
  EXPECT_EQ(values(logical_not(t)), (std::vector<double>{0, 1}));
  EXPECT_THROW(negative(t), std::invalid_argument);
}

// Signed integers of every width wrap around at their width, in element-wise ops and in
// conversions from other integers, at the edges of their range.
template <typename T>
void check_signed_wrap(Dtype dt) {
  using U = std::make_unsigned_t<T>;
  const auto wrap = [](uint64_t bits) { return static_cast<double>(static_cast<T>(static_cast<U>(bits))); };
  const std::vector<T> edge = {
      std::numeric_limits<T>::min(),        T(std::numeric_limits<T>::min() + 1), T(-2), T(-1), T(0), T(1), T(3),
      T(std::numeric_limits<T>::max() - 1), std::numeric_limits<T>::max()};
  const int n = static_cast<int>(edge.size());
  Array a = Array::from_vector<T>(edge, {n, 1});
  Array b = Array::from_vector<T>(edge, {1, n});
  ASSERT_EQ(a.dtype(), dt);
  struct Case {
    const char* name;
    Array y;
    std::function<double(T, T)> ref;
  };
  const auto u = [](T v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  const Case cases[] = {
      {"add", add(a, b), [&](T x, T z) { return wrap(u(x) + u(z)); }},
      {"subtract", subtract(a, b), [&](T x, T z) { return wrap(u(x) - u(z)); }},
      {"multiply", multiply(a, b), [&](T x, T z) { return wrap(u(x) * u(z)); }},
      {"equal", equal(a, b), [](T x, T z) { return double(x == z); }},
      {"not_equal", not_equal(a, b), [](T x, T z) { return double(x != z); }},
      {"logical_and", logical_and(a, b), [](T x, T z) { return double(x != 0 && z != 0); }},
      {"logical_or", logical_or(a, b), [](T x, T z) { return double(x != 0 || z != 0); }},
      {"less", less(a, b), [](T x, T z) { return double(x < z); }},
      {"negative", broadcast_to(negative(a), {n, n}), [&](T x, T) { return wrap(0 - u(x)); }},
      {"abs", broadcast_to(abs(a), {n, n}), [&](T x, T) { return wrap(x < 0 ? 0 - u(x) : u(x)); }},
  };
  for (const auto& c : cases) {
    auto yv = values(c.y);
    ASSERT_EQ(yv.size(), static_cast<size_t>(n * n)) << c.name;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; ++j)
        EXPECT_EQ(yv[i * n + j], c.ref(edge[i], edge[j]))
            << c.name << " " << dtype_name(dt) << " " << +edge[i] << ", " << +edge[j];
  }
  // Conversions into T from wider, narrower and unsigned integers and from bool.
  const std::vector<int64_t> wide = {INT64_MIN, -4294967297LL, -65537, -129,  -1,           0,        1, 127,
                                     128,       255,           256,    65535, 4294967295LL, INT64_MAX};
  Array w = Array::from_vector<int64_t>(wide, {static_cast<int>(wide.size())});
  const std::vector<Array> sources = {w, astype(w, Dtype::Uint8), astype(w, Dtype::Int16), astype(w, Dtype::Uint32),
                                      astype(w, Dtype::Bool)};
  for (const Array& src : sources) {
    auto sv = values(src), yv = values(astype(src, dt));
    // The int64 source converts exactly; the others go through their own (already checked) values.
    for (size_t i = 0; i < sv.size(); ++i) {
      uint64_t bits = src.dtype() == Dtype::Int64 ? static_cast<uint64_t>(wide[i])
                      : sv[i] < 0                 ? static_cast<uint64_t>(static_cast<int64_t>(sv[i]))
                                                  : static_cast<uint64_t>(sv[i]);
      EXPECT_EQ(yv[i], wrap(bits)) << dtype_name(src.dtype()) << " -> " << dtype_name(dt) << " " << sv[i];
    }
  }
}

TEST(Elementwise, SignedIntegersWrapAtTheirWidth) {
  check_signed_wrap<int8_t>(Dtype::Int8);
  check_signed_wrap<int16_t>(Dtype::Int16);
  check_signed_wrap<int32_t>(Dtype::Int32);
  check_signed_wrap<int64_t>(Dtype::Int64);
}

TEST(Elementwise, FloatsOutsideAnIntegersRangeSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> x = {-4.0f, -0.75f, 0.75f, 3.9f, 300.0f, -300.0f, 5e9f, -5e9f, 1e30f, -inf, inf, nan};
  struct Want {
    Dtype to;
    std::vector<double> y;
  };
  const Want wants[] = {
      {Dtype::Uint8, {0, 0, 0, 3, 255, 0, 255, 0, 255, 0, 255, 0}},
      {Dtype::Int8, {-4, 0, 0, 3, 127, -128, 127, -128, 127, -128, 127, 0}},
      {Dtype::Uint32, {0, 0, 0, 3, 300, 0, 4294967295.0, 0, 4294967295.0, 0, 4294967295.0, 0}},
      {Dtype::Int32, {-4, 0, 0, 3, 300, -300, 2147483647, -2147483648.0, 2147483647, -2147483648.0, 2147483647, 0}},
      {Dtype::Int64,
       {-4, 0, 0, 3, 300, -300, 5e9, -5e9, 9223372036854775807.0, -9223372036854775808.0, 9223372036854775807.0, 0}},
  };
  for (Dtype from : {Dtype::Float32, Dtype::Bfloat16}) {
    Array a = astype(Array::from_vector<float>(x, {static_cast<int>(x.size())}), from);
    for (const Want& w : wants) {
      auto yv = values(astype(a, w.to));
      ASSERT_EQ(yv.size(), w.y.size());
      // bf16 rounds 3.9 to 3.90625, 5e9 to 4999610368 and 300 stays exact.
      for (size_t i = 0; i < yv.size(); ++i) {
        double want = w.y[i];
        if (from == Dtype::Bfloat16 && w.to == Dtype::Int64 && std::abs(want) == 5e9)
          want = want > 0 ? 4999610368.0 : -4999610368.0;
        EXPECT_EQ(yv[i], want) << dtype_name(from) << " -> " << dtype_name(w.to) << " x=" << x[i];
      }
    }
  }
}

TEST(Elementwise, WhereClipOuter) {
  std::mt19937 rng(3);
  Array cond = greater(random_array({3, 4}, Dtype::Float32, rng), Array::scalar(0.0f));
  Array x = random_array({4}, Dtype::Bfloat16, rng);
  Array y = random_array({3, 1}, Dtype::Float32, rng);
  Array w = where(cond, x, y);
  EXPECT_EQ(w.dtype(), Dtype::Float32);
  auto cv = values(cond), xv = values(broadcast_to(x, {3, 4})), yv = values(broadcast_to(y, {3, 4})), wv = values(w);
  for (size_t i = 0; i < wv.size(); ++i) EXPECT_EQ(wv[i], cv[i] ? xv[i] : yv[i]);

  Array a = random_array({5, 6}, Dtype::Float32, rng, -3, 3);
  Array lo = Array::scalar(-1.0f);
  Array hi = random_array({6}, Dtype::Float32, rng, 0, 2);
  auto av = values(a), hv = values(broadcast_to(hi, {5, 6}));
  auto both = values(clip(a, lo, hi)), lower = values(clip(a, lo, std::nullopt)),
       upper = values(clip(a, std::nullopt, hi));
  for (size_t i = 0; i < av.size(); ++i) {
    EXPECT_EQ(both[i], std::min(std::max(av[i], -1.0), hv[i]));
    EXPECT_EQ(lower[i], std::max(av[i], -1.0));
    EXPECT_EQ(upper[i], std::min(av[i], hv[i]));
  }
  EXPECT_EQ(clip(a, std::nullopt, std::nullopt).id(), a.id());

  Array u = Array::from_vector<float>({1, 2, 3}, {3});
  Array v = Array::from_vector<float>({1, 10}, {2});
  Array o = outer(u, v);
  EXPECT_EQ(o.shape(), (Shape{3, 2}));
  EXPECT_EQ(values(o), (std::vector<double>{1, 10, 2, 20, 3, 30}));
}

TEST(Elementwise, ErrorsNameTheOperation) {
  Array a = zeros({2, 3}, Dtype::Float32);
  Array b = zeros({4}, Dtype::Float32);
  try {
    add(a, b);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[broadcast_shapes] Shapes (2,3) and (4) cannot be broadcast.");
  }
  Array c = Array::from_data(nullptr, {0}, Dtype::Complex64);
  try {
    exp(c);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[exp] Complex64 is not supported.");
  }
}

}  // namespace
}  // namespace zo::array
