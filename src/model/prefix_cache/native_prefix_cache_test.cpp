/*
 * Exercises the native prefix cache and the demotion of its snapshots to the dense cache, using
 * real one-layer KV caches on a small block pool. The fixture builds snapshots whose token count
 * and cache length agree, and the tests insert them, look them up and inspect what each insert
 * hands back. Ownership is checked through the pool's free-block count, which must recover once
 * the last holder of a snapshot is gone. Keys carry made-up hashes, so a test decides for itself
 * whether two entries collide.
 */
#include "model/prefix_cache/native_prefix_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/env.h"
#include "base/mutex.h"
#include "model/kv/kv_test_util.h"
#include "model/prefix_cache/prefix_demotion.h"

namespace zo::model {
namespace {

// Small enough to count matches by hand: 10 tokens are two whole blocks and two left over.
constexpr std::uint32_t kBlock = 4;

// The hash is not computed from tokens. Two calls with equal arguments give equal keys, which
// replace each other on insert; another hash makes a separate entry, while the prefix scan ignores
// hash and token count.
MlxPrefixCacheKey native_key(std::uint32_t n, std::uint64_t hash = 1, std::uint32_t block = kBlock) {
  MlxPrefixCacheKey k;
  k.model_id = "m";
  k.route_policy = "direct";
  k.identity = "layers=1;ordered-prefix-v2;art=x";
  k.block_size = block;
  k.token_count = n;
  k.token_hash = hash;
  return k;
}

// One pool serves all snapshots of a fixture, so its free count reflects every snapshot still
// alive. The fixture must outlive the caches a test builds on it, hence its place as the first
// local.
struct NativeFixture {
  NativeFixture() : pool(SharedFaBlockPool::new_with_slab_storage({kBlock, 256, false}).value()) {}

  // A paged one-layer cache of `tokens.size()` random tokens, wrapped as a snapshot.
  NativeSnapshotPtr snapshot(std::vector<std::uint32_t> tokens, std::optional<std::uint32_t> sampled = std::nullopt) {
    MlxKVCache cache = MlxKVCache::new_with_fa_pool(1, pool);
    kv_test::Tokens host;
    mlx_sys::MlxArray kv = kv_test::random_tokens(2, 8, tokens.size(), rng, &host);
    (void)cache.append_with_retained_window(0, kv, kv, false, 0);
    // Sets the cache length to the token count; insert rejects a snapshot where the two differ.
    cache.advance(tokens.size());
    return MlxNativePrefixSnapshot::make(std::move(cache), std::move(tokens), sampled);
  }

