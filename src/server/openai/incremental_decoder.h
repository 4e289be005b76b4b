// IncrementalDecoder: turns a growing list of generated token ids into text deltas that never
// split a UTF-8 character and never change text already released, although a tokenizer decodes
// in context (a token's text may depend on its left neighbour; one character may span tokens).
//
// Each push decodes at most two windows that start at the prefix offset (the left context of
// the pending tokens), so a long answer is not decoded from its start at every step. A decode
// ending in U+FFFD means a character is still incomplete: nothing is released until a later
// push completes it; `finish` releases whatever is left (an incomplete tail as U+FFFD).
// When the decode in context contradicts text already released (a byte-fallback run that a
// later byte made invalid), the pending tokens are released decoded on their own, so the rest
// of the stream is never held back or lost; only then can the joined deltas differ from the
// whole decode.
// Special tokens are skipped. One per stream; not thread-safe.
//
//   IncrementalDecoder dec(tokenizer);
//   for (auto& step : steps) { ZO_TRY(std::string delta, dec.push(step.tokens)); send(delta); }
//   ZO_TRY(std::string rest, dec.finish());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

class IncrementalDecoder {
 public:
  using DecodeResult = base::Result<std::string, tokenizer::EngineTokenizerError>;

  explicit IncrementalDecoder(tokenizer::EngineTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // The text the new ids complete (possibly empty), or the tokenizer's error.
  DecodeResult push(std::span<const uint32_t> ids);
  // Everything not yet released (possibly empty); afterwards nothing is pending.
  DecodeResult finish();

  const tokenizer::EngineTokenizer& tokenizer() const { return tokenizer_; }

 private:
  DecodeResult decode(size_t begin, size_t end) const;
  DecodeResult restart_window();

  tokenizer::EngineTokenizer tokenizer_;
  std::vector<uint32_t> tokens_;
  size_t prefix_offset_ = 0;  // invariant: prefix_offset_ <= read_offset_ <= tokens_.size()
  size_t read_offset_ = 0;
};

}  // namespace zo::server::openai
