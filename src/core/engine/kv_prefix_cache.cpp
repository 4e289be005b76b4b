// The prompt-prefix side of KvManager: promotion of freed prompt blocks into the retained
// index, least-recently-used leaves-first eviction, the live-prefix index, and prefix
// lookup, share and rollback.
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <unordered_set>

#include "base/check.h"
#include "core/engine/kv_manager.h"

namespace zo::core {

// The text and its newline go out in one fputs call, which reports failure with a negative result.
void kv_diag_line(const std::string& line) {
  // A diagnostic line that cannot be written is a fatal error of the operation.
  ZO_CHECK_MSG(std::fputs((line + "\n").c_str(), stderr) >= 0, "writing a [KV_DIAG] line failed");
}

namespace {

// Copies block i of the prompt; with B = 4 and i = 2 that is tokens 8 to 11. There is no bounds
// check, so the caller must make sure that (i + 1) * B does not exceed the prompt length.
std::vector<std::uint32_t> block_tokens(const std::vector<std::uint32_t>& prompt, std::uint32_t B, std::size_t i) {
  return std::vector<std::uint32_t>(prompt.begin() + static_cast<std::ptrdiff_t>(i * B),
                                    prompt.begin() + static_cast<std::ptrdiff_t>((i + 1) * B));
}

// Compares block i of two prompts in place. Both must contain that block in full, which
// lookup_prefix ensures by limiting its count to the shorter of the two.
bool block_equals(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::uint32_t B,
                  std::size_t i) {
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(i * B),
                    a.begin() + static_cast<std::ptrdiff_t>((i + 1) * B),
                    b.begin() + static_cast<std::ptrdiff_t>(i * B));
}

}  // namespace

// Only the first block is hashed, so prompts that begin with the same block get the same key
// however they continue. The live-prefix index groups requests by this key. A prompt shorter than
// one block has no key.
std::optional<CachedBlockKey> KvManager::first_block_key(const std::vector<std::uint32_t>& prompt) const {
  if (prompt.size() < config_.block_size_tokens) return std::nullopt;
  return CachedBlockKey{config_.cache_group_id, prompt_block_hashes(prompt, config_.block_size_tokens, 1)[0]};
}

