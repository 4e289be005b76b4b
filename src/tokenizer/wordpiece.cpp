/*
 * Looks words up in a vocabulary, either by repeatedly taking the longest piece that matches or as
 * a whole, and falls back to the configured unknown token. If that token is itself absent, the
 * fallback is an error and nothing is appended to the ids.
 */
#include "tokenizer/wordpiece.h"

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

base::Status WordPiece::push_unk(std::vector<uint32_t>& ids) const {
  auto unk = vocab_.find(unk_token_);
  if (!unk) return base::err("unknown token \"" + unk_token_ + "\" is not in the vocabulary");
  ids.push_back(*unk);
  return {};
}

base::Status WordPiece::tokenize(std::string_view piece, std::vector<uint32_t>& ids) const {
  size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx).
  for (unsigned char c : piece) chars += (c & 0xC0) != 0x80;
  if (chars > max_chars_) return push_unk(ids);
  // Collected apart, so a word that fails halfway leaves none of its pieces in ids.
  std::vector<uint32_t> sub;
  std::string candidate;
  for (size_t start = 0; start < piece.size();) {
    size_t end = piece.size();
    std::optional<uint32_t> found;
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate += prefix_;
      candidate += piece.substr(start, end - start);
      if ((found = vocab_.find(candidate))) break;
      // Drop the last character.
      do {
        // Steps back over continuation bytes to a character's first byte, so no candidate ends
        // inside a character.
        --end;
      } while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80);
    }
    if (!found) return push_unk(ids);
    sub.push_back(*found);
    start = end;
  }
  ids.insert(ids.end(), sub.begin(), sub.end());
  return {};
}

base::Status WordLevel::tokenize(std::string_view piece, std::vector<uint32_t>& ids) const {
  if (auto id = vocab_.find(piece)) {
    ids.push_back(*id);
  } else if (auto unk = vocab_.find(unk_token_)) {
    ids.push_back(*unk);
  } else {
    return base::err("unknown token \"" + unk_token_ + "\" is not in the vocabulary");
  }
  return {};
}

}  // namespace zo::tokenizer
