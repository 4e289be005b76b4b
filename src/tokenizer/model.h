// Models: turn one pre-tokenized piece into token ids, and look tokens up both ways.
//
// Models are immutable after construction (BPE's word cache is internally locked) and are shared
// between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace zo::tokenizer {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A vocabulary: token text <-> id. Ids need not be contiguous.
class Vocab {
 public:
  // Adds a token. When a text or an id is given twice, the last pairing wins.
  void add(std::string token, uint32_t id);
  std::optional<uint32_t> find(std::string_view token) const {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* token(uint32_t id) const { return id < tokens_.size() && has_[id] ? &tokens_[id] : nullptr; }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids_;
  std::vector<std::string> tokens_;
  std::vector<bool> has_;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `piece` (non-empty) to `ids`. Fails when a character cannot be encoded
  // and the model has no unknown token.
  virtual base::Status tokenize(std::string_view piece, std::vector<uint32_t>& ids) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(uint32_t id) const = 0;
  virtual size_t vocab_size() const = 0;
};
using ModelPtr = std::shared_ptr<const Model>;

// "<0x0A>": the name of a byte-fallback token.
std::string byte_token(unsigned char byte);

}  // namespace zo::tokenizer
