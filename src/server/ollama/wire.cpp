/*
 * Binds Ollama JSON bodies to typed records and writes the reply records back as JSON. The first
 * part lists the JSON keys of each record and declares its binder; the public read and parse
 * functions instantiate those binders, and their bodies at the end pass through one shared reader
 * that also collects unknown keys in `extra`. Parsing therefore does not fail on an unknown key:
 * the caller has to pass each record's `extra` to reject_unsupported_fields to refuse it. Writers
 * put named keys in a fixed order, and the helpers near the end turn failures into replies.
 */
#include "server/ollama/wire.h"

#include <limits>

#include "http/json_extract.h"
#include "server/openai/chat_request.h"

namespace zo::base::json {

using server::ollama::OllamaChatRequest;
using server::ollama::OllamaFunctionCall;
using server::ollama::OllamaGenerateRequest;
using server::ollama::OllamaMessage;
using server::ollama::OllamaOptions;
using server::ollama::OllamaShowRequest;
using server::ollama::OllamaStopInput;
using server::ollama::OllamaToolCall;

// Pairs each JSON key with a member. A key that is marked kDefault may be missing, as may one
// whose member is optional; otherwise its absence is an error. Here a call without `name` is
// refused, while one without `arguments` keeps the member's default, which is written back as
// null.
template <>
struct RecordSpec<OllamaFunctionCall> {
  using R = OllamaFunctionCall;
  static constexpr std::string_view kName = "OllamaFunctionCall";
  static constexpr auto kFields = std::tuple{field("name", &R::name), field("arguments", &R::arguments, kDefault)};
};

template <>
struct RecordSpec<OllamaToolCall> {
  using R = OllamaToolCall;
  static constexpr std::string_view kName = "OllamaToolCall";
  static constexpr auto kFields = std::tuple{field("id", &R::id), field("function", &R::function)};
};

// `role` is the one key a message must have. Missing `content` becomes an empty string, which
// suits an assistant message that holds only tool calls.
template <>
struct RecordSpec<OllamaMessage> {
  using R = OllamaMessage;
  static constexpr std::string_view kName = "OllamaMessage";
  static constexpr auto kFields = std::tuple{
      field("role", &R::role),         field("content", &R::content, kDefault), field("images", &R::images),
      field("thinking", &R::thinking), field("tool_calls", &R::tool_calls),     field("tool_name", &R::tool_name),
  };
};

// Ranges are not judged here: a `top_k` or `seed` of -1 binds without error, and its meaning is
// settled later, during translation. A key that is not listed, such as `mirostat`, ends up in
// `extra`.
template <>
struct RecordSpec<OllamaOptions> {
  using R = OllamaOptions;
  static constexpr std::string_view kName = "OllamaOptions";
  static constexpr auto kFields = std::tuple{
      field("temperature", &R::temperature),
      field("top_p", &R::top_p),
      field("top_k", &R::top_k),
      field("min_p", &R::min_p),
      field("num_predict", &R::num_predict),
      field("num_ctx", &R::num_ctx),
      field("repeat_penalty", &R::repeat_penalty),
      field("repeat_last_n", &R::repeat_last_n),
      field("seed", &R::seed),
      field("stop", &R::stop),
  };
};

// `messages` must be present, though it may be empty. kDefault covers a missing key only: without
// `stream` the member keeps its default, but `"stream":null` is a type error. `think` and
// `thinking` fill the same member, so a body with both is refused as a duplicate of `think`.
template <>
struct RecordSpec<OllamaChatRequest> {
  using R = OllamaChatRequest;
  static constexpr std::string_view kName = "OllamaChatRequest";
  static constexpr auto kFields = std::tuple{
      field("model", &R::model),
      field("messages", &R::messages),
      field("tools", &R::tools),
      field("format", &R::format),
      field("options", &R::options, kDefault),
      field("stream", &R::stream, kDefault),
      field("keep_alive", &R::keep_alive),
      field("think", &R::think).with_alias("thinking"),
  };
};

// There is no `think` here, so a client that sends it gets it stored in `extra` and can be told
// that it is unsupported. The member `template_` has its underscore because `template` is a C++
// keyword; the JSON key has none.
template <>
struct RecordSpec<OllamaGenerateRequest> {
  using R = OllamaGenerateRequest;
  static constexpr std::string_view kName = "OllamaGenerateRequest";
  static constexpr auto kFields = std::tuple{
      field("model", &R::model),
      field("prompt", &R::prompt, kDefault),
      field("system", &R::system),
      field("template", &R::template_),
      field("context", &R::context),
      field("stream", &R::stream, kDefault),
      field("raw", &R::raw),
      field("format", &R::format),
      field("images", &R::images),
      field("options", &R::options, kDefault),
      field("keep_alive", &R::keep_alive),
  };
};

// Either `model` or `name` selects the model; sending both is a duplicate of `model`.
template <>
struct RecordSpec<OllamaShowRequest> {
  using R = OllamaShowRequest;
  static constexpr std::string_view kName = "OllamaShowRequest";
  static constexpr auto kFields =
      std::tuple{field("model", &R::model).with_alias("name"), field("verbose", &R::verbose)};
};

// C++ requires these specialisations to be declared before anything below instantiates a binder
// for the same types; the bodies can then follow at the end. A new record needs its key list, a
// declaration here and a definition there.
template <>
struct Binder<OllamaFunctionCall> {
  static BindStatus read(const Cursor& c, OllamaFunctionCall& out);
};
template <>
struct Binder<OllamaToolCall> {
  static BindStatus read(const Cursor& c, OllamaToolCall& out);
};
template <>
struct Binder<OllamaMessage> {
  static BindStatus read(const Cursor& c, OllamaMessage& out);
};
template <>
struct Binder<OllamaOptions> {
  static BindStatus read(const Cursor& c, OllamaOptions& out);
};
template <>
struct Binder<OllamaChatRequest> {
  static BindStatus read(const Cursor& c, OllamaChatRequest& out);
};
template <>
struct Binder<OllamaGenerateRequest> {
  static BindStatus read(const Cursor& c, OllamaGenerateRequest& out);
};
template <>
struct Binder<OllamaShowRequest> {
  static BindStatus read(const Cursor& c, OllamaShowRequest& out);
};
// A stop value is not a record, so it has no key list and no `extra`; its binder hands over to the
// OpenAI reader.
template <>
struct Binder<OllamaStopInput> {
  static BindStatus read(const Cursor& c, OllamaStopInput& out);
};

}  // namespace zo::base::json

