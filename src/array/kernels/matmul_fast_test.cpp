#include "array/kernels/matmul_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "array/kernels/test_util.h"
#include "hwy/targets.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

struct MatmulShape {
  int64_t M, N, K;
};

// y = a * b with a [M, K] row-major and b either row-major [K, N] or the transposed view of
// a row-major [N, K] buffer.
struct Product {
  MatmulShape s;
  ElemBuffer a, b;
  MatmulArgs p;
  Product(MatmulShape sh, Dtype ae, Dtype be, bool transposed_b, uint32_t seed) : s(sh) {
    a = ElemBuffer(ae, random_floats(size_t(s.M * s.K), seed));
    b = ElemBuffer(be, random_floats(size_t(s.K * s.N), seed + 1));
    p.a = a.data();
    p.a_elem = ae;
    p.a_row_stride = s.K;
    p.b = b.data();
    p.b_elem = be;
    p.b_row_stride = transposed_b ? 1 : s.N;
    p.b_col_stride = transposed_b ? s.K : 1;
    p.M = s.M;
    p.N = s.N;
    p.K = s.K;
    p.y_row_stride = s.N;
  }
  ElemBuffer run(Dtype ye, bool ref, int64_t m0, int64_t m1, int64_t n0, int64_t n1) const {
    ElemBuffer y(ye, size_t(s.M * s.N));
    MatmulArgs q = p;
    q.y = y.data();
    q.y_elem = ye;
    if (ref) {
      matmul_ref(q, m0, m1, n0, n1);
    } else {
      matmul(q, m0, m1, n0, n1);
    }
    return y;
  }
};

TEST(MatmulFast, MatchesReference) {
  // Odd sizes: row tiles of 1-4, column tails, K not a multiple of 8 (and K < 8).
  const MatmulShape shapes[] = {{1, 37, 70},  {5, 19, 64}, {9, 33, 5},   {4, 4, 8},
                                {7, 50, 131}, {2, 1, 17},  {16, 29, 72}, {17, 10, 40}};
  for (const MatmulShape& sh : shapes)
    for (Dtype ae : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16})
      for (Dtype be : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16})
        for (bool tb : {false, true}) {
          const Product pr(sh, ae, be, tb, uint32_t(sh.M * 100 + sh.K));
          ASSERT_TRUE(matmul_fast_supported(pr.p));
          const Dtype ye = promote_types(ae, be);
          const ElemBuffer fast = pr.run(ye, false, 0, sh.M, 0, sh.N), ref = pr.run(ye, true, 0, sh.M, 0, sh.N);
          for (int64_t m = 0; m < sh.M; ++m)
            for (int64_t n = 0; n < sh.N; ++n) {
              double mag = 0;
              for (int64_t k = 0; k < sh.K; ++k)
                mag += std::fabs(double(pr.a.at(size_t(m * sh.K + k))) *
                                 pr.b.at(size_t(k * pr.p.b_row_stride + n * pr.p.b_col_stride)));
              const size_t i = size_t(m * sh.N + n);
              ASSERT_NEAR(fast.at(i), ref.at(i), mag * 1e-6 + std::fabs(ref.at(i)) * 2 * testing::elem_eps(ye))
                  << sh.M << "x" << sh.N << "x" << sh.K << " " << dtype_short_name(ae) << "*" << dtype_short_name(be)
                  << (tb ? " transposed" : "") << " at " << m << "," << n;
            }
        }
}

