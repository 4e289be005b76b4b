// The paged decode attention kernel against plain float64 attention over the same keys, and
// the calls it declines.
#include "model/kv/paged_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "mlx_sys/ops.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using kv_test::random_tokens;
using kv_test::Tokens;

std::vector<double> host_doubles(const MlxArray& a) {
  MlxArray f = ops::contiguous(ops::astype(a, MlxDtype::Float32));
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// A native-pool cache holding `len` tokens of `hkv` heads of width d, its last token's paged
// view, and a query [1, hq, 1, d].
struct PagedCase {
  MlxKVCache cache;
  std::optional<MlxAttentionKv> view;
  MlxArray q;
};

PagedCase make_paged_case(int32_t hq, int32_t hkv, int32_t d, uint64_t len, uint32_t block, MlxDtype dtype,
                          std::mt19937& rng) {
  PagedCase c{
      MlxKVCache::new_with_fa_pool(1, SharedFaBlockPool::new_with_native_slab_storage({block, 64, false}).value()),
      std::nullopt, MlxArray()};
  Tokens unused;
  if (len > 1) {
    MlxArray k = ops::astype(random_tokens(hkv, d, len - 1, rng, &unused), dtype);
    MlxArray v = ops::astype(random_tokens(hkv, d, len - 1, rng, &unused), dtype);
    c.cache.append_with_retained_window(0, k, v, false, 0);
    c.cache.advance(len - 1);
  }
  MlxArray k1 = ops::astype(random_tokens(hkv, d, 1, rng, &unused), dtype);
  MlxArray v1 = ops::astype(random_tokens(hkv, d, 1, rng, &unused), dtype);
  c.view = c.cache.append_with_retained_window_for_attention(0, k1, v1, false, 0);
  c.q = ops::astype(random_tokens(hq, d, 1, rng, &unused), dtype);
  return c;
}

// softmax(q k^T * scale) v in float64 per query head; head h reads key head h / (hq / hkv).
std::vector<double> reference_attention(const MlxArray& q, const KvPair& kv, float scale) {
  const std::vector<int32_t> qs = q.shape();
  const std::vector<int32_t> ks = kv.k.shape();
  const int32_t hq = qs[1], d = qs[3], hkv = ks[1], n = ks[2];
  const std::vector<double> qh = host_doubles(q), kh = host_doubles(kv.k), vh = host_doubles(kv.v);
  std::vector<double> out(static_cast<size_t>(hq) * d);
  for (int32_t h = 0; h < hq; ++h) {
    const int32_t g = h / (hq / hkv);
    std::vector<double> w(n);
    double mx = -1e300;
    for (int32_t t = 0; t < n; ++t) {
      double dot = 0;
      for (int32_t l = 0; l < d; ++l) dot += qh[h * d + l] * kh[(static_cast<size_t>(g) * n + t) * d + l];
      w[t] = dot * scale;
      mx = std::max(mx, w[t]);
    }
    double sum = 0;
    for (double& x : w) sum += (x = std::exp(x - mx));
    for (int32_t l = 0; l < d; ++l) {
      double a = 0;
      for (int32_t t = 0; t < n; ++t) a += w[t] * vh[(static_cast<size_t>(g) * n + t) * d + l];
      out[static_cast<size_t>(h) * d + l] = a / sum;
    }
  }
  return out;
}

TEST(PagedAttentionTest, MatchesReferenceAttention) {
  struct Case {
    int32_t hq, hkv, d;
    uint64_t len;
    uint32_t block;
    MlxDtype dtype;
    double tol;
  };
  const std::vector<Case> cases = {
      {4, 2, 16, 1, 4, MlxDtype::Float32, 1e-6},   // one key: its weight is exactly 1
      {8, 2, 32, 37, 4, MlxDtype::Float32, 1e-5},  // several blocks, grouped heads
      {32, 8, 64, 100, 16, MlxDtype::Float32, 1e-5}, {4, 4, 128, 20, 8, MlxDtype::Bfloat16, 2e-2},
      {6, 3, 16, 9, 2, MlxDtype::Float16, 2e-3},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    PagedCase p = make_paged_case(c.hq, c.hkv, c.d, c.len, c.block, c.dtype, rng);
    ASSERT_FALSE(p.view->is_dense());
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    std::optional<MlxArray> out = paged_decode_attention(p.q, p.view->paged(), scale, false);
    ASSERT_TRUE(out.has_value()) << c.hq << "/" << c.hkv << " d" << c.d;
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, c.hq, 1, c.d}));
    EXPECT_EQ(out->dtype(), c.dtype);
    const std::vector<double> want = reference_attention(p.q, p.view->paged().materialize(), scale);
    const std::vector<double> got = host_doubles(*out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], c.tol * (1 + std::abs(want[i]))) << "element " << i << " len " << c.len;
    }
  }
}

// softmax(q k^T * scale) v in float64 over host tokens (tokens[t][head * d + i]).
std::vector<double> reference_over_tokens(const std::vector<double>& q, int32_t hq, int32_t hkv, int32_t d,
                                          const Tokens& k, const Tokens& v, float scale) {
  std::vector<double> out(static_cast<size_t>(hq) * d);
  const size_t n = k.size();
  for (int32_t h = 0; h < hq; ++h) {
    const int32_t g = h / (hq / hkv);
    std::vector<double> w(n);
    double mx = -1e300;
    for (size_t t = 0; t < n; ++t) {
      double dot = 0;
      for (int32_t l = 0; l < d; ++l) dot += q[static_cast<size_t>(h) * d + l] * k[t][g * d + l];
      w[t] = dot * scale;
      mx = std::max(mx, w[t]);
    }
    double sum = 0;
    for (double& x : w) sum += (x = std::exp(x - mx));
    for (int32_t l = 0; l < d; ++l) {
      double a = 0;
      for (size_t t = 0; t < n; ++t) a += w[t] * v[t][g * d + l];
      out[static_cast<size_t>(h) * d + l] = a / sum;
    }
  }
  return out;
}

