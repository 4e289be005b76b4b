// AVX-512 BF16 kernels for affine and mxfp4 quantised products of bf16 x (see
// quantized_bf16dot.h).
//
// Written with raw intrinsics in functions compiled for AVX-512 BF16 only (target attribute)
// and entered after a run-time CPU check, so the binary still runs on AVX2 machines.
//
// Layout. Weights are read 64 bytes (a "block": C = 128 4-bit or 64 8-bit codes) at a time.
//   4-bit: the block as 32 sixteen-bit words; shifting it right by 0, 4, 8 and 12 bits puts
//          nibble j of every word (code 4w + j of word w) in its low bits, and vpermw looks
//          the low five bits up in a 32-entry table of bf16 values (the table repeats, so
//          bit 4, the next nibble's low bit, does not matter): the integers 0..15, or the
//          E2M1 values for mxfp4. f32 lane i of vdpbf16ps then sums codes 8i .. 8i + 7.
//   8-bit: each sixteen bytes widened to float (vpmovzxbd, vcvtdq2ps) and two such packed
//          to bf16 (vcvtne2ps2bf16), all exact: vectors [codes 0-15 | 32-47] and
//          [16-31 | 48-63], so f32 lanes 0-7 sum codes of the first 32, lanes 8-15 of the
//          last 32.
// x is stored per block as 32-value bf16 vectors matching those code vectors (see
// prepare_row). A lane never mixes two groups (groups hold 32 or more codes), so each
// lane's group scale is applied once per block.

#include "array/kernels/quantized_bf16dot.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "array/kernels/scalar_io.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands (inlined from
// its own headers) as uninitialised; the masks used here never read them.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define ZO_BF16DOT_GCC_DIAGNOSTICS 1
#endif
#define ZO_BF16DOT_X86 1
#define ZO_BF16DOT_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,f16c,fma")))
#else
#define ZO_BF16DOT_X86 0
#endif

namespace zo::array::kernels {
namespace bf16dot {

std::atomic<bool> g_enabled{true};

// Codes per 64-byte block of packed weights.
constexpr int64_t block_codes(int bits) { return bits == 4 ? 128 : 64; }

// Prepared x per row, in bf16 values: K rounded up to whole blocks (zeros after K).
int64_t padded_k(const QmmArgs& a) {
  const int64_t c = block_codes(a.w.bits);
  return (a.K + c - 1) / c * c;
}

bool cpu_supported() {
#if ZO_BF16DOT_X86
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bf16");
  }();
  return ok;
#else
  return false;
#endif
}

#if ZO_BF16DOT_X86

constexpr uint16_t bf16_of_int(int v) { return uint16_t(std::bit_cast<uint32_t>(float(v)) >> 16); }

// vpermw table (index = low five bits): the value of a 4-bit code.
struct NibbleTable {
  alignas(64) uint16_t v[32];
};
constexpr NibbleTable make_nibble_table() {
  NibbleTable t{};
  for (int i = 0; i < 32; ++i) t.v[i] = bf16_of_int(i & 15);
  return t;
}
constexpr NibbleTable kNibbles = make_nibble_table();

// The same for E2M1 codes (mxfp4): magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6, bit 3 the sign.
constexpr NibbleTable make_fp4_table() {
  constexpr float kMagnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  NibbleTable t{};
  for (int i = 0; i < 32; ++i) {
    const auto mag = uint16_t(std::bit_cast<uint32_t>(kMagnitudes[i & 7]) >> 16);
    t.v[i] = (i & 8) != 0 ? uint16_t(mag | 0x8000u) : mag;
  }
  return t;
}
constexpr NibbleTable kFp4 = make_fp4_table();

// Weight rows handled together (independent accumulators keep the units busy).
constexpr int kMaxR = 4;
// Bytes of weights the prefetch runs ahead of the loads (at least).
constexpr int64_t kPrefetchBytes = 4096;
// Extra zero floats after each converted scale/bias row: a block's scale vector is read as
// sixteen floats from its first group on.
constexpr int64_t kPad = 16;

// One call's fixed inputs.
struct Job {
  const uint8_t* w;       // packed weights, bytes
  const uint16_t* table;  // 4-bit codes' bf16 values (kNibbles or kFp4)
  int64_t w_row_bytes;
  int64_t prefetch;    // bytes ahead of a tile's first row to prefetch
  const uint16_t* xp;  // prepared x rows (bf16)
  int64_t x_row;       // bf16 values per prepared row
  const float* xsum;   // [rows, groups]
  int64_t groups;
  int64_t full_blocks;  // whole 64-byte blocks per weight row
  bool half_block;      // then half a block more
  float* sf;            // converted scales, kMaxR rows of groups + kPad
  float* bf;            // converted biases (nullptr: none)
  int64_t s_row;        // floats per converted row
  const char* s_src;    // the scales as stored (read in place, see ScaleRead)
  const char* b_src;    // the biases as stored (nullptr: none)
  int64_t s_src_row;    // bytes per stored scale row
  float* y;
  int64_t y_stride;  // floats per y row
};

// Scales (or biases) of one weight row as float, padded with zeros.
template <Dtype SE>
ZO_BF16DOT_TARGET inline __attribute__((always_inline)) void convert_row(const void* src, int64_t start, int64_t stride,
                                                                         int64_t n, float* dst) {
  int64_t g = 0;
  if (stride == 1) {
    for (; g + 16 <= n; g += 16) {
      __m512 v;
      if constexpr (SE == Dtype::Float32) {
        v = _mm512_loadu_ps(static_cast<const float*>(src) + start + g);
      } else {
        const __m256i h =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(src) + start + g));
        if constexpr (SE == Dtype::Float16) {
          v = _mm512_cvtph_ps(h);
        } else {
          v = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        }
      }
      _mm512_storeu_ps(dst + g, v);
    }
    // The last 1 to 15 values with a masked load (rows of fewer than 16 groups, such as an
    // expert's down projection, have only this part); lanes past the row read as zero.
    if (g < n) {
      const __mmask16 mask = __mmask16((1u << (n - g)) - 1u);
      __m512 v;
      if constexpr (SE == Dtype::Float32) {
        v = _mm512_maskz_loadu_ps(mask, static_cast<const float*>(src) + start + g);
      } else {
        const __m256i h = _mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(src) + start + g);
        if constexpr (SE == Dtype::Float16) {
          v = _mm512_cvtph_ps(h);
        } else {
          v = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        }
      }
      _mm512_storeu_ps(dst + g, v);
      g = n;
    }
  }
  for (; g < n; ++g) dst[g] = load<SE>(src, start + g * stride);
  _mm512_storeu_ps(dst + n, _mm512_setzero_ps());
}

