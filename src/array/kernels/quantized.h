// Quantised weights: packed layouts, quantise/dequantise and the quantised matrix product.
//
// A quantised matrix W [N, K] is stored row by row. Each row is a little-endian bit stream of
// K codes of `bits` bits held in uint32 words ([N, K * bits / 32]): code j occupies stream
// bits [j * bits, (j + 1) * bits), so for 2/4/8 bits code j of a word sits at bits j * bits
// and 3/5/6-bit codes may straddle two words. Each run of `group_size` codes shares a scale
// (and in the affine mode a bias), stored as [N, K / group_size].
//
// Modes:
//   affine  bits 2,3,4,5,6,8; groups 32,64,128; value = code * scale + bias; scales and
//           biases in the float type of the original weight.
//   mxfp4   group 32, 4-bit E2M1 codes (sign in bit 3), uint8 E8M0 scales 2^(e - 127),
//           scale byte 255 is NaN.
//   mxfp8   group 32, 8-bit E4M3 codes, uint8 E8M0 scales.
//   nvfp4   group 16, 4-bit E2M1 codes, uint8 E4M3 scales, optional float global scale.
//
// The kernels below run on raw pointers; argument checking happens where the array
// operations are built. Products accumulate in float32 and process one output element in
// one fixed order, so a result never depends on how rows are split between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

enum class QuantMode : uint8_t { affine, mxfp4, mxfp8, nvfp4 };

std::optional<QuantMode> parse_quant_mode(std::string_view text);
const char* quant_mode_name(QuantMode mode);

// The mode's defaults when the caller gives none (affine 64/4, mxfp4 32/4, mxfp8 32/8,
// nvfp4 16/4).
int default_group_size(QuantMode mode);
int default_bits(QuantMode mode);

// Checks a (mode, group size, bits) combination. Returns the empty text when supported,
// else a message that starts with "[op] ".
std::string check_quant_params(std::string_view op, QuantMode mode, int group_size, int bits);

// Words per packed row of `k` codes (k * bits must be a multiple of 32).
inline int64_t packed_row_words(int64_t k, int bits) { return k * bits / 32; }

// Code j of a packed row.
inline uint32_t unpack_code(const uint32_t* row, int64_t j, int bits) {
  const int64_t bit = j * bits;
  const int64_t w = bit >> 5;
  const int off = int(bit & 31);
  uint64_t v = row[w] >> off;
  if (off + bits > 32) v |= uint64_t(row[w + 1]) << (32 - off);
  return uint32_t(v) & ((1u << bits) - 1u);
}

// Writes code j of a packed row (the row must start zeroed; bits are or-ed in).
inline void pack_code(uint32_t* row, int64_t j, int bits, uint32_t code) {
  const int64_t bit = j * bits;
  const int64_t w = bit >> 5;
  const int off = int(bit & 31);
  row[w] |= code << off;
  if (off + bits > 32) row[w + 1] |= code >> (32 - off);
}

// Small float formats.
float e2m1_to_f32(uint32_t code);  // 4-bit code, sign in bit 3
uint32_t f32_to_e2m1(float v);     // nearest, ties to even, saturates at 6
float e4m3_to_f32(uint32_t byte);  // E4M3 "fn": no infinities, 0x7f/0xff NaN, max 448
uint32_t f32_to_e4m3(float v);     // nearest, ties to even, saturates at 448
float e5m2_to_f32(uint32_t byte);
float e8m0_to_f32(uint32_t byte);  // 2^(byte - 127); 255 is NaN

// One quantised matrix W [rows, cols] (codes along cols).
struct QuantMatrix {
  QuantMode mode = QuantMode::affine;
  int bits = 4;
  int group_size = 64;
  const uint32_t* w = nullptr;
  int64_t w_row_stride = 0;      // in words
  const void* scales = nullptr;  // Dtype scale_elem (affine) or uint8 (other modes)
  const void* biases = nullptr;  // affine only, same type and strides as scales
  Dtype scale_elem = Dtype::Float32;
  int64_t s_row_stride = 0;   // in elements
  int64_t s_col_stride = 1;   // in elements (0 for a broadcast scale)
  float global_scale = 1.0f;  // nvfp4 only
};

// Dequantises columns [0, cols) of row r into out (float32).
void dequantize_row(const QuantMatrix& m, int64_t r, int64_t cols, float* out);
// Dequantises columns [c0, c1) of row r into out[0 .. c1 - c0).
void dequantize_range(const QuantMatrix& m, int64_t r, int64_t c0, int64_t c1, float* out);

// Quantises rows [r0, r1) of a row-contiguous float matrix w [rows, cols] (element type e).
// Affine: writes packed codes, scales and biases (both of type e) as described above.
// Other modes: writes packed codes and uint8 scales; `global_scale` applies to nvfp4.
// Output rows start at row index r0 of each output array; packed rows are overwritten.
void quantize_rows(QuantMode mode, int group_size, int bits, const void* w, Dtype e, int64_t cols, int64_t r0,
                   int64_t r1, uint32_t* wq, void* scales, void* biases, float global_scale = 1.0f);

// y = x * W^T (transposed) or x * W (not transposed) for one matrix pair.
//   transposed:     x [M, K], W [N, K] quantised along K, y [M, N]
//   not transposed: x [M, K], W [K, N] quantised along N, y [M, N]
class QmmInt8Rows;

struct QmmArgs {
  const void* x = nullptr;
  Dtype x_elem = Dtype::Float32;
  int64_t x_row_stride = 0;  // elements
  int64_t x_col_stride = 1;
  int64_t M = 0, N = 0, K = 0;
  QuantMatrix w;
  bool transposed = true;
  void* y = nullptr;
  Dtype y_elem = Dtype::Float32;
  int64_t y_row_stride = 0;  // elements; columns are contiguous
  // Non-zero: x is unchanged for every call carrying this token (one evaluation), so the
  // fast path may reuse the converted rows of x between calls on the same thread.
  uint64_t x_token = 0;
  // The rows are positions decoded together (QmmRows::kShared in array/quantized.h):
  // from qmm_int8_shared_min_rows() rows the product may take the int8 path.
  bool shared_rows = false;
  // Non-null: the int8 path (quantized_int8.h) takes the rows of x from here, quantised once
  // for all the calls of this product instead of once per thread.
  QmmInt8Rows* int8_rows = nullptr;
};

// A fresh x_token (never 0).
uint64_t next_qmm_token();

// Writes rows [m0, m0 + rows) and columns [n0, n1) of y from `v` (rows of n1 - n0 floats),
// each value rounded to y's element type as `store` does.
void qmm_store_y(const QmmArgs& a, int64_t m0, int64_t rows, int64_t n0, int64_t n1, const float* v);

// Computes output rows [m0, m1) and output columns [n0, n1) of y. Transposed products of
// many rows (prefill) run on int8 dot products (quantized_int8.h) where that path takes them,
// else on dequantised tiles (quantized_prefill.h); otherwise affine
// 4/8-bit transposed products run on the SIMD kernels of quantized_fast.h, everything else
// on the reference.
void quantized_matmul(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1);
// The scalar reference (plain loops, one fixed order per output element).
void quantized_matmul_ref(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1);

}  // namespace zo::array::kernels
