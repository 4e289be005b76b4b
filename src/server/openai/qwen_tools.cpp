/*
 * Writes a request's tools, and the tool calls of earlier assistant turns, into the text of a Qwen
 * ChatML prompt in a JSON, XML or coder style. The tool section goes into the leading system
 * message, while the history function rewrites one assistant message at a time, with reasoning
 * first and calls last. The two steps share no state, so the caller must pass the same style to
 * both, or past calls will contradict the format the section asks for. Model ids on the
 * always-think list get a different system message order and a think block in each assistant turn.
 */
#include "server/openai/qwen_tools.h"

#include "base/text.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// The text opens with a blank line because it is appended straight after the closing tools tag.
// The tag layout it shows must stay in step with what render_qwen_xml_tool_call writes for past
// calls.
constexpr std::string_view kXmlCallFormat =
    "\n\nIf you choose to call a function ONLY reply in the following format with NO suffix:\n\n<tool_call>\n"
    "<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n"
    "<parameter=example_parameter_2>\nThis is the value for the second parameter\nthat can span\nmultiple lines\n"
    "</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the specified "
    "format: an inner <function=...></function> block must be nested within <tool_call></tool_call> XML tags\n"
    "- Required parameters MUST be specified\n- You may provide optional reasoning for your function call in natural "
    "language BEFORE the function call, but NOT after\n- If there is no function call available, answer the question "
    "like normal with your current knowledge and do not tell the user about function calls\n</IMPORTANT>";

// It asks for the same call layout as the XML text above, so both styles share one renderer for
// history; only the wording around it differs.
constexpr std::string_view kCoderCallFormat =
    "\n\nIf you choose to call a tool ONLY reply in the following format with NO suffix:\n\n<tool_call>\n"
    "<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n"
    "<parameter=example_parameter_2>\nvalue_2\n</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n"
    "- Function calls MUST follow the specified format: the tool calling block MUST begin with an opening "
    "<tool_call> tag and end with a closing </tool_call> tag.\n- Required parameters MUST be specified\n- You may "
    "provide optional reasoning for your function call in natural language BEFORE the function call, but NOT after\n"
    "- If there is no function call available, answer the question like normal with your current knowledge and do "
    "not tell the user about function calls\n</IMPORTANT>";

constexpr std::string_view kCoderPreamble =
    "You are Qwen, a helpful AI assistant that can interact with a computer to solve tasks.\n\n";

// The value itself when it is a string, else its compact JSON.
std::string value_text(const Value& v) { return v.is_string() ? v.as_string() : compact_json(v); }

std::string tool_section(QwenToolStyle style, const Value& tools, const std::optional<Value>& tool_choice) {
  std::string s;
  switch (style) {
    case QwenToolStyle::kJson:
      s = "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
          "function signatures within <tools></tools> XML tags:\n<tools>\n";
      // Here the newline follows each declaration because the opening tag already ends with one.
      // The other two styles put it in front, and in each style the closing tag lands on its own
      // line.
      for (const std::string& line : render_json_tool_lines(tools)) s += line + "\n";
      s += "</tools>\n\nFor each function call, return a json object with function name and arguments within "
           "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
           "<args-json-object>}\n</tool_call>";
      break;
    case QwenToolStyle::kXml:
      s = "# Tools\n\nYou have access to the following functions:\n\n<tools>";
      for (const std::string& line : render_json_tool_lines(tools)) s += "\n" + line;
      s += "\n</tools>";
      s += kXmlCallFormat;
      break;
    case QwenToolStyle::kCoder:
      s = "# Tools\n\nYou have access to the following tools:\n\n<tools>";
      // A lone tool object is accepted as well as an array. A tool that cannot be declared adds
      // nothing, not even an empty line.
      if (tools.is_array()) {
        for (const Value& tool : tools.items()) {
          if (auto decl = render_qwen_tool_declaration(tool)) s += "\n" + *decl;
        }
      } else if (auto decl = render_qwen_tool_declaration(tools)) {
        s += "\n" + *decl;
      }
      s += "\n</tools>";
      s += kCoderCallFormat;
      break;
  }
  // The tool choice instruction comes last in each style, after the format rules.
  append_tool_choice_instruction(s, tool_choice);
  return s;
}

}  // namespace