// Rows of a read with a column stride (every other element of a wider buffer) give bitwise the
// product of the same rows stored contiguously, on the tiles of one to four rows.
TEST(MatmulFast, StridedRowsGiveTheContiguousRowsResults) {
  const MatmulShape sh{3, 21, 75};
  for (Dtype ae : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
    const Product pr(sh, ae, Dtype::Bfloat16, true, 31);
    std::vector<float> wide(size_t(sh.M * sh.K * 2), 7.0f);
    for (int64_t i = 0; i < sh.M * sh.K; ++i) wide[size_t(2 * i)] = pr.a.at(size_t(i));
    const ElemBuffer a2(ae, wide);
    Product strided = pr;
    strided.p.a = a2.data();
    strided.p.a_row_stride = 2 * sh.K;
    strided.p.a_col_stride = 2;
    const Dtype ye = promote_types(ae, Dtype::Bfloat16);
    EXPECT_EQ(strided.run(ye, false, 0, sh.M, 0, sh.N).bytes, pr.run(ye, false, 0, sh.M, 0, sh.N).bytes)
        << dtype_short_name(ae);
  }
}

TEST(MatmulFast, RowsAndColumnsAreSplitInvariant) {
  const MatmulShape sh{11, 45, 100};
  for (bool tb : {false, true}) {
    const Product pr(sh, Dtype::Bfloat16, Dtype::Bfloat16, tb, 3);
    const ElemBuffer all = pr.run(Dtype::Float32, false, 0, sh.M, 0, sh.N);
    // Every row alone, over uneven column ranges.
    for (int64_t m = 0; m < sh.M; ++m) {
      ElemBuffer y(Dtype::Float32, size_t(sh.M * sh.N));
      MatmulArgs q = pr.p;
      q.y = y.data();
      q.y_elem = Dtype::Float32;
      matmul(q, m, m + 1, 0, 7);
      matmul(q, m, m + 1, 7, 30);
      matmul(q, m, m + 1, 30, sh.N);
      for (int64_t n = 0; n < sh.N; ++n)
        ASSERT_EQ(y.at(size_t(m * sh.N + n)), all.at(size_t(m * sh.N + n))) << tb << " " << m << "," << n;
    }
  }
}

// A few rows (one per decoding stream) against a transposed weight (2 to 16 rows in tiles of
// four rows and three columns, leftover rows and columns, K % 8 leftovers) and against a plain
// [K, N] one (slices of k, strips of 16 columns, leftover columns; a single row there sweeps
// whole rows of b), and the first count past them (the blocked kernel): every row gets the
// bits of its product alone, and the same bits when the columns are split at places that cut
// the column groups and strips.
TEST(MatmulFast, FewRowsGiveEachRowItsOneRowBits) {
  for (bool tb : {true, false})
    for (int64_t M : {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17})
      for (int64_t K : {64, 77, 300})
        for (int64_t N : {40, 97})
          for (Dtype be : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
            const MatmulShape sh{M, N, K};
            const Product pr(sh, Dtype::Bfloat16, be, tb, uint32_t(M * 10 + K));
            const ElemBuffer all = pr.run(Dtype::Float32, false, 0, M, 0, sh.N);
            ElemBuffer rows(Dtype::Float32, all.size()), split(Dtype::Float32, all.size());
            MatmulArgs q = pr.p;
            q.y_elem = Dtype::Float32;
            q.y = rows.data();
            for (int64_t m = 0; m < M; ++m) matmul(q, m, m + 1, 0, sh.N);
            q.y = split.data();
            for (const auto& [n0, n1] : {std::pair<int64_t, int64_t>{0, 4}, {4, 5}, {5, 23}, {23, sh.N}})
              matmul(q, 0, M, n0, n1);
            const std::string what = std::to_string(M) + "x" + std::to_string(N) + "x" + std::to_string(K) + " " +
                                     dtype_short_name(be) + (tb ? " transposed" : " plain");
            EXPECT_EQ(rows.bytes, all.bytes) << what;
            EXPECT_EQ(split.bytes, all.bytes) << what;
          }
}

