/*
 * Turns a piece of text into vocabulary ids by merging neighbouring symbols. Construction resolves
 * the merge rules to ids and stores them in a hash table that encoding only reads. Encoding asks
 * the sharded word cache first; on a miss it splits the piece into symbols, links them as a list
 * inside a vector and merges them through a priority queue. The cache is the only state that
 * changes after construction, guarded by one lock per shard.
 */
#include "tokenizer/bpe.h"

#include <queue>

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

// Spreads both ids over the low bits, the ones mask_ keeps. Unmixed, those bits would come from
// the right id alone, and pairs sharing a right id would start probing at the same slot.
uint64_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

base::Result<std::shared_ptr<const Bpe>> Bpe::create(Vocab vocab,
                                                     const std::vector<std::pair<std::string, std::string>>& merges,
                                                     BpeOptions options) {
  std::shared_ptr<Bpe> bpe(new Bpe());
  bpe->vocab_ = std::move(vocab);
  bpe->options_ = std::move(options);
  // A missing unknown token is no error here; merge_word reports it once a character needs it.
  if (bpe->options_.unk_token) bpe->unk_id_ = bpe->vocab_.find(*bpe->options_.unk_token);
  // The size is a power of two, so a mask can wrap the index, and at least twice the merge count:
  // 10 merges give 32 slots. At most half the slots fill, so a probe for an absent pair reaches a
  // free one and stops.
  size_t cap = 16;
  while (cap < merges.size() * 2) cap <<= 1;
  bpe->merges_.assign(cap, MergeEntry{kEmpty, 0, 0});
  bpe->mask_ = cap - 1;
  const std::string& prefix = bpe->options_.continuing_subword_prefix;
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    auto a_id = bpe->vocab_.find(a);
    if (!a_id) return base::err("merge token \"" + a + "\" is not in the vocabulary");
    auto b_id = bpe->vocab_.find(b);
    if (!b_id) return base::err("merge token \"" + b + "\" is not in the vocabulary");
    std::string_view tail = b;
    // Only the right part loses its prefix: with prefix "##", "##a" and "##b" merge to "##ab".
    if (!prefix.empty() && tail.substr(0, prefix.size()) == prefix) tail.remove_prefix(prefix.size());
    std::string merged = a + std::string(tail);
    auto new_id = bpe->vocab_.find(merged);
    if (!new_id) return base::err("merged token \"" + merged + "\" is not in the vocabulary");
    bpe->insert_merge(*a_id, *b_id, static_cast<uint32_t>(rank), *new_id);
  }
  return std::shared_ptr<const Bpe>(std::move(bpe));
}

void Bpe::insert_merge(uint32_t left, uint32_t right, uint32_t rank, uint32_t new_id) {
  uint64_t key = (static_cast<uint64_t>(left) << 32) | right;
  for (uint64_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
    auto& e = merges_[i];
    if (e.key == kEmpty || e.key == key) {  // a repeated pair keeps its last rank
      e = MergeEntry{key, rank, new_id};
      return;
    }
  }
}

const Bpe::MergeEntry* Bpe::find_merge(uint32_t left, uint32_t right) const {
  uint64_t key = (static_cast<uint64_t>(left) << 32) | right;
  for (uint64_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
    const auto& e = merges_[i];
    if (e.key == key) return &e;
    if (e.key == kEmpty) return nullptr;
  }
}

base::Status Bpe::tokenize(std::string_view piece, std::vector<uint32_t>& ids) const {
  if (piece.empty()) return {};
  if (options_.ignore_merges) {
    if (auto id = vocab_.find(piece)) {
      ids.push_back(*id);
      return {};
    }
  }
  auto& shard = cache_[std::hash<std::string_view>{}(piece) % kShards];
  if (piece.size() < kMaxCachedLength) {
    base::MutexLock lock(shard.mu);
    auto it = shard.words.find(piece);
    if (it != shard.words.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return {};
    }
  }
  std::vector<uint32_t> word;
  // Runs without the lock, so two threads may work out the same piece; both get the same ids and
  // emplace keeps the first. An error returns before ids or the cache is touched.
  ZO_RETURN_IF_ERROR(merge_word(piece, word));
  ids.insert(ids.end(), word.begin(), word.end());
  if (piece.size() < kMaxCachedLength) {
    base::MutexLock lock(shard.mu);
    // At 10000 / 16 = 625 words the shard is emptied whole.
    if (shard.words.size() >= kShardCapacity) shard.words.clear();
    shard.words.emplace(std::string(piece), std::move(word));
  }
  return {};
}