// E8M0 scales (mxfp4) of one weight row as float, 2^(e - 127) with the values e8m0_to_f32
// gives for e = 0 (a subnormal) and 255 (NaN), padded with zeros.
ZO_BF16DOT_TARGET inline void convert_e8m0_row(const uint8_t* src, int64_t start, int64_t stride, int64_t n,
                                               float* dst) {
  // e = 1..254 are the normal floats with exponent field e; 0 and 255 are set apart.
  constexpr uint32_t kTiny = 0x00400000u;  // 2^-127
  constexpr uint32_t kNaN = std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN());
  int64_t g = 0;
  if (stride == 1) {
    for (; g + 16 <= n; g += 16) {
      const __m512i e = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start + g)));
      __m512i v = _mm512_slli_epi32(e, 23);
      v = _mm512_mask_mov_epi32(v, _mm512_cmpeq_epi32_mask(e, _mm512_setzero_si512()), _mm512_set1_epi32(int(kTiny)));
      v = _mm512_mask_mov_epi32(v, _mm512_cmpeq_epi32_mask(e, _mm512_set1_epi32(255)), _mm512_set1_epi32(int(kNaN)));
      _mm512_storeu_si512(dst + g, v);
    }
  }
  for (; g < n; ++g) dst[g] = e8m0_to_f32(src[start + g * stride]);
  _mm512_storeu_ps(dst + n, _mm512_setzero_ps());
}

// Scales (and biases) of weight rows [n, n + count) as float into rows of s_row floats.
template <Dtype SE>
ZO_BF16DOT_TARGET void convert_rows(const QuantMatrix& m, int64_t n, int count, int64_t groups, int64_t s_row,
                                    float* sf, float* bf) {
  for (int i = 0; i < count; ++i) {
    const int64_t start = (n + i) * m.s_row_stride;
    if (m.mode == QuantMode::mxfp4) {
      convert_e8m0_row(static_cast<const uint8_t*>(m.scales), start, m.s_col_stride, groups, sf + i * s_row);
      continue;
    }
    convert_row<SE>(m.scales, start, m.s_col_stride, groups, sf + i * s_row);
    if (m.biases != nullptr) convert_row<SE>(m.biases, start, m.s_col_stride, groups, bf + i * s_row);
  }
}

