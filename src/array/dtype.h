// Element types of arrays, in the library's fixed order (the order is an interface: codes are
// stored in files and passed across the flat binding layer).
//
// Kernels compute Bool, Uint8, Uint32, Int32, Int64, Float16, Bfloat16 and Float32 (and the
// other real types, which cost nothing extra); Complex64 exists for creation, copies and views
// only, and operations on it are refused when they are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "array/half.h"

namespace zo::array {

enum class Dtype : int32_t {
  Bool = 0,
  Uint8 = 1,
  Uint16 = 2,
  Uint32 = 3,
  Uint64 = 4,
  Int8 = 5,
  Int16 = 6,
  Int32 = 7,
  Int64 = 8,
  Float16 = 9,
  Float32 = 10,
  Float64 = 11,
  Bfloat16 = 12,
  Complex64 = 13,
};

inline constexpr int kNumDtypes = 14;

// Size of one element in bytes.
size_t size_of(Dtype t);
// "Bool", "Uint8", ..., "Complex64".
const char* dtype_name(Dtype t);
// Lower-case short name used in error texts ("bool", "uint8", ..., "bfloat16").
const char* dtype_short_name(Dtype t);

bool is_floating(Dtype t);  // Float16, Float32, Float64, Bfloat16
bool is_integer(Dtype t);   // signed or unsigned integers (not Bool)
bool is_unsigned(Dtype t);  // Uint*
bool is_complex(Dtype t);

// The type a binary operation computes in, following the library's promotion table:
// bool joins anything; unsigned with signed widens to the next signed size (u32+i32 -> i64,
// u64+signed -> f32); integers with a float give that float; f16 with bf16 gives f32; floats
// widen; complex wins.
Dtype promote_types(Dtype a, Dtype b);

// Float32 for integers and Bool, the type itself for floats (divide, exp, ... on integers).
Dtype at_least_float(Dtype t);

// Maps a C++ element type to its Dtype.
template <typename T>
struct DtypeOf;
template <>
struct DtypeOf<bool> {
  static constexpr Dtype value = Dtype::Bool;
};
template <>
struct DtypeOf<uint8_t> {
  static constexpr Dtype value = Dtype::Uint8;
};
template <>
struct DtypeOf<uint16_t> {
  static constexpr Dtype value = Dtype::Uint16;
};
template <>
struct DtypeOf<uint32_t> {
  static constexpr Dtype value = Dtype::Uint32;
};
template <>
struct DtypeOf<uint64_t> {
  static constexpr Dtype value = Dtype::Uint64;
};
template <>
struct DtypeOf<int8_t> {
  static constexpr Dtype value = Dtype::Int8;
};
template <>
struct DtypeOf<int16_t> {
  static constexpr Dtype value = Dtype::Int16;
};
template <>
struct DtypeOf<int32_t> {
  static constexpr Dtype value = Dtype::Int32;
};
template <>
struct DtypeOf<int64_t> {
  static constexpr Dtype value = Dtype::Int64;
};
template <>
struct DtypeOf<float16_t> {
  static constexpr Dtype value = Dtype::Float16;
};
template <>
struct DtypeOf<float> {
  static constexpr Dtype value = Dtype::Float32;
};
template <>
struct DtypeOf<double> {
  static constexpr Dtype value = Dtype::Float64;
};
template <>
struct DtypeOf<bfloat16_t> {
  static constexpr Dtype value = Dtype::Bfloat16;
};
template <>
struct DtypeOf<complex64_t> {
  static constexpr Dtype value = Dtype::Complex64;
};

template <typename T>
inline constexpr Dtype dtype_of = DtypeOf<T>::value;

}  // namespace zo::array
