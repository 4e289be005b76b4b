/*
 * Renders the families whose layout needs more than one fixed block per message: system text that
 * is held back, moved or replaced, turns whose order is checked, and markers that depend on
 * neighbouring messages. Each renderer fills its own writer, with template text as markup and
 * escaped message text as content, and keeps its state in locals, so calls do not affect each
 * other. Most end by opening the assistant's turn; Mistral and Ministral add no such marker. The
 * Ministral, DeepSeek and Hy renderers read the first or last message unchecked, so callers must
 * pass a non-empty list.
 */
#include "server/templates/render_formats.h"

#include <optional>

#include "base/text.h"
#include "server/templates/prompt_writer.h"

namespace zo::server {
namespace {

using Messages = std::vector<MlxLmChatMessage>;

bool is_tool_role(std::string_view role) { return role == "tool" || role == "function"; }

// The canonical roles of every message, or the first role error.
base::Result<std::vector<std::string_view>> canonical_roles(const Messages& messages) {
  std::vector<std::string_view> roles;
  roles.reserve(messages.size());
  for (const auto& m : messages) {
    ZO_TRY(std::string_view role, normalize_role(m.role));
    roles.push_back(role);
  }
  return roles;
}

// The literal is split after the escape because a hex escape takes in every hex digit that
// follows: the "be" of "begin" would become part of it. The same holds for "end" and "Assistant",
// but not for "System", "User" or "hy_", whose first letters are not hex digits.
constexpr std::string_view kDeepSeekBos =
    "<\xEF\xBD\x9C"
    "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
constexpr std::string_view kDeepSeekEos =
    "<\xEF\xBD\x9C"
    "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
constexpr std::string_view kDeepSeekSystem = "<\xEF\xBD\x9CSystem\xEF\xBD\x9C>";
constexpr std::string_view kDeepSeekUser = "<\xEF\xBD\x9CUser\xEF\xBD\x9C>";
constexpr std::string_view kDeepSeekAssistant =
    "<\xEF\xBD\x9C"
    "Assistant\xEF\xBD\x9C>";

constexpr std::string_view kHyBos = "<\xEF\xBD\x9Chy_begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
constexpr std::string_view kHyUser = "<\xEF\xBD\x9Chy_User\xEF\xBD\x9C>";
constexpr std::string_view kHyAssistant = "<\xEF\xBD\x9Chy_Assistant\xEF\xBD\x9C>";
constexpr std::string_view kHyReasoningMode = "<\xEF\xBD\x9Creasoning_mode\xEF\xBD\x9C>";

constexpr std::string_view kHarmonySystemText =
    "You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\n\nReasoning: low\n\n"
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
// Contains both phrases that the renderer looks for in a caller's system text, so the default
// block and a completed custom one carry the same two settings.
constexpr std::string_view kMuseGlimmerSystemText =
    "You are a helpful AI assistant.\nKnowledge cutoff: 2026-01-04.\n\nReasoning strength: high.\n\n"
    "# Valid recipients: \"self\", \"user\".";

// Ends in the middle of a sentence and with its instruction block open; the on or off text that
// follows must finish the sentence and close the block.
constexpr std::string_view kMiniMaxSystemShared =
    "Your model version is MiniMax-M3, developed by MiniMax. Your knowledge cutoff date is January 2026. You were "
    "built by MiniMax, a company that develops general-purpose foundation models.\n\n<thinking_instructions>\nWhen "
    "thinking is enabled, wrap all your internal reasoning in <mm:think></mm:think> tags before you give the answer; "
    "the reasoning is not shown to the user as part of the answer. When thinking is disabled, the response already "
    "starts after the </mm:think> prefix, so begin the answer directly. When thinking is adaptive, decide by yourself "
    "whether the request needs any reasoning first.\nCurrent thinking mode: ";
constexpr std::string_view kMiniMaxThinkingOff =
    "disabled. Do not output any thinking content.\n</thinking_instructions>";
constexpr std::string_view kMiniMaxThinkingOn =
    "enabled. Think step by step before every response, including after function or tool results, then answer it."
    "\n</thinking_instructions>";

}  // namespace

std::string escape_mistral_content(std::string_view c) {
  return escape_pairs(c, {{"[SYSTEM_PROMPT]", "&#91;SYSTEM_PROMPT]"},
                          {"[/SYSTEM_PROMPT]", "&#91;/SYSTEM_PROMPT]"},
                          {"[INST]", "&#91;INST]"},
                          {"[/INST]", "&#91;/INST]"}});
}
// Shorter than the Mistral list because the Ministral renderer writes no system prompt markers: it
// puts system text inside an instruction block.
std::string escape_ministral_content(std::string_view c) {
  return escape_pairs(c, {{"[INST]", "&#91;INST]"}, {"[/INST]", "&#91;/INST]"}});
}
std::string escape_gpt_oss_harmony_content(std::string_view c) {
  return escape_pairs(c, {{"<|start|>", "&lt;|start|>"},
                          {"<|message|>", "&lt;|message|>"},
                          {"<|channel|>", "&lt;|channel|>"},
                          {"<|end|>", "&lt;|end|>"}});
}
// Used by the Muse Glimmer renderer; the list matches the four bar-delimited markers that renderer
// writes.
std::string escape_raro_viderev_content(std::string_view c) {
  return escape_pairs(c, {{"<|start|>", "&lt;|start|>"},
                          {"<|message|>", "&lt;|message|>"},
                          {"<|eot|>", "&lt;|eot|>"},
                          {"<|begin_of_text|>", "&lt;|begin_of_text|>"}});
}
// The patterns reuse the constants the renderer writes, but the replacements are spelled out, so a
// changed marker must be changed in both places.
std::string escape_deepseek_content(std::string_view c) {
  return escape_pairs(c, {{kDeepSeekBos,
                           "&lt;\xEF\xBD\x9C"
                           "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"},
                          {kDeepSeekEos,
                           "&lt;\xEF\xBD\x9C"
                           "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"},
                          {kDeepSeekSystem, "&lt;\xEF\xBD\x9CSystem\xEF\xBD\x9C>"},
                          {kDeepSeekUser, "&lt;\xEF\xBD\x9CUser\xEF\xBD\x9C>"},
                          {kDeepSeekAssistant,
                           "&lt;\xEF\xBD\x9C"
                           "Assistant\xEF\xBD\x9C>"}});
}
// The entity follows the marker's first character: 93 for a closing bracket, 91 for an opening
// one, and lt for the think tags.
std::string escape_minimax_content(std::string_view c) {
  return escape_pairs(
      c,
      {{"]~b]", "&#93;~b]"}, {"[e~[", "&#91;e~["}, {"<mm:think>", "&lt;mm:think>"}, {"</mm:think>", "&lt;/mm:think>"}});
}
// The think tags are listed because the renderer itself writes an empty think pair before
// assistant text.
std::string escape_hy_v3_content(std::string_view c) {
  return escape_pairs(c, {{kHyBos, "&lt;\xEF\xBD\x9Chy_begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"},
                          {kHyUser, "&lt;\xEF\xBD\x9Chy_User\xEF\xBD\x9C>"},
                          {kHyAssistant, "&lt;\xEF\xBD\x9Chy_Assistant\xEF\xBD\x9C>"},
                          {kHyReasoningMode, "&lt;\xEF\xBD\x9Creasoning_mode\xEF\xBD\x9C>"},
                          {"<eos:6124c78e>", "&lt;eos:6124c78e>"},
                          {"<think>", "&lt;think>"},
                          {"</think>", "&lt;/think>"}});
}

std::string minimax_m3_default_system_text(bool thinking) {
  std::string text(kMiniMaxSystemShared);
  text.append(thinking ? kMiniMaxThinkingOn : kMiniMaxThinkingOff);
  return text;
}

// System text is held back and written just before the next user turn. With system A, system B,
// user U, B replaces A, and the prompt holds B's block followed by U's instruction block.
base::Result<RenderedPrompt> render_mistral_prompt(const Messages& messages) {
  PromptWriter w;
  w.markup("<s>");
  std::optional<std::string> pending_system;
  auto flush_system = [&] {
    if (!pending_system) return;
    w.markup("[SYSTEM_PROMPT]");
    w.content(*pending_system);
    w.markup("[/SYSTEM_PROMPT]");
    // Clearing the value keeps the text from being written again before later user turns.
    pending_system.reset();
  };
  for (const auto& m : messages) {
    ZO_TRY(std::string_view role, normalize_role(m.role));
    if (role == "system") {
      // Escaped when stored, so the flush must not escape it a second time.
      pending_system = escape_mistral_content(m.content);
    } else if (role == "user" || is_tool_role(role)) {
      // A tool result gets an instruction block too but leaves the system text waiting: system,
      // tool, user is written as tool, system, user.
      if (role == "user") flush_system();
      w.markup("[INST]");
      w.content(escape_mistral_content(m.content));
      w.markup("[/INST]");
    } else if (role == "assistant") {
      w.content(escape_mistral_content(m.content));
      w.markup("</s>");
    }  // "principle" is skipped
  }
  // Covers system text that no user turn followed.
  flush_system();
  return w.take();
}

// Works in two passes: the first settles the roles and refuses a bad order, the second writes. An
// assistant turn ends with the end marker, while a user or tool turn ends with the closing
// instruction marker, which the reply follows.
base::Result<RenderedPrompt> render_ministral_prompt(const Messages& messages) {
  // Roles are normalised as the order check reaches them, so a turn out of order is reported
  // ahead of a bad role further down the list.
  std::vector<std::string_view> roles(messages.size());
  ZO_TRY(roles[0], normalize_role(messages[0].role));
  PromptWriter w;
  w.markup("<s>");
  size_t first = 0;
  std::optional<std::string_view> kept_system;
  if (roles[0] == "system") {
    kept_system = messages[0].content;
    first = 1;
  }
  // A conversation of one message has no order to check.
  bool expect_user = true;
  for (size_t i = first; i < roles.size() && roles.size() > 1; ++i) {
    // The first role was already normalised above.
    if (i > 0) {
      ZO_TRY(roles[i], normalize_role(messages[i].role));
    }
    // Tool results do not change whose turn is expected, so user, tool, assistant passes.
    if (is_tool_role(roles[i])) continue;
    if (roles[i] == (expect_user ? "user" : "assistant")) {
      expect_user = !expect_user;
      continue;
    }
    // Reached by user, user at the second message, and also by a later system or a "principle"
    // message, since neither matches the expected role.
    return base::err(
        "After the optional system message, Ministral conversation roles must alternate "
        "user/assistant/user/assistant/...");
  }
  for (size_t i = first; i < roles.size(); ++i) {
    const std::string_view role = roles[i];
    if (role == "assistant") {
      w.content(escape_ministral_content(messages[i].content));
      w.markup("</s>");
      continue;
    }
    // User and tool turns have blocks; a lone "principle" message (the only role the order check
    // leaves unchecked besides "system") has none.
    if (role != "user" && !is_tool_role(role)) continue;
    w.markup("[INST]");
    // The system text goes into the final message, not the first: for system, user, assistant,
    // user it opens the second user block. It is written only when the final message is a user
    // turn.
    if (role == "user" && i + 1 == roles.size() && kept_system) {
      w.content(escape_ministral_content(*kept_system));
      w.markup("\n\n");
    }
    w.content(escape_ministral_content(messages[i].content));
    w.markup("[/INST]");
  }
  return w.take();
}

// The system block is fixed text; the caller's system messages become developer blocks instead.
// The first is held until a user turn arrives and is written just before it.
base::Result<RenderedPrompt> render_gpt_oss_harmony_prompt(const Messages& messages) {
  PromptWriter w;
  w.markup("<|start|>system<|message|>");
  w.markup(kHarmonySystemText);
  w.markup("<|end|>");
  auto developer_block = [&](std::string_view content) {
    w.markup("<|start|>developer<|message|># Instructions\n\n");
    w.content(escape_gpt_oss_harmony_content(content));
    w.markup("<|end|>");
  };
  // A view is enough here because the message list outlives the loop.
  std::optional<std::string_view> pending;
  for (const auto& m : messages) {
    ZO_TRY(std::string_view role, normalize_role(m.role));
    if (role == "system") {
      if (!pending) {
        pending = m.content;
      } else {
        developer_block(m.content);
      }
    } else if (role == "user" || is_tool_role(role)) {
      if (role == "user" && pending) {
        developer_block(*pending);
        pending.reset();
      }
      w.markup("<|start|>user<|message|>");
      w.content(escape_gpt_oss_harmony_content(m.content));
      w.markup("<|end|>");
    } else if (role == "assistant") {
      w.markup("<|start|>assistant<|channel|>final<|message|>");
      w.content(escape_gpt_oss_harmony_content(m.content));
      w.markup("<|end|>");
    }  // "principle" is skipped
  }
  // With no user turn after it, the held text still has to come before the reply is opened.
  if (pending) developer_block(*pending);
  // Matches the header of past assistant turns, so the model continues directly inside a
  // final-channel message.
  w.markup("<|start|>assistant<|channel|>final<|message|>");
  return w.take();
}

// The list is scanned once before writing because the default system block must come first, and
// whether it is needed may depend on a later message.
base::Result<RenderedPrompt> render_muse_glimmer_prompt(const Messages& messages, bool thinking) {
  PromptWriter w;
  w.markup("<|begin_of_text|>");
  bool has_system = false;
  for (const auto& m : messages) {
    // A role error is passed over here; the writing loop meets the same message and returns it.
    auto role = normalize_role(m.role);
    has_system = has_system || (role.ok() && *role == "system");
  }
  if (!has_system) {
    w.markup("<|start|>system<|message|>");
    w.markup(kMuseGlimmerSystemText);
    w.markup("<|eot|>");
  }
  for (const auto& m : messages) {
    ZO_TRY(std::string_view role, normalize_role(m.role));
    if (role == "system") {
      w.markup("<|start|>system<|message|>");
      w.content(escape_raro_viderev_content(m.content));
      // Each missing setting is added on its own, as markup outside the content range. This test
      // ignores case and the recipients test does not: "Reasoning Strength: low" counts as set,
      // while "valid recipients" gets the default line added.
      if (base::ascii_lowercase(m.content).find("reasoning strength") == std::string::npos) {
        w.markup("\n\nReasoning strength: high.");
      }
      if (m.content.find("Valid recipients") == std::string::npos) {
        w.markup("\n\n# Valid recipients: \"self\", \"user\".");
      }
      w.markup("<|eot|>");
    } else if (role == "user") {
      w.markup("<|start|>user<|message|>");
      w.content(escape_raro_viderev_content(m.content));
      w.markup("<|eot|>");
    } else if (role == "assistant") {
      w.markup("<|start|>assistant to=user<|message|>");
      w.content(escape_raro_viderev_content(m.content));
      w.markup("<|eot|>");
    } else if (is_tool_role(role)) {
      w.markup("<|start|>tool<|message|><tool_output>\n");
      w.content(escape_raro_viderev_content(m.content));
      w.markup("\n</tool_output><|eot|>");
    }  // "principle" is skipped
  }
  w.markup("<|start|>assistant");
  // With thinking on, the reply is addressed to the model itself and its body is opened. Otherwise
  // the header stops after the role and the model continues it.
  if (thinking) w.markup(" to=self<|message|>");
  return w.take();
}

// After a user turn under the V4 framing: the assistant turn that answers it opens here, with
// "</think>" unless that assistant's own content already starts its think block.
static base::Status append_deepseek_v4_history_transition(PromptWriter& w, const Messages& messages, size_t i) {
  // After the last message there is nothing to look ahead to; the renderer opens the reply itself
  // once its loop ends.
  if (i + 1 >= messages.size()) return {};
  ZO_TRY(std::string_view next, normalize_role(messages[i + 1].role));
  if (next != "assistant") return {};
  w.markup(kDeepSeekAssistant);
  if (!messages[i + 1].content.starts_with("<think>")) w.markup("</think>");
  return {};
}

// The after_tool flag marks a run of tool results still open. For tool, tool, user, V4 writes one
// user marker and joins both results and the user text with blank lines. V3 puts the results side
// by side, ends the run with the end marker and opens a new user turn.
base::Result<RenderedPrompt> render_deepseek_prompt(const Messages& messages, bool thinking, bool v4) {
  PromptWriter w;
  w.markup(kDeepSeekBos);
  bool after_tool = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    ZO_TRY(std::string_view role, normalize_role(m.role));
    if (is_tool_role(role)) {
      if (!after_tool) {
        w.markup(kDeepSeekUser);
      } else if (v4) {
        w.markup("\n\n");
      }
      w.markup("<tool_result>");
      // Tool output is not escaped for the DeepSeek markers; only its own closing tag is.
      w.content(escape_pairs(m.content, {{"</tool_result>", "&lt;/tool_result>"}}));
      w.markup("</tool_result>");
      after_tool = true;
      continue;
    }
    if (after_tool && !v4) w.markup(kDeepSeekEos);
    if (role == "system") {
      // V4 writes system text bare, without a marker.
      if (!v4) w.markup(kDeepSeekSystem);
      w.content(escape_deepseek_content(m.content));
    } else if (role == "user" || role == "principle") {
      w.markup(after_tool && v4 ? std::string_view("\n\n") : kDeepSeekUser);
      w.content(escape_deepseek_content(m.content));
      // Only V4 looks ahead; under V3 the assistant branch writes its own marker and closing think
      // tag.
      if (v4) ZO_RETURN_IF_ERROR(append_deepseek_v4_history_transition(w, messages, i));
    } else {  // assistant
      if (!v4) {
        w.markup(kDeepSeekAssistant);
        w.markup("</think>");
      }
      w.content(escape_deepseek_content(m.content));
      w.markup(kDeepSeekEos);
    }
    after_tool = false;
  }
  // A V3 tool run at the end of the list has no following message to close it, so it is closed
  // here.
  if (after_tool && !v4) w.markup(kDeepSeekEos);
  // Read without a check because the loop has already returned on any bad role and the list is not
  // empty.
  const std::string_view last = *normalize_role(messages.back().role);
  // Under V4 a final system or assistant message gets no new assistant turn after it; V3 opens one
  // in every case.
  if (!(v4 && (last == "system" || last == "assistant"))) {
    w.markup(kDeepSeekAssistant);
    w.markup(thinking ? "<think>" : "</think>");
  }
  return w.take();
}

