// Tests of the gated delta update, convolutions, sorting and random sampling kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "array/kernels/conv.h"
#include "array/kernels/gated_delta.h"
#include "array/kernels/random.h"
#include "array/kernels/sort.h"
#include "array/kernels/test_util.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

// Replays the recurrence for one batch entry and value head at a time in double, with an explicit
// state matrix S of Dv rows and Dk columns. Both the output of every step and the state left after
// the last step have to agree with the kernel.
TEST(GatedDelta, MatchesMatrixFormOfTheRecurrence) {
  const int64_t B = 2, T = 3, Hk = 2, Hv = 6, Dk = 4, Dv = 5;
  auto q = random_floats(size_t(B * T * Hk * Dk), 1);
  auto k = random_floats(size_t(B * T * Hk * Dk), 2);
  auto v = random_floats(size_t(B * T * Hv * Dv), 3);
  auto g = random_floats(size_t(B * T * Hv), 4, 0.5f, 1.0f);
  auto beta = random_floats(size_t(B * T * Hv), 5, 0.0f, 1.0f);
  auto state = random_floats(size_t(B * Hv * Dv * Dk), 6);
  std::vector<float> y(size_t(B * T * Hv * Dv)), out(state.size());
  GatedDeltaArgs a{q.data(), k.data(), v.data(), g.data(), beta.data(), state.data(), B,
                   T,        Hk,       Hv,       Dk,       Dv,          y.data(),     out.data()};
  // The range counts (batch, value head) pairs, here 2 * 6 = 12, because each pair owns a separate
  // state matrix; the time steps of a pair depend on each other and cannot be split this way.
  gated_delta_update(a, 0, B * Hv);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Hv; ++h) {
      // Several value heads share one query/key head: with Hv / Hk = 3, heads 0-2 use head 0 and
      // heads 3-5 use head 1.
      const int64_t hk = h / (Hv / Hk);
      std::vector<double> S(size_t(Dv * Dk));
      for (int64_t i = 0; i < Dv * Dk; ++i) S[i] = state[(b * Hv + h) * Dv * Dk + i];
      for (int64_t t = 0; t < T; ++t) {
        const float* qt = &q[((b * T + t) * Hk + hk) * Dk];
        const float* kt = &k[((b * T + t) * Hk + hk) * Dk];
        const float* vt = &v[((b * T + t) * Hv + h) * Dv];
        const double gt = g[(b * T + t) * Hv + h], bt = beta[(b * T + t) * Hv + h];
        // The decay comes first, so the prediction S k below is made from the already decayed
        // state.
        for (auto& s : S) s *= gt;
        // S k is finished for every row before S changes, and y is read from S after the change,
        // so a step's output already includes its own update.
        std::vector<double> kv(size_t(Dv), 0.0);  // S k
        for (int64_t j = 0; j < Dv; ++j)
          for (int64_t i = 0; i < Dk; ++i) kv[j] += S[j * Dk + i] * kt[i];
        for (int64_t j = 0; j < Dv; ++j)  // S += beta (v - S k) k^T
          for (int64_t i = 0; i < Dk; ++i) S[j * Dk + i] += bt * (vt[j] - kv[j]) * kt[i];
        for (int64_t j = 0; j < Dv; ++j) {  // y = S q
          double acc = 0;
          for (int64_t i = 0; i < Dk; ++i) acc += S[j * Dk + i] * qt[i];
          ASSERT_NEAR(y[((b * T + t) * Hv + h) * Dv + j], acc, 1e-5);
        }
      }
      for (int64_t i = 0; i < Dv * Dk; ++i) ASSERT_NEAR(out[(b * Hv + h) * Dv * Dk + i], S[i], 1e-5);
    }
}

