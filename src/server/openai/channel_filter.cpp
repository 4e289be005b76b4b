/*
 * Drops channel markers and hidden channel contents from a stream of token ids, one id at a time.
 * from_tokenizer sets exactly one of two state machines, and filter feeds that one. Their state
 * lives between calls, so a channel may open in one batch and close in a later one. The state sits
 * behind shared pointers, so copies of a filter advance the same stream. The Gemma 4 machine also
 * stores what it hides, for the fallback text and the reasoning tokens.
 */
#include "server/openai/channel_filter.h"

#include <algorithm>

#include "base/text.h"
#include "server/openai/value_tests.h"
#include "server/templates/output_decoding.h"

namespace zo::server::openai {

// A channel marker leads to kHeader, which collects the name up to the message marker; the name
// then selects passing or suppressing. For example, channel, analysis, message, A, end, channel,
// final, message, B releases only B.
struct ChatChannelStreamFilter::Harmony {
  enum class State { kPassThrough, kHeader, kSuppressing };

  tokenizer::EngineTokenizer tokenizer;
  uint32_t channel = 0, message = 0, end = 0, ret = 0;
  std::optional<uint32_t> start, call, final_name, analysis, commentary;
  State state = State::kPassThrough;
  std::vector<uint32_t> header;

  // A marker the tokenizer does not know never matches.
  bool is(std::optional<uint32_t> id, uint32_t t) const { return id && *id == t; }

  // Single-token names are settled by id. Other headers are decoded, trimmed and lowercased, so "
  // Final" counts as final; a header that fails to decode does not, and its channel is suppressed.
  bool header_is_final() const {
    if (header.size() == 1) {
      if (is(final_name, header[0])) return true;
      if (is(analysis, header[0]) || is(commentary, header[0])) return false;
    }
    auto name = tokenizer.decode(header, true);
    return name.ok() && base::ascii_lowercase(base::trim_unicode_white_space(*name)) == "final";
  }

  void push(uint32_t t, std::vector<uint32_t>& out) {
    // Tested before the state, so a new channel also ends a suppressed one that had no end marker.
    if (t == channel) {
      state = State::kHeader;
      header.clear();
      return;
    }
    switch (state) {
      case State::kPassThrough:
        if (t == message || t == end || t == ret || is(start, t) || is(call, t)) return;
        out.push_back(t);
        return;
      case State::kHeader:
        // These markers are dropped without leaving the header; only the message marker completes
        // it.
        if (t == end || t == ret || is(start, t) || is(call, t)) return;
        if (t == message) {
          state = header_is_final() ? State::kPassThrough : State::kSuppressing;
          header.clear();
          return;
        }
        header.push_back(t);
        return;
      case State::kSuppressing:
        // The call marker is not in this list, so suppression continues past it.
        if (t == end || t == ret || is(start, t)) state = State::kPassThrough;
        return;
    }
  }
};

// The phase tells whether output has begun with a bare thought, while in_channel tracks an
// explicit channel and takes priority over it. With a known thought token, the ids newline,
// thought, X, close, Y release only Y and leave thought and X in channel_tokens.
struct ChatChannelStreamFilter::Gemma4 {
  enum class Phase { kStart, kThought, kAnswer };

  std::vector<uint32_t> whitespace_ids;
  // Leading whitespace waits here until the next token shows whether it belongs to the answer or
  // precedes hidden text.
  std::vector<uint32_t> held_whitespace;
  // Restarted at each opening marker, whereas reasoning_tokens grows across channels until it is
  // taken.
  std::vector<uint32_t> channel_tokens;
  std::vector<uint32_t> reasoning_tokens;
  std::optional<uint32_t> thought;
  uint32_t open = 0, close = 0;
  bool in_channel = false;
  bool visible_content = false;
  bool keep_reasoning = false;
  Phase phase = Phase::kStart;

  // Reasoning is collected only from the moment the flag is set; earlier tokens are not added
  // afterwards.
  void keep(uint32_t t) {
    channel_tokens.push_back(t);
    if (keep_reasoning) reasoning_tokens.push_back(t);
  }

  void enter_answer(uint32_t t, std::vector<uint32_t>& out) {
    phase = Phase::kAnswer;
    // The held whitespace goes out before the token that released it, which keeps the original
    // order.
    out.insert(out.end(), held_whitespace.begin(), held_whitespace.end());
    held_whitespace.clear();
    if (t != close) out.push_back(t);
  }

