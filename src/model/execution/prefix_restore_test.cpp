#include "model/execution/prefix_restore.h"

#include <gtest/gtest.h>

#include <random>

#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using mlx_sys::MlxArray;

// A dense snapshot whose second layer was kept quantised re-pages its dense layer into the
// pool and keeps the quantised one as contiguous dequantised storage, so the restore is a hit.
TEST(PrefixRestoreRepage, QuantizedLayerStaysContiguousBesidePagedLayers) {
  constexpr std::uint64_t kTokens = 10;
  std::mt19937 rng(5);
  RunnerPrefixCaches caches(MlxPrefixCacheStore{}, DensePrefixCacheBudgets{});
  caches.pool = SharedFaBlockPool::new_with_slab_storage({4, 64, false}).value();
  caches.native_eligible = true;
  caches.layer_count = 2;

  MlxKVCache cache(2);
  cache.set_kv_quant_table({std::nullopt, KvQuantSpec{8, 32}});
  kv_test::Tokens dense_host;
  kv_test::Tokens quant_host;
  const MlxArray dense_kv = kv_test::random_tokens(2, 32, kTokens, rng, &dense_host);
  const MlxArray quant_kv = kv_test::random_tokens(2, 32, kTokens, rng, &quant_host);
  (void)cache.append_with_retained_window(0, dense_kv, dense_kv, false, 0);
  (void)cache.append_with_retained_window(1, quant_kv, quant_kv, false, 0);
  cache.advance(kTokens);
  ASSERT_NE(cache.contiguous_layer(0), nullptr);
  ASSERT_NE(cache.quantized_layer(1), nullptr);
  const kv_test::Tokens dequantized = kv_test::host_tokens(cache.layer_tokens(1, kTokens)->k);

  MlxPrefixCacheTelemetry t;
  auto paged = prepare_portable_prefix_restore(caches, std::move(cache), t);
  ASSERT_TRUE(paged.ok()) << paged.error();
  EXPECT_EQ(paged->seq_len(), kTokens);
  EXPECT_NE(paged->paged_layer(0), nullptr);
  ASSERT_NE(paged->contiguous_layer(1), nullptr);
  // Only the dense layer holds pool blocks: ceil(10 / 4).
  EXPECT_EQ(caches.pool->snapshot().blocks_used, 3u);

  const std::optional<KvPair> first = paged->layer_tokens(0, kTokens);
  const std::optional<KvPair> second = paged->layer_tokens(1, kTokens);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(kv_test::host_tokens(first->k), dense_host);
  EXPECT_EQ(kv_test::host_tokens(first->v), dense_host);
  EXPECT_EQ(kv_test::host_tokens(second->k), dequantized);
  EXPECT_EQ(kv_test::host_tokens(second->v), dequantized);
}

// Re-paging draws its blocks from one reservation: each dense layer takes ceil(tokens / block)
// consecutive reserved blocks, written into slab rows with slab storage or into arrays of its
// own without it (the last one zero-padded to a full block).
TEST(PrefixRestoreRepage, DenseLayersTakeConsecutiveReservedBlocks) {
  constexpr std::uint64_t kTokens = 10;
  for (const bool slabs : {true, false}) {
    SCOPED_TRACE(slabs ? "slab storage" : "block arrays");
    std::mt19937 rng(7);
    RunnerPrefixCaches caches(MlxPrefixCacheStore{}, DensePrefixCacheBudgets{});
    caches.pool = slabs ? SharedFaBlockPool::new_with_slab_storage({4, 8, false}).value()
                        : SharedFaBlockPool::new_without_slab_storage({4, 8, false}).value();
    caches.native_eligible = true;
    caches.layer_count = 2;
    MlxKVCache cache(2);
    std::vector<kv_test::Tokens> host(2);
    for (std::size_t il = 0; il < 2; ++il) {
      const MlxArray kv = kv_test::random_tokens(2, 8, kTokens, rng, &host[il]);
      (void)cache.append_with_retained_window(il, kv, kv, false, 0);
    }
    cache.advance(kTokens);

    MlxPrefixCacheTelemetry t;
    auto paged = prepare_portable_prefix_restore(caches, std::move(cache), t);
    ASSERT_TRUE(paged.ok()) << paged.error();
    EXPECT_EQ(caches.pool->snapshot().blocks_used, 6u);
    for (std::size_t il = 0; il < 2; ++il) {
      const PagedFaLayer* p = paged->paged_layer(il);
      ASSERT_NE(p, nullptr);
      const std::vector<PhysicalBlockId> want =
          il == 0 ? std::vector<PhysicalBlockId>{0, 1, 2} : std::vector<PhysicalBlockId>{3, 4, 5};
      EXPECT_EQ(p->block_table, want);
      EXPECT_EQ(p->uses_slab_storage, slabs);
      EXPECT_EQ(p->k_blocks.size(), slabs ? 0u : 3u);
      if (!slabs) {
        EXPECT_EQ(p->k_blocks.back().shape(), (std::vector<std::int32_t>{1, 2, 4, 8}));
        const kv_test::Tokens last = kv_test::host_tokens(p->v_blocks.back());
        EXPECT_EQ(last[0], host[il][8]);
        EXPECT_EQ(last[2], std::vector<float>(16, 0.0f));  // padding
      }
      const std::optional<KvPair> kv = paged->layer_tokens(il, kTokens);
      ASSERT_TRUE(kv);
      EXPECT_EQ(kv_test::host_tokens(kv->k), host[il]);
      EXPECT_EQ(kv_test::host_tokens(kv->v), host[il]);
    }
    EXPECT_TRUE(paged->is_native_fa_shareable());
    paged = base::err(std::string("dropped"));
    EXPECT_EQ(caches.pool->snapshot().free_blocks, 8u);
  }
}

// A pool that cannot hold the cache refuses the re-page with the pool's error and keeps every
// block it had.
TEST(PrefixRestoreRepage, ExhaustedPoolRefusesWithThePoolError) {
  std::mt19937 rng(9);
  RunnerPrefixCaches caches(MlxPrefixCacheStore{}, DensePrefixCacheBudgets{});
  caches.pool = SharedFaBlockPool::new_with_slab_storage({4, 4, false}).value();
  caches.native_eligible = true;
  caches.layer_count = 2;
  const auto held = caches.pool->allocate(1);
  ASSERT_TRUE(held.ok());
  MlxKVCache cache(2);
  kv_test::Tokens host;
  for (std::size_t il = 0; il < 2; ++il) {
    const MlxArray kv = kv_test::random_tokens(1, 8, 5, rng, &host);
    (void)cache.append_with_retained_window(il, kv, kv, false, 0);
  }
  cache.advance(5);
  MlxPrefixCacheTelemetry t;
  auto paged = prepare_portable_prefix_restore(caches, std::move(cache), t);
  ASSERT_FALSE(paged.ok());
  EXPECT_EQ(paged.error(), "FA block pool exhausted: requested 4, available 3");
  EXPECT_EQ(caches.pool->snapshot().free_blocks, 3u);
}

}  // namespace
}  // namespace zo::model
