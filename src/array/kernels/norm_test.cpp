/*
 * Checks RMS norm, layer norm and the rotary embedding against formulas evaluated in the tests,
 * and checks that splitting the rows between calls or threads leaves the stored bits unchanged.
 * The reference tests use double precision with a tolerance, except one rope test that repeats the
 * float arithmetic and compares bytes. The rope tests share a helper for the common arguments,
 * then set the offsets and their own options before calling `rope`.
 */
#include "array/kernels/norm.h"
#include "array/kernels/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "array/kernels/test_util.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

TEST(Norm, RmsAndLayerNormMatchReference) {
  for (Dtype e : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16}) {
    for (bool layer : {false, true}) {
      for (bool with_weight : {false, true}) {
        // D = 37 gives `row_sum` four rounds of eight plus a tail of five. The three spare
        // elements after each row hold random values too, so reading past D would disturb the
        // statistics.
        const int64_t rows = 3, D = 37, stride = 40;  // rows sit in a wider buffer
        ElemBuffer x(e, random_floats(size_t(rows * stride), 5, -2.0f, 3.0f));
        ElemBuffer w(e, random_floats(size_t(D), 6));
        ElemBuffer b(e, random_floats(size_t(D), 7));
        NormArgs p;
        p.x = x.data();
        p.x_elem = e;
        p.x_row_stride = stride;
        p.D = D;
        p.weight = with_weight ? w.data() : nullptr;
        p.w_elem = e;
        // A null pointer switches the scale or the shift off; the bias is tested only together
        // with the weight, and only for layer norm.
        p.bias = layer && with_weight ? b.data() : nullptr;
        p.b_elem = e;
        p.eps = 1e-5f;
        ElemBuffer y(e, size_t(rows * D));
        p.y = y.data();
        p.y_elem = e;
        layer ? layer_norm(p, 0, rows) : rms_norm(p, 0, rows);
        for (int64_t r = 0; r < rows; ++r) {
          double mean = 0, ss = 0;
          if (layer) {
            for (int64_t i = 0; i < D; ++i) mean += x.at(size_t(r * stride + i));
            mean /= D;
          }
          // For RMS norm the mean is still 0 here, so one expression gives the sum of squares or
          // of squared deviations.
          for (int64_t i = 0; i < D; ++i) ss += std::pow(x.at(size_t(r * stride + i)) - mean, 2);
          const double inv = 1.0 / std::sqrt(ss / D + 1e-5);
          for (int64_t i = 0; i < D; ++i) {
            double ref = (x.at(size_t(r * stride + i)) - mean) * inv;
            if (with_weight) ref *= w.at(size_t(i));
            if (layer && with_weight) ref += b.at(size_t(i));
            // Up to three roundings to type e happen: of the normalised value, of its product with
            // the weight and of the sum with the bias. The added 2 keeps the bound usable when the
            // bias cancels most of the value and ref is near zero.
            ASSERT_NEAR(y.at(size_t(r * D + i)), ref, 1e-5 + 3 * testing::elem_eps(e) * (std::fabs(ref) + 2))
                << dtype_short_name(e) << " layer " << layer << " weight " << with_weight;
          }
        }
      }
    }
  }
}

TEST(Norm, RmsNormRowsAreBatchInvariant) {
  const int64_t rows = 8, D = 64;
  ElemBuffer x(Dtype::Bfloat16, random_floats(size_t(rows * D), 8));
  ElemBuffer w(Dtype::Bfloat16, random_floats(size_t(D), 9));
  NormArgs p;
  p.x = x.data();
  p.x_elem = Dtype::Bfloat16;
  p.x_row_stride = D;
  p.D = D;
  p.weight = w.data();
  p.w_elem = Dtype::Bfloat16;
  p.y_elem = Dtype::Bfloat16;
  ElemBuffer all(Dtype::Bfloat16, size_t(rows * D)), split(Dtype::Bfloat16, size_t(rows * D));
  p.y = all.data();
  rms_norm(p, 0, rows);
  NormArgs q = p;
  q.y = split.data();
  // The threads only read q and write separate rows of split, 0-2 and 3-7.
  std::thread t1([&] { rms_norm(q, 0, 3); });
  std::thread t2([&] { rms_norm(q, 3, rows); });
  t1.join();
  t2.join();
  EXPECT_EQ(all.bytes, split.bytes);
}

