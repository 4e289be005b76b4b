/*
 * Turns generation requests into the JSON bodies for llama.cpp and mlx-lm servers and turns their
 * complete answers back into records. The request side fills an object key by key and has no
 * failure result. The answer side first goes through parse_object, then reads keys with small
 * typed readers, and the first error text ends the parse. The three OpenAI-shaped parsers share
 * parse_openai and differ in where a choice keeps its text and in which keys must be present.
 * Nothing is kept between calls, so the order of calls does not matter.
 */
#include "sdk/delegated_records.h"

#include <set>

namespace zo::sdk {

namespace json = base::json;

namespace {

json::Value string_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

json::Value token_array(const std::vector<std::uint32_t>& items) {
  json::Value out = json::Value::array();
  for (auto t : items) out.push_back(t);
  return out;
}

// Value of "stream_options"; the builders that use it attach it only when `stream` is true.
json::Value include_usage() {
  json::Value o = json::Value::object();
  o.set("include_usage", true);
  return o;
}

// Keeps the order of the conversation; an empty list gives an empty array, not a missing key.
json::Value messages_array(const std::vector<ChatMessage>& messages) {
  json::Value out = json::Value::array();
  for (const auto& m : messages) {
    json::Value o = json::Value::object();
    o.set("role", m.role);
    o.set("content", m.content);
    out.push_back(std::move(o));
  }
  return out;
}

// The article is part of the name so that error texts read as a sentence, as in "expected a JSON
// object, found an array".
std::string kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "a boolean";
    case json::Kind::kNumber: return "a number";
    case json::Kind::kString: return "a string";
    case json::Kind::kArray: return "an array";
    case json::Kind::kObject: return "an object";
  }
  // Reached only by a kind outside the cases above; the switch has no default branch.
  return "a value";
}

// Checks the outermost object alone for repeated keys. Nested objects are checked where they are
// read, so a reader added for another nested object has to call check_no_duplicate_keys itself.
base::Result<json::Value> parse_object(std::string_view body) {
  ZO_TRY_WITH(json::Value doc, json::parse(body), [](const auto& e) { return e.to_string(); });
  if (!doc.is_object()) return base::err("expected a JSON object, found " + kind_name(doc));
  ZO_RETURN_IF_ERROR(check_no_duplicate_keys(doc));
  return doc;
}

// Absent and null usage both mean that the server sent no counts and give an empty optional, even
// with `counters_required`: that flag concerns the counters inside a usage object, not the object
// itself.
base::Result<std::optional<CompletionUsage>> read_usage(const json::Value& answer, bool counters_required) {
  const json::Value* u = answer.find("usage");
  if (!u || u->is_null()) return std::optional<CompletionUsage>();
  if (!u->is_object()) return base::err("invalid type: " + kind_name(*u) + ", expected an object for `usage`");
  ZO_RETURN_IF_ERROR(check_no_duplicate_keys(*u));
  // Must run before the reads below: u32_or_zero turns an absent counter into 0, after which a
  // missing one could no longer be told from a real zero.
  for (const char* key : {"prompt_tokens", "completion_tokens"}) {
    if (counters_required && !u->find(key)) return base::err(std::string("missing field `") + key + "`");
  }
  CompletionUsage usage;
  ZO_TRY(usage.prompt_tokens, u32_or_zero(*u, "prompt_tokens"));
  ZO_TRY(usage.completion_tokens, u32_or_zero(*u, "completion_tokens"));
  return std::optional<CompletionUsage>(usage);
}

// A text key of an answer that may be left out (empty text) but, when present, is a string:
// unlike the keys read by optional_string, null is not a way of leaving it out.
base::Result<std::string> string_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return std::string();
  if (!v->is_string())
    return base::err("invalid type: " + kind_name(*v) + ", expected a string for `" + std::string(key) + "`");
  return v->as_string();
}

// Where a choice keeps its text ("text" of the choice, or "content" of its "message") and whether
// a choice without "message" is an error.
enum class ChoiceShape { CompletionText, ChatMessageRequired, ChatMessageOptional };

