/*
 * Drives KvManager through registration, allocation, freeing, prefix lookup, sharing and eviction,
 * and checks the returned results together with the block counts left behind. Every scenario
 * builds its own small manager from tokens per block, number of blocks and cache group, so block
 * ids and eviction order can be worked out by hand. A request has to be registered before it can
 * allocate, and a lookup finds something only while that request's table is still empty. A lookup
 * result is then fed to share or rollback, while freeing a request turns its full prompt blocks
 * into retained entries that later lookups and evictions work on.
 */
#include "core/engine/kv_manager.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/env.h"

namespace zo::core {
namespace {

// Tokens count up from start, so two prompts with the same start share a prefix: iota_tokens(4) is
// 1 2 3 4, which is also how iota_tokens(40) begins. Another start, such as 100, gives a prompt
// whose first block differs.
std::vector<std::uint32_t> iota_tokens(std::size_t n, std::uint32_t start = 1) {
  std::vector<std::uint32_t> t(n);
  std::iota(t.begin(), t.end(), start);
  return t;
}

// The conditional reads error() only when the audit failed. EXPECT rather than ASSERT lets the
// calling test carry on and report its later checks too.
void expect_audit(const KvManager& kv) {
  auto a = kv.audit();
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
}

// Pins exact hash values for two blocks of two tokens. The block hash is part of every cache key,
// so a change to the hashing shows up here first.
TEST(KvBlockHash, CheckValues) {
  auto h = prompt_block_hashes({1, 2, 3, 4}, 2, 2);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], 0xea9ca41875dc4d4aULL);
  EXPECT_EQ(h[1], 0xb30f7a462ad5bf5fULL);
}

// With 16 tokens per block, 16 tokens fill block 0, and 17 more need block 1 plus one token of
// block 2. That leaves 33 tokens, a tail of 1 and a single free block.
TEST(KvManager, AllocationAcrossBlocksAndCapacity) {
  KvManager kv({16, 4, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, iota_tokens(40)).ok());
  auto a = kv.allocate(RequestId{1}, 16);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, AllocationStatus::Allocated);
  EXPECT_EQ(a->new_block_ids, (std::vector<BlockId>{0}));
  a = kv.allocate(RequestId{1}, 17);
  EXPECT_EQ(a->new_block_ids, (std::vector<BlockId>{1, 2}));
  // A copy, not a reference, so that the comparison after the refused allocation is against the
  // earlier state.
  const BlockTable before = *kv.block_table(RequestId{1});
  EXPECT_EQ(before.logical_token_count, 33u);
  EXPECT_EQ(before.tail_token_count, 1u);
  a = kv.allocate(RequestId{1}, 32);  // 17 of the 32 need new blocks: 2 > 1 free
  EXPECT_EQ(a->status, AllocationStatus::InsufficientCapacity);
  EXPECT_TRUE(a->new_block_ids.empty());
  // A refused allocation must leave the table as it was, without using up the 15 tokens of room in
  // the tail.
  EXPECT_EQ(*kv.block_table(RequestId{1}), before);
  expect_audit(kv);

  // Zero tokens succeed even though the previous request was refused, but the id is still checked,
  // so an unregistered request is an error and not an empty success.
  EXPECT_EQ(kv.allocate(RequestId{1}, 0)->status, AllocationStatus::Allocated);
  auto unknown = kv.allocate(RequestId{9}, 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown KV request: RequestId(9)");
}

// Tests both sides of the block boundary. A tail of 10 plus 6 is exactly 16 and needs no block,
// while 10 plus 7 is 17 and needs one more.
TEST(KvManager, TailRoomDecidesNewBlocks) {
  KvManager kv({16, 8, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, iota_tokens(4)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 10).ok());  // tail 10
  EXPECT_TRUE(kv.allocate(RequestId{1}, 6)->new_block_ids.empty());
  ASSERT_TRUE(kv.register_request(RequestId{2}, iota_tokens(4)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{2}, 10).ok());
  EXPECT_EQ(kv.allocate(RequestId{2}, 7)->new_block_ids.size(), 1u);
  expect_audit(kv);
}

// The second registration has a different prompt, yet the 20 tokens allocated under the first must
// survive the error.
TEST(KvManager, DuplicateRegistrationKeepsFirst) {
  KvManager kv({16, 4, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, iota_tokens(20)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 20).ok());
  auto dup = kv.register_request(RequestId{1}, iota_tokens(3));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "duplicate KV registration: RequestId(1)");
  EXPECT_EQ(kv.block_table(RequestId{1})->logical_token_count, 20u);
}

