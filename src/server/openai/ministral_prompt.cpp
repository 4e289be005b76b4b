/*
 * Renders an OpenAI-style chat as Ministral prompt text in two passes over the messages. The first
 * pass normalises roles and settles whether the turn order is acceptable; the second writes the
 * text and relies on the roles the first one stored. Small helpers build the tool declarations and
 * the tool-call lists as JSON text, and their errors end the render at once. Ids in calls and in
 * tool results go through the same mapping, so a result still names its call after an id has been
 * rewritten.
 */
#include "base/hash.h"
#include "base/text.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/family_prompts.h"
#include "server/openai/value_tests.h"
#include "server/templates/prompt_writer.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

bool ministral_present(const std::optional<Value>& v) { return v && openai_value_is_present(*v); }

// Accepts exactly nine ASCII letters or digits. The ranges are spelled out, so the locale has no
// influence and bytes outside ASCII fail.
bool is_ministral_plain_id(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

base::Result<std::string, ApiError> ministral_available_tools_array(const Value& tools) {
  if (!tools.is_array() && !tools.is_object()) {
    return base::err(chat_error_response("Ministral tools must be an object or array"));
  }
  std::vector<std::string> declarations;
  const std::vector<const Value*> items = openai_tool_items(tools);
  for (size_t j = 0; j < items.size(); ++j) {
    const Value* fn = items[j]->is_object() ? items[j]->find("function") : nullptr;
    if (!fn || !fn->is_object()) {
      return base::err(chat_error_response("Ministral tools[" + std::to_string(j) + "] requires a function object"));
    }
    std::vector<std::string> members;
    for (const auto* m : sorted_members(*fn)) {
      // Only a "return" key directly under the function object is dropped; one nested deeper, for
      // example inside the parameters, is still written.
      if (m->first == "return") continue;
      members.push_back(jinja_json(Value(m->first)) + ": " + jinja_json(m->second));
    }
    declarations.push_back("{\"type\": \"function\", \"function\": {" + base::join(members, ", ") + "}}");
  }
  return "[" + base::join(declarations, ", ") + "]";
}

base::Result<std::string, ApiError> ministral_calls_array(const Value& tool_calls) {
  if (!tool_calls.is_array() && !tool_calls.is_object()) {
    return base::err(chat_error_response("Ministral tool_calls must be an object or array"));
  }
  std::vector<std::string> calls;
  for (const Value* call : openai_tool_items(tool_calls)) {
    if (!call->is_object()) return base::err(chat_error_response("Ministral tool_calls entries must be objects"));
    const Value* fn = call->find("function");
    if (!fn || !fn->is_object()) {
      return base::err(chat_error_response("Ministral tool_calls entries require a function object"));
    }
    const Value* id = call->find("id");
    if (!id || !id->is_string() || id->as_string().empty()) {
      return base::err(chat_error_response("Ministral tool calls require a non-empty id (hub chat_template.jinja)"));
    }
    std::string text = jinja_json(*fn);
    // The closing brace is taken off so that the id can be appended as the last member of the same
    // object; the next line puts the brace back.
    if (!text.empty() && text.back() == '}') text.pop_back();
    calls.push_back(text + ", \"id\": \"" + ministral_tool_call_id(id->as_string()) + "\"}");
  }
  return "[" + base::join(calls, ", ") + "]";
}

}  // namespace

// A plain id is kept; any other is hashed and written as nine base-36 digits, least significant
// first. A hash of 37 would give "110000000": 37 % 36 is 1, 37 / 36 is 1, and the rest are zeros.
// The result depends on the id alone and is itself a plain id, so mapping it again changes
// nothing.
std::string ministral_tool_call_id(std::string_view id) {
  if (is_ministral_plain_id(id)) return std::string(id);
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t h = base::fnv1a64(id);
  std::string out(9, '0');
  for (char& c : out) {
    c = kDigits[h % 36];
    h /= 36;
  }
  return out;
}

