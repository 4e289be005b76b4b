/*
 * Exercises the full-attention block pool through reference counts, free-list order and error
 * values, then the switches that configure it, the shared handle with slab storage, and block
 * reservations. Most checks compare counts before and after a call, because a refused call must
 * leave the pool as it was. Steps within a test build on each other: the expected ids depend on
 * which blocks earlier lines took or gave back. The switch tests also depend on process-wide
 * cached values, which have to be reset after the environment changes and before the next read.
 */
#include "model/kv/kv_block_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model {
namespace {

using E = FaBlockPoolError;
using K = FaBlockPoolError::Kind;

// Calls value() without looking at ok(), so `blocks` must lie in the accepted range 1 to 16777216.
FaBlockPool pool_of(uint32_t blocks) { return FaBlockPool::create({16, blocks, false}).value(); }

// Gives a braced list a vector type; a bare {0, 1} inside a gtest macro would be split at its
// comma by the preprocessor.
std::vector<PhysicalBlockId> ids(std::initializer_list<PhysicalBlockId> l) { return l; }

TEST(FaBlockPoolTest, ConfigChecks) {
  // The last row breaks two rules at once and expects the block size message, which pins the order
  // of the checks. 16777217 is kFaPoolMaxBlocks + 1 and 2147483648 is one more than a signed
  // 32-bit integer can hold.
  const std::vector<std::pair<FaBlockPoolConfig, std::string>> bad = {
      {{0, 4, false}, "invalid FA block pool config: block_size_tokens must be > 0"},
      {{16, 0, false}, "invalid FA block pool config: max_blocks must be > 0"},
      {{16, 16777217, false}, "invalid FA block pool config: max_blocks exceeds the supported pool size"},
      {{2147483648u, 4, false}, "invalid FA block pool config: block_size_tokens exceeds the supported block size"},
      {{0, 0, false}, "invalid FA block pool config: block_size_tokens must be > 0"},
  };
  for (const auto& [config, text] : bad) {
    auto p = FaBlockPool::create(config);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().to_string(), text);
  }
  // The block limit is inclusive.
  EXPECT_TRUE(FaBlockPool::create({16, 16777216, false}).ok());
}

TEST(FaBlockPoolTest, AllocationOrderAndReuse) {
  FaBlockPool p = pool_of(4);
  EXPECT_EQ(*p.allocate(4), ids({0, 1, 2, 3}));
  // All four blocks are out by now, yet a request for zero blocks still succeeds; the request for
  // one fails with 0 available.
  EXPECT_TRUE(p.allocate(0).ok());
  EXPECT_EQ(p.allocate(1).error(), E::exhausted(1, 0));
  ASSERT_TRUE(p.free(ids({2})).ok());
  EXPECT_EQ(*p.allocate(1), ids({2}));

  FaBlockPool q = pool_of(3);
  auto r = q.allocate(5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "FA block pool exhausted: requested 5, available 3");
  EXPECT_EQ(r.error().debug_text(), "Exhausted { requested: 5, available: 3 }");
  // Allocation is all or nothing: asking for 5 of 3 must not hand out the 3 that exist.
  EXPECT_EQ(q.free_blocks(), 3u);
}

