// Small SIMD helpers shared by the Highway kernels (attention, float matmul). Included once
// per target from inside a foreach_target translation unit, after hwy/highway.h.
//
// Vectors are fixed at eight floats on every target so that a sum's order, and with it the
// result, is the same on AVX2 and AVX-512 machines.

// Per-target include guard (the Highway convention).
#if defined(ZO_ARRAY_KERNELS_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZO_ARRAY_KERNELS_SIMD_INL_H_
#undef ZO_ARRAY_KERNELS_SIMD_INL_H_
#else
#define ZO_ARRAY_KERNELS_SIMD_INL_H_
#endif

#include "array/kernels/scalar_io.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::FixedTag<float, 8>;
using VF = hn::Vec<DF>;

// Lanes(d) consecutive elements of type E (element index i of p) as float.
template <Dtype E, class D>
HWY_INLINE hn::Vec<D> load_float(D d, const void* p, int64_t i) {
  if constexpr (E == Dtype::Float32) {
    return hn::LoadU(d, static_cast<const float*>(p) + i);
  } else if constexpr (E == Dtype::Bfloat16) {
    const hn::Rebind<hwy::bfloat16_t, D> dh;
    return hn::PromoteTo(d, hn::LoadU(dh, static_cast<const hwy::bfloat16_t*>(p) + i));
  } else {
    const hn::Rebind<hwy::float16_t, D> dh;
    return hn::PromoteTo(d, hn::LoadU(dh, static_cast<const hwy::float16_t*>(p) + i));
  }
}

// Eight consecutive elements of type E (element index i of p) as float.
template <Dtype E>
HWY_INLINE VF load8(const void* p, int64_t i) {
  return load_float<E>(DF(), p, i);
}

// Sum of the eight lanes of v in one fixed order.
HWY_INLINE float reduce8(VF v) {
  const hn::FixedTag<float, 4> d4;
  auto s = hn::Add(hn::LowerHalf(d4, v), hn::UpperHalf(d4, v));
  s = hn::Add(s, hn::Shuffle1032(s));
  s = hn::Add(s, hn::Shuffle0321(s));
  return hn::GetLane(s);
}

// Lane sums of eight vectors as one vector (lane i: the sum of a_i), each in the same fixed
// order whatever its position.
HWY_INLINE VF reduce8x8(VF a0, VF a1, VF a2, VF a3, VF a4, VF a5, VF a6, VF a7) {
  const DF df;
  const hn::Repartition<double, DF> dd;
  auto pair = [&](VF x, VF y) { return hn::Add(hn::InterleaveLower(df, x, y), hn::InterleaveUpper(df, x, y)); };
  auto quad = [&](VF x, VF y) {
    const auto xd = hn::BitCast(dd, x), yd = hn::BitCast(dd, y);
    return hn::Add(hn::BitCast(df, hn::InterleaveLower(dd, xd, yd)), hn::BitCast(df, hn::InterleaveUpper(dd, xd, yd)));
  };
  const VF c0 = quad(pair(a0, a1), pair(a2, a3));
  const VF c1 = quad(pair(a4, a5), pair(a6, a7));
  return hn::Add(hn::ConcatLowerLower(df, c1, c0), hn::ConcatUpperUpper(df, c1, c0));
}

#endif  // HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
