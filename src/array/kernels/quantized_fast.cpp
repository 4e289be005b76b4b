// SIMD affine quantised product (see quantized_fast.h). Compiled once per x86 target by
// Highway's foreach_target; the plain functions at the bottom pick the best target at run
// time. Vectors are fixed at eight floats on every target so that a row's summation order,
// and with it the result, is the same on AVX2 and AVX-512 machines.

#include "array/kernels/quantized_fast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

// Targets below AVX2 are not built: the engine's x86-64 baseline is AVX2+FMA+F16C.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels/quantized_fast.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"

#include "array/kernels/elementwise_fast.h"
#include "array/kernels/quantized_bf16dot.h"
#include "array/kernels/scalar_io.h"
#include "base/check.h"

HWY_BEFORE_NAMESPACE();
namespace zo::array::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET <= HWY_AVX2 && HWY_ARCH_X86

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::FixedTag<float, 8>;
using DU = hn::FixedTag<uint32_t, 8>;
using DI = hn::FixedTag<int32_t, 8>;
using VF = hn::Vec<DF>;

// Codes j of the eight words of a block, as float (code j of word w in lane w), times
// 2^(J * BITS) except for the top code: the code is masked in place, which saves the shift,
// and x is stored divided by the same power of two (see qmm_fast_prepare_x), so each product
// is exactly code * x. The top code is shifted down: in place it would not fit a signed int.
template <int BITS, int J, class D>
HWY_INLINE hn::Vec<D> code_lanes(D d, hn::Vec<hn::RebindToUnsigned<D>> words) {
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  constexpr uint32_t kMask = (1u << BITS) - 1u;
  if constexpr (J == 32 / BITS - 1) {
    return hn::ConvertTo(d, hn::BitCast(di, hn::ShiftRight<J * BITS>(words)));
  } else {
    return hn::ConvertTo(d, hn::BitCast(di, hn::And(words, hn::Set(du, kMask << (J * BITS)))));
  }
}

// code_lanes<BITS, J> made without an int-to-float conversion: the masked code, which is below
// 2^23, becomes the mantissa of 2^23 (exactly 2^23 + code), and 2^23 is subtracted (exact).
template <int BITS, int J, class D>
HWY_INLINE hn::Vec<D> magic_code(D d, hn::Vec<hn::RebindToUnsigned<D>> words) {
  const hn::RebindToUnsigned<D> du;
  constexpr uint32_t kMask = (1u << BITS) - 1u;
  static_assert((J + 1) * BITS <= 23, "the code must fit the mantissa");
  const auto bits = hn::Or(hn::And(words, hn::Set(du, kMask << (J * BITS))), hn::Set(du, 0x4B000000u));
  return hn::Sub(hn::BitCast(d, bits), hn::Set(d, 8388608.0f));
}

// Codes j of the eight words of a block as E2M1 values (mxfp4): the magnitude from a table of
// the eight non-negative values, the sign from bit 3.
template <int J, class D>
HWY_INLINE hn::Vec<D> fp4_lanes(D d, hn::Vec<hn::RebindToUnsigned<D>> words) {
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  // Twice over, so that a sixteen-lane table holds the eight values in each half.
  HWY_ALIGN static constexpr float kMagnitudes[16] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
                                                      0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const hn::Vec<D> table = hn::Load(d, kMagnitudes);
  const auto code = hn::ShiftRight<J * 4>(words);
  const auto idx = hn::BitCast(di, hn::And(code, hn::Set(du, 7u)));
  const hn::Vec<D> mag = hn::TableLookupLanes(table, hn::IndicesFromVec(d, idx));
  const auto sign = hn::ShiftLeft<28>(hn::And(code, hn::Set(du, 8u)));
  return hn::BitCast(d, hn::Xor(hn::BitCast(du, mag), sign));
}

// All codes of the words in `words` (code j in c[j]).
template <int BITS, bool FP4, class D>
HWY_INLINE void unpack_codes(D d, hn::Vec<hn::RebindToUnsigned<D>> words, hn::Vec<D>* c) {
  if constexpr (FP4) {
    c[0] = fp4_lanes<0>(d, words);
    c[1] = fp4_lanes<1>(d, words);
    c[2] = fp4_lanes<2>(d, words);
    c[3] = fp4_lanes<3>(d, words);
    c[4] = fp4_lanes<4>(d, words);
    c[5] = fp4_lanes<5>(d, words);
    c[6] = fp4_lanes<6>(d, words);
    c[7] = fp4_lanes<7>(d, words);
  } else {
    c[0] = code_lanes<BITS, 0>(d, words);
    c[1] = code_lanes<BITS, 1>(d, words);
    c[2] = code_lanes<BITS, 2>(d, words);
    c[3] = code_lanes<BITS, 3>(d, words);
    if constexpr (BITS == 4) {
      c[4] = code_lanes<BITS, 4>(d, words);
      c[5] = code_lanes<BITS, 5>(d, words);
      c[6] = code_lanes<BITS, 6>(d, words);
      c[7] = code_lanes<BITS, 7>(d, words);
    }
  }
}

// Code J of the words (one of the values unpack_codes gives).
template <int BITS, bool FP4, int J, class D>
HWY_INLINE hn::Vec<D> code_j(D d, hn::Vec<hn::RebindToUnsigned<D>> words) {
  if constexpr (FP4) {
    return fp4_lanes<J>(d, words);
  } else {
    return code_lanes<BITS, J>(d, words);
  }
}

