// ChatChannelStreamFilter: works on generated token ids before they are decoded, for models
// whose chat output is divided into channels by special tokens.
//
// - gpt-oss harmony ("<|channel|>NAME<|message|>...<|end|>"): only the "final" channel and text
//   outside any channel pass; "analysis" and "commentary" vanish; every harmony marker is
//   dropped.
// - Gemma 4 ("<|channel>NAME ... <channel|>"): channel contents are held back (and, with
//   keep-reasoning set, collected as reasoning tokens); output that opens with the bare
//   "thought" token is a thought channel up to "<channel|>". When nothing visible was released,
//   `take_fallback_text` hands the last channel's text over as the answer.
//
// `from_tokenizer` picks the variant from the tokens the tokenizer knows; none when it knows
// neither set. One per stream; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/openai/incremental_decoder.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

class ChatChannelStreamFilter {
 public:
  static std::optional<ChatChannelStreamFilter> from_tokenizer(const tokenizer::EngineTokenizer& tokenizer);

  // The ids to decode as visible text, in order.
  std::vector<uint32_t> filter(std::span<const uint32_t> ids);
  // Gemma 4 only, while no visible text was released: the last channel's text without its
  // name header, through the stream's response decoder; else none.
  std::optional<std::string> take_fallback_text(IncrementalDecoder& decoder);

  bool is_gemma4() const { return gemma4_ != nullptr; }
  // Gemma 4 flags set by the stream (no effect on the harmony variant).
  void set_visible_content();
  void set_keep_reasoning();
  // Gemma 4: the thought tokens collected since the last call (keep-reasoning only).
  std::vector<uint32_t> take_reasoning_tokens();

 private:
  struct Harmony;
  struct Gemma4;
  std::shared_ptr<Harmony> harmony_;
  std::shared_ptr<Gemma4> gemma4_;
};

}  // namespace zo::server::openai