namespace zo::server::ollama {
namespace {

// Binds the first JSON value of a text already in memory. Whatever follows that value is ignored,
// so `{"messages":[]} trailing` is accepted.
template <class T>
base::Result<T, std::string> bind_ollama_record(std::string_view body) {
  return http::bind_leading_json_value<T>(body);
}

// The same binding for a body that still has to be taken from the request.
template <class T>
base::Result<T, std::string> read_ollama_record(http::Request& req) {
  return http::leading_json_body<T>(req);
}

// Called after the named keys are set. For a record that came from a client the two sets do not
// overlap, because read_with_extra skips the named keys, so no named value is replaced.
void put_extra(Value& object, const ExtraFields& extra) {
  for (const auto& [key, value] : extra) object.set(key, value);
}

Value string_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(Value(s));
  return out;
}

// The timing and count fields that end both the chat and the generate reply.
template <class Reply>
void put_timings(Value& o, const Reply& r) {
  // Takes either reply type, since both have members of these names. The counts are written even
  // when they are 0, so a reply has the same closing keys whether or not anything was measured.
  o.set("total_duration", Value(r.total_duration));
  o.set("load_duration", Value(r.load_duration));
  o.set("prompt_eval_count", Value(r.prompt_eval_count));
  o.set("prompt_eval_duration", Value(r.prompt_eval_duration));
  o.set("eval_count", Value(r.eval_count));
  o.set("eval_duration", Value(r.eval_duration));
}

}  // namespace

// Used for the calls inside a message. Unknown keys go back to the level they came from, those of
// the function into the inner object and those of the call into the outer one.
Value tool_calls_to_json(const std::vector<OllamaToolCall>& calls) {
  Value out = Value::array();
  for (const OllamaToolCall& call : calls) {
    Value c = Value::object();
    if (call.id) c.set("id", Value(*call.id));
    Value f = Value::object();
    f.set("name", Value(call.function.name));
    // The arguments stay a JSON value: `{"a":1}` is written as an object, not as a string that
    // contains JSON.
    f.set("arguments", call.function.arguments);
    put_extra(f, call.function.extra);
    c.set("function", std::move(f));
    put_extra(c, call.extra);
    out.push_back(std::move(c));
  }
  return out;
}

// `content` is written even when empty. The optional members are tested for presence and not for
// content, so an empty list of tool calls that is present comes out as `[]`.
Value to_json(const OllamaMessage& message) {
  Value m = Value::object();
  m.set("role", Value(message.role));
  m.set("content", Value(message.content));
  if (message.images) m.set("images", string_list(*message.images));
  if (message.thinking) m.set("thinking", Value(*message.thinking));
  if (message.tool_calls) m.set("tool_calls", tool_calls_to_json(*message.tool_calls));
  if (message.tool_name) m.set("tool_name", Value(*message.tool_name));
  put_extra(m, message.extra);
  return m;
}