// Step J of a group's products into the two partial sums: even steps into d0, odd into d1,
// the first step of each a plain product. Every kernel keeps this order, so a row's bits do not
// depend on which kernel computed it.
template <int J, class V>
HWY_INLINE void accumulate_step(V& d0, V& d1, V c, V x) {
  if constexpr (J == 0) {
    d0 = hn::Mul(c, x);
  } else if constexpr (J == 1) {
    d1 = hn::Mul(c, x);
  } else if constexpr (J % 2 == 0) {
    d0 = hn::MulAdd(c, x, d0);
  } else {
    d1 = hn::MulAdd(c, x, d1);
  }
}

// Each of `rows` x rows' group sums, zero-padded to groups_padded (whole vectors) for bias_dot,
// one row after another.
inline void pad_group_sums(const float* xsum, int64_t rows, int64_t groups, int64_t groups_padded,
                           std::vector<float>& out) {
  out.assign(size_t(rows * groups_padded), 0.0f);
  for (int64_t r = 0; r < rows; ++r)
    std::copy(xsum + r * groups, xsum + (r + 1) * groups, out.begin() + r * groups_padded);
}

// acc[r] += s * (sum over codes j of c[j] * x_j) for each row r, where x_j of row r starts at
// xp + r * K + off + j * xstride. The two partial sums and their order are fixed.
template <int kPer, int ROWS, class D>
HWY_INLINE void fma_rows(D d, const hn::Vec<D>* c, hn::Vec<D> s, const float* xp, int64_t K, int64_t off,
                         int64_t xstride, hn::Vec<D>* acc) {
  for (int r = 0; r < ROWS; ++r) {
    const float* xb = xp + r * K + off;
    auto d0 = hn::Mul(c[0], hn::LoadU(d, xb));
    auto d1 = hn::Mul(c[1], hn::LoadU(d, xb + xstride));
    d0 = hn::MulAdd(c[2], hn::LoadU(d, xb + 2 * xstride), d0);
    d1 = hn::MulAdd(c[3], hn::LoadU(d, xb + 3 * xstride), d1);
    if constexpr (kPer == 8) {
      d0 = hn::MulAdd(c[4], hn::LoadU(d, xb + 4 * xstride), d0);
      d1 = hn::MulAdd(c[5], hn::LoadU(d, xb + 5 * xstride), d1);
      d0 = hn::MulAdd(c[6], hn::LoadU(d, xb + 6 * xstride), d0);
      d1 = hn::MulAdd(c[7], hn::LoadU(d, xb + 7 * xstride), d1);
    }
    acc[r] = hn::MulAdd(s, hn::Add(d0, d1), acc[r]);
  }
}

// The E8M0 scale 2^(byte - 127) (255 is NaN).
HWY_INLINE float e8m0_scale(uint8_t byte) {
  if (byte == 255) return std::numeric_limits<float>::quiet_NaN();
  if (byte == 0) return std::bit_cast<float>(uint32_t(0x00400000u));  // 2^-127, subnormal
  return std::bit_cast<float>(uint32_t(byte) << 23);
}

// Eight contiguous values of a scale or bias row from element `at` on, as float (exact): bf16
// by a shift, f16 by F16C.
template <Dtype SE>
HWY_INLINE VF load8(const void* p, int64_t at) {
  const DF df;
  if constexpr (SE == Dtype::Float32) {
    return hn::LoadU(df, static_cast<const float*>(p) + at);
  } else if constexpr (SE == Dtype::Bfloat16) {
    const DU du;
    const hn::Rebind<uint16_t, DF> d16;
    return hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du, hn::LoadU(d16, static_cast<const uint16_t*>(p) + at))));
  } else {
    const hn::Rebind<hwy::float16_t, DF> dh;
    return hn::PromoteTo(df, hn::LoadU(dh, static_cast<const hwy::float16_t*>(p) + at));
  }
}

// n values of a scale or bias row from element `base` on, `stride` apart, as float (exact for
// every element type). Contiguous bf16 and f16 rows convert eight at a time.
template <Dtype SE>
HWY_INLINE void row_to_float(const void* p, int64_t base, int64_t stride, int64_t n, float* out) {
  int64_t i = 0;
  if (SE != Dtype::Float32 && stride == 1) {
    for (; i + 8 <= n; i += 8) hn::StoreU(load8<SE>(p, base + i), DF(), out + i);
  }
  for (; i < n; ++i) out[i] = load<SE>(p, base + i * stride);
}

// Weight row n's group scales as floats: e8m0 exponents for FP4, else the stored scale type.
template <Dtype SE, bool FP4>
HWY_INLINE void scales_to_float(const QuantMatrix& m, int64_t n, int64_t groups, float* d) {
  const int64_t base = n * m.s_row_stride;
  if constexpr (FP4) {
    for (int64_t g = 0; g < groups; ++g)
      d[g] = e8m0_scale(static_cast<const uint8_t*>(m.scales)[base + g * m.s_col_stride]);
  } else {
    row_to_float<SE>(m.scales, base, m.s_col_stride, groups, d);
  }
}

// Fixed-order sum of the eight lanes, ((t0 + t1) + (t2 + t3)) + ((t4 + t5) + (t6 + t7)), in
// registers: each step adds lane pairs with the lower lane as the first operand.
HWY_INLINE float lanes_sum(VF v) {
  const DF df;
  const hn::Repartition<double, DF> dd;
  const VF pairs = hn::Add(v, hn::Reverse2(df, v));  // lanes 0, 2, 4, 6: t0 + t1, t2 + t3, ...
  const VF quads = hn::Add(pairs, hn::BitCast(df, hn::Reverse2(dd, hn::BitCast(dd, pairs))));  // lanes 0, 4
  return hn::GetLane(quads) + hn::GetLane(hn::UpperHalf(hn::Half<DF>(), quads));
}