  // A fixed seed makes the random contents the same on each run.
  std::mt19937 rng{7};
  SharedFaBlockPool pool;
};

// Consecutive token ids; a distant `from` gives a sequence with nothing in common with seq(n).
std::vector<std::uint32_t> seq(std::uint32_t n, std::uint32_t from = 0) {
  std::vector<std::uint32_t> t(n);
  for (std::uint32_t i = 0; i < n; ++i) t[i] = from + i;
  return t;
}

TEST(NativePrefixCache, LongestPrefixMatchRules) {
  NativeFixture f;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> cached;
    std::vector<std::uint32_t> prompt;
    std::uint64_t matched;
  };
  std::vector<std::uint32_t> diverging = seq(10);
  // Nine tokens still agree with seq(12), so the match is cut from 9 to 8, two whole blocks.
  diverging[9] = 99;
  // Only the equal prompt keeps its unaligned length of 10. The other matching rows share 10, 10
  // and 9 tokens, and each rounds down to 8.
  for (const Case& c : std::vector<Case>{
           {"equal prompt, unaligned length", seq(10), seq(10), 10},
           {"prompt shorter than the snapshot", seq(12), seq(10), 8},
           {"snapshot a proper prefix", seq(10), seq(20), 8},
           {"divergence inside the third block", seq(12), diverging, 8},
           {"nothing in common", seq(8), seq(8, 100), 0},
       }) {
    // A new cache per row keeps an earlier row's snapshot from winning the match.
    MlxNativePrefixCache cache(1 << 30, 8);
    ASSERT_TRUE(cache.insert(native_key(static_cast<std::uint32_t>(c.cached.size())), f.snapshot(c.cached)).retained);
    // The probe's hash is 5 while the entry was stored under 1, so a hit shows that tokens decide,
    // not the hash.
    auto [hit, matched] =
        cache.get_longest_prefix(native_key(static_cast<std::uint32_t>(c.prompt.size()), 5), c.prompt);
    EXPECT_EQ(matched, c.matched) << c.what;
    EXPECT_EQ(hit != nullptr, c.matched != 0) << c.what;
  }
}

TEST(NativePrefixCache, ProbeWithBlockSizeZeroOrOtherIdentityFindsNothing) {
  NativeFixture f;
  MlxNativePrefixCache cache(1 << 30, 8);
  ASSERT_TRUE(cache.insert(native_key(8), f.snapshot(seq(8))).retained);
  // The tokens are the same as the stored ones, so the zero block size alone causes the miss.
  EXPECT_EQ(cache.get_longest_prefix(native_key(8, 1, 0), seq(8)).second, 0u);
  MlxPrefixCacheKey other = native_key(8);
  // Same model, policy, block size and tokens; a different identity is enough to hide the entry.
  other.identity += ";media=abc";
  EXPECT_EQ(cache.get_longest_prefix(other, seq(8)).second, 0u);
}

TEST(NativePrefixCache, MoreTokensWinsAmongEqualMatches) {
  NativeFixture f;
  MlxNativePrefixCache cache(1 << 30, 8);
  ASSERT_TRUE(cache.insert(native_key(8, 1), f.snapshot(seq(8))).retained);
  ASSERT_TRUE(cache.insert(native_key(12, 2), f.snapshot(seq(12))).retained);
  // The ninth token differs from both the end of the short snapshot and token 8 of the long one,
  // so both match exactly 8 and the token count breaks the tie, whichever is visited first.
  std::vector<std::uint32_t> prompt = seq(9);
  prompt[8] = 500;  // both share 8 tokens
  auto [hit, matched] = cache.get_longest_prefix(native_key(9), prompt);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(matched, 8u);
  EXPECT_EQ(hit->token_count, 12u);
}

TEST(NativePrefixCache, RejectsInconsistentOrUnshareableSnapshots) {
  NativeFixture f;
  MlxNativePrefixCache cache(1 << 30, 8);
  NativeSnapshotPtr wrong_count = f.snapshot(seq(8));
  // The cast is defined behaviour because make() creates a non-const object and only returns it
  // through a const pointer. The count of 7 now disagrees with the cache length of 8.
  const_cast<MlxNativePrefixSnapshot&>(*wrong_count).token_count = 7;
  NativeInsertOutcome a = cache.insert(native_key(8), wrong_count);
  ASSERT_EQ(a.rejected.size(), 1u);
  EXPECT_FALSE(a.retained);
  // Its length and token count agree, so being off the pool is what gets this one rejected.
  MlxKVCache dense(1);  // not on a pool: not shareable
  kv_test::Tokens host;
  mlx_sys::MlxArray kv = kv_test::random_tokens(2, 8, 8, f.rng, &host);
  (void)dense.append_with_retained_window(0, kv, kv, false, 0);
  dense.advance(8);
  NativeInsertOutcome b =
      cache.insert(native_key(8), MlxNativePrefixSnapshot::make(std::move(dense), seq(8), std::nullopt));
  EXPECT_EQ(b.rejected.size(), 1u);
  // Rejection must leave no entry and no charged bytes behind.
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(NativePrefixCache, ReplacementAndEvictionAreHandedBack) {
  NativeFixture f;
  // Room for two entries under a large byte budget, so the entry limit alone drives eviction.
  MlxNativePrefixCache cache(1 << 30, 2);
  ASSERT_TRUE(cache.insert(native_key(8, 1), f.snapshot(seq(8))).retained);
  // An equal key swaps the entry: the old snapshot comes back as displaced, yet the eviction count
  // stays 0.
  NativeInsertOutcome replaced = cache.insert(native_key(8, 1), f.snapshot(seq(8)));
  ASSERT_EQ(replaced.displaced.size(), 1u);
  EXPECT_EQ(replaced.evicted, 0u);
  ASSERT_TRUE(cache.insert(native_key(8, 2), f.snapshot(seq(8, 50))).retained);
  // The third distinct key exceeds the limit of two, and hash 1, stored before hash 2, is the
  // least recently used.
  NativeInsertOutcome third = cache.insert(native_key(8, 3), f.snapshot(seq(8, 90)));
  ASSERT_EQ(third.displaced.size(), 1u);
  EXPECT_EQ(third.displaced[0].first->token_hash, 1u);
  EXPECT_EQ(third.evicted, 1u);
  EXPECT_TRUE(third.retained);
}

TEST(NativePrefixCache, DroppedSnapshotsReturnTheirBlocks) {
  NativeFixture f;
  // Baseline taken before a snapshot exists; the count must return to it at the end.
  const std::uint32_t free_before = f.pool.snapshot().free_blocks;
  {
    MlxNativePrefixCache cache(1 << 30, 8);
    ASSERT_TRUE(cache.insert(native_key(8), f.snapshot(seq(8))).retained);
    const std::uint32_t free_with_one = f.pool.snapshot().free_blocks;
    EXPECT_LT(free_with_one, free_before);
    // A replaced snapshot, once the caller drops it, keeps no blocks.
    ASSERT_EQ(cache.insert(native_key(8), f.snapshot(seq(8))).displaced.size(), 1u);
    // The outcome holding the replaced snapshot was a temporary, gone by now, so only the new
    // snapshot's blocks are in use.
    EXPECT_EQ(f.pool.snapshot().free_blocks, free_with_one);
    // A rejected one neither.
    MlxNativePrefixCache tiny(1, 8);
    // Eight tokens alone charge 32 bytes, over this cache's budget of 1, so the snapshot comes
    // back rejected and dies with the outcome.
    ASSERT_EQ(tiny.insert(native_key(8), f.snapshot(seq(8))).rejected.size(), 1u);
    EXPECT_EQ(f.pool.snapshot().free_blocks, free_with_one);
    // The entry leaves the cache but `taken` still holds its blocks until the scope closes, which
    // is why the final count is read outside.
    auto taken = cache.take_lru();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(cache.len(), 0u);
    EXPECT_FALSE(cache.take_lru().has_value());
  }
  EXPECT_EQ(f.pool.snapshot().free_blocks, free_before);
}

// The demotion switch is read on every call and takes the words of every on/off switch, white
// space around them ignored. A demoted snapshot keeps its tokens and sampled token, carries no
// draft cursor, and the native snapshot's pool blocks go back whether or not it was demoted.
TEST(NativePrefixDemotion, SwitchWordsAndWhatADemotedSnapshotKeeps) {
  NativeFixture f;
  const std::uint32_t free_before = f.pool.snapshot().free_blocks;
  struct Case {
    // nullopt stands for a variable that is not set, which the first row expects to demote.
    std::optional<std::string> value;
    bool demotes;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"1", true},
                                         {" true\n", true},
                                         {"\tON ", true},
                                         {"yes", true},
                                         {"0", false},
                                         {"off", false},
                                         {"", false},
                                         {"false", false}}) {
    const std::string what = c.value ? '"' + *c.value + '"' : std::string("unset");
    // Fresh cache and telemetry per row, so each expected count is exactly 0 or 1.
    SharedDensePrefixCache dense(DensePrefixCacheBudgets{});
    MlxPrefixCacheTelemetry t;
    {
      // The override lasts for this inner scope only, so one row's value doesn't leak into the
      // next.
      base::ScopedEnvOverride v("ZO_MLX_PREFIX_DEMOTE_ON_EVICT", c.value);
      // The snapshot is a temporary passed straight in; after this statement no local holds it, so
      // the free-block check below sees whether the call kept any blocks.
      demote_native_prefix_snapshot(dense, native_key(8), f.snapshot(seq(8), 42), t);
    }
    EXPECT_EQ(t.demotions, c.demotes ? 1u : 0u) << what;
    EXPECT_EQ(t.demotion_skips, c.demotes ? 0u : 1u) << what;
    EXPECT_EQ(f.pool.snapshot().free_blocks, free_before) << what;
    // Taken after the demotion has returned, to read the dense cache under its own mutex.
    base::MutexLock lock(dense.mu);
    ASSERT_EQ(dense.cache.len(), c.demotes ? 1u : 0u) << what;
    // A skipped demotion leaves no entry to inspect.
    if (!c.demotes) continue;
    const auto hit = dense.cache.get(native_key(8), seq(8));
    ASSERT_NE(hit, nullptr) << what;
    EXPECT_EQ(hit->sampled_token, std::optional<std::uint32_t>(42)) << what;
    EXPECT_EQ(hit->draft_cursor, nullptr) << what;
    // With a single entry, the bytes demoted and the bytes held both equal that entry's charge in
    // the dense cache.
    EXPECT_EQ(t.demoted_bytes, hit->charged_bytes) << what;
    EXPECT_EQ(t.entries, 1u) << what;
    EXPECT_EQ(t.bytes, hit->charged_bytes) << what;
  }
}

}  // namespace
}  // namespace zo::model
