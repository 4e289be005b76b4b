/*
 * Splits generated token ids into answer and reasoning in two ways. The GLM and Gemma 4 decoders
 * look up marker ids in the vocabulary and cut the id list before decoding, with special tokens
 * skipped. The gpt-oss and DeepSeek decoders keep special tokens in the decoded text and cut at
 * the marker strings, in helpers that can be used on text alone. Tokenizer errors leave through
 * ZO_TRY.
 */
#include "server/templates/output_decoding.h"

#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace zo::server {
namespace {

// Trims as well as tests, so reasoning loses its outer white space while an answer may keep it.
std::optional<std::string> non_blank(std::string_view s) {
  s = base::trim_unicode_white_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Removes every span that starts with `marker`, ending after the first "<|end|>" that follows,
// else after the first "<|return|>", else before the first "<|start|>", else at the end.
std::string remove_channel_spans(std::string text, std::string_view marker) {
  // The search resumes at `at`, because the erase moves the following text there and it may begin
  // with another marker.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    size_t from = at + marker.size();
    size_t stop = text.size();
    // The order is a priority, not a race: a distant "<|end|>" wins over a nearer "<|start|>". The
    // 7 and 10 below are the lengths of the end markers, which go with the span; "<|start|>"
    // stays, as it opens the next message.
    if (size_t e = text.find("<|end|>", from); e != std::string::npos) {
      stop = e + 7;
    } else if (size_t r = text.find("<|return|>", from); r != std::string::npos) {
      stop = r + 10;
    } else if (size_t s = text.find("<|start|>", from); s != std::string::npos) {
      stop = s;
    }
    text.erase(at, stop - at);
  }
  return text;
}

}  // namespace

base::Result<std::string> decode_glm_chat_output(const tokenizer::Tokenizer& tok, std::span<const uint32_t> ids) {
  std::unordered_map<uint32_t, std::string_view> markup;
  for (std::string_view t : {"<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>"}) {
    // Markup the vocabulary lacks is left out of the map, so a model without tool calls takes the
    // plain path below.
    if (auto id = tok.token_to_id(t)) markup.emplace(*id, t);
  }
  bool any = false;
  for (uint32_t id : ids) any = any || markup.count(id) != 0;
  if (!any) return tok.decode(ids, true);
  std::string out;
  size_t run = 0;
  // Goes one step past the end to flush the last run. With ids 0, 6, 5, 7 and markup 6, index 1
  // decodes the run {0} and adds the tag, and index 4 decodes {5, 7}.
  for (size_t i = 0; i <= ids.size(); ++i) {
    auto it = i < ids.size() ? markup.find(ids[i]) : markup.end();
    if (i < ids.size() && it == markup.end()) continue;
    ZO_TRY(std::string text, tok.decode(ids.subspan(run, i - run), true));
    out += text;
    if (i < ids.size()) out += it->second;
    run = i + 1;
  }
  return out;
}

// The result is a view into `text`, which must outlive it. Text without a line break is returned
// whole, so a lone word is not mistaken for a header.
std::string_view strip_gemma4_channel_name_header(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view first = base::trim_unicode_white_space(text.substr(0, nl));
  if (first.empty()) return text;
  for (char c : first) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return text;
  }
  return text.substr(nl + 1);
}

