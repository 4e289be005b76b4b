/*
 * Renders a chat with tools into a Llama 3 or Llama 4 prompt. The two public functions differ only
 * in the profile they pass to one shared renderer, which walks the messages in order, writes turns
 * of header, body and end mark, and places the tool definitions inside a user turn. Fixed marks go
 * through markup() and text from the request through content(), a split to keep when adding
 * output. The first failure returns at once, and the partly written prompt is dropped.
 */
#include "base/text.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/family_prompts.h"
#include "server/openai/value_tests.h"
#include "server/templates/prompt_writer.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// Everything in which the Llama 3 and Llama 4 tool prompts differ.
struct LlamaPromptProfile {
  std::string_view begin;
  std::string_view header_open;
  std::string_view header_close;
  std::string_view end_of_turn;
  // Adds the "Environment: ipython" line to the system turn when tools are given.
  bool ipython_line;
  // When true, a message may carry several calls and its own text is written between the python
  // marks. When false, it must carry exactly one call and its text is not written.
  bool several_calls;
};

constexpr LlamaPromptProfile kLlama3Profile{
    "<|begin_of_text|>", "<|start_header_id|>", "<|end_header_id|>\n\n", "<|eot_id|>", true, false};
constexpr LlamaPromptProfile kLlama4Profile{
    "<|begin_of_text|>", "<|header_start|>", "<|header_end|>\n\n", "<|eot|>", false, true};

constexpr std::string_view kLlamaToolInstruction =
    "Given the following functions, please respond with a JSON for a function call with its proper arguments that "
    "best answers the given prompt.\n\nRespond in the format {\"name\": function name, \"parameters\": dictionary of "
    "argument name and its value}.Do not use variables.\n\n";

bool is_present(const std::optional<Value>& v) { return v && openai_value_is_present(*v); }

// The call texts of an assistant message, or the refusal of a malformed call.
base::Result<std::vector<std::string>, ApiError> llama_call_texts(const Value& tool_calls) {
  std::vector<const Value*> calls;
  if (tool_calls.is_array()) {
    for (const Value& c : tool_calls.items()) calls.push_back(&c);
  } else if (tool_calls.is_object()) {
    // A lone object counts as a list of one, so its errors name tool_calls[0].
    calls.push_back(&tool_calls);
  } else {
    return base::err(chat_error_response("Llama assistant tool_calls must be an object or array"));
  }
  std::vector<std::string> texts;
  for (size_t j = 0; j < calls.size(); ++j) {
    // An entry that is not an object gets the same refusal as one without a function: for a valid
    // call followed by 5, the error names tool_calls[1].
    const Value* fn = calls[j]->is_object() ? calls[j]->find("function") : nullptr;
    if (!fn || !fn->is_object()) {
      return base::err(
          chat_error_response("Llama assistant tool_calls[" + std::to_string(j) + "] requires a function object"));
    }
    const Value* name = fn->find("name");
    if (!name || !name->is_string()) {
      return base::err(
          chat_error_response("Llama assistant tool_calls[" + std::to_string(j) + "].function requires a name"));
    }
    // Missing arguments are not refused here: find gives null, and normalize_tool_arguments
    // settles what is written.
    texts.push_back("{\"name\": " + jinja_json(*name) +
                    ", \"parameters\": " + jinja_json(normalize_tool_arguments(fn->find("arguments"))) + "}");
  }
  return texts;
}

base::Result<RenderedPrompt, ApiError> render_llama_family_tools_prompt(std::span<const OpenAiChatMessage> messages,
                                                                        const Value& tools,
                                                                        const LlamaPromptProfile& profile) {
  // Has to precede the read of messages[0] below.
  if (messages.empty()) return base::err(empty_chat_messages_error());
  const bool tools_given = openai_value_is_present(tools);
  PromptWriter w;
  auto header = [&](std::string_view label) {
    w.markup(profile.header_open);
    w.markup(label);
    w.markup(profile.header_close);
  };
  w.markup(profile.begin);

  ZO_TRY_WITH(const auto first_role, normalize_role(messages[0].role), chat_error_response);
  size_t first = 0;
  std::string system_text;
  // Only a leading system message is lifted out here. Starting the loop at 1 keeps it from being
  // written twice; a later system message gets its own turn there.
  if (first_role == "system") {
    ZO_TRY(system_text, render_openai_chat_content(messages[0].content));
    first = 1;
  }
  const std::string_view system_trimmed = base::trim_unicode_white_space(system_text);
  const bool ipython = profile.ipython_line && tools_given;
  // With Llama 3 and tools the system turn is written even without system text, as it has to carry
  // the ipython line. Otherwise blank system text produces no turn.
  if (!system_trimmed.empty() || ipython) {
    header("system");
    if (ipython) w.markup("Environment: ipython\n");
    w.content(system_trimmed);
    w.markup(profile.end_of_turn);
  }

  bool tool_section_placed = false;
  for (size_t i = first; i < messages.size(); ++i) {
    const OpenAiChatMessage& m = messages[i];
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    ZO_TRY(std::string content, render_openai_chat_content(m.content));
    if (role == "assistant" && is_present(m.tool_calls)) {
      ZO_TRY(std::vector<std::string> calls, llama_call_texts(*m.tool_calls));
      if (!profile.several_calls && calls.size() != 1) {
        return base::err(chat_error_response(
            "Llama 3 supports exactly one tool call per assistant message (hub chat_template.jinja)"));
      }
      header("assistant");
      if (profile.several_calls) {
        w.markup("<|python_start|>");
        if (!base::trim_unicode_white_space(content).empty()) w.content(content);
        w.markup("<|python_end|>");
      }
      for (const std::string& call : calls) w.content(call);
      w.markup(profile.end_of_turn);
    } else if (role == "tool" || role == "function") {
      header("ipython");
      // A tool result is written as a JSON string and is not trimmed: a"b becomes "a\"b".
      std::string quoted;
      base::json::write_string(quoted, content);
      w.content(quoted);
      w.markup(profile.end_of_turn);
    } else if (role == "user" && tools_given && !tool_section_placed) {
      header("user");
      w.markup(kLlamaToolInstruction);
      // A tools value that is not an array is treated as a single tool.
      for (const Value* tool : tools.is_array() ? openai_tool_items(tools) : std::vector<const Value*>{&tools}) {
        w.content(pretty_json(*tool));
        w.markup("\n\n");
      }
      w.content(base::trim_unicode_white_space(content));
      w.markup(profile.end_of_turn);
      tool_section_placed = true;
    } else {
      // The role is mapped to one of three literals, so a role string from the request never
      // reaches markup(). Whatever is neither system nor assistant becomes user.
      header(role == "system" ? "system" : role == "assistant" ? "assistant" : "user");
      w.content(base::trim_unicode_white_space(content));
      w.markup(profile.end_of_turn);
    }
  }
  // This header gets no end mark: the turn stays open for the model's reply to continue.
  header("assistant");
  return w.take();
}

}  // namespace

base::Result<RenderedPrompt, ApiError> render_llama3_openai_chat_prompt(std::span<const OpenAiChatMessage> messages,
                                                                        const Value& tools) {
  return render_llama_family_tools_prompt(messages, tools, kLlama3Profile);
}

base::Result<RenderedPrompt, ApiError> render_llama4_openai_chat_prompt(std::span<const OpenAiChatMessage> messages,
                                                                        const Value& tools) {
  return render_llama_family_tools_prompt(messages, tools, kLlama4Profile);
}

}  // namespace zo::server::openai
