// Requests decoded over paged KV caches give bit-identical logits and tokens to dense caches,
// also when two requests share a prefix held once in the pool and diverge by copy-on-write.
// Over a native pool decode attention runs in the paged kernel, whose float32 online softmax
// rounds differently from the dense attention: the same tokens, logits within rounding.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/standard_layer.h"
#include "model/layers/embedding.h"

namespace zo::model::forward {
namespace {

using mlx_sys::MlxArray;
using testing::LoadedPack;
using testing::prompt_ids;
using testing::to_doubles;

struct GreedyRun {
  std::vector<uint32_t> tokens;
  std::vector<std::vector<double>> logits;
};

// The paged run gives the dense run's tokens, and its logits bit for bit unless its attention
// ran in the paged kernel (a native pool).
void expect_paged_run_matches(const GreedyRun& got, const GreedyRun& want, bool native, const char* what) {
  EXPECT_EQ(got.tokens, want.tokens) << what;
  if (!native) {
    EXPECT_EQ(got.logits, want.logits) << what;
    return;
  }
  ASSERT_EQ(got.logits.size(), want.logits.size()) << what;
  for (size_t i = 0; i < got.logits.size(); ++i) {
    EXPECT_LT(testing::relative_error(got.logits[i], want.logits[i]), 0.01) << what << " step " << i;
  }
}

// Feeds `ids` (prefill), then decodes `steps` greedy tokens.
GreedyRun paged_test_greedy(const LoadedPack& p, MlxKVCache& cache, const std::vector<uint32_t>& ids, int steps) {
  GreedyRun run;
  std::vector<double> l =
      to_doubles(forward_and_logits_mode(p.config, *p.weights, ids, cache, cache.seq_len(), kLogitsModeGreedy));
  cache.advance(ids.size());
  for (int i = 0; i < steps; ++i) {
    const auto next = static_cast<uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    run.tokens.push_back(next);
    run.logits.push_back(l);
    l = to_doubles(forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&next, 1), cache,
                                           cache.seq_len(), kLogitsModeGreedy));
    cache.advance(1);
  }
  return run;
}

class KvPagedDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    pack_ = testing::load_pack("qwen3 q4", o);
  }
  static void TearDownTestSuite() { pack_.reset(); }
  static std::unique_ptr<LoadedPack> pack_;
};
std::unique_ptr<LoadedPack> KvPagedDecodeTest::pack_;

std::vector<SharedFaBlockPool> paged_decode_pools() {
  const FaBlockPoolConfig c{16, 256, false};
  return {SharedFaBlockPool::new_without_slab_storage(c).value(), SharedFaBlockPool::new_with_slab_storage(c).value(),
          SharedFaBlockPool::new_with_native_slab_storage(c).value()};
}

TEST_F(KvPagedDecodeTest, PagedAndDenseGiveIdenticalTokensAndLogits) {
  ASSERT_NE(pack_, nullptr);
  const LoadedPack& p = *pack_;
  const size_t layers = p.weights->layers.size();
  const std::vector<uint32_t> prompt = prompt_ids(21, 9);
  MlxKVCache dense(layers);
  const GreedyRun want = paged_test_greedy(p, dense, prompt, 128);
  for (SharedFaBlockPool& pool : paged_decode_pools()) {
    MlxKVCache paged = MlxKVCache::new_with_fa_pool(layers, pool);
    const GreedyRun got = paged_test_greedy(p, paged, prompt, 128);
    // Over a native pool every decode step attends through the paged kernel.
    const KvCacheUsage u = paged.usage_snapshot_with_layer_windows({});
    EXPECT_EQ(u.paged_attention_calls, pool.native_layout() ? layers * 128 : 0u);
    EXPECT_EQ(u.paged_attention_fallbacks, 0u);
    expect_paged_run_matches(got, want, pool.native_layout(), "128 tokens");
    ASSERT_NE(paged.paged_layer(0), nullptr);
    EXPECT_EQ(pool.snapshot().blocks_used, layers * ((21 + 128 + 15) / 16));
  }
}

