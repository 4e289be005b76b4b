// WordPiece (BERT): greedy longest-match-first, continuation pieces carrying a prefix ("##");
// a word that cannot be covered, or is too long, is the unknown token. WordLevel: one token per
// piece, looked up whole.
#pragma once

#include <string>

#include "tokenizer/model.h"

namespace zo::tokenizer {

class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk_token, std::string continuing_subword_prefix, size_t max_input_chars_per_word)
      : vocab_(std::move(vocab)),
        unk_token_(std::move(unk_token)),
        prefix_(std::move(continuing_subword_prefix)),
        max_chars_(max_input_chars_per_word) {}

  base::Status tokenize(std::string_view piece, std::vector<uint32_t>& ids) const override;
  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  const std::string* id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  base::Status push_unk(std::vector<uint32_t>& ids) const;
  Vocab vocab_;
  std::string unk_token_, prefix_;
  size_t max_chars_;
};

class WordLevel final : public Model {
 public:
  WordLevel(Vocab vocab, std::string unk_token) : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)) {}

  base::Status tokenize(std::string_view piece, std::vector<uint32_t>& ids) const override;
  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  const std::string* id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::string unk_token_;
};

}  // namespace zo::tokenizer
