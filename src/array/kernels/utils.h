// Shared pieces of the CPU kernels: dtype dispatch to template parameters, element
// conversion, and strided iteration over element ranges.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "array/array.h"
#include "base/check.h"

namespace zo::array::kernels {

template <typename T>
inline constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// The type arithmetic is done in: float for the 16-bit floats, the type itself otherwise.
template <typename T>
using compute_t = std::conditional_t<is_half_v<T>, float, T>;

template <typename To, typename From>
inline To convert(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (is_half_v<From>) {
    return convert<To>(static_cast<float>(v));
  } else if constexpr (is_half_v<To>) {
    return To(static_cast<float>(v));
  } else if constexpr (std::is_same_v<To, bool>) {
    return v != From(0);
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    // A float outside the integer's range has no defined conversion in C++; saturate (NaN
    // gives 0), as the float-to-integer instructions of arm64 do.
    if (!(v == v)) return To(0);
    if (v <= static_cast<From>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
    if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// a + b without signed overflow (integers wrap around).
template <typename C>
inline C wrap_add(C a, C b) {
  if constexpr (std::is_integral_v<C> && !std::is_same_v<C, bool>) {
    using U = std::make_unsigned_t<C>;
    return static_cast<C>(static_cast<U>(a) + static_cast<U>(b));
  } else if constexpr (std::is_same_v<C, bool>) {
    return a || b;
  } else {
    return a + b;
  }
}

// Calls f.template operator()<T>() for the C++ type of `t` (all real types).
template <typename F>
void dispatch_real(Dtype t, F&& f) {
  switch (t) {
    case Dtype::Bool: return f.template operator()<bool>();
    case Dtype::Uint8: return f.template operator()<uint8_t>();
    case Dtype::Uint16: return f.template operator()<uint16_t>();
    case Dtype::Uint32: return f.template operator()<uint32_t>();
    case Dtype::Uint64: return f.template operator()<uint64_t>();
    case Dtype::Int8: return f.template operator()<int8_t>();
    case Dtype::Int16: return f.template operator()<int16_t>();
    case Dtype::Int32: return f.template operator()<int32_t>();
    case Dtype::Int64: return f.template operator()<int64_t>();
    case Dtype::Float16: return f.template operator()<float16_t>();
    case Dtype::Float32: return f.template operator()<float>();
    case Dtype::Float64: return f.template operator()<double>();
    case Dtype::Bfloat16: return f.template operator()<bfloat16_t>();
    case Dtype::Complex64: break;
  }
  throw std::runtime_error("Complex64 is not supported by this kernel.");
}

// Calls f.template operator()<U>() with an unsigned integer type of `bytes` size; for moves
// where only the bit pattern matters.
template <typename F>
void dispatch_bytes(size_t bytes, F&& f) {
  switch (bytes) {
    case 1: return f.template operator()<uint8_t>();
    case 2: return f.template operator()<uint16_t>();
    case 4: return f.template operator()<uint32_t>();
    case 8: return f.template operator()<uint64_t>();
  }
  throw std::runtime_error("unsupported element size");
}

// Merges adjacent axes that are contiguous for every operand (in place). Axes of size 1 are
// dropped. An empty result shape means a single element.
void collapse_axes(Shape& shape, std::vector<Strides>& strides);

// Calls f(offsets) for the elements [begin, end) of `shape` in row-major order, where
// offsets[k] is the element offset of operand k (with strides[k]).
template <size_t N, typename F>
void strided_for(const Shape& shape, const std::array<const int64_t*, N>& strides, int64_t begin, int64_t end, F&& f) {
  if (begin >= end) return;
  const int nd = static_cast<int>(shape.size());
  std::array<int64_t, N> off{};
  if (nd == 0) {
    f(off);
    return;
  }
  ZO_CHECK(nd <= 32);
  int64_t idx[32];
  int64_t rem = begin;
  for (int d = nd - 1; d >= 0; --d) {
    idx[d] = rem % shape[d];
    rem /= shape[d];
    for (size_t k = 0; k < N; ++k) off[k] += idx[d] * strides[k][d];
  }
  const int last = nd - 1;
  std::array<int64_t, N> inner;
  for (size_t k = 0; k < N; ++k) inner[k] = strides[k][last];
  int64_t i = begin;
  while (i < end) {
    int64_t run = std::min<int64_t>(end - i, shape[last] - idx[last]);
    std::array<int64_t, N> o = off;
    for (int64_t r = 0; r < run; ++r) {
      f(o);
      for (size_t k = 0; k < N; ++k) o[k] += inner[k];
    }
    i += run;
    if (i >= end) break;
    idx[last] += run;
    for (size_t k = 0; k < N; ++k) off[k] += run * inner[k];
    int d = last;
    while (d > 0 && idx[d] == shape[d]) {
      for (size_t k = 0; k < N; ++k) off[k] -= static_cast<int64_t>(shape[d]) * strides[k][d];
      idx[d] = 0;
      --d;
      ++idx[d];
      for (size_t k = 0; k < N; ++k) off[k] += strides[k][d];
    }
  }
}

// True when `a` covers its elements densely in row-major order (data_size == size).
inline bool is_dense_row(const Array& a) { return a.flags().row_contiguous && a.data_size() == a.size(); }

// True when the elements of `a` (row-major order) are rows of shape(-1) contiguous values,
// each `row_stride` elements after the one before: a dense array, or a slice of the last axis
// of one (such as the gate half of a packed gate/up product). Broadcast axes do not qualify.
inline bool is_strided_rows(const Array& a, int64_t& row_stride) {
  const int nd = a.ndim();
  if (nd == 0 || a.size() == 0) return false;
  if (a.shape(-1) > 1 && a.strides()[size_t(nd - 1)] != 1) return false;
  row_stride = a.shape(-1);
  bool first = true;
  int64_t next = 0;  // the stride the next outer axis of more than one element must have
  for (int d = nd - 2; d >= 0; --d) {
    const int64_t n = a.shape(d), st = a.strides()[size_t(d)];
    if (n == 1) continue;
    if (first) {
      if (st < a.shape(-1)) return false;
      row_stride = st;
      first = false;
    } else if (st != next) {
      return false;
    }
    next = st * n;
  }
  return true;
}

// Gives `out` a dense row-major buffer: the first donor's that may be overwritten
// (donatable, same dtype, dense row-major, same size), else a new one. Returns true when an
// input was donated.
bool set_output_maybe_donate(Array& out, std::initializer_list<const Array*> donors);

// Element offset, with `strides`, of the row'th position of `shape` (row-major order).
inline int64_t offset_of(int64_t index, const Shape& shape, const Strides& strides) {
  int64_t off = 0;
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    off += (index % shape[d]) * strides[d];
    index /= shape[d];
  }
  return off;
}

// Copies `shape` elements of `itemsize` bytes between two strided layouts (same dtype).
void copy_strided(const char* src, const Strides& src_strides, char* dst, const Strides& dst_strides,
                  const Shape& shape, size_t itemsize);

// Copies the evaluated `src` (any layout) into the row-contiguous buffer at `dst`, converting
// to `dst_dtype`.
void copy_convert(const Array& src, void* dst, Dtype dst_dtype);

}  // namespace zo::array::kernels