// Several sequences of different lengths decode over one native pool, their blocks interleaved
// in the same slabs (one of them a clone sharing the other's prefix blocks until it writes):
// at every step the kernel's output over each sequence's view equals float64 attention over the
// tokens that sequence was given, across block and slab boundaries, and a layer whose blocks
// left the first slab is handed back densely with the same tokens.
TEST(PagedAttentionTest, InterleavedSequencesMatchTheirOwnTokens) {
  constexpr int32_t hq = 4, hkv = 2, d = 8;
  constexpr uint32_t block = 4;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  std::mt19937 rng(23);
  SharedFaBlockPool pool = SharedFaBlockPool::new_with_native_slab_storage({block, 256, false}).value();
  struct Seq {
    std::unique_ptr<MlxKVCache> cache;
    Tokens k, v;
  };
  std::vector<Seq> seqs;
  for (uint64_t prefill : {5u, 0u, 9u}) {
    Seq s{std::make_unique<MlxKVCache>(MlxKVCache::new_with_fa_pool(1, pool)), {}, {}};
    if (prefill > 0) {
      MlxArray k = random_tokens(hkv, d, prefill, rng, &s.k);
      MlxArray v = random_tokens(hkv, d, prefill, rng, &s.v);
      s.cache->append_with_retained_window(0, k, v, false, 0);
      s.cache->advance(prefill);
    }
    seqs.push_back(std::move(s));
  }
  seqs.push_back({std::make_unique<MlxKVCache>(seqs[0].cache->clone()), seqs[0].k, seqs[0].v});
  size_t paged_steps = 0, dense_steps = 0;
  for (int step = 0; step < 40; ++step) {
    for (size_t i = 0; i < seqs.size(); ++i) {
      Seq& s = seqs[i];
      Tokens kt, vt, qt;
      MlxArray k = random_tokens(hkv, d, 1, rng, &kt);
      MlxArray v = random_tokens(hkv, d, 1, rng, &vt);
      s.k.push_back(kt[0]);
      s.v.push_back(vt[0]);
      MlxAttentionKv view = s.cache->append_with_retained_window_for_attention(0, k, v, false, 0);
      s.cache->advance(1);
      ASSERT_EQ(view.key_len(), s.k.size());
      const std::string what = "step " + std::to_string(step) + " sequence " + std::to_string(i);
      if (view.is_dense()) {
        ++dense_steps;
        EXPECT_EQ(kv_test::host_tokens(view.dense().k), s.k) << what;
        EXPECT_EQ(kv_test::host_tokens(view.dense().v), s.v) << what;
        continue;
      }
      ++paged_steps;
      MlxArray q = random_tokens(hq, d, 1, rng, &qt);
      std::optional<MlxArray> out = paged_decode_attention(q, view.paged(), scale, false);
      ASSERT_TRUE(out.has_value()) << what;
      const std::vector<double> want = reference_over_tokens(host_doubles(q), hq, hkv, d, s.k, s.v, scale);
      const std::vector<double> got = host_doubles(*out);
      ASSERT_EQ(got.size(), want.size());
      for (size_t e = 0; e < got.size(); ++e) {
        ASSERT_NEAR(got[e], want[e], 1e-5 * (1 + std::abs(want[e]))) << what << " element " << e;
      }
    }
  }
  // The run went through both: views over one slab, then layers spread over two.
  EXPECT_GT(paged_steps, 40u);
  EXPECT_GT(dense_steps, 0u);
}

TEST(PagedAttentionTest, DeclinesCallsItCannotServe) {
  std::mt19937 rng(18);
  PagedCase p = make_paged_case(4, 2, 16, 10, 4, MlxDtype::Float32, rng);
  const PagedAttentionView& view = p.view->paged();
  Tokens unused;
  EXPECT_FALSE(paged_decode_attention(p.q, view, 0.25f, true).has_value()) << "explicit mask";
  EXPECT_FALSE(paged_decode_attention(random_tokens(4, 16, 2, rng, &unused), view, 0.25f, false)) << "two rows";
  EXPECT_FALSE(paged_decode_attention(ops::astype(p.q, MlxDtype::Bfloat16), view, 0.25f, false)) << "mixed dtypes";
  EXPECT_FALSE(paged_decode_attention(random_tokens(3, 16, 1, rng, &unused), view, 0.25f, false)) << "3 q heads";
  PagedAttentionView short_table = view;
  short_table.key_len = 13;  // needs 4 blocks, the table lists 3
  EXPECT_FALSE(paged_decode_attention(p.q, short_table, 0.25f, false)) << "table length";
  for (int32_t d : {96, 512}) {
    PagedCase wide = make_paged_case(2, 2, d, 3, 4, MlxDtype::Float32, rng);
    EXPECT_FALSE(paged_decode_attention(wide.q, wide.view->paged(), 0.1f, false)) << "head_dim " << d;
  }
  EXPECT_TRUE(paged_decode_attention(p.q, view, 0.25f, false).has_value());
}

}  // namespace
}  // namespace zo::model
