// Paged full-attention layers against dense ones: the same views after every append for every
// pool kind, block accounting, sharing by clones with copy-on-write, trimming, exhaustion and
// the conversions to dense storage.
#include <gtest/gtest.h>

#include <random>

#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using kv_test::failure_of;
using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kPagedHeads = 2;
constexpr int32_t kPagedDim = 8;

enum class PoolKind { Private, Slabs, Native };

SharedFaBlockPool make_test_pool(PoolKind kind, uint32_t blocks, uint32_t block_size = 16, bool cap = false) {
  const FaBlockPoolConfig c{block_size, blocks, cap};
  switch (kind) {
    case PoolKind::Private: return SharedFaBlockPool::new_without_slab_storage(c).value();
    case PoolKind::Slabs: return SharedFaBlockPool::new_with_slab_storage(c).value();
    case PoolKind::Native: return SharedFaBlockPool::new_with_native_slab_storage(c).value();
  }
  return SharedFaBlockPool::new_without_slab_storage(c).value();
}

struct StepInput {
  MlxArray k;
  MlxArray v;
};

std::vector<StepInput> random_steps(const std::vector<uint64_t>& sizes, size_t layers, std::mt19937& rng) {
  std::vector<StepInput> out;
  Tokens unused;
  for (uint64_t t : sizes) {
    for (size_t l = 0; l < layers; ++l) {
      out.push_back({random_tokens(kPagedHeads, kPagedDim, t, rng, &unused),
                     random_tokens(kPagedHeads, kPagedDim, t, rng, &unused)});
    }
  }
  return out;
}

// Appends step `s` of `inputs` to every layer through the decode entry and commits it; returns
// the dense views.
std::vector<KvPair> append_step(MlxKVCache& cache, const std::vector<StepInput>& inputs, size_t s) {
  std::vector<KvPair> views;
  const size_t layers = cache.layer_count();
  for (size_t l = 0; l < layers; ++l) {
    const StepInput& in = inputs[s * layers + l];
    views.push_back(cache.append_with_retained_window_for_attention(l, in.k, in.v, false, 0).into_dense());
  }
  cache.advance(static_cast<uint64_t>(inputs[s * layers].k.shape()[2]));
  return views;
}

void expect_same_kv(const KvPair& a, const KvPair& b, const std::string& what) {
  EXPECT_EQ(a.k.shape(), b.k.shape()) << what;
  EXPECT_EQ(host_tokens(a.k), host_tokens(b.k)) << what;
  EXPECT_EQ(host_tokens(a.v), host_tokens(b.v)) << what;
}

TEST(KvPagedTest, PagedViewsMatchDenseForEveryPoolKind) {
  const std::vector<uint64_t> sizes = {20, 1, 1, 11, 1, 5, 1, 1};
  for (PoolKind kind : {PoolKind::Private, PoolKind::Slabs, PoolKind::Native}) {
    std::mt19937 rng(1);
    const std::vector<StepInput> inputs = random_steps(sizes, 2, rng);
    MlxKVCache dense(2);
    MlxKVCache paged = MlxKVCache::new_with_fa_pool(2, make_test_pool(kind, 64));
    for (size_t s = 0; s < sizes.size(); ++s) {
      std::vector<KvPair> want = append_step(dense, inputs, s);
      std::vector<KvPair> got = append_step(paged, inputs, s);
      for (size_t l = 0; l < 2; ++l) {
        expect_same_kv(got[l], want[l], "kind " + std::to_string(int(kind)) + " step " + std::to_string(s));
      }
    }
    ASSERT_NE(paged.paged_layer(0), nullptr);
    EXPECT_EQ(paged.paged_layer(0)->block_table.size(), 3u);  // 41 tokens in blocks of 16
    for (size_t l = 0; l < 2; ++l) {
      expect_same_kv(*paged.logical_layer_kv(l), *dense.logical_layer_kv(l), "logical");
      expect_same_kv(*paged.peek_layer_kv(l), *dense.peek_layer_kv(l), "peek");
    }
    const KvCacheUsage u = paged.usage_snapshot_with_layer_windows({});
    EXPECT_EQ(u.paged_pool_blocks_used, 6u);
    EXPECT_EQ(u.capacity_tokens, 2u * 48);
    EXPECT_EQ(u.full_attention_layers, 2u);
    EXPECT_TRUE(paged.is_native_fa_shareable());
  }
}

