// Payloads of prefix snapshots: KV blobs held in fixed-size chunks from a pool of free chunks.
//
// A dense snapshot of a long prompt is a blob as large as the prompt's KV (tens of MB for a
// couple of thousand tokens), and one prompt stores several (one per block length the cache
// keeps). Serialised into fresh heap memory, every one faults all its pages in, while the stores
// evict older snapshots whose memory goes back to the system. A payload made here is a list of
// chunks of kSnapshotChunkBytes; a blob of any size takes as many as it needs, and once the
// payload's last holder drops it, its chunks go back to the pool for the next snapshot, of
// whatever size. So in steady serving (a full cache that evicts about what it stores) the store
// writes into pages that are already mapped.
//
// Bounds. A payload wastes at most one chunk less a byte beside its size (the prefix cache
// charges the size). The pool keeps at most twice the bytes of the largest payload made since
// the pool was last emptied; chunks beyond that are freed as they come back. The pool goes back
// to the system with the process's other free memory (base::release_free_memory: the array
// runtime's idle release, a host short of memory), which also forgets the largest size.
//
//   SnapshotPayloadPtr payload = serialize_snapshot_payload(cache);
//   SnapshotPayloadSource source(*payload);
//   auto restored = MlxKVCache::try_deserialize_from_reader(source);
//
// Thread safety: all functions may be called from any thread; a payload may be dropped on any.
// A payload is immutable once made and may be read by several threads at once; a writer or a
// source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "model/kv/blob/kv_blob_format.h"

namespace zo::model {

class MlxKVCache;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kSnapshotChunkBytes = std::size_t{256} << 10;

// The bytes of one snapshot, in pieces: pool chunks (all full but the last), or one contiguous
// buffer it shares.
class SnapshotPayload {
 public:
  // The bytes of `whole` as one piece, shared without a copy (null: no bytes).
  explicit SnapshotPayload(SharedBytes whole);
  ~SnapshotPayload();
  SnapshotPayload(const SnapshotPayload&) = delete;
  SnapshotPayload& operator=(const SnapshotPayload&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t piece_count() const;
  // REQUIRES: i < piece_count(). Every piece but the last is full (kSnapshotChunkBytes for
  // chunks).
  std::span<const std::uint8_t> piece(std::size_t i) const;
  // The bytes in one new contiguous buffer (for writers that take a span: the disk cache).
  std::vector<std::uint8_t> to_vector() const;
  bool operator==(std::span<const std::uint8_t> bytes) const;

 private:
  friend class SnapshotPayloadWriter;
  SnapshotPayload() = default;

  std::vector<std::uint8_t*> chunks_;  // each kSnapshotChunkBytes, from the pool
  SharedBytes whole_;
  std::size_t size_ = 0;
};

using SnapshotPayloadPtr = std::shared_ptr<const SnapshotPayload>;

// Appends bytes into pool chunks (fresh ones only when the pool has none); finish() hands the
// payload out. A writer dropped unfinished returns its chunks.
class SnapshotPayloadWriter final : public kv_blob::ByteSink {
 public:
  SnapshotPayloadWriter();
  ~SnapshotPayloadWriter() override;
  void write(std::span<const std::uint8_t> bytes) override;
  // REQUIRES: called once.
  SnapshotPayloadPtr finish();

 private:
  std::unique_ptr<SnapshotPayload> payload_;
};

// Reads a payload's bytes in order across its pieces. The payload must outlive the source.
class SnapshotPayloadSource final : public kv_blob::ByteSource {
 public:
  explicit SnapshotPayloadSource(const SnapshotPayload& payload) : payload_(payload) {}
  bool read_exact(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> remaining() const override { return payload_.size() - pos_; }

 private:
  const SnapshotPayload& payload_;
  std::size_t pos_ = 0;
  std::size_t piece_ = 0;     // the piece holding pos_
  std::size_t in_piece_ = 0;  // pos_'s offset in it
};

// `cache` serialised (MlxKVCache::serialize_to) into pool chunks.
SnapshotPayloadPtr serialize_snapshot_payload(const MlxKVCache& cache);

// The pool's free chunks: their bytes, their count, and the bound their bytes stay within.
std::size_t free_snapshot_chunk_bytes();
std::size_t free_snapshot_chunk_count();
std::size_t free_snapshot_chunk_limit();
// Frees every free chunk and forgets the largest payload's size.
void release_free_snapshot_chunks();

}  // namespace zo::model
