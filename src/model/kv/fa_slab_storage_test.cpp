/*
 * Checks the slab storage at three levels: row bookkeeping on FaSlabStorage directly, token writes
 * and reads through the pool handle, and gathering from an arena built by hand. Failures are
 * compared by their full message, so the wording in the storage code is part of what these tests
 * fix.
 */
#include "model/kv/fa_slab_storage.h"

#include <gtest/gtest.h>

#include <random>

#include "model/kv/kv_block_pool.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using mlx_sys::MlxDtype;

// Success maps to an empty string, so a call that unexpectedly succeeds fails the message
// comparison.
std::string slab_error_of(const FaPoolStatus& s) { return s.ok() ? "" : s.error().to_string(); }

TEST(FaSlabStorageTest, ArenasRowsAndGeometry) {
  FaSlabStorage s;
  ASSERT_TRUE(s.ensure_layer(3, 4, 2, 8, MlxDtype::Float32, {}).ok());
  ASSERT_NE(s.arena(3), nullptr);
  EXPECT_EQ(s.arena(3)->slabs.size(), 1u);  // one slab even for an empty id list
  EXPECT_EQ(slab_error_of(s.ensure_layer(3, 4, 2, 16, MlxDtype::Float32, {})),
            "invalid FA block pool config: FA slab geometry changed within one layer");
  // Layer 4 is refused for its head count and then for its dtype, each before an arena is created.
  EXPECT_EQ(slab_error_of(s.ensure_layer(4, 4, 0, 8, MlxDtype::Float32, {})),
            "invalid FA block pool config: FA slab dimensions must be positive");
  EXPECT_EQ(slab_error_of(s.ensure_layer(4, 4, 2, 8, MlxDtype::Int32, {})),
            "invalid FA block pool config: FA slabs support bf16/f16/f32 only");
  EXPECT_EQ(s.assign_row(9, 0).error().to_string(), "invalid FA block pool config: FA layer slab is not initialized");

  // Block 7 takes row 0 of layer 3, so both ways of using it in layer 5 are refused until it is
  // released.
  ASSERT_TRUE(s.assign_row(3, 7).ok());
  ASSERT_TRUE(s.ensure_layer(5, 4, 2, 8, MlxDtype::Float32, {}).ok());
  EXPECT_EQ(s.assign_row(5, 7).error().to_string(),
            "invalid FA block pool config: physical FA block was assigned to multiple layers");
  EXPECT_EQ(slab_error_of(s.ensure_layer(5, 4, 2, 8, MlxDtype::Float32, std::vector<PhysicalBlockId>{7})),
            "invalid FA block pool config: physical FA block was assigned to multiple layers");
  s.release_ids(std::vector<PhysicalBlockId>{7});
  EXPECT_TRUE(s.assign_row(5, 7).ok());

  // Block 100 reuses row 0 (released by block 7), blocks 101..139 take rows 1..39. After
  // releasing row 7 the next new block gets row 7 and next_row stays 40.
  for (PhysicalBlockId id = 100; id < 140; ++id) ASSERT_TRUE(s.assign_row(3, id).ok());
  const FaLayerSlabArena* a = s.arena(3);
  EXPECT_EQ(a->next_row, 40u);
  EXPECT_EQ(a->slabs.size(), 2u);  // the 33rd row appended a second slab
  // The slab created by ensure_layer does not count; the one event comes from block 132, which
  // takes row 32.
  EXPECT_EQ(a->grow_events, 1u);
  s.release_ids(std::vector<PhysicalBlockId>{107});
  auto row = s.assign_row(3, 200);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row, 7u);
  EXPECT_EQ(a->next_row, 40u);
}

// Writes through the pool handle and gathers back in logical order across slabs.
TEST(FaSlabStorageTest, WriteAndGatherAcrossSlabs) {
  SharedFaBlockPool pool = SharedFaBlockPool::new_with_slab_storage({4, 64, false}).value();
  std::mt19937 rng(4);
  kv_test::Tokens want;
  mlx_sys::MlxArray k = kv_test::random_tokens(2, 8, 15, rng, &want);
  // Values are the negated keys, so mixing up the two tensors would show in the comparison.
  mlx_sys::MlxArray v = mlx_sys::ops::negative(k);
  std::vector<PhysicalBlockId> table = {10, 11, 12, 13};
  ASSERT_TRUE(pool.ensure_layer_slab_storage(0, 2, 8, MlxDtype::Float32, {}).ok());
  // Starting at 14, the 15 tokens would end at 29, beyond the 16 that four blocks of 4 tokens
  // hold.
  EXPECT_EQ(slab_error_of(pool.write_slab_tokens(0, table, 14, k, v)),
            "invalid FA block pool config: FA slab write exceeds block table");
  ASSERT_TRUE(pool.write_slab_tokens(0, table, 0, k, v).ok());
  auto got = pool.gather_layer_tokens(0, table, 15);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(kv_test::host_tokens(got->first), kv_test::host_tokens(k));
  EXPECT_EQ(kv_test::host_tokens(got->second), kv_test::host_tokens(v));
  // Partial writes at an offset land at their positions.
  kv_test::Tokens two;
  mlx_sys::MlxArray k2 = kv_test::random_tokens(2, 8, 2, rng, &two);
  // Tokens 7 and 8 lie on both sides of a block boundary: the last token of block 11 and the first
  // of block 12. Token 6, checked below, must keep its earlier value.
  ASSERT_TRUE(pool.write_slab_tokens(0, table, 7, k2, k2).ok());
  auto again = pool.gather_layer_tokens(0, table, 15);
  kv_test::Tokens host = kv_test::host_tokens(again->first);
  EXPECT_EQ(host[7], two[0]);
  EXPECT_EQ(host[8], two[1]);
  EXPECT_EQ(host[6], kv_test::host_tokens(k)[6]);
}

// With one token, one head and one dimension per block, each row is a single float and the output
// shows directly which row was read.
TEST(FaSlabStorageTest, GatherReadsRunsInLogicalOrder) {
  FaLayerSlabArena a;
  a.block_size_tokens = 1;
  a.n_kv_heads = 1;
  a.head_dim = 1;
  a.append_slabs(64);
  // Fill row r with the value r.
  std::vector<float> values(64);
  for (int i = 0; i < 64; ++i) values[i] = static_cast<float>(i);
  for (int s = 0; s < 2; ++s) {
    std::vector<float> part(values.begin() + 32 * s, values.begin() + 32 * (s + 1));
    a.slabs[s].k = mlx_sys::ops::reshape(mlx_sys::MlxArray::from_f32_slice(part), {32, 1, 1, 1});
  }
  // Row 40 sits in the second slab between rows of the first. Grouping the reads by slab would
  // return 3, 4, 5, 40 instead.
  const std::vector<uint32_t> rows = {3, 4, 40, 5};
  auto got = gather_slab_tokens(a, rows, 0, 4, true);
  ASSERT_TRUE(got.ok());
  kv_test::Tokens host = kv_test::host_tokens(*got);
  ASSERT_EQ(host.size(), 4u);
  EXPECT_EQ(host[0][0], 3);
  EXPECT_EQ(host[1][0], 4);
  EXPECT_EQ(host[2][0], 40);
  EXPECT_EQ(host[3][0], 5);
  // Only row 40 needs this tensor, yet the whole gather fails rather than returning the rows it
  // could read.
  a.slabs[1].k.reset();
  EXPECT_EQ(gather_slab_tokens(a, rows, 0, 4, true).error().to_string(),
            "invalid FA block pool config: FA slab tensor was moved without replacement");
}

}  // namespace
}  // namespace zo::model
