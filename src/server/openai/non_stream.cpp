/*
 * Turns a finished generation into the single JSON reply. The chat kind is handed on to the chat
 * builder, while the completion kind is built here in a fixed order: the text is cut at a client
 * stop first, because that result decides both whether log probabilities are attached and which
 * finish reason is reported. Usage is added last from the engine's own counts, with the token
 * vectors as fallback.
 */
#include "server/openai/non_stream.h"

#include <limits>

#include "base/saturating.h"
#include "server/openai/chat_response.h"
#include "server/openai/client_stops.h"

namespace zo::server::openai {

namespace {

using base::saturate_u32;

// Each position decodes the whole prefix again: the token's text is what the prefix adds to the
// previous prefix's text (empty when a token rewrites earlier characters).
OpenAiCompletionLogprobs completion_logprobs(const GenerateResponse& r, const tokenizer::EngineTokenizer& tok) {
  // The caller must have checked that there is one log probability per output token, since they
  // are indexed by token position below.
  OpenAiCompletionLogprobs lp;
  std::string previous;
  const size_t n = r.output_tokens.size();
  for (size_t i = 0; i < n; ++i) {
    // Offsets count bytes of decoded text, not characters.
    lp.text_offset.push_back(saturate_u32(previous.size()));
    auto text = tok.decode(std::span<const uint32_t>(r.output_tokens.data(), i + 1), true);
    if (!text.ok()) {
      // A prefix that can't be decoded yields an empty token and no value. `previous` stays as it
      // was, so the next prefix that decodes also carries this token's text.
      lp.tokens.emplace_back();
      lp.token_logprobs.push_back(std::nullopt);
      continue;
    }
    lp.tokens.push_back(text->starts_with(previous) ? text->substr(previous.size()) : std::string());
    lp.token_logprobs.push_back(r.output_token_logprobs[i]);
    previous = std::move(*text);
  }
  lp.top_logprobs.assign(n, std::nullopt);
  return lp;
}

}  // namespace

std::optional<uint64_t> served_prefix_reused_tokens(const RouteReport& route) {
  const auto& d = route.decisions;
  // The `zo_mlx_` count wins when present. If the report has other `zo_mlx_` keys but not that
  // one, the answer is 0 and the general `prefix_reused_tokens` is not consulted; nullopt means
  // neither source reported a count.
  if (auto it = d.find("zo_mlx_prefix_cache_reused_tokens"); it != d.end()) return it->second;
  for (const auto& [key, value] : d) {
    if (key.starts_with("zo_mlx_")) return 0;
  }
  if (auto it = d.find("prefix_reused_tokens"); it != d.end()) return it->second;
  return std::nullopt;
}

OpenAiCompletionResponse openai_completion_response(GenerateResponse r, uint64_t request_id,
                                                    const OpenAiResponseOptions& options,
                                                    const tokenizer::EngineTokenizer* tokenizer) {
  OpenAiCompletionResponse out;
  out.id = "cmpl-" + std::to_string(request_id);
  std::string text = r.output_text.value_or("");
  const bool stopped = truncate_at_stop(text, options.stop_sequences);
  out.created = unix_seconds_now();
  out.model = r.model_id;

  std::optional<OpenAiCompletionLogprobs> logprobs;
  bool all_values = r.output_token_logprobs.size() == r.output_tokens.size();
  for (const auto& v : r.output_token_logprobs) all_values = all_values && v.has_value();
  // Log probabilities are left out once a stop has cut the text, since the token list would still
  // describe the uncut output. One missing value also drops the whole record.
  if (!stopped && options.logprobs && !r.output_tokens.empty() && all_values && tokenizer) {
    logprobs = completion_logprobs(r, *tokenizer);
  }
  std::optional<std::string> finish =
      stopped ? std::optional<std::string>("stop") : openai_finish_reason(r.finish_reason);
  out.choices.push_back({0, std::move(text), std::move(logprobs), std::move(finish)});

  const bool have_prompt = r.prompt_token_count || !r.prompt_tokens.empty();
  const bool have_output = r.output_token_count || !r.output_tokens.empty();
  // Usage is reported only when both sides are known; an absent count with an empty token vector
  // counts as unknown, not as zero.
  if (have_prompt && have_output) {
    OpenAiUsage usage;
    usage.prompt_tokens = r.prompt_token_count.value_or(saturate_u32(r.prompt_tokens.size()));
    usage.completion_tokens = r.output_token_count.value_or(saturate_u32(r.output_tokens.size()));
    // Added in 64 bits so that two large 32-bit counts clamp at the maximum instead of wrapping.
    usage.total_tokens = saturate_u32(static_cast<uint64_t>(usage.prompt_tokens) + usage.completion_tokens);
    uint64_t cached = r.route ? served_prefix_reused_tokens(*r.route).value_or(0) : 0;
    if (cached != 0) usage.prompt_tokens_details = OpenAiPromptTokensDetails{saturate_u32(cached)};
    out.usage = usage;
  }
  return out;
}

NonStreamReply build_non_stream_response(OpenAiStreamKind kind, GenerateResponse response, uint64_t request_id,
                                         OpenAiResponseOptions options, std::optional<std::string> reasoning,
                                         const tokenizer::EngineTokenizer* tokenizer) {
  NonStreamReply reply;
  if (kind == OpenAiStreamKind::kChat) {
    reply.body = write_json(openai_chat_completion_response(response, "chatcmpl-" + std::to_string(request_id),
                                                            std::move(options), std::move(reasoning), tokenizer));
  } else {
    reply.body = write_json(openai_completion_response(std::move(response), request_id, options, tokenizer));
  }
  return reply;
}

}  // namespace zo::server::openai