// Walks the full prompt blocks from the front, refreshes those already retained and gives the
// cache its own reference to the others. The table's blocks must still have their refcounts at
// this point, so promotion has to come before the request gives up its references.
KvResult<void> KvManager::promote_prompt_prefix_to_cache(const BlockTable& table,
                                                         const std::vector<std::uint32_t>& prompt) {
  const std::uint32_t B = config_.block_size_tokens;
  const std::uint64_t prompt_full = std::uint64_t{B} * (prompt.size() / B);
  const std::uint64_t materialized_full = std::uint64_t{B} * table.full_block_count;
  // The smaller side limits promotion to blocks that are both filled and made up entirely of
  // prompt tokens. With B = 4, a 10-token prompt and 4 full blocks in the table, min(8, 16) = 8
  // gives two blocks; the third already mixes in tokens that are not from the prompt.
  const std::uint64_t cached_tokens = std::min(prompt_full, materialized_full);
  const bool diag = kv_diag_enabled();
  if (diag) {
    kv_diag_line("[KV_DIAG] promote_prompt_prefix_to_cache: prompt_full_tokens=" + std::to_string(prompt_full) +
                 " materialized_full_tokens=" + std::to_string(materialized_full) +
                 " cached_tokens=" + std::to_string(cached_tokens) + " block_size=" + std::to_string(B));
  }
  if (cached_tokens == 0) {
    if (diag) kv_diag_line("[KV_DIAG] promote: EARLY EXIT (cached_token_count == 0)");
    return {};
  }
  const std::size_t k = cached_tokens / B;
  if (k > prompt.size() / B) {
    return base::err(KvManagerError::invariant("requested block hashes exceed available full prompt blocks"));
  }
  const std::vector<std::uint64_t> hashes = prompt_block_hashes(prompt, B, k);
  std::uint64_t inserted = 0;
  std::uint64_t touched = 0;
  for (std::size_t i = 0; i < k && i < table.block_ids.size(); ++i) {
    // Every block gets its own tick, so within one pass a parent is older than its child. Age
    // alone would therefore evict parents first, which is why eviction sorts by children before
    // age.
    const std::uint64_t tick = cache_clock_++;
    const CachedBlockKey key{config_.cache_group_id, hashes[i]};
    auto found = cached_blocks_.find(key);
    if (found != cached_blocks_.end()) {
      // An equal key shows only that the hashes agree, so the tokens are compared as well. On a
      // match the existing entry keeps its block and the one in this table gets no cache
      // reference. On a mismatch the loop ends, since a lookup would stop at this block too and
      // never reach later ones.
      if (found->second.tokens.size() == B && std::equal(found->second.tokens.begin(), found->second.tokens.end(),
                                                         prompt.begin() + static_cast<std::ptrdiff_t>(i * B))) {
        found->second.last_used = tick;
        ++touched;
        continue;
      }
      break;  // a hash collision: nothing after this block can be promoted safely
    }
    const BlockId block = table.block_ids[i];
    if (!block_refcounts_.count(block)) {
      return base::err(KvManagerError::invariant("cache promotion block missing refcount"));
    }
    // This reference belongs to the cache and keeps the block out of the pool after the request
    // lets go of it.
    add_reference(block);
    cached_flags_[block] = 1;
    // A retained block is reclaimable only when the cache holds its sole reference. While a
    // request holds it too, the count is 2 or more and the block is not counted here.
    if (block_refcounts_[block] == 1 && reclaimable_cached_blocks_ < UINT32_MAX) ++reclaimable_cached_blocks_;
    CachedBlockEntry entry;
    entry.block_id = block;
    // The first block keeps an empty parent. For later blocks this hash lets evict_one find the
    // parent's child set and remove the edge.
    if (i > 0) entry.parent_hash = hashes[i - 1];
    entry.tokens = block_tokens(prompt, B, i);
    entry.last_used = tick;
    cached_blocks_.emplace(key, std::move(entry));
    if (i > 0) {
      // The edge is counted only if the insertion was new, which keeps cached_child_edges_ equal
      // to the number of entries in the child sets.
      if (cached_child_index_[CachedBlockKey{config_.cache_group_id, hashes[i - 1]}].insert(key).second) {
        ++cached_child_edges_;
      }
    }
    ++inserted;
  }
  if (diag) {
    kv_diag_line("[KV_DIAG] promote: COMPLETE newly_inserted=" + std::to_string(inserted) + " touched_existing=" +
                 std::to_string(touched) + " total_cached_blocks_now=" + std::to_string(cached_blocks_.size()));
  }
  return {};
}

// A count of 1 means that only the cache still holds the block. The scan stops at the first such
// entry and changes nothing.
bool KvManager::has_eviction_candidate() const {
  for (const auto& [key, entry] : cached_blocks_) {
    auto it = block_refcounts_.find(entry.block_id);
    if (it != block_refcounts_.end() && it->second == 1) return true;
  }
  return false;
}

