// Several caches over one block pool, driven by random appends, commits, rollbacks, clones,
// resets, drops and whole-verify preparations: after every operation each cache holds exactly
// the tokens a host model of it holds, every block's reference count equals the number of
// block tables that list it, and once every cache is gone the pool is empty again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kSharingHeads = 2;
constexpr int32_t kSharingDim = 4;
constexpr size_t kSharingLayers = 2;

enum class SharingPool { Private, Slabs, Native };

SharedFaBlockPool make_sharing_pool(SharingPool kind, FaBlockPoolConfig c) {
  switch (kind) {
    case SharingPool::Private: return SharedFaBlockPool::new_without_slab_storage(c).value();
    case SharingPool::Slabs: return SharedFaBlockPool::new_with_slab_storage(c).value();
    case SharingPool::Native: return SharedFaBlockPool::new_with_native_slab_storage(c).value();
  }
  return SharedFaBlockPool::new_without_slab_storage(c).value();
}

// One cache and the tokens it must hold, per layer (K and V).
struct TrackedCache {
  std::unique_ptr<MlxKVCache> cache;
  std::vector<Tokens> k;
  std::vector<Tokens> v;
};

void expect_cache_holds(const TrackedCache& t, const std::string& what) {
  for (size_t l = 0; l < kSharingLayers; ++l) {
    std::optional<KvPair> kv = t.cache->logical_layer_kv(l);
    if (t.cache->seq_len() == 0) continue;
    ASSERT_TRUE(kv.has_value()) << what << " layer " << l;
    EXPECT_EQ(host_tokens(kv->k), t.k[l]) << what << " K layer " << l;
    EXPECT_EQ(host_tokens(kv->v), t.v[l]) << what << " V layer " << l;
  }
}

// Every block's count is the number of paged layers (of live caches) that list it.
void expect_counts_match(const SharedFaBlockPool& pool, const std::vector<TrackedCache>& live,
                         const std::string& what) {
  std::map<PhysicalBlockId, uint32_t> listed;
  for (const TrackedCache& t : live) {
    for (size_t l = 0; l < kSharingLayers; ++l) {
      if (const PagedFaLayer* p = t.cache->paged_layer(l)) {
        for (PhysicalBlockId id : p->block_table) ++listed[id];
      }
    }
  }
  const FaBlockPoolSnapshot s = pool.snapshot();
  uint32_t used = 0;
  uint32_t shared = 0;
  for (PhysicalBlockId id = 0; id < s.config.max_blocks; ++id) {
    const uint32_t want = listed.count(id) ? listed[id] : 0;
    ASSERT_EQ(pool.ref_count(id), want) << what << " block " << id;
    used += want > 0;
    shared += want > 1;
  }
  EXPECT_EQ(s.blocks_used, used) << what;
  EXPECT_EQ(s.shared_blocks, shared) << what;
  EXPECT_EQ(s.free_blocks + s.blocks_used, s.config.max_blocks) << what;
}

// What a run went through, so the tests can tell that it reached the paths they are about.
struct SharingRun {
  uint64_t cow_copies = 0;
  uint64_t exhaustion_fallbacks = 0;
};

