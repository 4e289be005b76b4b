// PrefixLru<Snapshot>: the bookkeeping that the dense and the native prefix caches share: a hash
// map from MlxPrefixCacheKey to a shared snapshot, byte and entry budgets, and a lazy recency
// queue.
//
// Recency is tracked without searching the queue: every insert or hit takes a fresh stamp from
// `clock`, records it as the entry's `last_used` and appends (key, stamp) to the queue. A pair is
// live exactly when the map holds its key with that stamp; older pairs of the same key are stale
// and are skipped by take_lru and dropped by compaction, which keeps the queue at most
// 4 × entries + 64 pairs long. Every operation is amortised constant time apart from the token
// comparison of a key match.
//
// Snapshot must have `charged_bytes` (size) and `tokens` (vector<uint32_t>) members. The class
// takes no lock: the owning cache's mutex is held by the caller around every call.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/saturating.h"
#include "model/prefix_cache/prefix_cache_key.h"

namespace zo::model {

template <class Snapshot>
class PrefixLru {
 public:
  using KeyPtr = std::shared_ptr<const MlxPrefixCacheKey>;
  using SnapshotPtr = std::shared_ptr<const Snapshot>;
  struct Entry {
    SnapshotPtr snapshot;
    std::uint64_t last_used = 0;
  };

  PrefixLru(std::uint64_t max_bytes, std::size_t max_entries)
      : entries_(0, KeyHash{fresh_hash_keys()}, KeyEq{}), max_bytes_(max_bytes), max_entries_(max_entries) {}

  // Either budget 0 switches the cache off.
  bool disabled() const { return max_bytes_ == 0 || max_entries_ == 0; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::size_t max_entries() const { return max_entries_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t lru_len() const { return lru_.size(); }
  std::uint64_t clock() const { return clock_; }
  // The random keys of this cache's hash map.
  std::array<std::uint64_t, 2> hash_keys() const { return entries_.hash_function().inner.keys; }

  // The entry of an equal key, or nullptr.
  const Entry* find(const MlxPrefixCacheKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // The entry of an equal key whose snapshot holds exactly `tokens`, or nullptr.
  const Entry* find_with_tokens(const MlxPrefixCacheKey& key, std::span<const std::uint32_t> tokens) const {
    const Entry* e = find(key);
    if (e == nullptr) return nullptr;
    const auto& held = e->snapshot->tokens;
    if (held.size() != tokens.size() || !std::equal(held.begin(), held.end(), tokens.begin())) return nullptr;
    return e;
  }

  // Takes the current clock value as a stamp and advances the clock.
  std::uint64_t take_stamp() { return clock_++; }

  // Marks the entry of `key` (which must be present) as used at `stamp`.
  void touch(const MlxPrefixCacheKey& key, std::uint64_t stamp) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.last_used = stamp;
    lru_.emplace_back(it->first, stamp);
    compact_stale_lru_if_needed();
  }

  // Removes the entry of an equal key; its queue pair becomes stale.
  std::optional<std::pair<KeyPtr, SnapshotPtr>> remove(const MlxPrefixCacheKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::pair<KeyPtr, SnapshotPtr> out{it->first, std::move(it->second.snapshot)};
    bytes_ = bytes_ > out.second->charged_bytes ? bytes_ - out.second->charged_bytes : 0;
    entries_.erase(it);
    return out;
  }

  // Stores a new entry (REQUIRES: no equal key present) at a fresh stamp.
  void put(KeyPtr key, SnapshotPtr snapshot) {
    bytes_ = base::sat_add(bytes_, snapshot->charged_bytes);
    const std::uint64_t stamp = take_stamp();
    lru_.emplace_back(key, stamp);
    entries_.emplace(std::move(key), Entry{std::move(snapshot), stamp});
    compact_stale_lru_if_needed();
  }

  bool over_budget() const { return bytes_ > max_bytes_ || entries_.size() > max_entries_; }

  // Removes and returns the least recently used entry, discarding stale pairs on the way.
  std::optional<std::pair<KeyPtr, SnapshotPtr>> take_lru() {
    while (!lru_.empty()) {
      auto [key, stamp] = std::move(lru_.front());
      lru_.pop_front();
      const Entry* e = find(*key);
      if (e == nullptr || e->last_used != stamp) continue;
      return remove(*key);
    }
    return std::nullopt;
  }

  // Keeps only the live pairs, in order, once the queue exceeds 4 × entries + 64 pairs.
  void compact_stale_lru_if_needed() {
    const std::size_t limit = base::sat_add(base::sat_mul(entries_.size(), 4), 64);
    if (lru_.size() <= limit) return;
    std::deque<std::pair<KeyPtr, std::uint64_t>> live;
    for (auto& pair : lru_) {
      const Entry* e = find(*pair.first);
      if (e != nullptr && e->last_used == pair.second) live.push_back(std::move(pair));
    }
    lru_ = std::move(live);
  }

  // Visits every entry (key, entry) in the map's order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [key, entry] : entries_) fn(key, entry);
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    MlxPrefixCacheKeyHash inner;
    std::size_t operator()(const KeyPtr& k) const { return inner(*k); }
    std::size_t operator()(const MlxPrefixCacheKey& k) const { return inner(k); }
  };
  struct KeyEq {
    using is_transparent = void;
    static const MlxPrefixCacheKey& of(const KeyPtr& k) { return *k; }
    static const MlxPrefixCacheKey& of(const MlxPrefixCacheKey& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return of(a) == of(b);
    }
  };
  static MlxPrefixCacheKeyHash fresh_hash_keys() {
    std::random_device rd;
    MlxPrefixCacheKeyHash h;
    for (auto& k : h.keys) k = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return h;
  }

  std::deque<std::pair<KeyPtr, std::uint64_t>> lru_;
  std::unordered_map<KeyPtr, Entry, KeyHash, KeyEq> entries_;
  std::uint64_t max_bytes_ = 0;
  std::size_t max_entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace zo::model
