// Reading tokenizer.json: the JSON value tree becomes the pipeline's components. Every
// component has a "type"; a missing or unknown one is an error that names it.
#include <limits>

#include "base/file.h"
#include "base/json.h"
#include "tokenizer/bpe.h"
#include "tokenizer/precompiled.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unigram.h"
#include "tokenizer/wordpiece.h"

namespace zo::tokenizer {

namespace {

using base::err;
using base::Result;
using base::json::Value;

// Ids above this would make the id -> token tables absurdly large.
constexpr uint64_t kMaxTokenId = (1u << 26) - 1;

std::string quote_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A member that may be absent or null.
const Value* optional_member(const Value& obj, std::string_view key) {
  // An explicit null is folded into absence, so callers test one pointer: "normalizer": null
  // leaves that part unset in from_json, just as omitting the field does.
  const Value* v = obj.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// The fallback stands in for an absent or null field only. A value of the wrong type is an error
// even when a fallback exists, so a mistyped setting is not silently replaced by its default.
// `ctx` names the component at the start of the message.
Result<std::string> get_string(const Value& obj, std::string_view key, const std::string& ctx,
                               std::optional<std::string> fallback = std::nullopt) {
  const Value* v = optional_member(obj, key);
  if (!v) {
    if (fallback) return *fallback;
    return err(ctx + ": missing field " + quote_text(key));
  }
  if (!v->is_string()) return err(ctx + ": field " + quote_text(key) + " must be a string");
  return v->as_string();
}

// Follows the same rules as get_string. Numbers and strings such as "true" are not converted to a
// boolean.
Result<bool> get_bool(const Value& obj, std::string_view key, const std::string& ctx,
                      std::optional<bool> fallback = std::nullopt) {
  const Value* v = optional_member(obj, key);
  if (!v) {
    if (fallback) return *fallback;
    return err(ctx + ": missing field " + quote_text(key));
  }
  if (!v->is_bool()) return err(ctx + ": field " + quote_text(key) + " must be a boolean");
  return v->as_bool();
}

// Accepts the full 64-bit range; callers narrow the result or apply their own limits. Token ids go
// through token_id instead, which has an upper bound.
Result<uint64_t> get_uint(const Value& obj, std::string_view key, const std::string& ctx,
                          std::optional<uint64_t> fallback = std::nullopt) {
  const Value* v = optional_member(obj, key);
  if (!v) {
    if (fallback) return *fallback;
    return err(ctx + ": missing field " + quote_text(key));
  }
  if (!v->as_u64()) return err(ctx + ": field " + quote_text(key) + " must be a non-negative integer");
  return *v->as_u64();
}

Result<uint32_t> token_id(const Value& v, const std::string& ctx) {
  auto n = v.as_u64();
  if (!n) return err(ctx + ": a token id must be a non-negative integer");
  // The bound is 67108863 (2^26 - 1), so 67108864 is refused. It also makes the cast to 32 bits
  // below lossless.
  if (*n > kMaxTokenId) return err(ctx + ": token id " + std::to_string(*n) + " is too large");
  return static_cast<uint32_t>(*n);
}

// A string field holding exactly one character.
Result<char32_t> get_char(const Value& obj, std::string_view key, const std::string& ctx,
                          std::optional<std::string> fallback = std::nullopt) {
  ZO_TRY(std::string s, get_string(obj, key, ctx, fallback));
  size_t len = 0;
  // The empty test comes first so that nothing is decoded from an empty string. The comma
  // expression then decodes one character for its length alone: "é" takes two bytes and has size
  // 2, so it passes, while "ab" gives length 1 against size 2 and fails. A fallback string goes
  // through the same check.
  if (s.empty() || (decode_utf8(s, 0, &len), len != s.size())) {
    return err(ctx + ": field " + quote_text(key) + " must be a single character");
  }
  return decode_utf8(s, 0, &len);
}

// `what` carries its article, as in "a normalizer", because it becomes the subject of the message.
// The callers cannot build their usual `ctx` before this returns, since that contains the type.
Result<std::string> type_of(const Value& v, const std::string& what) {
  if (!v.is_object()) return err(what + " must be an object");
  const Value* t = v.find("type");
  if (!t || !t->is_string()) return err(what + " has no \"type\"");
  return t->as_string();
}

// Fills exactly one side of a Pattern: a literal with a null regex, or a regex with an empty
// literal. Pattern::find_all picks its search by testing the regex pointer, so the two forms must
// stay distinct. A bare string as "pattern" is refused.
Result<Pattern> get_pattern(const Value& obj, const std::string& ctx) {
  const Value* p = optional_member(obj, "pattern");
  if (!p) return err(ctx + ": missing field \"pattern\"");
  if (p->is_object()) {
    // "String" wins if both keys hold strings; a "String" of another type falls through to the
    // "Regex" test.
    if (const Value* s = p->find("String"); s && s->is_string()) return Pattern{s->as_string(), nullptr};
    if (const Value* r = p->find("Regex"); r && r->is_string()) {
      // Regex::compile knows nothing of the component, so its message gets the component's name in
      // front.
      ZO_TRY_WITH(auto re, Regex::compile(r->as_string()), [&](const std::string& e) { return ctx + ": " + e; });
      return Pattern{"", std::move(re)};
    }
  }
  return err(ctx + ": \"pattern\" must be {\"String\": ...} or {\"Regex\": ...}");
}

// The fallback is a name rather than an enum value, so it passes through the same comparisons as
// text from the file. Names are case-sensitive. Without a fallback, as for "Split", the field is
// required.
Result<SplitBehavior> get_behavior(const Value& obj, const std::string& ctx,
                                   std::optional<std::string> fallback = std::nullopt) {
  ZO_TRY(std::string b, get_string(obj, "behavior", ctx, fallback));
  if (b == "Removed") return SplitBehavior::kRemoved;
  if (b == "Isolated") return SplitBehavior::kIsolated;
  if (b == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (b == "Contiguous") return SplitBehavior::kContiguous;
  return err(ctx + ": unknown split behavior " + quote_text(b));
}

// The newer field takes precedence: with "prepend_scheme": "first" and "add_prefix_space": false
// the result is kFirst. A null "prepend_scheme" counts as absent and lets the older field decide,
// and with neither field the result is kAlways.
Result<PrependScheme> get_prepend_scheme(const Value& obj, const std::string& ctx) {
  if (const Value* s = optional_member(obj, "prepend_scheme")) {
    if (s->is_string()) {
      if (s->as_string() == "always") return PrependScheme::kAlways;
      if (s->as_string() == "never") return PrependScheme::kNever;
      if (s->as_string() == "first") return PrependScheme::kFirst;
      return err(ctx + ": unknown prepend_scheme " + quote_text(s->as_string()));
    }
    return err(ctx + ": field \"prepend_scheme\" must be a string");
  }
  // Older files: add_prefix_space.
  ZO_TRY(bool add, get_bool(obj, "add_prefix_space", ctx, true));
  return add ? PrependScheme::kAlways : PrependScheme::kNever;
}

// Returns a pointer into the parsed document rather than a copy, so the document must outlive its
// use; from_json holds it until the loaders are done. There is no fallback: an absent array gives
// the same error as a wrong type, while an empty one is accepted.
Result<const base::json::Array*> get_array(const Value& obj, std::string_view key, const std::string& ctx) {
  const Value* v = optional_member(obj, key);
  if (!v || !v->is_array()) return err(ctx + ": field " + quote_text(key) + " must be an array");
  return &v->items();
}

// Picks the class by the "type" string, then reads the fields that class needs; other fields are
// ignored. The first error ends the load. Type names belong to one kind of component: "Strip" here
// and "Strip" in load_decoder read different fields.
Result<NormalizerPtr> load_normalizer(const Value& v) {
  ZO_TRY(std::string type, type_of(v, "a normalizer"));
  std::string ctx = "normalizer " + quote_text(type);
  if (type == "NFC") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::kNFC));
  if (type == "NFD") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::kNFD));
  if (type == "NFKC") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::kNFKC));
  if (type == "NFKD") return NormalizerPtr(std::make_shared<UnicodeNormalizer>(NormalForm::kNFKD));
  if (type == "Lowercase") return NormalizerPtr(std::make_shared<LowercaseNormalizer>());
  if (type == "StripAccents") return NormalizerPtr(std::make_shared<StripAccentsNormalizer>());
  if (type == "ByteLevel") return NormalizerPtr(std::make_shared<ByteLevelNormalizer>());
  if (type == "Nmt") return NormalizerPtr(std::make_shared<NmtNormalizer>());
  if (type == "Strip") {
    ZO_TRY(bool left, get_bool(v, "strip_left", ctx, true));
    ZO_TRY(bool right, get_bool(v, "strip_right", ctx, true));
    return NormalizerPtr(std::make_shared<StripNormalizer>(left, right));
  }
  if (type == "Replace") {
    ZO_TRY(Pattern p, get_pattern(v, ctx));
    ZO_TRY(std::string content, get_string(v, "content", ctx));
    return NormalizerPtr(std::make_shared<ReplaceNormalizer>(std::move(p), std::move(content)));
  }
  if (type == "Prepend") {
    ZO_TRY(std::string prepend, get_string(v, "prepend", ctx));
    return NormalizerPtr(std::make_shared<PrependNormalizer>(std::move(prepend)));
  }
  if (type == "BertNormalizer") {
    ZO_TRY(bool clean, get_bool(v, "clean_text", ctx, true));
    ZO_TRY(bool chinese, get_bool(v, "handle_chinese_chars", ctx, true));
    // Keeps three states apart: true, false and not given. Reading it with a false fallback would
    // lose the difference between the last two before BertNormalizer sees it.
    std::optional<bool> strip;
    if (optional_member(v, "strip_accents")) {
      ZO_TRY(bool s, get_bool(v, "strip_accents", ctx));
      strip = s;
    }
    ZO_TRY(bool lower, get_bool(v, "lowercase", ctx, true));
    return NormalizerPtr(std::make_shared<BertNormalizer>(clean, chinese, strip, lower));
  }
  if (type == "Precompiled") {
    ZO_TRY(std::string map, get_string(v, "precompiled_charsmap", ctx, std::string()));
    // A character map that cannot be loaded fails the whole tokenizer here, with the normalizer's
    // name added to the message.
    ZO_TRY_WITH(auto p, PrecompiledNormalizer::from_base64(map), [&](const std::string& e) { return ctx + ": " + e; });
    return NormalizerPtr(std::move(p));
  }
  if (type == "Sequence") {
    ZO_TRY(auto items, get_array(v, "normalizers", ctx));
    std::vector<NormalizerPtr> steps;
    // Steps are loaded recursively and kept in file order, so a sequence may contain further
    // sequences. One bad step fails the whole sequence, and its error names the inner type, not
    // the enclosing one.
    for (const Value& item : *items) {
      ZO_TRY(NormalizerPtr n, load_normalizer(item));
      steps.push_back(std::move(n));
    }
    return NormalizerPtr(std::make_shared<SequenceNormalizer>(std::move(steps)));
  }
  return err("unknown normalizer type " + quote_text(type));
}

