// The Whisper multilingual vocabulary: the bytes of each text token, the special-token ids, the
// language table and the ids never generated. It only decodes; text is never encoded.
//
// The vocabulary text has the tiktoken layout: 50,257 lines "<base64 bytes> <rank>\n" in rank
// order ("=" alone is the empty byte string). The program carries the published multilingual
// vocabulary (builtin_whisper_vocabulary); a model directory needs no vocabulary file.
//
//   ZO_TRY(WhisperTokenizer tok, WhisperTokenizer::create(51865));
//   std::optional<uint32_t> en = tok.language_token(" EN ");   // 50259
//
// Immutable after construction; safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zo::model::whisper {

inline constexpr std::uint32_t kWhisperTextTokens = 50257;
inline constexpr std::uint32_t kWhisperBlankToken = 220;

// The built-in vocabulary text (the published "multilingual.tiktoken", 816,730 bytes).
std::string_view builtin_whisper_vocabulary();

struct WhisperLanguage {
  std::string code;
  std::uint32_t token = 0;
};

class WhisperTokenizer {
 public:
  // n_vocab must be 51865 (99 languages) or 51866 (100). Errors are plain messages (the loader
  // wraps them as tokenizer errors), the first one met wins. The first form reads the built-in
  // vocabulary.
  static base::Result<WhisperTokenizer> create(std::size_t n_vocab);
  static base::Result<WhisperTokenizer> create(std::size_t n_vocab, std::string_view vocabulary_text);

  // Trimmed of Unicode white space, ASCII-lower-cased, then matched exactly against the codes.
  std::optional<std::uint32_t> language_token(std::string_view text) const;

  const std::vector<std::string>& bytes() const { return bytes_; }  // 50,257 entries
  const std::vector<WhisperLanguage>& languages() const { return languages_; }
  const std::vector<std::uint32_t>& suppress_tokens() const { return suppress_; }  // ascending
  std::uint32_t eot() const { return kWhisperTextTokens; }
  std::uint32_t sot() const { return kWhisperTextTokens + 1; }
  std::uint32_t translate() const { return 50259 + lang_count(); }
  std::uint32_t transcribe() const { return 50260 + lang_count(); }
  std::uint32_t no_timestamps() const { return 50264 + lang_count(); }
  std::uint32_t timestamp_begin() const { return 50265 + lang_count(); }
  std::uint32_t blank() const { return kWhisperBlankToken; }  // the single space

 private:
  static base::Result<WhisperTokenizer> with_byte_table(std::size_t n_vocab, std::vector<std::string> bytes);
  std::uint32_t lang_count() const { return static_cast<std::uint32_t>(languages_.size()); }

  std::vector<std::string> bytes_;
  std::vector<WhisperLanguage> languages_;
  std::vector<std::uint32_t> suppress_;
};

}  // namespace zo::model::whisper
