// The Gemma 4 chat prompt with tools. Tool declarations, calls and responses are written in the
// family's compact value syntax: bare keys, strings between two <|"|> tokens, upper-case schema
// type names, no white space. Structure and the quote tokens are template markup; every text
// that came from the request (message text, names, keys, string values) is recorded as a
// content range, so control tokens inside it stay text when the prompt is tokenised.
#include <map>

#include "base/text.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/family_prompts.h"
#include "server/openai/gemma4_tool_syntax.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"
#include "server/templates/prompt_writer.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// Writes comma-separated parts: `next` puts "," before every part but the first.
class Gemma4Parts {
 public:
  explicit Gemma4Parts(PromptWriter& w) : w_(w) {}
  // Call this just before a part is written, after the decision to write it. A skipped entry must
  // not reach it, or a comma would stand with no part behind it.
  void next() {
    if (!first_) w_.markup(",");
    first_ = false;
  }

 private:
  PromptWriter& w_;
  bool first_ = true;
};

// Nothing in the text is escaped. A quote token inside it is told from the closing one by the
// content range, so the text must not be written as markup.
void write_gemma4_string(PromptWriter& w, std::string_view s) {
  w.markup(kGemma4Quote);
  w.content(s);
  w.markup(kGemma4Quote);
}

// Recurses through lists and objects and hands quote_keys down unchanged, so one choice holds for
// the whole tree. With Q for the quote token, {"a":[1,"x"]} becomes {a:[1,QxQ]} with bare keys and
// {QaQ:[1,QxQ]} with quoted ones.
void write_gemma4_value(PromptWriter& w, const Value& v, bool quote_keys) {
  switch (v.kind()) {
    case base::json::Kind::kNull: w.markup("null"); return;
    case base::json::Kind::kBool: w.markup(v.as_bool() ? "true" : "false"); return;
    case base::json::Kind::kNumber: w.markup(v.number_text()); return;
    case base::json::Kind::kString: write_gemma4_string(w, v.as_string()); return;
    case base::json::Kind::kArray: {
      w.markup("[");
      // Each list or object has its own separator state, so a nested one starts again without a
      // comma.
      Gemma4Parts parts(w);
      for (const Value& item : v.items()) {
        parts.next();
        write_gemma4_value(w, item, quote_keys);
      }
      w.markup("]");
      return;
    }
    case base::json::Kind::kObject: {
      w.markup("{");
      Gemma4Parts parts(w);
      for (const base::json::Member* m : sorted_members(v)) {
        parts.next();
        if (quote_keys) {
          write_gemma4_string(w, m->first);
        } else {
          // A bare key has no quote tokens around it but is still the request's text, hence
          // content and not markup.
          w.content(m->first);
        }
        w.markup(":");
        write_gemma4_value(w, m->second, quote_keys);
      }
      w.markup("}");
      return;
    }
  }
}

// Changes the bytes a to z only, so the result does not depend on the locale and the bytes of a
// multi-byte UTF-8 character stay whole.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A schema type: strings (also inside an array) upper-cased, written with quoted keys.
void write_gemma4_type(PromptWriter& w, const Value& type) {
  if (type.is_string()) return write_gemma4_string(w, upper_ascii(type.as_string()));
  if (type.is_array()) {
    Value upper = Value::array();
    // Only strings directly in the array are changed: ["string","null"] becomes ["STRING","NULL"],
    // while a nested list or object is copied as it is.
    for (const Value& item : type.items())
      upper.push_back(item.is_string() ? Value(upper_ascii(item.as_string())) : item);
    return write_gemma4_value(w, upper, true);
  }
  write_gemma4_value(w, type, true);
}

// Declared ahead because items and parameters call each other: an array's items may hold
// properties, and a property may be an array.
void write_gemma4_parameters(PromptWriter& w, const Value& properties);