TEST(KvPagedTest, BlockAllocationFollowsTheLength) {
  std::mt19937 rng(2);
  SharedFaBlockPool pool = make_test_pool(PoolKind::Slabs, 8);
  MlxKVCache cache = MlxKVCache::new_with_fa_pool(1, pool);
  const std::vector<uint64_t> sizes = {20, 1, 11, 1};
  const std::vector<StepInput> inputs = random_steps(sizes, 1, rng);
  const std::vector<size_t> blocks_after = {2, 2, 2, 3};
  for (size_t s = 0; s < sizes.size(); ++s) {
    append_step(cache, inputs, s);
    EXPECT_EQ(cache.paged_layer(0)->block_table.size(), blocks_after[s]) << s;
  }
  EXPECT_EQ(cache.growth_count(), 3u);
  // Trimming 33 tokens to 17 keeps two blocks, to 16 one.
  ASSERT_TRUE(cache.trim_to(17));
  EXPECT_EQ(cache.paged_layer(0)->block_table.size(), 2u);
  EXPECT_EQ(pool.snapshot().blocks_used, 2u);
  ASSERT_TRUE(cache.trim_to(16));
  EXPECT_EQ(cache.paged_layer(0)->block_table.size(), 1u);
  cache.reset();
  EXPECT_EQ(pool.snapshot().blocks_used, 0u);
}

// The blocks an append needs: the blocks each layer lacks for the new length, plus a copy of
// every held block the append writes that another cache shares.
TEST(KvPagedTest, BlocksNeededToAppendCountMissingAndSharedBlocks) {
  std::mt19937 rng(5);
  SharedFaBlockPool pool = make_test_pool(PoolKind::Slabs, 64);  // blocks of 16 tokens
  MlxKVCache cache = MlxKVCache::new_with_fa_pool(2, pool);
  EXPECT_EQ(cache.fa_blocks_needed_to_append(20), 4u);  // no storage yet: ceil(20 / 16) per layer
  EXPECT_EQ(cache.fa_blocks_needed_to_append(0), 0u);
  append_step(cache, random_steps({20}, 2, rng), 0);  // two blocks per layer, the second half full
  const struct {
    uint64_t tokens;
    uint64_t alone;   // the cache owns its blocks
    uint64_t shared;  // a clone holds the same blocks
  } cases[] = {
      {1, 0, 2},   // lands in block 1 of each layer: a copy when shared
      {12, 0, 2},  // fills block 1 exactly
      {13, 2, 4},  // a third block per layer, and block 1 copied when shared
      {44, 4, 6},  // blocks 2 and 3 per layer
  };
  for (const auto& c : cases) EXPECT_EQ(cache.fa_blocks_needed_to_append(c.tokens), c.alone) << c.tokens;
  MlxKVCache branch = cache.clone();
  for (const auto& c : cases) EXPECT_EQ(cache.fa_blocks_needed_to_append(c.tokens), c.shared) << c.tokens;
}

// A clone shares the prefix blocks; each side's next write copies only the shared block it
// touches, and neither disturbs the other.
TEST(KvPagedTest, ClonesShareBlocksAndCopyOnWrite) {
  for (PoolKind kind : {PoolKind::Private, PoolKind::Slabs}) {
    std::mt19937 rng(3);
    SharedFaBlockPool pool = make_test_pool(kind, 32);
    MlxKVCache original = MlxKVCache::new_with_fa_pool(1, pool);
    MlxKVCache dense(1);
    const std::vector<StepInput> prefix = random_steps({20}, 1, rng);
    append_step(original, prefix, 0);
    append_step(dense, prefix, 0);
    {
      MlxKVCache branch = original.clone();
      MlxKVCache branch_dense = dense.clone();
      EXPECT_EQ(pool.snapshot().shared_blocks, 2u);
      EXPECT_EQ(pool.snapshot().blocks_used, 2u);  // the prefix is held once
      const std::vector<StepInput> a = random_steps({1, 1}, 1, rng);
      const std::vector<StepInput> b = random_steps({1, 1}, 1, rng);
      append_step(original, a, 0);
      append_step(branch, b, 0);
      append_step(dense, a, 0);
      append_step(branch_dense, b, 0);
      // Each writer copied the one shared block its token lands in.
      EXPECT_EQ(original.usage_snapshot_with_layer_windows({}).paged_cow_copies, 1u);
      EXPECT_EQ(branch.usage_snapshot_with_layer_windows({}).paged_cow_copies, 0u);  // its block became owned
      append_step(original, a, 1);
      append_step(branch, b, 1);
      append_step(dense, a, 1);
      append_step(branch_dense, b, 1);
      expect_same_kv(*original.logical_layer_kv(0), *dense.logical_layer_kv(0), "original");
      expect_same_kv(*branch.logical_layer_kv(0), *branch_dense.logical_layer_kv(0), "branch");
      EXPECT_EQ(pool.snapshot().shared_blocks, 1u);  // block 0 is still shared
      EXPECT_EQ(pool.snapshot().blocks_used, 3u);
    }
    // The branch is gone: its references are returned.
    EXPECT_EQ(pool.snapshot().shared_blocks, 0u);
    EXPECT_EQ(pool.snapshot().blocks_used, 2u);
    EXPECT_EQ(pool.ref_count(original.paged_layer(0)->block_table[0]), 1u);
  }
}

