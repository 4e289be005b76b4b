/*
 * Cuts text into added tokens and the plain stretches between them. build stores the patterns in a
 * byte trie with a table of first bytes; split scans left to right, follows the trie through
 * child, takes the longest match and applies the token's flags. The segments are in order and
 * cover the text without gaps or overlap. Tokens are kept by pointer and must outlive the matcher,
 * and trie_ must already hold its root at index 0.
 */
#include "tokenizer/added_vocabulary.h"

#include <algorithm>

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

bool is_word_char(char32_t c) { return is_alphanumeric(c) || c == '_'; }

// The last character of text[0, end), if any.
std::optional<char32_t> char_before(std::string_view text, size_t end) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte; end must lie on a
  // character boundary.
  if (end == 0) return std::nullopt;
  size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  size_t len = 0;
  return decode_utf8(text, k, &len);
}

}  // namespace

// The two lists run in parallel: tokens[i] belongs to patterns[i].
void AddedTokenMatcher::build(const std::vector<std::string>& patterns, const std::vector<const AddedToken*>& tokens) {
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    if (p.empty()) continue;
    int node = 0;
    for (unsigned char b : p) {
      int next = child(node, b);
      if (next < 0) {
        next = static_cast<int>(trie_.size());
        auto& ch = trie_[node].children;
        ch.insert(std::lower_bound(ch.begin(), ch.end(), std::make_pair(b, 0)), std::make_pair(b, next));
        // Must come after the insert: growing trie_ may move its nodes and leave ch dangling.
        trie_.emplace_back();
      }
      node = next;
    }
    if (trie_[node].token < 0) {  // the first token with a given text wins
      trie_[node].token = static_cast<int>(tokens_.size());
      tokens_.push_back(tokens[i]);
    }
    first_byte_[static_cast<unsigned char>(p[0])] = true;
  }
}

int AddedTokenMatcher::child(int node, unsigned char byte) const {
  const auto& ch = trie_[node].children;
  // Child indices are above 0, so the pair (byte, 0) sorts just before that byte's entry.
  auto it = std::lower_bound(ch.begin(), ch.end(), std::make_pair(byte, 0));
  return it != ch.end() && it->first == byte ? it->second : -1;
}

std::vector<Segment> AddedTokenMatcher::split(std::string_view text) const {
  std::vector<Segment> out;
  size_t start_offset = 0;  // end of the last emitted segment
  size_t pos = 0;
  while (pos < text.size()) {
    if (!first_byte_[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    // Longest token starting at pos.
    int node = 0, found = -1;
    size_t found_end = 0;
    for (size_t k = pos; k < text.size(); ++k) {
      node = child(node, static_cast<unsigned char>(text[k]));
      if (node < 0) break;
      if (trie_[node].token >= 0) {
        found = trie_[node].token;
        found_end = k + 1;
      }
    }
    if (found < 0) {
      ++pos;
      continue;
    }
    const AddedToken& tok = *tokens_[found];
    size_t start = pos, stop = found_end;
    // Set before the word check, so a rejected match is skipped whole and no shorter token is
    // tried there.
    pos = found_end;  // matches never overlap
    if (start < start_offset) continue;
    if (tok.single_word) {
      auto before = char_before(text, start);
      size_t len = 0;
      bool start_space = !before || !is_word_char(*before);
      bool stop_space = stop == text.size() || !is_word_char(decode_utf8(text, stop, &len));
      if (!start_space || !stop_space) continue;
    }
    if (tok.lstrip) {
      size_t s = start;
      while (auto c = char_before(text, s)) {
        if (!is_whitespace(*c)) break;
        s -= to_utf8(*c).size();
      }
      // White space already taken by the previous token is not claimed again.
      start = std::max(s, start_offset);
    }
    if (tok.rstrip) {
      size_t len = 0;
      while (stop < text.size() && is_whitespace(decode_utf8(text, stop, &len))) stop += len;
      pos = std::max(pos, stop);
    }
    if (start_offset < start) out.push_back(Segment{start_offset, start, std::nullopt});
    // With both strip flags, "<x>" in "a <x> b" gives plain [0,1), token [1,6) and plain [6,7).
    out.push_back(Segment{start, stop, tok.id});
    start_offset = stop;
  }
  if (start_offset != text.size()) out.push_back(Segment{start_offset, text.size(), std::nullopt});
  return out;
}

}  // namespace zo::tokenizer
