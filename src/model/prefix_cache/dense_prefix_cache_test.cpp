/*
 * Exercises the dense prefix cache through its public calls, with small synthetic keys and
 * snapshots. The helpers choose key hash, tokens and payload length independently, which lets a
 * test build equal keys with different tokens and predict byte totals by hand. Each test starts
 * from a fresh cache, and eviction order is observed through contains(), which does not disturb
 * recency.
 */
#include "model/prefix_cache/dense_prefix_cache.h"

#include <gtest/gtest.h>

namespace zo::model {
namespace {

// The hash is given by the caller and not computed from the tokens. Tests vary it to get distinct
// keys for the same tokens, or keep it to imitate a hash collision.
MlxPrefixCacheKey key_of(std::uint32_t n, std::uint64_t hash = 1) {
  MlxPrefixCacheKey k;
  k.model_id = "m";
  k.route_policy = "direct";
  k.identity = "layers=2;ordered-prefix-v2;art=x";
  k.block_size = 4;
  k.token_count = n;
  k.token_hash = hash;
  return k;
}

// The salt shifts every token: toks(4) is 0, 7, 14, 21 and toks(4, 1) is 1, 8, 15, 22.
std::vector<std::uint32_t> toks(std::uint32_t n, std::uint32_t salt = 0) {
  std::vector<std::uint32_t> t(n);
  for (std::uint32_t i = 0; i < n; ++i) t[i] = i * 7 + salt;
  return t;
}

// A snapshot of n tokens whose payload is `payload` bytes long: charged = payload + 4n.
MlxPrefixSnapshot snap(std::uint32_t n, std::size_t payload, std::optional<std::uint32_t> sampled = std::nullopt,
                       bool cursor = false, std::uint32_t salt = 0) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload, 0xAB);
  // The cursor is three bytes long, which adds 3 to the charge.
  SharedBytes c = cursor ? std::make_shared<const std::vector<std::uint8_t>>(3, 1) : nullptr;
  return MlxPrefixSnapshot::make(toks(n, salt), sampled, bytes, c);
}

TEST(DensePrefixCache, ChargedBytesAddPayloadTokensAndCursor) {
  // 100 payload bytes plus 4 * 4 for the tokens make 116; the cursor brings it to 119.
  EXPECT_EQ(snap(4, 100).charged_bytes, 116u);
  EXPECT_EQ(snap(4, 100, std::nullopt, true).charged_bytes, 119u);
}

TEST(DensePrefixCache, ZeroBudgetSwitchesTheCacheOff) {
  // Each budget is zero in turn while the other has room, so either one alone must disable the
  // cache.
  for (auto [bytes, entries] : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 64}, {1 << 20, 0}}) {
    MlxPrefixCache c(bytes, entries);
    EXPECT_EQ(c.insert(key_of(4), snap(4, 10)).retained, false);
    EXPECT_EQ(c.get(key_of(4), toks(4)), nullptr);
    EXPECT_EQ(c.clock(), 0u);  // a disabled lookup takes no stamp
    EXPECT_FALSE(c.contains_superseding_snapshot(key_of(4), toks(4), false, false));
    EXPECT_EQ(c.len(), 0u);
  }
}

TEST(DensePrefixCache, RefusesEmptyAndOversizedSnapshotsWithoutEvicting) {
  MlxPrefixCache c(100, 8);
  ASSERT_TRUE(c.insert(key_of(4, 9), snap(4, 10)).retained);
  const DenseInsertResult big = c.insert(key_of(8), snap(8, 90));  // 90 + 32 > 100
  EXPECT_EQ(big.evicted, 0u);
  EXPECT_FALSE(big.retained);
  EXPECT_FALSE(c.insert(key_of(0), snap(0, 10)).retained);
  EXPECT_EQ(c.len(), 1u);
  // Only the first entry counts: 10 + 4 * 4 = 26.
  EXPECT_EQ(c.bytes(), 26u);
}

TEST(DensePrefixCache, ReplacementAdjustsBytesAndIsNoEviction) {
  MlxPrefixCache c(1000, 8);
  ASSERT_TRUE(c.insert(key_of(4), snap(4, 10)).retained);
  const DenseInsertResult r = c.insert(key_of(4), snap(4, 50));
  EXPECT_EQ(r.evicted, 0u);
  EXPECT_TRUE(r.retained);
  EXPECT_EQ(c.len(), 1u);
  // The new charge is 50 + 16 = 66. Had the old 26 bytes stayed on the books, the total would be
  // 92.
  EXPECT_EQ(c.bytes(), 66u);
}

