/*
 * Builds prefix snapshots with their byte charge and keeps them in an LRU map under a byte and an
 * entry budget. Lookups go through find_with_tokens, so a key match counts only when the stored
 * tokens match too. Just get() moves an entry up in recency; the const queries leave the order
 * alone. insert_unless_superseded() first asks whether the held snapshot is good enough and
 * otherwise hands over to insert(), which replaces and then evicts.
 */
#include "model/prefix_cache/dense_prefix_cache.h"

#include "base/saturating.h"

namespace zo::model {

MlxPrefixSnapshot MlxPrefixSnapshot::make(std::vector<std::uint32_t> tokens, std::optional<std::uint32_t> sampled_token,
                                          SharedBytes payload, SharedBytes draft_cursor) {
  // A null blob stays a null payload and is charged 0 bytes. The type of pieces selects the other
  // overload.
  SnapshotPayloadPtr pieces = payload ? std::make_shared<const SnapshotPayload>(std::move(payload)) : nullptr;
  return make(std::move(tokens), sampled_token, std::move(pieces), std::move(draft_cursor));
}

MlxPrefixSnapshot MlxPrefixSnapshot::make(std::vector<std::uint32_t> tokens, std::optional<std::uint32_t> sampled_token,
                                          SnapshotPayloadPtr payload, SharedBytes draft_cursor) {
  MlxPrefixSnapshot s;
  s.token_count = tokens.size();
  // The parts are measured before they are moved away. Saturation keeps a huge sum from wrapping
  // to a small charge that would pass the budget check in insert().
  s.charged_bytes = base::sat_add(base::sat_add(payload ? payload->size() : 0, base::sat_mul(s.token_count, 4)),
                                  draft_cursor ? draft_cursor->size() : 0);
  s.tokens = std::move(tokens);
  s.sampled_token = sampled_token;
  s.payload = std::move(payload);
  s.draft_cursor = std::move(draft_cursor);
  return s;
}

bool MlxPrefixCache::contains(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens) const {
  if (lru_.disabled() || lru_.empty()) return false;
  return lru_.find_with_tokens(key, tokens) != nullptr;
}

std::shared_ptr<const MlxPrefixSnapshot> MlxPrefixCache::get(const MlxPrefixCacheKey& key,
                                                             std::span<const std::uint32_t> tokens) {
  if (lru_.disabled()) return nullptr;
  // The stamp is taken before the empty check, so a lookup in an empty cache advances the clock
  // too.
  const std::uint64_t stamp = lru_.take_stamp();
  if (lru_.empty()) return nullptr;
  const auto* entry = lru_.find_with_tokens(key, tokens);
  if (entry == nullptr) return nullptr;
  // The caller shares ownership, so the snapshot outlives a later eviction.
  std::shared_ptr<const MlxPrefixSnapshot> out = entry->snapshot;
  lru_.touch(key, stamp);
  return out;
}

DenseInsertResult MlxPrefixCache::insert(MlxPrefixCacheKey key, MlxPrefixSnapshot snapshot) {
  // Refusal comes before the removal, so a refused snapshot leaves the entry already held under
  // its key in place.
  if (lru_.disabled() || snapshot.token_count == 0 || snapshot.charged_bytes > lru_.max_bytes()) return {};
  lru_.remove(key);
  auto shared_key = std::make_shared<const MlxPrefixCacheKey>(std::move(key));
  lru_.put(shared_key, std::make_shared<const MlxPrefixSnapshot>(std::move(snapshot)));
  DenseInsertResult r;
  while (lru_.over_budget()) {
    // Stops the loop when there is nothing left to evict.
    if (!lru_.take_lru()) break;
    if (r.evicted != UINT32_MAX) ++r.evicted;
  }
  r.retained = lru_.find(*shared_key) != nullptr;
  return r;
}

bool MlxPrefixCache::contains_superseding_snapshot(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens,
                                                   bool has_sampled_token, bool has_draft_cursor) const {
  if (lru_.disabled() || lru_.empty()) return false;
  const auto* entry = lru_.find_with_tokens(key, tokens);
  if (entry == nullptr) return false;
  const MlxPrefixSnapshot& held = *entry->snapshot;
  // Each half demands a part only if the new snapshot brings it. Payloads are not compared.
  return (!has_sampled_token || held.sampled_token.has_value()) && (!has_draft_cursor || held.draft_cursor != nullptr);
}

std::pair<std::uint32_t, InsertOutcome> MlxPrefixCache::insert_unless_superseded(MlxPrefixCacheKey key,
                                                                                 MlxPrefixSnapshot snapshot) {
  if (contains_superseding_snapshot(key, snapshot.tokens, snapshot.sampled_token.has_value(),
                                    snapshot.draft_cursor != nullptr)) {
    return {0, InsertOutcome::Superseded};
  }
  const DenseInsertResult r = insert(std::move(key), std::move(snapshot));
  return {r.evicted, r.retained ? InsertOutcome::Retained : InsertOutcome::NotRetained};
}

std::uint32_t MlxPrefixCache::entries_u32() const { return base::saturate_u32(lru_.len()); }

}  // namespace zo::model