// Sixteen bf16 values as float.
ZO_BF16DOT_TARGET inline __m512 widen_bf16(__m256i h) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

ZO_BF16DOT_TARGET inline __m512bh as_bh(__m512i v) { return reinterpret_cast<__m512bh>(v); }

// Sixteen 8-bit codes as float.
ZO_BF16DOT_TARGET inline __m512 bytes_f32(const uint8_t* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// The sums of the sixteen lanes of a, b, c and d, each added in the same tree as
// _mm512_reduce_add_ps (eight pairs of lanes i and i + 8, then four of those and the ones
// four apart, then (0 + 2) + (1 + 3)), so a row's result has the same bits whichever way it
// is reduced; four vectors at a time take a third of the shuffles and adds.
ZO_BF16DOT_TARGET inline __m128 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
  // Lanes 0-7: a[i] + a[i + 8]; lanes 8-15: the same for b.
  const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
  const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
  // 128-bit lane k: t[i] + t[i + 4] of vector k (a, b, c, d).
  const __m512 e = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
  // Per 128-bit lane: (e0 + e2) + (e1 + e3) into its first element.
  const __m512 f = _mm512_add_ps(e, _mm512_permute_ps(e, 0x4e));
  const __m512 g = _mm512_add_ps(f, _mm512_permute_ps(f, 0xb1));
  const __m512i firsts = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_castps512_ps128(_mm512_permutexvar_ps(firsts, g));
}

// Where a tile reads its scales and biases: converted to float rows first (convert_rows:
// f16 and E8M0 scales, strided rows), or in place from contiguous bf16 or f32 rows, each
// block's few scales widened in registers (the same float values, without the round trip
// through memory per tile).
enum ScaleRead : int { kConverted = 0, kBf16Rows = 1, kF32Rows = 2 };

// The scale vector of a block whose first group is g0 (lane i: the scale of the codes lane i
// sums), from a weight row's scales sp. Groups past the row (a half block's second half)
// read as zero, as the zero padding of a converted row.
template <int SK, int BITS, int GS, bool HALF>
ZO_BF16DOT_TARGET inline __attribute__((always_inline)) __m512 block_scale(const char* sp, int64_t g0, __m512i sidx,
                                                                           __m512i widx) {
  constexpr int64_t C = block_codes(BITS);
  constexpr bool kOneGroup = GS >= C;  // every lane of a block in the same group
  constexpr int64_t kGroups = std::max<int64_t>(1, (HALF ? C / 2 : C) / GS);
  constexpr uint32_t kMask = (1u << kGroups) - 1u;
  if constexpr (SK == kBf16Rows) {
    const uint16_t* p = reinterpret_cast<const uint16_t*>(sp) + g0;
    if constexpr (kOneGroup) {
      return _mm512_castsi512_ps(_mm512_set1_epi32(int(uint32_t(*p) << 16)));
    } else if constexpr (!HALF && kGroups == 2) {
      // Two groups, lanes 0-7 and 8-15: both bf16 scales broadcast as one 32-bit word, each
      // half keeping its own word as the float's upper half. Simple operations instead of a
      // word permute, whose unit the code lookups keep busy.
      uint32_t pair;
      std::memcpy(&pair, p, sizeof pair);
      const __m512i v = _mm512_set1_epi32(int(pair));
      return _mm512_castsi512_ps(
          _mm512_mask_slli_epi32(_mm512_and_si512(v, _mm512_set1_epi32(int(0xffff0000u))), 0x00ff, v, 16));
    } else if constexpr (!HALF && kGroups == 4) {
      // Four groups, lanes in fours: the four scales broadcast as one 64-bit word and a byte
      // shuffle puts word k in the upper half of every float of 128-bit lane k (control bytes
      // with the top bit set give zero). Measured faster here than the shift form above.
      uint64_t four;
      std::memcpy(&four, p, sizeof four);
      const __m512i ctl = _mm512_set_epi32(0x0706ffff, 0x0706ffff, 0x0706ffff, 0x0706ffff, 0x0504ffff, 0x0504ffff,
                                           0x0504ffff, 0x0504ffff, 0x0302ffff, 0x0302ffff, 0x0302ffff, 0x0302ffff,
                                           0x0100ffff, 0x0100ffff, 0x0100ffff, 0x0100ffff);
      return _mm512_castsi512_ps(_mm512_shuffle_epi8(_mm512_set1_epi64(int64_t(four)), ctl));
    } else {
      // Word 2i + 1 of lane i takes its group's bf16 bits, word 2i is zero: the float.
      return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(0xaaaaaaaau, widx, _mm512_maskz_loadu_epi16(kMask, p)));
    }
  } else {
    const float* p = reinterpret_cast<const float*>(sp) + g0;
    if constexpr (kOneGroup) {
      return _mm512_set1_ps(*p);
    } else if constexpr (SK == kF32Rows && kGroups == 2 && !HALF) {
      // Two broadcasts, the second into lanes 8-15. Converted rows keep the permute: they were
      // just written in full vectors, and broadcasts from them measured slower.
      return _mm512_mask_mov_ps(_mm512_set1_ps(p[0]), 0xff00, _mm512_set1_ps(p[1]));
    } else if constexpr (SK == kF32Rows) {
      return _mm512_permutexvar_ps(sidx, _mm512_maskz_loadu_ps(__mmask16(kMask), p));
    } else {
      return _mm512_permutexvar_ps(sidx, _mm512_loadu_ps(p));
    }
  }
}

