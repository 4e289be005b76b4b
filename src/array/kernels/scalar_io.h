// Element loads and stores for the float kernels (quantised products, norms, rotary
// embedding, attention, convolutions).
//
// Kernels take raw pointers plus a `Dtype` (Float32, Float16 or Bfloat16) for each floating
// input or output, dispatch it once to a template parameter and then run plain loops over `Store<E>` values. All
// arithmetic happens in float32; `store<E>` rounds to nearest even (NaN stays NaN).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "array/dtype.h"

namespace zo::array::kernels {

// Byte size of a kernel float type (REQUIRES: Float32, Float16 or Bfloat16); inline because
// the kernels compute strides with it inside their loops.
constexpr int elem_size(Dtype e) { return e == Dtype::Float32 ? 4 : 2; }

inline float bf16_to_f32(uint16_t h) { return std::bit_cast<float>(uint32_t(h) << 16); }

inline uint16_t f32_to_bf16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40);  // quiet NaN
  u += 0x7fffu + ((u >> 16) & 1u);
  return uint16_t(u >> 16);
}

inline float f16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t man = h & 0x3ffu;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (man << 13));
  if (exp != 0) return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
  // Subnormal or zero: man * 2^-24, exact in float32.
  const float v = float(man) * 5.9604644775390625e-08f;
  return sign ? -v : v;
}

inline uint16_t f32_to_f16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return uint16_t(sign | 0x7e00u | ((a >> 13) & 0x3ffu));  // NaN
  if (a >= 0x477ff000u) return uint16_t(sign | 0x7c00u);                        // rounds to or beyond infinity
  if (a < 0x38800000u) {
    // Result is subnormal (or zero): round a * 2^24 to an integer, ties to even.
    const float scaled = std::bit_cast<float>(a) * 16777216.0f;
    // Adding 2^23 rounds to an integer in the current (nearest-even) mode.
    const float r = (scaled + 8388608.0f) - 8388608.0f;
    return uint16_t(sign | uint16_t(r));
  }
  uint32_t m = a + 0xfffu + ((a >> 13) & 1u) - (112u << 23);
  return uint16_t(sign | (m >> 13));
}

// Storage type and conversions of one element tag.
template <Dtype E>
struct ElemTraits;
template <>
struct ElemTraits<Dtype::Float32> {
  using type = float;
  static float load(float v) { return v; }
  static float store(float v) { return v; }
};
template <>
struct ElemTraits<Dtype::Float16> {
  using type = uint16_t;
  static float load(uint16_t v) { return f16_to_f32(v); }
  static uint16_t store(float v) { return f32_to_f16(v); }
};
template <>
struct ElemTraits<Dtype::Bfloat16> {
  using type = uint16_t;
  static float load(uint16_t v) { return bf16_to_f32(v); }
  static uint16_t store(float v) { return f32_to_bf16(v); }
};

template <Dtype E>
using Store = typename ElemTraits<E>::type;

template <Dtype E>
inline float load(const void* p, int64_t i) {
  return ElemTraits<E>::load(static_cast<const Store<E>*>(p)[i]);
}
template <Dtype E>
inline void store(void* p, int64_t i, float v) {
  static_cast<Store<E>*>(p)[i] = ElemTraits<E>::store(v);
}

// Rounds v to the precision of E and back (what storing and reloading would give).
template <Dtype E>
inline float round_to(float v) {
  return ElemTraits<E>::load(ElemTraits<E>::store(v));
}
inline float round_to(Dtype e, float v) {
  switch (e) {
    case Dtype::Float32: return v;
    case Dtype::Float16: return round_to<Dtype::Float16>(v);
    case Dtype::Bfloat16: return round_to<Dtype::Bfloat16>(v);
    default: break;
  }
  return v;
}

// Run-time element load, for code off the hot path (references, small set-up loops).
inline float load_dyn(Dtype e, const void* p, int64_t i) {
  switch (e) {
    case Dtype::Float32: return load<Dtype::Float32>(p, i);
    case Dtype::Float16: return load<Dtype::Float16>(p, i);
    case Dtype::Bfloat16: return load<Dtype::Bfloat16>(p, i);
    default: break;
  }
  return 0.0f;
}
inline void store_dyn(Dtype e, void* p, int64_t i, float v) {
  switch (e) {
    case Dtype::Float32: store<Dtype::Float32>(p, i, v); break;
    case Dtype::Float16: store<Dtype::Float16>(p, i, v); break;
    case Dtype::Bfloat16: store<Dtype::Bfloat16>(p, i, v); break;
    default: break;
  }
}

// Calls f(std::integral_constant<Dtype, E>{}) for the run-time tag e.
template <class F>
decltype(auto) dispatch_elem(Dtype e, F&& f) {
  switch (e) {
    case Dtype::Float16: return f(std::integral_constant<Dtype, Dtype::Float16>{});
    case Dtype::Bfloat16: return f(std::integral_constant<Dtype, Dtype::Bfloat16>{});
    default: break;
  }
  return f(std::integral_constant<Dtype, Dtype::Float32>{});
}

}  // namespace zo::array::kernels