// Collects the retained blocks held by the cache alone, sorts them and evicts until the free list
// has blocks_needed entries. It also returns success when the candidates run out first, so success
// alone does not mean that enough blocks are free.
KvResult<void> KvManager::evict_cached_prefixes_until(std::uint32_t blocks_needed) {
  // (has_children, last_used, key): leaves before inner blocks, least recently used first.
  std::vector<std::tuple<int, std::uint64_t, CachedBlockKey>> candidates;
  for (const auto& [key, entry] : cached_blocks_) {
    auto it = block_refcounts_.find(entry.block_id);
    // A block that a request also holds would not reach the free list if it were evicted, so it is
    // no starting point.
    if (it == block_refcounts_.end() || it->second != 1) continue;
    auto children = cached_child_index_.find(key);
    int has_children = children != cached_child_index_.end() && !children->second.empty() ? 1 : 0;
    candidates.emplace_back(has_children, entry.last_used, key);
  }
  // Tuples compare from left to right: (0, 5) comes before (0, 9), and both come before (1, 2),
  // although the last is the oldest.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    // Checked between candidates, not inside a subtree, so evicting an inner block can free more
    // than was asked for.
    if (free_list_.size() >= blocks_needed) break;
    const CachedBlockKey& root = std::get<2>(candidate);
    if (!cached_blocks_.count(root)) continue;  // went with an earlier subtree
    std::vector<CachedBlockKey> subtree;
    std::vector<CachedBlockKey> stack{root};
    // Gathers the block and all its descendants. A lookup walks from the first block and stops at
    // the first gap, so a child left without its parent could not be matched but would still
    // occupy a block.
    while (!stack.empty()) {
      CachedBlockKey key = stack.back();
      stack.pop_back();
      subtree.push_back(key);
      auto children = cached_child_index_.find(key);
      if (children == cached_child_index_.end()) continue;
      for (const CachedBlockKey& child : children->second) stack.push_back(child);
    }
    if (!cached_blocks_.count(subtree.front())) {
      return base::err(KvManagerError::invariant("cache eviction target missing from prefix cache"));
    }
    // The parent comes first in this order. Its child set outlives it in cached_child_index_, and
    // each child then removes its own edge, the last one taking the empty set with it.
    for (const CachedBlockKey& key : subtree) ZO_RETURN_IF_ERROR(evict_one(key));
  }
  return {};
}

// Removes one entry together with its edge to the parent and the cache's reference; a key that is
// already gone counts as success. The key is read again after the map entry is erased, so it must
// not refer to the key stored in that entry.
KvResult<void> KvManager::evict_one(const CachedBlockKey& key) {
  auto found = cached_blocks_.find(key);
  if (found == cached_blocks_.end()) return {};
  const CachedBlockEntry entry = std::move(found->second);
  cached_blocks_.erase(found);
  const BlockId block = entry.block_id;
  auto count = block_refcounts_.find(block);
  cached_flags_[block] = 0;
  // Has to run before the refcount is changed below, because a count of 1 is what marks the block
  // as having been reclaimable.
  if (count != block_refcounts_.end() && count->second == 1 && reclaimable_cached_blocks_ > 0) {
    --reclaimable_cached_blocks_;
  }
  if (entry.parent_hash) {
    auto parent = cached_child_index_.find(CachedBlockKey{key.cache_group_id, *entry.parent_hash});
    if (parent != cached_child_index_.end() && parent->second.erase(key)) {
      if (cached_child_edges_ > 0) --cached_child_edges_;
      // Dropping the empty set removes the last trace of the parent having children, so the index
      // does not fill up with empty sets.
      if (parent->second.empty()) cached_child_index_.erase(parent);
    }
  }
  if (count == block_refcounts_.end()) {
    return base::err(KvManagerError::invariant("block refcount missing during cache eviction"));
  }
  // With the cache as sole owner the block returns to the free list. If a request still shares it,
  // a count of 2 drops to 1 and the block stays in use, so an eviction does not necessarily free a
  // block.
  if (count->second == 1) {
    block_refcounts_.erase(count);
    free_list_.push_back(block);
    released_blocks_total_ = released_blocks_total_ == UINT64_MAX ? UINT64_MAX : released_blocks_total_ + 1;
  } else {
    --count->second;
  }
  // These counters stop at their maximum and do not wrap round to 0. Entries whose block stayed in
  // use are counted as well.
  if (evictions_since_report_ < UINT32_MAX) ++evictions_since_report_;
  if (cache_evictions_total_ < UINT64_MAX) ++cache_evictions_total_;
  return {};
}

