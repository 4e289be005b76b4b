/*
 * Turns the loosely typed parts of an OpenAI chat request into prompt text and plain values, or
 * into an ApiError when something must be refused. Message content is flattened to one string, and
 * tool names are checked in a fixed order with the first bad one reported. Tool JSON is reached
 * through pointers into the caller's value, which stay usable only while that value lives. Before
 * it is written out, canonical() sorts and deduplicates its keys, so the key order a client
 * happened to send does not change the prompt. No state is kept between calls.
 */
#include "server/openai/chat_pieces.h"

#include "server/openai/media_parts.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// The value as a map would hold it: one member per key (the last), keys ascending, at every depth.
Value canonical(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    // Element order carries meaning and is kept; only the objects inside an array are reordered.
    for (const Value& item : v.items()) out.push_back(canonical(item));
    return out;
  }
  if (v.is_object()) {
    base::json::Object members;
    for (const auto* m : sorted_members(v)) members.emplace_back(m->first, canonical(m->second));
    return Value(std::move(members));
  }
  return v;
}

// Writes members in the order they are stored, so the caller passes the value through canonical()
// first. Containers are spelled out here to get the space after each comma and colon; strings,
// numbers, booleans and null go through the ordinary JSON writer.
void write_jinja(std::string& out, const Value& v) {
  if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const Value& item : v.items()) {
      if (!first) out += ", ";
      first = false;
      write_jinja(out, item);
    }
    out += "]";
  } else if (v.is_object()) {
    out += "{";
    bool first = true;
    for (const auto& m : v.members()) {
      if (!first) out += ", ";
      first = false;
      base::json::write_string(out, m.first);
      out += ": ";
      write_jinja(out, m.second);
    }
    out += "}";
  } else {
    out += base::json::write(v);
  }
}

}  // namespace

ApiError empty_chat_messages_error() { return chat_error_response("chat.completions requires at least one message"); }

// Stops at the first part that is not usable text, and the text gathered so far is dropped with
// it. Accepted parts are joined with no separator: "a" then "b" gives "ab".
base::Result<std::string, ApiError> render_openai_chat_content(const std::optional<OpenAiChatContent>& content) {
  if (!content) return std::string();
  if (content->is_text()) return content->text();
  std::string out;
  for (const auto& part : content->parts()) {
    // Holds no value for an unknown type, so none of the comparisons below match and the part
    // reaches the final refusal. Matching is case-sensitive: "Image" is unknown.
    auto kind = chat_content_part_kind(part.type);
    if (kind == ChatContentPartKind::kText) {
      // An absent text field is refused, but a present empty string is accepted and adds nothing.
      if (!part.text) return base::err(chat_error_response(part.type + " chat content parts require a text field"));
      out += *part.text;
      continue;
    }
    if (kind == ChatContentPartKind::kImage || kind == ChatContentPartKind::kAudio) {
      std::string what;
      if (kind == ChatContentPartKind::kImage) {
        what = part.image_url ? "image_url" : "image payload";
      } else {
        // Named after the field that was filled in, not after the part's type: a part of type
        // input_audio that carries audio_url is reported as including audio_url. With both fields
        // present, input_audio wins.
        what = part.input_audio ? "input_audio" : (part.audio_url ? "audio_url" : "audio payload");
      }
      return base::err(chat_error_response(
          "OpenAI chat content part type " + part.type + " includes " + what +
          ", but this request path is text-only. Inline media requires native MLX Gemma4 chat without pre-supplied "
          "multimodal_inputs; for manual multimodal control, send preprocessed multimodal_inputs.gemma4_unified to "
          "/v1/generate"));
    }
    // Video is answered with the unsupported_modality error, unlike image and audio, which get the
    // plain invalid request of this text-only path.
    if (kind == ChatContentPartKind::kVideo) {
      return base::err(unsupported_modality("OpenAI chat content part type " + part.type +
                                            " is not supported for this model; requires gemma4_unified vision "
                                            "capability (data URI only, no remote URLs)"));
    }
    return base::err(chat_error_response("unsupported chat content part type " + part.type +
                                         "; Zo preview currently accepts text-only OpenAI chat content plus processed "
                                         "multimodal_inputs on /v1/generate"));
  }
  return out;
}

