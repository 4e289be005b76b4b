/*
 * Holds serialised KV snapshots as lists of fixed-size chunks recycled through one process-wide
 * free list. A writer fills chunks taken from that list, finish() records the payload's size as
 * the basis of the list's bound and hands the payload out, and the payload's destructor gives the
 * chunks back from whichever thread drops it last. The pool's mutex covers only the list and the
 * largest size: chunks are allocated, filled and deleted outside it.
 */
#include "model/prefix_cache/snapshot_payload.h"

#include <algorithm>
#include <cstring>

#include "base/memory_release.h"
#include "base/mutex.h"
#include "model/kv/kv_cache.h"

namespace zo::model {
namespace {

struct ChunkPool {
  base::Mutex mu;
  std::vector<std::uint8_t*> free ZO_GUARDED_BY(mu);  // most recently returned last
  std::size_t largest_payload ZO_GUARDED_BY(mu) = 0;  // since the pool was last emptied
};

ChunkPool& pool() {
  // Never destroyed: payloads may be dropped during exit.
  static ChunkPool* p = [] {
    // Registered inside the static's initialiser, so it happens once and before any chunk can
    // reach the free list.
    base::add_free_memory_releaser(&release_free_snapshot_chunks);
    return new ChunkPool();
  }();
  return *p;
}

std::size_t chunks_for(std::size_t bytes) { return (bytes + kSnapshotChunkBytes - 1) / kSnapshotChunkBytes; }

// A largest payload of 4 chunks and 1 byte counts as 5 chunks and bounds the list at 10. After a
// release the size is 0, so the bound is 0 and returned chunks are deleted until the next
// finish().
std::size_t limit_chunks(const ChunkPool& p) ZO_REQUIRES(p.mu) { return 2 * chunks_for(p.largest_payload); }

// The chunk returned last (its pages are the likeliest to be in the CPU's caches), else a new
// one: uninitialised, so that nothing touches its pages before the writer does.
std::uint8_t* take_chunk() {
  ChunkPool& p = pool();
  {
    base::MutexLock lock(p.mu);
    if (!p.free.empty()) {
      std::uint8_t* chunk = p.free.back();
      p.free.pop_back();
      return chunk;
    }
  }
  return new std::uint8_t[kSnapshotChunkBytes];
}

// Keeps the chunks in the pool up to its bound and frees the rest, outside the lock.
void give_back(std::vector<std::uint8_t*>& chunks) {
  if (chunks.empty()) return;
  ChunkPool& p = pool();
  std::size_t kept = 0;
  {
    base::MutexLock lock(p.mu);
    // The inner min keeps the unsigned subtraction from wrapping. With a bound of 8, 6 chunks free
    // and 5 coming back, room is 2: two are kept and three deleted.
    const std::size_t room = limit_chunks(p) - std::min(limit_chunks(p), p.free.size());
    kept = std::min(room, chunks.size());
    p.free.insert(p.free.end(), chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  for (std::size_t i = kept; i < chunks.size(); ++i) delete[] chunks[i];
  chunks.clear();
}

}  // namespace

SnapshotPayload::SnapshotPayload(SharedBytes whole) : whole_(std::move(whole)), size_(whole_ ? whole_->size() : 0) {}

SnapshotPayload::~SnapshotPayload() { give_back(chunks_); }

std::size_t SnapshotPayload::piece_count() const { return whole_ ? (whole_->empty() ? 0 : 1) : chunks_.size(); }

std::span<const std::uint8_t> SnapshotPayload::piece(std::size_t i) const {
  if (whole_) return *whole_;
  const std::size_t at = i * kSnapshotChunkBytes;
  // For a payload of one chunk plus 1 byte, piece 1 starts at 262144 and its length is min(262144,
  // 1) = 1, so the unwritten tail of the last chunk is not exposed.
  return {chunks_[i], std::min(kSnapshotChunkBytes, size_ - at)};
}

std::vector<std::uint8_t> SnapshotPayload::to_vector() const {
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < piece_count(); ++i) {
    const std::span<const std::uint8_t> p = piece(i);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

bool SnapshotPayload::operator==(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() != size_) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < piece_count(); ++i) {
    const std::span<const std::uint8_t> p = piece(i);
    if (!std::equal(p.begin(), p.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) return false;
    at += p.size();
  }
  return true;
}

SnapshotPayloadWriter::SnapshotPayloadWriter() : payload_(new SnapshotPayload()) {}

SnapshotPayloadWriter::~SnapshotPayloadWriter() = default;

void SnapshotPayloadWriter::write(std::span<const std::uint8_t> bytes) {
  SnapshotPayload& p = *payload_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The offset into the last chunk follows from the size alone. At size 262143, writing 3 bytes
    // puts 1 in the last chunk, then the offset is 0 and a new chunk takes the other 2.
    const std::size_t at = p.size_ % kSnapshotChunkBytes;
    if (at == 0) p.chunks_.push_back(take_chunk());  // the last chunk is full, or there is none
    const std::size_t n = std::min(kSnapshotChunkBytes - at, bytes.size() - done);
    std::memcpy(p.chunks_.back() + at, bytes.data() + done, n);
    done += n;
    p.size_ += n;
  }
}

SnapshotPayloadPtr SnapshotPayloadWriter::finish() {
  {
    ChunkPool& p = pool();
    base::MutexLock lock(p.mu);
    // Recorded before the payload is handed out, so the bound already allows for its chunks when
    // it is dropped. An unfinished writer does not raise the bound.
    p.largest_payload = std::max(p.largest_payload, payload_->size());
  }
  // Leaves payload_ null, so no write() may follow.
  return SnapshotPayloadPtr(std::move(payload_));
}

bool SnapshotPayloadSource::read_exact(std::span<std::uint8_t> out) {
  // Checked before any copy, so a read that is too long leaves `out` untouched and moves the
  // source to the end, where remaining() is 0. pos_ never exceeds the size, so the subtraction
  // cannot wrap.
  if (out.size() > payload_.size() - pos_) {
    pos_ = payload_.size();
    piece_ = payload_.piece_count();
    in_piece_ = 0;
    return false;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const std::span<const std::uint8_t> p = payload_.piece(piece_);
    const std::size_t n = std::min(p.size() - in_piece_, out.size() - done);
    std::memcpy(out.data() + done, p.data() + in_piece_, n);
    done += n;
    in_piece_ += n;
    // Stepping on as soon as a piece is used up keeps n above zero in the next round, without
    // which the loop would not end.
    if (in_piece_ == p.size()) {
      ++piece_;
      in_piece_ = 0;
    }
  }
  pos_ += out.size();
  return true;
}

SnapshotPayloadPtr serialize_snapshot_payload(const MlxKVCache& cache) {
  SnapshotPayloadWriter writer;
  cache.serialize_to(writer);
  return writer.finish();
}

std::size_t free_snapshot_chunk_bytes() { return free_snapshot_chunk_count() * kSnapshotChunkBytes; }

std::size_t free_snapshot_chunk_count() {
  ChunkPool& p = pool();
  base::MutexLock lock(p.mu);
  return p.free.size();
}

std::size_t free_snapshot_chunk_limit() {
  ChunkPool& p = pool();
  base::MutexLock lock(p.mu);
  return limit_chunks(p) * kSnapshotChunkBytes;
}

void release_free_snapshot_chunks() {
  std::vector<std::uint8_t*> freed;
  {
    ChunkPool& p = pool();
    base::MutexLock lock(p.mu);
    // Only free chunks are taken; those inside live payloads stay valid. The swap keeps the lock
    // short, and the deletes follow outside it.
    freed.swap(p.free);
    p.largest_payload = 0;
  }
  for (std::uint8_t* chunk : freed) delete[] chunk;
}

}  // namespace zo::model
