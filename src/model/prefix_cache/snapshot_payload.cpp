#include "model/prefix_cache/snapshot_payload.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/memory_release.h"
#include "base/mutex.h"

namespace zo::model {
namespace {

using Buffer = std::vector<std::uint8_t>;

struct SpareBuffer {
  base::Mutex mu;
  Buffer buffer ZO_GUARDED_BY(mu);
};

SpareBuffer& spare() {
  // Never destroyed: payloads may be dropped during exit.
  static SpareBuffer* s = [] {
    base::add_free_memory_releaser(&release_spare_snapshot_buffer);
    return new SpareBuffer();
  }();
  return *s;
}

bool fits(size_t capacity, size_t bytes) { return capacity >= bytes && capacity - bytes <= bytes / 4; }

Buffer take_spare(size_t bytes) {
  SpareBuffer& s = spare();
  base::MutexLock lock(s.mu);
  if (!fits(s.buffer.capacity(), bytes)) return {};
  return std::exchange(s.buffer, Buffer{});
}

// Keeps the larger of `buffer` and the spare (the newer on a tie): long prompts' snapshots are
// the ones worth not faulting in again.
void keep_spare(Buffer buffer) {
  SpareBuffer& s = spare();
  {
    base::MutexLock lock(s.mu);
    if (buffer.capacity() >= s.buffer.capacity()) s.buffer.swap(buffer);
  }
  // `buffer` now holds the one not kept, freed here outside the lock.
}

}  // namespace

SharedBytes serialize_snapshot_payload(const MlxKVCache& cache) {
  Buffer bytes = cache.serialize_to_bytes(&take_spare);
  // Made through `new` as a mutable vector, so the deleter may take its buffer back.
  return SharedBytes(new Buffer(std::move(bytes)), [](const Buffer* payload) {
    std::unique_ptr<Buffer> owned(const_cast<Buffer*>(payload));
    keep_spare(std::move(*owned));
  });
}

size_t spare_snapshot_buffer_bytes() {
  SpareBuffer& s = spare();
  base::MutexLock lock(s.mu);
  return s.buffer.capacity();
}

void release_spare_snapshot_buffer() {
  Buffer freed;
  SpareBuffer& s = spare();
  base::MutexLock lock(s.mu);
  freed.swap(s.buffer);
}

}  // namespace zo::model
