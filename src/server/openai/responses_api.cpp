/*
 * Serves the Responses API on top of chat completions without keeping state between requests. A
 * body is parsed, checked against what can be done without stored state, rewritten as a chat
 * completion request, and the finished chat reply is rewritten as a Responses object. The check
 * has to run before the rewrite, because build_chat_request does not look at members such as
 * store, previous_response_id or background and would drop them silently. The original request is
 * needed again at the end, since the reply echoes many of its settings.
 */
#include "server/openai/responses_api.h"

#include <cmath>
#include <limits>
#include <set>

#include "server/openai/tool_call_extract.h"

namespace zo::server::openai {

using base::json::Object;
using base::json::or_null;
using base::json::Value;

namespace {

// Three kinds of failure are kept apart: input of the wrong shape, valid input asking for
// something not offered, and a fault on the server side, which is a 500. The helpers keep that
// choice visible at each return.
ApiError responses_malformed(std::string message) { return invalid_request(std::move(message)); }
ApiError responses_unsupported(std::string message) { return unsupported_parameter(std::move(message)); }
ApiError responses_internal(std::string message) { return api_error(500, "server_error", std::move(message)); }

// true, any number, a non-empty string, array or object.
bool is_set(const std::optional<Value>& v) {
  // An explicit null counts as absent, so a client that sends every member with null defaults is
  // not refused. The number 0 does count as set, while false, "", [] and {} do not.
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return true;
  if (v->is_string()) return !v->as_string().empty();
  return v->size() > 0;
}

// An empty string is treated like an absent one.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A string is returned without quotes and any other value as JSON text. So the string {"a":1} and
// the object with the same content both end up as JSON text, not as a quoted string.
std::string value_as_text(const Value& v) { return v.is_string() ? v.as_string() : write_canonical_json(v); }

std::string item_label(size_t i) { return "input[" + std::to_string(i) + "]"; }

// The index i serves only to name the failing item, as in "input[2].name must be a string".
base::Result<std::string, ApiError> required_string(const Value& item, std::string_view member, size_t i) {
  const Value* v = item.find(member);
  if (!v || !v->is_string()) {
    return base::err(responses_malformed(item_label(i) + "." + std::string(member) + " must be a string"));
  }
  return v->as_string();
}

// Flattens message content to one string. Absent or null content gives an empty string, and parts
// are joined with nothing between them: "ab" and "cd" give "abcd". The first bad part ends the
// whole conversion with an error.
base::Result<std::string, ApiError> response_item_text(const Value* content, size_t i) {
  if (!content || content->is_null()) return std::string();
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) {
    return base::err(responses_malformed(item_label(i) + ".content must be a string or text-part array"));
  }
  std::string out;
  size_t j = 0;
  for (const Value& part : content->items()) {
    const std::string label = item_label(i) + ".content[" + std::to_string(j++) + "]";
    if (!part.is_object()) return base::err(responses_malformed(label + " must be a text object"));
    const Value* type = part.find("type");
    // A part without a string type is read as text, so {"text":"hi"} is accepted.
    const std::string kind = type && type->is_string() ? type->as_string() : "text";
    // Input and output part names are both allowed, so that earlier assistant output can be sent
    // back as input.
    if (kind != "text" && kind != "input_text" && kind != "output_text") {
      return base::err(responses_unsupported(label + " type '" + kind + "' is not supported by /v1/responses"));
    }
    const Value* text = part.find("text");
    if (!text || !text->is_string()) return base::err(responses_malformed(label + ".text must be a string"));
    out += text->as_string();
  }
  return out;
}

Value chat_message(std::string role, Value content) {
  Value m = Value::object();
  m.set("role", Value(std::move(role)));
  m.set("content", std::move(content));
  return m;
}

// Turns the collected function calls into a single assistant message. With nothing collected it
// does nothing, so it can be called before any item without adding empty messages.
void flush_pending_tool_calls(Value& messages, Value& pending) {
  if (pending.size() == 0) return;
  // The content is null because the message consists of calls only.
  Value m = chat_message("assistant", Value());
  m.set("tool_calls", std::move(pending));
  messages.push_back(std::move(m));
  // The old value has been moved from, so it must become a fresh array before further calls are
  // pushed.
  pending = Value::array();
}

// Converts one input item. The caller owns messages, pending and known_calls and must pass the
// same three for every item, in input order, since function calls are collected across items and
// outputs refer back to them. On an error messages may already have grown, so the caller has to
// give up the whole conversion.
base::Result<void, ApiError> append_input_item(const Value& item, size_t i, Value& messages, Value& pending,
                                               std::set<std::string>& known_calls) {
  if (!item.is_object()) return base::err(responses_malformed(item_label(i) + " must be an object"));
  const Value* type = item.find("type");
  // An item with no string type is taken as a message, so plain {"role":...,"content":...} items
  // work.
  const std::string kind = type && type->is_string() ? type->as_string() : "message";
  if (kind == "function_call") {
    ZO_TRY(std::string name, required_string(item, "name", i));
    const Value* id = item.find("call_id");
    // The item's own id is used only when call_id is missing altogether. A call_id that is present
    // but not a string is an error, even if id would do.
    if (!id) id = item.find("id");
    if (!id || !id->is_string()) return base::err(responses_malformed(item_label(i) + ".call_id must be a string"));
    const Value* args = item.find("arguments");
    Value fn = Value::object();
    fn.set("name", Value(std::move(name)));
    // Arguments always go on as text: a string as it is, an object as canonical JSON, and absent
    // or null as "{}".
    fn.set("arguments", Value(args && !args->is_null() ? value_as_text(*args) : std::string("{}")));
    Value call = Value::object();
    call.set("id", Value(id->as_string()));
    call.set("type", Value("function"));
    call.set("function", std::move(fn));
    // Remembered so that a later function_call_output can be matched to this call.
    known_calls.insert(id->as_string());
    pending.push_back(std::move(call));
    // Returns before the flush below, which is what lets neighbouring calls gather in one
    // assistant message.
    return {};
  }
  // Any other kind of item ends the group of calls. The assistant message must come before the
  // tool messages that answer it: call a, call b, output a becomes one assistant message with both
  // calls, then the tool message for a.
  flush_pending_tool_calls(messages, pending);
  if (kind == "function_call_output") {
    ZO_TRY(std::string call_id, required_string(item, "call_id", i));
    // Only calls from earlier items are known at this point, so an output placed before its call
    // is refused as well as one with an unknown id.
    if (!known_calls.count(call_id)) {
      return base::err(
          responses_malformed("No tool call found for function call output with call_id '" + call_id + "'"));
    }
    const Value* output = item.find("output");
    std::string text;
    // Absent and null are refused, but an empty string is a valid result of a tool that printed
    // nothing.
    if (!output || output->is_null()) return base::err(responses_malformed(item_label(i) + ".output is required"));
    if (output->is_string()) {
      text = output->as_string();
    } else if (output->is_array()) {
      ZO_TRY(text, response_item_text(output, i));
    } else {
      return base::err(responses_malformed(item_label(i) + ".output must be a string or text-part array"));
    }
    Value m = chat_message("tool", Value(std::move(text)));
    m.set("tool_call_id", Value(std::move(call_id)));
    messages.push_back(std::move(m));
    return {};
  }
  // Only plain messages go past this point; every other kind is refused by name instead of being
  // skipped, so no part of the conversation is lost unnoticed.
  if (kind != "message") {
    return base::err(responses_unsupported(item_label(i) + " type '" + kind +
                                           "' is not supported by the stateless /v1/responses subset"));
  }
  const Value* role = item.find("role");
  // Only the type is checked; the role text itself is passed on unchanged.
  if (!role || !role->is_string()) return base::err(responses_malformed(item_label(i) + ".role must be a string"));
  ZO_TRY(std::string content, response_item_text(item.find("content"), i));
  messages.push_back(chat_message(role->as_string(), Value(std::move(content))));
  return {};
}

// Rewrites the tool list into the nested form used by chat completions:
// {"type":"function","name":"f"} becomes {"type":"function","function":{"name":"f"}}. An absent
// list stays absent and an empty one stays an empty array. One bad tool refuses the whole list.
base::Result<std::optional<Value>, ApiError> responses_tools(const std::optional<Value>& tools) {
  if (!tools) return std::optional<Value>();
  if (!tools->is_array()) return base::err(responses_malformed("tools must be an array"));
  Value out = Value::array();
  size_t i = 0;
  for (const Value& tool : tools->items()) {
    const std::string label = "tools[" + std::to_string(i++) + "]";
    if (!tool.is_object()) return base::err(responses_malformed(label + " must be an object"));
    const Value* type = tool.find("type");
    if (!type || !type->is_string() || type->as_string() != "function") {
      // Falls back to "unknown" in the message when the type is missing or not a string.
      const std::string name = type && type->is_string() ? type->as_string() : "unknown";
      return base::err(
          responses_unsupported(label + " type '" + name + "' is not supported; only function tools are available"));
    }
    Value chat_tool = Value::object();
    chat_tool.set("type", Value("function"));
    // A tool that already has the nested form is accepted too, and its function value is copied
    // without being checked here.
    if (const Value* fn = tool.find("function")) {
      chat_tool.set("function", *fn);
    } else {
      const Value* name = tool.find("name");
      if (!name || !name->is_string()) return base::err(responses_malformed(label + ".name must be a string"));
      Value fn_out = Value::object();
      fn_out.set("name", *name);
      for (std::string_view member : {"description", "parameters", "strict"}) {
        // Members that the client left out are not added as null.
        if (const Value* v = tool.find(member)) fn_out.set(std::string(member), *v);
      }
      chat_tool.set("function", std::move(fn_out));
    }
    out.push_back(std::move(chat_tool));
  }
  return std::optional<Value>(std::move(out));
}

base::Result<std::optional<Value>, ApiError> responses_tool_choice(const std::optional<Value>& choice) {
  // Absent values and plain ones such as the string "auto" mean the same in both APIs and go
  // through unchanged. Only an object needs its name moved under function.
  if (!choice || !choice->is_object()) return choice;
  const Value* type = choice->find("type");
  if (!type || !type->is_string() || type->as_string() != "function") {
    return base::err(responses_unsupported("object tool_choice only supports type=function"));
  }
  const Value* name = choice->find("name");
  if (!name || !name->is_string()) return base::err(responses_malformed("tool_choice.name must be a string"));
  Value fn = Value::object();
  fn.set("name", *name);
  Value out = Value::object();
  out.set("type", Value("function"));
  out.set("function", std::move(fn));
  return std::optional<Value>(std::move(out));
}

// Derives the chat response_format from the text member. No value is returned for plain text, so
// the chat request then has response_format null.
base::Result<std::optional<Value>, ApiError> responses_format(const std::optional<Value>& text) {
  if (!text) return std::optional<Value>();
  // The format is normally nested under text.format; without that member the text value itself is
  // read as the format.
  const Value* format = &*text;
  if (text->is_object()) {
    if (const Value* f = text->find("format")) format = f;
  }
  // Stays "text" for an empty object, for a value that is not an object, and for one without a
  // string type, so these run as plain text instead of failing.
  std::string type = "text";
  if (format->is_object() && format->size() > 0) {
    if (const Value* t = format->find("type"); t && t->is_string()) type = t->as_string();
  }
  if (type == "text") return std::optional<Value>();
  Value out = Value::object();
  if (type == "json_object") {
    out.set("type", Value("json_object"));
  } else if (type == "json_schema") {
    out.set("type", Value("json_schema"));
    // The whole format object is nested, because name and schema sit directly beside type in the
    // Responses form and under json_schema in the chat form.
    out.set("json_schema", *format);
  } else {
    return base::err(responses_unsupported("text.format.type '" + type + "' is not supported"));
  }
  return std::optional<Value>(std::move(out));
}

// A sampling float for the internal chat request. A number beyond the 32-bit range was read as
// an infinity, which a JSON value cannot hold (it would turn into null, and the request would run
// at the default instead); it goes on as a number that reads back as the same infinity, so the
// chat request refuses it exactly as it refuses that number sent to chat completions.
Value forwarded_float(const std::optional<float>& v) {
  if (!v) return Value();
  // The largest finite float is about 3.4e38, so 1e39 overflows a float while still being a finite
  // double that JSON can hold.
  if (std::isinf(*v)) return Value(*v > 0 ? 1e39 : -1e39);
  return Value(static_cast<double>(*v));
}

// Used for echoing a setting in the reply, where a value that JSON cannot represent is shown as
// null. forwarded_float differs on purpose: there the infinity has to survive.
Value finite_or_null(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return Value();
  return Value(static_cast<double>(*v));
}

std::optional<uint64_t> count_of(const Value* v) {
  // An absent member gives no count, not zero, so that unknown and zero remain distinct in the
  // usage record.
  if (!v) return std::nullopt;
  return v->as_u64();
}

}  // namespace