base::Result<void, ApiError> validate_openai_tool_name(std::string_view name, std::string_view label) {
  bool ok = !name.empty();
  for (char c : name) {
    // Works byte by byte, so a non-ASCII letter fails on its UTF-8 bytes. Once ok is false it
    // stays false, and an empty name starts out false.
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == '.');
  }
  if (ok) return {};
  return base::err(chat_error_response(
      std::string(label) +
      " must be a non-empty tool identifier containing only ASCII letters, digits, '_', '-', or '.'"));
}

namespace {
// The string `name` of obj["function"] when obj is an object whose "function" is an object.
const Value* function_name(const Value& obj) {
  // Returns null for any other shape, which callers take as no name to check. The flat shape with
  // a top-level "name" is not accepted here, unlike in openai_tool_function.
  if (!obj.is_object()) return nullptr;
  const Value* fn = obj.find("function");
  if (!fn || !fn->is_object()) return nullptr;
  const Value* name = fn->find("name");
  return name && name->is_string() ? name : nullptr;
}
}  // namespace

// Checks tools, then tool_choice, then the messages in order, and returns the first failure with
// the path of the offending name. Names that are missing or not strings are passed over rather
// than refused.
base::Result<void, ApiError> validate_openai_tool_names(std::span<const OpenAiChatMessage> messages,
                                                        const std::optional<Value>& tools,
                                                        const std::optional<Value>& tool_choice) {
  if (tools) {
    auto items = openai_tool_items(*tools);
    for (size_t i = 0; i < items.size(); ++i) {
      // Accepts the flat shape too, though the label says function.name in both cases. A single
      // tool object counts as index 0.
      const Value* fn = openai_tool_function(*items[i]);
      const Value* name = fn ? fn->find("name") : nullptr;
      if (name && name->is_string()) {
        ZO_RETURN_IF_ERROR(
            validate_openai_tool_name(name->as_string(), "tools[" + std::to_string(i) + "].function.name"));
      }
    }
  }
  if (tool_choice) {
    if (const Value* name = function_name(*tool_choice)) {
      ZO_RETURN_IF_ERROR(validate_openai_tool_name(name->as_string(), "tool_choice.function.name"));
    }
  }
  for (size_t n = 0; n < messages.size(); ++n) {
    const auto& m = messages[n];
    const std::string prefix = "messages[" + std::to_string(n) + "]";
    // The name of a user, system or assistant message is not held to the identifier rule. The role
    // is compared exactly as sent, before any normalisation.
    if ((m.role == "tool" || m.role == "function") && m.name) {
      ZO_RETURN_IF_ERROR(validate_openai_tool_name(*m.name, prefix + ".name"));
    }
    if (m.tool_calls) {
      auto calls = openai_tool_items(*m.tool_calls);
      for (size_t j = 0; j < calls.size(); ++j) {
        if (const Value* name = function_name(*calls[j])) {
          ZO_RETURN_IF_ERROR(validate_openai_tool_name(
              name->as_string(), prefix + ".tool_calls[" + std::to_string(j) + "].function.name"));
        }
      }
    }
  }
  return {};
}

void append_tool_choice_instruction(std::string& out, const std::optional<Value>& tool_choice) {
  if (!tool_choice) return;
  // A named function is tested first because its sentence is the more specific one; the general
  // sentence is used only when no name is found. The name goes between the backticks unescaped,
  // and the character rule of validate_openai_tool_name admits neither backticks nor line breaks.
  if (const Value* name = function_name(*tool_choice)) {
    out += "\nThe current tool_choice requires calling the function `" + name->as_string() + "`.";
    return;
  }
  if (openai_tool_choice_enables_tool_call(*tool_choice)) {
    out += "\nThe current tool_choice requires using a tool when a matching function is available.";
  }
}

