// Payloads of prefix snapshots: KV blobs serialised into the buffers of payloads that are gone.
//
// A dense snapshot of a long prompt is a blob as large as the prompt's KV (hundreds of MB for a
// few thousand tokens), and one prompt stores several (one per block length the cache keeps).
// Serialised into fresh heap memory, every one faults all its pages in, while the stores evict
// older snapshots and free buffers of much the same sizes. A payload made here hands its buffer,
// once its last holder drops it, to a small set of spare buffers; the next snapshot whose blob
// fits one is written into the smallest that fits. A blob fits a spare of at least its size and
// at most a quarter more, so that a small snapshot never pins a large buffer that the cache's
// budget would not charge. The spares are kept across prompts of different lengths: at most
// kMaxSpareSnapshotBuffers of them, holding at most twice the largest one's bytes (the smallest
// go first; the largest always stays). They go back to the system with the process's other free
// memory (base::release_free_memory: the array runtime's idle release, a host short of memory),
// so at most two of the largest snapshots' bytes stay beside the cache's budget, and only while
// requests keep coming.
//
// Thread safety: all functions may be called from any thread; a payload may be dropped on any.
#pragma once

#include <cstddef>

#include "model/kv/kv_cache.h"
#include "model/prefix_cache/dense_prefix_cache.h"

namespace zo::model {

// `cache` serialised (MlxKVCache::serialize_to_bytes) into the spare buffer when it fits, else
// into a new one.
SharedBytes serialize_snapshot_payload(const MlxKVCache& cache);

inline constexpr size_t kMaxSpareSnapshotBuffers = 16;

// Whether a blob of `bytes` is written into a spare buffer of `capacity` bytes.
bool snapshot_buffer_fits(size_t capacity, size_t bytes);

// The spare buffers' capacities summed, in bytes; 0 without any.
size_t spare_snapshot_buffer_bytes();
size_t spare_snapshot_buffer_count();
// Frees every spare buffer.
void release_spare_snapshot_buffer();

}  // namespace zo::model
