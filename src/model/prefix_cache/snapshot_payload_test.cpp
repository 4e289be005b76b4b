#include "model/prefix_cache/snapshot_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/memory_release.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

constexpr std::size_t kChunk = kSnapshotChunkBytes;

// A two-layer cache of `tokens` random tokens (8 heads of 64 floats: 4 KB a token and layer).
MlxKVCache filled_cache(uint64_t tokens, unsigned seed = 5) {
  std::mt19937 rng(seed);
  kv_test::Tokens scratch;
  MlxKVCache cache(2);
  for (size_t layer = 0; layer < 2; ++layer) {
    cache.append_with_retained_window(layer, kv_test::random_tokens(8, 64, tokens, rng, &scratch),
                                      kv_test::random_tokens(8, 64, tokens, rng, &scratch), false, 0);
  }
  cache.advance(tokens);
  return cache;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// `bytes` written in pieces of 1, 7, 4096 and 100003 bytes in turn, so that writes start and end
// on both sides of chunk boundaries.
SnapshotPayloadPtr written(std::span<const std::uint8_t> bytes) {
  SnapshotPayloadWriter writer;
  const std::size_t steps[] = {1, 7, 4096, 100003};
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const std::size_t n = std::min(steps[i % 4], bytes.size() - at);
    writer.write(bytes.subspan(at, n));
    at += n;
  }
  return writer.finish();
}

// Every chunk address a payload's pieces use.
void collect_chunks(const SnapshotPayload& p, std::set<const std::uint8_t*>& out) {
  for (std::size_t i = 0; i < p.piece_count(); ++i) out.insert(p.piece(i).data());
}

// Bytes written in chunks come back the same, whole (to_vector, ==) and through a source read
// in steps that cross the chunk boundaries; reading past the end fails.
TEST(SnapshotPayloadTest, RoundTripsAcrossChunkBoundaries) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 5 * kChunk + 7}) {
    const std::vector<std::uint8_t> bytes = random_bytes(size, static_cast<unsigned>(size));
    const SnapshotPayloadPtr p = written(bytes);
    EXPECT_EQ(p->size(), size);
    EXPECT_EQ(p->piece_count(), (size + kChunk - 1) / kChunk) << size;
    for (std::size_t i = 0; i + 1 < p->piece_count(); ++i) EXPECT_EQ(p->piece(i).size(), kChunk) << size;
    EXPECT_EQ(p->to_vector(), bytes) << size;
    EXPECT_TRUE(*p == std::span<const std::uint8_t>(bytes)) << size;
    if (size > 0) {
      std::vector<std::uint8_t> other = bytes;
      other.back() ^= 1;
      EXPECT_FALSE(*p == std::span<const std::uint8_t>(other)) << size;
    }

    SnapshotPayloadSource source(*p);
    std::vector<std::uint8_t> read;
    for (std::size_t step = 3; read.size() < size; step = step * 5 % 70001 + 1) {
      std::vector<std::uint8_t> piece(std::min(step, size - read.size()));
      ASSERT_TRUE(source.read_exact(piece)) << size;
      read.insert(read.end(), piece.begin(), piece.end());
      EXPECT_EQ(source.remaining(), size - read.size());
    }
    EXPECT_EQ(read, bytes) << size;
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(source.read_exact(none));
    std::vector<std::uint8_t> one(1);
    EXPECT_FALSE(source.read_exact(one)) << size;
  }
}

// A payload sharing a contiguous buffer reads as one piece, without a copy.
TEST(SnapshotPayloadTest, SharedBufferIsOnePiece) {
  auto whole = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(3 * kChunk + 5, 2));
  const SnapshotPayload p(whole);
  ASSERT_EQ(p.piece_count(), 1u);
  EXPECT_EQ(p.piece(0).data(), whole->data());
  EXPECT_EQ(p.to_vector(), *whole);
  SnapshotPayloadSource source(p);
  std::vector<std::uint8_t> read(whole->size());
  EXPECT_TRUE(source.read_exact(read));
  EXPECT_EQ(read, *whole);
  EXPECT_EQ(SnapshotPayload(nullptr).piece_count(), 0u);
}

// A cache serialised into chunks is byte for byte its plain blob, and the cache read back from
// the chunks writes that blob again.
TEST(SnapshotPayloadTest, SerialisedCacheEqualsThePlainBlobAndRestores) {
  for (const uint64_t tokens : {1, 16, 200, 512}) {
    const MlxKVCache cache = filled_cache(tokens);
    const std::vector<std::uint8_t> plain = cache.serialize_to_bytes();
    const SnapshotPayloadPtr p = serialize_snapshot_payload(cache);
    EXPECT_GT(p->piece_count(), tokens >= 64 ? 1u : 0u) << tokens;
    EXPECT_TRUE(*p == std::span<const std::uint8_t>(plain)) << tokens;
    SnapshotPayloadSource source(*p);
    auto restored = MlxKVCache::try_deserialize_from_reader(source);
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(restored.value().seq_len(), tokens);
    EXPECT_EQ(restored.value().serialize_to_bytes(), plain) << tokens;
  }
}

