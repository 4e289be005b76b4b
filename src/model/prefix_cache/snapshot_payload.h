// Payloads of prefix snapshots: KV blobs serialised into the buffers of payloads that are gone.
//
// A dense snapshot of a long prompt is a blob as large as the prompt's KV (hundreds of MB for a
// few thousand tokens). Serialised into fresh heap memory, every one faults all its pages in,
// while the store that takes it evicts an older snapshot and frees a buffer of much the same
// size. A payload made here hands its buffer, once its last holder drops it, to one spare slot
// (which keeps the larger of the freed buffer and its own); the next snapshot whose blob fits
// it is written there. A blob fits a spare of at least its size and at most a quarter more, so that a
// small snapshot never pins a large buffer that the cache's budget would not charge. The spare
// goes back to the system with the process's other free memory (base::release_free_memory: the
// array runtime's idle release, a host short of memory), so at most one snapshot's bytes stay
// beside the cache's budget, and only while requests keep coming.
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

// The spare buffer's capacity in bytes; 0 without one.
size_t spare_snapshot_buffer_bytes();
// Frees the spare buffer.
void release_spare_snapshot_buffer();

}  // namespace zo::model