// Works like load_normalizer, with its own set of types. The result is what Tokenizer::encode_text
// uses to cut a text run into pieces; without one the whole run goes to the model as a single
// piece.
Result<PreTokenizerPtr> load_pre_tokenizer(const Value& v) {
  ZO_TRY(std::string type, type_of(v, "a pre-tokenizer"));
  std::string ctx = "pre-tokenizer " + quote_text(type);
  if (type == "ByteLevel") {
    ZO_TRY(bool add, get_bool(v, "add_prefix_space", ctx, true));
    ZO_TRY(bool use_regex, get_bool(v, "use_regex", ctx, true));
    return PreTokenizerPtr(std::make_shared<ByteLevelPreTokenizer>(add, use_regex));
  }
  if (type == "Split") {
    ZO_TRY(Pattern p, get_pattern(v, ctx));
    // The behavior has no default here, unlike in "Punctuation" below, so a "Split" without it is
    // an error.
    ZO_TRY(SplitBehavior b, get_behavior(v, ctx));
    ZO_TRY(bool invert, get_bool(v, "invert", ctx, false));
    return PreTokenizerPtr(std::make_shared<SplitPreTokenizer>(std::move(p), b, invert));
  }
  if (type == "Metaspace") {
    // The default is given as UTF-8 bytes because get_char decodes fallbacks too. load_decoder
    // uses the same default for its "Metaspace"; the two must agree for decoding to find the
    // character that encoding put in.
    ZO_TRY(char32_t rep, get_char(v, "replacement", ctx, "\xE2\x96\x81"));
    ZO_TRY(PrependScheme scheme, get_prepend_scheme(v, ctx));
    ZO_TRY(bool split, get_bool(v, "split", ctx, true));
    return PreTokenizerPtr(std::make_shared<MetaspacePreTokenizer>(rep, scheme, split));
  }
  if (type == "Whitespace") return PreTokenizerPtr(std::make_shared<WhitespacePreTokenizer>());
  if (type == "WhitespaceSplit") return PreTokenizerPtr(std::make_shared<WhitespaceSplitPreTokenizer>());
  if (type == "BertPreTokenizer") return PreTokenizerPtr(std::make_shared<BertPreTokenizer>());
  if (type == "UnicodeScripts") return PreTokenizerPtr(std::make_shared<UnicodeScriptsPreTokenizer>());
  if (type == "Punctuation") {
    ZO_TRY(SplitBehavior b, get_behavior(v, ctx, "Isolated"));
    return PreTokenizerPtr(std::make_shared<PunctuationPreTokenizer>(b));
  }
  if (type == "Digits") {
    ZO_TRY(bool individual, get_bool(v, "individual_digits", ctx, false));
    return PreTokenizerPtr(std::make_shared<DigitsPreTokenizer>(individual));
  }
  if (type == "CharDelimiterSplit") {
    // Required, and a single character: a longer delimiter is refused rather than cut to its first
    // character.
    ZO_TRY(char32_t d, get_char(v, "delimiter", ctx));
    return PreTokenizerPtr(std::make_shared<CharDelimiterSplitPreTokenizer>(d));
  }
  if (type == "Sequence") {
    // The key is spelled "pretokenizers", without the underscore that the top-level
    // "pre_tokenizer" has.
    ZO_TRY(auto items, get_array(v, "pretokenizers", ctx));
    std::vector<PreTokenizerPtr> steps;
    for (const Value& item : *items) {
      ZO_TRY(PreTokenizerPtr p, load_pre_tokenizer(item));
      steps.push_back(std::move(p));
    }
    return PreTokenizerPtr(std::make_shared<SequencePreTokenizer>(std::move(steps)));
  }
  return err("unknown pre-tokenizer type " + quote_text(type));
}

