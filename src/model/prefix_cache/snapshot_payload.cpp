#include "model/prefix_cache/snapshot_payload.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/memory_release.h"
#include "base/mutex.h"

namespace zo::model {
namespace {

using Buffer = std::vector<std::uint8_t>;

struct SpareBuffers {
  base::Mutex mu;
  std::vector<Buffer> buffers ZO_GUARDED_BY(mu);  // in no order
  size_t bytes ZO_GUARDED_BY(mu) = 0;             // their capacities summed
};

SpareBuffers& spares() {
  // Never destroyed: payloads may be dropped during exit.
  static SpareBuffers* s = [] {
    base::add_free_memory_releaser(&release_spare_snapshot_buffer);
    return new SpareBuffers();
  }();
  return *s;
}

// Takes the smallest spare that fits a blob of `bytes`; an empty buffer when none does.
Buffer take_spare(size_t bytes) {
  SpareBuffers& s = spares();
  base::MutexLock lock(s.mu);
  auto best = s.buffers.end();
  for (auto it = s.buffers.begin(); it != s.buffers.end(); ++it) {
    if (snapshot_buffer_fits(it->capacity(), bytes) && (best == s.buffers.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  if (best == s.buffers.end()) return {};
  Buffer taken = std::move(*best);
  s.bytes -= taken.capacity();
  *best = std::move(s.buffers.back());
  s.buffers.pop_back();
  return taken;
}

// Keeps `buffer` among the spares, then drops the smallest spares while more than
// kMaxSpareSnapshotBuffers are kept or they hold more than twice the largest: the largest
// always stays (long prompts' snapshots are the ones worth not faulting in again).
void keep_spare(Buffer buffer) {
  std::vector<Buffer> dropped;
  SpareBuffers& s = spares();
  {
    base::MutexLock lock(s.mu);
    s.bytes += buffer.capacity();
    s.buffers.push_back(std::move(buffer));
    while (true) {
      size_t largest = 0;
      auto smallest = s.buffers.begin();
      for (auto it = s.buffers.begin(); it != s.buffers.end(); ++it) {
        largest = std::max(largest, it->capacity());
        if (it->capacity() < smallest->capacity()) smallest = it;
      }
      if (s.buffers.size() <= kMaxSpareSnapshotBuffers && s.bytes <= 2 * largest) break;
      s.bytes -= smallest->capacity();
      dropped.push_back(std::move(*smallest));
      *smallest = std::move(s.buffers.back());
      s.buffers.pop_back();
    }
  }
  // `dropped` is freed here, outside the lock.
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

bool snapshot_buffer_fits(size_t capacity, size_t bytes) { return capacity >= bytes && capacity - bytes <= bytes / 4; }

size_t spare_snapshot_buffer_bytes() {
  SpareBuffers& s = spares();
  base::MutexLock lock(s.mu);
  return s.bytes;
}

size_t spare_snapshot_buffer_count() {
  SpareBuffers& s = spares();
  base::MutexLock lock(s.mu);
  return s.buffers.size();
}

void release_spare_snapshot_buffer() {
  std::vector<Buffer> freed;
  SpareBuffers& s = spares();
  {
    base::MutexLock lock(s.mu);
    freed.swap(s.buffers);
    s.bytes = 0;
  }
}

}  // namespace zo::model