// The "items" object of an ARRAY property.
void write_gemma4_items(PromptWriter& w, const Value& items) {
  w.markup("items:{");
  Gemma4Parts parts(w);
  for (const base::json::Member* m : sorted_members(items)) {
    const Value& v = m->second;
    // Nulls are passed over before next() is called, so they leave no comma. The same holds for
    // "properties" that is not an object.
    if (v.is_null()) continue;
    if (m->first == "type") {
      parts.next();
      w.markup("type:");
      write_gemma4_type(w, v);
    } else if (m->first == "required") {
      parts.next();
      w.markup("required:");
      write_gemma4_value(w, v, true);
    } else if (m->first == "properties") {
      if (!v.is_object()) continue;
      parts.next();
      w.markup("properties:{");
      write_gemma4_parameters(w, v);
      w.markup("}");
    } else {
      // Other keys, a nested "items" among them, go through the general writer: quoted keys inside
      // and no upper-casing, so an inner {"type":"string"} is written as {QtypeQ:QstringQ}.
      parts.next();
      w.content(m->first);
      w.markup(":");
      write_gemma4_value(w, v, true);
    }
  }
  w.markup("}");
}

// Writes the pairs without the braces around them, which the callers add. The fields of a property
// come in the fixed order of the code below, with the type last, whatever their order in the
// request: {"n":{"type":"integer","description":"d"}} becomes n:{description:QdQ,type:QINTEGERQ}.
void write_gemma4_parameters(PromptWriter& w, const Value& properties) {
  Gemma4Parts props(w);
  for (const base::json::Member* m : sorted_members(properties)) {
    const Value& schema = m->second;
    if (!schema.is_object()) continue;
    props.next();
    w.content(m->first);
    w.markup(":{");
    Gemma4Parts parts(w);
    if (const Value* d = schema.find("description"); d && d->is_string()) {
      parts.next();
      w.markup("description:");
      write_gemma4_string(w, d->as_string());
    }
    const Value* type = schema.find("type");
    // The name is compared in upper case, so "string" and "STRING" are treated alike. It stays
    // empty when the type is missing or is a list; enum, items, properties and required are then
    // left out, while a list is still written as the type at the end.
    const std::string type_name = type && type->is_string() ? upper_ascii(type->as_string()) : std::string();
    if (const Value* e = schema.find("enum"); e && type_name == "STRING") {
      parts.next();
      w.markup("enum:");
      write_gemma4_value(w, *e, true);
    }
    if (const Value* items = schema.find("items"); items && type_name == "ARRAY") {
      parts.next();
      if (items->is_object()) {
        write_gemma4_items(w, *items);
      } else {
        w.markup("items:");
        // Items that are no object, a list for example, have no fields to pick out and are written
        // as a plain value, here with bare keys in any object inside.
        write_gemma4_value(w, *items, false);
      }
    }
    // Only a true value leaves a trace; false and values that are no boolean are the same as a
    // missing field.
    if (const Value* n = schema.find("nullable"); n && n->is_bool() && n->as_bool()) {
      parts.next();
      w.markup("nullable:true");
    }
    if (type_name == "OBJECT") {
      if (const Value* p = schema.find("properties"); p && p->is_object()) {
        parts.next();
        w.markup("properties:{");
        write_gemma4_parameters(w, *p);
        w.markup("}");
      }
      if (const Value* r = schema.find("required")) {
        parts.next();
        w.markup("required:");
        write_gemma4_value(w, *r, true);
      }
    }
    if (type) {
      parts.next();
      w.markup("type:");
      write_gemma4_type(w, *type);
    }
    w.markup("}");
  }
}

// The pointer returned points into the tool, so it is good only as long as the tool is. A non-null
// result promises that "name" exists and is a string, though it may be empty.
const Value* usable_gemma4_function(const Value& tool) {
  if (!tool.is_object()) return nullptr;
  const Value* fn = tool.find("function");
  if (!fn || !fn->is_object() || fn->size() == 0) return nullptr;
  const Value* name = fn->find("name");
  return name && name->is_string() ? fn : nullptr;
}