base::Status Bpe::merge_word(std::string_view word, std::vector<uint32_t>& ids) const {
  struct Symbol {
    uint32_t id;
    int prev, next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  auto add = [&](uint32_t id) {
    int n = static_cast<int>(symbols.size());
    symbols.push_back(Symbol{id, n - 1, n + 1, true});
  };

  // Initial symbols: one per character (with prefix/suffix), byte tokens or the unknown token.
  // The unknown token waiting to be added (runs of unknown characters fuse with fuse_unk).
  bool has_pending_unk = false;
  uint32_t pending_unk = 0;
  std::string scratch;
  size_t len = 0;
  for (size_t i = 0; i < word.size(); i += len) {
    len = utf8_len(static_cast<unsigned char>(word[i]));
    if (i + len > word.size()) len = word.size() - i;
    bool first = i == 0, last = i + len == word.size();
    std::string_view s = word.substr(i, len);
    // With prefix "##" and suffix "</w>", "ab" is looked up as "a" and "##b</w>"; a one-character
    // word gets the suffix only.
    if ((!first && !options_.continuing_subword_prefix.empty()) || (last && !options_.end_of_word_suffix.empty())) {
      scratch.clear();
      if (!first) scratch += options_.continuing_subword_prefix;
      scratch += s;
      if (last) scratch += options_.end_of_word_suffix;
      s = scratch;
    }
    if (auto id = vocab_.find(s)) {
      if (has_pending_unk) {
        add(pending_unk);
        has_pending_unk = false;
      }
      add(*id);
      continue;
    }
    if (options_.byte_fallback) {
      std::vector<uint32_t> bytes;
      for (unsigned char b : s) {
        auto id = vocab_.find(byte_token(b));
        if (!id) break;
        bytes.push_back(*id);
      }
      // All or nothing: one byte without a token rejects the fallback for the whole of s, prefix
      // and suffix included.
      if (bytes.size() == s.size()) {
        for (uint32_t id : bytes) add(id);
        continue;
      }
    }
    if (options_.unk_token) {
      if (!unk_id_) {
        return base::err("unknown token \"" + *options_.unk_token + "\" is not in the vocabulary");
      }
      // Three unknown characters in a row give three ids, or one with fuse_unk.
      if (has_pending_unk && !options_.fuse_unk) add(pending_unk);
      has_pending_unk = true;
      pending_unk = *unk_id_;
    }
  }
  if (has_pending_unk) add(pending_unk);
  if (!symbols.empty()) symbols.back().next = -1;

  // Merge lowest rank first, leftmost on ties. Queue entries are re-checked when popped, since
  // their symbols may have been merged away meanwhile.
  struct Candidate {
    uint32_t rank;
    int pos;
    uint32_t new_id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  for (size_t k = 0; k + 1 < symbols.size(); ++k) {
    if (auto* m = find_merge(symbols[k].id, symbols[k + 1].id)) {
      queue.push(Candidate{m->rank, static_cast<int>(k), m->new_id});
    }
  }
  while (!queue.empty()) {
    Candidate top = queue.top();
    queue.pop();
    Symbol& cur = symbols[top.pos];
    if (!cur.alive || cur.next < 0) continue;
    Symbol& right = symbols[cur.next];
    // The pair at this position may have changed since the entry was queued. If (b, c) ranks
    // before (a, b), "abc" merges b and c first; the entry for (a, b) then finds a beside the
    // merged symbol, gets another result or none, and is dropped.
    auto* m = find_merge(cur.id, right.id);
    if (!m || m->new_id != top.new_id) continue;
    // The left symbol takes the merged id and the right one stays in the vector, dead, so queued
    // positions remain valid and the slots stay in text order.
    cur.id = top.new_id;
    right.alive = false;
    cur.next = right.next;
    if (cur.next >= 0) symbols[cur.next].prev = top.pos;
    if (cur.prev >= 0) {
      if (auto* p = find_merge(symbols[cur.prev].id, cur.id)) {
        queue.push(Candidate{p->rank, cur.prev, p->new_id});
      }
    }
    if (cur.next >= 0) {
      if (auto* n = find_merge(cur.id, symbols[cur.next].id)) {
        queue.push(Candidate{n->rank, top.pos, n->new_id});
      }
    }
  }
  for (const auto& s : symbols) {
    if (s.alive) ids.push_back(s.id);
  }
  return {};
}

}  // namespace zo::tokenizer