void run_random_sharing(SharingPool kind, uint32_t block_size, uint32_t max_blocks, unsigned seed, SharingRun& run) {
  auto note = [&run](const MlxKVCache& c) {
    run.exhaustion_fallbacks += c.usage_snapshot_with_layer_windows({}).paged_pool_exhaustion_fallbacks;
  };
  std::mt19937 rng(seed);
  SharedFaBlockPool pool = make_sharing_pool(kind, {block_size, max_blocks, true});
  std::vector<TrackedCache> live;
  auto fresh = [&] {
    TrackedCache t;
    t.cache = std::make_unique<MlxKVCache>(MlxKVCache::new_with_fa_pool(kSharingLayers, pool));
    t.k.resize(kSharingLayers);
    t.v.resize(kSharingLayers);
    live.push_back(std::move(t));
  };
  fresh();
  std::uniform_int_distribution<int> op(0, 10);
  for (int step = 0; step < 160; ++step) {
    const std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    if (live.empty()) fresh();
    TrackedCache& t = live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)];
    const int o = op(rng);
    if (o <= 4) {
      // A chunk (mostly one token, sometimes a prefill crossing block boundaries).
      const uint64_t n = o == 0 ? std::uniform_int_distribution<uint64_t>(2, 3 * block_size)(rng) : 1;
      for (size_t l = 0; l < kSharingLayers; ++l) {
        Tokens kt, vt;
        MlxArray k = random_tokens(kSharingHeads, kSharingDim, n, rng, &kt);
        MlxArray v = random_tokens(kSharingHeads, kSharingDim, n, rng, &vt);
        KvPair view = t.cache->append_with_retained_window_for_attention(l, k, v, false, 0).into_dense();
        t.k[l].insert(t.k[l].end(), kt.begin(), kt.end());
        t.v[l].insert(t.v[l].end(), vt.begin(), vt.end());
        // The view is every token so far.
        EXPECT_EQ(host_tokens(view.k), t.k[l]) << what << " view K layer " << l;
        EXPECT_EQ(host_tokens(view.v), t.v[l]) << what << " view V layer " << l;
      }
      t.cache->advance(n);
    } else if (o == 5 && t.cache->seq_len() > 0) {
      // Roll back speculative tokens, sometimes into an earlier block.
      const uint64_t target = std::uniform_int_distribution<uint64_t>(0, t.cache->seq_len() - 1)(rng);
      ASSERT_TRUE(t.cache->trim_to(target)) << what;
      for (size_t l = 0; l < kSharingLayers; ++l) {
        t.k[l].resize(target);
        t.v[l].resize(target);
      }
    } else if (o == 6 && live.size() < 5) {
      TrackedCache c;
      c.cache = std::make_unique<MlxKVCache>(t.cache->clone());
      c.k = t.k;
      c.v = t.v;
      live.push_back(std::move(c));
    } else if (o == 7 && live.size() > 1) {
      const size_t gone = std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng);
      note(*live[gone].cache);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(gone));
    } else if (o == 8) {
      t.cache->reset();
      for (size_t l = 0; l < kSharingLayers; ++l) {
        t.k[l].clear();
        t.v[l].clear();
      }
    } else if (o == 10 && t.cache->seq_len() > 0) {
      // A whole-verify preparation turns one layer dense (its blocks go back to the pool).
      const size_t l = std::uniform_int_distribution<size_t>(0, kSharingLayers - 1)(rng);
      ASSERT_TRUE(t.cache->prepare_whole_verify_layer_kv(l, t.cache->seq_len() + 4).has_value()) << what;
    } else if (o == 9 && t.cache->seq_len() > 0) {
      // A blob of the cache reads back dense with the same tokens.
      const std::vector<uint8_t> blob = t.cache->serialize_to_bytes();
      kv_blob::SliceSource source(blob);
      auto restored = MlxKVCache::try_deserialize_from_reader(source);
      ASSERT_TRUE(restored.ok()) << what << ": " << restored.error().to_string();
      TrackedCache r{std::make_unique<MlxKVCache>(std::move(restored).value()), t.k, t.v};
      expect_cache_holds(r, what + " restored");
    }
    for (const TrackedCache& each : live) expect_cache_holds(each, what);
    expect_counts_match(pool, live, what);
    if (::testing::Test::HasFailure()) return;
  }
  for (const TrackedCache& each : live) note(*each.cache);
  run.cow_copies = pool.snapshot().cow_copies;
  live.clear();
  const FaBlockPoolSnapshot s = pool.snapshot();
  EXPECT_EQ(s.blocks_used, 0u) << "seed " << seed;
  EXPECT_EQ(s.shared_blocks, 0u) << "seed " << seed;
  EXPECT_EQ(s.free_blocks, max_blocks) << "seed " << seed;
}

TEST(KvPoolSharingTest, RandomOperationsKeepTokensAndCounts) {
  for (SharingPool kind : {SharingPool::Private, SharingPool::Slabs, SharingPool::Native}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE("pool kind " + std::to_string(static_cast<int>(kind)));
      SharingRun run;
      run_random_sharing(kind, 4, 256, seed, run);
      if (HasFailure()) return;
      EXPECT_GT(run.cow_copies, 0u) << "seed " << seed;
    }
  }
}

// A pool too small for the caches: appends keep falling back to dense storage, and no block
// is lost or freed twice on the way.
TEST(KvPoolSharingTest, RandomOperationsOnAnExhaustedPool) {
  for (SharingPool kind : {SharingPool::Private, SharingPool::Slabs, SharingPool::Native}) {
    for (unsigned seed = 11; seed <= 14; ++seed) {
      SCOPED_TRACE("pool kind " + std::to_string(static_cast<int>(kind)));
      SharingRun run;
      run_random_sharing(kind, 4, 12, seed, run);
      if (HasFailure()) return;
      EXPECT_GT(run.exhaustion_fallbacks, 0u) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace zo::model
