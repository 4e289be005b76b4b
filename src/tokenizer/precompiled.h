// The SentencePiece "precompiled" normalizer: a character map compiled into a double-array trie
// (darts-clone layout) followed by the replacement strings, as tokenizer.json stores it in
// base64. Each grapheme cluster (or, failing that, each character) found in the trie is replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tokenizer/normalizer.h"

namespace zo::tokenizer {

class PrecompiledNormalizer final : public Normalizer {
 public:
  // `blob`: little-endian u32 trie size in bytes, the trie units, then NUL-terminated strings.
  static base::Result<std::shared_ptr<const PrecompiledNormalizer>> from_bytes(std::string blob);
  static base::Result<std::shared_ptr<const PrecompiledNormalizer>> from_base64(std::string_view text);
  void normalize(std::string& text) const override;

 private:
  PrecompiledNormalizer() = default;
  // The replacement for `chunk`, from the shortest trie key that is a prefix of it.
  const char* transform(std::string_view chunk) const;

  std::vector<uint32_t> units_;
  std::string normalized_;
};

}  // namespace zo::tokenizer