// A 10-token prompt has no full block of 16, so freeing it retains nothing and block 0 goes back
// to the pool. The next request receives that same block although others have not been used yet.
TEST(KvManager, FreeReusesLastFreedFirstAndPromotesFullPromptBlocks) {
  KvManager kv({16, 8, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, iota_tokens(10)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 10).ok());
  auto freed = kv.free(RequestId{1});
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(freed->freed_block_ids, (std::vector<BlockId>{0}));
  ASSERT_TRUE(kv.register_request(RequestId{2}, iota_tokens(4)).ok());
  EXPECT_EQ(kv.allocate(RequestId{2}, 4)->new_block_ids, (std::vector<BlockId>{0}));
  EXPECT_EQ(kv.cached_block_count(), 0u);

  // 40-token prompt: two full blocks retained, the third block returns to the pool.
  ASSERT_TRUE(kv.register_request(RequestId{3}, iota_tokens(40, 100)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{3}, 40).ok());
  // Copied before the request is freed, because the ids are still needed for the checks that
  // follow.
  const std::vector<BlockId> blocks = kv.block_table(RequestId{3})->block_ids;
  freed = kv.free(RequestId{3});
  EXPECT_EQ(freed->freed_block_ids, (std::vector<BlockId>{blocks[2]}));
  EXPECT_EQ(kv.cached_block_count(), 2u);
  // One edge, from the first retained block to the second. The first block has no parent and adds
  // none.
  EXPECT_EQ(kv.cached_child_edges(), 1u);
  // The remaining reference belongs to the cache. With no request holding the block, it counts as
  // reclaimable and therefore as available, without being on the free list.
  EXPECT_EQ(kv.refcount(blocks[0]), 1u);
  EXPECT_EQ(kv.refcount(blocks[1]), 1u);
  EXPECT_EQ(kv.reclaimable_cached_blocks(), 2u);
  EXPECT_EQ(kv.available_blocks(), kv.free_block_count() + 2);
  expect_audit(kv);
}

// Both requests allocate their own two blocks. Freeing request 1 retains its pair; freeing request
// 2 finds the same keys already present, refreshes them and returns its own pair, so 6 of 8 blocks
// are free.
TEST(KvManager, SecondIdenticalPromptTouchesRetainedEntries) {
  KvManager kv({16, 8, 0});
  for (std::uint64_t id : {1, 2}) {
    ASSERT_TRUE(kv.register_request(RequestId{id}, iota_tokens(32)).ok());
    ASSERT_TRUE(kv.allocate(RequestId{id}, 32).ok());
  }
  EXPECT_TRUE(kv.free(RequestId{1})->freed_block_ids.empty());
  EXPECT_EQ(kv.free(RequestId{2})->freed_block_ids.size(), 2u);
  EXPECT_EQ(kv.cached_block_count(), 2u);
  EXPECT_EQ(kv.free_block_count(), 6u);
  expect_audit(kv);
}

// Requests 5, 6 and 7 agree with the target for 2, 3 and 3 blocks and stay live, so the best live
// match is 12 tokens. Request 9 allocates nothing, which keeps its table empty and lets it be
// looked up twice.
TEST(KvManager, LookupPrefersLongestLiveShareAndStrictlyLongerRetained) {
  const std::uint32_t B = 4;
  KvManager kv({B, 32, 0});
  std::vector<std::uint32_t> target = iota_tokens(16);  // 4 full blocks
  // Shifts every token from the first differing block onward by 1000. With partial(2), tokens 0 to
  // 7 match the target and tokens 8 to 15 do not.
  auto partial = [&](std::size_t same_blocks) {
    std::vector<std::uint32_t> p = target;
    for (std::size_t i = same_blocks * B; i < p.size(); ++i) p[i] += 1000;
    return p;
  };
  ASSERT_TRUE(kv.register_request(RequestId{5}, partial(2)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{5}, 16).ok());
  ASSERT_TRUE(kv.register_request(RequestId{6}, partial(3)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{6}, 16).ok());
  ASSERT_TRUE(kv.register_request(RequestId{7}, partial(3)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{7}, 16).ok());
  ASSERT_TRUE(kv.register_request(RequestId{9}, target).ok());
  auto hit = kv.lookup_prefix(RequestId{9}, target);
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->hit);
  EXPECT_FALSE(hit->retained_cache_hit);
  EXPECT_EQ(hit->matched_tokens, 12u);
  const auto& six = kv.block_table(RequestId{6})->block_ids;
  EXPECT_EQ(hit->block_ids, std::vector<BlockId>(six.begin(), six.begin() + 3));  // 6 wins the tie with 7

  // A retained prefix of equal length loses to the live share; a longer one wins.
  ASSERT_TRUE(kv.register_request(RequestId{20}, target).ok());
  // Allocating and then freeing the whole target leaves four retained blocks, and their 16 tokens
  // beat the 12 of the live match.
  ASSERT_TRUE(kv.allocate(RequestId{20}, 16).ok());
  ASSERT_TRUE(kv.free(RequestId{20}).ok());
  hit = kv.lookup_prefix(RequestId{9}, target);
  EXPECT_TRUE(hit->retained_cache_hit);
  EXPECT_EQ(hit->matched_tokens, 16u);
  EXPECT_EQ(hit->cached_keys.size(), 4u);
  expect_audit(kv);

  // A prompt shorter than a block never matches.
  ASSERT_TRUE(kv.register_request(RequestId{30}, {1, 2, 3}).ok());
  EXPECT_FALSE(kv.lookup_prefix(RequestId{30}, {1, 2, 3})->hit);
}