bool is_qwen_always_think_model(std::string_view id) {
  // Apart from the is_ornith_model test these are exact, case-sensitive comparisons, so an id with
  // an added prefix or suffix is not on the list.
  return is_ornith_model(id) || id == "pryn-coder-35b-zoq-mxfp4" || id == "cyber-pryn-coder-35b-zoq-mxfp4" ||
         id == "Quorvane/Zo-Pryn-Coder-35B-A3B-MLX-ZOQ-MXFP4-MTP" ||
         id == "Quorvane/Zo-Cyber-Pryn-Coder-35B-A3B-MLX-ZOQ-MXFP4-MTP";
}

std::vector<MlxLmChatMessage> prepend_qwen_tool_contract(std::vector<MlxLmChatMessage> messages,
                                                         std::string_view model_id, ChatPromptTemplate family,
                                                         QwenToolStyle style, const std::optional<Value>& tools,
                                                         const std::optional<Value>& tool_choice) {
  // The tool section is Qwen's ChatML contract, so it goes only into a prompt rendered in that
  // format: the template the dispatcher resolved (the id, else the pack's manifest family), not
  // the id alone. Tested on the id alone, a Qwen pack served under a custom id would lose its
  // tools, and a pack of another family whose id names Qwen would get a Qwen tool section inside
  // a prompt of another format, which its model cannot follow.
  if (family != ChatPromptTemplate::QwenChatMl) return messages;
  if (tool_choice && openai_tool_choice_disables_tools(*tool_choice)) return messages;
  if (!tools || !openai_value_is_present(*tools)) return messages;
  std::string section = tool_section(style, *tools, tool_choice);
  // Only the first message counts as the system prompt; a system message further down is left
  // alone and a new one is inserted in front.
  bool has_system = !messages.empty() && messages.front().role == "system";
  if (is_qwen_always_think_model(model_id)) {
    if (has_system) {
      // Always-think models get the tool section before the caller's system text: "Be brief."
      // becomes the section, a blank line and "Be brief." The old text is moved out first because
      // the assignment overwrites it, and text of white space only is dropped.
      std::string old = std::move(messages.front().content);
      messages.front().content = section;
      if (!base::trim_unicode_white_space(old).empty()) messages.front().content += "\n\n" + old;
    } else {
      // No coder preamble is added on this path, whatever the style.
      messages.insert(messages.begin(), MlxLmChatMessage{"system", std::move(section)});
    }
    return messages;
  }
  // For the other models the caller's system text stays first and the section follows it.
  if (has_system) {
    messages.front().content += "\n\n" + section;
  } else {
    // The preamble only fills in for an absent system prompt, so a caller's own prompt is never
    // mixed with it.
    std::string content = style == QwenToolStyle::kCoder ? std::string(kCoderPreamble) + section : section;
    messages.insert(messages.begin(), MlxLmChatMessage{"system", std::move(content)});
  }
  return messages;
}

void render_schema_extra(std::string& out, const Value& schema, std::string_view skip_a, std::string_view skip_b) {
  if (!schema.is_object() || schema.size() == 0) return;
  for (const auto* m : sorted_members(schema)) {
    // The caller passes the names it has already written itself. With "type" skipped, {"type":
    // "integer", "minimum": 1} adds only <minimum>1</minimum>.
    if (m->first == skip_a || m->first == skip_b) continue;
    std::string key = escape_xml_text(m->first);
    out += "\n<" + key + ">" + escape_xml_text(value_text(m->second)) + "</" + key + ">";
  }
}

std::optional<std::string> render_qwen_tool_declaration(const Value& tool) {
  const Value* fn = openai_tool_function(tool);
  // Without a function or a string name there is nothing the model could call, so the caller gets
  // nullopt and leaves the tool out.
  if (!fn) return std::nullopt;
  const Value* name = fn->find("name");
  if (!name || !name->is_string()) return std::nullopt;
  std::string d = "<function>\n<name>" + escape_xml_text(name->as_string()) + "</name>";
  if (const Value* desc = fn->find("description"); desc && desc->is_string()) {
    std::string_view t = base::trim_unicode_white_space(desc->as_string());
    if (!t.empty()) d += "\n<description>" + escape_xml_text(t) + "</description>";
  }
  // The parameters element is written even when the schema is missing or not an object; it is then
  // empty.
  d += "\n<parameters>";
  if (const Value* params = fn->find("parameters"); params && params->is_object()) {
    if (const Value* props = params->find("properties"); props && props->is_object()) {
      for (const auto* p : sorted_members(*props)) {
        d += "\n<parameter>\n<name>" + escape_xml_text(p->first) + "</name>";
        const Value& schema = p->second;
        // A property whose schema is not an object, such as true, is still listed by name, without
        // type or description.
        if (schema.is_object()) {
          // A type given as a list is not a string, so value_text writes it as JSON.
          if (const Value* type = schema.find("type")) d += "\n<type>" + escape_xml_text(value_text(*type)) + "</type>";
          if (const Value* desc = schema.find("description"); desc && desc->is_string()) {
            std::string_view t = base::trim_unicode_white_space(desc->as_string());
            if (!t.empty()) d += "\n<description>" + escape_xml_text(t) + "</description>";
          }
          render_schema_extra(d, schema, "type", "description");
        }
        d += "\n</parameter>";
      }
    }
    // What remains of the outer schema, such as the required list, follows the parameters. The
    // properties are skipped because they were expanded above.
    render_schema_extra(d, *params, "type", "properties");
  }
  d += "\n</parameters>\n</function>";
  return d;
}