// Binds the body to the request type. When an unknown member is reported without a path, its name
// is taken from the message, so the error can still point at the member.
base::Result<OpenAiResponsesRequest, base::json::BindError> parse_responses_request_body(std::string_view body) {
  auto read = base::json::from_text<OpenAiResponsesRequest>(body);
  if (read.ok()) return read;
  base::json::BindError e = std::move(read).error();
  constexpr std::string_view kUnknown = "unknown field `";
  // An error that already has a path keeps it.
  if (e.path.empty() && e.message.starts_with(kUnknown)) {
    const size_t end = e.message.find('`', kUnknown.size());
    // The name lies between the two backticks: for "unknown field `foo`" the prefix is 15
    // characters long, the closing backtick is at 18, and 3 characters are taken. Without a
    // closing backtick the path stays empty.
    if (end != std::string::npos) e.path = e.message.substr(kUnknown.size(), end - kUnknown.size());
  }
  return base::err(std::move(e));
}

// Refuses what a server without stored state cannot honour, instead of ignoring it. The checks run
// from top to bottom and the first hit is returned, so their order decides which message a request
// with several problems gets. Values that merely spell out the default behaviour are let through.
base::Result<void, ApiError> validate_stateless_contract(const OpenAiResponsesRequest& r) {
  if (r.stream)
    return base::err(responses_unsupported("stream is not supported by the stateless /v1/responses subset"));
  // Only an explicit true matches; both false and an absent member pass.
  if (r.store == std::optional<bool>(true)) {
    return base::err(
        responses_unsupported("store=true requires persisted Responses state, which DE Durevo does not implement"));
  }
  if (non_empty(r.previous_response_id)) {
    return base::err(responses_unsupported(
        "previous_response_id requires persisted Responses state, which DE Durevo does not implement"));
  }
  if (is_set(r.conversation)) {
    return base::err(
        responses_unsupported("conversation requires persisted Responses state, which DE Durevo does not implement"));
  }
  if (r.background == std::optional<bool>(true)) {
    return base::err(responses_unsupported("background responses are not supported by DE Durevo"));
  }
  // Presence alone is refused, even with the value 0.
  if (r.max_tool_calls) {
    return base::err(responses_unsupported("max_tool_calls is not supported by the stateless /v1/responses subset"));
  }
  // Absent and true pass, which agrees with the true that the reply reports by default.
  if (r.parallel_tool_calls == std::optional<bool>(false)) {
    return base::err(
        responses_unsupported("parallel_tool_calls=false is not supported by the stateless /v1/responses subset"));
  }
  if (r.service_tier && *r.service_tier != "auto" && *r.service_tier != "default") {
    return base::err(responses_unsupported("service_tier supports only auto/default on local DE Durevo"));
  }
  if (non_empty(r.prompt_cache_key) || non_empty(r.prompt_cache_retention)) {
    return base::err(responses_unsupported("explicit prompt-cache routing is not supported by DE Durevo"));
  }
  if (is_set(r.stream_options)) {
    return base::err(responses_unsupported(
        "stream_options requires streaming Responses events, which DE Durevo does not implement"));
  }
  if (is_set(r.prompt))
    return base::err(responses_unsupported("hosted prompt references are not supported by DE Durevo"));
  // An empty list asks for nothing and is accepted.
  if (r.include && !r.include->empty()) {
    return base::err(
        responses_unsupported("include expansions are not supported by the stateless /v1/responses subset"));
  }
  if (r.truncation && *r.truncation != "disabled") {
    return base::err(responses_unsupported("only truncation=disabled is supported by DE Durevo"));
  }
  return {};
}

