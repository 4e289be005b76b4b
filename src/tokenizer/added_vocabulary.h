// Added tokens: texts that the tokenizer recognises before anything else runs, so that they
// reach the model as whole tokens (special tokens such as "<|im_start|>", and user additions).
//
// Matching is leftmost-longest over a byte trie. Options per token: `single_word` (only when not
// inside a word), `lstrip`/`rstrip` (swallow white space on that side), `normalized` (matched
// in normalised text rather than in the raw input). Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/model.h"

namespace zo::tokenizer {

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// One part of a text split at added tokens: either a token id or a run of ordinary text.
struct Segment {
  size_t begin, end;           // byte range in the split text
  std::optional<uint32_t> id;  // set for an added token
};

// Finds the added tokens of one kind (raw or normalised) in text.
class AddedTokenMatcher {
 public:
  // `patterns[i]` is the text to look for, standing for `tokens[i]`.
  void build(const std::vector<std::string>& patterns, const std::vector<const AddedToken*>& tokens);
  bool empty() const { return tokens_.empty(); }
  // Splits `text` into segments; without matches, one text segment (none for empty text).
  std::vector<Segment> split(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> children;  // sorted by byte
    int token = -1;
  };
  int child(int node, unsigned char byte) const;
  std::vector<Node> trie_{1};
  std::vector<const AddedToken*> tokens_;
  bool first_byte_[256] = {};
};

}  // namespace zo::tokenizer