// A one-token step over a native pool attends through the paged kernel when no mask applies at
// all; a step handed an explicit mask is declined by the kernel, attends densely and counts one
// fallback. Either way every paged view counts exactly one call or one fallback.
TEST_F(KvPagedDecodeTest, PagedKernelCountsACallOrAFallbackPerView) {
  ASSERT_NE(pack_, nullptr);
  const LoadedPack& p = *pack_;
  const size_t layers = p.weights->layers.size();
  const std::vector<uint32_t> prompt = prompt_ids(21, 9);
  const auto width = static_cast<int32_t>(p.options.hidden);
  const std::vector<uint32_t> next = {prompt.front()};
  const MlxArray row = embed_tokens(next, p.weights->embedding, width);
  const int32_t keys = static_cast<int32_t>(prompt.size()) + 1;  // the cached prompt and the step's row
  const MlxArray visible = MlxArray::from_owned_bytes(std::vector<uint8_t>(static_cast<size_t>(keys), 1), {1, keys},
                                                      mlx_sys::MlxDtype::Bool);
  struct Case {
    const char* name;
    const MlxArray* mask;
    uint64_t calls, fallbacks;
  };
  const Case cases[] = {
      {"no mask", nullptr, 1, 0},
      {"explicit mask over every key", &visible, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaBlockPoolConfig pc{16, 256, false};
    SharedFaBlockPool pool = SharedFaBlockPool::new_with_native_slab_storage(pc).value();
    MlxKVCache cache = MlxKVCache::new_with_fa_pool(layers, pool);
    (void)forward_and_logits_mode(p.config, *p.weights, prompt, cache, 0, kLogitsModeGreedy);
    cache.advance(prompt.size());
    const KvCacheUsage before = cache.usage_snapshot_with_layer_windows({});
    MlxArray out = layer_forward_internal(p.config, p.weights->layers[0], row, cache, 0, cache.seq_len(), nullptr,
                                          c.mask, 0, nullptr, mlx_sys::ops::QmmRows::kAlone);
    mlx_sys::eval({&out});
    const KvCacheUsage after = cache.usage_snapshot_with_layer_windows({});
    EXPECT_EQ(after.paged_attention_calls - before.paged_attention_calls, c.calls);
    EXPECT_EQ(after.paged_attention_fallbacks - before.paged_attention_fallbacks, c.fallbacks);
  }
}

// Two requests continue one prefilled prefix with different prompts: each matches its dense
// twin, and the prefix's blocks are held once.
TEST_F(KvPagedDecodeTest, SharedPrefixIsHeldOnceAndDivergesByCopyOnWrite) {
  ASSERT_NE(pack_, nullptr);
  const LoadedPack& p = *pack_;
  const size_t layers = p.weights->layers.size();
  const std::vector<uint32_t> prefix = prompt_ids(40, 5);
  const std::vector<uint32_t> tail_a = prompt_ids(3, 6);
  const std::vector<uint32_t> tail_b = prompt_ids(5, 7);
  for (SharedFaBlockPool& pool : paged_decode_pools()) {
    MlxKVCache dense_prefix(layers);
    MlxKVCache paged_prefix = MlxKVCache::new_with_fa_pool(layers, pool);
    for (MlxKVCache* c : {&dense_prefix, &paged_prefix}) {
      (void)forward_and_logits_mode(p.config, *p.weights, prefix, *c, 0, kLogitsModeCacheOnly);
      c->advance(prefix.size());
    }
    const uint32_t prefix_blocks = static_cast<uint32_t>(layers * 3);  // 40 tokens in blocks of 16
    MlxKVCache a = paged_prefix.clone();
    MlxKVCache b = paged_prefix.clone();
    EXPECT_EQ(pool.snapshot().blocks_used, prefix_blocks);
    EXPECT_EQ(pool.snapshot().shared_blocks, prefix_blocks);
    MlxKVCache dense_a = dense_prefix.clone();
    MlxKVCache dense_b = dense_prefix.clone();
    const GreedyRun got_a = paged_test_greedy(p, a, tail_a, 32);
    const GreedyRun got_b = paged_test_greedy(p, b, tail_b, 32);
    const GreedyRun want_a = paged_test_greedy(p, dense_a, tail_a, 32);
    const GreedyRun want_b = paged_test_greedy(p, dense_b, tail_b, 32);
    expect_paged_run_matches(got_a, want_a, pool.native_layout(), "request a");
    expect_paged_run_matches(got_b, want_b, pool.native_layout(), "request b");
    // Both wrote into the prefix's last block (tokens 32..39 of block 2): each copied it once
    // per layer; blocks 0 and 1 stay shared by the three caches.
    EXPECT_EQ(a.usage_snapshot_with_layer_windows({}).paged_cow_copies, layers);
    EXPECT_EQ(b.usage_snapshot_with_layer_windows({}).paged_cow_copies, layers);
    EXPECT_EQ(pool.ref_count(paged_prefix.paged_layer(0)->block_table[0]), 3u);
    // The prefix itself is unchanged: continuing it matches the dense prefix.
    MlxKVCache dense_c = dense_prefix.clone();
    expect_paged_run_matches(paged_test_greedy(p, paged_prefix, tail_a, 4), paged_test_greedy(p, dense_c, tail_a, 4),
                             pool.native_layout(), "prefix");
  }
}

}  // namespace
}  // namespace zo::model::forward
