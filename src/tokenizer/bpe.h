// Byte-pair encoding: a word starts as its characters and adjacent pairs are merged, lowest
// merge rank first (leftmost on ties), until no listed pair remains.
//
// Merges live in a flat hash table keyed by the pair of ids, each merge is one heap operation,
// and encoded words are cached (bounded), so long inputs cost time linear in their length.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "tokenizer/model.h"

namespace zo::tokenizer {

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::string continuing_subword_prefix;  // empty: none
  std::string end_of_word_suffix;         // empty: none
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;  // a piece that is itself in the vocabulary is not split
};

class Bpe final : public Model {
 public:
  // Fails when a merge names a token (or a merged token) missing from the vocabulary.
  static base::Result<std::shared_ptr<const Bpe>> create(Vocab vocab,
                                                         const std::vector<std::pair<std::string, std::string>>& merges,
                                                         BpeOptions options);

  base::Status tokenize(std::string_view piece, std::vector<uint32_t>& ids) const override;
  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  const std::string* id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct MergeEntry {
    uint64_t key;  // (left id << 32) | right id; kEmpty for free slots
    uint32_t rank;
    uint32_t new_id;
  };
  static constexpr uint64_t kEmpty = ~0ull;

  Bpe() = default;
  void insert_merge(uint32_t left, uint32_t right, uint32_t rank, uint32_t new_id);
  const MergeEntry* find_merge(uint32_t left, uint32_t right) const;
  base::Status merge_word(std::string_view word, std::vector<uint32_t>& ids) const;

  Vocab vocab_;
  BpeOptions options_;
  std::optional<uint32_t> unk_id_;
  std::vector<MergeEntry> merges_;  // open addressing, power-of-two size
  uint64_t mask_ = 0;

  // Word cache, split in shards to keep lock contention low.
  static constexpr size_t kShards = 16;
  static constexpr size_t kShardCapacity = 10000 / kShards;
  static constexpr size_t kMaxCachedLength = 256;
  struct Shard {
    base::Mutex mu;
    std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> words ZO_GUARDED_BY(mu);
  };
  mutable std::array<Shard, kShards> cache_;
};

}  // namespace zo::tokenizer
