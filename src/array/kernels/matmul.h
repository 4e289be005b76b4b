// Float matrix product y = a * b with float32 accumulation.
//
// a [M, K] and b [K, N] are strided views of float32/float16/bfloat16 data; y [M, N] has
// contiguous columns. Each output element sums its K products in one order fixed by the
// element alone, so a row's result is independent of which other rows or columns are
// computed in the same call or by other threads.
#pragma once

#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {

struct MatmulArgs {
  const void* a = nullptr;
  Dtype a_elem = Dtype::Float32;
  int64_t a_row_stride = 0, a_col_stride = 1;  // elements
  const void* b = nullptr;
  Dtype b_elem = Dtype::Float32;
  int64_t b_row_stride = 0, b_col_stride = 1;
  int64_t M = 0, N = 0, K = 0;
  void* y = nullptr;
  Dtype y_elem = Dtype::Float32;
  int64_t y_row_stride = 0;
  // Non-zero: a's rows hold the same values in every call made with this token (the column
  // blocks of one product), so a thread may convert them to float once and reuse the copy.
  // Tokens come from next_matmul_token and are never handed out twice.
  uint64_t a_token = 0;
};

// A token for MatmulArgs::a_token, unique in the process.
uint64_t next_matmul_token();

// Computes output rows [m0, m1), columns [n0, n1): on the SIMD kernels of matmul_fast.h
// when they support the layout of b, else on the reference.
void matmul(const MatmulArgs& args, int64_t m0, int64_t m1, int64_t n0, int64_t n1);
// The scalar reference: products summed in order k = 0..K-1.
void matmul_ref(const MatmulArgs& args, int64_t m0, int64_t m1, int64_t n0, int64_t n1);

}  // namespace zo::array::kernels
