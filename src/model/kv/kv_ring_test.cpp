// Sliding-window rings against a plain reference: contents and masks after wrap-around, trims,
// clones, and the edges of ring conversion.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "model/kv/attention_mask.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using kv_test::failure_of;
using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kRingHeads = 2;
constexpr int32_t kRingDim = 4;

// Host values of a [S, C] boolean mask.
std::vector<std::vector<int>> host_mask(const MlxArray& m) {
  MlxArray f = mlx_sys::ops::contiguous(mlx_sys::ops::astype(m, MlxDtype::Float32));
  mlx_sys::eval({&f});
  const std::vector<int32_t> s = f.shape();
  std::vector<std::vector<int>> out(s[0], std::vector<int>(s[1]));
  for (int32_t i = 0; i < s[0]; ++i)
    for (int32_t j = 0; j < s[1]; ++j) out[i][j] = f.data_f32()[i * s[1] + j] != 0.0f;
  return out;
}

// A request driven through prefill, ring decode chunks, trims and a clone. After every append
// the ring's slots hold the reference tokens, and the ring mask selects exactly the window of
// each query row from those slots.
TEST(KvRingTest, ContentsAndMasksMatchReferenceAfterWrap) {
  std::mt19937 rng(21);
  constexpr uint64_t kWindow = 6;
  constexpr uint64_t kSlack = 5;
  constexpr uint64_t kCapacity = kWindow + kSlack;
  MlxKVCache cache(1);
  cache.set_rotating(true, kSlack);
  Tokens all;  // reference: token of every logical position
  Tokens nk, nv;
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 9, rng, &nk),
                                    random_tokens(kRingHeads, kRingDim, 9, rng, &nv), true, kWindow);
  cache.advance(9);
  all = nk;
  std::vector<Tokens> snapshots;  // reference per trim point
  for (int step = 0; step < 30; ++step) {
    const uint64_t start = cache.seq_len();
    if (step % 7 == 6) {
      const uint64_t back = 1 + rng() % kSlack;
      ASSERT_TRUE(cache.trim_to(start - back));
      all.resize(start - back);
      continue;
    }
    const uint64_t t = 1 + rng() % kSlack;
    KvPair view = cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, t, rng, &nk),
                                                    random_tokens(kRingHeads, kRingDim, t, rng, &nv), true, kWindow);
    all.insert(all.end(), nk.begin(), nk.end());
    ASSERT_EQ(view.k.shape()[2], static_cast<int32_t>(kCapacity));
    const Tokens ring = host_tokens(view.k);
    const std::vector<std::vector<int>> mask = host_mask(create_ring_sliding_mask(t, kWindow, kCapacity, start));
    for (uint64_t r = 0; r < t; ++r) {
      const uint64_t q = start + r;
      std::multimap<std::vector<float>, int> seen;
      for (uint64_t c = 0; c < kCapacity; ++c)
        if (mask[r][c]) seen.emplace(ring[c], 0);
      // Exactly the window (q - w, q] of the reference, read from the ring.
      const uint64_t lo = q + 1 > kWindow ? q + 1 - kWindow : 0;
      ASSERT_EQ(seen.size(), q + 1 - lo) << "step " << step << " row " << r;
      for (uint64_t p = lo; p <= q; ++p) ASSERT_EQ(seen.count(all[p]), 1u) << "position " << p;
    }
    // Every position a row of the chunk attends to sits in its own slot.
    const uint64_t end = start + t;
    for (uint64_t p = start + 1 - kWindow; p < end; ++p) ASSERT_EQ(ring[p % kCapacity], all[p]) << "position " << p;
    cache.advance(t);
  }
}

TEST(KvRingTest, ClonesAndTrimsAreIndependentOfTheSource) {
  std::mt19937 rng(22);
  Tokens nk, nv;
  MlxKVCache cache(1);
  cache.set_rotating(true, 8);
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 12, rng, &nk),
                                    random_tokens(kRingHeads, kRingDim, 12, rng, &nv), true, 4);
  cache.advance(12);
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 1, rng, &nk),
                                    random_tokens(kRingHeads, kRingDim, 1, rng, &nv), true, 4);
  cache.advance(1);
  mlx_sys::eval(cache.collect_eval_refs());
  const Tokens before = host_tokens(cache.peek_layer_kv(0)->k);

  MlxKVCache copy = cache.clone();
  ASSERT_TRUE(copy.trim_to(10));
  for (int i = 0; i < 5; ++i) {
    copy.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 3, rng, &nk),
                                     random_tokens(kRingHeads, kRingDim, 3, rng, &nv), true, 4);
    copy.advance(3);
  }
  mlx_sys::eval(copy.collect_eval_refs());
  EXPECT_EQ(host_tokens(cache.peek_layer_kv(0)->k), before);
  EXPECT_EQ(cache.seq_len(), 13u);

  // Writing into the source leaves the copy's ring unchanged too.
  const Tokens copy_before = host_tokens(copy.peek_layer_kv(0)->k);
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 8, rng, &nk),
                                    random_tokens(kRingHeads, kRingDim, 8, rng, &nv), true, 4);
  cache.advance(8);
  mlx_sys::eval(cache.collect_eval_refs());
  EXPECT_EQ(host_tokens(copy.peek_layer_kv(0)->k), copy_before);
  EXPECT_NE(host_tokens(cache.peek_layer_kv(0)->k), before);
}

