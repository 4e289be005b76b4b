// SIMD element-wise loops (see elementwise_fast.h). Compiled once per x86 target by Highway's
// foreach_target; the plain functions at the bottom pick the best target at run time.

#include "array/kernels/elementwise_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "array/kernels/norm.h"

// Targets below AVX2 are not built: the engine's x86-64 baseline is AVX2+FMA+F16C.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels/elementwise_fast.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"

#include "array/kernels/simd_inl.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

namespace hn = hwy::HWY_NAMESPACE;
using DW = hn::ScalableTag<float>;
using VW = hn::Vec<DW>;
using DU32 = hn::RebindToUnsigned<DW>;
using DU16 = hn::Rebind<uint16_t, DW>;  // as many 16-bit lanes as DW has floats

// Lanes of element type E at p as float.
template <Dtype E>
HWY_INLINE VW load_lanes(const void* p) {
  return load_float<E>(DW(), p, 0);
}

// Float lanes rounded to bf16 (to nearest even, NaNs kept and made quiet), still in the high
// half of each 32-bit lane with the low half not yet cleared: x + 0x7fff plus the lowest kept
// bit, or x with the quiet bit set for a NaN. Written with one shift-free compare for the kept
// bit and one signed compare for NaNs: the vector shifts of the plain form (three a lane) share
// one execution port on some cores, and every bf16 result of the element-wise kernels passes
// through here.
HWY_INLINE hn::Vec<DU32> bf16_rounded_high(VW v) {
  const DU32 du;
  const hn::RebindToSigned<DU32> di;
  const auto x = hn::BitCast(du, v);
  const auto odd = hn::VecFromMask(du, hn::Eq(hn::And(x, hn::Set(du, 0x10000u)), hn::Set(du, 0x10000u)));
  const auto rounded = hn::Sub(hn::Add(x, hn::Set(du, 0x7fffu)), odd);  // odd is all ones: adds 1
  const auto quiet = hn::Or(x, hn::Set(du, 0x400000u));
  const auto magnitude = hn::BitCast(di, hn::And(x, hn::Set(du, 0x7fffffffu)));
  const auto is_nan = hn::RebindMask(du, hn::Gt(magnitude, hn::Set(di, 0x7f800000)));
  return hn::IfThenElse(is_nan, quiet, rounded);
}

// The bf16 bits of float lanes (in the low half of each 32-bit lane).
HWY_INLINE hn::Vec<DU32> bf16_bits(VW v) { return hn::ShiftRight<16>(bf16_rounded_high(v)); }

// Stores float lanes as element type E; bf16 rounds to nearest even and keeps NaNs quiet, bit
// for bit as the scalar conversion does.
template <Dtype E>
HWY_INLINE void store_lanes(VW v, void* p) {
  if constexpr (E == Dtype::Float32) {
    hn::StoreU(v, DW(), static_cast<float*>(p));
  } else {
    const hn::RebindToSigned<DU32> di;  // values fit 16 bits: the signed-to-unsigned demotion keeps them
    hn::StoreU(hn::DemoteTo(DU16(), hn::BitCast(di, bf16_bits(v))), DU16(), static_cast<uint16_t*>(p));
  }
}

// Runs f(offset, lanes pointers) over n elements: whole vectors in place, the tail through
// zero-padded buffers so it sees the same vector code.
template <Dtype EI, Dtype EO, int kIn, class F>
HWY_INLINE void for_vectors(const void* const* in, void* out, int64_t n, const F& f) {
  constexpr size_t kIs = EI == Dtype::Float32 ? 4 : 2, kOs = EO == Dtype::Float32 ? 4 : 2;
  const int64_t N = int64_t(hn::Lanes(DW()));
  int64_t i = 0;
  for (; i + N <= n; i += N) {
    VW v[kIn];
    for (int k = 0; k < kIn; ++k) v[k] = load_lanes<EI>(static_cast<const char*>(in[k]) + i * kIs);
    store_lanes<EO>(f(v), static_cast<char*>(out) + i * kOs);
  }
  if (i == n) return;
  HWY_ALIGN uint8_t tin[kIn][64] = {};
  HWY_ALIGN uint8_t tout[64];
  const size_t rest = size_t(n - i);
  VW v[kIn];
  for (int k = 0; k < kIn; ++k) {
    std::memcpy(tin[k], static_cast<const char*>(in[k]) + i * kIs, rest * kIs);
    v[k] = load_lanes<EI>(tin[k]);
  }
  store_lanes<EO>(f(v), tout);
  std::memcpy(static_cast<char*>(out) + i * kOs, tout, rest * kOs);
}