TEST(KvPagedTest, ExhaustedPoolFallsBackToDense) {
  std::mt19937 rng(4);
  SharedFaBlockPool pool = make_test_pool(PoolKind::Slabs, 2, 4, true);
  MlxKVCache paged = MlxKVCache::new_with_fa_pool(1, pool);
  MlxKVCache dense(1);
  const std::vector<StepInput> inputs = random_steps({6, 1, 3, 1}, 1, rng);
  for (size_t s = 0; s < 4; ++s) {
    std::vector<KvPair> want = append_step(dense, inputs, s);
    std::vector<KvPair> got = append_step(paged, inputs, s);
    expect_same_kv(got[0], want[0], "step " + std::to_string(s));
  }
  // The third step needed a third block: the layer went contiguous with its first 7 tokens.
  EXPECT_EQ(paged.paged_layer(0), nullptr);
  ASSERT_NE(paged.contiguous_layer(0), nullptr);
  EXPECT_EQ(paged.contiguous_layer(0)->capacity, 256u);
  EXPECT_EQ(paged.usage_snapshot_with_layer_windows({}).paged_pool_exhaustion_fallbacks, 1u);
  EXPECT_TRUE(paged.pool_exhausted_under_explicit_cap());
  EXPECT_EQ(pool.snapshot().blocks_used, 0u);
}

// A layer first written after the cache already holds tokens holds zeros below its first
// position, as a dense layer started there does, whether it is paged (its unwritten blocks
// included) or the pool has no block left for it and it continues densely; no block is taken
// or lost.
TEST(KvPagedTest, LayerFirstWrittenLate) {
  for (PoolKind kind : {PoolKind::Private, PoolKind::Slabs, PoolKind::Native}) {
    for (uint32_t blocks : {2u, 16u}) {
      const std::string what =
          "pool kind " + std::to_string(static_cast<int>(kind)) + ", " + std::to_string(blocks) + " blocks";
      std::mt19937 rng(41);
      SharedFaBlockPool pool = make_test_pool(kind, blocks, 4);
      MlxKVCache paged = MlxKVCache::new_with_fa_pool(2, pool);
      MlxKVCache dense(2);
      const std::vector<StepInput> prefix = random_steps({8}, 1, rng);
      paged.append_with_retained_window(0, prefix[0].k, prefix[0].v, false, 0);
      dense.append_with_retained_window(0, prefix[0].k, prefix[0].v, false, 0);
      paged.advance(8);
      dense.advance(8);
      const std::vector<StepInput> late = random_steps({1, 3, 1}, 1, rng);
      for (size_t s = 0; s < late.size(); ++s) {
        KvPair got;
        const std::string failure = failure_of([&] {
          got = paged.append_with_retained_window_for_attention(1, late[s].k, late[s].v, false, 0).into_dense();
        });
        ASSERT_EQ(failure, "") << what << " step " << s;
        KvPair want = dense.append_with_retained_window(1, late[s].k, late[s].v, false, 0);
        expect_same_kv(got, want, what + " step " + std::to_string(s));
        const uint64_t n = static_cast<uint64_t>(late[s].k.shape()[2]);
        paged.advance(n);
        dense.advance(n);
      }
      const bool exhausted = blocks == 2;
      EXPECT_EQ(paged.contiguous_layer(1) != nullptr, exhausted) << what;
      EXPECT_EQ(paged.usage_snapshot_with_layer_windows({}).paged_pool_exhaustion_fallbacks, exhausted ? 1u : 0u)
          << what;
      EXPECT_EQ(pool.snapshot().blocks_used, exhausted ? 2u : 6u) << what;  // layer 0's 2 (+ layer 1's 4)
      expect_same_kv(*paged.layer_tokens(0, 8), *dense.layer_tokens(0, 8), what + " layer 0");
      expect_same_kv(*paged.layer_tokens(1, 13), *dense.layer_tokens(1, 13), what + " layer 1");
    }
  }
}