TEST(Conv, MatchesReference) {
  struct Case {
    int64_t H, W, Cin, Cout, KH, KW, stride, pad, dil, groups;
  };
  const Case cases[] = {
      {1, 9, 4, 6, 1, 3, 1, 0, 1, 1},   // conv1d
      {1, 10, 4, 4, 1, 3, 2, 1, 2, 4},  // conv1d, depthwise, strided, dilated, padded
      {5, 6, 6, 4, 3, 2, 1, 1, 1, 2},   // conv2d, grouped
      {7, 7, 3, 2, 3, 3, 2, 0, 1, 1},   // conv2d, strided
  };
  for (const Case& c : cases) {
    ConvArgs p;
    p.N = 2;
    p.H = c.H;
    p.W = c.W;
    p.Cin = c.Cin;
    p.Cout = c.Cout;
    p.KH = c.KH;
    p.KW = c.KW;
    p.stride_w = c.stride;
    p.pad_w = c.pad;
    p.dil_w = c.dil;
    // With H = 1 the case describes the width only. Using its padding for the height too would, in
    // the second case, give two output rows instead of one.
    if (c.H > 1) {
      p.stride_h = c.stride;
      p.pad_h = c.pad;
      p.dil_h = c.dil;
    }
    p.groups = c.groups;
    p.Ho = conv_out_size(p.H, p.KH, p.stride_h, p.pad_h, p.dil_h);
    // By the usual size formula the second case gives a kernel reach of (3 - 1) * 2 + 1 = 5 and
    // (10 + 2 * 1 - 5) / 2 + 1 = 4 output columns.
    p.Wo = conv_out_size(p.W, p.KW, p.stride_w, p.pad_w, p.dil_w);
    ASSERT_GT(p.Wo, 0);
    auto x = random_floats(size_t(p.N * p.H * p.W * p.Cin), 7);
    auto w = random_floats(size_t(p.Cout * p.KH * p.KW * (p.Cin / p.groups)), 8);
    std::vector<float> y(size_t(p.N * p.Ho * p.Wo * p.Cout));
    p.x = x.data();
    p.w = w.data();
    p.y = y.data();
    // The range runs over output positions flattened as (n, oh, ow); each position carries all
    // Cout channels.
    conv2d(p, 0, p.N * p.Ho * p.Wo);
    const int64_t cg = p.Cin / p.groups, og = p.Cout / p.groups;
    for (int64_t n = 0; n < p.N; ++n)
      for (int64_t oh = 0; oh < p.Ho; ++oh)
        for (int64_t ow = 0; ow < p.Wo; ++ow)
          for (int64_t o = 0; o < p.Cout; ++o) {
            double ref = 0;
            for (int64_t kh = 0; kh < p.KH; ++kh)
              for (int64_t kw = 0; kw < p.KW; ++kw)
                for (int64_t ci = 0; ci < cg; ++ci) {
                  const int64_t ih = oh * p.stride_h + kh * p.dil_h - p.pad_h;
                  const int64_t iw = ow * p.stride_w + kw * p.dil_w - p.pad_w;
                  // Positions in the padding count as zeros, so leaving them out of the sum is
                  // enough.
                  if (ih < 0 || iw < 0 || ih >= p.H || iw >= p.W) continue;
                  // Output channel o belongs to group o / og and sees that group's cg input
                  // channels only. In the grouped conv2d case cg = 3 and og = 2, so output 3 reads
                  // input channels 3-5.
                  ref += double(x[((n * p.H + ih) * p.W + iw) * p.Cin + (o / og) * cg + ci]) *
                         w[((o * p.KH + kh) * p.KW + kw) * cg + ci];
                }
            ASSERT_NEAR(y[((n * p.Ho + oh) * p.Wo + ow) * p.Cout + o], ref, 1e-5);
          }
  }
  // A kernel of 3 does not fit an unpadded input of 2, which is reported as -1.
  EXPECT_EQ(conv_out_size(2, 3, 1, 0, 1), -1);
}