// Finds the longest prefix of the prompt held by another live request or by the retained cache. It
// takes no references and does not refresh last_used, so the result is only a snapshot, and
// share_prefix checks it again before using it.
KvResult<PrefixLookupResult> KvManager::lookup_prefix(RequestId id, const std::vector<std::uint32_t>& prompt) {
  const std::uint32_t B = config_.block_size_tokens;
  auto table_it = block_tables_.find(id);
  if (table_it == block_tables_.end()) return base::err(KvManagerError::unknown(id));
  const bool diag = kv_diag_enabled();
  if (diag) {
    kv_diag_line("[KV_DIAG] lookup_prefix(request=" + std::to_string(id.value) +
                 "): prompt_tokens.len=" + std::to_string(prompt.size()) +
                 " target.logical_token_count=" + std::to_string(table_it->second.logical_token_count) +
                 " cached_blocks_total=" + std::to_string(cached_blocks_.size()));
  }
  PrefixLookupResult live;
  live.cache_group_id = config_.cache_group_id;
  // Sharing replaces the whole table, so a request that already holds tokens cannot use a match.
  // This is reported as a miss and not as an error.
  if (table_it->second.logical_token_count != 0) {
    if (diag) kv_diag_line("[KV_DIAG] lookup_prefix: EARLY MISS (target already has logical tokens)");
    return live;
  }
  if (!prompt_tokens_.count(id)) return base::err(KvManagerError::unknown(id));
  const std::size_t prompt_blocks = prompt.size() / B;

  if (prompt_blocks > 0 && !live_prefix_index_.empty()) {
    std::optional<CachedBlockKey> first = first_block_key(prompt);
    if (!first) return base::err(KvManagerError::invariant("first block key requires one full prompt block"));
    // Only requests whose first block has the same key are compared, not every live request.
    auto members = live_prefix_index_.find(*first);
    std::size_t best_blocks = 0;
    const BlockTable* best_table = nullptr;
    if (members != live_prefix_index_.end()) {
      for (RequestId candidate : members->second) {  // ascending id: ties keep the smaller
        if (candidate == id) continue;
        auto cand_prompt = prompt_tokens_.find(candidate);
        auto cand_table = block_tables_.find(candidate);
        if (cand_prompt == prompt_tokens_.end() || cand_table == block_tables_.end() ||
            cand_table->second.full_block_count == 0) {
          continue;
        }
        // A candidate can offer only blocks that are filled, that consist of its own prompt and
        // that the new prompt also has in full. With 1 filled block, a 3-block prompt and 4 blocks
        // wanted, one block is compared.
        std::size_t comparable =
            std::min<std::size_t>({cand_table->second.full_block_count, cand_prompt->second.size() / B, prompt_blocks});
        std::size_t matched = 0;
        while (matched < comparable && block_equals(cand_prompt->second, prompt, B, matched)) ++matched;
        // Candidates matching 2, 3 and 3 blocks raise the best to 2 and then to 3; the last one
        // only equals it and is passed over.
        if (matched > best_blocks) {
          best_blocks = matched;
          // The pointer refers into block_tables_ and stays valid because nothing in this function
          // changes that map.
          best_table = &cand_table->second;
        }
      }
    }
    if (best_table != nullptr) {
      live.block_ids.assign(best_table->block_ids.begin(),
                            best_table->block_ids.begin() + static_cast<std::ptrdiff_t>(best_blocks));
      live.matched_tokens = static_cast<std::uint32_t>(best_blocks * B);
      live.hit = true;
    }
  }

  PrefixLookupResult retained;
  retained.cache_group_id = config_.cache_group_id;
  if (prompt_blocks > 0 && !cached_blocks_.empty()) {
    const std::vector<std::uint64_t> hashes = prompt_block_hashes(prompt, B, prompt_blocks);
    // The match has to be unbroken from the first block, so the walk ends at the first key that is
    // absent or whose tokens differ. Retained blocks further along do not count.
    for (std::size_t i = 0; i < prompt_blocks; ++i) {
      const CachedBlockKey key{config_.cache_group_id, hashes[i]};
      auto found = cached_blocks_.find(key);
      if (found == cached_blocks_.end() || found->second.tokens.size() != B ||
          !std::equal(found->second.tokens.begin(), found->second.tokens.end(),
                      prompt.begin() + static_cast<std::ptrdiff_t>(i * B))) {
        break;
      }
      retained.block_ids.push_back(found->second.block_id);
      retained.cached_keys.push_back(key);
    }
    retained.matched_tokens = static_cast<std::uint32_t>(retained.block_ids.size() * B);
    retained.hit = retained.retained_cache_hit = !retained.block_ids.empty();
  }
  if (diag) {
    kv_diag_line("[KV_DIAG] lookup_prefix result: live_matched_tokens=" + std::to_string(live.matched_tokens) +
                 " cached_matched_tokens=" + std::to_string(retained.matched_tokens));
  }
  // The comparison is strict: retained 16 beats live 12, but retained 12 loses to live 12. If
  // neither side matched, both are 0 and the live result is returned with hit still false.
  if (retained.matched_tokens > live.matched_tokens) return retained;
  return live;
}

