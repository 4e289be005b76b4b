/*
 * Parses vocabulary text into a table indexed by rank, then derives the language tokens and the
 * sorted list of suppressed ids from the vocabulary size. Both forms of create end in the parsing
 * one, which checks the size, fills the byte table and hands it to with_byte_table. There the
 * language list has to be filled before a special id is asked for, because translate, transcribe
 * and timestamp_begin add its length to a fixed base. language_token later searches that same
 * list.
 */
#include "model/whisper/whisper_tokenizer.h"

#include <algorithm>
#include <charconv>

#include "base/hash.h"
#include "base/text.h"

namespace zo::model::whisper {
namespace {

// clang-format off
constexpr const char* kWhisperLanguageCodes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi",
    "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml",
    "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs",
    "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am",
    "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln",
    "ha", "ba", "jw", "su", "yue"};

// Punctuation, bracket and musical-note tokens of the vocabulary.
constexpr std::uint32_t kWhisperSuppressedText[] = {
    1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 359, 503, 522, 542, 873,
    893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253, 3268, 3536, 3846, 3961, 4183, 4667, 6585,
    6647, 7273, 9061, 9383, 10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553,
    16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865,
    42863, 47425, 49870, 50254};
// clang-format on

base::Result<void> check_vocabulary_size(std::size_t n_vocab) {
  // The size decides how many language codes exist: 51865 - 51766 = 99, and 51866 gives 100, which
  // adds "yue", the last entry of the table.
  if (n_vocab != 51865 && n_vocab != 51866) {
    return base::err("supported Whisper multilingual vocabularies are 51865 and 51866, got " + std::to_string(n_vocab));
  }
  return {};
}

}  // namespace

base::Result<WhisperTokenizer> WhisperTokenizer::create(std::size_t n_vocab) {
  return create(n_vocab, builtin_whisper_vocabulary());
}

base::Result<WhisperTokenizer> WhisperTokenizer::create(std::size_t n_vocab, std::string_view text) {
  ZO_RETURN_IF_ERROR(check_vocabulary_size(n_vocab));
  WhisperTokenizer tok;
  tok.bytes_.resize(kWhisperTextTokens);
  std::vector<bool> seen(kWhisperTextTokens, false);
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline is accepted: end becomes the text size and pos moves past it,
    // which ends the loop. An empty line has no space and is refused below.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return base::err("invalid multilingual.tiktoken line " + std::to_string(line_no));
    }
    const std::string_view b64 = line.substr(0, space);
    const std::string_view rank_text = line.substr(space + 1);
    std::uint64_t rank = 0;
    const auto [ptr, ec] = std::from_chars(rank_text.data(), rank_text.data() + rank_text.size(), rank);
    // The whole field has to be digits. "12x" leaves ptr short of the end, and a second space
    // before the number fails at once.
    if (rank_text.empty() || ec != std::errc() || ptr != rank_text.data() + rank_text.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                        : rank_text.empty()                  ? "cannot parse integer from empty string"
                                                             : "invalid digit found in string";
      return base::err("invalid multilingual.tiktoken rank on line " + std::to_string(line_no) + ": " + why);
    }
    // The range test comes first because it guards the index into seen.
    if (rank >= kWhisperTextTokens || seen[rank]) {
      return base::err("invalid or duplicate multilingual.tiktoken rank " + std::to_string(rank));
    }
    // "=" leaves the entry as the empty string made by resize, so seen, not the bytes, records
    // that the rank was present.
    if (b64 != "=") {
      auto decoded = base::base64_decode(b64);
      if (!decoded.ok()) {
        return base::err("invalid multilingual.tiktoken base64 on line " + std::to_string(line_no) + ": " +
                         decoded.error());
      }
      tok.bytes_[rank] = std::move(decoded).value();
    }
    seen[rank] = true;
  }
  if (auto missing = std::find(seen.begin(), seen.end(), false); missing != seen.end()) {
    return base::err("multilingual.tiktoken is missing rank " + std::to_string(missing - seen.begin()));
  }
  return with_byte_table(n_vocab, std::move(tok.bytes_));
}

// Needs n_vocab of at least 51766, or the unsigned subtraction below wraps; create has checked
// this before the call.
base::Result<WhisperTokenizer> WhisperTokenizer::with_byte_table(std::size_t n_vocab, std::vector<std::string> bytes) {
  WhisperTokenizer tok;
  tok.bytes_ = std::move(bytes);
  const std::size_t langs = std::min<std::size_t>(n_vocab - 51766, std::size(kWhisperLanguageCodes));
  for (std::size_t i = 0; i < langs; ++i) {
    tok.languages_.push_back({kWhisperLanguageCodes[i], static_cast<std::uint32_t>(50259 + i)});
  }
  if (tok.timestamp_begin() >= n_vocab) {
    return base::err("Whisper special token range exceeds vocabulary " + std::to_string(n_vocab));
  }
  const std::uint32_t l = tok.lang_count();
  tok.suppress_.assign(std::begin(kWhisperSuppressedText), std::end(kWhisperSuppressedText));
  // With 99 languages these are 50358, 50359, 50258, 50360, 50361 and 50362. The end token 50257
  // stays out of the list, so a decoder can still pick it to stop.
  for (std::uint32_t id : {tok.translate(), tok.transcribe(), tok.sot(), 50261 + l, 50262 + l, 50263 + l}) {
    tok.suppress_.push_back(id);
  }
  std::sort(tok.suppress_.begin(), tok.suppress_.end());
  tok.suppress_.erase(std::unique(tok.suppress_.begin(), tok.suppress_.end()), tok.suppress_.end());
  return tok;
}

std::optional<std::uint32_t> WhisperTokenizer::language_token(std::string_view text) const {
  std::string code(base::trim_unicode_white_space(text));
  // Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const WhisperLanguage& lang : languages_) {
    if (lang.code == code) return lang.token;
  }
  return std::nullopt;
}

}  // namespace zo::model::whisper
