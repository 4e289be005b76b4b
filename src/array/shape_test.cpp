// Shape ops and views against index arithmetic on random inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "array/linalg.h"
#include "array/ops.h"
#include "array/primitives.h"
#include "array/sorting.h"
#include "array/test_util.h"

namespace zo::array {
namespace {

using testing::random_array;
using testing::values;

// Reference: element at multi-index `idx` of a row-major value list with `shape`.
double at(const std::vector<double>& v, const Shape& shape, const std::vector<int64_t>& idx) {
  int64_t off = 0;
  for (size_t d = 0; d < shape.size(); ++d) off = off * shape[d] + idx[d];
  return v[off];
}

std::vector<int64_t> unravel(int64_t i, const Shape& shape) {
  std::vector<int64_t> idx(shape.size());
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    idx[d] = i % shape[d];
    i /= shape[d];
  }
  return idx;
}

TEST(Shape, TransposeSliceBroadcastMatchIndexArithmetic) {
  std::mt19937 rng(11);
  for (Dtype dt : {Dtype::Float32, Dtype::Bfloat16, Dtype::Int32, Dtype::Uint8}) {
    Array a = random_array({4, 5, 6}, dt, rng, 0, 100);
    auto av = values(a);
    Array t = transpose(a, {2, 0, 1});
    auto tv = values(t);
    for (int64_t i = 0; i < 120; ++i) {
      auto ix = unravel(i, {6, 4, 5});
      EXPECT_EQ(tv[i], at(av, {4, 5, 6}, {ix[1], ix[2], ix[0]}));
    }
    // Slices with steps, negative steps, clipped stops.
    struct SliceCase {
      Shape start, stop, step;
    };
    const SliceCase cases[] = {{{1, 0, 2}, {3, 5, 6}, {1, 2, 3}},
                               {{3, 4, 5}, {-100, -100, 0}, {-1, -2, -2}},
                               {{0, 0, 0}, {100, 100, 100}, {3, 3, 3}},
                               {{2, 2, 2}, {2, 5, 6}, {1, 1, 1}}};
    for (const auto& c : cases) {
      Array s = slice(a, c.start, c.stop, c.step);
      auto sv = values(s);
      for (size_t i = 0; i < sv.size(); ++i) {
        auto ix = unravel(static_cast<int64_t>(i), s.shape());
        std::vector<int64_t> src(3);
        for (int d = 0; d < 3; ++d) {
          int64_t st = c.start[d] < 0 ? c.start[d] + a.shape()[d] : c.start[d];
          st = c.step[d] > 0 ? std::min<int64_t>(st, a.shape()[d]) : std::min<int64_t>(st, a.shape()[d] - 1);
          src[d] = st + ix[d] * c.step[d];
        }
        EXPECT_EQ(sv[i], at(av, {4, 5, 6}, src));
      }
    }
    Array b = broadcast_to(slice(a, {0, 0, 0}, {4, 1, 6}), {2, 4, 3, 6});
    auto bv = values(b);
    for (int64_t i = 0; i < static_cast<int64_t>(bv.size()); ++i) {
      auto ix = unravel(i, {2, 4, 3, 6});
      EXPECT_EQ(bv[i], at(av, {4, 5, 6}, {ix[1], 0, ix[3]}));
    }
  }
}

TEST(Shape, ReshapeFamily) {
  std::mt19937 rng(12);
  Array a = random_array({2, 3, 4}, Dtype::Float32, rng);
  auto av = values(a);
  EXPECT_EQ(reshape(a, {4, -1}).shape(), (Shape{4, 6}));
  EXPECT_EQ(values(reshape(a, {4, -1})), av);
  // A computed dense array is reshaped at once (no graph node), sharing its buffer; a pending
  // one gets a node.
  a.eval();
  Array now = reshape(a, {6, 4});
  EXPECT_TRUE(now.is_evaluated());
  EXPECT_EQ(now.buffer(), a.buffer());
  EXPECT_EQ(now.strides(), (Strides{4, 1}));
  EXPECT_EQ(values(now), av);
  EXPECT_FALSE(reshape(negative(a), {6, 4}).is_evaluated());
  EXPECT_EQ(flatten(a, 1, 2).shape(), (Shape{2, 12}));
  EXPECT_EQ(flatten(a).shape(), (Shape{24}));
  EXPECT_EQ(expand_dims(a, {0, -1}).shape(), (Shape{1, 2, 3, 4, 1}));
  EXPECT_EQ(expand_dims(a, 1).shape(), (Shape{2, 1, 3, 4}));
  EXPECT_EQ(squeeze(expand_dims(a, {0, 2})).shape(), (Shape{2, 3, 4}));
  // Reshapes of strided views that keep the strides valid stay views.
  Array t = transpose(a, {1, 0, 2});  // [3, 2, 4]
  Array r = reshape(t, {3, 2, 2, 2});
  r.eval();
  EXPECT_EQ(r.buffer(), a.buffer());
  auto tv = values(t);
  EXPECT_EQ(values(r), tv);
  Array e = expand_dims(t, 1);
  e.eval();
  EXPECT_EQ(e.buffer(), a.buffer());
  EXPECT_EQ(values(e), tv);
  Array z = reshape(zeros({0, 3}, Dtype::Float32), {3, 0});
  EXPECT_EQ(values(z).size(), 0u);
}

TEST(Shape, AsStridedViewAndContiguous) {
  Array a = arange(0, 24, 1, Dtype::Int32);
  Array w = as_strided(a, {3, 4}, {5, 1}, 2);  // overlapping windows
  EXPECT_EQ(values(w), (std::vector<double>{2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 14, 15}));
  Array bad = as_strided(a, {3, 4}, {8, 1}, 10);
  EXPECT_THROW(bad.eval(), std::invalid_argument);
  // Row-major strides over the whole input (a length-1 axis with any stride) are a reshape:
  // same values, and a computed input's buffer is shared at once.
  a.eval();
  Array heads = as_strided(a, {2, 3, 1, 4}, {12, 4, 12, 1}, 0);
  EXPECT_TRUE(heads.is_evaluated());
  EXPECT_EQ(heads.buffer(), a.buffer());
  EXPECT_EQ(values(heads), values(a));
  Array stepped = as_strided(a, {2, 12}, {1, 2}, 0);  // same size, other order: a real view
  EXPECT_FALSE(stepped.is_evaluated());

  // view: bytes reinterpreted, last axis rescaled.
  Array f = Array::from_vector<float>({1.0f, -2.0f}, {2});
  Array u = view(f, Dtype::Uint32);
  EXPECT_EQ(values(u), (std::vector<double>{0x3f800000, 0xc0000000}));
  Array h = view(f, Dtype::Uint16);
  EXPECT_EQ(h.shape(), (Shape{4}));
  Array bytes = Array::from_vector<uint8_t>({1, 0, 0, 0, 2, 1, 0, 0}, {2, 4});
  EXPECT_EQ(values(view(transpose(transpose(bytes)), Dtype::Uint32)), (std::vector<double>{1, 258}));
  EXPECT_THROW(view(Array::from_vector<uint8_t>({1, 2, 3}, {3}), Dtype::Uint32), std::invalid_argument);

  Array t = transpose(reshape(arange(0, 6, 1, Dtype::Float32), {2, 3}));
  Array c = contiguous(t);
  c.eval();
  EXPECT_TRUE(c.flags().row_contiguous);
  EXPECT_EQ(values(c), (std::vector<double>{0, 3, 1, 4, 2, 5}));
  Array cc = contiguous(c);
  EXPECT_EQ(cc.id(), c.id());                  // a computed contiguous array is used as it is
  EXPECT_FALSE(contiguous(t).is_evaluated());  // a strided one is copied when evaluated
  Array lazy = contiguous(negative(c));
  lazy.eval();
  EXPECT_EQ(values(contiguous(lazy)), (std::vector<double>{0, -3, -1, -4, -2, -5}));
  Array col = contiguous(t, true);
  col.eval();
  EXPECT_EQ(col.buffer(), t.buffer());

  // A pending row-major copy serves later asks as it is; a pending copy that may stay
  // column-major does not serve a row-major ask.
  Array pending = contiguous(t);
  EXPECT_EQ(contiguous(pending).id(), pending.id());
  EXPECT_EQ(contiguous(pending, true).id(), pending.id());
  Array pending_col = contiguous(t, true);
  EXPECT_EQ(contiguous(pending_col, true).id(), pending_col.id());
  Array row = contiguous(pending_col);
  EXPECT_NE(row.id(), pending_col.id());
  row.eval();
  EXPECT_TRUE(row.flags().row_contiguous);
  EXPECT_EQ(values(row), (std::vector<double>{0, 3, 1, 4, 2, 5}));

  // Element-wise results and reshapes of them (or of a pending row-major copy) are row-major
  // when computed: no copy node. A reshape of a strided view, of a column-major ask or of a
  // slice still gets one, and every value reads the same either way.
  const Array sum = add(t, t);
  Array flat = reshape(reshape(sum, {6}), {3, 2});
  Array row1 = slice(sum, {1, 0}, {2, 2});                 // one row: a dense span
  Array rows = reshape(slice(flat, {1, 0}, {3, 2}), {4});  // whole rows
  for (const Array& dense : {sum, negative(t), flat, reshape(pending, {6}), row1, rows})
    EXPECT_EQ(contiguous(dense).id(), dense.id());
  for (Array& view : {std::ref(row1), std::ref(rows)}) {
    view.eval();
    EXPECT_TRUE(view.flags().row_contiguous);
    EXPECT_EQ(view.data_size(), view.size());
  }
  EXPECT_EQ(values(row1), (std::vector<double>{2, 8}));
  EXPECT_EQ(values(rows), (std::vector<double>{2, 8, 4, 10}));
  for (const Array& strided : {reshape(t, {6}), reshape(pending_col, {6}), reshape(slice(sum, {0, 0}, {3, 1}), {3}),
                               slice(reshape(sum, {6}), {0}, {6}, {2})}) {
    const Array copy = contiguous(strided);
    EXPECT_NE(copy.id(), strided.id());
    EXPECT_EQ(values(copy), values(strided));
  }
  flat.eval();
  EXPECT_TRUE(flat.flags().row_contiguous);
  EXPECT_EQ(values(flat), (std::vector<double>{0, 6, 2, 8, 4, 10}));
}

// Nodes of one parameterless kind share their primitive, and a contiguous copy's primitive is
// the one of its ask (row-major only, or column-major allowed): each node still computes what
// its own inputs and shape give.
TEST(Shape, SharedPrimitivesKeepEachNodesOwnResult) {
  std::mt19937 rng(11);
  const Array a = random_array({2, 3}, Dtype::Float32, rng);
  struct Case {
    bool allow_col_major;
    bool row_contiguous;  // of the evaluated result
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.allow_col_major);
    // [3, 2], dense in column-major order once computed.
    Array out = contiguous(transpose(add(a, a), {1, 0}), c.allow_col_major);
    ASSERT_TRUE(out.has_primitive());
    const auto* p = dynamic_cast<const Contiguous*>(&out.primitive());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->allow_col_major(), c.allow_col_major);
    out.eval();
    EXPECT_EQ(out.flags().row_contiguous, c.row_contiguous);
    EXPECT_EQ(values(out), values(contiguous(transpose(add(a, a), {1, 0}))));
  }
  const Array x = add(a, a);
  const Array r1 = reshape(x, {3, 2}), r2 = reshape(x, {6});
  const Array c1 = astype(x, Dtype::Float16), c2 = astype(x, Dtype::Int32);
  EXPECT_EQ(r1.node()->primitive, r2.node()->primitive);
  EXPECT_EQ(c1.node()->primitive, c2.node()->primitive);
  eval({r1, r2, c1, c2});
  EXPECT_EQ(r1.shape(), (Shape{3, 2}));
  EXPECT_EQ(r2.shape(), (Shape{6}));
  EXPECT_EQ(values(r2), values(x));
  EXPECT_EQ(c1.dtype(), Dtype::Float16);
  EXPECT_EQ(c2.dtype(), Dtype::Int32);
  std::vector<double> truncated = values(x);
  for (double& v : truncated) v = std::trunc(v);
  EXPECT_EQ(values(c2), truncated);
}