// The pointers refer into `value`, so it must outlive the result. Elements are not checked for
// being objects; openai_tool_function does that.
std::vector<const Value*> openai_tool_items(const Value& value) {
  std::vector<const Value*> out;
  if (value.is_object()) {
    out.push_back(&value);
  } else if (value.is_array()) {
    for (const Value& item : value.items()) out.push_back(&item);
  }
  return out;
}

const Value* openai_tool_function(const Value& tool) {
  if (!tool.is_object()) return nullptr;
  // A "function" member that is not an object falls through to the flat shape, so
  // {"function":1,"name":"n"} yields the tool itself.
  if (const Value* fn = tool.find("function"); fn && fn->is_object()) return fn;
  // Only the presence of "name" is tested, so a caller still has to check that it is a string.
  if (tool.find("name")) return &tool;
  return nullptr;
}

Value normalize_tool_arguments(const Value* arguments) {
  if (!arguments) return Value::object();
  if (arguments->is_string()) {
    // Any valid JSON text is taken, not just objects: the string "7" becomes the number 7. Text
    // that does not parse, such as "x=1", is kept as the string it was.
    auto parsed = base::json::parse(arguments->as_string());
    if (parsed.ok()) return std::move(*parsed);
    return *arguments;
  }
  return *arguments;
}

std::string compact_json(const Value& value) { return base::json::write(canonical(value)); }

std::string jinja_json(const Value& value) {
  std::string out;
  write_jinja(out, canonical(value));
  return out;
}

std::string pretty_json(const Value& value) { return base::json::write_pretty(canonical(value)); }

std::vector<std::string> render_json_tool_lines(const Value& tools) {
  std::vector<std::string> lines;
  // An empty array gives no lines at all, while an empty object gives the single line {}.
  if (tools.is_array()) {
    for (const Value& item : tools.items()) lines.push_back(compact_json(item));
  } else {
    lines.push_back(compact_json(tools));
  }
  return lines;
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  // A lower bound only; each escaped character makes the result longer.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" of an inserted entity is not escaped
      // again. Text that is already escaped does change: "&lt;" becomes "&amp;lt;". Quotes are
      // left alone, so the result suits element text, not attribute values.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<std::vector<MlxLmChatMessage>, ApiError> build_mlx_lm_chat_messages(
    std::span<const OpenAiChatMessage> messages) {
  if (messages.empty()) return base::err(empty_chat_messages_error());
  std::vector<MlxLmChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // The role is checked before the content, so a message wrong in both is reported for its role.
    // Only role and content are carried over; name, tool_calls and the other fields are dropped.
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    out.push_back({std::string(role), std::move(content)});
  }
  return out;
}

std::optional<Value> delegated_chat_template_kwargs(std::string_view model_id,
                                                    const std::optional<OpenAiChatTemplateKwargs>& kwargs) {
  Value obj = Value::object();
  // Ornith ids skip the default whatever template for_model_id would give them, and then receive
  // only the switches the request sets.
  if (!is_ornith_model(model_id)) {
    auto t = for_model_id(model_id);
    if (t == ChatPromptTemplate::QwenChatMl || t == ChatPromptTemplate::Gemma4 || t == ChatPromptTemplate::Glm) {
      obj.set("enable_thinking", false);
    }
  }
  // Must come after the default, since set replaces an earlier value: a Qwen id with
  // enable_thinking true sends true. An absent switch leaves the default in place.
  if (kwargs && kwargs->enable_thinking) obj.set("enable_thinking", *kwargs->enable_thinking);
  if (kwargs && kwargs->preserve_thinking) obj.set("preserve_thinking", *kwargs->preserve_thinking);
  if (obj.size() == 0) return std::nullopt;
  return obj;
}

}  // namespace zo::server::openai
