/*
 * Growing both vectors to id + 1 keeps them the same length: id 5 on an empty vocabulary makes six
 * slots, and token() returns null for 0 to 4.
 */
#include "tokenizer/model.h"

namespace zo::tokenizer {

void Vocab::add(std::string token, uint32_t id) {
  if (id >= tokens_.size()) {
    tokens_.resize(static_cast<size_t>(id) + 1);
    has_.resize(static_cast<size_t>(id) + 1);
  }
  tokens_[id] = token;
  has_[id] = true;
  ids_[std::move(token)] = id;
}

std::string byte_token(unsigned char byte) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = "<0x00>";
  s[3] = hex[byte >> 4];
  s[4] = hex[byte & 15];
  return s;
}

}  // namespace zo::tokenizer
