// Values of the block-level KV accounting: configuration, block tables, cached-prefix keys,
// lookup, allocation and release results, and the KV manager's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/ids.h"

namespace zo::core {

struct KvManagerConfig {
  std::uint32_t block_size_tokens = 16;  // tokens per block; never 0 when used
  std::uint32_t total_blocks = 0;        // pool size; block ids are 0..total_blocks-1
  std::uint16_t cache_group_id = 0;      // prefixes are shared only within one group
};

// One request's KV blocks, in token order.
struct BlockTable {
  std::vector<BlockId> block_ids;
  std::uint32_t logical_token_count = 0;  // tokens accounted to the request
  std::uint32_t full_block_count = 0;     // logical_token_count / block_size_tokens
  std::uint16_t cache_group_id = 0;
  std::uint16_t tail_token_count = 0;  // logical_token_count % block_size_tokens

  static BlockTable empty(std::uint16_t cache_group_id) {
    BlockTable t;
    t.cache_group_id = cache_group_id;
    return t;
  }
  friend bool operator==(const BlockTable&, const BlockTable&) = default;
};

// Key of one full prompt block: ordered by cache group, then chained block hash.
struct CachedBlockKey {
  std::uint16_t cache_group_id = 0;
  std::uint64_t block_hash = 0;
  friend auto operator<=>(const CachedBlockKey&, const CachedBlockKey&) = default;
};

struct CachedBlockKeyHash {
  std::size_t operator()(const CachedBlockKey& k) const noexcept {
    return static_cast<std::size_t>(k.block_hash ^ (std::uint64_t{k.cache_group_id} << 48));
  }
};

// A retained prompt block of a freed request.
struct CachedBlockEntry {
  BlockId block_id = 0;
  std::optional<std::uint64_t> parent_hash;  // absent for a prompt's first block
  std::vector<std::uint32_t> tokens;         // the block's tokens, to reject hash collisions
  std::uint64_t last_used = 0;               // cache clock at the last promotion or share
};

// What lookup_prefix found for one request.
struct PrefixLookupResult {
  std::vector<BlockId> block_ids;           // blocks to share, first block first
  std::vector<CachedBlockKey> cached_keys;  // retained keys matched; empty for a live share
  std::uint32_t matched_tokens = 0;         // block_size_tokens x shared blocks
  std::uint16_t cache_group_id = 0;
  bool hit = false;
  bool retained_cache_hit = false;
};

enum class AllocationStatus : std::uint8_t { Allocated, InsufficientCapacity, Deferred };

struct AllocationResult {
  RequestId request_id;
  std::vector<BlockId> new_block_ids;  // empty unless Allocated
  AllocationStatus status = AllocationStatus::Allocated;
};

struct FreeResult {
  RequestId request_id;
  std::vector<BlockId> freed_block_ids;  // release order: last table block first
  friend bool operator==(const FreeResult&, const FreeResult&) = default;
};

struct KvManagerError {
  enum class Kind : std::uint8_t { InvalidConfig, DuplicateRequest, UnknownRequest, InvariantViolation };
  Kind kind = Kind::InvariantViolation;
  RequestId request_id;  // DuplicateRequest, UnknownRequest
  std::string text;      // InvalidConfig, InvariantViolation

  static KvManagerError duplicate(RequestId id) { return {Kind::DuplicateRequest, id, {}}; }
  static KvManagerError unknown(RequestId id) { return {Kind::UnknownRequest, id, {}}; }
  static KvManagerError invariant(const char* text) { return {Kind::InvariantViolation, {}, text}; }

  // "unknown KV request: RequestId(3)", "KV invariant violation: free list underflow", ...
  std::string message() const;
  // "UnknownRequest(RequestId(3))", "InvariantViolation(\"free list underflow\")"
  std::string debug_string() const;
  friend bool operator==(const KvManagerError&, const KvManagerError&) = default;
};

}  // namespace zo::core
