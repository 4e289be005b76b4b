// Pre-tokenizers: split normalised text into the pieces that the model encodes one by one.
//
// A Piece remembers whether it starts at the very beginning of the input (some pre-tokenizers
// add a prefix only there). Empty pieces are never produced. Each pre-tokenizer is immutable and
// safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tokenizer/regex.h"

namespace zo::tokenizer {

struct Piece {
  std::string text;
  bool at_origin = false;  // starts at offset 0 of the original input
};

// How the matches of a split pattern become pieces.
enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

// Splits `piece` at `matches` (sorted, non-overlapping spans of piece.text) and appends the
// non-empty results to `out`. With `invert`, the gaps between matches count as the matches.
void split_piece(const Piece& piece, const std::vector<Span>& matches, SplitBehavior behavior, bool invert,
                 std::vector<Piece>& out);

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces `pieces` by their finer split.
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};
using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// Maps every byte to its byte-level character; optionally first adds a leading blank and
// splits with the GPT-2 pattern.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex);
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  bool add_prefix_space_, use_regex_;
  std::shared_ptr<const Regex> regex_;
};

enum class PrependScheme { kAlways, kNever, kFirst };

// Replaces blanks by `replacement` (U+2581 usually), adds it in front per the scheme, and with
// `split` cuts before each replacement character.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split);
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

// Words (\w+) and runs of other non-blank characters; white space is dropped.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  WhitespacePreTokenizer();
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  std::shared_ptr<const Regex> regex_;
};

// Splits on white space, dropping it.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override;
};

// White space dropped, then every punctuation character on its own.
class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override;
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  SplitBehavior behavior_;
};

// Numeric characters apart from the rest: each alone, or runs together.
class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual_digits) : individual_(individual_digits) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  bool individual_;
};

// Splits on one delimiter character, dropping it.
class CharDelimiterSplitPreTokenizer final : public PreTokenizer {
 public:
  explicit CharDelimiterSplitPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  char32_t delimiter_;
};

// Cuts where the Unicode script changes (kana count as Han, blanks join either side).
class UnicodeScriptsPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> steps) : steps_(std::move(steps)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override;

 private:
  std::vector<PreTokenizerPtr> steps_;
};

}  // namespace zo::tokenizer