// One bad choice rejects the whole answer, so a caller never gets a partial list. An answer
// without "choices" is accepted and gives an empty list; callers have to check before they take
// the first one.
base::Result<OpenAiCompletionResponse> parse_openai(std::string_view body, ChoiceShape shape, bool usage_required) {
  ZO_TRY(json::Value doc, parse_object(body));
  OpenAiCompletionResponse out;
  if (const json::Value* choices = doc.find("choices")) {
    if (!choices->is_array())
      return base::err("invalid type: " + kind_name(*choices) + ", expected an array for `choices`");
    for (const json::Value& c : choices->items()) {
      if (!c.is_object()) return base::err("invalid type: " + kind_name(c) + ", expected an object for a choice");
      ZO_RETURN_IF_ERROR(check_no_duplicate_keys(c));
      CompletionChoice choice;
      if (shape == ChoiceShape::CompletionText) {
        ZO_TRY(choice.text, string_or_empty(c, "text"));
      } else {
        const json::Value* m = c.find("message");
        // With ChatMessageOptional a missing message falls through and leaves the text empty,
        // while its finish_reason is still read.
        if (!m && shape == ChoiceShape::ChatMessageRequired) return base::err("missing field `message`");
        if (m) {
          if (!m->is_object())
            return base::err("invalid type: " + kind_name(*m) + ", expected an object for `message`");
          ZO_RETURN_IF_ERROR(check_no_duplicate_keys(*m));
          ZO_TRY(choice.text, string_or_empty(*m, "content"));
        }
      }
      ZO_TRY(choice.finish_reason, optional_string(c, "finish_reason"));
      out.choices.push_back(std::move(choice));
    }
  }
  ZO_TRY(out.usage, read_usage(doc, usage_required));
  return out;
}

}  // namespace

// The set holds views of the object's own keys, which stay alive for the whole loop. For
// {"a":1,"a":2} the second insert fails and the result is "duplicate field `a`". Calling it before
// `find` keeps a repeated key from being read as if it had one clear value.
base::Result<void> check_no_duplicate_keys(const json::Value& object) {
  std::set<std::string_view> seen;
  for (const auto& [key, value] : object.members()) {
    if (!seen.insert(key).second) return base::err("duplicate field `" + key + "`");
  }
  return {};
}

base::Result<std::optional<std::string>> optional_string(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Null counts as absent here, so {"finish_reason":null} reads the same as an object without the
  // key; an empty string stays a present value.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return base::err("invalid type: " + kind_name(*v) + ", expected a string for `" + std::string(key) + "`");
  return std::optional<std::string>(v->as_string());
}