// Snapshots of two lengths take turns in a cache of a fixed byte budget that evicts the oldest,
// as the prefix cache does: once the cache is full, every payload is written into chunks that
// evicted ones gave back, whatever their sizes were, and the pool does not grow.
TEST(SnapshotPayloadTest, ChunksServeSnapshotsOfAnyLength) {
  release_free_snapshot_chunks();
  const MlxKVCache long_cache = filled_cache(512, 1);  // 4 MiB + headers
  const MlxKVCache short_cache = filled_cache(72, 2);  // not a multiple of the chunk
  const std::size_t budget = 24u << 20;
  std::deque<SnapshotPayloadPtr> cache;
  std::size_t held = 0;
  std::set<const std::uint8_t*> warm;  // chunks of the first rounds
  std::size_t warm_pool = 0;           // the pool at its fullest over the last warm pair of stores
  constexpr int kWarm = 16;            // the cache is full from the 11th
  for (int round = 0; round < 40; ++round) {
    const MlxKVCache& source = round % 2 == 0 ? long_cache : short_cache;
    SnapshotPayloadPtr p = serialize_snapshot_payload(source);
    if (round < kWarm) {
      collect_chunks(*p, warm);
    } else {
      std::set<const std::uint8_t*> used;
      collect_chunks(*p, used);
      for (const std::uint8_t* chunk : used) EXPECT_TRUE(warm.count(chunk)) << "round " << round << " took a new chunk";
    }
    held += p->size();
    cache.push_back(std::move(p));
    while (held > budget) {
      held -= cache.front()->size();
      cache.pop_front();
    }
    if (round >= kWarm - 2 && round < kWarm) warm_pool = std::max(warm_pool, free_snapshot_chunk_bytes());
    if (round >= kWarm) EXPECT_LE(free_snapshot_chunk_bytes(), warm_pool) << round;
    EXPECT_LE(free_snapshot_chunk_bytes(), free_snapshot_chunk_limit());
  }
  cache.clear();
  release_free_snapshot_chunks();
}

// The free chunks stay within twice the largest payload's chunks; the free-memory release frees
// them all and forgets the largest size, so chunks given back afterwards are freed.
TEST(SnapshotPayloadTest, PoolIsBoundedAndReleased) {
  release_free_snapshot_chunks();
  const std::vector<std::uint8_t> bytes = random_bytes(4 * kChunk, 3);
  std::vector<SnapshotPayloadPtr> held;
  for (int i = 0; i < 5; ++i) held.push_back(written(bytes));  // 20 chunks, all alive
  EXPECT_EQ(free_snapshot_chunk_count(), 0u);
  EXPECT_EQ(free_snapshot_chunk_limit(), 8 * kChunk);
  held.clear();
  EXPECT_EQ(free_snapshot_chunk_count(), 8u);
  EXPECT_EQ(free_snapshot_chunk_bytes(), 8 * kChunk);

  // A smaller payload takes from the pool; a dropped one fills it back to its bound only.
  SnapshotPayloadPtr small = written(std::span<const std::uint8_t>(bytes).first(kChunk + 1));
  EXPECT_EQ(free_snapshot_chunk_count(), 6u);
  small.reset();
  EXPECT_EQ(free_snapshot_chunk_count(), 8u);

  SnapshotPayloadPtr kept = written(bytes);
  base::release_free_memory();
  EXPECT_EQ(free_snapshot_chunk_count(), 0u);
  EXPECT_EQ(free_snapshot_chunk_limit(), 0u);
  kept.reset();
  EXPECT_EQ(free_snapshot_chunk_count(), 0u) << "given back after the release: freed";

  // A writer dropped unfinished gives its chunks back.
  {
    SnapshotPayloadPtr bound = written(bytes);  // sets the bound again
    SnapshotPayloadWriter unfinished;
    unfinished.write(bytes);
  }
  EXPECT_EQ(free_snapshot_chunk_count(), 8u);
  release_free_snapshot_chunks();
}

// Payloads made on some threads and dropped on others (through a shared hand-over list), while
// the pool is released now and then: every payload reads back its own bytes, and the pool ends
// within its bound.
TEST(SnapshotPayloadTest, PayloadsDroppedOnAnyThread) {
  release_free_snapshot_chunks();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::mutex mu;
  std::deque<std::pair<int, SnapshotPayloadPtr>> handed;  // (maker, payload)
  std::atomic<int> mismatches{0};
  std::atomic<int> foreign_drops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mu, &handed, &mismatches, &foreign_drops] {
      for (int r = 0; r < kRounds; ++r) {
        const std::vector<std::uint8_t> bytes =
            random_bytes((r % 5) * kChunk + static_cast<std::size_t>(t) * 3 + 1, static_cast<unsigned>(t * 1000 + r));
        SnapshotPayloadPtr mine = written(bytes);
        if (!(*mine == std::span<const std::uint8_t>(bytes))) mismatches.fetch_add(1);
        SnapshotPayloadPtr taken;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!handed.empty() && handed.front().first != t) {
            taken = std::move(handed.front().second);
            handed.pop_front();
          }
          handed.emplace_back(t, std::move(mine));
        }
        if (taken) foreign_drops.fetch_add(1);
        taken.reset();  // the last holder: its chunks go back from this thread
        if (r % 9 == 8) release_free_snapshot_chunks();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(foreign_drops.load(), 0);
  handed.clear();
  EXPECT_LE(free_snapshot_chunk_bytes(), free_snapshot_chunk_limit());
  release_free_snapshot_chunks();
  EXPECT_EQ(free_snapshot_chunk_count(), 0u);
}

}  // namespace
}  // namespace zo::model
