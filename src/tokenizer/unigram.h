// Unigram language model (SentencePiece): the encoding is the segmentation with the highest
// total piece score, found by Viterbi over a byte trie of the pieces. Characters no piece covers
// become the unknown token (consecutive ones fused), or their byte tokens with byte fallback.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/model.h"

namespace zo::tokenizer {

class Unigram final : public Model {
 public:
  // `pieces` are (text, score) with id = index. Fails when `unk_id` is outside the vocabulary.
  static base::Result<std::shared_ptr<const Unigram>> create(std::vector<std::pair<std::string, double>> pieces,
                                                             std::optional<uint32_t> unk_id, bool byte_fallback);

  base::Status tokenize(std::string_view piece, std::vector<uint32_t>& ids) const override;
  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  const std::string* id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> children;  // sorted by byte
    int id = -1;
  };
  Unigram() = default;
  int child(int node, unsigned char byte) const;

  Vocab vocab_;
  std::vector<double> scores_;
  std::vector<Node> trie_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
};

}  // namespace zo::tokenizer
