// Element loads and stores for the float kernels (quantised products, norms, rotary
// embedding, attention, convolutions).
//
// Kernels take raw pointers plus an `Elem` tag for each floating input or output, dispatch
// the tag once to a template parameter and then run plain loops over `Store<E>` values. All
// arithmetic happens in float32; `store<E>` rounds to nearest even (NaN stays NaN).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zo::array::kernels {

// The floating element types a kernel reads or writes.
enum class Elem : uint8_t { f32, f16, bf16 };

inline const char* elem_name(Elem e) {
  switch (e) {
    case Elem::f32: return "float32";
    case Elem::f16: return "float16";
    case Elem::bf16: return "bfloat16";
  }
  return "?";
}

// Result type of arithmetic between two float element types: equal types stay, float32 wins,
// float16 with bfloat16 gives float32.
inline Elem promote(Elem a, Elem b) { return a == b ? a : Elem::f32; }

inline int elem_size(Elem e) { return e == Elem::f32 ? 4 : 2; }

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
template <Elem E>
struct ElemTraits;
template <>
struct ElemTraits<Elem::f32> {
  using type = float;
  static float load(float v) { return v; }
  static float store(float v) { return v; }
};
template <>
struct ElemTraits<Elem::f16> {
  using type = uint16_t;
  static float load(uint16_t v) { return f16_to_f32(v); }
  static uint16_t store(float v) { return f32_to_f16(v); }
};
template <>
struct ElemTraits<Elem::bf16> {
  using type = uint16_t;
  static float load(uint16_t v) { return bf16_to_f32(v); }
  static uint16_t store(float v) { return f32_to_bf16(v); }
};

template <Elem E>
using Store = typename ElemTraits<E>::type;

template <Elem E>
inline float load(const void* p, int64_t i) {
  return ElemTraits<E>::load(static_cast<const Store<E>*>(p)[i]);
}
template <Elem E>
inline void store(void* p, int64_t i, float v) {
  static_cast<Store<E>*>(p)[i] = ElemTraits<E>::store(v);
}

// Rounds v to the precision of E and back (what storing and reloading would give).
template <Elem E>
inline float round_to(float v) {
  return ElemTraits<E>::load(ElemTraits<E>::store(v));
}
inline float round_to(Elem e, float v) {
  switch (e) {
    case Elem::f32: return v;
    case Elem::f16: return round_to<Elem::f16>(v);
    case Elem::bf16: return round_to<Elem::bf16>(v);
  }
  return v;
}

// Run-time element load, for code off the hot path (references, small set-up loops).
inline float load_dyn(Elem e, const void* p, int64_t i) {
  switch (e) {
    case Elem::f32: return load<Elem::f32>(p, i);
    case Elem::f16: return load<Elem::f16>(p, i);
    case Elem::bf16: return load<Elem::bf16>(p, i);
  }
  return 0.0f;
}
inline void store_dyn(Elem e, void* p, int64_t i, float v) {
  switch (e) {
    case Elem::f32: store<Elem::f32>(p, i, v); break;
    case Elem::f16: store<Elem::f16>(p, i, v); break;
    case Elem::bf16: store<Elem::bf16>(p, i, v); break;
  }
}

// Calls f(std::integral_constant<Elem, E>{}) for the run-time tag e.
template <class F>
decltype(auto) dispatch_elem(Elem e, F&& f) {
  switch (e) {
    case Elem::f16: return f(std::integral_constant<Elem, Elem::f16>{});
    case Elem::bf16: return f(std::integral_constant<Elem, Elem::bf16>{});
    case Elem::f32: break;
  }
  return f(std::integral_constant<Elem, Elem::f32>{});
}

}  // namespace zo::array::kernels
