/*
 * Keeps live KV-cache snapshots in an LRU store and finds the one that covers most of a prompt. A
 * snapshot is built with its byte charge fixed, insert checks it against the budget and hands back
 * whatever leaves, and both lookups run the same scan, differing only in whether the winner's
 * recency changes. No lock is taken here, so the caller must keep other users out for the whole of
 * each call.
 */
#include "model/prefix_cache/native_prefix_cache.h"

#include <algorithm>

#include "base/saturating.h"

namespace zo::model {

NativeSnapshotPtr MlxNativePrefixSnapshot::make(MlxKVCache cache, std::vector<std::uint32_t> tokens,
                                                std::optional<std::uint32_t> sampled_token) {
  const std::vector<std::optional<std::uint64_t>> no_windows;
  // Usage is read before the cache is moved into the snapshot, and the token count below before
  // the tokens are moved. Ten tokens add 40 bytes to the charge.
  const std::uint64_t usage = cache.usage_snapshot_with_layer_windows(no_windows).logical_bytes;
  auto s = std::make_shared<MlxNativePrefixSnapshot>(std::move(cache));
  s->token_count = tokens.size();
  s->charged_bytes = base::sat_add(usage, base::sat_mul(tokens.size(), 4));
  s->tokens = std::move(tokens);
  s->sampled_token = sampled_token;
  return s;
}

NativeInsertOutcome MlxNativePrefixCache::insert(MlxPrefixCacheKey key, NativeSnapshotPtr snapshot) {
  NativeInsertOutcome out;
  // The snapshot must not be null. Its token count must equal the cache length because lookups
  // turn token positions into a reusable cache length.
  const bool admitted = !lru_.disabled() && snapshot->token_count != 0 &&
                        snapshot->token_count == snapshot->cache.seq_len() &&
                        snapshot->cache.is_native_fa_shareable() && snapshot->charged_bytes <= lru_.max_bytes();
  if (!admitted) {
    out.rejected.push_back(std::move(snapshot));
    return out;
  }
  // Taking the equal key out first hands its snapshot back to the caller and keeps it out of the
  // `evicted` count.
  if (auto replaced = lru_.remove(key)) out.displaced.push_back(std::move(*replaced));
  auto shared_key = std::make_shared<const MlxPrefixCacheKey>(std::move(key));
  lru_.put(shared_key, std::move(snapshot));
  while (lru_.over_budget()) {
    auto taken = lru_.take_lru();
    if (!taken) break;
    out.displaced.push_back(std::move(*taken));
    if (out.evicted != UINT32_MAX) ++out.evicted;
  }
  // Looked up again, since the loop above evicts by recency and budget without exempting the new
  // entry.
  out.retained = lru_.find(*shared_key) != nullptr;
  return out;
}

std::pair<PrefixKeyPtr, std::uint64_t> MlxNativePrefixCache::best_match(const MlxPrefixCacheKey& probe,
                                                                        std::span<const std::uint32_t> prompt) const {
  std::pair<PrefixKeyPtr, std::uint64_t> best{nullptr, 0};
  std::size_t best_count = 0;
  // A zero block size must stop here, as the scan divides by it.
  if (lru_.disabled() || probe.block_size == 0 || lru_.empty()) return best;
  const std::uint64_t block = probe.block_size;
  lru_.for_each([&](const PrefixKeyPtr& key, const auto& entry) {
    if (key->model_id != probe.model_id || key->route_policy != probe.route_policy || key->identity != probe.identity ||
        key->block_size != probe.block_size) {
      return;
    }
    const MlxNativePrefixSnapshot& s = *entry.snapshot;
    if (s.tokens.empty()) return;
    // Bounds the comparison to the shorter sequence, so std::mismatch never reads past the prompt.
    const std::size_t n = std::min(s.tokens.size(), prompt.size());
    const std::size_t shared = static_cast<std::size_t>(
        std::mismatch(s.tokens.begin(), s.tokens.begin() + n, prompt.begin()).first - s.tokens.begin());
    std::uint64_t matched = 0;
    // With blocks of 4, a 10-token snapshot and the same 10-token prompt match 10. A 12-token
    // snapshot gives that prompt 10 / 4 * 4 = 8, and a split after 9 shared tokens also gives 8.
    if (shared == prompt.size() && prompt.size() == s.token_count) {
      matched = prompt.size();
    } else if (shared == prompt.size()) {
      matched = prompt.size() / block * block;
    } else {
      matched = shared / block * block;
    }
    if (matched == 0) return;
    // Longer matches win, then snapshots with more tokens; on a full tie the entry visited later
    // wins.
    if (best.first == nullptr || matched > best.second || (matched == best.second && s.token_count >= best_count)) {
      best = {key, matched};
      best_count = s.token_count;
    }
  });
  return best;
}

std::pair<NativeSnapshotPtr, std::uint64_t> MlxNativePrefixCache::get_longest_prefix(
    const MlxPrefixCacheKey& probe, std::span<const std::uint32_t> prompt) {
  auto [key, matched] = best_match(probe, prompt);
  if (key == nullptr) return {nullptr, 0};
  // The key came from an entry still held and nothing has changed since the scan, so find
  // succeeds.
  NativeSnapshotPtr snapshot = lru_.find(*key)->snapshot;
  lru_.touch(*key, lru_.take_stamp());
  return {std::move(snapshot), matched};
}

std::uint64_t MlxNativePrefixCache::probe_longest_prefix(const MlxPrefixCacheKey& probe,
                                                         std::span<const std::uint32_t> prompt) const {
  return best_match(probe, prompt).second;
}

}  // namespace zo::model
