#include "model/prefix_cache/snapshot_payload.h"

#include <gtest/gtest.h>

#include <random>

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
  third.reset();
  EXPECT_EQ(spare_snapshot_buffer_bytes(), capacity) << "the larger buffer stays the spare";

  base::release_free_memory();
  EXPECT_EQ(spare_snapshot_buffer_bytes(), 0u);
}

}  // namespace
}  // namespace zo::model
