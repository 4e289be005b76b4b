// Tokenizer: a complete text <-> token-id pipeline read from a tokenizer.json file, as the Hugging
// Face tokenizers library writes them.
//
// Encoding: added tokens are split out of the raw text (those marked "normalized" after
// normalisation), the rest is normalised, pre-tokenized into pieces and each piece encoded by
// the model. Decoding: ids become token texts (unknown ids dropped, special ones optionally),
// which the decoder chain turns into text, or which are joined by blanks without a decoder.
//
// A Tokenizer is immutable once loaded and safe to use from any number of threads; share it
// through std::shared_ptr<const Tokenizer> instead of copying it.
//
//   ZO_TRY(auto tok, Tokenizer::from_file("model/tokenizer.json"));
//   ZO_TRY(std::vector<uint32_t> ids, tok->encode("Hello", /*add_special_tokens=*/false));
//   ZO_TRY(std::string text, tok->decode(ids, /*skip_special_tokens=*/true));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/decoder.h"
#include "tokenizer/model.h"
#include "tokenizer/normalizer.h"
#include "tokenizer/post_processor.h"
#include "tokenizer/pre_tokenizer.h"

namespace zo::tokenizer {

// Cutting encodings to a maximum length (the special tokens to be added count against it).
struct Truncation {
  size_t max_length = 0;
  bool from_left = false;  // drop ids at the start instead of the end
};

// Filling encodings up with a pad id: to a fixed length, or to the longest of a batch; then up
// to a multiple of `multiple_of` (when non-zero).
struct Padding {
  std::optional<size_t> fixed_length;  // none: the batch's longest
  bool on_left = false;
  size_t multiple_of = 0;
  uint32_t pad_id = 0;
};

// A half-open byte range [begin, end) of a text.
struct TextRange {
  size_t begin = 0;
  size_t end = 0;
};

class RangeIndex;

class Tokenizer {
 public:
  // Parts of a tokenizer; only the model is required.
  struct Parts {
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;
    ModelPtr model;
    NormalizerPtr normalizer;
    PreTokenizerPtr pre_tokenizer;
    PostProcessorPtr post_processor;
    DecoderPtr decoder;
    std::vector<AddedToken> added_tokens;
  };
  static std::shared_ptr<const Tokenizer> create(Parts parts);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Reads a tokenizer.json document. Errors name what is wrong, e.g.
  // "unknown normalizer type \"Foo\"" or Oniguruma's message for a malformed regex.
  static base::Result<std::shared_ptr<const Tokenizer>> from_json(std::string_view json);
  // Reads and parses a file; errors start with the cause (reading or parsing).
  static base::Result<std::shared_ptr<const Tokenizer>> from_file(const std::string& path);

  // Token ids of `text` (valid UTF-8, else an error). With `add_special_tokens`, the
  // post-processor's markers are added; without it no special token is added.
  // Truncation and padding apply when the file defines them.
  base::Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
  // Like `encode`, but special added tokens are not split out where they overlap one of the
  // `literal` byte ranges of `text` (half-open [begin, end)): there they are encoded as ordinary
  // text. Chat prompts pass the ranges that came from message content, so a control token typed
  // by a user stays text while the template's own markers remain control tokens. Non-special
  // added tokens are still split everywhere. Ranges may be unsorted; out-of-range ends are clamped.
  base::Result<std::vector<uint32_t>> encode_with_literal_ranges(std::string_view text, bool add_special_tokens,
                                                                 std::span<const TextRange> literal) const;
  // Whether `text`, encoded as encode_with_literal_ranges does without special tokens, has more
  // than `cap` ids, found without holding the whole encoding: the text is encoded in windows
  // of `window_bytes` cut where the usual pre-tokenizers cut, counting as it goes, and the count stops
  // once it is known to be over the cap. Returns the count (of the windowed encoding, which may
  // differ from the exact one by a few ids per window cut) or nullopt for "more than cap";
  // nullopt only when the windowed count exceeds cap by more than kCountSlackPerCut per cut,
  // so that a text the exact encoding keeps within `cap` is never reported over it. Memory is
  // bounded by the window, not the text. A tokenizer that truncates is counted exactly, with
  // its truncation (then the count is bounded by it); padding is not applied.
  static constexpr size_t kCountSlackPerCut = 16;
  static constexpr size_t kCountWindowBytes = 64 * 1024;
  base::Result<std::optional<size_t>> count_ids_up_to(std::string_view text, std::span<const TextRange> literal,
                                                      size_t cap, size_t window_bytes = kCountWindowBytes) const;
  // Encodes every text; padding to the batch's longest is done across the batch.
  base::Result<std::vector<std::vector<uint32_t>>> encode_batch(std::span<const std::string_view> texts,
                                                                bool add_special_tokens) const;
  // Text of `ids`. Ids unknown to the vocabulary are dropped; with `skip_special_tokens`, so are
  // special added tokens. An added token marked "normalized" is decoded in its normalised form.
  base::Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  // Lookups: added tokens first, then the model's vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  bool is_special_token(std::string_view token) const { return special_.find(token) != special_.end(); }
  // Model vocabulary plus added tokens that are not in it.
  size_t vocab_size() const;

  const std::vector<AddedToken>& added_tokens() const { return parts_.added_tokens; }
  const Model& model() const { return *parts_.model; }

 private:
  explicit Tokenizer(Parts parts);
  base::Result<std::vector<uint32_t>> encode_unpadded(std::string_view text, bool add_special_tokens,
                                                      std::span<const TextRange> literal = {}) const;
  void pad(std::vector<uint32_t>& ids, size_t length) const;
  base::Status encode_text(std::string_view text, bool at_origin, std::vector<uint32_t>& ids) const;
  // The raw text's added-token segments, with special tokens inside literal ranges made text.
  std::vector<Segment> segments_of(std::string_view text, const RangeIndex& literal_index) const;
  // Normalises and encodes one run of text between added tokens.
  base::Status encode_run(std::string_view raw, bool at_origin, bool in_literal, std::vector<uint32_t>& ids) const;

  Parts parts_;
  AddedTokenMatcher raw_matcher_;         // tokens matched in the raw input
  AddedTokenMatcher normalized_matcher_;  // tokens matched after normalisation
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> added_ids_;
  std::unordered_map<uint32_t, const AddedToken*> added_by_id_;
  // Normalised texts of the added tokens matched after normalisation, where they differ from
  // the token's own text: decoding uses them.
  std::unordered_map<uint32_t, std::string> decode_texts_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> special_;
};

}  // namespace zo::tokenizer