// Block b of weight rows w[0..R) against M rows of x, added to acc[r][i]. HALF: only the
// first 32 bytes of the block exist (the rest reads as zero codes).
template <int BITS, int GS, int M, int R, bool HALF, bool PF, int SK>
ZO_BF16DOT_TARGET inline __attribute__((always_inline)) void block_step(const Job& j, const uint16_t* xp,
                                                                        const uint8_t* const* w, const char* const* sp,
                                                                        int64_t b, __m512i nibbles, __m512i sidx,
                                                                        __m512i widx, __m512 (&acc)[M][R]) {
  constexpr int64_t C = block_codes(BITS);
  const int64_t g0 = b * C / GS;
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const uint8_t* wp = w[i] + b * 64;
    // Rows are read R at a time and lie one after another: fetch the lines of the rows a
    // tile or more ahead (Job::prefetch), one line per row and block.
    if constexpr (PF) {
      _mm_prefetch(reinterpret_cast<const char*>(w[0] + j.prefetch + (b * R + i) * 64), _MM_HINT_T0);
    }
    __m512bh c0, c1, c2, c3;
    if constexpr (BITS == 4) {
      const __m512i wv = HALF ? _mm512_maskz_loadu_epi16(0xffffu, wp) : _mm512_loadu_si512(wp);
      c0 = as_bh(_mm512_permutexvar_epi16(wv, nibbles));
      c1 = as_bh(_mm512_permutexvar_epi16(_mm512_srli_epi16(wv, 4), nibbles));
      c2 = as_bh(_mm512_permutexvar_epi16(_mm512_srli_epi16(wv, 8), nibbles));
      c3 = as_bh(_mm512_permutexvar_epi16(_mm512_srli_epi16(wv, 12), nibbles));
    } else {
      const __m512 a0 = bytes_f32(wp), a1 = bytes_f32(wp + 16);
      const __m512 a2 = HALF ? _mm512_setzero_ps() : bytes_f32(wp + 32);
      const __m512 a3 = HALF ? _mm512_setzero_ps() : bytes_f32(wp + 48);
      c0 = _mm512_cvtne2ps_pbh(a2, a0);
      c1 = _mm512_cvtne2ps_pbh(a3, a1);
      c2 = c3 = c0;  // unused
    }
    const __m512 s = block_scale<SK, BITS, GS, HALF>(sp[i], g0, sidx, widx);
#pragma GCC unroll 8
    for (int r = 0; r < M; ++r) {
      const uint16_t* xb = xp + r * j.x_row + b * C;
      const __m512bh x0 = as_bh(_mm512_loadu_si512(xb));
      const __m512bh x1 = as_bh(_mm512_loadu_si512(xb + 32));
      __m512 d;
      if constexpr (BITS == 4) {
        const __m512bh x2 = as_bh(_mm512_loadu_si512(xb + 64));
        const __m512bh x3 = as_bh(_mm512_loadu_si512(xb + 96));
        d = _mm512_dpbf16_ps(_mm512_setzero_ps(), c0, x0);
        d = _mm512_dpbf16_ps(d, c1, x1);
        d = _mm512_dpbf16_ps(d, c2, x2);
        d = _mm512_dpbf16_ps(d, c3, x3);
      } else {
        d = _mm512_dpbf16_ps(_mm512_setzero_ps(), c0, x0);
        d = _mm512_dpbf16_ps(d, c1, x1);
      }
      acc[r][i] = _mm512_fmadd_ps(s, d, acc[r][i]);
    }
  }
}