// Sum over groups of bias * (sum of x over the group) for one row, in a fixed order (eight
// lanes, then the lanes). `b` and `xs` are float rows of `groups` values, zero-padded to a
// multiple of eight: the last step of a count that is not a multiple of eight multiplies the
// padding (0 * 0), and a count that is a multiple of eight adds +0 to every lane instead.
HWY_INLINE float bias_dot(const float* b, const float* xs, int64_t groups) {
  const DF df;
  VF acc = hn::Zero(df);
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) acc = hn::MulAdd(hn::LoadU(df, b + g), hn::LoadU(df, xs + g), acc);
  if (g == groups) {
    acc = hn::Add(acc, hn::Zero(df));
  } else {
    acc = hn::MulAdd(hn::LoadU(df, b + g), hn::LoadU(df, xs + g), acc);
  }
  return lanes_sum(acc);
}

// Bytes of packed codes between the one-row kernel's reads and its prefetches.
constexpr int64_t kAheadBytes = 2048;

// ROWS rows of x against weight rows [n0, n1). The accumulators live in registers (ROWS is a
// compile-time constant); every row is summed exactly as it would be alone.
//
// Blocks are taken in pairs: even blocks accumulate into one set of eight lanes, odd blocks
// into another, and the two are added at the end (an odd last block goes to the even set).
// On AVX-512 a pair is one sixteen-lane vector (even block in the low half); on AVX2 it is two
// eight-lane vectors. Every lane sees the same operations in the same order on both, so the
// results do not depend on the machine.
template <int BITS, Dtype SE, bool FP4, int ROWS>
void rows_impl(const QmmArgs& a, const float* xp, const float* xsum, int64_t n0, int64_t n1, float* y,
               int64_t y_stride) {
  constexpr int kPer = 32 / BITS;   // codes per word
  constexpr int kBlock = 8 * kPer;  // codes per block of eight words
  const DF df;
  const DU du;
  const QuantMatrix& m = a.w;
  const int gs = m.group_size;
  const int64_t K = a.K, groups = K / gs, blocks = K / kBlock, pairs = blocks / 2;
  // 4-bit, group 32: a block holds two groups, lanes 0-3 and 4-7.
  const bool split = kBlock > gs;
  // Blocks per group is a power of two (1, 2 or 4): a shift, not a division, per block.
  const int group_shift = split ? 0 : std::countr_zero(unsigned(gs / kBlock));
#if HWY_TARGET <= HWY_AVX3
  using DW = hn::FixedTag<float, 16>;
  const DW dw;
  const hn::RebindToUnsigned<DW> duw;
#endif
  // The scales of weight row n as float, converted once per row into one of four slots
  // (rows n .. n + 3 never collide), and the eight lanes of scales of block b of a row.
  thread_local std::vector<float> scale_slots;
  scale_slots.resize(size_t(4 * groups));
  int64_t slot_row[4] = {-1, -1, -1, -1};
  auto row_scales = [&](int64_t n) -> const float* {
    float* d = scale_slots.data() + (n & 3) * groups;
    if (slot_row[n & 3] != n) {
      scales_to_float<SE, FP4>(m, n, groups, d);
      slot_row[n & 3] = n;
    }
    return d;
  };
  auto block_scale_of = [&](const float* sc, int64_t b) {
    if (split) {  // two groups of 32 per block
      return hn::ConcatUpperLower(df, hn::Set(df, sc[2 * b + 1]), hn::Set(df, sc[2 * b]));
    }
    return hn::Set(df, sc[b >> group_shift]);
  };
#if HWY_TARGET <= HWY_AVX3
  // Several weight rows at a time: each load of x serves all of them and each unpacked code
  // serves every x row (four weight rows for one x row, two for up to four x rows; 29 vector
  // registers at most). Every (x row, weight row) pair goes through the operations of the
  // one-row loop below in the same order, so its result does not change.
  constexpr int kMulti = ROWS == 1 ? 4 : 2;
  constexpr bool kUseMulti = ROWS <= 4;
  hn::Vec<DW> pre[ROWS * kMulti];
  auto multi_pairs = [&](int64_t n) {
    const uint32_t* rows[kMulti];
    const float* scs[kMulti];
#pragma GCC unroll 4
    for (int i = 0; i < kMulti; ++i) {
      rows[i] = m.w + (n + i) * m.w_row_stride;
      scs[i] = row_scales(n + i);
    }
#pragma GCC unroll 16
    for (int i = 0; i < ROWS * kMulti; ++i) pre[i] = hn::Zero(dw);
    for (int64_t p = 0; p < pairs; ++p) {
      hn::Vec<hn::RebindToUnsigned<DW>> words[kMulti];
      hn::Vec<DW> d0[ROWS * kMulti], d1[ROWS * kMulti];
#pragma GCC unroll 4
      for (int i = 0; i < kMulti; ++i) {
        __builtin_prefetch(rows[i] + (p + 4) * 16);
        words[i] = hn::LoadU(duw, rows[i] + p * 16);
      }
      const float* xb = xp + p * 2 * kBlock;
      auto step = [&](auto jt) {
        constexpr int J = decltype(jt)::value;
        hn::Vec<DW> c[kMulti];
#pragma GCC unroll 4
        for (int i = 0; i < kMulti; ++i) c[i] = code_j<BITS, FP4, J>(dw, words[i]);
#pragma GCC unroll 4
        for (int r = 0; r < ROWS; ++r) {
          const hn::Vec<DW> x = hn::LoadU(dw, xb + r * K + J * 16);
#pragma GCC unroll 4
          for (int i = 0; i < kMulti; ++i) {
            const int k = r * kMulti + i;
            accumulate_step<J>(d0[k], d1[k], c[i], x);
          }
        }
      };
      [&]<int... J>(std::integer_sequence<int, J...>) { (step(std::integral_constant<int, J>{}), ...); }
      (std::make_integer_sequence<int, kPer>{});
#pragma GCC unroll 4
      for (int i = 0; i < kMulti; ++i) {
        const hn::Vec<DW> sc = hn::Combine(dw, block_scale_of(scs[i], 2 * p + 1), block_scale_of(scs[i], 2 * p));
#pragma GCC unroll 4
        for (int r = 0; r < ROWS; ++r) {
          const int k = r * kMulti + i;
          pre[k] = hn::MulAdd(sc, hn::Add(d0[k], d1[k]), pre[k]);
        }
      }
    }
  };
#endif
  // Memory is asked for a fixed distance ahead of the codes being read (kAheadBytes), which
  // runs on into the next rows: the caller asks for its whole block of rows up front, and a
  // one-row product that only looks a few lines ahead within its row leaves the memory idle at
  // every row and block boundary. On one core this takes cold rows from 13-14 to 12 cycles per
  // 64 weights. The rows' scales and biases are asked for the same distance ahead.
  const int64_t ahead = std::max<int64_t>(1, kAheadBytes / std::max<int64_t>(m.w_row_stride * 4, 1));
  const int64_t scale_bytes = FP4 ? 1 : int64_t(elem_size(SE));
  // The biases of the current weight row as float, and each x row's group sums, both
  // zero-padded to whole vectors for bias_dot: one conversion per weight row instead of one
  // per (x row, weight row), and no element-by-element tail.
  const bool has_biases = !FP4 && m.biases != nullptr;
  const int64_t groups_padded = (groups + 7) / 8 * 8;
  thread_local std::vector<float> bias_row, xs_padded;
  if (has_biases) {
    bias_row.assign(size_t(groups_padded), 0.0f);
    pad_group_sums(xsum, ROWS, groups, groups_padded, xs_padded);
  }
  for (int64_t n = n0, group_end = n0; n < n1; ++n) {
    if (m.s_col_stride == 1 && n + ahead < a.N) {
      const int64_t at = (n + ahead) * m.s_row_stride * scale_bytes;
      __builtin_prefetch(static_cast<const char*>(m.scales) + at, 0, 2);
      if (!FP4 && m.biases != nullptr) __builtin_prefetch(static_cast<const char*>(m.biases) + at, 0, 2);
    }
    bool have_pre = false;
#if HWY_TARGET <= HWY_AVX3
    if constexpr (kUseMulti) {
      if (n >= group_end && n + kMulti <= n1) {
        multi_pairs(n);
        group_end = n + kMulti;
      }
      have_pre = n < group_end;
    }
#endif
    const uint32_t* row = m.w + n * m.w_row_stride;
    const int64_t srow = n * m.s_row_stride;
    const float* scn = row_scales(n);
    auto block_scale = [&](int64_t b) { return block_scale_of(scn, b); };
    VF even[ROWS], odd[ROWS];
#if HWY_TARGET <= HWY_AVX3
    hn::Vec<DW> acc[ROWS];
    for (int r = 0; r < ROWS; ++r) acc[r] = hn::Zero(dw);
    if (have_pre) {
      for (int r = 0; r < ROWS; ++r) acc[r] = pre[r * kMulti + (n - (group_end - kMulti))];
    }
    for (int64_t p = 0; !have_pre && p < pairs; ++p) {
      __builtin_prefetch(row + (p + 4) * 16);
      const auto words = hn::LoadU(duw, row + p * 16);
      const hn::Vec<DW> s = hn::Combine(dw, block_scale(2 * p + 1), block_scale(2 * p));
      hn::Vec<DW> c[kPer];
      unpack_codes<BITS, FP4>(dw, words, c);
      fma_rows<kPer, ROWS>(dw, c, s, xp, K, p * 2 * kBlock, 16, acc);
    }
    for (int r = 0; r < ROWS; ++r) {
      even[r] = hn::LowerHalf(df, acc[r]);
      odd[r] = hn::UpperHalf(df, acc[r]);
    }
#else
    for (int r = 0; r < ROWS; ++r) even[r] = odd[r] = hn::Zero(df);
    // One x row (decode): the even and odd blocks of a pair go through their code steps side
    // by side, four independent chains in program order instead of two, which keeps more
    // multiply-adds ready to issue. Each chain's operations and their order are those of
    // fma_rows below. The loop is compiled once per group layout (two groups per block, or
    // 2^shift blocks per group), so that a block's scale is one load with no shift or branch.
    auto one_row_pairs = [&](auto layout) {
      constexpr int kShift = decltype(layout)::value;  // -1: two groups of 32 per block
      // Integer-to-float conversions have one port on some cores (AMD Zen 2) and bound this
      // loop there; one code of each pair is made by the exponent trick instead.
      constexpr int kMagicJ = BITS == 4 && !FP4 ? 0 : -1;
      auto scale_at = [&](int64_t b) {
        if constexpr (kShift < 0) {
          return hn::ConcatUpperLower(df, hn::Set(df, scn[2 * b + 1]), hn::Set(df, scn[2 * b]));
        } else {
          return hn::Set(df, scn[b >> kShift]);
        }
      };
      for (int64_t p = 0; p < pairs; ++p) {
        __builtin_prefetch(row + p * 16 + kAheadBytes / 4, 0, 2);
        const auto we = hn::LoadU(du, row + p * 16), wo = hn::LoadU(du, row + p * 16 + 8);
        const float* xb = xp + p * 2 * kBlock;
        VF d0e, d1e, d0o, d1o;
        auto step = [&](auto jt) {
          constexpr int J = decltype(jt)::value;
          VF ce;
          if constexpr (J == kMagicJ) {
            ce = magic_code<BITS, J>(df, we);
          } else {
            ce = code_j<BITS, FP4, J>(df, we);
          }
          const VF co = code_j<BITS, FP4, J>(df, wo);
          const VF xe = hn::LoadU(df, xb + J * 16), xo = hn::LoadU(df, xb + J * 16 + 8);
          accumulate_step<J>(d0e, d1e, ce, xe);
          accumulate_step<J>(d0o, d1o, co, xo);
        };
        [&]<int... J>(std::integer_sequence<int, J...>) { (step(std::integral_constant<int, J>{}), ...); }
        (std::make_integer_sequence<int, kPer>{});
        even[0] = hn::MulAdd(scale_at(2 * p), hn::Add(d0e, d1e), even[0]);
        odd[0] = hn::MulAdd(scale_at(2 * p + 1), hn::Add(d0o, d1o), odd[0]);
      }
    };
    if constexpr (ROWS == 1) {
      if (split) {
        one_row_pairs(std::integral_constant<int, -1>{});
      } else if (group_shift == 0) {
        one_row_pairs(std::integral_constant<int, 0>{});
      } else if (group_shift == 1) {
        one_row_pairs(std::integral_constant<int, 1>{});
      } else {
        ZO_CHECK_MSG(group_shift == 2, "one-row product: no pair loop for this group size");
        one_row_pairs(std::integral_constant<int, 2>{});
      }
    }
    for (int64_t p = 0; ROWS > 1 && p < pairs; ++p) {
      __builtin_prefetch(row + (p + 4) * 16);
      VF c[kPer];
      unpack_codes<BITS, FP4>(df, hn::LoadU(du, row + p * 16), c);
      fma_rows<kPer, ROWS>(df, c, block_scale(2 * p), xp, K, p * 2 * kBlock, 16, even);
      unpack_codes<BITS, FP4>(df, hn::LoadU(du, row + p * 16 + 8), c);
      fma_rows<kPer, ROWS>(df, c, block_scale(2 * p + 1), xp, K, p * 2 * kBlock + 8, 16, odd);
    }
#endif
    // An unpaired last block, one weight row at a time (taken into the two-weight-row loop of
    // AVX-512, the 8-row products of rows of 960 ran 6 % slower).
    if (blocks % 2 != 0) {
      const int64_t b = blocks - 1;
      VF c[kPer];
      unpack_codes<BITS, FP4>(df, hn::LoadU(du, row + b * 8), c);
      fma_rows<kPer, ROWS>(df, c, block_scale(b), xp, K, b * kBlock, 8, even);
    }
    const float* brow = nullptr;
    if (has_biases) {
      row_to_float<SE>(m.biases, srow, m.s_col_stride, groups, bias_row.data());
      brow = bias_row.data();
    }
    for (int r = 0; r < ROWS; ++r) {
      float bsum = 0.0f;
      if (has_biases) bsum = bias_dot(brow, xs_padded.data() + r * groups_padded, groups);
      y[r * y_stride + (n - n0)] = lanes_sum(hn::Add(even[r], odd[r])) + bsum;
    }
  }
}

