/*
 * Checks `matmul` in two ways: against a double-precision triple loop written out in the test, for
 * three element types and both layouts of b, and against itself when the same rows are computed in
 * other groupings. The first check allows for rounding, while the second demands equal results.
 * Both fill a MatmulArgs by hand with raw pointers into ElemBuffers, so the buffers have to
 * outlive the calls.
 */
#include "array/kernels/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "array/kernels/test_util.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

TEST(Matmul, MatchesReferenceForTypesAndStrides) {
  for (Dtype e : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
    for (bool transposed_b : {false, true}) {
      // K = 19 is two groups of eight plus three leftover products in the dot form, and N = 7
      // fills no whole strip of 16 columns in the plain form.
      const int64_t M = 5, N = 7, K = 19;
      ElemBuffer a(e, random_floats(size_t(M * K), 1));
      ElemBuffer b(e, random_floats(size_t(K * N), 2));
      MatmulArgs p;
      p.a = a.data();
      p.a_elem = e;
      p.a_row_stride = K;
      p.b = b.data();
      p.b_elem = e;
      // b as a transposed view of an [N, K] buffer, or as a plain [K, N] matrix.
      p.b_row_stride = transposed_b ? 1 : N;
      p.b_col_stride = transposed_b ? K : 1;
      p.M = M;
      p.N = N;
      p.K = K;
      ElemBuffer y(e, size_t(M * N));
      p.y = y.data();
      p.y_elem = e;
      p.y_row_stride = N;
      matmul(p, 0, M, 0, N);
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
          double ref = 0, mag = 0;
          for (int64_t k = 0; k < K; ++k) {
            const double bv = b.at(size_t(k * p.b_row_stride + n * p.b_col_stride));
            ref += double(a.at(size_t(m * K + k))) * bv;
            mag += std::fabs(a.at(size_t(m * K + k)) * bv);
          }
          // The first term covers float accumulation and scales with the sum of |a * b|, so a ref
          // made small by cancellation does not make the bound too tight; the second covers
          // rounding to type e.
          ASSERT_NEAR(y.at(size_t(m * N + n)), ref, mag * 1e-5 + std::fabs(ref) * testing::elem_eps(e) * 2)
              << dtype_short_name(e);
        }
    }
  }
}

TEST(Matmul, RowsAreBatchAndThreadInvariant) {
  const int64_t M = 8, N = 40, K = 96;
  ElemBuffer a(Dtype::Bfloat16, random_floats(size_t(M * K), 3));
  ElemBuffer b(Dtype::Bfloat16, random_floats(size_t(K * N), 4));
  MatmulArgs p;
  p.a = a.data();
  p.a_elem = Dtype::Bfloat16;
  p.a_row_stride = K;
  p.b = b.data();
  p.b_elem = Dtype::Bfloat16;
  p.b_row_stride = N;
  p.M = M;
  p.N = N;
  p.K = K;
  p.y_elem = Dtype::Float32;
  p.y_row_stride = N;
  ElemBuffer all(Dtype::Float32, size_t(M * N)), threaded(Dtype::Float32, size_t(M * N));
  p.y = all.data();
  matmul(p, 0, M, 0, N);
  // One thread per row.
  MatmulArgs q = p;
  q.y = threaded.data();
  std::vector<std::thread> ts;
  // m is captured by value because the loop variable moves on while the thread runs; each thread
  // writes its own row of the shared output.
  for (int64_t m = 0; m < M; ++m) ts.emplace_back([&, m] { matmul(q, m, m + 1, 0, N); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(all.bytes, threaded.bytes);
  // A row alone (M = 1 from a one-row view) equals the same row in the batch.
  for (int64_t m = 0; m < M; ++m) {
    MatmulArgs one = p;
    // A bfloat16 takes 2 bytes, so row 3 starts at byte 3 * 96 * 2 = 576.
    one.a = static_cast<const char*>(a.data()) + m * K * 2;
    one.M = 1;
    ElemBuffer y(Dtype::Float32, size_t(N));
    one.y = y.data();
    matmul(one, 0, 1, 0, N);
    for (int64_t n = 0; n < N; ++n) ASSERT_EQ(y.at(size_t(n)), all.at(size_t(m * N + n)));
  }
}

}  // namespace
}  // namespace zo::array::kernels