template <Dtype E>
void binary_typed(FastBinary op, const void* a, const void* b, void* y, int64_t n) {
  const void* in[2] = {a, b};
  switch (op) {
    case FastBinary::add: return for_vectors<E, E, 2>(in, y, n, [](const VW* v) { return hn::Add(v[0], v[1]); });
    case FastBinary::subtract: return for_vectors<E, E, 2>(in, y, n, [](const VW* v) { return hn::Sub(v[0], v[1]); });
    case FastBinary::multiply: return for_vectors<E, E, 2>(in, y, n, [](const VW* v) { return hn::Mul(v[0], v[1]); });
    case FastBinary::divide: return for_vectors<E, E, 2>(in, y, n, [](const VW* v) { return hn::Div(v[0], v[1]); });
  }
}

bool BinaryDense(FastBinary op, Dtype e, const void* a, const void* b, void* y, int64_t n) {
  if (e == Dtype::Float32) {
    binary_typed<Dtype::Float32>(op, a, b, y, n);
  } else if (e == Dtype::Bfloat16) {
    binary_typed<Dtype::Bfloat16>(op, a, b, y, n);
  } else {
    return false;
  }
  return true;
}

// y[i] = a[i] op b[i] with a, b and y each of its own type (f32 or bf16): the same vector
// loop as binary_typed, each operand widened as it is loaded and the result rounded as it is
// stored. The tail goes through zero-padded buffers as in for_vectors.
template <Dtype EA, Dtype EB, Dtype EO, class F>
HWY_INLINE void mixed_vectors(const void* a, const void* b, void* y, int64_t n, const F& f) {
  constexpr size_t kA = EA == Dtype::Float32 ? 4 : 2, kB = EB == Dtype::Float32 ? 4 : 2;
  constexpr size_t kO = EO == Dtype::Float32 ? 4 : 2;
  const auto* pa = static_cast<const char*>(a);
  const auto* pb = static_cast<const char*>(b);
  auto* po = static_cast<char*>(y);
  const int64_t N = int64_t(hn::Lanes(DW()));
  int64_t i = 0;
  for (; i + N <= n; i += N) store_lanes<EO>(f(load_lanes<EA>(pa + i * kA), load_lanes<EB>(pb + i * kB)), po + i * kO);
  if (i == n) return;
  HWY_ALIGN uint8_t ta[64] = {}, tb[64] = {}, to[64];
  const size_t rest = size_t(n - i);
  std::memcpy(ta, pa + i * kA, rest * kA);
  std::memcpy(tb, pb + i * kB, rest * kB);
  store_lanes<EO>(f(load_lanes<EA>(ta), load_lanes<EB>(tb)), to);
  std::memcpy(po + i * kO, to, rest * kO);
}

template <Dtype EA, Dtype EB, Dtype EO>
void mixed_typed(FastBinary op, const void* a, const void* b, void* y, int64_t n) {
  switch (op) {
    case FastBinary::add: return mixed_vectors<EA, EB, EO>(a, b, y, n, [](VW u, VW v) { return hn::Add(u, v); });
    case FastBinary::subtract: return mixed_vectors<EA, EB, EO>(a, b, y, n, [](VW u, VW v) { return hn::Sub(u, v); });
    case FastBinary::multiply: return mixed_vectors<EA, EB, EO>(a, b, y, n, [](VW u, VW v) { return hn::Mul(u, v); });
    case FastBinary::divide: return mixed_vectors<EA, EB, EO>(a, b, y, n, [](VW u, VW v) { return hn::Div(u, v); });
  }
}