// Builds the chat request as a JSON value and then has it read by the chat request parser, so both
// endpoints share one reading of the members. Errors in the client's input come back from the
// helpers before that value is assembled.
base::Result<OpenAiChatCompletionHttpRequest, ApiError> build_chat_request(const OpenAiResponsesRequest& r) {
  Value messages = Value::array();
  // Instructions come first, ahead of every input item; an empty string adds no system message.
  if (non_empty(r.instructions)) messages.push_back(chat_message("system", Value(*r.instructions)));
  if (r.input.is_string()) {
    messages.push_back(chat_message("user", r.input));
  } else if (r.input.is_array()) {
    // An empty array is refused, while an empty string is accepted as a user message.
    if (r.input.size() == 0) return base::err(responses_malformed("input must not be empty"));
    Value pending = Value::array();
    // Must outlive the loop body, since a call and its output are separate items.
    std::set<std::string> known_calls;
    size_t i = 0;
    for (const Value& item : r.input.items()) {
      // The first bad item ends the conversion, and its position is part of the message.
      ZO_RETURN_IF_ERROR(append_input_item(item, i++, messages, pending, known_calls));
    }
    // Calls at the very end of the input have no later item to flush them and would be lost
    // without this.
    flush_pending_tool_calls(messages, pending);
  } else {
    return base::err(responses_malformed("input must be a string or an array of Responses input items"));
  }
  ZO_TRY(std::optional<Value> tools, responses_tools(r.tools));
  ZO_TRY(std::optional<Value> tool_choice, responses_tool_choice(r.tool_choice));
  ZO_TRY(std::optional<Value> format, responses_format(r.text));
  // Metadata wins over user. Only without metadata is the user wrapped, so user "u1" becomes the
  // text {"user":"u1"}.
  std::optional<std::string> metadata;
  if (r.metadata) {
    metadata = write_canonical_json(*r.metadata);
  } else if (r.user) {
    Value user = Value::object();
    user.set("user", Value(*r.user));
    metadata = write_canonical_json(user);
  }

  Value chat = Value::object();
  // Absent members are set to null here, not left out.
  chat.set("model", or_null(r.model));
  chat.set("messages", std::move(messages));
  chat.set("max_completion_tokens", or_null(r.max_output_tokens));
  chat.set("temperature", forwarded_float(r.temperature));
  chat.set("top_p", forwarded_float(r.top_p));
  chat.set("top_logprobs", or_null(r.top_logprobs));
  // The reply is rewritten from one complete chat completion, so the internal request never
  // streams.
  chat.set("stream", Value(false));
  chat.set("tools", tools ? std::move(*tools) : Value());
  chat.set("tool_choice", tool_choice ? std::move(*tool_choice) : Value());
  chat.set("response_format", format ? std::move(*format) : Value());
  chat.set("reasoning", r.reasoning ? *r.reasoning : Value());
  chat.set("metadata", or_null(metadata));
  auto parsed = parse_chat_request_value(chat);
  if (!parsed.ok()) {
    // The value parsed here was assembled by this method, so a failure is reported as a server
    // error with the parser's text.
    return base::err(responses_internal("failed to build internal chat request for Responses API: " + parsed.error()));
  }
  return std::move(parsed).value();
}