// M rows of x (from row r0 of the call's x) against weight rows [n, n + R): every (x row,
// weight row) pair goes through the same operations in the same order whatever M, R and r0
// are. PF: also prefetch the weights ahead (the first group of x rows to read a tile does).
template <int BITS, int GS, int M, int R, bool PF, int SK>
ZO_BF16DOT_TARGET __attribute__((noinline)) void tile(const Job& j, int64_t n, int64_t col, int64_t r0) {
  constexpr int64_t kLaneCodes = block_codes(BITS) / 16;
  const __m512i nibbles = _mm512_load_si512(j.table);
  // Lane i of a block's scale vector: group (i * C / 16) / GS after the block's first group.
  const __m512i sidx =
      _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(int(kLaneCodes))),
                        std::countr_zero(unsigned(GS)));
  const __m512i widx = _mm512_slli_epi32(sidx, 16);
  const uint16_t* xp = j.xp + r0 * j.x_row;
  const uint8_t* w[R];
  const char* sp[R];
  const char* bp[R];
  for (int i = 0; i < R; ++i) {
    w[i] = j.w + (n + i) * j.w_row_bytes;
    if constexpr (SK == kConverted) {
      sp[i] = reinterpret_cast<const char*>(j.sf + i * j.s_row);
      bp[i] = j.bf != nullptr ? reinterpret_cast<const char*>(j.bf + i * j.s_row) : nullptr;
    } else {
      sp[i] = j.s_src + (n + i) * j.s_src_row;
      bp[i] = j.b_src != nullptr ? j.b_src + (n + i) * j.s_src_row : nullptr;
    }
  }
  __m512 acc[M][R];
  for (int r = 0; r < M; ++r)
    for (int i = 0; i < R; ++i) acc[r][i] = _mm512_setzero_ps();
  for (int64_t b = 0; b < j.full_blocks; ++b)
    block_step<BITS, GS, M, R, false, PF, SK>(j, xp, w, sp, b, nibbles, sidx, widx, acc);
  if (j.half_block) block_step<BITS, GS, M, R, true, PF, SK>(j, xp, w, sp, j.full_blocks, nibbles, sidx, widx, acc);

  // Bias term: sum over groups of bias * (group sum of x), sixteen groups at a time; then
  // the sixteen lanes of each pair.
  const int64_t gfull = j.groups / 16 * 16;
  const __mmask16 gmask = __mmask16((1u << (j.groups - gfull)) - 1u);
#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) {
    __m512 tot[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      __m512 bacc = _mm512_setzero_ps();
      if (j.bf != nullptr) {
        const float* xs = j.xsum + (r0 + r) * j.groups;
        if constexpr (SK == kBf16Rows) {
          const uint16_t* bh = reinterpret_cast<const uint16_t*>(bp[i]);
          for (int64_t g = 0; g < gfull; g += 16)
            bacc = _mm512_fmadd_ps(widen_bf16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bh + g))),
                                   _mm512_loadu_ps(xs + g), bacc);
          if (gmask != 0)
            bacc = _mm512_fmadd_ps(widen_bf16(_mm256_maskz_loadu_epi16(gmask, bh + gfull)),
                                   _mm512_maskz_loadu_ps(gmask, xs + gfull), bacc);
        } else {
          const float* bf = reinterpret_cast<const float*>(bp[i]);
          for (int64_t g = 0; g < gfull; g += 16)
            bacc = _mm512_fmadd_ps(_mm512_loadu_ps(bf + g), _mm512_loadu_ps(xs + g), bacc);
          if (gmask != 0)
            bacc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(gmask, bf + gfull), _mm512_maskz_loadu_ps(gmask, xs + gfull),
                                   bacc);
        }
      }
      tot[i] = _mm512_add_ps(acc[r][i], bacc);
    }
    float* yr = j.y + (r0 + r) * j.y_stride + col;
    if constexpr (R == 4) {
      _mm_storeu_ps(yr, reduce4(tot[0], tot[1], tot[2], tot[3]));
    } else {
      for (int i = 0; i < R; ++i) yr[i] = _mm512_reduce_add_ps(tot[i]);
    }
  }
}