base::Result<RenderedPrompt> render_minimax_m3_prompt(const Messages& messages, bool thinking) {
  // One marker serves past replies and the new one, so history follows the current switch, not the
  // mode in which a reply was produced.
  const std::string_view marker = thinking ? "<mm:think>" : "</mm:think>";
  PromptWriter w;
  w.markup("]~!b[]~b]system\n");
  w.markup(minimax_m3_default_system_text(thinking));
  w.markup("[e~[\n]~b]developer\nYou are a helpful assistant.[e~[\n");
  for (const auto& m : messages) {
    ZO_TRY(std::string_view role, normalize_role(m.role));
    if (role == "system") continue;  // the fixed system and developer blocks stand in its place
    if (role == "user") {
      w.markup("]~b]user\n");
    } else if (role == "assistant") {
      w.markup("]~b]ai\n");
      w.markup(marker);
    } else {
      // Tool, function and "principle" messages end the rendering here, and the text written so
      // far is dropped.
      return base::err("MiniMax M3 chat currently supports system, user, and assistant roles");
    }
    w.content(escape_minimax_content(m.content));
    w.markup("[e~[\n");
  }
  w.markup("]~b]ai\n");
  w.markup(marker);
  return w.take();
}

base::Result<RenderedPrompt> render_hy_mt2_prompt(const Messages& messages) {
  // All roles are checked before anything is written, so an unknown role anywhere in the list is
  // reported ahead of an unsupported tool message.
  ZO_TRY(const auto roles, canonical_roles(messages));
  PromptWriter w;
  w.markup(kHyBos);
  // System messages from any position are gathered before the reasoning mode marker, in list order
  // and with no separator between them.
  for (size_t i = 0; i < roles.size(); ++i) {
    if (roles[i] == "system") w.content(escape_hy_v3_content(messages[i].content));
  }
  w.markup(kHyReasoningMode);
  w.markup("reasoning_effort:no_think");
  for (size_t i = 0; i < roles.size(); ++i) {
    const std::string_view role = roles[i];
    if (role == "system") continue;
    if (role == "user") {
      w.markup(kHyUser);
      w.content(escape_hy_v3_content(messages[i].content));
    } else if (role == "assistant") {
      w.markup(kHyAssistant);
      w.markup("<think></think>");
      w.content(escape_hy_v3_content(messages[i].content));
      // A final assistant message gets no end marker, and the check after the loop opens no new
      // turn for it, so the model continues that message.
      if (i + 1 < roles.size()) w.markup("<eos:6124c78e>");
    } else {
      return base::err("Hy-MT2 chat supports system, user, and assistant roles; tool calling is not supported");
    }
  }
  if (roles.back() != "assistant") {
    w.markup(kHyAssistant);
    w.markup("<think></think>");
  }
  return w.take();
}

}  // namespace zo::server