// A ring rolled back below its window could take no further append; the rollback is refused.
TEST(KvRingTest, TrimBelowTheWindowIsRefused) {
  std::mt19937 rng(26);
  Tokens s;
  MlxKVCache cache(1);
  cache.set_rotating(true, 64);
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 5, rng, &s),
                                    random_tokens(kRingHeads, kRingDim, 5, rng, &s), true, 4);
  cache.advance(5);
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 1, rng, &s),
                                    random_tokens(kRingHeads, kRingDim, 1, rng, &s), true, 4);
  cache.advance(1);
  EXPECT_FALSE(cache.trim_to(3));
  EXPECT_EQ(cache.seq_len(), 6u);
  ASSERT_TRUE(cache.trim_to(4));
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 1, rng, &s),
                                    random_tokens(kRingHeads, kRingDim, 1, rng, &s), true, 4);
  cache.advance(1);
  EXPECT_EQ(cache.seq_len(), 5u);
}

// Slack 0: the converted ring is exactly the window, with no free slot left after the
// conversion writes its token.
TEST(KvRingTest, ConversionIntoARingWithoutFreeSlots) {
  std::mt19937 rng(23);
  Tokens pk, pv, nk, nv;
  MlxKVCache cache(1);
  cache.set_rotating(true, 0);
  cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 10, rng, &pk),
                                    random_tokens(kRingHeads, kRingDim, 10, rng, &pv), true, 4);
  cache.advance(10);
  // The first append stored its tokens (one growth); turning the layer into a ring and writing
  // into it count none.
  ASSERT_EQ(cache.growth_count(), 1u);
  Tokens all = pk;
  for (int i = 0; i < 6; ++i) {
    KvPair view = cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 1, rng, &nk),
                                                    random_tokens(kRingHeads, kRingDim, 1, rng, &nv), true, 4);
    cache.advance(1);
    all.push_back(nk[0]);
    ASSERT_EQ(view.k.shape()[2], 4);
    const Tokens ring = host_tokens(view.k);
    for (uint64_t p = cache.seq_len() - 4; p < cache.seq_len(); ++p) EXPECT_EQ(ring[p % 4], all[p]) << p;
  }
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, 4u);
  EXPECT_EQ(cache.growth_count(), 1u);
  // No slack: any rollback and any multi-token write are refused.
  EXPECT_FALSE(cache.trim_to(cache.seq_len() - 1));
  MlxArray two = random_tokens(kRingHeads, kRingDim, 2, rng, &nk);
  EXPECT_NE(failure_of([&] {
              cache.append_with_retained_window(0, two, two, true, 4);
            }).find("ordered KV append on rotated ring layer 0 (window Some(4), capacity 4): forward of 2 tokens"),
            std::string::npos);
}

// A replaced layer may hold fewer tokens than seq_len; converting it copies only what it holds.
TEST(KvRingTest, ConversionOfAShortReplacedLayer) {
  std::mt19937 rng(24);
  Tokens pk, pv, nk, nv;
  MlxKVCache cache(1);
  cache.set_rotating(true, 4);
  MlxArray k = random_tokens(kRingHeads, kRingDim, 7, rng, &pk);
  MlxArray v = random_tokens(kRingHeads, kRingDim, 7, rng, &pv);
  cache.set_layer_kv_logical(0, k, v, 9);
  KvPair view = cache.append_with_retained_window(0, random_tokens(kRingHeads, kRingDim, 1, rng, &nk),
                                                  random_tokens(kRingHeads, kRingDim, 1, rng, &nv), true, 4);
  const Tokens ring = host_tokens(view.k);
  ASSERT_EQ(ring.size(), 8u);
  EXPECT_EQ(ring[6], pk[6]);  // position 6 is held and inside the window (6 .. 9)
  EXPECT_EQ(ring[9 % 8], nk[0]);
  EXPECT_EQ(ring[7], std::vector<float>(kRingHeads * kRingDim, 0.0f));  // position 7 was never held
}

TEST(KvRingTest, RingCopyRefusesRangesThatDoNotFit) {
  std::mt19937 rng(25);
  Tokens s;
  MlxArray src = random_tokens(kRingHeads, kRingDim, 8, rng, &s);
  MlxArray ring = mlx_sys::ops::zeros({1, kRingHeads, 4, kRingDim}, MlxDtype::Float32);
  EXPECT_NE(failure_of([&] {
              copy_token_range_to_rotating(src, ring, 0, 3, 0);
            }).find("ring copy of 3 tokens cannot exceed ring capacity 0"),
            std::string::npos);
  EXPECT_NE(failure_of([&] {
              copy_token_range_to_rotating(src, ring, 1, 6, 4);
            }).find("ring copy of 5 tokens cannot exceed ring capacity 4"),
            std::string::npos);
  EXPECT_NE(failure_of([&] {
              copy_token_range_to_rotating(src, ring, 6, 10, 4);
            }).find("ring copy reads tokens up to 10 of a 8-token buffer"),
            std::string::npos);
  // An empty range leaves the ring as it is; a wrapping range lands in its slots.
  const Tokens got = host_tokens(copy_token_range_to_rotating(src, ring, 3, 7, 4));
  EXPECT_EQ(got[3], s[3]);
  EXPECT_EQ(got[0], s[4]);
  EXPECT_EQ(got[2], s[6]);
  EXPECT_EQ(host_tokens(copy_token_range_to_rotating(src, ring, 5, 5, 4))[0],
            std::vector<float>(kRingHeads * kRingDim, 0.0f));
}

}  // namespace
}  // namespace zo::model