TEST(DensePrefixCache, LookupComparesTokensAndTakesStamps) {
  MlxPrefixCache c(1000, 2);
  EXPECT_EQ(c.get(key_of(4), toks(4)), nullptr);  // an empty cache still uses up a stamp
  EXPECT_EQ(c.clock(), 1u);
  ASSERT_TRUE(c.insert(key_of(4, 1), snap(4, 10)).retained);
  ASSERT_TRUE(c.insert(key_of(4, 2), snap(4, 10, std::nullopt, false, 1)).retained);
  EXPECT_TRUE(c.contains(key_of(4, 1), toks(4)));
  EXPECT_FALSE(c.contains(key_of(4, 1), toks(4, 5)));  // equal key, other tokens
  // The tokens mismatch is a miss that does not refresh the entry: key 1 stays the oldest.
  EXPECT_EQ(c.get(key_of(4, 1), toks(4, 5)), nullptr);
  // A third entry exceeds the budget of two, so the oldest, key 1, is evicted.
  ASSERT_TRUE(c.insert(key_of(4, 3), snap(4, 10)).retained);
  EXPECT_FALSE(c.contains(key_of(4, 1), toks(4)));
  EXPECT_TRUE(c.contains(key_of(4, 2), toks(4, 1)));
  // A hit refreshes: key 2 survives the next insert, key 3 goes.
  EXPECT_NE(c.get(key_of(4, 2), toks(4, 1)), nullptr);
  const DenseInsertResult r = c.insert(key_of(4, 4), snap(4, 10));
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_TRUE(c.contains(key_of(4, 2), toks(4, 1)));
  EXPECT_FALSE(c.contains(key_of(4, 3), toks(4)));
}

TEST(DensePrefixCache, SingleEntryBudgetEvictsTheFirstKey) {
  MlxPrefixCache c(1000, 1);
  ASSERT_TRUE(c.insert(key_of(4, 1), snap(4, 10)).retained);
  const DenseInsertResult r = c.insert(key_of(4, 2), snap(4, 10));
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_TRUE(r.retained);
}

TEST(DensePrefixCache, ByteBudgetEvictsOldestFirst) {
  MlxPrefixCache c(100, 64);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(c.insert(key_of(4, i), snap(4, 14)).retained);  // 30 each
  // The three earlier entries hold 90 bytes. Dropping key 0 leaves 130 - 30 = 100, which equals
  // the budget and does not exceed it, so one eviction is enough.
  const DenseInsertResult r = c.insert(key_of(4, 9), snap(4, 24));                                  // 40: 130 > 100
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_FALSE(c.contains(key_of(4, 0), toks(4)));
  EXPECT_EQ(c.bytes(), 100u);
}

TEST(DensePrefixCache, RepeatedHitsCompactTheRecencyQueue) {
  MlxPrefixCache c(1000, 8);
  ASSERT_TRUE(c.insert(key_of(4), snap(4, 10)).retained);
  // The insert queues one recency pair and each hit appends another, giving 1 + 67 = 68. That is
  // exactly the limit of 4 * 1 + 64, so nothing is compacted yet.
  for (int i = 0; i < 67; ++i) ASSERT_NE(c.get(key_of(4), toks(4)), nullptr);
  EXPECT_EQ(c.lru_len(), 68u);
  ASSERT_NE(c.get(key_of(4), toks(4)), nullptr);  // 69 > 4 × 1 + 64: only the live pair stays
  EXPECT_EQ(c.lru_len(), 1u);
}

TEST(DensePrefixCache, SupersedingRules) {
  struct Case {
    // The first two flags describe the held snapshot, the next two the new one, and the last is
    // the expected verdict.
    bool cached_sampled, cached_cursor, new_sampled, new_cursor, superseded;
  };
  for (const Case& k : std::vector<Case>{
           {false, false, false, false, true},
           {false, false, true, false, false},  // the new one brings a sampled token
           {true, false, false, true, false},   // ... or a draft cursor the cached one lacks
           {true, true, true, true, true},
           {true, true, false, false, true},
       }) {
    MlxPrefixCache c(1000, 8);
    ASSERT_TRUE(c.insert(key_of(4), snap(4, 10, k.cached_sampled ? std::optional<std::uint32_t>(3) : std::nullopt,
                                         k.cached_cursor))
                    .retained);
    EXPECT_EQ(c.contains_superseding_snapshot(key_of(4), toks(4), k.new_sampled, k.new_cursor), k.superseded);
    // The payload grows from 10 to 20 bytes, yet the verdict depends on the token and cursor flags
    // alone. When the new snapshot does go in, it replaces an equal key, so the eviction count
    // stays 0 in every case.
    auto [evicted, outcome] = c.insert_unless_superseded(
        key_of(4), snap(4, 20, k.new_sampled ? std::optional<std::uint32_t>(3) : std::nullopt, k.new_cursor));
    EXPECT_EQ(evicted, 0u);
    EXPECT_EQ(outcome, k.superseded ? InsertOutcome::Superseded : InsertOutcome::Retained);
  }
}

}  // namespace
}  // namespace zo::model