// Builds the chain that Tokenizer::decode runs over the token texts. Leaving the decoder out of
// the document is allowed and makes decode join the tokens with blanks; a decoder that is present
// but unknown is an error.
Result<DecoderPtr> load_decoder(const Value& v) {
  ZO_TRY(std::string type, type_of(v, "a decoder"));
  std::string ctx = "decoder " + quote_text(type);
  if (type == "ByteLevel") return DecoderPtr(std::make_shared<ByteLevelDecoder>());
  if (type == "ByteFallback") return DecoderPtr(std::make_shared<ByteFallbackDecoder>());
  if (type == "Fuse") return DecoderPtr(std::make_shared<FuseDecoder>());
  if (type == "Metaspace") {
    ZO_TRY(char32_t rep, get_char(v, "replacement", ctx, "\xE2\x96\x81"));
    // Shares get_prepend_scheme with the "Metaspace" pre-tokenizer, so equal fields, or equally
    // absent ones, give the same scheme on both sides.
    ZO_TRY(PrependScheme scheme, get_prepend_scheme(v, ctx));
    return DecoderPtr(std::make_shared<MetaspaceDecoder>(rep, scheme));
  }
  if (type == "WordPiece") {
    ZO_TRY(std::string prefix, get_string(v, "prefix", ctx, "##"));
    ZO_TRY(bool cleanup, get_bool(v, "cleanup", ctx, true));
    return DecoderPtr(std::make_shared<WordPieceDecoder>(std::move(prefix), cleanup));
  }
  if (type == "BPEDecoder") {
    ZO_TRY(std::string suffix, get_string(v, "suffix", ctx, "</w>"));
    return DecoderPtr(std::make_shared<BpeDecoder>(std::move(suffix)));
  }
  if (type == "Strip") {
    // `content` is one character, while `start` and `stop` are counts; all three are required.
    ZO_TRY(char32_t content, get_char(v, "content", ctx));
    ZO_TRY(uint64_t start, get_uint(v, "start", ctx));
    ZO_TRY(uint64_t stop, get_uint(v, "stop", ctx));
    return DecoderPtr(std::make_shared<StripDecoder>(content, start, stop));
  }
  if (type == "Replace") {
    ZO_TRY(Pattern p, get_pattern(v, ctx));
    ZO_TRY(std::string content, get_string(v, "content", ctx));
    return DecoderPtr(std::make_shared<ReplaceDecoder>(std::move(p), std::move(content)));
  }
  if (type == "CTC") {
    ZO_TRY(std::string pad, get_string(v, "pad_token", ctx, "<pad>"));
    ZO_TRY(std::string delim, get_string(v, "word_delimiter_token", ctx, "|"));
    ZO_TRY(bool cleanup, get_bool(v, "cleanup", ctx, true));
    return DecoderPtr(std::make_shared<CtcDecoder>(std::move(pad), std::move(delim), cleanup));
  }
  if (type == "Sequence") {
    ZO_TRY(auto items, get_array(v, "decoders", ctx));
    std::vector<DecoderPtr> steps;
    // Order matters: each decoder may depend on the form in which the one before it leaves the
    // tokens.
    for (const Value& item : *items) {
      ZO_TRY(DecoderPtr d, load_decoder(item));
      steps.push_back(std::move(d));
    }
    return DecoderPtr(std::make_shared<SequenceDecoder>(std::move(steps)));
  }
  return err("unknown decoder type " + quote_text(type));
}