TEST(KvPagedTest, NativeViewWhileBlocksShareOneSlab) {
  std::mt19937 rng(5);
  MlxKVCache cache = MlxKVCache::new_with_fa_pool(1, make_test_pool(PoolKind::Native, 128, 2));
  MlxKVCache dense(1);
  const std::vector<StepInput> prefix = random_steps({63}, 1, rng);
  append_step(cache, prefix, 0);
  append_step(dense, prefix, 0);
  const std::vector<StepInput> one = random_steps({1, 1}, 1, rng);
  // Token 64 fills block 32 (rows 0..31 of slab 0): still one slab, a paged view.
  MlxAttentionKv view = cache.append_with_retained_window_for_attention(0, one[0].k, one[0].v, false, 0);
  KvPair want = dense.append_with_retained_window(0, one[0].k, one[0].v, false, 0);
  ASSERT_FALSE(view.is_dense());
  EXPECT_EQ(view.key_len(), 64u);
  EXPECT_EQ(view.paged().block_table.shape(), std::vector<int32_t>{32});
  expect_same_kv(std::move(view).into_dense(), want, "native view");
  cache.advance(1);
  dense.advance(1);
  // Token 65 needs a 33rd block in a second slab: dense.
  MlxAttentionKv next = cache.append_with_retained_window_for_attention(0, one[1].k, one[1].v, false, 0);
  EXPECT_TRUE(next.is_dense());
  // A prefill chunk never gets a paged view.
  EXPECT_TRUE(MlxKVCache::new_with_fa_pool(1, make_test_pool(PoolKind::Native, 8))
                  .append_with_retained_window_for_attention(0, prefix[0].k, prefix[0].v, false, 0)
                  .is_dense());
}

TEST(KvPagedTest, ConversionsToDenseStorage) {
  std::mt19937 rng(6);
  SharedFaBlockPool pool = make_test_pool(PoolKind::Slabs, 16);
  MlxKVCache paged = MlxKVCache::new_with_fa_pool(2, pool);
  MlxKVCache dense(2);
  const std::vector<StepInput> inputs = random_steps({18, 1}, 2, rng);
  for (size_t s = 0; s < 2; ++s) {
    append_step(paged, inputs, s);
    append_step(dense, inputs, s);
  }
  // A blob of a paged cache reads back dense with the same tokens.
  const std::vector<uint8_t> blob = paged.serialize_to_bytes();
  EXPECT_EQ(blob, dense.serialize_to_bytes());
  // Whole-verify preparation and a quantisation spec demote paged layers.
  ASSERT_TRUE(paged.prepare_whole_verify_layer_kv(0, 30).has_value());
  EXPECT_NE(paged.contiguous_layer(0), nullptr);
  paged.set_kv_quant_table({std::nullopt, KvQuantSpec{8, 32}});
  EXPECT_EQ(paged.paged_layer(1), nullptr);
  EXPECT_EQ(pool.snapshot().blocks_used, 0u);
  expect_same_kv(*paged.logical_layer_kv(1), *dense.logical_layer_kv(1), "demoted");
  // A dense replacement of a paged layer returns its blocks.
  MlxKVCache other = MlxKVCache::new_with_fa_pool(1, pool);
  append_step(other, random_steps({5}, 1, rng), 0);
  EXPECT_EQ(pool.snapshot().blocks_used, 1u);
  other.set_layer_kv_logical(0, inputs[0].k, inputs[0].v, 18);
  EXPECT_EQ(pool.snapshot().blocks_used, 0u);
  // Moving a cache over another returns the overwritten cache's blocks.
  MlxKVCache a = MlxKVCache::new_with_fa_pool(1, pool);
  append_step(a, random_steps({5}, 1, rng), 0);
  a = MlxKVCache(1);
  EXPECT_EQ(pool.snapshot().blocks_used, 0u);
}

TEST(KvPagedTest, InvalidPrivatePoolConfigStops) {
  EXPECT_NE(failure_of([] {
              (void)MlxKVCache::new_with_fa_block_pool(1, {0, 4, false});
            }).find("FA block pool config must be non-zero"),
            std::string::npos);
  MlxKVCache c = MlxKVCache::new_with_fa_block_pool(1, {16, 4, false});
  ASSERT_TRUE(c.fa_pool().has_value());
  EXPECT_FALSE(c.fa_pool()->has_slab_storage());
}

}  // namespace
}  // namespace zo::model