// Absence gives 0, but a key that is present has to hold a valid number: null is an error here,
// unlike in optional_string.
base::Result<std::uint32_t> u32_or_zero(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return std::uint32_t{0};
  auto n = v->is_u64() ? v->as_u64() : std::nullopt;
  // The range is checked before the cast, which would otherwise wrap: 4294967295 is accepted,
  // while 4294967296 is refused instead of becoming 0.
  if (!n || *n > UINT32_MAX) {
    return base::err("invalid value for `" + std::string(key) + "`: expected an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(*n);
}

// An absent key gives an empty list. A single item that is not a number in range fails the whole
// array, so the ids returned never have gaps.
base::Result<std::vector<std::uint32_t>> u32_array(const json::Value& object, std::string_view key) {
  std::vector<std::uint32_t> out;
  const json::Value* v = object.find(key);
  if (!v) return out;
  if (!v->is_array())
    return base::err("invalid type: " + kind_name(*v) + ", expected an array for `" + std::string(key) + "`");
  for (const json::Value& item : v->items()) {
    auto n = item.is_u64() ? item.as_u64() : std::nullopt;
    if (!n || *n > UINT32_MAX) {
      return base::err("invalid value in `" + std::string(key) + "`: expected an unsigned 32-bit integer");
    }
    out.push_back(static_cast<std::uint32_t>(*n));
  }
  return out;
}

// The order of the `set` calls is the order of the keys in the body, so a new key changes the
// serialised text at the place where it is inserted.
json::Value llama_cpp_completion_request(const LlamaCppPrompt& prompt, const GenerateRequest& request, bool stream) {
  const auto& s = request.sampling;
  json::Value o = json::Value::object();
  if (const auto* text = std::get_if<std::string>(&prompt)) {
    o.set("prompt", *text);
  } else {
    // The variant has two alternatives, so when it is not text it holds token ids and this `get`
    // cannot throw for a wrong type.
    o.set("prompt", token_array(std::get<std::vector<std::uint32_t>>(prompt)));
  }
  o.set("temperature", s.temperature);
  o.set("top_p", s.top_p);
  o.set("top_k", s.top_k);
  // Left out when unset, so that the server applies its own default; a value of 0 that was set is
  // still sent.
  if (s.min_p) o.set("min_p", *s.min_p);
  o.set("repeat_penalty", s.repetition_penalty);
  if (s.repetition_context_size) o.set("repeat_last_n", *s.repetition_context_size);
  o.set("seed", s.seed);
  o.set("n_predict", request.max_output_tokens);
  o.set("stream", stream);
  o.set("return_tokens", true);
  o.set("return_progress", stream);
  if (!request.stop_sequences.empty()) o.set("stop", string_array(request.stop_sequences));
  return o;
}

// Carries text prompts only: `input_tokens` is not looked at, and a missing text becomes an empty
// prompt. start_streaming_generate refuses both cases before it calls this. The penalty keys are
// spelled differently from the llama.cpp body ("repetition_penalty" here, "repeat_penalty" there).
json::Value mlx_lm_completion_request(const GenerateRequest& request, bool stream) {
  const auto& s = request.sampling;
  json::Value o = json::Value::object();
  o.set("prompt", request.input_text.value_or(""));
  o.set("max_tokens", request.max_output_tokens);
  o.set("temperature", s.temperature);
  o.set("top_p", s.top_p);
  o.set("top_k", s.top_k);
  if (s.min_p) o.set("min_p", *s.min_p);
  o.set("repetition_penalty", s.repetition_penalty);
  if (s.repetition_context_size) o.set("repetition_context_size", *s.repetition_context_size);
  o.set("seed", s.seed);
  o.set("stream", stream);
  if (!request.stop_sequences.empty()) o.set("stop", string_array(request.stop_sequences));
  if (stream) o.set("stream_options", include_usage());
  return o;
}

// Shares its request type with mlx_lm_chat_request but sends "model" and leaves
// `chat_template_kwargs` unsent; the penalty keys are the llama.cpp spellings.
json::Value llama_cpp_chat_request(const LlamaCppChatGenerateRequest& r, bool stream) {
  json::Value o = json::Value::object();
  o.set("model", r.model_id);
  o.set("messages", messages_array(r.messages));
  o.set("max_tokens", r.max_tokens);
  o.set("temperature", r.temperature);
  o.set("top_p", r.top_p);
  o.set("top_k", r.top_k);
  if (r.min_p) o.set("min_p", *r.min_p);
  o.set("repeat_penalty", r.repetition_penalty);
  if (r.repetition_context_size) o.set("repeat_last_n", *r.repetition_context_size);
  o.set("seed", r.seed);
  o.set("stream", stream);
  if (!r.stop_sequences.empty()) o.set("stop", string_array(r.stop_sequences));
  if (r.metadata) o.set("metadata", *r.metadata);
  if (stream) o.set("stream_options", include_usage());
  return o;
}

// The model id is not part of this body, and the template arguments are copied in as the JSON
// value they already are.
json::Value mlx_lm_chat_request(const MlxLmChatGenerateRequest& r, bool stream) {
  json::Value o = json::Value::object();
  o.set("messages", messages_array(r.messages));
  o.set("max_tokens", r.max_tokens);
  o.set("temperature", r.temperature);
  o.set("top_p", r.top_p);
  o.set("top_k", r.top_k);
  if (r.min_p) o.set("min_p", *r.min_p);
  o.set("repetition_penalty", r.repetition_penalty);
  if (r.repetition_context_size) o.set("repetition_context_size", *r.repetition_context_size);
  o.set("seed", r.seed);
  o.set("stream", stream);
  if (!r.stop_sequences.empty()) o.set("stop", string_array(r.stop_sequences));
  if (r.metadata) o.set("metadata", *r.metadata);
  if (r.chat_template_kwargs) o.set("chat_template_kwargs", *r.chat_template_kwargs);
  if (stream) o.set("stream_options", include_usage());
  return o;
}

// Every key may be absent and then keeps the record's default, so "{}" parses to empty text with
// `stop` false. A key of the wrong type fails the parse.
base::Result<LlamaCppCompletionResponse> parse_llama_cpp_completion(std::string_view body) {
  ZO_TRY(json::Value doc, parse_object(body));
  LlamaCppCompletionResponse out;
  ZO_TRY(out.content, string_or_empty(doc, "content"));
  ZO_TRY(out.tokens, u32_array(doc, "tokens"));
  if (const json::Value* stop = doc.find("stop")) {
    // Null is refused too, since it is not a boolean; only leaving the key out keeps the default
    // of false.
    if (!stop->is_bool()) return base::err("invalid type: " + kind_name(*stop) + ", expected a boolean for `stop`");
    out.stop = stop->as_bool();
  }
  ZO_TRY(out.stop_type, optional_string(doc, "stop_type"));
  ZO_TRY(out.tokens_cached, u32_or_zero(doc, "tokens_cached"));
  ZO_TRY(out.tokens_evaluated, u32_or_zero(doc, "tokens_evaluated"));
  return out;
}

base::Result<OpenAiCompletionResponse> parse_llama_cpp_chat(std::string_view body) {
  return parse_openai(body, ChoiceShape::ChatMessageRequired, false);
}
base::Result<OpenAiCompletionResponse> parse_mlx_lm_completion(std::string_view body) {
  return parse_openai(body, ChoiceShape::CompletionText, true);
}
base::Result<OpenAiCompletionResponse> parse_mlx_lm_chat(std::string_view body) {
  return parse_openai(body, ChoiceShape::ChatMessageOptional, true);
}

}  // namespace zo::sdk