std::string render_qwen_xml_tool_call(std::string_view name, const Value& arguments) {
  std::string s = "<tool_call>\n<function=" + escape_xml_text(name) + ">";
  // An argument object {"n": 5} becomes a parameter tag for n with 5 on its own line. Arguments of
  // another kind leave a call without parameters.
  if (arguments.is_object()) {
    for (const auto* m : sorted_members(arguments)) {
      s += "\n<parameter=" + escape_xml_text(m->first) + ">\n" + escape_xml_text(value_text(m->second)) +
           "\n</parameter>";
    }
  }
  s += "\n</function>\n</tool_call>";
  return s;
}

std::vector<std::string> render_assistant_tool_calls(const Value& tool_calls, QwenToolStyle style) {
  // The pointers refer into tool_calls, which outlives them here; a single call object is handled
  // like an array of one.
  std::vector<const Value*> calls;
  if (tool_calls.is_array()) {
    for (const Value& c : tool_calls.items()) calls.push_back(&c);
  } else if (tool_calls.is_object()) {
    calls.push_back(&tool_calls);
  }
  std::vector<std::string> out;
  for (const Value* call : calls) {
    // An entry without a function object or a string name is skipped, so the result can be shorter
    // than the input or empty.
    if (!call->is_object()) continue;
    const Value* fn = call->find("function");
    if (!fn || !fn->is_object()) continue;
    const Value* name = fn->find("name");
    if (!name || !name->is_string()) continue;
    Value args = normalize_tool_arguments(fn->find("arguments"));
    if (style == QwenToolStyle::kJson) {
      std::string quoted;
      // The name goes through the JSON writer so that quotes or backslashes in it are escaped; the
      // XML branch escapes for tags instead.
      base::json::write_string(quoted, name->as_string());
      out.push_back("<tool_call>\n{\"name\": " + quoted + ", \"arguments\": " + compact_json(args) + "}\n</tool_call>");
    } else {
      out.push_back(render_qwen_xml_tool_call(name->as_string(), args));
    }
  }
  return out;
}

void append_qwen_assistant_history(std::string_view model_id, std::string_view role, std::string& content,
                                   const OpenAiChatMessage& message, QwenToolStyle style, bool preserve_thinking) {
  if (role != "assistant") return;
  std::string_view reasoning =
      message.reasoning_content ? base::trim_unicode_white_space(*message.reasoning_content) : std::string_view();
  bool keep = preserve_thinking && !reasoning.empty();
  if (is_qwen_always_think_model(model_id)) {
    // The think block is written even with no reasoning to keep, and then holds only an empty
    // line, so these models see the same turn shape throughout.
    content = "<think>\n" + std::string(keep ? reasoning : std::string_view()) + "\n</think>\n\n" + content;
  } else if (keep) {
    // Other models get a block only when there is reasoning to keep. A blank answer is dropped, so
    // the text then ends at the closing tag.
    std::string old = std::move(content);
    content = "<think>\n" + std::string(reasoning) + "\n</think>";
    if (!base::trim_unicode_white_space(old).empty()) content += "\n\n" + old;
  }
  if (!message.tool_calls) return;
  std::vector<std::string> calls = render_assistant_tool_calls(*message.tool_calls, style);
  if (calls.empty()) return;
  std::string joined;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) joined += "\n";
    joined += calls[i];
  }
  // The separator follows the style: one newline for JSON, a blank line for the tagged formats. It
  // is left out when nothing visible precedes the calls.
  if (!base::trim_unicode_white_space(content).empty()) content += style == QwenToolStyle::kJson ? "\n" : "\n\n";
  content += joined;
}

}  // namespace zo::server::openai