// Only reads, so a refusal leaves everything untouched. share_prefix depends on these checks
// because it changes refcounts and tables without testing again.
KvResult<void> KvManager::validate_prefix_share(RequestId id, const PrefixLookupResult& lookup) const {
  if (!lookup.hit) return base::err(KvManagerError::invariant("prefix share requires a hit lookup"));
  if (lookup.cache_group_id != config_.cache_group_id) {
    return base::err(KvManagerError::invariant("shared prefix belongs to a different cache group"));
  }
  // The product is formed in 64 bits so that it cannot wrap in 32. Two blocks of 4 require exactly
  // 8 matched tokens, and 7 is refused.
  if (std::uint64_t{config_.block_size_tokens} * lookup.block_ids.size() != lookup.matched_tokens) {
    return base::err(KvManagerError::invariant("shared prefix must align to full blocks"));
  }
  auto table = block_tables_.find(id);
  if (table == block_tables_.end()) return base::err(KvManagerError::unknown(id));
  const BlockTable& t = table->second;
  if (!t.block_ids.empty() || t.logical_token_count != 0 || t.full_block_count != 0) {
    return base::err(KvManagerError::invariant("prefix sharing requires an empty target block table"));
  }
  std::unordered_set<BlockId> seen;
  for (BlockId b : lookup.block_ids) {
    // A repeated block would be referenced twice and would stand for two different positions in
    // the prompt.
    if (!seen.insert(b).second) return base::err(KvManagerError::invariant("shared prefix contains a duplicate block"));
    if (!block_refcounts_.count(b)) return base::err(KvManagerError::invariant("shared prefix block missing refcount"));
  }
  // A match on a live request carries no cache keys, so this loop matters only for retained
  // matches, whose entries may have been evicted since the lookup.
  for (const CachedBlockKey& key : lookup.cached_keys) {
    if (!cached_blocks_.count(key)) {
      return base::err(KvManagerError::invariant("prefix lookup cache key missing during share"));
    }
  }
  return {};
}

KvResult<void> KvManager::share_prefix(RequestId id, const PrefixLookupResult& lookup) {
  ZO_RETURN_IF_ERROR(validate_prefix_share(id, lookup));
  // The new references come on top of those held by the donor request or the cache, so either of
  // them can let go later without the blocks returning to the pool.
  for (BlockId b : lookup.block_ids) add_reference(b);
  // The subscript would create an empty entry for an absent key; the validation above rules that
  // out. The new tick moves the shared prefix to the recent end of the eviction order.
  for (const CachedBlockKey& key : lookup.cached_keys) cached_blocks_[key].last_used = cache_clock_++;
  BlockTable& table = block_tables_[id];
  table.block_ids = lookup.block_ids;
  table.logical_token_count = lookup.matched_tokens;
  table.full_block_count = static_cast<std::uint32_t>(lookup.block_ids.size());
  table.tail_token_count = 0;
  // Has to come after the table is filled in, because a table with full_block_count 0 is not
  // indexed.
  return insert_live_prefix_index(id);
}