// One block of codes of W weight rows against R rows of x: code j of weight row i is code j of
// `words[i]`, x value j of row r is at xh + r * K + j * xstride. acc[r * W + i] += s[i] * (the
// block's sum), with the operations and order of fma_rows for every (x row, weight row) pair,
// so no result changes. Each unpacked code serves the R x rows and each x load the W weight
// rows: with one multiply-add per load the loads, not the unpacking, bound the few-row product.
template <int BITS, bool FP4, int R, int W>
HWY_INLINE void block_tile(const hn::Vec<DU>* words, const VF* s, const float* xh, int64_t K, int64_t xstride,
                           VF* acc) {
  constexpr int kPer = 32 / BITS;
  const DF df;
  VF d0[R * W], d1[R * W];
  auto step = [&](auto jt) __attribute__((always_inline)) {
    constexpr int J = decltype(jt)::value;
    VF c[W];
#pragma GCC unroll 2
    for (int i = 0; i < W; ++i) c[i] = code_j<BITS, FP4, J>(df, words[i]);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const VF x = hn::LoadU(df, xh + r * K + J * xstride);
#pragma GCC unroll 2
      for (int i = 0; i < W; ++i) {
        const int k = r * W + i;
        accumulate_step<J>(d0[k], d1[k], c[i], x);
      }
    }
  };
  [&]<int... J>(std::integer_sequence<int, J...>) __attribute__((always_inline)) {
    (step(std::integral_constant<int, J>{}), ...);
  }
  (std::make_integer_sequence<int, kPer>{});
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int i = 0; i < W; ++i)
      acc[r * W + i] = hn::MulAdd(s[i], hn::Add(d0[r * W + i], d1[r * W + i]), acc[r * W + i]);
  }
}

