/*
 * Replaces grapheme clusters or single characters with strings looked up in a double-array trie.
 * The factories unpack the blob into trie units and a pool of NUL-terminated replacements;
 * normalize then cuts the text into clusters and asks transform about each. An object without
 * units leaves text untouched.
 */
#include "tokenizer/precompiled.h"

#include <cstring>

#include <utf8proc.h>

#include "base/hash.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

// The offset sits above bit 9, and a set bit 9 shifts it left by 8 more: (512 >> 6) is 8, so a
// field of 3 means 768.
uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
bool unit_has_leaf(uint32_t u) { return (u >> 8) & 1; }
uint32_t unit_value(uint32_t u) { return u & ((1u << 31) - 1); }
// Bit 31 is kept in the label so that a unit with that bit set can never equal an input byte.
uint32_t unit_label(uint32_t u) { return u & ((1u << 31) | 0xFF); }

}  // namespace

base::Result<std::shared_ptr<const PrecompiledNormalizer>> PrecompiledNormalizer::from_bytes(std::string blob) {
  std::shared_ptr<PrecompiledNormalizer> p(new PrecompiledNormalizer());
  if (blob.empty()) return std::shared_ptr<const PrecompiledNormalizer>(std::move(p));
  if (blob.size() < 4) return base::err("the precompiled charsmap is truncated");
  uint32_t trie_size = 0;
  // Reads from the highest byte down: 00 02 00 00 gives 512, that is 128 units. The check above
  // keeps the subtraction below from wrapping.
  for (int k = 3; k >= 0; --k) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[k]);
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) {
    return base::err("the precompiled charsmap is truncated");
  }
  p->units_.resize(trie_size / 4);
  if (trie_size > 0) std::memcpy(p->units_.data(), blob.data() + 4, trie_size);  // little-endian host
  p->normalized_ = blob.substr(4 + trie_size);
  return std::shared_ptr<const PrecompiledNormalizer>(std::move(p));
}

base::Result<std::shared_ptr<const PrecompiledNormalizer>> PrecompiledNormalizer::from_base64(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes.ok()) return base::err("the precompiled charsmap is not valid base64");
  return from_bytes(std::move(bytes).value());
}

// Walks the trie by XOR: the offset combined with the input byte gives the child's slot, whose
// label must equal that byte. Each position is checked against the array size before it is read,
// so a malformed trie ends in a null result.
const char* PrecompiledNormalizer::transform(std::string_view chunk) const {
  if (units_.empty()) return nullptr;
  size_t pos = unit_offset(units_[0]);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    pos ^= c;
    if (pos >= units_.size()) return nullptr;
    uint32_t unit = units_[pos];
    if (unit_label(unit) != c) return nullptr;
    pos ^= unit_offset(unit);
    if (pos >= units_.size()) return nullptr;
    // The first leaf ends the walk, so a short key wins over a longer one that extends it.
    if (unit_has_leaf(unit)) {
      uint32_t index = unit_value(units_[pos]);
      if (index >= normalized_.size()) return nullptr;
      return normalized_.c_str() + index;  // up to the next NUL
    }
  }
  return nullptr;
}

namespace {

// Unassigned code points that Unicode reserves as default-ignorable: grapheme clusters break
// around them as around controls, but utf8proc's tables class them as ordinary characters.
bool is_reserved_ignorable(char32_t c) {
  return (c == 0x2065 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF)) &&
         utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CN;
}

bool grapheme_break(char32_t prev, char32_t c, utf8proc_int32_t& state) {
  if (is_reserved_ignorable(prev) || is_reserved_ignorable(c)) {
    // Clears the state so that nothing seen before the forced break affects later pairs.
    state = 0;
    return true;
  }
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(c),
                                          &state);
}

}  // namespace

void PrecompiledNormalizer::normalize(std::string& text) const {
  if (units_.empty() || text.empty()) return;
  std::string out;
  out.reserve(text.size());
  // Walk grapheme clusters.
  size_t begin = 0, len = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  auto flush = [&](size_t end) {
    std::string_view g(text.data() + begin, end - begin);
    // Clusters of six bytes or more skip the whole-cluster lookup and go character by character.
    // "e" plus U+0301 is three bytes, so it is tried whole first.
    if (g.size() < 6) {
      if (const char* r = transform(g)) {
        out += r;
        return;
      }
    }
    size_t clen = 0;
    for (size_t i = 0; i < g.size(); i += clen) {
      decode_utf8(g, i, &clen);
      std::string_view ch = g.substr(i, clen);
      if (const char* r = transform(ch)) {
        out += r;
      } else {
        out.append(ch);
      }
    }
  };
  for (size_t i = 0; i < text.size(); i += len) {
    char32_t c = decode_utf8(text, i, &len);
    if (i > 0 && grapheme_break(prev, c, state)) {
      flush(i);
      begin = i;
    }
    prev = c;
  }
  // Breaks flush only the cluster before them, so the last one is still pending here.
  flush(text.size());
  text.swap(out);
}

}  // namespace zo::tokenizer