// Weight rows [n, n + R) against all the call's x rows: groups of four, then the REST left
// over, one after another while the tile's weights are in the L1 cache (so more than four x
// rows read the weights from memory once) and with its scales converted once. Scales read
// in place: REST rows only (one or two, see run).
template <int BITS, int GS, int REST, int R, int SK>
ZO_BF16DOT_TARGET inline __attribute__((always_inline)) void tile_groups(const Job& j, int64_t fours, int64_t n,
                                                                         int64_t col) {
  if constexpr (SK != kConverted) {
    tile<BITS, GS, REST, R, true, SK>(j, n, col, 0);
  } else {
    int64_t r0 = 0;
    if (fours > 0) {
      tile<BITS, GS, 4, R, true, SK>(j, n, col, 0);
      for (r0 = 4; r0 < 4 * fours; r0 += 4) tile<BITS, GS, 4, R, false, SK>(j, n, col, r0);
    }
    if constexpr (REST > 0) {
      if (fours > 0) {
        tile<BITS, GS, REST, R, false, SK>(j, n, col, r0);
      } else {
        tile<BITS, GS, REST, R, true, SK>(j, n, col, 0);
      }
    }
  }
}

// Weight rows [n0, n1) against 4 * fours + REST rows of x: R rows at a time, then one at a
// time.
template <int BITS, int GS, Dtype SE, int REST, int SK>
ZO_BF16DOT_TARGET void pass(const QmmArgs& a, const Job& j, int64_t fours, int64_t n0, int64_t n1) {
  constexpr int R = kMaxR;
  const QuantMatrix& m = a.w;
  float* sf = j.sf;
  float* bf = sf + kMaxR * j.s_row;
  int64_t n = n0;
  // The scale and bias rows are separate streams the weight prefetch does not cover: fetch
  // their lines as far ahead (in rows) as the weights'.
  const int64_t ahead = j.prefetch / j.w_row_bytes;
  const int64_t s_bytes = m.mode == QuantMode::mxfp4 ? 1 : elem_size(m.scale_elem);
  const int64_t s_row_bytes = m.s_row_stride * s_bytes;
  const char* sbase = static_cast<const char*>(m.scales);
  const char* bbase = m.biases != nullptr && m.mode == QuantMode::affine ? static_cast<const char*>(m.biases) : nullptr;
  for (; n + R <= n1; n += R) {
    if (m.s_col_stride == 1) {
      const int64_t p0 = std::min(n + ahead, n1 - 1) * s_row_bytes;
      for (int64_t o = 0; o < R * s_row_bytes; o += 64) {
        _mm_prefetch(sbase + p0 + o, _MM_HINT_T0);
        if (bbase != nullptr) _mm_prefetch(bbase + p0 + o, _MM_HINT_T0);
      }
    }
    if constexpr (SK == kConverted) convert_rows<SE>(m, n, R, j.groups, j.s_row, sf, bf);
    tile_groups<BITS, GS, REST, R, SK>(j, fours, n, n - n0);
  }
  for (; n < n1; ++n) {
    if constexpr (SK == kConverted) convert_rows<SE>(m, n, 1, j.groups, j.s_row, sf, bf);
    tile_groups<BITS, GS, REST, 1, SK>(j, fours, n, n - n0);
  }
}