// `rows` (4 to 16) rows of x against weight rows [n0, n1) on AVX2, for rows too long for four
// rows of x to stay in L1: weight rows two at a time by x rows two at a time (block_tile), so
// that each x load serves two weight rows and each unpacked code two x rows; the later tiles
// read the two weight rows' codes from L1. A row sees the operations of the one-row kernel in
// its order (pairs in order, even and odd blocks apart, an unpaired last block into the even
// lanes, then the lanes and the biases' sum), so its result does not depend on how many rows
// run with it.
template <int BITS, Dtype SE, bool FP4>
void rows_pairs(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1, float* y) {
  constexpr int kPer = 32 / BITS, kBlock = 8 * kPer;
  const DF df;
  const DU du;
  const QuantMatrix& m = a.w;
  const int gs = m.group_size;
  const int64_t K = a.K, groups = K / gs, blocks = K / kBlock, pairs = blocks / 2, cols = n1 - n0;
  const bool split = kBlock > gs;
  const int group_shift = split ? 0 : std::countr_zero(unsigned(gs / kBlock));
  thread_local std::vector<float> sc_store;
  sc_store.resize(size_t(2 * groups));
  auto load_scales = [&](int64_t n, float* d) { scales_to_float<SE, FP4>(m, n, groups, d); };
  auto block_scale = [&](const float* sc, int64_t b) {
    if (split) return hn::ConcatUpperLower(df, hn::Set(df, sc[2 * b + 1]), hn::Set(df, sc[2 * b]));
    return hn::Set(df, sc[b >> group_shift]);
  };
  const bool has_biases = !FP4 && m.biases != nullptr;
  const int64_t groups_padded = (groups + 7) / 8 * 8;
  thread_local std::vector<float> bias_row, xs_padded;
  if (has_biases) {
    bias_row.assign(size_t(groups_padded), 0.0f);
    pad_group_sums(xsum, rows, groups, groups_padded, xs_padded);
  }
  // Lanes of x rows r0 .. r0 + R - 1 against weight rows n .. n + W - 1, into y.
  auto tile = [&](auto r_tag, auto w_tag, int64_t r0, int64_t n, const float* const* scs)
      __attribute__((always_inline)) {
    constexpr int R = decltype(r_tag)::value, W = decltype(w_tag)::value;
    const uint32_t* wrow[W];
#pragma GCC unroll 2
    for (int i = 0; i < W; ++i) wrow[i] = m.w + (n + i) * m.w_row_stride;
    const float* xr = xp + r0 * K;
    VF even[R * W], odd[R * W];
#pragma GCC unroll 8
    for (int k = 0; k < R * W; ++k) even[k] = odd[k] = hn::Zero(df);
    for (int64_t p = 0; p < pairs; ++p) {
      hn::Vec<DU> we[W], wo[W];
      VF se[W], so[W];
#pragma GCC unroll 2
      for (int i = 0; i < W; ++i) {
        __builtin_prefetch(wrow[i] + p * 16 + kAheadBytes / 4, 0, 2);
        we[i] = hn::LoadU(du, wrow[i] + p * 16);
        wo[i] = hn::LoadU(du, wrow[i] + p * 16 + 8);
        se[i] = block_scale(scs[i], 2 * p);
        so[i] = block_scale(scs[i], 2 * p + 1);
      }
      block_tile<BITS, FP4, R, W>(we, se, xr + p * 2 * kBlock, K, 16, even);
      block_tile<BITS, FP4, R, W>(wo, so, xr + p * 2 * kBlock + 8, K, 16, odd);
    }
    if (blocks % 2 != 0) {
      const int64_t b = blocks - 1;
      hn::Vec<DU> wl[W];
      VF sl[W];
#pragma GCC unroll 2
      for (int i = 0; i < W; ++i) {
        wl[i] = hn::LoadU(du, wrow[i] + b * 8);
        sl[i] = block_scale(scs[i], b);
      }
      block_tile<BITS, FP4, R, W>(wl, sl, xr + b * kBlock, K, 8, even);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
      for (int i = 0; i < W; ++i)
        y[(r0 + r) * cols + (n + i - n0)] = lanes_sum(hn::Add(even[r * W + i], odd[r * W + i]));
    }
  };
  auto all_rows = [&](auto w_tag, int64_t n, const float* const* scs) {
    int64_t r = 0;
    for (; rows - r >= 2; r += 2) tile(std::integral_constant<int, 2>{}, w_tag, r, n, scs);
    if (rows - r == 1) tile(std::integral_constant<int, 1>{}, w_tag, r, n, scs);
  };
  for (int64_t n = n0; n < n1;) {
    const int64_t w = std::min<int64_t>(2, n1 - n);
    const float* scs[2];
    for (int64_t i = 0; i < w; ++i) {
      load_scales(n + i, sc_store.data() + i * groups);
      scs[i] = sc_store.data() + i * groups;
    }
    if (w == 2) {
      all_rows(std::integral_constant<int, 2>{}, n, scs);
    } else {
      all_rows(std::integral_constant<int, 1>{}, n, scs);
    }
    // Plus the biases' sum (+0 without biases, as the one-row kernel adds: -0 becomes +0).
    for (int64_t i = 0; i < w; ++i) {
      if (has_biases) row_to_float<SE>(m.biases, (n + i) * m.s_row_stride, m.s_col_stride, groups, bias_row.data());
      for (int64_t r = 0; r < rows; ++r) {
        float bsum = 0.0f;
        if (has_biases) bsum = bias_dot(bias_row.data(), xs_padded.data() + r * groups_padded, groups);
        y[r * cols + (n + i - n0)] += bsum;
      }
    }
    n += w;
  }
}

