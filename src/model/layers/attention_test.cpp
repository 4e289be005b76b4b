#include "model/layers/attention.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mlx_sys/fast.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// Host attention of [B, H, S, D] queries over [B, Hkv, L, D] keys with a boolean [S, L] mask
// (nullptr: causal with offset L - S).
std::vector<float> host_attention(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray* mask,
                                  float scale) {
  const auto qs = q.shape(), ks = k.shape();
  const int b = qs[0], h = qs[1], s = qs[2], d = qs[3], hkv = ks[1], l = ks[2];
  std::vector<float> qh = host(q), kh = host(k), vh = host(v), mh;
  if (mask) mh = host(*mask);
  std::vector<float> out(size_t(b) * h * s * d);
  for (int bi = 0; bi < b; ++bi)
    for (int hi = 0; hi < h; ++hi) {
      const int kv = hi / (h / hkv);
      for (int i = 0; i < s; ++i) {
        std::vector<float> w(l);
        float mx = -INFINITY;
        for (int j = 0; j < l; ++j) {
          bool vis = mask ? mh[size_t(i) * l + j] != 0 : j <= (l - s) + i;
          float dot = 0;
          for (int e = 0; e < d; ++e)
            dot += qh[((size_t(bi) * h + hi) * s + i) * d + e] * kh[((size_t(bi) * hkv + kv) * l + j) * d + e];
          w[j] = vis ? dot * scale : -INFINITY;
          mx = std::max(mx, w[j]);
        }
        float sum = 0;
        for (float& x : w) sum += (x = std::exp(x - mx));
        for (int e = 0; e < d; ++e) {
          float acc = 0;
          for (int j = 0; j < l; ++j) acc += w[j] / sum * vh[((size_t(bi) * hkv + kv) * l + j) * d + e];
          out[((size_t(bi) * h + hi) * s + i) * d + e] = acc;
        }
      }
    }
  return out;
}

float diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST(AttentionTest, EveryRouteMatchesHostAttention) {
  // (S, L): decode, short multi-token (f32 route, query-as-batch at L >= 512), long prefill.
  struct Case {
    int s, l;
  };
  const Case cases[] = {{1, 9}, {3, 3}, {4, 12}, {2, 520}, {12, 20}};
  std::mt19937 rng(21);
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    for (const Case& c : cases) {
      MlxArray q = random_array({1, 4, c.s, 8}, t, rng);
      MlxArray k = random_array({1, 2, c.l, 8}, t, rng);
      MlxArray v = random_array({1, 2, c.l, 8}, t, rng);
      std::vector<float> want = host_attention(q, k, v, nullptr, 0.35f);
      // Plain/f32 defaults, then the identity scope and the skip-f32 scope.
      MlxArray plain = full_precision_attention_with_window(q, k, v, c.s, nullptr, std::nullopt, false, 0.35f);
      EXPECT_EQ(plain.dtype(), t);
      EXPECT_LT(diff(host(plain), want), tolerance(t, 2)) << c.s << "x" << c.l;
      {
        fastpath::ScopedThreadFlag id(fastpath::ThreadFlag::kMoeMtBf16Identity, true);
        MlxArray out = full_precision_attention_with_window(q, k, v, c.s, nullptr, std::nullopt, false, 0.35f);
        EXPECT_LT(diff(host(out), want), tolerance(t, 2)) << "identity " << c.s << "x" << c.l;
        // A window wider than S + L changes nothing; one that cuts takes the per-query loop.
        MlxArray wide = full_precision_attention_with_window(q, k, v, c.s, nullptr, uint64_t(c.s + c.l), false, 0.35f);
        EXPECT_LT(diff(host(wide), want), tolerance(t, 2));
      }
      {
        ScopedLayerFlag skip(LayerFlag::kQwenPrefillSkipF32Sdpa, true);
        MlxArray out = full_precision_attention_with_window(q, k, v, c.s, nullptr, std::nullopt, false, 0.35f);
        EXPECT_LT(diff(host(out), want), tolerance(t, 2)) << "skip-f32 " << c.s << "x" << c.l;
      }
    }
  }
}