template <Dtype EA, Dtype EB>
void mixed_out(FastBinary op, Dtype ey, const void* a, const void* b, void* y, int64_t n) {
  if (ey == Dtype::Float32) {
    mixed_typed<EA, EB, Dtype::Float32>(op, a, b, y, n);
  } else {
    mixed_typed<EA, EB, Dtype::Bfloat16>(op, a, b, y, n);
  }
}

template <Dtype EA>
void mixed_b(FastBinary op, Dtype eb, Dtype ey, const void* a, const void* b, void* y, int64_t n) {
  if (eb == Dtype::Float32) {
    mixed_out<EA, Dtype::Float32>(op, ey, a, b, y, n);
  } else {
    mixed_out<EA, Dtype::Bfloat16>(op, ey, a, b, y, n);
  }
}

bool BinaryMixed(FastBinary op, Dtype ea, const void* a, Dtype eb, const void* b, Dtype ey, void* y, int64_t n) {
  auto float_type = [](Dtype e) { return e == Dtype::Float32 || e == Dtype::Bfloat16; };
  if (!float_type(ea) || !float_type(eb) || !float_type(ey)) return false;
  if (ea == Dtype::Float32) {
    mixed_b<Dtype::Float32>(op, eb, ey, a, b, y, n);
  } else {
    mixed_b<Dtype::Bfloat16>(op, eb, ey, a, b, y, n);
  }
  return true;
}

// 1 / (1 + exp(-x)); exp's argument is capped where it already overflows to infinity (its
// valid range ends a little above), and NaN stays NaN.
HWY_INLINE VW sigmoid_lanes(VW x) {
  const DW df;
  const VW one = hn::Set(df, 1.0f);
  const VW e = hn::Exp(df, hn::Min(hn::Neg(x), hn::Set(df, 100.0f)));
  return hn::IfThenElse(hn::IsNaN(x), x, hn::Div(one, hn::Add(one, e)));
}

bool SigmoidDense(Dtype e, const void* x, void* y, int64_t n) {
  const void* in[1] = {x};
  auto f = [](const VW* v) { return sigmoid_lanes(v[0]); };
  if (e == Dtype::Float32) {
    for_vectors<Dtype::Float32, Dtype::Float32, 1>(in, y, n, f);
  } else if (e == Dtype::Bfloat16) {
    for_vectors<Dtype::Bfloat16, Dtype::Bfloat16, 1>(in, y, n, f);
  } else {
    return false;
  }
  return true;
}

bool FastAvailable() { return true; }

// Lanes rounded to element type E and back to float.
template <Dtype E>
HWY_INLINE VW round_lanes(VW v) {
  if constexpr (E == Dtype::Float32) {
    return v;
  } else {
    return hn::BitCast(DW(), hn::And(bf16_rounded_high(v), hn::Set(DU32(), 0xffff0000u)));
  }
}

// The sum of squares of a row of D elements: eight running sums (element i to sum i % 8, the
// rest past a multiple of eight to a ninth) added in one fixed order. Rows are taken kRows at
// a time with their running sums interleaved: each row's sums form one chain of dependent
// additions, and the chains of different rows overlap instead of running one after another.
// Every row's sums see the same additions in the same order as when taken alone.
template <Dtype E, int kRows>
HWY_INLINE void sums_of_squares(const char* const* x, int64_t D, float* ss) {
  static_assert(kRows == 1 || kRows == 4);
  // The running sums in named registers (an array of them is kept in memory by the compiler,
  // which puts a store and a load into every chain). With one row only a0 is used.
  const char* x0 = x[0];
  const char* x1 = kRows > 1 ? x[1] : x0;
  const char* x2 = kRows > 1 ? x[2] : x0;
  const char* x3 = kRows > 1 ? x[3] : x0;
  VF a0 = hn::Zero(DF()), a1 = hn::Zero(DF()), a2 = hn::Zero(DF()), a3 = hn::Zero(DF());  // eight lanes
  int64_t i = 0;
  for (; i + 8 <= D; i += 8) {
    const VF v0 = load8<E>(x0, i);
    a0 = hn::Add(a0, hn::Mul(v0, v0));
    if constexpr (kRows > 1) {
      const VF v1 = load8<E>(x1, i), v2 = load8<E>(x2, i), v3 = load8<E>(x3, i);
      a1 = hn::Add(a1, hn::Mul(v1, v1));
      a2 = hn::Add(a2, hn::Mul(v2, v2));
      a3 = hn::Add(a3, hn::Mul(v3, v3));
    }
  }
  const VF acc[4] = {a0, a1, a2, a3};
  for (int k = 0; k < kRows; ++k) {
    float tail = 0.0f;
    for (int64_t j = i; j < D; ++j) {
      const float v = load<E>(x[k], j);
      tail += v * v;
    }
    HWY_ALIGN float a[8];
    hn::Store(acc[k], DF(), a);
    ss[k] = (((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))) + tail;
  }
}

