// Reductions (sum, prod, max, min) and arg-reductions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "array/kernels/rows.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using kernels::compute_t;
using kernels::convert;
using kernels::wrap_add;

template <typename C>
C wrap_mul(C a, C b) {
  if constexpr (std::is_integral_v<C> && !std::is_same_v<C, bool>) {
    using U = std::make_unsigned_t<C>;
    return static_cast<C>(static_cast<U>(a) * static_cast<U>(b));
  } else if constexpr (std::is_same_v<C, bool>) {
    return a && b;
  } else {
    return a * b;
  }
}

template <typename C>
bool is_nan(C v) {
  if constexpr (std::is_floating_point_v<C>) return std::isnan(v);
  return false;
}

template <typename T, ReduceOp op>
void reduce(const Array& in, Array& out, const std::vector<int>& axes) {
  using C = compute_t<T>;
  kernels::RowLayout rl = kernels::row_layout(in.shape(), in.strides(), axes);
  const T* x = in.data<T>();
  T* o = out.data<T>();
  std::array<const int64_t*, 1> st = {rl.inner_strides.data()};
  parallel_for(rl.n_rows, rl.row_size * static_cast<int64_t>(sizeof(T)), [&](int64_t b, int64_t e) {
    for (int64_t row = b; row < e; ++row) {
      // An empty input may have no buffer at all: its rows read nothing.
      const T* base = rl.row_size > 0 ? x + rl.row_offset(row) : x;
      C acc;
      if constexpr (op == ReduceOp::Sum) acc = C(0);
      if constexpr (op == ReduceOp::Prod) acc = C(1);
      if constexpr (op == ReduceOp::Max || op == ReduceOp::Min) acc = convert<C>(base[0]);
      kernels::strided_for<1>(rl.inner_shape, st, 0, rl.row_size, [&](const std::array<int64_t, 1>& off) {
        C v = convert<C>(base[off[0]]);
        if constexpr (op == ReduceOp::Sum) acc = wrap_add(acc, v);
        if constexpr (op == ReduceOp::Prod) acc = wrap_mul(acc, v);
        if constexpr (op == ReduceOp::Max) acc = (is_nan(acc) || v < acc) ? acc : v;
        if constexpr (op == ReduceOp::Min) acc = (is_nan(acc) || v > acc) ? acc : v;
        if constexpr (op == ReduceOp::Max || op == ReduceOp::Min) {
          if (is_nan(v)) acc = v;
        }
      });
      o[row] = convert<T>(acc);
    }
  });
}

}  // namespace

const char* Reduce::name() const {
  static const char* kNames[] = {"Sum", "Max", "Min", "Prod"};
  return kNames[static_cast<int>(op_)];
}

void Reduce::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    switch (op_) {
      case ReduceOp::Sum: return reduce<T, ReduceOp::Sum>(in, out, axes_);
      case ReduceOp::Prod: return reduce<T, ReduceOp::Prod>(in, out, axes_);
      case ReduceOp::Max: return reduce<T, ReduceOp::Max>(in, out, axes_);
      case ReduceOp::Min: return reduce<T, ReduceOp::Min>(in, out, axes_);
    }
  });
}

