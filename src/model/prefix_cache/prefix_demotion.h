// Demotion of native prefix snapshots: a snapshot leaving the native paged cache (the pool runs
// short, or a newer snapshot displaces it) is serialised into a dense snapshot of the dense
// cache, which pins no pool blocks, so its prefix stays restorable.
#pragma once

#include "model/prefix_cache/native_prefix_cache.h"
#include "model/prefix_cache/prefix_cache_store.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"

namespace zo::model {

// Serialises the snapshot outside the dense lock and inserts it under it. Skips (counted in
// `demotion_skips`) when ZO_MLX_PREFIX_DEMOTE_ON_EVICT (read on every call; unset = on) is off,
// when the snapshot holds no tokens or unserialisable layers, when the dense cache is off,
// too small or already holds a superseding snapshot. The native snapshot is consumed: its pool
// blocks go back when the last reference is dropped.
void demote_native_prefix_snapshot(SharedDensePrefixCache& dense, const MlxPrefixCacheKey& key,
                                   NativeSnapshotPtr snapshot, MlxPrefixCacheTelemetry& t);

// True when the cache holds layers the KV blob cannot carry (DeepSeek V4 compressors).
bool has_unserializable_layers(const MlxKVCache& cache);

}  // namespace zo::model
