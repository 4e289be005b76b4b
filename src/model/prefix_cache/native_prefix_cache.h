// MlxNativePrefixCache: prompt-prefix snapshots kept in their live form, a clone of a request's
// KV cache whose paged layers reference the prefix's blocks in the runner's shared block pool.
// A hit hands the request a cache sharing those blocks: no copy, no deserialisation.
//
//   NativeInsertOutcome out = cache.insert(key, std::move(snapshot));
//   for (auto& [k, s] : out.displaced) demote_or_drop(k, s);   // blocks go when s is dropped
//   auto [hit, matched] = cache.get_longest_prefix(probe, prompt);
//
// Snapshots hold pool blocks, so the cache belongs to one runner and one pool. Entries leaving
// the cache (replaced, evicted, taken) are handed back to the caller. Lookup is by longest
// prefix among snapshots of the same model, route policy, identity and block size, cut down to
// whole blocks. The cache takes no lock: the runner's native-cache mutex is held by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/kv/kv_cache.h"
#include "model/prefix_cache/prefix_cache_key.h"
#include "model/prefix_cache/prefix_lru.h"

namespace zo::model {

struct MlxNativePrefixSnapshot {
  explicit MlxNativePrefixSnapshot(MlxKVCache c) : cache(std::move(c)) {}
  MlxKVCache cache;  // paged layers share the prefix's pool blocks
  std::vector<std::uint32_t> tokens;
  std::optional<std::uint32_t> sampled_token;
  std::size_t token_count = 0;
  // The cache's logical bytes + 4 × token_count, saturating.
  std::size_t charged_bytes = 0;

  // A snapshot of `cache` (taken) holding `tokens`, with charged_bytes computed.
  static std::shared_ptr<const MlxNativePrefixSnapshot> make(MlxKVCache cache, std::vector<std::uint32_t> tokens,
                                                             std::optional<std::uint32_t> sampled_token);
};

using NativeSnapshotPtr = std::shared_ptr<const MlxNativePrefixSnapshot>;
using PrefixKeyPtr = std::shared_ptr<const MlxPrefixCacheKey>;

struct NativeInsertOutcome {
  std::vector<NativeSnapshotPtr> rejected;  // the new snapshot when it was not admitted
  // Entries that left during this insert: the replaced one first, then evictions in order.
  std::vector<std::pair<PrefixKeyPtr, NativeSnapshotPtr>> displaced;
  std::uint32_t evicted = 0;
  bool retained = false;
};

class MlxNativePrefixCache {
 public:
  MlxNativePrefixCache(std::uint64_t max_bytes, std::size_t max_entries) : lru_(max_bytes, max_entries) {}

  // Admits a snapshot whose token count is non-zero and equal to its cache's length, whose
  // cache is native-shareable and whose charged bytes fit the byte budget.
  NativeInsertOutcome insert(MlxPrefixCacheKey key, NativeSnapshotPtr snapshot);
  // The snapshot sharing the most whole blocks with `prompt` (a snapshot equal to the whole
  // prompt matches its full length), and the matched length; the winner becomes most recently
  // used. {nullptr, 0} when nothing matches.
  std::pair<NativeSnapshotPtr, std::uint64_t> get_longest_prefix(const MlxPrefixCacheKey& probe,
                                                                 std::span<const std::uint32_t> prompt);
  // The matched length get_longest_prefix would give, without touching recency.
  std::uint64_t probe_longest_prefix(const MlxPrefixCacheKey& probe, std::span<const std::uint32_t> prompt) const;
  // True when an equal key holds exactly `tokens`.
  bool contains(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens) const {
    return !lru_.disabled() && lru_.find_with_tokens(key, tokens) != nullptr;
  }
  // Removes and returns the least recently used entry.
  std::optional<std::pair<PrefixKeyPtr, NativeSnapshotPtr>> take_lru() { return lru_.take_lru(); }
  void compact_stale_lru_if_needed() { lru_.compact_stale_lru_if_needed(); }

  bool disabled() const { return lru_.disabled(); }
  std::uint64_t max_bytes() const { return lru_.max_bytes(); }
  std::size_t max_entries() const { return lru_.max_entries(); }
  std::uint64_t bytes() const { return lru_.bytes(); }
  std::size_t len() const { return lru_.len(); }
  std::size_t lru_len() const { return lru_.lru_len(); }

 private:
  // Best (entry key, matched length) for the probe, or {nullptr, 0}.
  std::pair<PrefixKeyPtr, std::uint64_t> best_match(const MlxPrefixCacheKey& probe,
                                                    std::span<const std::uint32_t> prompt) const;

  PrefixLru<MlxNativePrefixSnapshot> lru_;
};

}  // namespace zo::model