// Up to sixteen rows: tiles of 4 (on AVX2 two-by-two tiles for four rows and more of long
// rows, rows_pairs), 3 (AVX2), 2 and 1 rows. The split changes no row's result.
template <int BITS, Dtype SE, bool FP4 = false>
void rows_tiles(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1, float* y) {
  const int64_t cols = n1 - n0, K = a.K, groups = K / a.w.group_size;
  int64_t r = 0;
  auto run = [&](auto rows_tag) {
    constexpr int R = decltype(rows_tag)::value;
    rows_impl<BITS, SE, FP4, R>(a, xp + r * K, xsum + r * groups, n0, n1, y + r * cols, cols);
    r += R;
  };
#if HWY_TARGET <= HWY_AVX3
  // Two weight rows by four x rows fill the registers; eight rows go as two tiles of four. (One
  // weight row by eight x rows, each code serving eight rows, ran the 8-row products of a
  // 360M-sized model 2 to 2.5 times slower: bench_kernels batch.)
  while (rows - r >= 4) run(std::integral_constant<int, 4>{});
#else
  // Four rows and more of more than 2048 values: two weight rows by two x rows at a time
  // (rows_pairs), each x load serving both weight rows and each tile's x (two rows) staying in
  // the 32 KB L1 cache. Four rows of x of such a length no longer fit there, and a four-row tile
  // then reads its x from the L2: at K 2560 and 8192 the two-by-two tiles ran 8 and 16
  // rows in 0.7-0.95 of the time. Shorter rows keep the four-row tiles, whose x stays in L1 and
  // which unpack each code once per four rows (the two-by-two tiles ran K 960 6-13 % slower).
  if (rows >= 4 && K * 4 * int64_t(sizeof(float)) > 32 * 1024) {
    rows_pairs<BITS, SE, FP4>(a, xp, xsum, rows, n0, n1, y);
    return;
  }
  // Eight x rows in one tile spill the sixteen registers: tiles of four, each reading the
  // weight block from cache after the first, ran eight rows of a batched decode step in 0.75
  // of the time (AVX2, bench_batched --profile rows:8).
  while (rows - r >= 4) run(std::integral_constant<int, 4>{});
  // Three rows in one tile: a window of three reads each weight block once.
  if (rows - r == 3) run(std::integral_constant<int, 3>{});
#endif
  if (rows - r >= 2) run(std::integral_constant<int, 2>{});
  if (rows - r >= 1) run(std::integral_constant<int, 1>{});
}