// Reference rotation of one row in double precision.
std::vector<double> rope_ref(const std::vector<float>& row, int dims, bool traditional, double pos,
                             const std::vector<double>& periods) {
  // Starting from a copy leaves the features from dims on as they were.
  std::vector<double> out(row.begin(), row.end());
  const int half = dims / 2;
  for (int j = 0; j < half; ++j) {
    // With dims = 8, pair 1 is features 2 and 3 in the traditional layout, and features 1 and 5
    // otherwise.
    const int i1 = traditional ? 2 * j : j, i2 = traditional ? 2 * j + 1 : j + half;
    const double th = pos / periods[j];
    // Both results are computed from row, not out, so the second does not see the first one's
    // rotated value.
    out[i1] = row[i1] * std::cos(th) - row[i2] * std::sin(th);
    out[i2] = row[i1] * std::sin(th) + row[i2] * std::cos(th);
  }
  return out;
}

// Arguments rotating the first `dims` features of x [B, H, S, D] into y; the rest keep their
// defaults.
RopeArgs rope_args(const ElemBuffer& x, ElemBuffer& y, int64_t B, int64_t H, int64_t S, int64_t D, int dims) {
  // The result points into x and y, which have to stay alive while it is used.
  RopeArgs p;
  p.x = x.data();
  p.elem = x.elem;
  p.B = B;
  p.H = H;
  p.S = S;
  p.D = D;
  p.dims = dims;
  p.y = y.data();
  return p;
}

TEST(Rope, MatchesReference) {
  struct Case {
    bool traditional;
    int dims;
    float scale;
    bool table;
    bool per_batch_offset;
  };
  const Case cases[] = {
      {false, 8, 1.0f, false, false}, {true, 8, 1.0f, false, false},
      {false, 6, 0.5f, false, true},  {true, 4, -1.0f, false, false},  // partial dims, scale
      {false, 8, 1.0f, true, true},   {true, 8, 2.0f, true, false},
  };
  for (const Case& c : cases) {
    for (Dtype e : {Dtype::Float32, Dtype::Bfloat16}) {
      const int64_t B = 2, H = 3, S = 5, D = 10;
      ElemBuffer x(e, random_floats(size_t(B * H * S * D), 10));
      // The table holds periods, one per pair. Its last entry is infinite, which makes the angle
      // of pair 3 zero at every finite position.
      std::vector<float> freqs = {1.0f, 10.0f, 100.0f, std::numeric_limits<float>::infinity()};
      const int32_t offsets[2] = {7, 100};
      ElemBuffer y(e, x.size());
      RopeArgs p = rope_args(x, y, B, H, S, D, c.dims);
      p.traditional = c.traditional;
      p.base = 500.0f;
      p.scale = c.scale;
      p.offsets = offsets;
      p.n_offsets = c.per_batch_offset ? 2 : 1;
      p.freqs = c.table ? freqs.data() : nullptr;
      rope(p, 0, B * H * S);
      std::vector<double> periods;
      // Without a table the periods grow geometrically: for dims = 8 they are 1, about 4.7, 22.4
      // and 105.7.
      for (int j = 0; j < c.dims / 2; ++j)
        periods.push_back(c.table ? double(freqs[j]) : std::pow(500.0, 2.0 * j / c.dims));
      for (int64_t r = 0; r < B * H * S; ++r) {
        // r is flat over [B, H, S]: row 17 is batch 17 / 15 = 1 and step 17 % 5 = 2, so its
        // position is 102 with per-batch offsets and 9 without, before scaling. The head does not
        // matter.
        const int64_t b = r / (H * S), s = r % S;
        const double pos = double(offsets[c.per_batch_offset ? b : 0] + s) * c.scale;
        std::vector<float> row(static_cast<size_t>(D));
        for (int64_t i = 0; i < D; ++i) row[i] = x.at(size_t(r * D + i));
        const auto ref = rope_ref(row, c.dims, c.traditional, pos, periods);
        for (int64_t i = 0; i < D; ++i)
          ASSERT_NEAR(y.at(size_t(r * D + i)), ref[i], 2e-4 + 2 * testing::elem_eps(e))
              << "dims " << c.dims << " traditional " << c.traditional << " row " << r << " i " << i;
      }
      if (c.table) {  // the infinite period leaves its pair unrotated
        const int i1 = c.traditional ? 6 : 3, i2 = c.traditional ? 7 : 7;
        // Row 4 has position 7 + 4 = 11 before scaling, so an unchanged pair here comes from its
        // infinite period and not from a zero position.
        EXPECT_EQ(y.at(size_t(4 * D + i1)), x.at(size_t(4 * D + i1)));
        EXPECT_EQ(y.at(size_t(4 * D + i2)), x.at(size_t(4 * D + i2)));
      }
    }
  }
}

