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
  if (full.size() <= prefix.size() || full.ends_with(kReplacement) || !full.starts_with(prefix)) {
    return std::string();
  }
  if (!prefix.empty() && is_continuation_byte(full[prefix.size()])) return std::string();
  prefix_offset_ = read_offset_;
  read_offset_ = tokens_.size();
  return full.substr(prefix.size());
}

IncrementalDecoder::DecodeResult IncrementalDecoder::finish() {
  if (read_offset_ == tokens_.size()) return std::string();
  ZO_TRY(std::string prefix, decode(prefix_offset_, read_offset_));
  ZO_TRY(std::string full, decode(prefix_offset_, tokens_.size()));
  prefix_offset_ = read_offset_ = tokens_.size();
  if (full.size() >= prefix.size() && full.starts_with(prefix)) return full.substr(prefix.size());
  return std::string();
}

}  // namespace zo::server::openai
