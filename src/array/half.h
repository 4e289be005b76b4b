// 16-bit floating-point element types: IEEE half (float16_t) and bfloat16 (bfloat16_t).
//
// Both are plain 16-bit storage types. Kernels compute in float and round back: conversion
// from float rounds to nearest, ties to even; NaN stays NaN (quiet), infinities stay infinite,
// and float16 produces subnormals below 2^-14.
#pragma once

#include <bit>
#include <cstdint>

namespace zo::array {

// Bit-level conversions, usable on their own (the view and loader code passes raw bits).
inline uint16_t float_to_bf16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);  // quiet NaN
  uint32_t bias = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>((x + bias) >> 16);
}

inline float bf16_bits_to_float(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

inline uint16_t float_to_f16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  x &= 0x7fffffffu;
  if (x >= 0x7f800000u) {  // inf or NaN; NaN keeps its top payload bits and is made quiet
    return x == 0x7f800000u ? (sign | 0x7c00u) : static_cast<uint16_t>(sign | 0x7e00u | ((x >> 13) & 0x3ffu));
  }
  if (x >= 0x477ff000u) return sign | 0x7c00u;  // >= 65520 rounds to infinity
  if (x < 0x38800000u) {                        // below 2^-14: subnormal half or zero
    if (x <= 0x33000000u) return sign;          // <= 2^-25 rounds to (even) zero
    uint32_t e = x >> 23;
    uint32_t m = (x & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126u - e;  // value = m * 2^(e-150) = h * 2^-24
    uint32_t h = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1u);
    uint32_t half = 1u << (shift - 1u);
    if (rem > half || (rem == half && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  uint32_t r = x + 0xfffu + ((x >> 13) & 1u);
  r -= 112u << 23;  // rebias exponent 127 -> 15
  return static_cast<uint16_t>(sign | (r >> 13));
}

inline float f16_bits_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu;
  uint32_t m = h & 0x3ffu;
  uint32_t x;
  if (e == 0x1fu) {
    x = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    x = sign | ((e + 112u) << 23) | (m << 13);
  } else if (m == 0) {
    x = sign;
  } else {                                 // subnormal: normalise the mantissa
    int shift = std::countl_zero(m) - 21;  // leading zeros within the 10-bit field, plus one
    m = (m << shift) & 0x3ffu;
    x = sign | ((113u - shift) << 23) | (m << 13);
  }
  return std::bit_cast<float>(x);
}

struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  explicit float16_t(float f) : bits(float_to_f16_bits(f)) {}
  static float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
  explicit operator float() const { return f16_bits_to_float(bits); }
};

struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  explicit bfloat16_t(float f) : bits(float_to_bf16_bits(f)) {}
  static bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
  explicit operator float() const { return bf16_bits_to_float(bits); }
};

struct complex64_t {
  float re = 0;
  float im = 0;
};

}  // namespace zo::array
