/*
 * Moves a native prefix snapshot into the shared dense cache by serializing it. Cheap refusals
 * come first, then serialization without the lock, then the insert under the lock. A call adds
 * exactly one to either demotions or demotion_skips, whichever way it ends.
 */
#include "model/prefix_cache/prefix_demotion.h"

#include "base/env.h"
#include "base/mutex.h"
#include "base/saturating.h"
#include "model/fastpath/parse.h"
#include "model/prefix_cache/snapshot_payload.h"

namespace zo::model {

namespace {

// Read on every call. Set, it takes the words of every on/off switch (white space around them
// ignored), so " 1" keeps demotion on and "0" or "off" turns it off.
bool demote_on_evict() {
  const std::optional<std::string> v = base::env_var_now("ZO_MLX_PREFIX_DEMOTE_ON_EVICT");
  return !v.has_value() || fastpath::parse_bool_value(*v);
}

void skip(MlxPrefixCacheTelemetry& t) { t.demotion_skips = base::sat_add32(t.demotion_skips, 1); }

}  // namespace

bool has_unserializable_layers(const MlxKVCache& cache) {
  for (std::size_t il = 0; il < cache.layer_count(); ++il) {
    if (cache.deepseek_v4_layer(il).has_value()) return true;
  }
  return false;
}

void demote_native_prefix_snapshot(SharedDensePrefixCache& dense, const MlxPrefixCacheKey& key,
                                   NativeSnapshotPtr snapshot, MlxPrefixCacheTelemetry& t) {
  // The null test must precede the tests that read through snapshot.
  if (!demote_on_evict() || snapshot == nullptr || snapshot->tokens.empty() ||
      snapshot->cache.has_rotated_sliding_layers() || has_unserializable_layers(snapshot->cache)) {
    skip(t);
    return;
  }
  {
    base::MutexLock lock(dense.mu);
    if (dense.cache.disabled() ||
        dense.cache.contains_superseding_snapshot(key, snapshot->tokens, snapshot->sampled_token.has_value(), false)) {
      skip(t);
      return;
    }
  }
  // Runs unlocked so other users of the dense cache are not held up. The cache may change
  // meanwhile, which is why the insert checks for a superseding entry again.
  auto payload = serialize_snapshot_payload(snapshot->cache);
  // A payload of 1000 bytes with 50 tokens is charged 1000 + 200 = 1200.
  const std::uint64_t charged = base::sat_add(payload->size(), base::sat_mul(snapshot->token_count, 4));
  MlxPrefixSnapshot dense_snapshot = MlxPrefixSnapshot::make(snapshot->tokens, snapshot->sampled_token, payload);
  // Gives up this function's hold before waiting for the lock; snapshot must not be used below.
  snapshot.reset();
  base::MutexLock lock(dense.mu);
  if (dense.cache.max_bytes() < charged) {
    skip(t);
  } else {
    auto [evicted, outcome] = dense.cache.insert_unless_superseded(key, std::move(dense_snapshot));
    // Counted before the outcome is looked at, so evictions are recorded even when the snapshot is
    // not retained.
    t.evictions = base::sat_add32(t.evictions, evicted);
    if (outcome == InsertOutcome::Retained) {
      t.demotions = base::sat_add32(t.demotions, 1);
      t.demoted_bytes = base::sat_add(t.demoted_bytes, charged);
    } else {
      skip(t);
    }
  }
  // Read under the same lock as the insert; the early returns above leave both fields untouched.
  t.entries = dense.cache.entries_u32();
  t.bytes = dense.cache.bytes();
}

}  // namespace zo::model
