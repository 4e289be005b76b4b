// Unicode helpers for the tokenizer: UTF-8 stepping, character classes as the reference
// tokenizer library defines them (Rust's char predicates), normalisation forms, and lossy UTF-8
// repair. Character data comes from utf8proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zo::tokenizer {

// Decodes the code point starting at s[i] and stores its byte length in *len. Invalid bytes
// decode as U+FFFD with length 1 (inputs are validated before they reach the pipeline).
char32_t decode_utf8(std::string_view s, size_t i, size_t* len);
// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray continuation bytes).
inline size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Replaces each maximal ill-formed subsequence by U+FFFD (the "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

// Character classes, matching Rust's char methods.
bool is_whitespace(char32_t c);    // White_Space property
bool is_alphanumeric(char32_t c);  // categories L*, N*
bool is_numeric(char32_t c);       // categories Nd, Nl, No
bool is_punctuation(char32_t c);   // ASCII punctuation or categories P*
// Categories Cc, Cf, Cs and Co: what the BERT normaliser's clean_text removes. Unassigned code
// points (Cn, noncharacters included) are kept, as the reference library keeps them.
bool is_other(char32_t c);
bool is_mark(char32_t c);             // categories Mn, Mc, Me
bool is_nonspacing_mark(char32_t c);  // category Mn
bool is_chinese_char(char32_t c);     // the CJK blocks BERT pads with spaces

// Full lower-case mapping of one character (U+0130 expands to two code points).
void append_lowercase(std::string& out, char32_t c);

enum class NormalForm { kNFC, kNFD, kNFKC, kNFKD };
// Normalises valid UTF-8 text; the input is returned unchanged if utf8proc rejects it.
std::string normalize(std::string_view s, NormalForm form);

}  // namespace zo::tokenizer