TEST(Shape, CreationAndCasts) {
  EXPECT_EQ(values(arange(0, 5, 1.5, Dtype::Float32)), (std::vector<double>{0, 1.5, 3, 4.5}));
  EXPECT_EQ(values(arange(5, 0, -2, Dtype::Int32)), (std::vector<double>{5, 3, 1}));
  EXPECT_EQ(arange(0, -1, 1, Dtype::Int32).shape(), (Shape{0}));
  EXPECT_EQ(values(full({2, 2}, 3.5, Dtype::Bfloat16)), (std::vector<double>(4, 3.5)));
  EXPECT_EQ(values(ones({3}, Dtype::Uint32)), (std::vector<double>(3, 1)));
  EXPECT_EQ(zeros({2, 0}, Dtype::Float16).size(), 0u);
  // astype rounds to nearest even.
  Array f = Array::from_vector<float>({1.0f + 1.0f / 256, 1.0f + 3.0f / 256, 65520.0f, -0.7f}, {4});
  EXPECT_EQ(values(astype(f, Dtype::Bfloat16)), (std::vector<double>{1.0, 1.015625, 65536, -0.69921875}));
  auto h = values(astype(f, Dtype::Float16));
  EXPECT_TRUE(std::isinf(h[2]));
  EXPECT_EQ(values(astype(f, Dtype::Int32)), (std::vector<double>{1, 1, 65520, 0}));
  EXPECT_EQ(values(astype(f, Dtype::Bool)), (std::vector<double>{1, 1, 1, 1}));
  try {
    arange(0, 1, 0, Dtype::Float32);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[arange] Cannot compute length.");
  }
  try {
    reshape(f, {3});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[reshape] Cannot reshape array of size 4 into shape (3).");
  }
  try {
    transpose(f, {1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[transpose] Invalid axis 1 for array with 1 dimensions.");
  }
}

// Every operation reads its inputs through their strides: on a reversed (negative-step) slice,
// a transpose, a broadcast, a stepped slice and an overlapping as_strided view it gives what it
// gives on a dense copy of the same values, in each element type. (The dense float sigmoid
// runs a vector exp and is left out.)
TEST(Shape, OpsOnStridedViewsEqualOpsOnDenseCopies) {
  std::mt19937 rng(41);
  using Op = std::function<Array(const Array&)>;
  auto cast = [](float v, const Array& like) { return astype(Array::scalar<float>(v), like.dtype()); };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"sum 0", [](const Array& a) { return sum(a, 0); }},
      {"sum -1", [](const Array& a) { return sum(a, -1); }},
      {"sum 0,-1",
       [](const Array& a) {
         return sum(a, std::vector<int>{0, -1});
       }},
      {"sum all", [](const Array& a) { return sum(a); }},
      {"max 1", [](const Array& a) { return max(a, 1, true); }},
      {"min -1", [](const Array& a) { return min(a, -1); }},
      {"mean 1", [](const Array& a) { return mean(a, std::vector<int>{1}); }},
      {"prod 0", [](const Array& a) { return prod(a, std::vector<int>{0}); }},
      {"argmax 0", [](const Array& a) { return argmax(a, 0); }},
      {"argmin -1", [](const Array& a) { return argmin(a, -1); }},
      {"argmax all", [](const Array& a) { return argmax(a); }},
      {"softmax -1", [](const Array& a) { return softmax(astype(a, Dtype::Float32), -1); }},
      {"softmax 0 precise", [](const Array& a) { return softmax(astype(a, Dtype::Float32), 0, true); }},
      {"cumsum 0", [](const Array& a) { return cumsum(a, 0); }},
      {"cumsum -1 reverse exclusive", [](const Array& a) { return cumsum(a, -1, true, false); }},
      {"argsort -1", [](const Array& a) { return argsort(a, -1); }},
      {"argsort 0", [](const Array& a) { return argsort(a, 0); }},
      {"topk", [](const Array& a) { return topk(a, 2, -1); }},
      {"add", [](const Array& a) { return add(a, a); }},
      {"multiply broadcast",
       [](const Array& a) {
         return multiply(a, slice(a, {0, 0, 0}, {1, 1, a.shape(2)}));
       }},
      {"exp", [](const Array& a) { return exp(astype(a, Dtype::Float32)); }},
      {"negative", [](const Array& a) { return negative(a); }},
      {"astype", [](const Array& a) { return astype(a, Dtype::Float16); }},
      {"contiguous", [](const Array& a) { return contiguous(a); }},
      {"reshape", [](const Array& a) { return reshape(a, {-1}); }},
      {"take 1",
       [](const Array& a) {
         return take(a, Array::from_vector<int32_t>({2, 0, -1}, {3}), 1);
       }},
      {"take flat",
       [](const Array& a) {
         return take(a, Array::from_vector<int32_t>({7, 0, -1}, {3}));
       }},
      {"take_along sorted", [](const Array& a) { return take_along_axis(a, argsort(a, -1), -1); }},
      {"put_along",
       [&](const Array& a) {
         return put_along_axis(a, Array::from_vector<int32_t>({1}, {1, 1, 1}), cast(9, a), 2);
       }},
      {"slice reversed",
       [](const Array& a) {
         return slice(a, {-1, 0, -1}, {-100, 100, -100}, {-2, 1, -1});
       }},
      {"slice_update",
       [&](const Array& a) {
         return slice_update(a, cast(1, a), {0, 0, 0}, {2, 2, 2});
       }},
      {"concatenate",
       [](const Array& a) {
         return concatenate({a, a}, 1);
       }},
      {"stack",
       [](const Array& a) {
         return stack({a, a}, -1);
       }},
      {"split", [](const Array& a) { return split(a, 2, 0)[1]; }},
      {"pad",
       [&](const Array& a) {
         return pad(a, {0, 2}, {1, 0}, {0, 2}, cast(3, a));
       }},
      {"repeat", [](const Array& a) { return repeat(a, 2, 1); }},
      {"where", [&](const Array& a) { return where(greater(a, cast(0, a)), a, negative(a)); }},
      {"clip", [&](const Array& a) { return clip(a, cast(-1, a), cast(2, a)); }},
      {"matmul",
       [](const Array& a) {
         return matmul(astype(a, Dtype::Float32), astype(transpose(a, {0, 2, 1}), Dtype::Float32));
       }},
      {"view", [](const Array& a) { return view(a, Dtype::Uint8); }},
      {"outer", [](const Array& a) { return outer(a, a); }},
      {"floor", [](const Array& a) { return floor(a); }},
      {"power", [&](const Array& a) { return power(a, cast(2, a)); }},
  };
  for (Dtype dt : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16, Dtype::Int32, Dtype::Uint8, Dtype::Int64}) {
    const Array base = random_array({4, 5, 6}, dt, rng, -5, 5);
    const std::vector<std::pair<const char*, Array>> views = {
        {"reversed", slice(base, {3, 4, 5}, {-5, -6, -7}, {-1, -2, -1})},
        {"transposed", transpose(base, {2, 0, 1})},
        {"broadcast", broadcast_to(slice(base, {0, 0, 0}, {4, 1, 6}), {4, 3, 6})},
        {"stepped", slice(base, {1, 0, 0}, {4, 5, 6}, {2, 1, 3})},
        {"overlapping", as_strided(base, {2, 3, 4}, {7, 1, 2}, 5)},
    };
    for (const auto& [view_name, v] : views) {
      const Array dense = astype(Array::from_vector<double>(values(v), v.shape()), dt);
      for (const auto& [op_name, op] : ops) {
        SCOPED_TRACE(std::string(dtype_name(dt)) + " " + view_name + " " + op_name);
        const Array got = op(v), want = op(dense);
        ASSERT_EQ(got.shape(), want.shape());
        ASSERT_EQ(got.dtype(), want.dtype());
        const auto g = values(got), w = values(want);
        for (size_t i = 0; i < g.size(); ++i) {
          if (std::isnan(w[i])) {
            EXPECT_TRUE(std::isnan(g[i])) << i;
          } else {
            EXPECT_EQ(g[i], w[i]) << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zo::array