// The reply text sits in a nested message, where the generate reply has a plain `response` string.
// `done_reason` is left out when unset.
Value to_json(const OllamaChatResponse& r) {
  Value o = Value::object();
  o.set("model", Value(r.model));
  o.set("created_at", Value(r.created_at));
  o.set("message", to_json(r.message));
  o.set("done", Value(r.done));
  if (r.done_reason) o.set("done_reason", Value(*r.done_reason));
  put_timings(o, r);
  return o;
}

Value to_json(const OllamaGenerateResponse& r) {
  Value o = Value::object();
  o.set("model", Value(r.model));
  o.set("created_at", Value(r.created_at));
  o.set("response", Value(r.response));
  o.set("done", Value(r.done));
  if (r.done_reason) o.set("done_reason", Value(*r.done_reason));
  if (r.warning) o.set("warning", Value(*r.warning));
  // The token list is not optional, so emptiness decides: no ids means no `context` key, not an
  // empty array.
  if (!r.context.empty()) {
    Value ids = Value::array();
    for (uint32_t id : r.context) ids.push_back(Value(id));
    o.set("context", std::move(ids));
  }
  put_timings(o, r);
  return o;
}

// Nothing is optional here: empty strings are written as such and an empty family list as `[]`, so
// the keys are the same for each model.
Value to_json(const OllamaModelDetails& d) {
  Value o = Value::object();
  o.set("parent_model", Value(d.parent_model));
  o.set("format", Value(d.format));
  o.set("family", Value(d.family));
  o.set("families", string_list(d.families));
  o.set("parameter_size", Value(d.parameter_size));
  o.set("quantization_level", Value(d.quantization_level));
  return o;
}

Value to_json(const OllamaModelTag& t) {
  Value o = Value::object();
  o.set("name", Value(t.name));
  o.set("model", Value(t.model));
  o.set("modified_at", Value(t.modified_at));
  o.set("size", Value(t.size));
  o.set("digest", Value(t.digest));
  o.set("details", to_json(t.details));
  return o;
}

Value to_json(const OllamaRunningModel& m) {
  Value o = Value::object();
  o.set("name", Value(m.name));
  o.set("model", Value(m.model));
  o.set("size", Value(m.size));
  o.set("digest", Value(m.digest));
  o.set("details", to_json(m.details));
  o.set("expires_at", Value(m.expires_at));
  o.set("size_vram", Value(m.size_vram));
  o.set("context_length", Value(m.context_length));
  return o;
}

// As with the model details, each key is written even if its value is empty. `model_info` is
// already a JSON value and is copied in unchanged, so its keys are up to whoever built it.
Value to_json(const OllamaShowResponse& s) {
  Value o = Value::object();
  o.set("license", Value(s.license));
  o.set("modelfile", Value(s.modelfile));
  o.set("parameters", Value(s.parameters));
  o.set("template", Value(s.template_));
  o.set("modified_at", Value(s.modified_at));
  o.set("details", to_json(s.details));
  o.set("model_info", s.model_info);
  o.set("capabilities", string_list(s.capabilities));
  return o;
}

// This and the two functions after it read from the request; the parse functions below take a
// text. For the same body both use the same binders, and failure is a plain message that
// invalid_ollama_body can turn into a reply.
base::Result<OllamaChatRequest, std::string> read_ollama_chat_body(http::Request& req) {
  return read_ollama_record<OllamaChatRequest>(req);
}
base::Result<OllamaGenerateRequest, std::string> read_ollama_generate_body(http::Request& req) {
  return read_ollama_record<OllamaGenerateRequest>(req);
}
base::Result<OllamaShowRequest, std::string> read_ollama_show_body(http::Request& req) {
  return read_ollama_record<OllamaShowRequest>(req);
}
base::Result<OllamaChatRequest, std::string> parse_ollama_chat_body(std::string_view body) {
  return bind_ollama_record<OllamaChatRequest>(body);
}
base::Result<OllamaGenerateRequest, std::string> parse_ollama_generate_body(std::string_view body) {
  return bind_ollama_record<OllamaGenerateRequest>(body);
}
base::Result<OllamaShowRequest, std::string> parse_ollama_show_body(std::string_view body) {
  return bind_ollama_record<OllamaShowRequest>(body);
}

// Puts the reader's message behind a fixed prefix, so the field path and column in it reach the
// client.
state::ErrorReply invalid_ollama_body(const std::string& rejection) {
  return state::error_response(400, "invalid_request", "invalid request body: " + rejection);
}