// Reads the {"token": id} form used by BPE, WordPiece and WordLevel; Unigram has an array instead.
// A single id that token_id refuses fails the whole vocabulary.
Result<Vocab> load_vocab_object(const Value& model, const std::string& ctx) {
  const Value* v = optional_member(model, "vocab");
  if (!v || !v->is_object()) return err(ctx + ": field \"vocab\" must be an object");
  Vocab vocab;
  for (const auto& [token, id] : v->members()) {
    ZO_TRY(uint32_t n, token_id(id, ctx));
    vocab.add(token, n);
  }
  return vocab;
}

Result<ModelPtr> load_model(const Value& v) {
  if (!v.is_object()) return err("the model must be an object");
  std::string type;
  // Unlike the other components, a model without a string "type" is not an error: its kind is
  // inferred from its fields. The order of the tests counts. "merges" comes first because a BPE
  // model may also carry "continuing_subword_prefix", which would otherwise select WordPiece. A
  // null "merges" still selects BPE, as find() is used here and not optional_member.
  if (const Value* t = v.find("type"); t && t->is_string()) {
    type = t->as_string();
  } else if (v.find("merges")) {  // older files leave the type out
    type = "BPE";
  } else if (const Value* vocab = v.find("vocab"); vocab && vocab->is_array()) {
    // An array vocabulary sets Unigram apart; the other kinds map tokens to ids in an object.
    type = "Unigram";
  } else if (v.find("continuing_subword_prefix") || v.find("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    // What remains is an object vocabulary with no field that points to another model.
    type = "WordLevel";
  }
  std::string ctx = "model " + quote_text(type);
  if (type == "BPE") {
    ZO_TRY(Vocab vocab, load_vocab_object(v, ctx));
    std::vector<std::pair<std::string, std::string>> merges;
    // Without merges the list stays empty and is passed to Bpe::create as such.
    if (optional_member(v, "merges")) {
      ZO_TRY(auto items, get_array(v, "merges", ctx));
      merges.reserve(items->size());
      for (const Value& m : *items) {
        if (m.is_string()) {  // "a b"
          const std::string& s = m.as_string();
          size_t sp = s.find(' ');
          // Exactly one blank is required, since a second would make the split ambiguous. "th e"
          // has its blank at 2 and yields "th" and "e"; "the" and "t h e" are refused.
          if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) {
            return err(ctx + ": merge " + quote_text(s) + " is not two tokens separated by a blank");
          }
          merges.emplace_back(s.substr(0, sp), s.substr(sp + 1));
        } else if (m.is_array() && m.items().size() == 2 && m.items()[0].is_string() && m.items()[1].is_string()) {
          // The pair form has no separator, so it can express tokens that contain a blank
          // themselves, such as ["a b", "c"].
          merges.emplace_back(m.items()[0].as_string(), m.items()[1].as_string());
        } else {
          return err(ctx + ": a merge must be a string or a pair of strings");
        }
      }
    }
    BpeOptions o;
    // An absent token leaves the field as BpeOptions initialises it, instead of setting it to some
    // default text.
    if (optional_member(v, "unk_token")) {
      ZO_TRY(std::string unk, get_string(v, "unk_token", ctx));
      o.unk_token = std::move(unk);
    }
    ZO_TRY(o.continuing_subword_prefix, get_string(v, "continuing_subword_prefix", ctx, std::string()));
    ZO_TRY(o.end_of_word_suffix, get_string(v, "end_of_word_suffix", ctx, std::string()));
    ZO_TRY(o.fuse_unk, get_bool(v, "fuse_unk", ctx, false));
    ZO_TRY(o.byte_fallback, get_bool(v, "byte_fallback", ctx, false));
    ZO_TRY(o.ignore_merges, get_bool(v, "ignore_merges", ctx, false));
    // "dropout" only matters for training-time sampling; encoding here is deterministic.
    ZO_TRY_WITH(auto bpe, Bpe::create(std::move(vocab), merges, std::move(o)),
                [&](const std::string& e) { return ctx + ": " + e; });
    return ModelPtr(std::move(bpe));
  }
  if (type == "Unigram") {
    ZO_TRY(auto items, get_array(v, "vocab", ctx));
    std::vector<std::pair<std::string, double>> pieces;
    pieces.reserve(items->size());
    for (const Value& item : *items) {
      // The size is tested before the elements are read, so a short entry such as ["a"] gives the
      // error below and not an access past its end.
      if (!item.is_array() || item.items().size() != 2 || !item.items()[0].is_string() || !item.items()[1].as_f64()) {
        return err(ctx + ": a vocabulary entry must be [piece, score]");
      }
      pieces.emplace_back(item.items()[0].as_string(), *item.items()[1].as_f64());
    }
    // Stays unset when the file gives no id, so that "no unknown token" is not confused with id 0.
    std::optional<uint32_t> unk_id;
    if (const Value* u = optional_member(v, "unk_id")) {
      // The outer variable cannot be filled by the macro's own declaration, so the id is read into
      // a local and then copied.
      ZO_TRY(uint32_t id, token_id(*u, ctx));
      unk_id = id;
    }
    ZO_TRY(bool byte_fallback, get_bool(v, "byte_fallback", ctx, false));
    ZO_TRY_WITH(auto u, Unigram::create(std::move(pieces), unk_id, byte_fallback),
                [&](const std::string& e) { return ctx + ": " + e; });
    return ModelPtr(std::move(u));
  }
  if (type == "WordPiece") {
    ZO_TRY(Vocab vocab, load_vocab_object(v, ctx));
    // WordPiece and WordLevel have different default unknown tokens, "[UNK]" here and "<unk>"
    // below. Both are built directly, whereas Bpe and Unigram go through a create() that can fail.
    ZO_TRY(std::string unk, get_string(v, "unk_token", ctx, "[UNK]"));
    ZO_TRY(std::string prefix, get_string(v, "continuing_subword_prefix", ctx, "##"));
    ZO_TRY(uint64_t max_chars, get_uint(v, "max_input_chars_per_word", ctx, 100));
    return ModelPtr(std::make_shared<WordPiece>(std::move(vocab), std::move(unk), std::move(prefix),
                                                static_cast<size_t>(max_chars)));
  }
  if (type == "WordLevel") {
    ZO_TRY(Vocab vocab, load_vocab_object(v, ctx));
    ZO_TRY(std::string unk, get_string(v, "unk_token", ctx, "<unk>"));
    return ModelPtr(std::make_shared<WordLevel>(std::move(vocab), std::move(unk)));
  }
  return err("unknown model type " + quote_text(type));
}