template <int BITS, int GS, Dtype SE>
void run(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1, float* y) {
  const QuantMatrix& m = a.w;
  const int64_t C = block_codes(BITS);
  Job j{};
  j.w = reinterpret_cast<const uint8_t*>(m.w);
  j.table = m.mode == QuantMode::mxfp4 ? kFp4.v : kNibbles.v;
  j.w_row_bytes = m.w_row_stride * 4;
  j.x_row = padded_k(a);
  j.groups = a.K / GS;
  j.full_blocks = a.K / C;
  j.half_block = a.K % C != 0;
  j.s_row = j.groups + kPad;
  // At least a tile ahead and at least kPrefetchBytes: memory latency times one core's
  // share of the bandwidth, so short rows still get their lines in time.
  const int64_t tile_bytes = kMaxR * j.w_row_bytes;
  j.prefetch = std::max<int64_t>(1, (kPrefetchBytes + tile_bytes - 1) / tile_bytes) * tile_bytes;
  j.y_stride = n1 - n0;
  thread_local std::vector<float> scratch;
  scratch.resize(size_t(2 * kMaxR * j.s_row));
  j.sf = scratch.data();
  j.bf = m.biases != nullptr && m.mode == QuantMode::affine ? j.sf + kMaxR * j.s_row : nullptr;
  j.s_src = static_cast<const char*>(m.scales);
  j.b_src = j.bf != nullptr ? static_cast<const char*>(m.biases) : nullptr;
  j.s_src_row = m.s_row_stride * (m.mode == QuantMode::mxfp4 ? 1 : int64_t(elem_size(m.scale_elem)));
  j.xp = reinterpret_cast<const uint16_t*>(xp);
  j.xsum = xsum;
  j.y = y;
  // At most four x rows in one tile call: with more, the x vectors the compiler keeps in
  // registers across the weight rows no longer fit and the loop slows down; more rows are
  // further calls on the same tile, whose weights are then in the L1 cache.
  const int64_t fours = rows / 4;
  // Contiguous bf16 or f32 affine scales of products of one or two rows are read in place;
  // the rest converted once per tile (with more rows the tile loop has no registers to spare
  // for widening the scales, and the conversion is shared by more rows).
  const bool in_place = rows <= 2 && m.mode == QuantMode::affine && m.s_col_stride == 1 &&
                        (SE == Dtype::Bfloat16 || SE == Dtype::Float32);
  if constexpr (SE == Dtype::Bfloat16 || SE == Dtype::Float32) {
    constexpr int SK = SE == Dtype::Bfloat16 ? kBf16Rows : kF32Rows;
    if (in_place) {
      if (rows == 1) return pass<BITS, GS, SE, 1, SK>(a, j, 0, n0, n1);
      return pass<BITS, GS, SE, 2, SK>(a, j, 0, n0, n1);
    }
  }
  switch (rows % 4) {
    case 0: pass<BITS, GS, SE, 0, kConverted>(a, j, fours, n0, n1); break;
    case 1: pass<BITS, GS, SE, 1, kConverted>(a, j, fours, n0, n1); break;
    case 2: pass<BITS, GS, SE, 2, kConverted>(a, j, fours, n0, n1); break;
    default: pass<BITS, GS, SE, 3, kConverted>(a, j, fours, n0, n1); break;
  }
}

// One contiguous row of x (K bf16 values) in the kernel's layout. 4-bit: code k of a block
// sits in nibble vector k % 4 at word k / 4, so x value k goes to position
// (k % 4) * 32 + k / 4. 8-bit: the block's sixteen-value quarters go in the order 0, 2, 1, 3.
// Also the row's group sums (sixteen lanes of partial sums, then the lanes: a fixed order).
ZO_BF16DOT_TARGET void prepare_row(const uint16_t* xr, int64_t K, int bits, int gs, uint16_t* orow, float* xs) {
  const int64_t C = block_codes(bits), full = K / C;
  constexpr int per = 4;  // 4-bit codes per sixteen-bit word
  // Word w of nibble vector j comes from word w * per + j of the block. vpermt2w reads the
  // low six index bits (64 words from two vectors), so for 4-bit blocks the low and high
  // halves come from the first and the last two input vectors with the same indices.
  __m512i idx[4] = {};
  for (int jj = 0; jj < per && bits == 4; ++jj) {
    alignas(64) uint16_t t[32];
    for (int w = 0; w < 32; ++w) t[w] = uint16_t((w * per + jj) & 63);
    idx[jj] = _mm512_load_si512(t);
  }
  for (int64_t b = 0; b < full; ++b) {
    const uint16_t* in = xr + b * C;
    uint16_t* ob = orow + b * C;
    const __m512i i0 = _mm512_loadu_si512(in), i1 = _mm512_loadu_si512(in + 32);
    if (bits == 4) {
      const __m512i i2 = _mm512_loadu_si512(in + 64), i3 = _mm512_loadu_si512(in + 96);
      for (int jj = 0; jj < 4; ++jj) {
        const __m512i lo = _mm512_permutex2var_epi16(i0, idx[jj], i1);
        const __m512i hi = _mm512_permutex2var_epi16(i2, idx[jj], i3);
        _mm512_storeu_si512(ob + 32 * jj, _mm512_mask_mov_epi16(lo, 0xffff0000u, hi));
      }
    } else {
      _mm512_storeu_si512(ob, _mm512_shuffle_i64x2(i0, i1, 0x44));       // quarters 0, 2
      _mm512_storeu_si512(ob + 32, _mm512_shuffle_i64x2(i0, i1, 0xee));  // quarters 1, 3
    }
  }
  if (full * C < K) {
    // A part block: its missing codes are spread over all its vectors, so zero it whole.
    uint16_t* ob = orow + full * C;
    std::fill(ob, ob + C, uint16_t(0));
    for (int64_t k = full * C; k < K; ++k) {
      const int64_t kk = k - full * C;
      static constexpr int64_t kQuarter[4] = {0, 2, 1, 3};
      ob[bits == 4 ? (kk % per) * 32 + kk / per : kQuarter[kk / 16] * 16 + kk % 16] = xr[k];
    }
  }
  for (int64_t g = 0; g < K / gs; ++g) {
    __m512 acc = _mm512_setzero_ps();
    for (int64_t k = g * gs; k < (g + 1) * gs; k += 16) {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr + k));
      acc = _mm512_add_ps(acc, _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)));
    }
    xs[g] = _mm512_reduce_add_ps(acc);
  }
}