state::ErrorReply unsupported_field(std::string_view field_path) {
  return state::error_response(
      400, "unsupported_parameter",
      "Ollama-compatible field `" + std::string(field_path) + "` is not supported by this DE Durevo endpoint yet");
}

// Reports one field per call, the first in byte order, so a client with several unsupported fields
// learns of them one at a time. The prefix `request` means the top level and yields a bare name
// such as `suffix`; another one is joined with a dot, as in `options.mirostat`.
base::Result<void, state::ErrorReply> reject_unsupported_fields(const ExtraFields& extra, std::string_view prefix) {
  if (extra.empty()) return {};
  const std::string& key = extra.begin()->first;
  if (prefix == "request") return base::err(unsupported_field(key));
  return base::err(unsupported_field(std::string(prefix) + "." + key));
}

// Absent and negative both give an empty optional, so the caller cannot tell them apart; 0 is an
// ordinary value and passes through. `name` is only used in the error text.
base::Result<std::optional<uint32_t>, state::ErrorReply> ollama_u32_option(std::optional<int64_t> value,
                                                                           std::string_view name) {
  if (!value || *value < 0) return std::optional<uint32_t>();
  // The limit is widened to the signed type so that both sides compare as 64-bit numbers. Once
  // past this test the value lies in 0..4294967295 and the cast below loses nothing.
  if (*value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return base::err(state::error_response(
        400, "invalid_request",
        "Ollama options." + std::string(name) + " value " + std::to_string(*value) + " exceeds the u32 range"));
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(*value));
}

// Ollama errors have the form `{"error":"..."}`, so of the reply only the status and the message
// survive, not its error code.
http::Response ollama_error_http_response(const state::ErrorReply& failure) {
  Value body = Value::object();
  body.set("error", Value(failure.body.error.message));
  return http::Response::json(failure.status, base::json::write(body));
}

http::Response ollama_json_response(const Value& body) { return http::Response::json(200, base::json::write(body)); }

}  // namespace zo::server::ollama

namespace zo::base::json {

// The records below read their named keys with the typed binder and keep every other key of
// the object in `extra`. They are read from JSON objects only: a record that collects unknown
// keys has no positional form, so an array (or any other value) is a type error naming the
// record ("invalid type: sequence, expected struct OllamaChatRequest").
template <class T>
BindStatus read_with_extra(const Cursor& c, T& out) {
  // Checked ahead of the reader so that an array stops here with the record's name in the error.
  if (!c.value().is_object()) return err(c.invalid_type(bind_detail::RecordReader<T>::expecting()));
  // Named keys come first and a failure returns at once, possibly with `out` partly filled; the
  // caller must not use it then.
  ZO_RETURN_IF_ERROR(bind_detail::RecordReader<T>::read(c, out));
  // For options holding `top_k` and `mirostat`, the first is found in the key list and skipped,
  // while the second is stored with its value as received.
  for (const Member& m : c.value().members()) {
    if (bind_detail::RecordReader<T>::index_of(m.first)) continue;
    // Should an unknown key come up twice, the later value replaces the earlier one and no error
    // is raised, in contrast to a repeated named key.
    out.extra.insert_or_assign(m.first, m.second);
  }
  return {};
}

// Nested records come back through these binders: a chat request reads its messages, a message its
// tool calls and a call its function, each filling an `extra` of its own. That is how an unknown
// key can be reported at its proper level.
BindStatus Binder<OllamaFunctionCall>::read(const Cursor& c, OllamaFunctionCall& out) {
  return read_with_extra(c, out);
}
BindStatus Binder<OllamaToolCall>::read(const Cursor& c, OllamaToolCall& out) { return read_with_extra(c, out); }
BindStatus Binder<OllamaMessage>::read(const Cursor& c, OllamaMessage& out) { return read_with_extra(c, out); }
BindStatus Binder<OllamaOptions>::read(const Cursor& c, OllamaOptions& out) { return read_with_extra(c, out); }
BindStatus Binder<OllamaChatRequest>::read(const Cursor& c, OllamaChatRequest& out) { return read_with_extra(c, out); }
BindStatus Binder<OllamaGenerateRequest>::read(const Cursor& c, OllamaGenerateRequest& out) {
  return read_with_extra(c, out);
}
BindStatus Binder<OllamaShowRequest>::read(const Cursor& c, OllamaShowRequest& out) { return read_with_extra(c, out); }

// The rules for a stop value are shared with the OpenAI side; the last argument is the type name
// that appears in the error when no accepted form matches, as with `"stop":5`.
BindStatus Binder<OllamaStopInput>::read(const Cursor& c, OllamaStopInput& out) {
  return server::openai::read_stop_input(c, out.value, "OllamaStopInput");
}

}  // namespace zo::base::json