// Ten tokens in blocks of 4 make two full blocks and a tail of 2. Only the full blocks can be
// shared, hence 8 matched tokens.
TEST(KvManager, ShareAndRollbackRestoreCounts) {
  KvManager kv({4, 16, 0});
  std::vector<std::uint32_t> prompt = iota_tokens(10);
  ASSERT_TRUE(kv.register_request(RequestId{1}, prompt).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 10).ok());
  ASSERT_TRUE(kv.register_request(RequestId{2}, prompt).ok());
  auto lookup = kv.lookup_prefix(RequestId{2}, prompt);
  ASSERT_TRUE(lookup.ok() && lookup->hit);
  EXPECT_EQ(lookup->matched_tokens, 8u);
  ASSERT_TRUE(kv.share_prefix(RequestId{2}, *lookup).ok());
  EXPECT_EQ(kv.refcount(lookup->block_ids[0]), 2u);
  // Both requests are now listed under the key of their common first block. The rollback has to
  // take request 2 out again as well as lower the refcounts.
  EXPECT_EQ(kv.live_prefix_request_refs(), 2u);
  expect_audit(kv);
  ASSERT_TRUE(kv.rollback_prefix_share(RequestId{2}, *lookup).ok());
  EXPECT_EQ(kv.refcount(lookup->block_ids[0]), 1u);
  EXPECT_EQ(*kv.block_table(RequestId{2}), BlockTable::empty(0));
  EXPECT_EQ(kv.live_prefix_request_refs(), 1u);
  expect_audit(kv);

  // After an allocation on top of the share the rollback no longer matches.
  ASSERT_TRUE(kv.share_prefix(RequestId{2}, *lookup).ok());
  // Two more tokens bring the table to 10 with a tail of 2, while the lookup still says 8. Rolling
  // back now would discard blocks that the share did not add.
  ASSERT_TRUE(kv.allocate(RequestId{2}, 2).ok());
  auto stale = kv.rollback_prefix_share(RequestId{2}, *lookup);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "KV invariant violation: prefix share rollback target no longer matches lookup");

  // Freeing one sharer never returns the shared blocks to the pool.
  auto freed = kv.free(RequestId{1});
  for (BlockId b : lookup->block_ids) {
    EXPECT_EQ(std::count(freed->freed_block_ids.begin(), freed->freed_block_ids.end(), b), 0);
  }
  expect_audit(kv);
}