template <int BITS, Dtype SE>
void run_gs(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1, float* y) {
  switch (a.w.group_size) {
    case 32: run<BITS, 32, SE>(a, xp, xsum, rows, n0, n1, y); break;
    case 64: run<BITS, 64, SE>(a, xp, xsum, rows, n0, n1, y); break;
    default: run<BITS, 128, SE>(a, xp, xsum, rows, n0, n1, y); break;
  }
}

#endif  // ZO_BF16DOT_X86

}  // namespace bf16dot

bool qmm_bf16dot_active(const QmmArgs& a) {
  const QuantMatrix& m = a.w;
  if (!bf16dot::g_enabled.load(std::memory_order_relaxed) || !bf16dot::cpu_supported()) return false;
  if (!a.transposed || a.x_elem != Dtype::Bfloat16) return false;
  if (m.mode == QuantMode::mxfp4) {
    if (m.bits != 4 || m.group_size != 32) return false;
  } else {
    if (m.mode != QuantMode::affine || (m.bits != 4 && m.bits != 8)) return false;
    if (m.group_size != 32 && m.group_size != 64 && m.group_size != 128) return false;
    if (m.scale_elem != Dtype::Float32 && m.scale_elem != Dtype::Float16 && m.scale_elem != Dtype::Bfloat16)
      return false;
  }
  return a.K > 0 && a.K % (bf16dot::block_codes(m.bits) / 2) == 0;
}

void qmm_bf16dot_prepare_x(const QmmArgs& a, int64_t m0, int64_t m1, float* out, float* xsum) {
#if ZO_BF16DOT_X86
  const int64_t K = a.K, Kp = bf16dot::padded_k(a), groups = K / a.w.group_size;
  const uint16_t* x = static_cast<const uint16_t*>(a.x);
  uint16_t* o = reinterpret_cast<uint16_t*>(out);
  thread_local std::vector<uint16_t> gathered;
  for (int64_t mi = m0; mi < m1; ++mi) {
    const uint16_t* xr = x + mi * a.x_row_stride;
    if (a.x_col_stride != 1) {
      gathered.resize(size_t(K));
      for (int64_t k = 0; k < K; ++k) gathered[size_t(k)] = xr[k * a.x_col_stride];
      xr = gathered.data();
    }
    bf16dot::prepare_row(xr, K, a.w.bits, a.w.group_size, o + (mi - m0) * Kp, xsum + (mi - m0) * groups);
  }
#else
  (void)a, (void)m0, (void)m1, (void)out, (void)xsum;
#endif
}

void qmm_bf16dot_rows(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1,
                      float* y) {
#if ZO_BF16DOT_X86
  // mxfp4 scales are E8M0 bytes whatever scale_elem says (see convert_rows).
  dispatch_elem(a.w.mode == QuantMode::mxfp4 ? Dtype::Float32 : a.w.scale_elem, [&](auto stag) {
    constexpr Dtype SE = decltype(stag)::value;
    if (a.w.bits == 4) {
      bf16dot::run_gs<4, SE>(a, xp, xsum, rows, n0, n1, y);
    } else {
      bf16dot::run_gs<8, SE>(a, xp, xsum, rows, n0, n1, y);
    }
  });
#else
  (void)a, (void)xp, (void)xsum, (void)rows, (void)n0, (void)n1, (void)y;
#endif
}

void qmm_bf16dot_enable_for_test(bool enabled) { bf16dot::g_enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace zo::array::kernels

#if defined(ZO_BF16DOT_GCC_DIAGNOSTICS)
#pragma GCC diagnostic pop
#undef ZO_BF16DOT_GCC_DIAGNOSTICS
#endif