// Renames the chat usage counts to the Responses names. Missing usage gives null; usage that is
// present but lacks a count gives an object with null in that place.
Value responses_usage(const Value* usage) {
  if (!usage || usage->is_null()) return Value();
  const bool obj = usage->is_object();
  const std::optional<uint64_t> input = obj ? count_of(usage->find("prompt_tokens")) : std::nullopt;
  const std::optional<uint64_t> output = obj ? count_of(usage->find("completion_tokens")) : std::nullopt;
  std::optional<uint64_t> cached;
  if (obj) {
    if (const Value* details = usage->find("prompt_tokens_details"); details && details->is_object()) {
      cached = count_of(details->find("cached_tokens"));
    }
  }
  std::optional<uint64_t> total;
  if (input && output) {
    // The sum stops at the largest 64-bit value instead of wrapping. The comparison subtracts
    // first, so the test itself cannot overflow; 10 and 5 simply give 15.
    total = *input > std::numeric_limits<uint64_t>::max() - *output ? std::numeric_limits<uint64_t>::max()
                                                                    : *input + *output;
  } else {
    // With just one count known the total is that count, and with neither it stays null.
    total = input ? input : output;
  }
  Value input_details = Value::object();
  input_details.set("cached_tokens", or_null(cached));
  Value output_details = Value::object();
  // Always null: no reasoning count is read from the chat usage here.
  output_details.set("reasoning_tokens", Value());
  Value out = Value::object();
  out.set("input_tokens", or_null(input));
  out.set("input_tokens_details", std::move(input_details));
  out.set("output_tokens", or_null(output));
  out.set("output_tokens_details", std::move(output_details));
  out.set("total_tokens", or_null(total));
  return out;
}