// The special-token ids that a post-processor puts around a single sequence.
Result<PostProcessorPtr> load_post_processor(const Value& v) {
  // Reduces the supported types to ids placed before and after one sequence. Fields that concern
  // pairs of texts, such as a template's "pair", are not read.
  ZO_TRY(std::string type, type_of(v, "a post-processor"));
  std::string ctx = "post-processor " + quote_text(type);
  // BertProcessing / RobertaProcessing: "cls": [text, id], "sep": [text, id].
  auto pair_id = [&](std::string_view key) -> Result<uint32_t> {
    // Only the id at index 1 is used; the token text at index 0 is not compared with the
    // vocabulary. The lambda captures `v` and `ctx` by reference and is used only within this
    // call.
    const Value* p = optional_member(v, key);
    if (!p || !p->is_array() || p->items().size() != 2) {
      return err(ctx + ": field " + quote_text(key) + " must be [token, id]");
    }
    return token_id(p->items()[1], ctx);
  };
  // Both lists are empty: this type contributes no ids, yet it must be accepted so that documents
  // naming it load.
  if (type == "ByteLevel")
    return PostProcessorPtr(std::make_shared<TemplatePostProcessor>(std::vector<uint32_t>{}, std::vector<uint32_t>{}));
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    ZO_TRY(uint32_t cls, pair_id("cls"));
    ZO_TRY(uint32_t sep, pair_id("sep"));
    return PostProcessorPtr(
        std::make_shared<TemplatePostProcessor>(std::vector<uint32_t>{cls}, std::vector<uint32_t>{sep}));
  }
  if (type == "TemplateProcessing") {
    // Walks the template from left to right. With items A, Sequence, B, where A has ids [1] and B
    // has ids [2, 3], `before` becomes {1} and `after` becomes {2, 3}.
    ZO_TRY(auto single, get_array(v, "single", ctx));
    const Value* specials = optional_member(v, "special_tokens");
    std::vector<uint32_t> before, after;
    bool seen_sequence = false;
    for (const Value& item : *single) {
      if (const Value* s = item.find("Sequence")) {
        (void)s;
        // The flag is never reset, so special tokens after the first Sequence go to `after`. A
        // template without a Sequence puts all its ids in `before`.
        seen_sequence = true;
        continue;
      }
      const Value* st = item.find("SpecialToken");
      if (!st || !st->is_object()) return err(ctx + ": a template item must be a Sequence or a SpecialToken");
      ZO_TRY(std::string name, get_string(*st, "id", ctx));
      // Names are resolved in the post-processor's own "special_tokens" table, not in the model or
      // the added tokens. The table may be absent as long as the template names no special token.
      const Value* entry = specials ? specials->find(name) : nullptr;
      if (!entry || !entry->is_object()) return err(ctx + ": missing special token " + quote_text(name));
      ZO_TRY(auto ids, get_array(*entry, "ids", ctx));
      // One special token may stand for several ids, which are added in the order listed.
      for (const Value& id : *ids) {
        ZO_TRY(uint32_t n, token_id(id, ctx));
        (seen_sequence ? after : before).push_back(n);
      }
    }
    return PostProcessorPtr(std::make_shared<TemplatePostProcessor>(std::move(before), std::move(after)));
  }
  if (type == "Sequence") {
    ZO_TRY(auto items, get_array(v, "processors", ctx));
    std::vector<PostProcessorPtr> steps;
    // Nested processors are loaded by the same function, in file order, and one failure drops the
    // whole sequence.
    for (const Value& item : *items) {
      ZO_TRY(PostProcessorPtr p, load_post_processor(item));
      steps.push_back(std::move(p));
    }
    return PostProcessorPtr(std::make_shared<SequencePostProcessor>(std::move(steps)));
  }
  return err("unknown post-processor type " + quote_text(type));
}