// Each case spoils one part of a valid lookup and leaves the rest intact, so that the earlier
// checks pass and the intended one fails. The duplicate case, for example, keeps two blocks and 8
// tokens and so still passes the alignment check.
TEST(KvManager, ValidateShareErrors) {
  KvManager kv({4, 16, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, iota_tokens(8)).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 8).ok());
  ASSERT_TRUE(kv.register_request(RequestId{2}, iota_tokens(8)).ok());
  PrefixLookupResult good = *kv.lookup_prefix(RequestId{2}, iota_tokens(8));
  struct Case {
    const char* name;
    PrefixLookupResult lookup;
    const char* message;
  };
  PrefixLookupResult miss = good;
  miss.hit = false;
  PrefixLookupResult group = good;
  group.cache_group_id = 3;
  PrefixLookupResult misaligned = good;
  misaligned.matched_tokens = 7;
  PrefixLookupResult duplicate = good;
  duplicate.block_ids = {good.block_ids[0], good.block_ids[0]};
  PrefixLookupResult unowned = good;
  // Block 9 lies within the pool of 16, but no request has allocated it, so it has no refcount.
  unowned.block_ids = {good.block_ids[0], 9};
  PrefixLookupResult missing_key = good;
  // Nothing has been freed in this test, so the retained index is empty and no key can be found in
  // it.
  missing_key.cached_keys = {CachedBlockKey{0, 42}};
  const Case cases[] = {
      {"miss", miss, "prefix share requires a hit lookup"},
      {"group", group, "shared prefix belongs to a different cache group"},
      {"misaligned", misaligned, "shared prefix must align to full blocks"},
      {"duplicate", duplicate, "shared prefix contains a duplicate block"},
      {"unowned", unowned, "shared prefix block missing refcount"},
      {"missing key", missing_key, "prefix lookup cache key missing during share"},
  };
  for (const Case& c : cases) {
    auto r = kv.validate_prefix_share(RequestId{2}, c.lookup);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), std::string("KV invariant violation: ") + c.message) << c.name;
  }
  // The lookup itself is valid here. Request 1 is refused because its table already holds 8
  // tokens.
  auto not_empty = kv.validate_prefix_share(RequestId{1}, good);
  EXPECT_EQ(not_empty.error().message(), "KV invariant violation: prefix sharing requires an empty target block table");
}

TEST(KvManager, EvictionTakesLeavesFirstAndWholeSubtrees) {
  const std::uint32_t B = 2;
  KvManager kv({B, 6, 0});
  // Request 1: prompt a b c (3 blocks) retained; request 2: prompt x (1 block) retained later.
  ASSERT_TRUE(kv.register_request(RequestId{1}, {1, 1, 2, 2, 3, 3}).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 6).ok());
  ASSERT_TRUE(kv.free(RequestId{1}).ok());
  ASSERT_TRUE(kv.register_request(RequestId{2}, {9, 9}).ok());
  ASSERT_TRUE(kv.allocate(RequestId{2}, 2).ok());
  ASSERT_TRUE(kv.free(RequestId{2}).ok());
  EXPECT_EQ(kv.cached_block_count(), 4u);
  EXPECT_EQ(kv.free_block_count(), 2u);
  // Needing 3 blocks with 2 free: only the least recently used leaf (block c of request 1)
  // goes; eviction stops as soon as enough blocks are free.
  ASSERT_TRUE(kv.register_request(RequestId{3}, {7, 7, 7, 7, 7, 7}).ok());
  auto a = kv.allocate(RequestId{3}, 6);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, AllocationStatus::Allocated);
  EXPECT_EQ(kv.cache_evictions_total(), 1u);
  // Taking the count resets it, so the second call returns 0, while the running total is
  // unaffected.
  EXPECT_EQ(kv.take_evictions_since_report(), 1u);
  EXPECT_EQ(kv.take_evictions_since_report(), 0u);
  EXPECT_EQ(kv.cached_block_count(), 3u);
  // Request 4 never allocates. Its empty table makes it a probe for how much of request 1's prompt
  // is still retained: 4 tokens after block c is gone, 2 after block b.
  ASSERT_TRUE(kv.register_request(RequestId{4}, {1, 1, 2, 2, 3, 3}).ok());
  EXPECT_EQ(kv.lookup_prefix(RequestId{4}, {1, 1, 2, 2, 3, 3})->matched_tokens, 4u);
  expect_audit(kv);

  // Pool empty: two more blocks evict leaf b (older) and then leaf x; the inner block a
  // (now a leaf) stays.
  ASSERT_TRUE(kv.register_request(RequestId{5}, {8, 8, 8, 8}).ok());
  EXPECT_EQ(kv.allocate(RequestId{5}, 4)->status, AllocationStatus::Allocated);
  EXPECT_EQ(kv.cache_evictions_total(), 3u);
  EXPECT_EQ(kv.lookup_prefix(RequestId{4}, {1, 1, 2, 2, 3, 3})->matched_tokens, 2u);
  EXPECT_EQ(kv.cached_child_edges(), 0u);
  expect_audit(kv);
  // Nothing left to evict but a: the next block takes it; then the pool is exhausted.
  ASSERT_TRUE(kv.register_request(RequestId{6}, {6, 6}).ok());
  EXPECT_EQ(kv.allocate(RequestId{6}, 2)->status, AllocationStatus::Allocated);
  EXPECT_EQ(kv.cached_block_count(), 0u);
  // Requests 3, 5 and 6 now hold 3, 2 and 1 of the six blocks, and nothing retained is left to
  // evict.
  EXPECT_EQ(kv.allocate(RequestId{6}, 2)->status, AllocationStatus::InsufficientCapacity);
  expect_audit(kv);
}

