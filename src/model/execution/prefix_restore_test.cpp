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

}  // namespace
}  // namespace zo::model