TEST(Sort, ArgsortIsStableWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float keys[] = {3.0f, nan, -1.0f, 3.0f, 0.0f, -1.0f};
  uint32_t out[6];
  argsort_lane(keys, 6, out);
  // Equal keys keep their input order: -1 sits at 2 and 5, 3 at 0 and 3. The NaN at index 1 goes
  // last although it compares false with everything.
  const uint32_t want[] = {2, 5, 4, 0, 3, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
  const int64_t ikeys[] = {5, -7, 2};
  argsort_lane(ikeys, 3, out);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[2], 0u);
}

TEST(Sort, ArgpartitionSplitsAroundKth) {
  auto keys = random_floats(37, 12);
  // The first and last positions are included, where one side of the split is empty.
  for (int64_t kth : {0, 5, 18, 36}) {
    std::vector<uint32_t> out(37);
    argpartition_lane(keys.data(), 37, kth, out.data());
    const float pivot = keys[out[kth]];
    for (int64_t i = 0; i < 37; ++i) {
      if (i < kth) {
        EXPECT_LE(keys[out[i]], pivot);
      } else if (i > kth) {
        EXPECT_GE(keys[out[i]], pivot);
      }
    }
    std::vector<float> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // The two side checks would also pass if out repeated a single index, so the pivot is compared
    // with the value a full sort puts at kth.
    EXPECT_EQ(pivot, sorted[kth]);
  }
}

TEST(Random, ThreefryKnownAnswer) {
  // Known-answer vectors of Threefry-2x32 with 20 rounds.
  EXPECT_EQ(threefry2x32({0, 0}, 0), (std::array<uint32_t, 2>{0x6b200159u, 0x99ba4efeu}));
  EXPECT_EQ(threefry2x32({0xffffffffu, 0xffffffffu}, 0xffffffffffffffffull),
            (std::array<uint32_t, 2>{0x1cb996fcu, 0xbb002be7u}));
}

TEST(Random, GlobalSeedReproducesDraws) {
  global_seed(42);
  // Two keys are drawn so that reseeding must restart the sequence and not just its first key; a
  // differing from b shows that a draw advances the global state.
  const RandomKey a = global_next_key(), b = global_next_key();
  global_seed(42);
  EXPECT_EQ(global_next_key(), a);
  EXPECT_EQ(global_next_key(), b);
  EXPECT_NE(a, b);
}

TEST(Random, CategoricalFollowsSoftmax) {
  // Probabilities 0.1, 0.2, 0.7 and a -inf logit that is never drawn.
  const int64_t rows = 4000, V = 4;
  std::vector<float> logits;
  for (int64_t r = 0; r < rows; ++r)
    for (float p : {0.1f, 0.2f, 0.7f, 0.0f})
      logits.push_back(p > 0 ? std::log(p) : -std::numeric_limits<float>::infinity());
  std::vector<uint32_t> out(static_cast<size_t>(rows));
  const RandomKey key = key_from_seed(7);
  categorical(logits.data(), Dtype::Float32, V, key, out.data(), 0, rows);
  std::map<uint32_t, int> count;
  for (uint32_t o : out) ++count[o];
  // Indexing the map inserts a zero for an index that was never drawn, so this also works when 3
  // is absent.
  EXPECT_EQ(count[3], 0);
  // For probability 0.7 the standard deviation of the frequency over 4000 independent draws is
  // about 0.007, so 0.03 leaves roughly four of them; the smaller probabilities have more room.
  EXPECT_NEAR(count[0] / double(rows), 0.1, 0.03);
  EXPECT_NEAR(count[1] / double(rows), 0.2, 0.03);
  EXPECT_NEAR(count[2] / double(rows), 0.7, 0.03);
  // Any split of the rows gives the same draws.
  std::vector<uint32_t> split(static_cast<size_t>(rows));
  // Both calls get the same key and the start of the whole output, so a draw has to depend on the
  // absolute row number and be stored there, not counted from the start of the range.
  categorical(logits.data(), Dtype::Float32, V, key, split.data(), 0, 1000);
  categorical(logits.data(), Dtype::Float32, V, key, split.data(), 1000, rows);
  EXPECT_EQ(out, split);
}

}  // namespace
}  // namespace zo::array::kernels
