// The byte-to-character table of byte-level BPE: every byte value is shown as one printable
// character (printable Latin-1 bytes as themselves, the rest as U+0100 onwards), so that any
// byte string becomes valid text that a vocabulary can hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zo::tokenizer {

// The UTF-8 text of the character that stands for `byte`.
const std::string& byte_level_char(unsigned char byte);
// Appends the byte-level characters of every byte of `text`.
void append_byte_level(std::string& out, std::string_view text);
// The byte a byte-level character stands for, if it is one.
std::optional<unsigned char> byte_level_byte(char32_t c);

}  // namespace zo::tokenizer