void QmmFastRows(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1, float* y) {
  if (a.w.mode == QuantMode::mxfp4) {
    rows_tiles<4, Dtype::Float32, true>(a, xp, xsum, rows, n0, n1, y);
    return;
  }
  dispatch_elem(a.w.scale_elem, [&](auto stag) {
    constexpr Dtype SE = decltype(stag)::value;
    if constexpr (SE == Dtype::Float32 || SE == Dtype::Float16 || SE == Dtype::Bfloat16) {
      if (a.w.bits == 4) {
        rows_tiles<4, SE>(a, xp, xsum, rows, n0, n1, y);
      } else {
        rows_tiles<8, SE>(a, xp, xsum, rows, n0, n1, y);
      }
    }
  });
}

// Lanes j of eight vectors r[w] (w < 8) as vector j: an 8x8 transpose within 8-float vectors.
// With kCols = 4 only the first four lanes of each r[w] are read and vectors 0-3 written.
template <int kCols>
HWY_INLINE void transpose8(const VF* r, VF* out) {
  const DF df;
  const hn::Repartition<double, DF> dd;
  VF a[8], b[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = hn::InterleaveLower(df, r[2 * i], r[2 * i + 1]);  // in each half: lanes 0, 1 of both rows
    a[2 * i + 1] = hn::InterleaveUpper(df, r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
    const VF* ah = a + 4 * h;
    VF* bh = b + 4 * h;
    bh[0] = hn::BitCast(df, hn::InterleaveLower(dd, hn::BitCast(dd, ah[0]), hn::BitCast(dd, ah[2])));
    bh[1] = hn::BitCast(df, hn::InterleaveUpper(dd, hn::BitCast(dd, ah[0]), hn::BitCast(dd, ah[2])));
    bh[2] = hn::BitCast(df, hn::InterleaveLower(dd, hn::BitCast(dd, ah[1]), hn::BitCast(dd, ah[3])));
    bh[3] = hn::BitCast(df, hn::InterleaveUpper(dd, hn::BitCast(dd, ah[1]), hn::BitCast(dd, ah[3])));
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    out[j] = hn::ConcatLowerLower(df, b[4 + j], b[j]);
    if constexpr (kCols == 8) out[4 + j] = hn::ConcatUpperUpper(df, b[4 + j], b[j]);
  }
}

// One row x of K floats in the kernel's layout, and its group sums.
//
// Group sums: eight running sums (lane l adds elements l, l + 8, ... of the group), then the
// lanes in a fixed tree. Layout: element w * per + j of a block goes to lane w of vector j, so
// one 8x8 (8x4 for 8-bit) transpose per block. Blocks go in pairs: vector j of the pair holds
// code j of the even block in its first eight floats and of the odd block in the next eight;
// an unpaired last block keeps its eight-float vectors. Affine codes below the top one are
// read unshifted (see code_lanes), so their x is divided by 2^(j * bits): exact, a power of
// two. `xr` is read up to 8 floats past K.
template <int BITS>
void prepare_row(const float* xr, int64_t K, int gs, bool affine, float* o, float* xs) {
  constexpr int kPer = 32 / BITS, kBlk = 8 * kPer;
  const DF df;
  const int64_t groups = K / gs;
  for (int64_t g = 0; g < groups; ++g) {
    VF acc = hn::Zero(df);
    for (int64_t k = g * gs; k < (g + 1) * gs; k += 8) acc = hn::Add(acc, hn::LoadU(df, xr + k));
    xs[g] = lanes_sum(acc);
  }
  VF unshift[kPer];
#pragma GCC unroll 8
  for (int j = 0; j < kPer; ++j) {
    // 2^-(j * BITS), at least 2^-28: a normal float built from its exponent bits.
    const float u = std::bit_cast<float>(uint32_t(127 - j * BITS) << 23);
    unshift[j] = hn::Set(df, affine && j < kPer - 1 ? u : 1.0f);
  }
  const int64_t blocks = K / kBlk, paired = blocks - blocks % 2;
  for (int64_t b = 0; b < blocks; ++b) {
    float* ob = o + (b - b % 2) * kBlk + (b < paired ? (b % 2) * 8 : 0);
    const int64_t vstride = b < paired ? 16 : 8;
    const float* xb = xr + b * kBlk;
    VF r[8], t[8];
#pragma GCC unroll 8
    for (int w = 0; w < 8; ++w) r[w] = hn::LoadU(df, xb + w * kPer);
    transpose8<kPer>(r, t);
#pragma GCC unroll 8
    for (int j = 0; j < kPer; ++j) hn::StoreU(hn::Mul(t[j], unshift[j]), df, ob + j * vstride);
  }
}

void QmmFastPrepareRow(const float* xr, int64_t K, int bits, int gs, bool affine, float* o, float* xs) {
  if (bits == 4) {
    prepare_row<4>(xr, K, gs, affine, o, xs);
  } else {
    prepare_row<8>(xr, K, gs, affine, o, xs);
  }
}

bool QmmFastAvailable() { return true; }

#else

void QmmFastRows(const QmmArgs&, const float*, const float*, int64_t, int64_t, int64_t, float*) {}
void QmmFastPrepareRow(const float*, int64_t, int, int, bool, float*, float*) {}
bool QmmFastAvailable() { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace zo::array::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::array::kernels {

HWY_EXPORT(QmmFastRows);
HWY_EXPORT(QmmFastPrepareRow);
HWY_EXPORT(QmmFastAvailable);

namespace {
int64_t block_codes(int bits) { return 8 * (32 / bits); }
}  // namespace

bool qmm_fast_supported(const QmmArgs& a) {
  static const bool available = HWY_DYNAMIC_DISPATCH(QmmFastAvailable)();
  const QuantMatrix& m = a.w;
  if (!available || !a.transposed) return false;
  if (m.mode == QuantMode::mxfp4) return m.bits == 4 && m.group_size == 32 && a.K % block_codes(4) == 0;
  if (m.mode != QuantMode::affine || (m.bits != 4 && m.bits != 8)) return false;
  if (m.group_size != 32 && m.group_size != 64 && m.group_size != 128) return false;
  if (m.scale_elem != Dtype::Float32 && m.scale_elem != Dtype::Float16 && m.scale_elem != Dtype::Bfloat16) return false;
  return a.K % block_codes(m.bits) == 0;
}

void qmm_fast_prepare_x(const QmmArgs& a, int64_t m0, int64_t m1, float* out, float* xsum) {
  if (qmm_bf16dot_active(a)) {
    qmm_bf16dot_prepare_x(a, m0, m1, out, xsum);
    return;
  }
  const int64_t K = a.K;
  const int gs = a.w.group_size;
  const int64_t groups = K / gs;
  const bool affine = a.w.mode == QuantMode::affine;
  // Every thread prepares x for the products it runs (a decode step prepares a few hundred
  // rows per thread), so each row is taken as float in vectors where its layout allows.
  thread_local std::vector<float> row;
  row.resize(size_t(K) + 8);  // the reordering reads up to 8 floats past the row
  float* xr = row.data();
  dispatch_elem(a.x_elem, [&](auto tag) {
    constexpr Dtype E = decltype(tag)::value;
    for (int64_t mi = m0; mi < m1; ++mi) {
      const int64_t base = mi * a.x_row_stride;
      const void* src = static_cast<const char*>(a.x) + base * int64_t(elem_size(E));
      if (a.x_col_stride == 1 && E == Dtype::Float32) {
        std::memcpy(xr, src, size_t(K) * sizeof(float));
      } else if (a.x_col_stride == 1 && E == Dtype::Bfloat16 && convert_dense_fast(E, Dtype::Float32, src, xr, K)) {
      } else if (a.x_col_stride == 1) {
        for (int64_t k = 0; k < K; ++k) xr[k] = load<E>(a.x, base + k);
      } else {
        for (int64_t k = 0; k < K; ++k) xr[k] = load<E>(a.x, base + k * a.x_col_stride);
      }
      HWY_DYNAMIC_DISPATCH(QmmFastPrepareRow)
      (xr, K, a.w.bits, gs, affine, out + (mi - m0) * K, xsum + (mi - m0) * groups);
    }
  });
}

void qmm_fast_rows(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1,
                   float* y) {
  if (qmm_bf16dot_active(a)) {
    qmm_bf16dot_rows(a, xp, xsum, rows, n0, n1, y);
    return;
  }
  HWY_DYNAMIC_DISPATCH(QmmFastRows)(a, xp, xsum, rows, n0, n1, y);
}

}  // namespace zo::array::kernels
#endif  // HWY_ONCE