namespace {

// Arg-reduction of long contiguous float rows (a vocabulary of logits): each row is cut into
// chunks that the pool scans in parallel, then the chunks are merged in order. The result is
// the one of the plain loop below: the first NaN if the row holds one, else the first index of
// the extreme value (positive and negative zero compare equal, so the first zero of either
// sign wins there too).
constexpr int64_t kArgChunk = 16384;  // floats per chunk (64 KB)
constexpr int64_t kArgLanes = 16;

struct ArgChunk {
  float best;
  int64_t best_i;  // first index of `best` in the chunk
  int64_t nan_i;   // first NaN of the chunk, or -1
};

template <bool kMax>
ArgChunk arg_chunk(const float* x, int64_t n) {
  // Lane-wise extremes and NaN flags over whole blocks (a loop the compiler vectorises).
  float ext[kArgLanes];
  int32_t nan[kArgLanes];
  for (int64_t l = 0; l < kArgLanes; ++l) {
    ext[l] = kMax ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    nan[l] = 0;
  }
  const int64_t whole = n / kArgLanes * kArgLanes;
  for (int64_t i = 0; i < whole; i += kArgLanes) {
    for (int64_t l = 0; l < kArgLanes; ++l) {
      const float v = x[i + l];
      ext[l] = (kMax ? v > ext[l] : v < ext[l]) ? v : ext[l];
      nan[l] |= v != v ? 1 : 0;
    }
  }
  bool any_nan = false;
  float e = ext[0];
  for (int64_t l = 0; l < kArgLanes; ++l) {
    any_nan = any_nan || nan[l] != 0;
    e = (kMax ? ext[l] > e : ext[l] < e) ? ext[l] : e;
  }
  for (int64_t i = whole; i < n; ++i) {
    any_nan = any_nan || std::isnan(x[i]);
    e = (kMax ? x[i] > e : x[i] < e) ? x[i] : e;
  }
  if (any_nan) {
    for (int64_t i = 0; i < n; ++i)
      if (std::isnan(x[i])) return {x[i], i, i};
  }
  // The first element equal to the extreme: blocks first, then the element within.
  int64_t i = 0;
  for (; i < whole; i += kArgLanes) {
    int32_t hit = 0;
    for (int64_t l = 0; l < kArgLanes; ++l) hit |= x[i + l] == e ? 1 : 0;
    if (hit != 0) break;
  }
  for (; i < n; ++i)
    if (x[i] == e) break;
  return {x[i], i, -1};
}

template <bool kMax>
void arg_rows_chunked(const float* x, const kernels::RowLayout& rl, uint32_t* o) {
  const int64_t n = rl.row_size, chunks = (n + kArgChunk - 1) / kArgChunk;
  std::vector<ArgChunk> parts(static_cast<size_t>(rl.n_rows * chunks));
  parallel_for(rl.n_rows * chunks, kArgChunk * int64_t(sizeof(float)), [&](int64_t b, int64_t e) {
    for (int64_t item = b; item < e; ++item) {
      const int64_t row = item / chunks, c = item % chunks;
      const int64_t i0 = c * kArgChunk, len = std::min(kArgChunk, n - i0);
      ArgChunk part = arg_chunk<kMax>(x + rl.row_offset(row) + i0, len);
      part.best_i += i0;
      if (part.nan_i >= 0) part.nan_i += i0;
      parts[static_cast<size_t>(item)] = part;
    }
  });
  for (int64_t row = 0; row < rl.n_rows; ++row) {
    const ArgChunk* p = parts.data() + row * chunks;
    ArgChunk best = p[0];
    for (int64_t c = 0; c < chunks && best.nan_i < 0; ++c) {
      if (p[c].nan_i >= 0) {
        best = p[c];
      } else if (kMax ? p[c].best > best.best : p[c].best < best.best) {
        best = p[c];
      }
    }
    o[row] = static_cast<uint32_t>(best.nan_i >= 0 ? best.nan_i : best.best_i);
  }
}

}  // namespace

void ArgReduce::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  out.set_data_new();
  if (out.size() == 0) return;
  kernels::RowLayout rl = kernels::row_layout(in.shape(), in.strides(), {axis_});
  const int64_t stride = in.strides()[axis_];
  const bool is_max = is_max_;
  if (in.dtype() == Dtype::Float32 && stride == 1 && rl.row_size >= 2 * kArgChunk) {
    if (is_max) {
      arg_rows_chunked<true>(in.data<float>(), rl, out.data<uint32_t>());
    } else {
      arg_rows_chunked<false>(in.data<float>(), rl, out.data<uint32_t>());
    }
    return;
  }
  kernels::dispatch_real(in.dtype(), [&]<typename T>() {
    using C = compute_t<T>;
    const T* x = in.data<T>();
    uint32_t* o = out.data<uint32_t>();
    parallel_for(rl.n_rows, rl.row_size * static_cast<int64_t>(sizeof(T)), [&](int64_t b, int64_t e) {
      for (int64_t row = b; row < e; ++row) {
        const T* base = x + rl.row_offset(row);
        C best = convert<C>(base[0]);
        uint32_t best_i = 0;
        // The first extreme wins; a NaN counts as the extreme (the first NaN is returned).
        for (int64_t i = 1; i < rl.row_size && !is_nan(best); ++i) {
          C v = convert<C>(base[i * stride]);
          if (is_nan(v) || (is_max ? v > best : v < best)) {
            best = v;
            best_i = static_cast<uint32_t>(i);
          }
        }
        o[row] = best_i;
      }
    });
  });
}

}  // namespace zo::array