// RMS norm of rows [r0, r1), the same arithmetic as the scalar loop: the sum of squares (see
// sums_of_squares), then each element scaled, rounded to the output type and multiplied by
// the weight.
template <Dtype E>
void rms_rows(const NormArgs& p, int64_t r0, int64_t r1) {
  const DW df;
  constexpr size_t kEs = E == Dtype::Float32 ? 4 : 2;
  constexpr int kRows = 4;
  const int64_t D = p.D;
  // Rows are summed four at a time only while the four stay in the first-level cache for the
  // scaling pass that reads them again (each row's result is the same either way).
  const int64_t group = kRows * D * int64_t(kEs) <= 16384 ? kRows : 1;
  for (int64_t r = r0; r < r1;) {
    const int n = int(std::min<int64_t>(group, r1 - r));
    const char* x[kRows];
    for (int k = 0; k < n; ++k) x[k] = static_cast<const char*>(p.x) + (r + k) * p.x_row_stride * int64_t(kEs);
    float ss[kRows];
    if (n == kRows) {
      sums_of_squares<E, kRows>(x, D, ss);
    } else {
      for (int k = 0; k < n; ++k) sums_of_squares<E, 1>(x + k, D, ss + k);
    }
    for (int k = 0; k < n; ++k, ++r) {
      const float inv = 1.0f / std::sqrt(ss[k] / float(D) + p.eps);
      const VW vinv = hn::Set(df, inv);
      char* y = static_cast<char*>(p.y) + r * D * int64_t(kEs);
      const void* ins[2] = {x[k], p.weight};
      if (p.weight != nullptr) {
        for_vectors<E, E, 2>(ins, y, D,
                             [&](const VW* v) { return hn::Mul(round_lanes<E>(hn::Mul(v[0], vinv)), v[1]); });
      } else {
        for_vectors<E, E, 1>(ins, y, D, [&](const VW* v) { return hn::Mul(v[0], vinv); });
      }
    }
  }
}

bool RmsNormRows(const NormArgs& p, int64_t r0, int64_t r1) {
  if (p.x_elem != p.y_elem || (p.weight != nullptr && (p.w_elem != p.x_elem || p.w_stride != 1))) return false;
  if (p.x_elem == Dtype::Float32) {
    rms_rows<Dtype::Float32>(p, r0, r1);
  } else if (p.x_elem == Dtype::Bfloat16) {
    rms_rows<Dtype::Bfloat16>(p, r0, r1);
  } else {
    return false;
  }
  return true;
}

// Eight running lanes of a sum (element i adds to lane i % 8, in element order), so the sum's
// order, and with it the result, is the same whatever the vector width.
HWY_INLINE VF add_into8(VF acc, VW v) {
#if HWY_TARGET <= HWY_AVX3
  acc = hn::Add(acc, hn::LowerHalf(DF(), v));
  return hn::Add(acc, hn::UpperHalf(DF(), v));
#else
  return hn::Add(acc, v);
#endif
}

// The elements [i, n) of a row (fewer than one vector) as float, the rest of the vector -inf.
template <Dtype E>
HWY_INLINE VW load_tail(const void* x, int64_t i, int64_t n) {
  HWY_ALIGN float buf[hn::MaxLanes(DW())];
  for (size_t k = 0; k < hn::Lanes(DW()); ++k)
    buf[k] = i + int64_t(k) < n ? load<E>(x, i + int64_t(k)) : -std::numeric_limits<float>::infinity();
  return hn::Load(DW(), buf);
}

