#include "model/prefix_cache/snapshot_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/memory_release.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

// A two-layer cache of `tokens` random tokens (8 heads of 64 floats: 4 KB a token and layer).
MlxKVCache filled_cache(uint64_t tokens) {
  std::mt19937 rng(5);
  kv_test::Tokens scratch;
  MlxKVCache cache(2);
  for (size_t layer = 0; layer < 2; ++layer) {
    cache.append_with_retained_window(layer, kv_test::random_tokens(8, 64, tokens, rng, &scratch),
                                      kv_test::random_tokens(8, 64, tokens, rng, &scratch), false, 0);
  }
  cache.advance(tokens);
  return cache;
}

// A snapshot's blob is written into the buffer an earlier, dropped payload left (no fresh
// memory to fault in), byte for byte the plain serialisation; a blob much smaller than the
// spare leaves it alone, and the process's free-memory release frees it.
TEST(SnapshotPayloadTest, ReusesTheBufferOfADroppedPayload) {
  release_spare_snapshot_buffer();
  const MlxKVCache cache = filled_cache(512);
  const std::vector<std::uint8_t> plain = cache.serialize_to_bytes();

  SharedBytes first = serialize_snapshot_payload(cache);
  EXPECT_EQ(*first, plain);
  EXPECT_EQ(spare_snapshot_buffer_bytes(), 0u);
  const std::uint8_t* memory = first->data();
  const size_t capacity = first->capacity();
  SharedBytes holder = first;
  first.reset();
  EXPECT_EQ(spare_snapshot_buffer_bytes(), 0u) << "a payload still held keeps its buffer";
  holder.reset();
  EXPECT_EQ(spare_snapshot_buffer_bytes(), capacity);

  SharedBytes second = serialize_snapshot_payload(cache);
  EXPECT_EQ(second->data(), memory);
  EXPECT_EQ(*second, plain);
  EXPECT_EQ(spare_snapshot_buffer_bytes(), 0u);
  second.reset();

  // A quarter of the blob: the spare would hold four times what the cache charges for it.
  const MlxKVCache small = filled_cache(128);
  SharedBytes third = serialize_snapshot_payload(small);
  EXPECT_NE(third->data(), memory);
  EXPECT_EQ(*third, small.serialize_to_bytes());
  EXPECT_EQ(spare_snapshot_buffer_bytes(), capacity);
  const size_t third_capacity = third->capacity();
  third.reset();
  EXPECT_EQ(spare_snapshot_buffer_bytes(), capacity + third_capacity) << "buffers of both sizes stay spares";

  base::release_free_memory();
  EXPECT_EQ(spare_snapshot_buffer_bytes(), 0u);
  EXPECT_EQ(spare_snapshot_buffer_count(), 0u);
}

// Prompts of different lengths take turns: every snapshot after the first round is written into
// a buffer an earlier one of its own length left, while the shorter ones' buffers stay spares
// beside the longer ones'.
TEST(SnapshotPayloadTest, KeepsBuffersAcrossSnapshotsOfDifferentSizes) {
  release_spare_snapshot_buffer();
  const std::vector<uint64_t> lengths = {512, 64, 256, 128};
  std::vector<MlxKVCache> caches;
  for (uint64_t n : lengths) caches.push_back(filled_cache(n));
  std::vector<const std::uint8_t*> first_round;
  for (const MlxKVCache& cache : caches) {
    SharedBytes payload = serialize_snapshot_payload(cache);
    first_round.push_back(payload->data());
  }  // each dropped at once: the cache evicted it
  ASSERT_EQ(spare_snapshot_buffer_count(), lengths.size());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < caches.size(); ++i) {
      SharedBytes payload = serialize_snapshot_payload(caches[i]);
      EXPECT_EQ(payload->data(), first_round[i]) << "length " << lengths[i] << " round " << round;
      EXPECT_EQ(*payload, caches[i].serialize_to_bytes()) << "length " << lengths[i];
    }
  }
  release_spare_snapshot_buffer();
}

// 512, then more 16-token payloads than the spares hold.
std::vector<uint64_t> many_small_after(uint64_t first) {
  std::vector<uint64_t> lengths(kMaxSpareSnapshotBuffers + 4, 16);
  lengths.front() = first;
  return lengths;
}

// The spares stay bounded: at most kMaxSpareSnapshotBuffers, and at most twice the largest one's
// bytes, the smallest dropped first; the largest is always kept.
TEST(SnapshotPayloadTest, SpareBuffersStayBounded) {
  struct Case {
    const char* what;
    std::vector<uint64_t> lengths;  // payloads made and dropped in this order
    size_t want_count;
  };
  for (const Case& c : std::vector<Case>{
           {"two of the largest size", {512, 512}, 2},
           {"a third of the largest size goes", {512, 512, 512}, 2},
           {"small ones beside the largest, up to twice its bytes", {512, 64, 64, 64, 64, 64}, 6},
           {"many small ones beside the largest: the count is bounded", many_small_after(512),
            kMaxSpareSnapshotBuffers},
       }) {
    release_spare_snapshot_buffer();
    std::vector<SharedBytes> held;
    size_t largest = 0;
    for (uint64_t n : c.lengths) {
      held.push_back(serialize_snapshot_payload(filled_cache(n)));  // all alive: no reuse
      largest = std::max(largest, held.back()->capacity());
    }
    held.clear();
    EXPECT_EQ(spare_snapshot_buffer_count(), c.want_count) << c.what;
    EXPECT_LE(spare_snapshot_buffer_bytes(), 2 * largest) << c.what;
    // The largest still serves a snapshot of its size.
    const uint64_t longest = *std::max_element(c.lengths.begin(), c.lengths.end());
    const size_t before = spare_snapshot_buffer_count();
    SharedBytes again = serialize_snapshot_payload(filled_cache(longest));
    EXPECT_EQ(spare_snapshot_buffer_count(), before - 1) << c.what;
  }
  release_spare_snapshot_buffer();
}

}  // namespace
}  // namespace zo::model