// The check comes before the first write, so false means that nothing was added to the prompt.
bool write_gemma4_tool_declaration(PromptWriter& w, const Value& tool) {
  const Value* fn = usable_gemma4_function(tool);
  if (!fn) return false;
  w.markup("declaration:");
  // The lookup needs no null test because usable_gemma4_function has already found a string there.
  w.content(fn->find("name")->as_string());
  w.markup("{description:");
  const Value* description = fn->find("description");
  // The description is written even when the tool has none, as two quote tokens with nothing
  // between. The temporary string lives until the call has returned.
  write_gemma4_string(w, description && description->is_string() ? description->as_string() : std::string());
  if (const Value* params = fn->find("parameters"); params && params->is_object()) {
    w.markup(",parameters:{");
    // Here the comma belongs to the end of the properties and required blocks, not to the start of
    // the next part as with Gemma4Parts.
    if (const Value* p = params->find("properties"); p && p->is_object()) {
      w.markup("properties:{");
      write_gemma4_parameters(w, *p);
      w.markup("},");
    }
    if (const Value* r = params->find("required")) {
      w.markup("required:");
      write_gemma4_value(w, *r, true);
      w.markup(",");
    }
    if (const Value* t = params->find("type")) {
      w.markup("type:");
      write_gemma4_type(w, *t);
    }
    w.markup("}");
  }
  w.markup("}");
  return true;
}

// Writes the syntax that parse_gemma4_arguments reads back: {"city":"Rome"} for f becomes
// call:f{city:QRomeQ}. The object's own braces are the call's braces, so its pairs are written
// here and not through write_gemma4_value, which would add a second pair.
void write_gemma4_call(PromptWriter& w, const Gemma4ToolCall& call) {
  w.markup("<|tool_call>call:");
  w.content(call.name);
  w.markup("{");
  if (call.arguments.is_object()) {
    Gemma4Parts parts(w);
    for (const base::json::Member* m : sorted_members(call.arguments)) {
      parts.next();
      w.content(m->first);
      w.markup(":");
      write_gemma4_value(w, m->second, false);
    }
  } else if (call.arguments.is_string()) {
    // Arguments that are still a string go between the braces unquoted, as content. Values of
    // other kinds leave the braces empty.
    w.content(call.arguments.as_string());
  }
  w.markup("}<tool_call|>");
}

// The result is a view into the argument, so the string behind it must outlive it.
std::string_view trim(std::string_view s) { return base::trim_unicode_white_space(s); }

bool is_tool_role(std::string_view role) { return role == "tool" || role == "function"; }

// How the last written message left the prompt, which decides the generation prompt.
enum class Gemma4TurnEnd : uint8_t { kClosed, kAnsweredCalls, kUnansweredCalls };

}  // namespace

std::string format_gemma4_argument(const Value& value, bool quote_keys) {
  // Only the text is handed back; the content ranges are dropped with the rest of the taken
  // prompt.
  PromptWriter w;
  write_gemma4_value(w, value, quote_keys);
  return w.take().text;
}

std::string format_gemma4_upper_type_argument(const Value& value) {
  PromptWriter w;
  write_gemma4_type(w, value);
  return w.take().text;
}

std::string format_gemma4_parameters(const Value& properties) {
  PromptWriter w;
  if (properties.is_object()) write_gemma4_parameters(w, properties);
  return w.take().text;
}

std::optional<std::string> render_gemma4_tool_declaration(const Value& tool) {
  PromptWriter w;
  if (!write_gemma4_tool_declaration(w, tool)) return std::nullopt;
  return w.take().text;
}