// Softmax of one contiguous row, the scalar loop's steps with vector exponentials: the
// maximum, each exp(x - max) (rounded to E unless precise), their sum in eight running lanes
// and one fixed order, then each exponential divided by the sum and rounded to E. A row with a
// NaN or without a finite maximum is left to the scalar loop (its result is NaN throughout).
template <Dtype E>
bool softmax_row(bool precise, const void* x, void* y, int64_t n) {
  const DW df;
  const int64_t N = int64_t(hn::Lanes(df));
  constexpr float kInf = std::numeric_limits<float>::infinity();
  VW vmax = hn::Set(df, -kInf);
  auto nan = hn::Zero(df);
  int64_t i = 0;
  for (; i + N <= n; i += N) {
    const VW v = load_lanes<E>(static_cast<const char*>(x) + i * int64_t(sizeof(Store<E>)));
    vmax = hn::Max(vmax, v);
    nan = hn::Or(nan, hn::VecFromMask(df, hn::IsNaN(v)));
  }
  if (i < n) {
    const VW v = load_tail<E>(x, i, n);
    vmax = hn::Max(vmax, v);
    nan = hn::Or(nan, hn::VecFromMask(df, hn::IsNaN(v)));
  }
  const float mx = hn::GetLane(hn::MaxOfLanes(df, vmax));
  if (!hn::AllTrue(df, hn::Eq(nan, hn::Zero(df))) || !std::isfinite(mx)) return false;
  // The exponentials: in y itself for f32 rows, else in a float scratch row.
  thread_local std::vector<float> scratch;
  float* e = nullptr;
  if constexpr (E == Dtype::Float32) {
    e = static_cast<float*>(y);
  } else {
    if (scratch.size() < size_t(n)) scratch.resize(size_t(n));
    e = scratch.data();
  }
  const VW vm = hn::Set(df, mx);
  auto exps = [&](VW v) {
    const VW ex = hn::Exp(df, hn::Sub(v, vm));
    return precise ? ex : round_lanes<E>(ex);
  };
  VF acc = hn::Zero(DF());
  for (i = 0; i + N <= n; i += N) {
    const VW ex = exps(load_lanes<E>(static_cast<const char*>(x) + i * int64_t(sizeof(Store<E>))));
    hn::StoreU(ex, df, e + i);
    acc = add_into8(acc, ex);
  }
  if (i < n) {
    // The padding's exponentials are zero: they leave the sum as it is.
    const VW ex = exps(load_tail<E>(x, i, n));
    HWY_ALIGN float buf[hn::MaxLanes(DW())];
    hn::Store(ex, df, buf);
    std::memcpy(e + i, buf, size_t(n - i) * sizeof(float));
    acc = add_into8(acc, ex);
  }
  const VW sum = hn::Set(df, reduce8(acc));
  const void* in[1] = {e};
  for_vectors<Dtype::Float32, E, 1>(in, y, n, [&](const VW* v) { return hn::Div(v[0], sum); });
  return true;
}

bool SoftmaxRow(Dtype elem, bool precise, const void* x, void* y, int64_t n) {
  if (elem == Dtype::Float32) return softmax_row<Dtype::Float32>(precise, x, y, n);
  if (elem == Dtype::Bfloat16) return softmax_row<Dtype::Bfloat16>(precise, x, y, n);
  return false;
}

bool ConvertDense(Dtype from, Dtype to, const void* x, void* y, int64_t n) {
  const void* in[1] = {x};
  auto same = [](const VW* v) { return v[0]; };
  if (from == Dtype::Bfloat16 && to == Dtype::Float32) {
    for_vectors<Dtype::Bfloat16, Dtype::Float32, 1>(in, y, n, same);
  } else if (from == Dtype::Float32 && to == Dtype::Bfloat16) {
    for_vectors<Dtype::Float32, Dtype::Bfloat16, 1>(in, y, n, same);
  } else {
    return false;
  }
  return true;
}

#else