// An absent or null list means no added tokens. File order is kept because the Tokenizer
// constructor hands out ids by walking the list, so reordering it could change the ids of new
// tokens.
Result<std::vector<AddedToken>> load_added_tokens(const Value& doc) {
  std::vector<AddedToken> out;
  const Value* list = optional_member(doc, "added_tokens");
  if (!list) return out;
  if (!list->is_array()) return err("\"added_tokens\" must be an array");
  for (const Value& item : list->items()) {
    if (!item.is_object()) return err("an added token must be an object");
    const std::string ctx = "added token";
    AddedToken t;
    ZO_TRY(t.content, get_string(item, "content", ctx));
    const Value* id = optional_member(item, "id");
    // The id must be present and in range, but it is not final: the Tokenizer constructor sets it
    // again from the vocabulary and the tokens before it. The token's text is in the message
    // because a list may hold many.
    if (!id) return err(ctx + " " + quote_text(t.content) + ": missing field \"id\"");
    ZO_TRY(t.id, token_id(*id, ctx + " " + quote_text(t.content)));
    ZO_TRY(t.special, get_bool(item, "special", ctx, false));
    ZO_TRY(t.single_word, get_bool(item, "single_word", ctx, false));
    ZO_TRY(t.lstrip, get_bool(item, "lstrip", ctx, false));
    ZO_TRY(t.rstrip, get_bool(item, "rstrip", ctx, false));
    // The default depends on `special`, which therefore has to be read first. A special token
    // without this field is matched in the raw input; an ordinary one is matched after
    // normalisation.
    ZO_TRY(t.normalized, get_bool(item, "normalized", ctx, !t.special));
    out.push_back(std::move(t));
  }
  return out;
}