// Every pair, whether the four-wide loop or the scalar tail rotates it, gets
// the bits of the plain float formula rounded by store<E> (infinities and NaNs included), and
// features past `dims` are copied.
TEST(Rope, PairsMatchThePlainFormulaBitwise) {
  constexpr int64_t H = 3, S = 2, D = 24;
  constexpr int dims = 20, half = dims / 2;  // pairs 0-7 four at a time, 8-9 one by one
  constexpr int32_t offset = 37;
  constexpr float base = 10000.0f;
  std::vector<float> x = random_floats(size_t(H * S * D), 11, -4.0f, 4.0f);
  // The special values all sit in pairs of the four-wide loop: infinity in pair 1 of row 0, minus
  // infinity as the second half of pair 2 in row 1, and a NaN in pair 3 of row 2.
  x[1] = std::numeric_limits<float>::infinity();
  x[D + half + 2] = -std::numeric_limits<float>::infinity();
  x[2 * D + 3] = std::numeric_limits<float>::quiet_NaN();
  for (const Dtype e : {Dtype::Float32, Dtype::Bfloat16}) {
    const ElemBuffer in(e, x);
    ElemBuffer out(e, x.size());
    RopeArgs a = rope_args(in, out, 1, H, S, D, dims);
    a.base = base;
    a.offsets = &offset;
    rope(a, 0, H * S);
    ElemBuffer want(e, x.size());
    for (int64_t r = 0; r < H * S; ++r) {
      const float pos = float(offset + r % S);
      for (int j = 0; j < half; ++j) {
        // The power is taken in double and narrowed to float before the product with pos. Doing
        // the product in double could round to another angle and break the bitwise match.
        const float theta = pos * float(std::pow(double(base), -2.0 * j / double(dims)));
        const float c = std::cos(theta), sn = std::sin(theta);
        // Inputs are read back from the buffer, so they already carry the rounding to type e that
        // the kernel sees.
        const float x1 = in.at(size_t(r * D + j)), x2 = in.at(size_t(r * D + j + half));
        store_dyn(e, want.data(), r * D + j, x1 * c - x2 * sn);
        store_dyn(e, want.data(), r * D + j + half, x1 * sn + x2 * c);
      }
      for (int64_t i = dims; i < D; ++i) store_dyn(e, want.data(), r * D + i, in.at(size_t(r * D + i)));
    }
    // Bytes are compared because a NaN never equals itself as a float.
    EXPECT_EQ(out.bytes, want.bytes) << dtype_short_name(e);
  }
}

TEST(Rope, RowsAreBatchInvariant) {
  const int64_t B = 4, S = 3, D = 16;
  ElemBuffer x(Dtype::Bfloat16, random_floats(size_t(B * S * D), 11));
  ElemBuffer all(Dtype::Bfloat16, x.size()), part(Dtype::Bfloat16, x.size());
  RopeArgs p = rope_args(x, all, B, 1, S, D, int(D));
  const int32_t off = 3;
  p.offsets = &off;
  rope(p, 0, B * S);
  p.y = part.data();
  // Each call gets the same base pointers and an absolute row number, so a row's position must
  // come from r % S and not from where the range starts.
  for (int64_t r = 0; r < B * S; ++r) rope(p, r, r + 1);
  EXPECT_EQ(all.bytes, part.bytes);
}

}  // namespace
}  // namespace zo::array::kernels