TEST(FaBlockPoolTest, FreeAndRetainValidateEverythingFirst) {
  FaBlockPool p = pool_of(8);
  ASSERT_TRUE(p.allocate(4).ok());
  // State for the cases below: blocks 0 to 3 are allocated, block 3 has two references, blocks 4
  // to 7 are free, and ids from 8 up do not exist.
  ASSERT_TRUE(p.retain(ids({3})).ok());
  EXPECT_EQ(p.shared_blocks(), 1u);
  struct Case {
    const char* name;
    bool retain;
    std::vector<PhysicalBlockId> list;
    E want;
  };
  // Block 3 holds two references, so freeing {3, 3} would balance by count, but a repeated id
  // within one call is refused. The lists {0, 5} and {1, 9} start with a valid id, so a pool that
  // released while still checking would change a count before it failed.
  const std::vector<Case> cases = {
      {"free listed twice", false, {3, 3}, E::with_block(K::DoubleFree, 3)},
      {"free a free block", false, {0, 5}, E::with_block(K::DoubleFree, 5)},
      {"free unknown", false, {1, 9}, E::with_block(K::UnknownBlock, 9)},
      {"retain twice", true, {1, 1}, E::with_block(K::DuplicateBlock, 1)},
      {"retain free", true, {6}, E::with_block(K::UnallocatedBlock, 6)},
      {"retain unknown", true, {8}, E::with_block(K::UnknownBlock, 8)},
  };
  for (const Case& c : cases) {
    FaPoolStatus r;
    if (c.retain) {
      r = p.retain(c.list);
    } else if (auto freed = p.free(c.list); !freed.ok()) {
      // free() carries the released ids on success, so its error is wrapped again to fit the
      // status type that retain() returns.
      r = base::err(freed.error());
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().to_string();
    // The same numbers must hold after each case, which is also what lets the cases share one pool
    // in any order.
    EXPECT_EQ(p.ref_count(3), 2u) << c.name;
    EXPECT_EQ(p.ref_count(0), 1u) << c.name;
    EXPECT_EQ(p.blocks_used(), 4u) << c.name;
  }
  EXPECT_EQ(E::with_block(K::DoubleFree, 3).debug_text(), "DoubleFree(PhysicalBlockId(3))");
  EXPECT_TRUE(p.free({}).ok());
  auto released = p.free(ids({3, 0}));
  ASSERT_TRUE(released.ok());
  // Only ids whose count reaches zero are returned: block 3 goes from 2 to 1 and stays allocated,
  // block 0 goes from 1 to 0 and is released, so usage falls from 4 to 3.
  EXPECT_EQ(*released, ids({0}));
  EXPECT_EQ(p.shared_blocks(), 0u);
  EXPECT_EQ(p.blocks_used(), 3u);
}

TEST(FaBlockPoolTest, CopyOnWriteAndRollback) {
  FaBlockPool p = pool_of(4);
  ASSERT_TRUE(p.allocate(2).ok());
  auto owned = p.make_unique_many(ids({0, 1}));
  ASSERT_TRUE(owned.ok());
  // Blocks with a single owner keep their id and carry a false flag, as no copy is needed.
  EXPECT_EQ(*owned, (std::vector<FaUniqueBlock>{{0, false}, {1, false}}));
  EXPECT_EQ(p.cow_copies(), 0u);

  ASSERT_TRUE(p.retain(ids({1})).ok());
  auto shared = p.make_unique_many(ids({0, 1}));
  ASSERT_TRUE(shared.ok());
  // Block 1 now has two references, so the caller gets the free block 2 in its place and gives up
  // one reference on 1. Usage rises from 2 to 3 and nothing is shared any more.
  EXPECT_EQ(*shared, (std::vector<FaUniqueBlock>{{0, false}, {2, true}}));
  EXPECT_EQ(p.ref_count(1), 1u);
  EXPECT_EQ(p.shared_blocks(), 0u);
  EXPECT_EQ(p.blocks_used(), 3u);
  EXPECT_EQ(p.cow_copies(), 1u);

  // Rollback needs both the original ids and the result, since only the pair tells which fresh
  // block replaced which old one. It restores the counts and the copy counter too.
  p.rollback_slab_cow(ids({0, 1}), *shared);
  EXPECT_EQ(p.ref_count(1), 2u);
  EXPECT_EQ(p.ref_count(2), 0u);
  EXPECT_EQ(p.shared_blocks(), 1u);
  EXPECT_EQ(p.blocks_used(), 2u);
  EXPECT_EQ(p.cow_copies(), 0u);
  EXPECT_EQ(*p.allocate(1), ids({2}));  // the fresh id went back on top of the free list

  ASSERT_TRUE(p.retain(ids({0})).ok());
  // Blocks 0 and 1 are both shared and block 2 was just taken, so two copies are needed while only
  // block 3 is free.
  EXPECT_EQ(p.make_unique_many(ids({0, 1})).error(), E::exhausted(2, 1));
  // The repeated id is what gets reported here, not a shortage.
  EXPECT_EQ(p.make_unique_many(ids({0, 0})).error(), E::with_block(K::DuplicateBlock, 0));
}

TEST(FaBlockPoolTest, SwitchesAndSnapshot) {
  for (const auto& [text, want] :
       std::vector<std::pair<const char*, std::optional<uint32_t>>>{{"+64", 64},
                                                                    {"0", std::nullopt},
                                                                    {"-5", std::nullopt},
                                                                    {"16777217", std::nullopt},
                                                                    {"abc", std::nullopt},
                                                                    {"16777216", 16777216}}) {
    EXPECT_EQ(fa_block_pool_max_blocks_from_text(std::string(text)), want) << text;
  }
  base::ScopedEnvOverride cap("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", "+64");
  // The switch value is cached in a cell, so the cell is cleared after the variable is set;
  // otherwise a value read earlier in the process could be returned.
  fastpath::reset_switch_cells_for_testing();
  EXPECT_EQ(fa_block_pool_max_blocks_override(), std::optional<uint32_t>(64));
  {
    // Read once per process: a later change of the variable is not seen.
    base::ScopedEnvOverride changed("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", "+32");
    EXPECT_EQ(fa_block_pool_max_blocks_override(), std::optional<uint32_t>(64));
  }
  // The paging switches take the shared boolean rule: surrounding ASCII white space is ignored.
  for (const auto& [text, want] : std::vector<std::pair<const char*, bool>>{
           {" 1 ", true}, {"\tYes", true}, {"true\n", true}, {"0", false}, {"", false}, {"enable", false}}) {
    base::ScopedEnvOverride pool_on("ZO_MLX_FA_KV_BLOCK_POOL", text);
    base::ScopedEnvOverride sharing("ZO_MLX_FA_KV_BLOCK_SHARING", text);
    base::ScopedEnvOverride native("ZO_MLX_FA_NATIVE_PAGED_ATTENTION", text);
    // Without this reset the second row would still see the values cached for the first.
    fastpath::reset_switch_cells_for_testing();
    EXPECT_EQ(fa_kv_block_pool_enabled(), want) << text;
    EXPECT_EQ(fa_kv_block_sharing_enabled(), want) << text;
    EXPECT_EQ(fa_native_paged_attention_enabled(), want) << text;
  }
  // The loop's overrides have ended, so the values cached for its last row must not leak into
  // later tests.
  fastpath::reset_switch_cells_for_testing();

  SharedFaBlockPool pool = SharedFaBlockPool::new_with_slab_storage({4, 40, true}).value();
  SharedFaBlockPool other = pool;
  EXPECT_TRUE(pool.same_pool(other));
  auto got = other.allocate(3);
  ASSERT_TRUE(got.ok());
  // Blocks allocated through one handle are retained through the other, which works only if both
  // refer to one pool.
  ASSERT_TRUE(pool.retain(*got).ok());
  ASSERT_TRUE(pool.ensure_layer_slab_storage(0, 2, 8, mlx_sys::MlxDtype::Float32, *got).ok());
  FaBlockPoolSnapshot s = pool.snapshot();
  EXPECT_EQ(s.blocks_used, 3u);
  EXPECT_EQ(s.shared_blocks, 3u);
  EXPECT_EQ(s.free_blocks, 37u);
  EXPECT_EQ(s.slabs, 1u);
  // The product is 16384 bytes. Its 32 is less than the pool's 40 blocks, so storage is not laid
  // out for the whole pool when only three low ids are in use.
  EXPECT_EQ(s.slab_bytes, 2u * 32 * 4 * 2 * 8 * 4);
  EXPECT_EQ(s.config, (FaBlockPoolConfig{4, 40, true}));
  EXPECT_FALSE(pool.native_layout());
  EXPECT_TRUE(SharedFaBlockPool::new_with_native_slab_storage({4, 4, false})->native_layout());
  EXPECT_FALSE(SharedFaBlockPool::new_without_slab_storage({4, 4, false})->has_slab_storage());
}

// A reservation holds its blocks until tear-down; blocks taken from it belong to the taker,
// the rest go back to the pool; a moved-from reservation returns nothing.
TEST(FaBlockReservationTest, TearDownReturnsTheBlocksNotTaken) {
  SharedFaBlockPool pool = SharedFaBlockPool::new_without_slab_storage({4, 6, false}).value();
  std::vector<PhysicalBlockId> taken;
  {
    auto r = FaBlockReservation::reserve(pool, 5);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->armed());
    EXPECT_EQ(pool.snapshot().free_blocks, 1u);
    // take() hands out ids from the front and passes their ownership to the caller, leaving 2, 3
    // and 4 with the reservation.
    taken = r->take(2);
    EXPECT_EQ(taken, ids({0, 1}));
    EXPECT_EQ(std::vector<PhysicalBlockId>(r->remaining().begin(), r->remaining().end()), ids({2, 3, 4}));
    FaBlockReservation moved(std::move(*r));
    // Reading `r` after the move is deliberate: it must be disarmed and empty, or both objects
    // would release the same three blocks.
    EXPECT_FALSE(r->armed());
    EXPECT_TRUE(r->remaining().empty());
    EXPECT_TRUE(moved.armed());
    EXPECT_EQ(pool.snapshot().free_blocks, 1u);
  }
  // The three untaken blocks are back, once each; the taken ones stay owned.
  const FaBlockPoolSnapshot s = pool.snapshot();
  // One block was never reserved and three came back, which makes four free.
  EXPECT_EQ(s.free_blocks, 4u);
  EXPECT_EQ(s.blocks_used, 2u);
  EXPECT_EQ(pool.ref_count(0), 1u);
  EXPECT_EQ(pool.ref_count(2), 0u);
  ASSERT_TRUE(pool.free(taken).ok());

  // Fewer free blocks than asked: the pool's error, nothing reserved.
  auto too_many = FaBlockReservation::reserve(pool, 7);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), E::exhausted(7, 6));
  EXPECT_EQ(pool.snapshot().free_blocks, 6u);
}

// A release that the pool refuses is logged at error level and tear-down goes on.
TEST(FaBlockReservationTest, FailedReleaseIsLogged) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // Colour is off so that no escape sequences end up in the text searched below.
  base::install_logging(base::LogFilter::parse("error").value(), {.stream = sink, .color = base::LogColor::kNever});
  SharedFaBlockPool pool = SharedFaBlockPool::new_without_slab_storage({4, 4, false}).value();
  {
    auto r = FaBlockReservation::reserve(pool, 2);
    ASSERT_TRUE(r.ok());
    // Someone else returned the blocks: the reservation's own release is a double free.
    ASSERT_TRUE(pool.free(std::vector<PhysicalBlockId>(r->remaining().begin(), r->remaining().end())).ok());
  }
  // Logging stops before the rewind, so nothing writes to the stream while it is being read.
  base::shutdown_logging();
  std::rewind(sink);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, sink) != nullptr) text += buf;
  std::fclose(sink);
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to release reserved FA blocks after repage construction: double free of physical block"),
            std::string::npos)
      << text;
  // Had the refused release put its two ids on the free list again, the count would be 6.
  EXPECT_EQ(pool.snapshot().free_blocks, 4u);
}

}  // namespace
}  // namespace zo::model
