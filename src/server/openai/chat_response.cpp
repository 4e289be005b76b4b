/*
 * Turns a finished generation into a chat completion record in one pass over its text. The text is
 * first split into reasoning and answer, and only the answer goes on to tool-call extraction and
 * stop matching, so a marker or stop inside separated reasoning has no effect. Extraction works in
 * rounds: each round collects the markers, takes the first readable call and hands the remaining
 * text to the next round. Usage and log-probabilities come from the token data of the generation
 * instead, so they do not follow cuts made in the text.
 */
#include "server/openai/chat_response.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/saturating.h"
#include "base/text.h"
#include "server/openai/client_stops.h"
#include "server/openai/dsml.h"
#include "server/openai/gemma4_tool_syntax.h"
#include "server/openai/non_stream.h"
#include "server/openai/tool_call_extract.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"
#include "server/templates/output_decoding.h"

namespace zo::server::openai {
namespace {

using base::saturate_u32;

struct Split {
  std::string content;
  std::optional<std::string> reasoning;
};

// Tries the most explicit evidence first and returns at the first rule that applies. The order
// matters: the rule for a lone closing tag would also match a complete pair, and the Qwen rule
// would take any untagged text as reasoning.
Split separate_reasoning(std::string text, std::string_view model_id, bool thinking,
                         std::optional<std::string> reasoning) {
  // With thinking off, reasoning passed in by the caller is dropped and tags in the text stay as
  // they are. Only DeepSeek V4 text is cleaned.
  if (!thinking) {
    if (is_deepseek_v4_model(model_id)) text = sanitize_deepseek_non_thinking_output(text);
    return {std::move(text), std::nullopt};
  }
  // Reasoning that was already separated wins, and the text is not searched for tags again.
  if (reasoning) return {std::move(text), std::move(reasoning)};
  if (auto split = split_tagged_reasoning(text, "<think>", "</think>")) {
    return {std::move(split->first), std::move(split->second)};
  }
  // Handles output that begins inside the reasoning, with no opening tag: "abc</think> answer"
  // gives the reasoning "abc" and the content "answer". The 8 is the length of "</think>".
  if (size_t close = text.find("</think>"); close != std::string::npos) {
    std::string_view before = std::string_view(text).substr(0, close);
    if (before.find("<think>") == std::string_view::npos) {
      return {std::string(base::trim_unicode_white_space(std::string_view(text).substr(close + 8))),
              std::string(base::trim_unicode_white_space(before))};
    }
  }
  if (auto split = split_tagged_reasoning(text, "<|channel>thought\n", "<channel|>")) {
    return {std::move(split->first), std::move(split->second)};
  }
  std::string_view trimmed = base::trim_unicode_white_space(text);
  // A Qwen thinking model that never closed its reasoning has not reached the answer, so the whole
  // trimmed text becomes reasoning and the content is empty. Blank text, other models and text
  // with an unclosed "<think>" keep everything as content.
  if (trimmed.empty() || text.find("<think>") != std::string::npos || text.find("</think>") != std::string::npos ||
      !is_qwen_thinking_model(model_id)) {
    return {std::move(text), std::nullopt};
  }
  return {std::string(), std::string(trimmed)};
}

// The name is made canonical before the arguments, because the contract looks at the arguments
// under the canonical name. Without a contract both pass through unchanged. The id is built from
// the position alone, so it is unique only within one response.
OpenAiToolCall contract_call(size_t number, std::string name, std::string arguments,
                             const OpenAiToolContract* contract) {
  if (contract) {
    name = contract->canonical_tool_name(name);
    arguments = contract->canonical_arguments(name, arguments);
  }
  OpenAiToolCall call;
  call.id = "call_" + std::to_string(number);
  call.function = OpenAiFunctionCall{std::move(name), std::move(arguments)};
  return call;
}

// Cuts the tool calls out of `content`, numbering them from 0. A plain opening DSML
// "tool_calls" tag (no attributes: the opener the live stream recognises) decides the syntax:
// its calls are taken and its prose stays as the content (nothing when it does not parse).
// Otherwise every readable call marker ("<tool_call>", "<|tool_call>call:", a leading "call:")
// is cut out in text order, and the content is dropped when any was.
std::vector<OpenAiToolCall> extract_tool_calls(std::string& content, const OpenAiToolContract* contract) {
  std::vector<OpenAiToolCall> calls;
  if (find_dsml_tag(content, 0, /*closing=*/false, "tool_calls")) {
    if (auto parsed = parse_dsml_tool_calls(content)) {
      for (ParsedToolCall& c : parsed->calls) {
        calls.push_back(contract_call(calls.size(), std::move(c.name), std::move(c.arguments), contract));
      }
      content = std::move(parsed->content);
    }
    return calls;
  }
  // The loop ends because each round goes on with the text left after a call was cut out, and
  // stops when no marker yields a call.
  while (auto found = extract_tool_call_payload(content)) {
    calls.push_back(contract_call(calls.size(), std::move(found->name), std::move(found->arguments), contract));
    content = std::move(found->remaining);
  }
  if (!calls.empty()) content.clear();
  return calls;
}

// All or nothing: a missing tokenizer, lists of different lengths, one absent value or one failed
// decode leaves out the whole list, so entry i always belongs to output token i.
std::optional<std::vector<OpenAiChatTokenLogprob>> openai_chat_logprobs(const GenerateResponse& r,
                                                                        const tokenizer::EngineTokenizer* tokenizer) {
  if (!tokenizer || r.output_tokens.empty() || r.output_token_logprobs.size() != r.output_tokens.size()) {
    return std::nullopt;
  }
  std::vector<OpenAiChatTokenLogprob> out;
  for (size_t i = 0; i < r.output_tokens.size(); ++i) {
    if (!r.output_token_logprobs[i]) return std::nullopt;
    // Each token is decoded as a span of one, which gives its own text instead of its share of a
    // joined decode.
    auto text = tokenizer->decode(std::span<const uint32_t>(&r.output_tokens[i], 1), false);
    if (!text.ok()) return std::nullopt;
    OpenAiChatTokenLogprob lp;
    lp.token = std::move(*text);
    lp.logprob = *r.output_token_logprobs[i];
    // A token that decodes to nothing keeps the default value of bytes.
    if (!lp.token.empty()) lp.bytes = std::vector<uint8_t>(lp.token.begin(), lp.token.end());
    out.push_back(std::move(lp));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// The marker must not be empty: the search resumes marker.size() bytes further on, and that step
// is what moves it forward.
void collect_tool_call_markers(std::string_view text, std::string_view marker, ToolCallSyntax syntax,
                               std::vector<ToolCallMarker>& markers) {
  for (size_t pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + marker.size())) {
    markers.push_back({pos, syntax});
  }
}

std::optional<ExtractedToolCall> extract_tool_call_payload(std::string_view text) {
  std::vector<ToolCallMarker> markers;
  collect_tool_call_markers(text, kXmlToolCallOpen, ToolCallSyntax::Xml, markers);
  collect_tool_call_markers(text, "<|tool_call>call:", ToolCallSyntax::Gemma4, markers);
  // A bare "call:" counts only when nothing but white space precedes it. In "  call:" both
  // positions are 2 and it is taken; in "<|tool_call>call:" the prefix is at 12 but the text
  // starts at 0, so only the Gemma4 marker is recorded.
  if (size_t bare = text.find(kGemma4CallPrefix);
      bare != std::string_view::npos && base::skip_unicode_white_space(text, 0) >= bare) {
    markers.push_back({bare, ToolCallSyntax::BareGemma4});
  }
  // Markers were collected by syntax, so they are sorted to make the earliest in the text come
  // first, whatever its kind.
  std::sort(markers.begin(), markers.end(),
            [](const ToolCallMarker& a, const ToolCallMarker& b) { return a.position < b.position; });
  for (const ToolCallMarker& m : markers) {
    std::optional<ExtractedToolCall> found;
    switch (m.syntax) {
      case ToolCallSyntax::Xml: found = extract_xml_tool_call_payload(text, m.position, true); break;
      case ToolCallSyntax::Gemma4: found = extract_gemma4_tool_call_payload_at(text, m.position); break;
      case ToolCallSyntax::BareGemma4: found = extract_bare_gemma4_tool_call_payload_at(text, m.position); break;
    }
    // A marker whose payload cannot be read is passed over, so a stray "<tool_call>" in prose does
    // not hide a valid call after it.
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_tagged_reasoning(std::string_view text, std::string_view open,
                                                                          std::string_view close) {
  const size_t o = text.find(open);
  if (o == std::string_view::npos) return std::nullopt;
  const size_t c = text.find(close, o + open.size());
  if (c == std::string_view::npos) return std::nullopt;
  // In "pre <think> r </think> post", o is 4 and c is 14, so 14 - 4 - 7 = 3 bytes lie between the
  // tags and trim to "r". The content becomes "pre  post" with both inner spaces, as only its ends
  // are trimmed.
  std::string reasoning(base::trim_unicode_white_space(text.substr(o + open.size(), c - o - open.size())));
  std::string joined(text.substr(0, o));
  joined += text.substr(c + close.size());
  return std::make_pair(std::string(base::trim_unicode_white_space(joined)), std::move(reasoning));
}

std::optional<OpenAiUsage> generate_response_usage(const GenerateResponse& r) {
  // These tests ask whether a count was reported, not whether it is non-zero: a reported 0 still
  // produces usage.
  if (!r.prompt_token_count && r.prompt_tokens.empty()) return std::nullopt;
  if (!r.output_token_count && r.output_tokens.empty()) return std::nullopt;
  OpenAiUsage usage;
  usage.prompt_tokens = r.prompt_token_count.value_or(saturate_u32(r.prompt_tokens.size()));
  usage.completion_tokens = r.output_token_count.value_or(saturate_u32(r.output_tokens.size()));
  // The sum is widened to 64 bits first; in 32 bits, 4000000000 + 400000000 would wrap before it
  // could be saturated.
  usage.total_tokens = saturate_u32(static_cast<uint64_t>(usage.prompt_tokens) + usage.completion_tokens);
  const uint64_t cached = r.route ? served_prefix_reused_tokens(*r.route).value_or(0) : 0;
  if (cached > 0) usage.prompt_tokens_details = OpenAiPromptTokensDetails{saturate_u32(cached)};
  return usage;
}

OpenAiChatCompletionResponse openai_chat_completion_response(const GenerateResponse& response, std::string id,
                                                             OpenAiResponseOptions options,
                                                             std::optional<std::string> reasoning,
                                                             const tokenizer::EngineTokenizer* tokenizer) {
  Split split = separate_reasoning(response.output_text.value_or(""), response.model_id, options.reasoning_enabled,
                                   std::move(reasoning));

  std::vector<OpenAiToolCall> calls;
  if (options.tools_enabled) calls = extract_tool_calls(split.content, options.tool_contract.get());

  std::optional<std::string> finish;
  bool cut = false;
  if (!calls.empty()) {
    finish = "tool_calls";
  } else if (truncate_at_stop(split.content, options.stop_sequences)) {
    finish = "stop";
    cut = true;
  } else {
    finish = openai_finish_reason(response.finish_reason);
  }

  OpenAiChatCompletionChoice choice;
  choice.message.role = "assistant";
  choice.message.content = std::move(split.content);
  choice.message.reasoning_content = std::move(split.reasoning);
  if (!calls.empty()) choice.message.tool_calls = std::move(calls);
  // After a stop cut the list would still cover tokens whose text is gone from the content, so it
  // is left out.
  if (!cut && options.logprobs) choice.logprobs = openai_chat_logprobs(response, tokenizer);
  choice.finish_reason = std::move(finish);

  OpenAiChatCompletionResponse out;
  out.id = std::move(id);
  out.created = unix_seconds_now();
  out.model = response.model_id;
  out.choices.push_back(std::move(choice));
  out.usage = generate_response_usage(response);
  return out;
}

}  // namespace zo::server::openai