// Takes a list of calls or one call object. An element without a function object or a string name
// is skipped, so the result may be shorter than the input, or empty, and callers have to count
// what they get.
std::vector<Gemma4ToolCall> gemma4_tool_calls(const Value& tool_calls) {
  std::vector<const Value*> elements;
  if (tool_calls.is_array()) {
    for (const Value& v : tool_calls.items()) elements.push_back(&v);
  } else if (tool_calls.is_object()) {
    elements.push_back(&tool_calls);
  }
  std::vector<Gemma4ToolCall> calls;
  for (const Value* element : elements) {
    if (!element->is_object()) continue;
    const Value* fn = element->find("function");
    if (!fn || !fn->is_object()) continue;
    const Value* name = fn->find("name");
    if (!name || !name->is_string()) continue;
    Gemma4ToolCall call;
    call.name = name->as_string();
    if (const Value* id = element->find("id"); id && id->is_string()) call.id = id->as_string();
    // find gives null when the call has no arguments, and that null is passed on for
    // normalize_tool_arguments to deal with.
    call.arguments = normalize_tool_arguments(fn->find("arguments"));
    calls.push_back(std::move(call));
  }
  return calls;
}

base::Result<RenderedPrompt, ApiError> render_gemma4_openai_chat_prompt(std::string_view model_id,
                                                                        std::span<const OpenAiChatMessage> messages,
                                                                        const std::optional<Value>& tools,
                                                                        const std::optional<Value>& tool_choice,
                                                                        bool enable_thinking) {
  if (messages.empty()) return base::err(empty_chat_messages_error());
  PromptWriter w;
  w.markup("<bos>");
  const bool tools_active =
      tools && openai_value_is_present(*tools) && (!tool_choice || !openai_tool_choice_disables_tools(*tool_choice));
  const std::string_view first_role = trim(messages.front().role);
  const bool system_first = first_role == "system" || first_role == "developer";
  size_t i = 0;
  // Thinking, the system text and the tools share one system turn, so any one of them opens it,
  // even in a chat without a system message.
  if (enable_thinking || tools_active || system_first) {
    w.markup("<|turn>system\n");
    if (enable_thinking) w.markup("<|think|>\n");
    if (system_first) {
      ZO_TRY(std::string system, render_openai_chat_content(messages.front().content));
      w.content(trim(system));
      // The first message has been written, so the loop below must start behind it or its text
      // would appear twice.
      i = 1;
    }
    if (tools_active) {
      for (const Value* tool : openai_tool_items(*tools)) {
        // The tool's opening token is written before the declaration, so an unusable tool has to
        // be found here: by the time the writer returned false, an empty pair of tokens would be
        // in the prompt.
        if (!usable_gemma4_function(*tool)) continue;
        w.markup("<|tool>");
        write_gemma4_tool_declaration(w, *tool);
        w.markup("<tool|>");
      }
    }
    w.markup("<turn|>\n");
  }

  // Canonical roles, checked as the messages are reached.
  std::vector<std::optional<std::string_view>> roles(messages.size());
  // Each role is normalised once and kept, since the search for the next role below asks for roles
  // that the loop asks for again. An unknown role fails the render at the first such request,
  // which may be before its own message is reached.
  const auto role_at = [&](size_t k) -> base::Result<std::string_view, ApiError> {
    if (!roles[k]) {
      ZO_TRY_WITH(std::string_view role, normalize_role(messages[k].role), chat_error_response);
      roles[k] = role;
    }
    return *roles[k];
  };

  // Closed from the start, so a chat of one system message skips the loop and still gets a model
  // turn to answer in.
  Gemma4TurnEnd end = Gemma4TurnEnd::kClosed;
  std::string_view previous_role;  // of the last written message
  bool previous_assistant_content = false;
  while (i < messages.size()) {
    const OpenAiChatMessage& m = messages[i];
    ZO_TRY(const std::string_view role, role_at(i));
    if (is_tool_role(role)) {  // a tool message that answers no call is dropped
      // previous_role is left alone here, so an assistant message, a stray tool message and
      // another assistant message still form one turn.
      ++i;
      continue;
    }
    const bool assistant = role == "assistant";
    // The counterpart of the branch below that leaves the turn open when an assistant message
    // comes next: the two must agree, or a turn would be opened inside another or text would stand
    // outside a turn.
    const bool continues = assistant && previous_role == "assistant";
    if (!continues) {
      w.markup("<|turn>");
      w.markup(assistant ? std::string_view("model") : role);
      w.markup("\n");
    }
    ZO_TRY(std::string rendered, render_openai_chat_content(m.content));
    const std::string text = assistant ? strip_gemma4_thinking_from_history(rendered) : std::string(trim(rendered));
    if (!text.empty()) {
      // The line break stands between two texts of one turn: "a" and then "b" give a, a line break
      // and b. If the earlier message had only calls, there is nothing to separate.
      if (continues && previous_assistant_content) w.markup("\n");
      w.content(text);
    }
    size_t written_calls = 0;
    // Holds the calls of this message alone, so an id used again in a later message finds the
    // later call. Within one message a repeated id keeps the last name.
    std::map<std::string, std::string, std::less<>> names_by_id;
    if (assistant && m.tool_calls) {
      for (const Gemma4ToolCall& call : gemma4_tool_calls(*m.tool_calls)) {
        write_gemma4_call(w, call);
        ++written_calls;
        if (call.id) names_by_id[*call.id] = call.name;
      }
    }
    ++i;
    size_t responses = 0;
    // Takes the tool messages directly behind the calls and stops at the first other role. Without
    // a written call it takes none, and the outer loop drops them.
    while (written_calls > 0 && i < messages.size()) {
      ZO_TRY(const std::string_view next, role_at(i));
      if (!is_tool_role(next)) break;
      const OpenAiChatMessage& t = messages[i];
      ZO_TRY(std::string value, render_openai_chat_content(t.content));
      std::string_view name = "unknown";
      // The name of the call with the same id wins over the name in the tool message; "unknown" is
      // left when neither is there.
      if (auto it = t.tool_call_id ? names_by_id.find(*t.tool_call_id) : names_by_id.end(); it != names_by_id.end()) {
        name = it->second;
      } else if (t.name) {
        name = *t.name;
      }
      w.markup("<|tool_response>response:");
      w.content(name);
      w.markup("{value:");
      write_gemma4_string(w, value);
      w.markup("}<tool_response|>");
      ++responses;
      ++i;
    }
    std::optional<std::string_view> next_role;
    // Tool messages are passed over because the outer loop will drop them: what matters is the
    // next message that will be written.
    for (size_t k = i; k < messages.size() && !next_role; ++k) {
      ZO_TRY(const std::string_view r, role_at(k));
      if (!is_tool_role(r)) next_role = r;
    }
    if (written_calls > 0 && responses == 0) {
      // The response token is opened and not closed. If this is the last message, the prompt ends
      // right there.
      w.markup("<|tool_response>");
      end = Gemma4TurnEnd::kUnansweredCalls;
    } else if (assistant && next_role == "assistant") {
      end = Gemma4TurnEnd::kClosed;  // the next message continues this turn
    } else if (assistant && responses > 0 && !next_role && text.empty()) {
      // The chat ends with tool results and the assistant had no text, so the turn stays open and
      // the model goes on in it. With text, the turn is closed below and a new one is opened for
      // the answer.
      end = Gemma4TurnEnd::kAnsweredCalls;
    } else {
      w.markup("<turn|>\n");
      end = Gemma4TurnEnd::kClosed;
    }
    previous_role = role;
    if (assistant) previous_assistant_content = !text.empty();
  }

  switch (end) {
    // The turn really is closed here: the branch that leaves it open under this value requires
    // another assistant message, which then sets the value again.
    case Gemma4TurnEnd::kClosed:
      w.markup("<|turn>model\n");
      // Without thinking, an empty thought channel is written in advance, so that generation
      // starts at the answer.
      if (!enable_thinking && !is_diffusion_gemma(model_id)) w.markup("<|channel>thought\n<channel|>");
      break;
    case Gemma4TurnEnd::kAnsweredCalls:
      // The model's turn is still open, so only the thought channel is started, without a second
      // turn opener.
      if (enable_thinking) w.markup("<|channel>thought\n");
      break;
    case Gemma4TurnEnd::kUnansweredCalls: break;
  }
  return w.take();
}

}  // namespace zo::server::openai