// Undoes share_prefix while the table is still exactly what the share produced. The checks come
// first, so a refusal changes nothing. The last_used ticks set by the share are not put back.
KvResult<void> KvManager::rollback_prefix_share(RequestId id, const PrefixLookupResult& lookup) {
  auto found = block_tables_.find(id);
  if (found == block_tables_.end()) return base::err(KvManagerError::unknown(id));
  const BlockTable& table = found->second;
  if (table.block_ids != lookup.block_ids || table.logical_token_count != lookup.matched_tokens ||
      table.tail_token_count != 0) {
    return base::err(KvManagerError::invariant("prefix share rollback target no longer matches lookup"));
  }
  for (BlockId b : table.block_ids) {
    auto count = block_refcounts_.find(b);
    if (count == block_refcounts_.end())
      return base::err(KvManagerError::invariant("shared prefix block missing refcount"));
    // Another owner, either a request or the cache, must remain for each block. A count of 2 may
    // drop to 1, but a count of 1 is refused.
    if (count->second == 1) {
      return base::err(KvManagerError::invariant("shared prefix rollback would release sole block owner"));
    }
  }
  // Must run before the table is reset. The removal returns early when full_block_count is 0, and
  // the request would then stay listed as a source for prefixes it no longer holds.
  ZO_RETURN_IF_ERROR(remove_live_prefix_index(id));
  BlockTable& t = block_tables_[id];
  for (auto it = t.block_ids.rbegin(); it != t.block_ids.rend(); ++it) drop_reference_not_last(*it);
  // The table stays registered and keeps its cache group, so the request can share or allocate
  // again.
  t = BlockTable::empty(t.cache_group_id);
  return {};
}

// Lists the request under the key of its own registered prompt. Without a filled block, or with a
// prompt shorter than one block, there is nothing to offer, and the call succeeds without listing
// it.
KvResult<void> KvManager::insert_live_prefix_index(RequestId id) {
  auto table = block_tables_.find(id);
  auto prompt = prompt_tokens_.find(id);
  if (table == block_tables_.end() || prompt == prompt_tokens_.end()) return base::err(KvManagerError::unknown(id));
  if (table->second.full_block_count == 0 || prompt->second.size() < config_.block_size_tokens) return {};
  std::optional<CachedBlockKey> key = first_block_key(prompt->second);
  if (!key) return base::err(KvManagerError::invariant("first block key requires one full prompt block"));
  // The members form a set, so a repeated call for the same request leaves the count unchanged.
  if (live_prefix_index_[*key].insert(id).second) ++live_prefix_request_refs_;
  return {};
}

// Works out the key again from the prompt, so both the prompt and the table with its
// full_block_count must still be in place. A request that is not listed is no error.
KvResult<void> KvManager::remove_live_prefix_index(RequestId id) {
  auto table = block_tables_.find(id);
  auto prompt = prompt_tokens_.find(id);
  if (table == block_tables_.end() || prompt == prompt_tokens_.end()) return base::err(KvManagerError::unknown(id));
  if (table->second.full_block_count == 0 || prompt->second.size() < config_.block_size_tokens) return {};
  std::optional<CachedBlockKey> key = first_block_key(prompt->second);
  if (!key) return base::err(KvManagerError::invariant("first block key requires one full prompt block"));
  auto members = live_prefix_index_.find(*key);
  if (members == live_prefix_index_.end()) return {};
  if (members->second.erase(id) && live_prefix_request_refs_ > 0) --live_prefix_request_refs_;
  // Removing the last member removes the key as well, so lookup_prefix can skip the live search
  // when the index is empty.
  if (members->second.empty()) live_prefix_index_.erase(members);
  return {};
}

}  // namespace zo::core