// Calls under one token (the column blocks of one product) may share a thread's float copy
// of the rows: the blocks give the bits of a call without a token, also when one token covers
// two inputs (the pairs of a batch); new values at the same address under a new token are
// read anew, not taken from the copy.
TEST(MatmulFast, RowCopyIsSharedOnlyUnderItsToken) {
  for (bool tb : {true, false})
    for (int64_t M : {1, 3}) {
      const MatmulShape sh{M, 40, 77};
      Product pr(sh, Dtype::Bfloat16, Dtype::Bfloat16, tb, uint32_t(M + 50));
      const Product other(sh, Dtype::Bfloat16, Dtype::Bfloat16, tb, uint32_t(M + 90));
      auto blocks = [&](const Product& x, uint64_t token) {
        ElemBuffer y(Dtype::Float32, size_t(M * sh.N));
        MatmulArgs q = x.p;
        q.a_token = token;
        q.y = y.data();
        q.y_elem = Dtype::Float32;
        for (const auto& [n0, n1] : {std::pair<int64_t, int64_t>{0, 16}, {16, 32}, {32, sh.N}}) matmul(q, 0, M, n0, n1);
        return y;
      };
      const std::string what = std::to_string(M) + (tb ? " transposed" : " plain");
      const uint64_t token = next_matmul_token();
      EXPECT_EQ(blocks(other, token).bytes, other.run(Dtype::Float32, false, 0, M, 0, sh.N).bytes) << what;
      const ElemBuffer first = pr.run(Dtype::Float32, false, 0, M, 0, sh.N);
      EXPECT_EQ(blocks(pr, token).bytes, first.bytes) << what;
      // New rows in the same buffer, right after the copy of the old ones was made.
      const ElemBuffer next(Dtype::Bfloat16, random_floats(size_t(M * sh.K), uint32_t(M + 70)));
      std::copy(next.bytes.begin(), next.bytes.end(), pr.a.bytes.begin());
      const ElemBuffer fresh = blocks(pr, next_matmul_token());
      EXPECT_EQ(fresh.bytes, pr.run(Dtype::Float32, false, 0, M, 0, sh.N).bytes) << what;
      EXPECT_EQ(fresh.bytes, blocks(pr, 0).bytes) << what;
    }
}

// Many rows run the blocked kernel (several slices of K and of columns, a partial row tile,
// K % 8 leftovers, more rows than one block of the kernel holds); single rows run the small
// tiles. Both, and the AVX2 baseline, give the same bits.
TEST(MatmulFast, BlockedRowsMatchSingleRowsAndTargets) {
  for (const MatmulShape& sh : {MatmulShape{20, 150, 603}, MatmulShape{530, 9, 21}}) {
    const Product pr(sh, Dtype::Bfloat16, Dtype::Float16, true, 9);
    const ElemBuffer all = pr.run(Dtype::Float32, false, 0, sh.M, 0, sh.N);
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
    const ElemBuffer avx2 = pr.run(Dtype::Float32, false, 0, sh.M, 0, sh.N);
    hwy::SetSupportedTargetsForTest(0);
    EXPECT_EQ(all.bytes, avx2.bytes) << sh.M;
    ElemBuffer rows(Dtype::Float32, all.size());
    MatmulArgs q = pr.p;
    q.y = rows.data();
    q.y_elem = Dtype::Float32;
    for (int64_t m = 0; m < sh.M; ++m) matmul(q, m, m + 1, 0, sh.N);
    EXPECT_EQ(rows.bytes, all.bytes) << sh.M;
    const ElemBuffer ref = pr.run(Dtype::Float32, true, 0, sh.M, 0, sh.N);
    for (int64_t m = 0; m < sh.M; ++m)
      for (int64_t n = 0; n < sh.N; ++n) {
        double mag = 0;
        for (int64_t k = 0; k < sh.K; ++k)
          mag += std::fabs(double(pr.a.at(size_t(m * sh.K + k))) * pr.b.at(size_t(n * sh.K + k)));
        const size_t i = size_t(m * sh.N + n);
        ASSERT_NEAR(all.at(i), ref.at(i), mag * 1e-6) << sh.M << ": " << m << "," << n;
      }
  }
}

}  // namespace
}  // namespace zo::array::kernels