// Rewrites a finished chat completion as a Responses object. The completion is checked as it is
// read, and a missing part is a server error, because the chat side produced it and not the
// client. Output items are in a fixed order: reasoning, message, then function calls.
base::Result<Value, ApiError> build_responses_output(const OpenAiResponsesRequest& r, const Value& completion) {
  const Value* id = completion.is_object() ? completion.find("id") : nullptr;
  if (!id || !id->is_string()) return base::err(responses_internal("chat completion response did not include id"));
  const Value* created = completion.find("created");
  // Checking the conversion here is what permits the dereference for created_at further down.
  if (!created || !created->as_u64()) {
    return base::err(responses_internal("chat completion response did not include created"));
  }
  const Value* model = completion.find("model");
  if (!model || !model->is_string()) {
    return base::err(responses_internal("chat completion response did not include model"));
  }
  const Value* choices = completion.find("choices");
  if (!choices || !choices->is_array() || choices->size() == 0) {
    return base::err(responses_internal("chat completion response did not include a choice"));
  }
  // Only the first choice is used; the check above guarantees that there is one.
  const Value& choice = choices->items()[0];
  const Value* message = choice.is_object() ? choice.find("message") : nullptr;
  if (!message || !message->is_object()) {
    return base::err(responses_internal("chat completion choice did not include a message"));
  }
  std::string base_id = id->as_string();
  // The 9 is the length of "chatcmpl-". From "chatcmpl-7" remains "7", which gives resp_7, rs_7,
  // msg_7 and fc_7_0. An id without that prefix is used whole.
  if (base_id.starts_with("chatcmpl-")) base_id.erase(0, 9);

  Value output = Value::array();
  // Absent, null or empty reasoning adds no item.
  if (const Value* reasoning = message->find("reasoning_content");
      reasoning && reasoning->is_string() && !reasoning->as_string().empty()) {
    Value summary = Value::object();
    summary.set("text", *reasoning);
    summary.set("type", Value("summary_text"));
    Value item = Value::object();
    item.set("id", Value("rs_" + base_id));
    item.set("summary", Value(base::json::Array{std::move(summary)}));
    item.set("type", Value("reasoning"));
    output.push_back(std::move(item));
  }
  const Value* content = message->find("content");
  // Null content, as written for a reply of tool calls only, becomes an empty string.
  const std::string text = content && content->is_string() ? content->as_string() : std::string();
  const Value* calls = message->find("tool_calls");
  const bool has_calls = calls && calls->is_array() && calls->size() > 0;
  // The message is left out only if there is no text and there are calls. A reply with neither
  // still gets a message with empty text, so output is never an empty list.
  if (!(text.empty() && has_calls)) {
    Value part = Value::object();
    part.set("annotations", Value::array());
    part.set("logprobs", Value::array());
    part.set("text", Value(text));
    part.set("type", Value("output_text"));
    Value item = Value::object();
    item.set("content", Value(base::json::Array{std::move(part)}));
    item.set("id", Value("msg_" + base_id));
    item.set("role", Value("assistant"));
    item.set("status", Value("completed"));
    item.set("type", Value("message"));
    output.push_back(std::move(item));
  }
  if (calls && calls->is_array()) {
    size_t n = 0;
    for (const Value& call : calls->items()) {
      const Value* call_id = call.is_object() ? call.find("id") : nullptr;
      if (!call_id || !call_id->is_string()) {
        return base::err(responses_internal("chat completion tool call did not include an id"));
      }
      // Safe to call find on call at this point, because a value that is not an object has already
      // been turned away for lacking an id.
      const Value* fn = call.find("function");
      if (!fn) return base::err(responses_internal("chat completion tool call did not include function"));
      const Value* name = fn->is_object() ? fn->find("name") : nullptr;
      if (!name || !name->is_string()) {
        return base::err(responses_internal("chat completion tool call did not include function.name"));
      }
      const Value* args = fn->find("arguments");
      Value item = Value::object();
      // Chat replies carry arguments as text, which is passed on unquoted; absent arguments become
      // "{}".
      item.set("arguments", Value(args ? value_as_text(*args) : std::string("{}")));
      item.set("call_id", *call_id);
      // The running number keeps the item ids of one reply apart, while call_id is the one a
      // client sends back with its output.
      item.set("id", Value("fc_" + base_id + "_" + std::to_string(n++)));
      item.set("name", *name);
      item.set("status", Value("completed"));
      item.set("type", Value("function_call"));
      output.push_back(std::move(item));
    }
  }
  // Only "length" and "content_filter" make the reply incomplete. Other reasons such as "stop" or
  // "tool_calls", and a null one, leave it completed.
  std::string status = "completed";
  std::optional<std::string> incomplete;
  if (const Value* finish = choice.find("finish_reason"); finish && finish->is_string()) {
    if (finish->as_string() == "length") incomplete = "max_output_tokens";
    if (finish->as_string() == "content_filter") incomplete = "content_filter";
  }
  // Stays null for a completed reply; the status and the reason are changed together so that they
  // cannot disagree.
  Value details;
  if (incomplete) {
    status = "incomplete";
    details = Value::object();
    details.set("reason", Value(*incomplete));
  }
  // Echoed when the request had no text member; it matches the plain text default of
  // responses_format.
  Value text_default = Value::object();
  Value format = Value::object();
  format.set("type", Value("text"));
  text_default.set("format", std::move(format));

  Value out = Value::object();
  out.set("created_at", Value(*created->as_u64()));
  out.set("error", Value());
  out.set("id", Value("resp_" + base_id));
  out.set("incomplete_details", std::move(details));
  // From here on many members repeat the request as the client wrote it, not in the rewritten chat
  // form, with a default where the client gave none.
  out.set("instructions", or_null(r.instructions));
  out.set("max_output_tokens", or_null(r.max_output_tokens));
  // A user that was folded into the chat metadata does not show up here; it is echoed as user
  // below.
  out.set("metadata", r.metadata ? *r.metadata : Value::object());
  out.set("model", *model);
  out.set("object", Value("response"));
  out.set("output", std::move(output));
  out.set("parallel_tool_calls", Value(r.parallel_tool_calls.value_or(true)));
  // Always null, as a request that names an earlier response is refused by
  // validate_stateless_contract.
  out.set("previous_response_id", Value());
  out.set("reasoning", r.reasoning ? *r.reasoning : Value::object());
  out.set("service_tier", Value(r.service_tier.value_or("default")));
  out.set("status", Value(status));
  out.set("store", Value(false));
  out.set("temperature", finite_or_null(r.temperature));
  out.set("text", r.text ? *r.text : std::move(text_default));
  // The flat form from the request is returned, not the nested one built by responses_tool_choice;
  // the same goes for tools.
  out.set("tool_choice", r.tool_choice ? *r.tool_choice : Value("auto"));
  out.set("tools", r.tools ? *r.tools : Value::array());
  out.set("top_p", finite_or_null(r.top_p));
  out.set("truncation", Value(r.truncation.value_or("disabled")));
  out.set("usage", responses_usage(completion.find("usage")));
  out.set("user", or_null(r.user));
  return out;
}

}  // namespace zo::server::openai
