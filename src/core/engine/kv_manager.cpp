/*
 * Hands out, counts and takes back the blocks of the KV pool. A request is registered with its
 * prompt, grows through allocate and ends with free, which offers its prompt blocks to the
 * retained cache before dropping the request's references. A block is either on the free list with
 * no refcount entry, or off it with one reference per table and one per retained entry that holds
 * it. Blocks held by the cache alone are counted as reclaimable, and allocate turns to eviction
 * when the free list is too short. audit rebuilds these relations from the containers and compares
 * them with the running counters.
 */
#include "core/engine/kv_manager.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "base/check.h"
#include "base/env.h"
#include "base/saturating.h"

namespace zo::core {

namespace {

using base::sat_add;

}  // namespace

bool kv_diag_enabled() { return base::env_var("ZO_KV_DIAG").has_value(); }

void kv_diag_line(const std::string& line);  // kv_prefix_cache.cpp

// Each hash seeds the next, so hash i depends on all tokens of blocks 0 to i, not just on block i.
// Equal blocks behind different prefixes therefore get different hashes, barring collisions. With
// a block size of 4 and 10 tokens, count may be at most 2 and the last two tokens are not hashed.
std::vector<std::uint64_t> prompt_block_hashes(const std::vector<std::uint32_t>& tokens, std::uint32_t block_size,
                                               std::size_t count) {
  constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  // The zero test comes first so that the division is not reached with a block size of 0.
  ZO_CHECK(block_size > 0 && count <= tokens.size() / block_size);
  std::vector<std::uint64_t> hashes;
  hashes.reserve(count);
  std::uint64_t seed = kOffset;
  for (std::size_t i = 0; i < count; ++i) {
    // The block size is mixed in at every block, so the same tokens cut into other block sizes
    // give another chain.
    std::uint64_t h = (seed ^ block_size) * kPrime;
    for (std::size_t j = 0; j < block_size; ++j) h = (h ^ std::uint64_t{tokens[i * block_size + j]}) * kPrime;
    hashes.push_back(h);
    seed = h;
  }
  return hashes;
}

KvManager::KvManager(KvManagerConfig config) : config_(config), cached_flags_(config.total_blocks, 0) {
  free_list_.reserve(config.total_blocks);
  // Pushes the highest number first: a pool of 4 is stored as 3, 2, 1, 0, with 0 at the end.
  // Counting down to 1 and pushing i - 1 keeps the unsigned index from wrapping.
  for (std::uint32_t i = config.total_blocks; i > 0; --i) free_list_.push_back(i - 1);
}

std::uint32_t KvManager::available_blocks() const {
  std::uint64_t sum = std::uint64_t{free_block_count()} + reclaimable_cached_blocks_;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

KvCounters KvManager::counters() const {
  KvCounters c;
  c.allocated_blocks_total = allocated_blocks_total();
  c.released_blocks_total = released_blocks_total();
  c.cache_evictions_total = cache_evictions_total();
  c.free_blocks = free_block_count();
  c.block_tables = block_table_count();
  c.prompt_entries = prompt_entry_count();
  c.block_ref_entries = block_ref_entry_count();
  c.live_prefix_index_keys = live_prefix_index_keys();
  c.live_prefix_request_refs = live_prefix_request_refs();
  c.cached_blocks = cached_block_count();
  c.cached_child_index_keys = cached_child_index_keys();
  c.cached_child_edges = cached_child_edges();
  return c;
}

// Separate from cache_evictions_total_, which this leaves untouched.
std::uint32_t KvManager::take_evictions_since_report() {
  std::uint32_t n = evictions_since_report_;
  evictions_since_report_ = 0;
  return n;
}

// A missing entry means zero: free erases the entry with the last reference instead of storing a
// 0, and allocate and audit rely on that.
std::uint32_t KvManager::refcount(BlockId block) const {
  auto it = block_refcounts_.find(block);
  return it == block_refcounts_.end() ? 0 : it->second;
}

// The pointer refers to the map's own element. It survives the registration of other requests but
// dangles once this id is freed.
const BlockTable* KvManager::block_table(RequestId id) const {
  auto it = block_tables_.find(id);
  return it == block_tables_.end() ? nullptr : &it->second;
}

void KvManager::add_reference(BlockId block) {
  std::uint32_t& count = block_refcounts_[block];
  std::uint32_t old = count;
  count = old == UINT32_MAX ? old : old + 1;
  // A cached block with one reference was held by the cache alone. The second holder means
  // eviction could no longer return it to the pool, so it stops being reclaimable.
  if (cached_flags_[block] && old == 1 && reclaimable_cached_blocks_ > 0) --reclaimable_cached_blocks_;
}

// Requires at least two references; free handles the last one itself by erasing the entry. When a
// cached block goes from 2 to 1, only the cache still holds it and it becomes reclaimable.
void KvManager::drop_reference_not_last(BlockId block) {
  std::uint32_t& count = block_refcounts_[block];
  --count;
  if (cached_flags_[block] && count == 1 && reclaimable_cached_blocks_ < UINT32_MAX) {
    ++reclaimable_cached_blocks_;
  }
}

// Table and prompt are stored as a pair and erased as a pair. free needs the prompt to promote the
// request's blocks and fails if it is absent.
KvResult<void> KvManager::register_request(RequestId id, std::vector<std::uint32_t> prompt_tokens) {
  if (block_tables_.count(id)) return base::err(KvManagerError::duplicate(id));
  block_tables_.emplace(id, BlockTable::empty(config_.cache_group_id));
  prompt_tokens_[id] = std::move(prompt_tokens);
  return {};
}

KvResult<AllocationResult> KvManager::allocate(RequestId id, std::uint32_t n) {
  auto it = block_tables_.find(id);
  if (it == block_tables_.end()) return base::err(KvManagerError::unknown(id));
  AllocationResult result{id, {}, AllocationStatus::Allocated};
  if (n == 0) return result;
  const std::uint32_t B = config_.block_size_tokens;
  const std::uint32_t tail = it->second.tail_token_count;
  // Counts the tokens that do not fit in the partly filled last block. With B = 4, a tail of 3 and
  // n = 6, one token fills the tail and 5 remain, which take 2 blocks. With n = 1 nothing remains
  // and no block is needed.
  std::uint64_t new_tokens = 0;
  if (tail == 0) {
    new_tokens = n;
  } else if (n >= B - tail) {
    new_tokens = n - (B - tail);
  }
  // Rounds up in 64 bits, so adding B - 1 cannot wrap even for the largest n.
  const std::uint64_t needed = (new_tokens + B - 1) / B;
  // Evicts only when the free list is short, and passes the full need rather than the shortfall.
  // The size is tested again afterwards, since eviction may not yield enough; whatever it evicted
  // stays evicted.
  if (needed > free_list_.size() && has_eviction_candidate()) {
    ZO_RETURN_IF_ERROR(evict_cached_prefixes_until(static_cast<std::uint32_t>(needed)));
  }
  if (needed > free_list_.size()) {
    result.status = AllocationStatus::InsufficientCapacity;
    return result;
  }
  BlockTable& table = block_tables_.find(id)->second;
  const std::uint64_t new_count = std::uint64_t{table.logical_token_count} + n;
  // Tested before any block is popped, so an overflowing request leaves its table and the free
  // list as they were at this point.
  if (new_count > UINT32_MAX) return base::err(KvManagerError::invariant("logical_token_count overflow"));
  // Check the blocks about to be handed out before any of them is taken.
  std::unordered_set<BlockId> seen;
  // Looks at the last `needed` entries, exactly those the loop below pops. The capacity test above
  // keeps the start index from going below zero.
  for (std::size_t i = free_list_.size() - needed; i < free_list_.size(); ++i) {
    BlockId b = free_list_[i];
    if (block_refcounts_.count(b)) {
      return base::err(KvManagerError::invariant("allocated block already had refcount state"));
    }
    // A single block cannot repeat within the range, so the set is used only for two or more.
    if (needed > 1 && !seen.insert(b).second) {
      return base::err(KvManagerError::invariant("free list contains a duplicate block"));
    }
  }
  const bool had_full_block = table.full_block_count != 0;
  for (std::uint64_t i = 0; i < needed; ++i) {
    if (free_list_.empty()) return base::err(KvManagerError::invariant("free list underflow"));
    BlockId b = free_list_.back();
    free_list_.pop_back();
    // A fresh block starts with one reference, owned by this table.
    auto [slot, inserted] = block_refcounts_.insert({b, 1});
    if (!inserted) {
      slot->second = 1;
      return base::err(KvManagerError::invariant("allocated block already had refcount state"));
    }
    table.block_ids.push_back(b);
    result.new_block_ids.push_back(b);
    allocated_blocks_total_ = sat_add(allocated_blocks_total_, 1);
  }
  table.logical_token_count = static_cast<std::uint32_t>(new_count);
  // Derived again from the new total, for example 10 tokens with B = 4 give 2 full blocks and a
  // tail of 2. audit checks the same relation.
  table.full_block_count = table.logical_token_count / B;
  table.tail_token_count = static_cast<std::uint16_t>(table.logical_token_count % B);
  // Only the step to a first full block adds the request to the live prefix index. With B = 4,
  // growing from 3 to 5 tokens does so, while growing on from 5 to 9 does not.
  if (!had_full_block && new_count >= B) ZO_RETURN_IF_ERROR(insert_live_prefix_index(id));
  return result;
}

KvResult<FreeResult> KvManager::free(RequestId id) {
  const bool diag = kv_diag_enabled();
  if (diag) kv_diag_line("[KV_DIAG] free(request=" + std::to_string(id.value) + ") called");
  auto table_it = block_tables_.find(id);
  if (table_it == block_tables_.end()) return base::err(KvManagerError::unknown(id));
  // A copy, because the stored table is erased before its blocks are walked and released.
  const BlockTable table = table_it->second;
  auto prompt_it = prompt_tokens_.find(id);
  if (prompt_it == prompt_tokens_.end()) return base::err(KvManagerError::unknown(id));
  if (diag) {
    kv_diag_line("[KV_DIAG] free(request=" + std::to_string(id.value) +
                 "): table.full_block_count=" + std::to_string(table.full_block_count) +
                 " table.logical_token_count=" + std::to_string(table.logical_token_count) +
                 " prompt_tokens.len=" + std::to_string(prompt_it->second.size()));
  }
  const std::vector<std::uint32_t> prompt = prompt_it->second;
  // Must come before the references are dropped. A retained entry holds its own reference, so a
  // promoted block has at least 2 and survives the loop below; promoted later, it would already be
  // on the free list.
  ZO_RETURN_IF_ERROR(promote_prompt_prefix_to_cache(table, prompt));
  // Runs while the table and the prompt are still stored under this id.
  ZO_RETURN_IF_ERROR(remove_live_prefix_index(id));
  // Checks every block before anything is erased, so a missing refcount leaves the request
  // registered and the loop below can use its lookups unchecked.
  for (BlockId b : table.block_ids) {
    if (!block_refcounts_.count(b)) return base::err(KvManagerError::invariant("block refcount missing during free"));
  }
  block_tables_.erase(id);
  prompt_tokens_.erase(id);
  FreeResult result{id, {}};
  // Walking backwards puts the first block on top of the stack. Blocks 0, 1, 2 are pushed as 2, 1,
  // 0 if none is shared, and the next allocation gets 0 first.
  for (auto it = table.block_ids.rbegin(); it != table.block_ids.rend(); ++it) {
    auto count = block_refcounts_.find(*it);
    // One reference left means this table is the last holder. Blocks still shared or cached lose
    // just one reference and are neither reported as freed nor added to the released total.
    if (count->second == 1) {
      block_refcounts_.erase(count);
      free_list_.push_back(*it);
      result.freed_block_ids.push_back(*it);
    } else {
      drop_reference_not_last(*it);
    }
  }
  released_blocks_total_ = sat_add(released_blocks_total_, result.freed_block_ids.size());
  return result;
}

base::Result<void> KvManager::audit() const {
  const std::uint32_t total = config_.total_blocks;
  std::vector<std::uint8_t> on_free(total, 0);
  for (BlockId b : free_list_) {
    // The range test guards the array lookups that follow, which are indexed by block number.
    if (b >= total) return base::err("free list holds block " + std::to_string(b) + " outside the pool");
    if (on_free[b]++) return base::err("block " + std::to_string(b) + " is on the free list twice");
    if (block_refcounts_.count(b)) return base::err("free block " + std::to_string(b) + " has a refcount");
    if (cached_flags_[b]) return base::err("free block " + std::to_string(b) + " is flagged cached");
  }
  // Collects the reference count each block should have: one for each appearance in a table and
  // one for each retained entry.
  std::unordered_map<BlockId, std::uint64_t> expected;
  for (const auto& [id, table] : block_tables_) {
    for (BlockId b : table.block_ids) ++expected[b];
    if (table.logical_token_count / config_.block_size_tokens != table.full_block_count ||
        table.logical_token_count % config_.block_size_tokens != table.tail_token_count) {
      return base::err("table counts of " + debug_string(id) + " are inconsistent");
    }
    // Rounds up, so 9 tokens with blocks of 4 need 3 blocks. A table may hold neither spare nor
    // missing blocks.
    std::uint64_t needed_blocks =
        (std::uint64_t{table.logical_token_count} + config_.block_size_tokens - 1) / config_.block_size_tokens;
    if (table.block_ids.size() != needed_blocks) {
      return base::err("table of " + debug_string(id) + " holds " + std::to_string(table.block_ids.size()) +
                       " blocks for " + std::to_string(table.logical_token_count) + " tokens");
    }
  }
  std::uint32_t cached_count = 0;
  for (const auto& [key, entry] : cached_blocks_) {
    ++expected[entry.block_id];
    if (!cached_flags_[entry.block_id])
      return base::err("retained block " + std::to_string(entry.block_id) + " not flagged");
    // An entry that names a parent needs that parent retained too, so a cached chain has no gaps
    // on the way back to its first block.
    if (entry.parent_hash && !cached_blocks_.count(CachedBlockKey{key.cache_group_id, *entry.parent_hash})) {
      return base::err("retained entry has no retained parent");
    }
  }
  for (BlockId b = 0; b < total; ++b) {
    if (cached_flags_[b]) ++cached_count;
  }
  // The loop over entries proved that each entry's block is flagged. Equal counts add the reverse:
  // no flag without an entry, and no block backing two entries.
  if (cached_count != cached_blocks_.size()) return base::err("cached flags do not match retained entries");
  std::uint64_t reclaimable = 0;
  // Covers stored counts that are wrong or that nothing accounts for, where the expected count is
  // 0. The loop after it covers the opposite case, a held block without a count.
  for (const auto& [b, count] : block_refcounts_) {
    auto it = expected.find(b);
    std::uint64_t want = it == expected.end() ? 0 : it->second;
    if (count != want) {
      return base::err("block " + std::to_string(b) + " has refcount " + std::to_string(count) + ", expected " +
                       std::to_string(want));
    }
    if (cached_flags_[b] && count == 1) ++reclaimable;
  }
  for (const auto& [b, want] : expected) {
    if (!block_refcounts_.count(b)) return base::err("referenced block " + std::to_string(b) + " has no refcount");
  }
  // Free blocks were shown above to have no refcount, so the two groups do not overlap and must
  // add up to the whole pool.
  if (free_list_.size() + block_refcounts_.size() != total) return base::err("blocks leaked from the pool");
  if (reclaimable != reclaimable_cached_blocks_) {
    return base::err("reclaimable_cached_blocks is " + std::to_string(reclaimable_cached_blocks_) + ", expected " +
                     std::to_string(reclaimable));
  }
  // The edge and request totals are kept as running counters; summing the set sizes shows whether
  // they have drifted from the indexes.
  std::uint64_t edges = 0;
  for (const auto& [parent, children] : cached_child_index_) edges += children.size();
  if (edges != cached_child_edges_) return base::err("cached_child_edges does not match the child index");
  std::uint64_t refs = 0;
  for (const auto& [key, ids] : live_prefix_index_) refs += ids.size();
  if (refs != live_prefix_request_refs_) return base::err("live_prefix_request_refs does not match the index");
  return {};
}

}  // namespace zo::core
