/*
 * Turns reply records into JSON values and builds the chunks of a stream. Each writer appends
 * members to an Object one after another, so the order of the emplace_back calls is the order of
 * the members and should not be changed casually. Small writers for deltas, tool calls and
 * logprobs feed the larger ones, and the common leading members come from one helper. Chunk
 * constructors derive the id from the request id, so chunks of one request carry the same id,
 * while the creation time is read anew for each chunk.
 */
#include "server/openai/responses.h"

#include <chrono>

namespace zo::server::openai {

using base::json::Object;
using base::json::or_null;
using base::json::Value;

namespace {

// Tests whether each member is present, not whether it is empty: an empty arguments string is
// still written as "".
Value to_json(const OpenAiFunctionCallDelta& v) {
  Object o;
  if (v.name) o.emplace_back("name", *v.name);
  if (v.arguments) o.emplace_back("arguments", *v.arguments);
  return Value(std::move(o));
}

Value to_json(const OpenAiToolCallDelta& v) {
  Object o;
  o.emplace_back("index", v.index);
  if (v.id) o.emplace_back("id", *v.id);
  if (v.type) o.emplace_back("type", *v.type);
  // Calls the overload above, so a function that is present but has no members is written as {}.
  if (v.function) o.emplace_back("function", to_json(*v.function));
  return Value(std::move(o));
}

// With no member set the result is {}, which is what the final chunks of a chat stream carry as
// their delta.
Value to_json(const OpenAiChatCompletionDelta& v) {
  Object o;
  if (v.role) o.emplace_back("role", *v.role);
  if (v.content) o.emplace_back("content", *v.content);
  if (v.reasoning_content) o.emplace_back("reasoning_content", *v.reasoning_content);
  // A list that is present but empty is written as []; only an absent one is left out.
  if (v.tool_calls) {
    Value calls = Value::array();
    for (const auto& c : *v.tool_calls) calls.push_back(to_json(c));
    o.emplace_back("tool_calls", std::move(calls));
  }
  return Value(std::move(o));
}

// id, object, created, model, system_fingerprint: the head every record shares.
Object head(const std::string& id, const std::string& object, uint64_t created, const std::string& model,
            const std::optional<std::string>& fingerprint) {
  Object o;
  o.emplace_back("id", id);
  o.emplace_back("object", object);
  o.emplace_back("created", created);
  o.emplace_back("model", model);
  // Unlike the optional members of a delta, this one stays in the record as null when absent.
  o.emplace_back("system_fingerprint", or_null(fingerprint));
  return o;
}

Value to_json(const OpenAiToolCall& v) {
  Object f;
  f.emplace_back("name", v.function.name);
  // The arguments stay a JSON string holding JSON text; they are not parsed into a nested object
  // here.
  f.emplace_back("arguments", v.function.arguments);
  Object o;
  o.emplace_back("id", v.id);
  o.emplace_back("type", v.type);
  o.emplace_back("function", Value(std::move(f)));
  return Value(std::move(o));
}

Value to_json(const OpenAiChatTokenLogprob& v) {
  Object o;
  o.emplace_back("token", v.token);
  o.emplace_back("logprob", Value(v.logprob));
  if (v.bytes) {
    Value bytes = Value::array();
    // Widened so that each byte is written as a number: the two bytes of é become [195,169].
    for (uint8_t b : *v.bytes) bytes.push_back(Value(static_cast<uint32_t>(b)));
    o.emplace_back("bytes", std::move(bytes));
  } else {
    // Null keeps the member present for a token without bytes, where an empty list would mean zero
    // bytes.
    o.emplace_back("bytes", Value());
  }
  // The record is const, so the list is copied into a new array.
  o.emplace_back("top_logprobs", Value(base::json::Array(v.top_logprobs)));
  return Value(std::move(o));
}

// Common base of the chat chunks. It adds one choice with index 0 and leaves the fingerprint
// unset, so that is written as null. Request id 7 gives the id "chatcmpl-7".
OpenAiChatCompletionChunk chat_chunk(uint64_t request_id, std::string model, OpenAiChatCompletionDelta delta,
                                     std::optional<std::string> finish_reason) {
  OpenAiChatCompletionChunk c;
  c.id = "chatcmpl-" + std::to_string(request_id);
  c.created = unix_seconds_now();
  c.model = std::move(model);
  c.choices.push_back({0, std::move(delta), std::move(finish_reason)});
  return c;
}

}  // namespace

ApiError generation_failed_error(const GenerateResponse& response) {
  // The fallback text keeps the message whole when the response carries no error string.
  return api_error(500, "engine_error", "generation failed: " + response.error.value_or("unknown error"));
}

std::optional<std::string> openai_finish_reason(std::optional<GenerateFinishReason> reason) {
  // No reason yet and a failed generation give the same result, which the writers turn into null.
  if (!reason) return std::nullopt;
  switch (*reason) {
    case GenerateFinishReason::kStop: return "stop";
    case GenerateFinishReason::kMaxOutputTokens: return "length";
    case GenerateFinishReason::kContentFilter: return "content_filter";
    case GenerateFinishReason::kCancelled: return "cancel";
    case GenerateFinishReason::kError: return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators. The switch has no default, so
  // compilers that check enum switches can point out a newly added reason.
  return std::nullopt;
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Without the check a negative count would wrap to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Role and content are independent: either may be absent and is then left out of the delta. The
// finish reason is null, which marks the chunk as not the last.
OpenAiChatCompletionChunk chat_delta_chunk(uint64_t request_id, std::string model, std::optional<std::string> role,
                                           std::optional<std::string> content) {
  OpenAiChatCompletionDelta d;
  d.role = std::move(role);
  d.content = std::move(content);
  return chat_chunk(request_id, std::move(model), std::move(d), std::nullopt);
}

OpenAiStreamUsageChunk stream_usage_chunk(uint64_t request_id, std::string model, bool chat, OpenAiUsage usage) {
  OpenAiStreamUsageChunk c;
  // The prefix must be the one used by the other chunks of the same stream, so the chat flag has
  // to match the endpoint. Request id 7 gives "chatcmpl-7" for chat and "cmpl-7" otherwise.
  c.id = (chat ? "chatcmpl-" : "cmpl-") + std::to_string(request_id);
  c.object = chat ? "chat.completion.chunk" : "text_completion.chunk";
  c.created = unix_seconds_now();
  c.model = std::move(model);
  // The counts are taken as given; nothing is added up here.
  c.usage = usage;
  return c;
}

OpenAiCompletionChunk completion_final_chunk(uint64_t request_id, std::string model,
                                             std::optional<GenerateFinishReason> finish) {
  OpenAiCompletionChunk c;
  c.id = "cmpl-" + std::to_string(request_id);
  c.created = unix_seconds_now();
  c.model = std::move(model);
  // The closing chunk carries no text, only the finish reason. An error or an absent reason is
  // written as null.
  c.choices.push_back({0, "", openai_finish_reason(finish)});
  return c;
}

// The reason is fixed, because a reply ending in tool calls has no GenerateFinishReason value of
// its own in openai_finish_reason.
OpenAiChatCompletionChunk chat_tool_calls_final_chunk(uint64_t request_id, std::string model) {
  return chat_chunk(request_id, std::move(model), {}, "tool_calls");
}

// The reason goes out as the caller spells it, with no mapping; an absent one is written as null.
OpenAiChatCompletionChunk chat_final_chunk_with_finish_reason(uint64_t request_id, std::string model,
                                                              std::optional<std::string> finish_reason) {
  return chat_chunk(request_id, std::move(model), {}, std::move(finish_reason));
}

Value to_json(const OpenAiUsage& v) {
  Object o;
  o.emplace_back("prompt_tokens", v.prompt_tokens);
  o.emplace_back("completion_tokens", v.completion_tokens);
  // Written as stored, not computed from the two counts above, so whoever fills the record must
  // keep the three in agreement.
  o.emplace_back("total_tokens", v.total_tokens);
  if (v.prompt_tokens_details) {
    Object d;
    d.emplace_back("cached_tokens", v.prompt_tokens_details->cached_tokens);
    o.emplace_back("prompt_tokens_details", Value(std::move(d)));
  }
  return Value(std::move(o));
}

Value to_json(const OpenAiChatCompletionChunk& v) {
  Object o = head(v.id, v.object, v.created, v.model, v.system_fingerprint);
  Value choices = Value::array();
  for (const auto& c : v.choices) {
    Object co;
    co.emplace_back("index", c.index);
    // Always present, even as {}, whereas the members inside the delta come and go.
    co.emplace_back("delta", to_json(c.delta));
    co.emplace_back("finish_reason", or_null(c.finish_reason));
    choices.push_back(Value(std::move(co)));
  }
  o.emplace_back("choices", std::move(choices));
  return Value(std::move(o));
}

Value to_json(const OpenAiCompletionChunk& v) {
  Object o = head(v.id, v.object, v.created, v.model, v.system_fingerprint);
  Value choices = Value::array();
  for (const auto& c : v.choices) {
    Object co;
    co.emplace_back("index", c.index);
    co.emplace_back("text", c.text);
    co.emplace_back("finish_reason", or_null(c.finish_reason));
    choices.push_back(Value(std::move(co)));
  }
  o.emplace_back("choices", std::move(choices));
  return Value(std::move(o));
}

Value to_json(const OpenAiStreamUsageChunk& v) {
  Object o = head(v.id, v.object, v.created, v.model, v.system_fingerprint);
  // The empty list is written explicitly, so a client looping over choices finds an array in this
  // chunk too.
  o.emplace_back("choices", Value::array());
  o.emplace_back("usage", to_json(v.usage));
  return Value(std::move(o));
}

Value to_json(const OpenAiChatCompletionResponse& v) {
  Object o = head(v.id, v.object, v.created, v.model, v.system_fingerprint);
  Value choices = Value::array();
  for (const auto& c : v.choices) {
    Object m;
    m.emplace_back("role", c.message.role);
    // A reply made only of tool calls has empty content and so gets null here instead of "".
    m.emplace_back("content", c.message.content.empty() ? Value() : Value(c.message.content));
    if (c.message.reasoning_content) m.emplace_back("reasoning_content", *c.message.reasoning_content);
    if (c.message.tool_calls) {
      Value calls = Value::array();
      for (const auto& t : *c.message.tool_calls) calls.push_back(to_json(t));
      m.emplace_back("tool_calls", std::move(calls));
    }
    Object co;
    co.emplace_back("index", c.index);
    co.emplace_back("message", Value(std::move(m)));
    // The token list is wrapped in an object with a content member. A list that is present but
    // empty still gives {"content":[]}.
    if (c.logprobs) {
      Value content = Value::array();
      for (const auto& l : *c.logprobs) content.push_back(to_json(l));
      Object lp;
      lp.emplace_back("content", std::move(content));
      co.emplace_back("logprobs", Value(std::move(lp)));
    }
    co.emplace_back("finish_reason", or_null(c.finish_reason));
    choices.push_back(Value(std::move(co)));
  }
  o.emplace_back("choices", std::move(choices));
  // Left out entirely when absent, not written as null.
  if (v.usage) o.emplace_back("usage", to_json(*v.usage));
  return Value(std::move(o));
}

Value to_json(const OpenAiCompletionResponse& v) {
  Object o = head(v.id, v.object, v.created, v.model, v.system_fingerprint);
  Value choices = Value::array();
  for (const auto& c : v.choices) {
    Object co;
    co.emplace_back("index", c.index);
    co.emplace_back("text", c.text);
    if (c.logprobs) {
      const auto& l = *c.logprobs;
      // Four parallel arrays: entry k of each one describes token k. The loops write one entry per
      // input entry, so the arrays line up if the vectors in the record do.
      Value tokens = Value::array(), logprobs = Value::array(), tops = Value::array(), offsets = Value::array();
      for (const auto& t : l.tokens) tokens.push_back(Value(t));
      // A missing value is written as null instead of being skipped; skipping it would shift the
      // later entries against tokens.
      for (const auto& p : l.token_logprobs) logprobs.push_back(p ? Value(*p) : Value());
      // The same holds here: null keeps the place of a token without alternatives.
      for (const auto& t : l.top_logprobs) tops.push_back(t ? *t : Value());
      for (uint32_t off : l.text_offset) offsets.push_back(Value(off));
      Object lo;
      lo.emplace_back("tokens", std::move(tokens));
      lo.emplace_back("token_logprobs", std::move(logprobs));
      lo.emplace_back("top_logprobs", std::move(tops));
      lo.emplace_back("text_offset", std::move(offsets));
      co.emplace_back("logprobs", Value(std::move(lo)));
    }
    co.emplace_back("finish_reason", or_null(c.finish_reason));
    choices.push_back(Value(std::move(co)));
  }
  o.emplace_back("choices", std::move(choices));
  if (v.usage) o.emplace_back("usage", to_json(*v.usage));
  return Value(std::move(o));
}

}  // namespace zo::server::openai