base::Result<RenderedPrompt, ApiError> render_ministral_openai_chat_prompt(std::span<const OpenAiChatMessage> messages,
                                                                           const std::optional<Value>& tools) {
  if (messages.empty()) return base::err(empty_chat_messages_error());
  // Roles are normalised as the checks reach them, so the first refusal in message order wins:
  // the leading system message (role and content) first, then the order check message by message.
  std::vector<std::string_view> roles(messages.size());
  ZO_TRY_WITH(roles[0], normalize_role(messages[0].role), chat_error_response);
  size_t first = 0;
  std::string system_text;
  bool has_system = false;
  if (roles[0] == "system") {
    ZO_TRY(system_text, render_openai_chat_content(messages[0].content));
    has_system = true;
    first = 1;
  }
  // The order check runs before any declaration or call is examined.
  bool expect_user = true;
  // Only plain user and assistant turns flip expect_user; tool-call turns and tool results pass
  // without touching it. So user, assistant with calls, tool, assistant is accepted, while a user
  // turn straight after the tool result is refused. A system message anywhere but first falls
  // through to the error.
  for (size_t i = first; i < messages.size(); ++i) {
    if (i > 0) {
      ZO_TRY_WITH(roles[i], normalize_role(messages[i].role), chat_error_response);
    }
    if (ministral_present(messages[i].tool_calls)) {
      if (roles[i] != "assistant") {
        return base::err(chat_error_response("Ministral tool_calls are only valid on assistant messages"));
      }
      continue;
    }
    if (roles[i] == "tool" || roles[i] == "function") continue;
    if (roles[i] == (expect_user ? "user" : "assistant")) {
      expect_user = !expect_user;
      continue;
    }
    return base::err(
        chat_error_response("After the optional system message, Ministral conversation roles must alternate "
                            "user/assistant/user/assistant/..."));
  }
  // Stays empty when the chat has no user message; comparing it with an index below is then false.
  std::optional<size_t> last_user;
  for (size_t i = messages.size(); i-- > 0;) {
    if (roles[i] == "user") {
      last_user = i;
      break;
    }
  }
  const bool tools_given = ministral_present(tools);

  PromptWriter w;
  w.markup("<s>");
  for (size_t i = first; i < messages.size(); ++i) {
    const OpenAiChatMessage& m = messages[i];
    const std::string_view role = roles[i];
    // A tool-call turn writes only its calls; its content is never read.
    if (role == "assistant" && ministral_present(m.tool_calls)) {
      ZO_TRY(std::string calls, ministral_calls_array(*m.tool_calls));
      w.markup("[TOOL_CALLS]");
      w.content(calls);
      w.markup("</s>");
      continue;
    }
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    if (role == "user") {
      // Declarations are checked and written only here, directly before the last user turn, even
      // if assistant or tool messages follow it.
      if (tools_given && last_user == i) {
        ZO_TRY(std::string declarations, ministral_available_tools_array(*tools));
        w.markup("[AVAILABLE_TOOLS]");
        w.content(declarations);
        w.markup("[/AVAILABLE_TOOLS]");
      }
      w.markup("[INST]");
      // The system text goes inside the final [INST] block, and only when the last message of the
      // chat is a user turn. A chat that ends with a tool result is rendered without it.
      if (i + 1 == messages.size() && has_system) {
        w.content(system_text);
        w.markup("\n\n");
      }
      w.content(content);
      w.markup("[/INST]");
    } else if (role == "assistant") {
      w.content(content);
      w.markup("</s>");
    } else {  // tool or function
      if (!m.tool_call_id || m.tool_call_id->empty()) {
        return base::err(
            chat_error_response("Ministral tool results require a non-empty tool_call_id (hub chat_template.jinja)"));
      }
      w.markup("[TOOL_RESULTS]{\"content\": ");
      w.content(content);
      w.markup(", \"call_id\": \"");
      // Must stay the same mapping as in ministral_calls_array, or the result would carry a
      // different id from its call.
      w.content(ministral_tool_call_id(*m.tool_call_id));
      w.markup("\"}[/TOOL_RESULTS]");
    }
  }
  return w.take();
}

}  // namespace zo::server::openai