  void push(uint32_t t, std::vector<uint32_t>& out) {
    if (in_channel) {
      if (t == close) {
        in_channel = false;
      } else {
        keep(t);
      }
      return;
    }
    if (t == open) {
      in_channel = true;
      channel_tokens.clear();
      // An opening channel settles the start: the whitespace before it is discarded, and a later
      // bare thought token is ordinary answer text.
      if (phase == Phase::kStart) {
        phase = Phase::kAnswer;
        held_whitespace.clear();
      }
      return;
    }
    switch (phase) {
      case Phase::kThought:
        if (t == close) {
          phase = Phase::kAnswer;
        } else {
          keep(t);
        }
        return;
      case Phase::kAnswer:
        if (t != close) out.push_back(t);
        return;
      case Phase::kStart:
        if (!thought) {
          enter_answer(t, out);
          return;
        }
        if (std::find(whitespace_ids.begin(), whitespace_ids.end(), t) != whitespace_ids.end()) {
          held_whitespace.push_back(t);
          return;
        }
        if (t == *thought) {
          phase = Phase::kThought;
          held_whitespace.clear();
          keep(t);
          return;
        }
        enter_answer(t, out);
        return;
    }
  }
};

std::optional<ChatChannelStreamFilter> ChatChannelStreamFilter::from_tokenizer(
    const tokenizer::EngineTokenizer& tokenizer) {
  auto channel = tokenizer.token_to_id("<|channel|>");
  auto message = tokenizer.token_to_id("<|message|>");
  auto end = tokenizer.token_to_id("<|end|>");
  auto ret = tokenizer.token_to_id("<|return|>");
  if (channel && message && end && ret) {
    ChatChannelStreamFilter f;
    // The initializer is positional, so its order must match the member order of Harmony; several
    // neighbours share a type and a swap would still compile.
    f.harmony_ = std::make_shared<Harmony>(Harmony{tokenizer,
                                                   *channel,
                                                   *message,
                                                   *end,
                                                   *ret,
                                                   tokenizer.token_to_id("<|start|>"),
                                                   tokenizer.token_to_id("<|call|>"),
                                                   tokenizer.token_to_id("final"),
                                                   tokenizer.token_to_id("analysis"),
                                                   tokenizer.token_to_id("commentary"),
                                                   Harmony::State::kPassThrough,
                                                   {}});
    return f;
  }
  auto open = tokenizer.token_to_id("<|channel>");
  auto close = tokenizer.token_to_id("<channel|>");
  if (!open || !close) return std::nullopt;
  auto g = std::make_shared<Gemma4>();
  g->open = *open;
  g->close = *close;
  g->thought = tokenizer.token_to_id("thought");
  for (std::string_view ws : {" ", "\n", "\n\n", " \n"}) {
    auto ids = tokenizer.encode(ws, false);
    // Strings that encode to several ids are skipped, because push compares one id at a time.
    if (ids.ok() && ids->size() == 1) g->whitespace_ids.push_back((*ids)[0]);
  }
  ChatChannelStreamFilter f;
  f.gemma4_ = std::move(g);
  return f;
}

std::vector<uint32_t> ChatChannelStreamFilter::filter(std::span<const uint32_t> ids) {
  std::vector<uint32_t> out;
  for (uint32_t t : ids) {
    if (harmony_) {
      harmony_->push(t, out);
    } else {
      gemma4_->push(t, out);
    }
  }
  return out;
}

std::optional<std::string> ChatChannelStreamFilter::take_fallback_text(IncrementalDecoder& decoder) {
  if (!gemma4_ || gemma4_->visible_content) return std::nullopt;
  // Emptied before decoding, so a second call finds nothing even if this decode fails.
  std::vector<uint32_t> tokens = std::exchange(gemma4_->channel_tokens, {});
  if (tokens.empty()) return std::nullopt;
  auto text = decoder.push(tokens);
  if (!text.ok()) return std::nullopt;
  std::string_view rest = strip_gemma4_channel_name_header(*text);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void ChatChannelStreamFilter::set_visible_content() {
  if (gemma4_) gemma4_->visible_content = true;
}

void ChatChannelStreamFilter::set_keep_reasoning() {
  if (gemma4_) gemma4_->keep_reasoning = true;
}

std::vector<uint32_t> ChatChannelStreamFilter::take_reasoning_tokens() {
  if (!gemma4_) return {};
  return std::exchange(gemma4_->reasoning_tokens, {});
}

}  // namespace zo::server::openai