bool BinaryDense(FastBinary, Dtype, const void*, const void*, void*, int64_t) { return false; }
bool BinaryMixed(FastBinary, Dtype, const void*, Dtype, const void*, Dtype, void*, int64_t) { return false; }
bool SigmoidDense(Dtype, const void*, void*, int64_t) { return false; }
bool ConvertDense(Dtype, Dtype, const void*, void*, int64_t) { return false; }
bool FastAvailable() { return false; }
bool RmsNormRows(const NormArgs&, int64_t, int64_t) { return false; }
bool SoftmaxRow(Dtype, bool, const void*, void*, int64_t) { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::array::kernels {

HWY_EXPORT(BinaryDense);
HWY_EXPORT(BinaryMixed);
HWY_EXPORT(SigmoidDense);
HWY_EXPORT(ConvertDense);
HWY_EXPORT(FastAvailable);
HWY_EXPORT(RmsNormRows);
HWY_EXPORT(SoftmaxRow);

bool rms_norm_fast(const NormArgs& p, int64_t r0, int64_t r1) { return HWY_DYNAMIC_DISPATCH(RmsNormRows)(p, r0, r1); }

bool elementwise_fast_available() {
  static const bool available = HWY_DYNAMIC_DISPATCH(FastAvailable)();
  return available;
}

bool binary_dense_fast(FastBinary op, Dtype e, const void* a, const void* b, void* y, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(BinaryDense)(op, e, a, b, y, n);
}

bool binary_mixed_fast(FastBinary op, Dtype ea, const void* a, Dtype eb, const void* b, Dtype ey, void* y, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(BinaryMixed)(op, ea, a, eb, b, ey, y, n);
}

bool sigmoid_dense_fast(Dtype e, const void* x, void* y, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(SigmoidDense)(e, x, y, n);
}

bool silu_mul_dense_fast(Dtype e, const void* x, const void* u, void* y, int64_t n) {
  // Blocks small enough to stay in the L1 cache between the three passes.
  constexpr int64_t kBlock = 256;
  alignas(64) float tmp[kBlock];  // sigmoid(x), then x * sigmoid(x), in the type e
  const int64_t item = int64_t(elem_size(e));
  const auto* xp = static_cast<const char*>(x);
  const auto* up = static_cast<const char*>(u);
  auto* yp = static_cast<char*>(y);
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t m = std::min(kBlock, n - i);
    if (!sigmoid_dense_fast(e, xp + i * item, tmp, m) ||
        !binary_dense_fast(FastBinary::multiply, e, xp + i * item, tmp, tmp, m) ||
        !binary_dense_fast(FastBinary::multiply, e, tmp, up + i * item, yp + i * item, m))
      return false;
  }
  return true;
}

bool convert_dense_fast(Dtype from, Dtype to, const void* x, void* y, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(ConvertDense)(from, to, x, y, n);
}

bool silu_mul_bf16_fast(Dtype xe, const void* x, Dtype ue, const void* u, void* y, int64_t n) {
  constexpr int64_t kBlock = 256;  // as silu_mul_dense_fast's: the blocks stay in the L1 cache
  alignas(64) uint16_t xb[kBlock], ub[kBlock];
  // A block of an input as bf16: in place, or rounded into `buf`.
  auto block = [&](Dtype e, const void* p, int64_t i, int64_t m, uint16_t* buf) -> const void* {
    if (e == Dtype::Bfloat16) return static_cast<const uint16_t*>(p) + i;
    if (e != Dtype::Float32 || !convert_dense_fast(e, Dtype::Bfloat16, static_cast<const float*>(p) + i, buf, m))
      return nullptr;
    return buf;
  };
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t m = std::min(kBlock, n - i);
    const void* xs = block(xe, x, i, m, xb);
    const void* us = block(ue, u, i, m, ub);
    if (xs == nullptr || us == nullptr ||
        !silu_mul_dense_fast(Dtype::Bfloat16, xs, us, static_cast<uint16_t*>(y) + i, m))
      return false;
  }
  return true;
}

bool softmax_row_fast(Dtype e, bool precise, const void* x, void* y, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(SoftmaxRow)(e, precise, x, y, n);
}

}  // namespace zo::array::kernels
#endif
