/*
 * Rewrites text in place, before it is split into pieces. Rules that look at one character at a
 * time share map_chars, which decodes the text, lets a callback append the replacement and then
 * swaps the result in. SequenceNormalizer runs its steps in order on the same string, so each step
 * sees what the previous one left.
 */
#include "tokenizer/normalizer.h"

#include "tokenizer/byte_level.h"

namespace zo::tokenizer {

namespace {

// Rewrites `text` character by character: `fn(c, out)` appends the replacement of c.
template <class Fn>
void map_chars(std::string& text, Fn fn) {
  std::string out;
  out.reserve(text.size());
  // decode_utf8 reports the byte length of each character through len, which is also the loop's
  // step.
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len) {
    char32_t c = decode_utf8(text, i, &len);
    fn(c, std::string_view(text).substr(i, len), out);
  }
  text.swap(out);
}

}  // namespace

void UnicodeNormalizer::normalize(std::string& text) const { text = tokenizer::normalize(text, form_); }

void LowercaseNormalizer::normalize(std::string& text) const {
  map_chars(text, [](char32_t c, std::string_view, std::string& out) { append_lowercase(out, c); });
}

void StripNormalizer::normalize(std::string& text) const {
  size_t begin = 0, end = text.size(), len = 0;
  if (left_) {
    while (begin < end && is_whitespace(decode_utf8(text, begin, &len))) begin += len;
  }
  if (right_) {
    while (end > begin) {
      // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a whole character is
      // tested. For a trailing U+3000 (E3 80 80), k moves back two bytes to E3.
      size_t k = end - 1;
      while (k > begin && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
      if (!is_whitespace(decode_utf8(text, k, &len))) break;
      end = k;
    }
  }
  text = text.substr(begin, end - begin);
}

void StripAccentsNormalizer::normalize(std::string& text) const {
  map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
    if (!is_mark(c)) out.append(raw);
  });
}

void ReplaceNormalizer::normalize(std::string& text) const { text = pattern_.replace_all(text, content_); }

void PrependNormalizer::normalize(std::string& text) const {
  if (!text.empty()) text.insert(0, prepend_);
}

void BertNormalizer::normalize(std::string& text) const {
  if (clean_text_) {
    map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
      // Tab, newline and carriage return are exempt, so that they reach the white-space test below
      // instead of being dropped as controls.
      bool control = c != '\t' && c != '\n' && c != '\r' && is_other(c);
      if (c == 0 || c == 0xFFFD || control) return;
      if (is_whitespace(c)) {
        out.push_back(' ');
      } else {
        out.append(raw);
      }
    });
  }
  if (handle_chinese_chars_) {
    map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
      if (is_chinese_char(c)) {
        // Blanks go on both sides of each ideograph, so two adjacent ones end up with two blanks
        // between them.
        out.push_back(' ');
        out.append(raw);
        out.push_back(' ');
      } else {
        out.append(raw);
      }
    });
  }
  // Decomposition must come first: a precomposed é is one letter, and only NFD turns it into e
  // plus U+0301, which the filter can drop. The text is not recomposed afterwards.
  if (strip_accents_) {
    // Unlike the StripAccents normaliser (every mark), BERT drops only nonspacing marks: an
    // enclosing keycap or circle and spacing vowel signs stay.
    text = tokenizer::normalize(text, NormalForm::kNFD);
    map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
      if (!is_nonspacing_mark(c)) out.append(raw);
    });
  }
  if (lowercase_) LowercaseNormalizer().normalize(text);
}

void ByteLevelNormalizer::normalize(std::string& text) const {
  std::string out;
  out.reserve(text.size() * 2);
  append_byte_level(out, text);
  text.swap(out);
}

void NmtNormalizer::normalize(std::string& text) const {
  map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
    // These controls vanish without leaving a gap, whereas the characters in the next test still
    // separate words as a blank.
    if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F) {
      return;
    }
    if (c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 || (c >= 0x200B && c <= 0x200F) || c == 0x2028 ||
        c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
      out.push_back(' ');
      return;
    }
    out.append(raw);
  });
}

void SequenceNormalizer::normalize(std::string& text) const {
  for (const auto& step : steps_) step->normalize(text);
}

}  // namespace zo::tokenizer
