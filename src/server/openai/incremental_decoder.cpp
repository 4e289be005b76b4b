#include "server/openai/incremental_decoder.h"

namespace zo::server::openai {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

IncrementalDecoder::DecodeResult IncrementalDecoder::decode(size_t begin, size_t end) const {
  return tokenizer_.decode(std::span<const uint32_t>(tokens_.data() + begin, end - begin), true);
}

IncrementalDecoder::DecodeResult IncrementalDecoder::push(std::span<const uint32_t> ids) {
  tokens_.insert(tokens_.end(), ids.begin(), ids.end());
  if (prefix_offset_ == read_offset_) {
    ZO_TRY(std::string text, decode(prefix_offset_, tokens_.size()));
    if (!text.empty()) {
      if (text.ends_with(kReplacement)) return std::string();
      // The released tokens stay as left context of the next delta: decoders such as the
      // SentencePiece ones drop a word's leading space at the start of a decode.
      read_offset_ = tokens_.size();
      return text;
    }
  }
  ZO_TRY(std::string prefix, decode(prefix_offset_, read_offset_));
  ZO_TRY(std::string full, decode(prefix_offset_, tokens_.size()));
  if (full.ends_with(kReplacement)) return std::string();
  if (!full.starts_with(prefix)) return restart_window();
  if (full.size() <= prefix.size()) return std::string();
  if (!prefix.empty() && is_continuation_byte(full[prefix.size()])) return std::string();
  prefix_offset_ = read_offset_;
  read_offset_ = tokens_.size();
  return full.substr(prefix.size());
}

// The decode in context no longer begins with the text already released, and no character is
// pending: a byte-fallback decoder turns a whole run of byte tokens into replacement
// characters once a later byte makes the run invalid UTF-8 (";" released, then a stray
// continuation byte turns both into two U+FFFD). Released text cannot be taken back, and no
// later token can bring that run back, so waiting would hold back the rest of the stream for
// good. The pending tokens are released decoded on their own instead, and the window starts
// afresh at them.
IncrementalDecoder::DecodeResult IncrementalDecoder::restart_window() {
  ZO_TRY(std::string rest, decode(read_offset_, tokens_.size()));
  if (rest.empty() || rest.ends_with(kReplacement)) return std::string();
  prefix_offset_ = read_offset_;
  read_offset_ = tokens_.size();
  return rest;
}

IncrementalDecoder::DecodeResult IncrementalDecoder::finish() {
  if (read_offset_ == tokens_.size()) return std::string();
  ZO_TRY(std::string prefix, decode(prefix_offset_, read_offset_));
  ZO_TRY(std::string full, decode(prefix_offset_, tokens_.size()));
  if (full.starts_with(prefix)) {
    prefix_offset_ = read_offset_ = tokens_.size();
    return full.substr(prefix.size());
  }
  // As in push: the released text is contradicted, so the rest is decoded on its own rather
  // than dropped.
  ZO_TRY(std::string rest, decode(read_offset_, tokens_.size()));
  prefix_offset_ = read_offset_ = tokens_.size();
  return rest;
}

}  // namespace zo::server::openai
