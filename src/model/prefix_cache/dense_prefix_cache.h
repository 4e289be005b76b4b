// MlxPrefixCache: the dense in-memory prefix cache. It keeps serialised KV snapshots of prompt
// prefixes (one immutable KV blob each, held in pool chunks (snapshot_payload.h), pinning
// nothing in the shared block pool) under a byte and an entry budget, least recently used first
// out.
//
//   MlxPrefixCache cache(budgets.max_bytes, budgets.max_entries);
//   auto [evicted, retained] = cache.insert(key, snapshot);
//   if (auto hit = cache.get(key, tokens)) restore_from(*(*hit)->payload);
//
// A lookup compares the stored token ids before it reports a hit: the key carries only a hash
// of them. The cache takes no lock; its owner (the prefix-cache store) guards it with a mutex
// held around every call, and snapshots obtained under the lock are used after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "model/prefix_cache/prefix_cache_key.h"
#include "model/prefix_cache/prefix_lru.h"
#include "model/prefix_cache/snapshot_payload.h"

namespace zo::model {

struct MlxPrefixSnapshot {
  std::vector<std::uint32_t> tokens;
  // Token sampled at the end of the prefix; only on the snapshot that ends where the prefill did.
  std::optional<std::uint32_t> sampled_token;
  SnapshotPayloadPtr payload;  // KV blob of the prefix
  std::size_t token_count = 0;
  // payload length + 4 × token_count + draft-cursor length, saturating.
  std::size_t charged_bytes = 0;
  SharedBytes draft_cursor;  // may be null

  // A snapshot with charged_bytes computed from its parts.
  static MlxPrefixSnapshot make(std::vector<std::uint32_t> tokens, std::optional<std::uint32_t> sampled_token,
                                SnapshotPayloadPtr payload, SharedBytes draft_cursor = nullptr);
  // The same with a payload of one contiguous blob, shared.
  static MlxPrefixSnapshot make(std::vector<std::uint32_t> tokens, std::optional<std::uint32_t> sampled_token,
                                SharedBytes payload, SharedBytes draft_cursor = nullptr);
};

enum class InsertOutcome : std::uint8_t { NotRetained, Retained, Superseded };

struct DenseInsertResult {
  std::uint32_t evicted = 0;  // saturating; a replacement is not counted
  bool retained = false;
};

class MlxPrefixCache {
 public:
  MlxPrefixCache(std::uint64_t max_bytes, std::size_t max_entries) : lru_(max_bytes, max_entries) {}

  // True when an equal key holds exactly `tokens`; changes nothing (not even the clock).
  bool contains(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens) const;
  // The snapshot of an equal key holding exactly `tokens`; a hit becomes most recently used.
  // Every lookup of an enabled cache uses up one stamp, hit or miss.
  std::shared_ptr<const MlxPrefixSnapshot> get(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens);
  // Stores the snapshot (replacing an equal key), then evicts least recently used entries until
  // both budgets hold. Snapshots without tokens or larger than the byte budget are refused.
  DenseInsertResult insert(MlxPrefixCacheKey key, MlxPrefixSnapshot snapshot);
  // True when an equal key holding exactly `tokens` is at least as good as a new snapshot: it
  // has a sampled token when the new one has, and a draft cursor when the new one has.
  bool contains_superseding_snapshot(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens,
                                     bool has_sampled_token, bool has_draft_cursor) const;
  // insert() unless a superseding snapshot is present.
  std::pair<std::uint32_t, InsertOutcome> insert_unless_superseded(MlxPrefixCacheKey key, MlxPrefixSnapshot snapshot);
  void compact_stale_lru_if_needed() { lru_.compact_stale_lru_if_needed(); }

  bool disabled() const { return lru_.disabled(); }
  std::uint64_t max_bytes() const { return lru_.max_bytes(); }
  std::size_t max_entries() const { return lru_.max_entries(); }
  std::uint64_t bytes() const { return lru_.bytes(); }
  std::size_t len() const { return lru_.len(); }
  // The entry count as telemetry reports it.
  std::uint32_t entries_u32() const;
  std::size_t lru_len() const { return lru_.lru_len(); }
  std::uint64_t clock() const { return lru_.clock(); }
  std::array<std::uint64_t, 2> hash_keys() const { return lru_.hash_keys(); }

 private:
  PrefixLru<MlxPrefixSnapshot> lru_;
};

}  // namespace zo::model