// Multi-token rows of a half-type cache run in float32 without converting the cache: bit for
// bit the rows of attending over float32 copies of the keys and values, then rounding back.
TEST(AttentionTest, FloatRowsOfAHalfCacheEqualThoseOfItsFloatCopy) {
  struct Case {
    int s, l;
  };
  const Case cases[] = {{2, 9}, {4, 300}, {4, 530}, {12, 40}};
  std::mt19937 rng(23);
  for (MlxDtype t : {MlxDtype::Bfloat16, MlxDtype::Float16}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << int(t) << " " << c.s << "x" << c.l);
      MlxArray q = random_array({1, 4, c.s, 16}, t, rng);
      // Views of a cache with room for more tokens, as caches hand them out.
      MlxArray k = ops::slice(random_array({1, 2, c.l + 7, 16}, t, rng), {0, 0, 0, 0}, {1, 2, c.l, 16}, {1, 1, 1, 1});
      MlxArray v = ops::slice(random_array({1, 2, c.l + 7, 16}, t, rng), {0, 0, 0, 0}, {1, 2, c.l, 16}, {1, 1, 1, 1});
      MlxArray mask = own_causal_mask(c.s, c.l, std::nullopt);
      for (const MlxArray* m : std::vector<const MlxArray*>{nullptr, &mask}) {
        MlxArray got = full_precision_attention_with_window(q, k, v, c.s, m, std::nullopt, false, 0.3f);
        auto f32 = [](const MlxArray& x) { return ops::astype(x, MlxDtype::Float32); };
        MlxArray want =
            ops::astype(mlx_sys::fast::scaled_dot_product_attention_with_mask(
                            f32(q), f32(k), f32(v), 0.3f,
                            m ? mlx_sys::fast::MaskMode::explicit_mask(*m) : mlx_sys::fast::MaskMode::causal()),
                        t);
        EXPECT_EQ(got.dtype(), t);
        EXPECT_EQ(host(got), host(want));
      }
    }
  }
}

TEST(AttentionTest, WindowedMaskAndPerQueryLoopAgree) {
  std::mt19937 rng(22);
  const int s = 4, l = 30;
  const uint64_t window = 6;
  MlxArray q = random_array({1, 2, s, 8}, MlxDtype::Float32, rng);
  MlxArray k = random_array({1, 2, l, 8}, MlxDtype::Float32, rng);
  MlxArray v = random_array({1, 2, l, 8}, MlxDtype::Float32, rng);
  MlxArray mask = own_causal_mask(s, l, window);
  std::vector<float> want = host_attention(q, k, v, &mask, 0.5f);
  MlxArray masked = full_precision_attention_with_window(q, k, v, s, &mask, window, false, 0.5f);
  EXPECT_LT(diff(host(masked), want), 1e-5);
  fastpath::ScopedThreadFlag id(fastpath::ThreadFlag::kMoeMtBf16Identity, true);
  MlxArray loop = full_precision_attention_with_window(q, k, v, s, nullptr, window, false, 0.5f);
  EXPECT_LT(diff(host(loop), want), 1e-5);
}

TEST(AttentionTest, OwnCausalMaskShapeAndWindow) {
  std::vector<float> m = host(own_causal_mask(2, 5, 2));
  // Rows are positions 3 and 4; window 2 keeps keys 2..3 and 3..4.
  EXPECT_EQ(m, (std::vector<float>{0, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
}

TEST(AttentionTest, LayoutsRoundTrip) {
  std::mt19937 rng(23);
  MlxArray proj = random_array({2, 3, 4 * 5}, MlxDtype::Float32, rng);
  MlxArray bhsd = bhsd_view_from_proj(proj, 4, 5, 3);
  EXPECT_EQ(bhsd.shape(), (std::vector<int32_t>{2, 4, 3, 5}));
  EXPECT_LT(max_abs_diff(flatten_attention_output_bhsd(bhsd, 3, 4, 5), proj), 0.0f + 1e-7f);
  MlxArray one = random_array({2, 1, 4 * 5}, MlxDtype::Float32, rng);
  EXPECT_LT(max_abs_diff(flatten_attention_output_bhsd(bhsd_view_from_proj(one, 4, 5, 1), 1, 4, 5), one), 1e-7f);
  MlxArray v4 = ops::reshape(proj, {2, 3, 4, 5});
  EXPECT_LT(max_abs_diff(prepare_value_bhsd(v4, false, 4, 5, 3, 1e-6f), bhsd), 1e-7f);
  EXPECT_LT(max_abs_diff(prepare_value_bhsd(v4, true, 4, 5, 3, 1e-6f),
                         prepare_value_bhsd_from_proj(proj, true, 4, 5, 3, 1e-6f)),
            1e-6f);
}

TEST(AttentionTest, LastTokenSlice) {
  std::mt19937 rng(24);
  MlxArray x = random_array({1, 4, 3}, MlxDtype::Float32, rng);
  EXPECT_FALSE(qwen_prefill_maybe_last_token_bsh(x, false).has_value());
  auto last = qwen_prefill_maybe_last_token_bsh(x, true);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->shape(), (std::vector<int32_t>{1, 1, 3}));
  EXPECT_FALSE(qwen_prefill_maybe_last_token_bsh(random_array({1, 1, 3}, MlxDtype::Float32, rng), true));
}

}  // namespace
}  // namespace zo::model::layers