base::Result<DecodedReply> decode_gemma4_chat_output_with_reasoning(const tokenizer::Tokenizer& tok,
                                                                    std::span<const uint32_t> ids) {
  auto open = tok.token_to_id("<|channel>");
  auto close = tok.token_to_id("<channel|>");
  auto whole = [&]() -> base::Result<DecodedReply> {
    ZO_TRY(std::string text, tok.decode(ids, true));
    return DecodedReply{std::move(text), std::nullopt};
  };
  // Without both ids the channels cannot be told apart, so everything counts as answer.
  if (!open || !close) return whole();
  std::vector<std::vector<uint32_t>> channels;
  std::vector<uint32_t> answer;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Collects up to the next close id; without one, the rest of the list belongs to the channel.
    // A second open id inside it is taken as content.
    if (ids[i] == *open) {
      std::vector<uint32_t> seg;
      size_t j = i + 1;
      while (j < ids.size() && ids[j] != *close) seg.push_back(ids[j++]);
      channels.push_back(std::move(seg));
      i = j;  // past the close id (or the end)
    } else if (ids[i] == *close) {
      // A close without an open: what came before was a channel whose opener was not generated.
      if (!answer.empty()) channels.push_back(std::exchange(answer, {}));
    } else {
      answer.push_back(ids[i]);
    }
  }
  // Also reached when the only marker was a close id with nothing before it.
  if (channels.empty()) return whole();
  std::vector<std::string> texts;
  for (const auto& seg : channels) {
    ZO_TRY(std::string text, tok.decode(seg, true));
    texts.emplace_back(strip_gemma4_channel_name_header(text));
  }
  ZO_TRY(std::string answer_text, tok.decode(answer, true));
  // A reply made up of channels alone would have a blank answer, so the last channel takes its
  // place and leaves the reasoning. `texts` has an entry here because `channels` was not empty.
  if (base::trim_unicode_white_space(answer_text).empty()) {
    answer_text = std::move(texts.back());
    texts.pop_back();
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  return DecodedReply{std::move(answer_text), non_blank(joined)};
}

// Drops the reasoning, but a reply with only a channel still yields that channel's text.
base::Result<std::string> decode_gemma4_chat_output(const tokenizer::Tokenizer& tok, std::span<const uint32_t> ids) {
  ZO_TRY(DecodedReply r, decode_gemma4_chat_output_with_reasoning(tok, ids));
  return std::move(r.answer);
}

std::string gpt_oss_answer_from_text(std::string_view text) {
  constexpr std::string_view kFinal = "<|channel|>final<|message|>";
  // The last final channel wins if there are several.
  if (size_t at = text.rfind(kFinal); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kFinal.size());
    size_t cut = rest.size();
    // A marker that is not found gives npos, the largest value, so the minimum ignores it.
    for (std::string_view end : {"<|return|>", "<|end|>", "<|start|>"}) cut = std::min(cut, rest.find(end));
    return std::string(base::trim_unicode_white_space(rest.substr(0, cut)));
  }
  // Spans go before the markers are erased below, since the markers are what delimits them.
  std::string out = remove_channel_spans(std::string(text), "<|channel|>analysis<|message|>");
  out = remove_channel_spans(std::move(out), "<|channel|>commentary<|message|>");
  // The longer "<|start|>" forms come first; otherwise the bare marker would go and leave the role
  // name in the answer.
  for (std::string_view m :
       {"<|start|>assistant", "<|start|>user", "<|start|>system", "<|start|>developer", "<|start|>tool", "<|start|>",
        "<|end|>", "<|return|>", "<|message|>", "<|channel|>", "<|call|>", "<|endoftext|>"}) {
    for (size_t at = out.find(m); at != std::string::npos; at = out.find(m, at)) out.erase(at, m.size());
  }
  return std::string(base::trim_unicode_white_space(out));
}

base::Result<std::string> decode_gpt_oss_chat_output(const tokenizer::Tokenizer& tok, std::span<const uint32_t> ids) {
  ZO_TRY(std::string text, tok.decode(ids, false));
  return gpt_oss_answer_from_text(text);
}

DecodedReply deepseek_reply_from_text(std::string_view text) {
  size_t at = text.find("</think>");
  // Without the closing tag the model was still reasoning, so the answer is empty.
  if (at == std::string_view::npos) return DecodedReply{"", non_blank(text)};
  return DecodedReply{std::string(text.substr(at + 8)), non_blank(text.substr(0, at))};
}

base::Result<DecodedReply> decode_deepseek_chat_output_with_reasoning(const tokenizer::Tokenizer& tok,
                                                                      std::span<const uint32_t> ids) {
  ZO_TRY(std::string text, tok.decode(ids, false));
  return deepseek_reply_from_text(text);
}

std::string sanitize_deepseek_non_thinking_output(std::string_view text) {
  // A missing marker gives npos, which keeps the whole text.
  text = text.substr(0, text.find("<|eot|>"));
  text = text.substr(0, text.find("</think>"));
  return std::string(text);
}

}  // namespace zo::server