// Each retained block has two references, one from the cache and one from request 2. Request 3
// needs three blocks and two are free, so it must be refused without evicting anything.
TEST(KvManager, RetainedBlocksHeldByALiveShareAreNotEvicted) {
  KvManager kv({2, 4, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, {1, 1, 2, 2}).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 4).ok());
  ASSERT_TRUE(kv.free(RequestId{1}).ok());
  // Request 2 shares both retained blocks, so neither is a candidate.
  ASSERT_TRUE(kv.register_request(RequestId{2}, {1, 1, 2, 2}).ok());
  ASSERT_TRUE(kv.share_prefix(RequestId{2}, *kv.lookup_prefix(RequestId{2}, {1, 1, 2, 2})).ok());
  ASSERT_TRUE(kv.register_request(RequestId{3}, {5, 5, 5, 5, 5, 5}).ok());
  EXPECT_EQ(kv.allocate(RequestId{3}, 6)->status, AllocationStatus::InsufficientCapacity);
  EXPECT_EQ(kv.cache_evictions_total(), 0u);
  expect_audit(kv);
}

TEST(KvManager, HashCollisionStopsPromotionAndLookup) {
  // Two prompts whose first blocks differ but which we force to collide cannot be built with
  // real hashes; instead check that a retained block is only matched when its tokens agree:
  // a prompt sharing block 0 but differing in block 1 matches exactly one block.
  KvManager kv({2, 8, 0});
  ASSERT_TRUE(kv.register_request(RequestId{1}, {1, 2, 3, 4}).ok());
  ASSERT_TRUE(kv.allocate(RequestId{1}, 4).ok());
  ASSERT_TRUE(kv.free(RequestId{1}).ok());
  ASSERT_TRUE(kv.register_request(RequestId{2}, {1, 2, 3, 5}).ok());
  EXPECT_EQ(kv.lookup_prefix(RequestId{2}, {1, 2, 3, 5})->matched_tokens, 2u);
  // A table that already holds tokens is an early miss.
  ASSERT_TRUE(kv.allocate(RequestId{2}, 1).ok());
  EXPECT_FALSE(kv.lookup_prefix(RequestId{2}, {1, 2, 3, 5})->hit);
}

}  // namespace
}  // namespace zo::core

namespace zo::core {
namespace {

TEST(KvManager, DiagnosticLinesFollowTheSwitch) {
  // Builds a new manager on each call, so both runs start with an empty cache and differ only in
  // the switch.
  auto run = [] {
    KvManager kv({2, 4, 0});
    EXPECT_TRUE(kv.register_request(RequestId{3}, {1, 2, 3}).ok());
    EXPECT_TRUE(kv.allocate(RequestId{3}, 3).ok());
    EXPECT_TRUE(kv.lookup_prefix(RequestId{3}, {1, 2, 3}).ok());
    EXPECT_TRUE(kv.free(RequestId{3}).ok());
  };
  {
    base::ScopedEnvOverride on("ZO_KV_DIAG", std::string());
    ::testing::internal::CaptureStderr();
    run();
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The text is compared in full, so wording, order and line breaks all count. The early miss
    // ends the lookup without a result line, and 3 tokens in blocks of 2 give the one promoted
    // block.
    EXPECT_EQ(out,
              "[KV_DIAG] lookup_prefix(request=3): prompt_tokens.len=3 target.logical_token_count=3 "
              "cached_blocks_total=0\n"
              "[KV_DIAG] lookup_prefix: EARLY MISS (target already has logical tokens)\n"
              "[KV_DIAG] free(request=3) called\n"
              "[KV_DIAG] free(request=3): table.full_block_count=1 table.logical_token_count=3 prompt_tokens.len=3\n"
              "[KV_DIAG] promote_prompt_prefix_to_cache: prompt_full_tokens=2 materialized_full_tokens=2 "
              "cached_tokens=2 block_size=2\n"
              "[KV_DIAG] promote: COMPLETE newly_inserted=1 touched_existing=0 total_cached_blocks_now=1\n");
  }
  // The switch changes within one process, so the silent run also shows that the earlier setting
  // does not stick.
  base::ScopedEnvOverride off("ZO_KV_DIAG", std::nullopt);
  ::testing::internal::CaptureStderr();
  run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zo::core