// True means left. Truncation then drops ids from the start, and padding inserts them at the
// start. The default is right for both.
Result<bool> get_direction(const Value& obj, const std::string& ctx) {
  ZO_TRY(std::string d, get_string(obj, "direction", ctx, "Right"));
  if (d == "Right") return false;
  if (d == "Left") return true;
  return err(ctx + ": unknown direction " + quote_text(d));
}

Result<Truncation> load_truncation(const Value& v) {
  const std::string ctx = "truncation";
  if (!v.is_object()) return err(ctx + " must be an object");
  Truncation t;
  // The length is required and may be 0. Tokenizer::encode_unpadded then drops all ids of the text
  // and keeps just those the post-processor adds.
  ZO_TRY(uint64_t max, get_uint(v, "max_length", ctx));
  t.max_length = static_cast<size_t>(max);
  ZO_TRY(t.from_left, get_direction(v, ctx));
  // The strategy only chooses between the two texts of a pair; stride only shapes overflow
  // pieces, which single encodings do not return. Both are checked, not used.
  ZO_TRY(std::string strategy, get_string(v, "strategy", ctx, "LongestFirst"));
  // Checking a value that is not used still turns a misspelt strategy into an error instead of
  // letting it pass unnoticed.
  if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond") {
    return err(ctx + ": unknown strategy " + quote_text(strategy));
  }
  ZO_TRY(uint64_t stride, get_uint(v, "stride", ctx, 0));
  (void)stride;
  return t;
}

