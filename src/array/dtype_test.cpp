/*
 * Checks the dtype tables, the promotion rules and the 16-bit float conversions. Sizes, names and
 * promotions are compared with literal tables, the conversions with a brute-force search over
 * 65536 bit patterns. That search decodes each pattern with the library's own bits-to-float
 * function, so it judges only the narrowing direction and relies on the widening one.
 */
#include "array/dtype.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace zo::array {
namespace {

TEST(Dtype, SizesAndNamesInLibraryOrder) {
  // Entry i belongs to the enumerator with value i, so both tables must follow the enum's order.
  const size_t sizes[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 8};
  const char* names[] = {"Bool",  "Uint8", "Uint16",  "Uint32",  "Uint64",  "Int8",     "Int16",
                         "Int32", "Int64", "Float16", "Float32", "Float64", "Bfloat16", "Complex64"};
  for (int i = 0; i < kNumDtypes; ++i) {
    EXPECT_EQ(size_of(static_cast<Dtype>(i)), sizes[i]) << i;
    EXPECT_STREQ(dtype_name(static_cast<Dtype>(i)), names[i]);
  }
}

TEST(Dtype, PromotionTable) {
  using D = Dtype;
  struct Case {
    D a, b, want;
  };
  // Two types that cannot hold each other's values promote to a third: Uint8 with Int8 gives
  // Int16. An integer paired with a float takes the float's type, even Int64 with Float16.
  const Case cases[] = {
      {D::Bfloat16, D::Float16, D::Float32}, {D::Uint32, D::Int32, D::Int64},
      {D::Int32, D::Bfloat16, D::Bfloat16},  {D::Uint8, D::Int8, D::Int16},
      {D::Uint64, D::Int8, D::Float32},      {D::Bool, D::Uint8, D::Uint8},
      {D::Bool, D::Bool, D::Bool},           {D::Int64, D::Float16, D::Float16},
      {D::Float32, D::Bfloat16, D::Float32}, {D::Uint16, D::Int16, D::Int32},
      {D::Float32, D::Float64, D::Float64},  {D::Int32, D::Complex64, D::Complex64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promote_types(c.a, c.b), c.want) << dtype_name(c.a) << "+" << dtype_name(c.b);
    EXPECT_EQ(promote_types(c.b, c.a), c.want) << "symmetric " << dtype_name(c.a) << "+" << dtype_name(c.b);
  }
  EXPECT_EQ(at_least_float(Dtype::Int32), Dtype::Float32);
  EXPECT_EQ(at_least_float(Dtype::Bfloat16), Dtype::Bfloat16);
}

// Nearest value among all finite 16-bit patterns, ties to the even pattern (the reference for
// round-to-nearest-even).
template <typename ToFloat>
uint16_t nearest_reference(float f, ToFloat to_float, uint16_t inf_bits) {
  double best_err = std::numeric_limits<double>::infinity();
  uint16_t best = 0;
  for (uint32_t b = 0; b < 0x10000; ++b) {
    float v = to_float(static_cast<uint16_t>(b));
    if (!std::isfinite(v)) continue;
    // Without this, inputs near zero would tie between 0x0000 and 0x8000, both even, and the later
    // pattern would win.
    if (std::signbit(v) != std::signbit(f)) continue;
    double err = std::abs(static_cast<double>(v) - static_cast<double>(f));
    // For half, 1 + 1/2048 lies midway between 0x3c00 and 0x3c01 and keeps 0x3c00; 1 + 3/2048
    // moves on from 0x3c01 to 0x3c02.
    if (err < best_err || (err == best_err && (b & 1) == 0)) {
      best_err = err;
      best = static_cast<uint16_t>(b);
    }
  }
  // Beyond the largest finite value by half an ulp or more: infinity.
  float maxv = to_float(static_cast<uint16_t>(inf_bits - 1));
  float next = to_float(static_cast<uint16_t>(inf_bits - 2));
  // For half the limit is 65504 + (65504 - 65472) / 2 = 65520, so 65519 still gives 65504.
  if (std::abs(static_cast<double>(f)) >= static_cast<double>(maxv) + (static_cast<double>(maxv) - next) / 2)
    return static_cast<uint16_t>((std::signbit(f) ? 0x8000 : 0) | inf_bits);
  return best;
}

TEST(Dtype, HalfConversionsRoundToNearestEven) {
  // Every finite 16-bit value survives a round trip through float.
  for (uint32_t b = 0; b < 0x10000; ++b) {
    uint16_t h = static_cast<uint16_t>(b);
    float f = f16_bits_to_float(h);
    // NaNs need only stay NaN; their payload bits are not compared.
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(f16_bits_to_float(float_to_f16_bits(f))));
    } else {
      EXPECT_EQ(float_to_f16_bits(f), h) << b;
    }
    float g = bf16_bits_to_float(h);
    if (std::isnan(g)) {
      EXPECT_TRUE(std::isnan(bf16_bits_to_float(float_to_bf16_bits(g))));
    } else {
      EXPECT_EQ(float_to_bf16_bits(g), h) << b;
    }
  }
  // Random floats (normal, subnormal-half and tie cases) against the exhaustive nearest search.
  std::mt19937 rng(7);
  // 2.9802322e-08 is 2^-25, half the smallest half subnormal, and ties to zero; the next float up
  // rounds to that subnormal.
  std::vector<float> samples = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 65504.0f,       65519.0f,
                                65520.0f,           5.9604645e-08f,     2.9802322e-08f, 2.98023259e-08f,
                                1.0f + 1.0f / 256,  1.0f + 3.0f / 256};
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  // Both ends are inclusive: magnitudes run from 2^-26, which half rounds to zero, to just under
  // 2^18, which it rounds to infinity.
  std::uniform_int_distribution<int> ex(-26, 17);
  for (int i = 0; i < 120; ++i) samples.push_back((i & 1 ? -1 : 1) * std::ldexp(mant(rng), ex(rng)));
  for (float f : samples) {
    EXPECT_EQ(float_to_f16_bits(f), nearest_reference(f, f16_bits_to_float, 0x7c00)) << f;
    EXPECT_EQ(float_to_bf16_bits(f), nearest_reference(f, bf16_bits_to_float, 0x7f80)) << f;
  }
  EXPECT_TRUE(std::isnan(static_cast<float>(bfloat16_t(std::nanf("")))));
  EXPECT_TRUE(std::isnan(static_cast<float>(float16_t(std::nanf("")))));
  EXPECT_EQ(float_to_bf16_bits(std::numeric_limits<float>::infinity()), 0x7f80);
  EXPECT_EQ(float_to_f16_bits(-std::numeric_limits<float>::infinity()), 0xfc00);
}

}  // namespace
}  // namespace zo::array
