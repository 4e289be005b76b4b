// KvManager: block-level bookkeeping of the KV cache. It owns no tensors; it hands out block
// numbers from a fixed pool, records each request's blocks, counts references per block so
// that requests can share the blocks of a common prompt prefix, keeps the full prompt blocks
// of freed requests in a retained cached-prefix index and evicts them when the pool is short.
//
// Thread rules: none inside; one owner (the engine core's thread) calls it, one call at a
// time. Every failure is a KvManagerError; an operation stops at its first failure and keeps
// what it already changed. Running out of blocks is the status InsufficientCapacity, not an
// error. Counters saturate.
//
// Free blocks are a stack: block 0 is handed out first, and freed blocks are reused
// last-freed-first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "core/engine/ids.h"
#include "core/engine/kv_counters.h"
#include "core/engine/kv_types.h"

namespace zo::core {

template <class T>
using KvResult = base::Result<T, KvManagerError>;

// The chained 64-bit hashes of the first `count` full blocks of `tokens` (FNV-1a style over
// whole 32-bit token values, seeded by the block size and the previous block's hash).
// REQUIRES: count <= tokens.size() / block_size.
std::vector<std::uint64_t> prompt_block_hashes(const std::vector<std::uint32_t>& tokens, std::uint32_t block_size,
                                               std::size_t count);

class KvManager {
 public:
  explicit KvManager(KvManagerConfig config);

  const KvManagerConfig& config() const { return config_; }

  // Registers an empty table and stores the prompt. A second registration fails with
  // DuplicateRequest and changes nothing.
  KvResult<void> register_request(RequestId id, std::vector<std::uint32_t> prompt_tokens);
  // Accounts `n` more tokens to the request, taking new blocks (and evicting retained
  // prefixes) as needed. InsufficientCapacity leaves the table unchanged.
  KvResult<AllocationResult> allocate(RequestId id, std::uint32_t n);
  // Promotes the request's full prompt blocks to the retained cache, then releases its
  // table (last block first) and its stored prompt.
  KvResult<FreeResult> free(RequestId id);
  // The request's table, or nullptr when it is not registered.
  const BlockTable* block_table(RequestId id) const;

  // Prompt-prefix sharing (live requests first, retained cache when strictly longer).
  KvResult<PrefixLookupResult> lookup_prefix(RequestId id, const std::vector<std::uint32_t>& prompt);
  KvResult<void> validate_prefix_share(RequestId id, const PrefixLookupResult& lookup) const;
  KvResult<void> share_prefix(RequestId id, const PrefixLookupResult& lookup);
  // Undoes share_prefix while nothing else has touched the table.
  KvResult<void> rollback_prefix_share(RequestId id, const PrefixLookupResult& lookup);
  KvResult<void> insert_live_prefix_index(RequestId id);
  KvResult<void> remove_live_prefix_index(RequestId id);

  // Counters for the step report.
  std::uint32_t free_block_count() const { return static_cast<std::uint32_t>(free_list_.size()); }
  std::uint32_t total_blocks() const { return config_.total_blocks; }
  std::uint32_t block_size_tokens() const { return config_.block_size_tokens; }
  std::uint32_t reclaimable_cached_blocks() const { return reclaimable_cached_blocks_; }
  // Free blocks plus blocks only the cache holds, as a saturating 32-bit sum.
  std::uint32_t available_blocks() const;
  std::uint64_t block_table_count() const { return block_tables_.size(); }
  std::uint64_t prompt_entry_count() const { return prompt_tokens_.size(); }
  std::uint64_t block_ref_entry_count() const { return block_refcounts_.size(); }
  std::uint64_t live_prefix_index_keys() const { return live_prefix_index_.size(); }
  std::uint64_t live_prefix_request_refs() const { return live_prefix_request_refs_; }
  std::uint64_t cached_block_count() const { return cached_blocks_.size(); }
  std::uint64_t cached_child_index_keys() const { return cached_child_index_.size(); }
  std::uint64_t cached_child_edges() const { return cached_child_edges_; }
  std::uint64_t allocated_blocks_total() const { return allocated_blocks_total_; }
  std::uint64_t released_blocks_total() const { return released_blocks_total_; }
  std::uint64_t cache_evictions_total() const { return cache_evictions_total_; }
  // All of the above that a step report carries.
  KvCounters counters() const;
  // Reads the evictions since the last call and resets the count.
  std::uint32_t take_evictions_since_report();

  // Reference count of a block (0 when it is free) and its cached flag.
  std::uint32_t refcount(BlockId block) const;
  bool is_cached(BlockId block) const { return cached_flags_[block] != 0; }

  // Recomputes every invariant from scratch (free list, reference counts against tables
  // and retained entries, reclaimable counter, child index). Ok when all hold; otherwise a
  // description of the first breach. For tests and diagnostics.
  base::Result<void> audit() const;

 private:
  KvResult<void> promote_prompt_prefix_to_cache(const BlockTable& table, const std::vector<std::uint32_t>& prompt);
  KvResult<void> evict_cached_prefixes_until(std::uint32_t blocks_needed);
  KvResult<void> evict_one(const CachedBlockKey& key);
  bool has_eviction_candidate() const;
  std::optional<CachedBlockKey> first_block_key(const std::vector<std::uint32_t>& prompt) const;

  // Reference accounting that keeps reclaimable_cached_blocks_ right.
  void add_reference(BlockId block);
  void drop_reference_not_last(BlockId block);

  KvManagerConfig config_;
  std::vector<BlockId> free_list_;          // stack; the end is handed out next
  std::vector<std::uint8_t> cached_flags_;  // 1 while the block backs a retained entry
  std::unordered_map<RequestId, BlockTable> block_tables_;
  std::unordered_map<RequestId, std::vector<std::uint32_t>> prompt_tokens_;
  std::unordered_map<BlockId, std::uint32_t> block_refcounts_;
  std::unordered_map<CachedBlockKey, std::set<RequestId>, CachedBlockKeyHash> live_prefix_index_;
  std::unordered_map<CachedBlockKey, CachedBlockEntry, CachedBlockKeyHash> cached_blocks_;
  std::unordered_map<CachedBlockKey, std::set<CachedBlockKey>, CachedBlockKeyHash> cached_child_index_;
  std::uint64_t live_prefix_request_refs_ = 0;
  std::uint64_t cached_child_edges_ = 0;
  std::uint64_t cache_clock_ = 0;
  std::uint64_t allocated_blocks_total_ = 0;
  std::uint64_t released_blocks_total_ = 0;
  std::uint64_t cache_evictions_total_ = 0;
  std::uint32_t reclaimable_cached_blocks_ = 0;
  std::uint32_t evictions_since_report_ = 0;
};

// True when ZO_KV_DIAG is set (any value, even empty); read once per process through the
// environment registry.
bool kv_diag_enabled();

}  // namespace zo::core