Result<Padding> load_padding(const Value& v) {
  const std::string ctx = "padding";
  if (!v.is_object()) return err(ctx + " must be an object");
  Padding p;
  const Value* strategy = optional_member(v, "strategy");
  // Three inputs are valid: {"Fixed": n}, "BatchLongest", or no strategy. The last two leave
  // `fixed_length` unset, so encode_batch pads to its longest entry, while a single encode starts
  // from the text's own length and can grow only through `multiple_of`.
  if (strategy && strategy->is_object()) {
    const Value* fixed = strategy->find("Fixed");
    if (!fixed || !fixed->as_u64()) return err(ctx + ": \"strategy\" must be \"BatchLongest\" or {\"Fixed\": n}");
    p.fixed_length = static_cast<size_t>(*fixed->as_u64());
  } else if (strategy && !(strategy->is_string() && strategy->as_string() == "BatchLongest")) {
    return err(ctx + ": \"strategy\" must be \"BatchLongest\" or {\"Fixed\": n}");
  }
  ZO_TRY(p.on_left, get_direction(v, ctx));
  // Zero, the default, turns rounding off. Otherwise Tokenizer::pad rounds the target up, also a
  // fixed one: with "Fixed": 10 and a multiple of 8, 10 % 8 is 2, so 6 is added and the length
  // becomes 16.
  ZO_TRY(uint64_t multiple, get_uint(v, "pad_to_multiple_of", ctx, 0));
  p.multiple_of = static_cast<size_t>(multiple);
  // Without the field the pad id stays 0, as Padding initialises it. Only the id is read; a pad
  // token's text in the file is not looked at.
  if (const Value* id = optional_member(v, "pad_id")) {
    ZO_TRY(p.pad_id, token_id(*id, ctx));
  }
  return p;
}

}  // namespace

Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(std::string_view json) {
  // `doc` owns the values that the loaders point into, so it has to live until the last one has
  // returned. Converting the parser's error to a string gives it the same form as the loaders' own
  // errors.
  ZO_TRY_WITH(const Value doc, base::json::parse(json), [](const auto& e) { return e.to_string(); });
  if (!doc.is_object()) return err("a tokenizer description must be a JSON object");
  Parts parts;
  // The parts are loaded one after another and the first error is returned, so a document with
  // several mistakes reports them one at a time.
  if (const Value* t = optional_member(doc, "truncation")) {
    ZO_TRY(parts.truncation, load_truncation(*t));
  }
  if (const Value* p = optional_member(doc, "padding")) {
    ZO_TRY(parts.padding, load_padding(*p));
  }
  const Value* model = optional_member(doc, "model");
  // The model is the one required part, and the check must come before create(): the Tokenizer
  // constructor uses the model pointer without testing it.
  if (!model) return err("missing field \"model\"");
  ZO_TRY(parts.model, load_model(*model));
  if (const Value* n = optional_member(doc, "normalizer")) {
    ZO_TRY(parts.normalizer, load_normalizer(*n));
  }
  if (const Value* p = optional_member(doc, "pre_tokenizer")) {
    ZO_TRY(parts.pre_tokenizer, load_pre_tokenizer(*p));
  }
  if (const Value* p = optional_member(doc, "post_processor")) {
    ZO_TRY(parts.post_processor, load_post_processor(*p));
  }
  if (const Value* d = optional_member(doc, "decoder")) {
    ZO_TRY(parts.decoder, load_decoder(*d));
  }
  // Needs no presence test here, since load_added_tokens itself returns an empty list when the
  // field is missing.
  ZO_TRY(parts.added_tokens, load_added_tokens(doc));
  // Ids, lookup tables and matchers for the added tokens are built inside this call, which has no
  // way to report an error; whatever can be refused has to be refused above.
  return create(std::move(parts));
}

Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_file(const std::string& path) {
  // Passes on only the message of a read error. `text` owns the bytes that from_json views, and it
  // outlives the call.
  ZO_TRY_WITH(const std::string text, base::read_file(path), [](const auto& e) { return e.message; });
  return from_json(text);
}

}  // namespace zo::tokenizer
