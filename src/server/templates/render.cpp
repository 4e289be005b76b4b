/*
 * Turns a message list into one prompt string in two stages. The public entry points settle the
 * family, the thinking switch and the DeepSeek framing and refuse what cannot be rendered. The
 * internal function then hands over to a family's own renderer or writes the prompt itself: a
 * start marker, one block per message, and an opened assistant turn. Template text goes in as
 * markup and message text as content, so the recorded ranges cover message bytes alone. The pair
 * escape and the role check defined here also serve the family renderers.
 */
#include "server/templates/render.h"

#include <utility>

#include "base/text.h"
#include "server/templates/prompt_writer.h"
#include "server/templates/render_formats.h"

namespace zo::server {
namespace {

// Lists the three markers the Llama 3 branch writes around each turn; a new marker in that branch
// needs a pair here too.
std::string escape_llama3(std::string_view c) {
  return escape_pairs(c, {{"<|start_header_id|>", "&lt;|start_header_id|>"},
                          {"<|end_header_id|>", "&lt;|end_header_id|>"},
                          {"<|eot_id|>", "&lt;|eot_id|>"}});
}
std::string escape_llama4(std::string_view c) {
  return escape_pairs(c, {{"<|header_start|>", "&lt;|header_start|>"},
                          {"<|header_end|>", "&lt;|header_end|>"},
                          {"<|eot|>", "&lt;|eot|>"}});
}
// The opening and closing markers differ in where the bar stands, so neither pattern matches the
// other and both are listed.
std::string escape_gemma4(std::string_view c) {
  return escape_pairs(c, {{"<|turn>", "&lt;|turn>"}, {"<turn|>", "&lt;turn|>"}});
}

// Computed for every family, though only ChatML writes it. The two early returns ignore the
// thinking switch. Otherwise the prefix leaves a think block open, or writes an empty closed one
// so that the reply starts after it. The returned views refer to string literals and outlive the
// local token.
std::string_view qwen_generation_prefix(std::string_view model_id, bool thinking) {
  // This compares the whole id: "Qwen3" matches, while "Qwen/Qwen3-8B" goes on to the token test.
  if (base::ascii_lowercase(model_id) == "qwen3") return "<|im_start|>assistant\n";
  std::string token = normalize_model_id_token(model_id);
  if (token.find("qwen3-coder") != std::string::npos) return "<|im_start|>assistant\n";  // also -next
  return thinking ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think>\n\n</think>\n\n";
}

// Expects a non-empty list, which the entry point has checked; some of the renderers called here
// read the first or last message directly.
base::Result<RenderedPrompt> render_prompt_internal(std::string_view model_id, ChatPromptTemplate family,
                                                    const std::vector<MlxLmChatMessage>& messages,
                                                    std::string_view qwen_prefix, bool thinking, bool v4) {
  using T = ChatPromptTemplate;
  switch (family) {
    case T::Mistral: return render_mistral_prompt(messages);
    case T::Ministral: return render_ministral_prompt(messages);
    case T::GptOssHarmony: return render_gpt_oss_harmony_prompt(messages);
    case T::MuseGlimmer: return render_muse_glimmer_prompt(messages, thinking);
    case T::DeepSeek: return render_deepseek_prompt(messages, thinking, v4);
    case T::MiniMaxM3: return render_minimax_m3_prompt(messages, thinking);
    case T::HyV3: return render_hy_mt2_prompt(messages);
    default: break;
  }
  PromptWriter w;
  switch (family) {
    case T::Llama3:
    case T::Llama4: w.markup("<|begin_of_text|>"); break;
    case T::Gemma4: w.markup("<bos>"); break;
    case T::Glm: w.markup("[gMASK]<sop>"); break;
    default: break;
  }
  bool tool_group_open = false;  // ChatML: consecutive tool results share one user turn
  for (const MlxLmChatMessage& m : messages) {
    // The canonical role is one of six fixed words, which is why it can be written as markup
    // below: no caller text reaches the prompt outside a content range. An error returns at once
    // and drops the text written so far.
    ZO_TRY(std::string_view role, normalize_role(m.role));
    const bool is_tool = role == "tool" || role == "function";
    switch (family) {
      case T::QwenChatMl:
        if (is_tool) {
          // For tool, tool, user, the first result opens the user turn, the second adds its block
          // to it, and the user message closes it before opening its own.
          if (!tool_group_open) w.markup("<|im_start|>user\n");
          w.markup("<tool_response>\n");
          w.content(escape_chatml_content(m.content));
          w.markup("\n</tool_response>\n");
          tool_group_open = true;
        } else {
          if (tool_group_open) w.markup("<|im_end|>\n");
          w.markup("<|im_start|>");
          w.markup(role);
          w.markup("\n");
          w.content(escape_chatml_content(m.content));
          w.markup("<|im_end|>\n");
          tool_group_open = false;
        }
        break;
      case T::Llama3:
        w.markup("<|start_header_id|>");
        w.markup(role);
        w.markup("<|end_header_id|>\n\n");
        w.content(escape_llama3(m.content));
        w.markup("<|eot_id|>");
        break;
      case T::Llama4:
        w.markup("<|header_start|>");
        w.markup(role);
        w.markup("<|header_end|>\n\n");
        w.content(escape_llama4(m.content));
        w.markup("<|eot|>");
        break;
      case T::Gemma4:
        w.markup("<|turn>");
        w.markup(role == "assistant" ? std::string_view("model") : role);
        w.markup("\n");
        // Stripping runs before escaping because cutting out a channel can join the text on both
        // sides into a turn marker, which the escape then still sees.
        w.content(escape_gemma4(role == "assistant" ? strip_gemma4_thinking_from_history(m.content) : m.content));
        w.markup("<turn|>\n");
        break;
      case T::Glm:
        if (role == "system") {
          w.markup("<|system|>");
          w.content(escape_glm_content(m.content));
        } else if (role == "user" || role == "principle") {
          w.markup("<|user|>");
          w.content(escape_glm_content(m.content));
        } else if (role == "assistant") {
          // The same prefix opens the reply at the end of the prompt, so past replies and the new
          // one start alike.
          w.markup("<|assistant|></think>");
          w.content(escape_glm_content(base::trim_unicode_white_space(m.content)));
        } else {
          // Tool and function results land here. Unlike ChatML, each result gets its own
          // observation marker, so no group state is needed.
          w.markup("<|observation|><tool_response>");
          w.content(escape_glm_content(m.content));
          w.markup("</tool_response>");
        }
        break;
      case T::Plain:
        w.markup(role);
        w.markup(": ");
        w.content(m.content);
        w.markup("\n");
        break;
      default:
        // Every format is handled above or by its own renderer; only Gemma 3 and Mixtral remain,
        // and the entry point refuses those before it gets here. The switch needs a default for
        // the compiler, and an unknown value must still not render a prompt without a format.
        return base::err("chat prompt format " + std::string(chat_template_label(family)) + " is not supported yet");
    }
  }
  switch (family) {
    case T::QwenChatMl:
      // A conversation that ends in tool results leaves the shared user turn open; it must be
      // closed before the assistant turn starts.
      if (tool_group_open) w.markup("<|im_end|>\n");
      w.markup(qwen_prefix);
      break;
    case T::Llama3: w.markup("<|start_header_id|>assistant<|end_header_id|>\n\n"); break;
    case T::Llama4: w.markup("<|header_start|>assistant<|header_end|>\n\n"); break;
    case T::Gemma4:
      w.markup("<|turn>model\n");
      // The empty thought channel is already closed, so the reply starts after it; diffusion
      // models get the bare turn.
      if (!is_diffusion_gemma(model_id)) w.markup("<|channel>thought\n<channel|>");
      break;
    case T::Glm: w.markup("<|assistant|></think>"); break;
    case T::Plain: w.markup("assistant:"); break;
    default: break;
  }
  return w.take();
}

}  // namespace

// Pair order matters when one replacement can create or break a later pattern. Every pattern must
// be non-empty, since an empty one would match at the same position forever. Example: "a[INST]b"
// matches at 1, copies "a", appends the replacement, sets pos to 7 and ends with the tail "b".
std::string escape_pairs(std::string_view content, EscapePairs pairs) {
  std::string cur(content);
  for (const auto& [from, to] : pairs) {
    if (cur.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(cur.size() + 8);
    size_t pos = 0;
    for (size_t at = cur.find(from); at != std::string::npos; at = cur.find(from, pos)) {
      next.append(cur, pos, at - pos);
      next.append(to);
      pos = at + from.size();
    }
    // When a match ends the text, pos equals the size and this appends nothing.
    next.append(cur, pos);
    cur = std::move(next);
  }
  return cur;
}

// Returns the entry of the fixed list, not a view into the argument, so callers may keep the
// result after the message is gone. " user " gives "user"; "User" is an error.
base::Result<std::string_view> normalize_role(std::string_view role) {
  std::string_view r = base::trim_unicode_white_space(role);
  for (std::string_view known : {"system", "user", "assistant", "tool", "function", "principle"}) {
    if (r == known) return known;
  }
  return base::err("unsupported chat role; expected one of system, user, assistant, tool, function, principle");
}

std::string escape_chatml_content(std::string_view content) {
  return escape_pairs(content, {{"<|im_start|>", "&lt;|im_start|>"}, {"<|im_end|>", "&lt;|im_end|>"}});
}

std::string escape_glm_content(std::string_view content) {
  return escape_pairs(content, {{"<|observation|>", "&lt;|observation|>"},
                                {"<|assistant|>", "&lt;|assistant|>"},
                                {"<|system|>", "&lt;|system|>"},
                                {"<|user|>", "&lt;|user|>"},
                                {"<tool_response>", "&lt;tool_response>"},
                                {"</tool_response>", "&lt;/tool_response>"}});
}

// The closing marker is searched for only after an opening one, so a stray closing marker stays in
// the text. Example: in "a<|channel>t<channel|>b" the opening is at 1 and the closing at 12, pos
// becomes 22, and the result is "ab". Trimming comes last, so blanks around a removed channel at
// either end go too.
std::string strip_gemma4_thinking_from_history(std::string_view content) {
  constexpr std::string_view kOpen = "<|channel>", kClose = "<channel|>";
  std::string out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t open = content.find(kOpen, pos);
    if (open == std::string_view::npos) {
      out.append(content.substr(pos));
      break;
    }
    out.append(content.substr(pos, open - pos));
    size_t close = content.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    pos = close + kClose.size();
  }
  return std::string(base::trim_unicode_white_space(out));
}

base::Result<RenderedPrompt> render_prompt(std::string_view model_id, const std::vector<MlxLmChatMessage>& messages) {
  return render_prompt_with_qwen_thinking(model_id, messages, false);
}

// Despite the name, the switch is passed on for every family; the DeepSeek, MiniMax M3 and Muse
// Glimmer renderers read it as well.
base::Result<RenderedPrompt> render_prompt_with_qwen_thinking(std::string_view model_id,
                                                              const std::vector<MlxLmChatMessage>& messages,
                                                              bool thinking) {
  return render_prompt_with_template_and_framing(model_id, for_model_id(model_id), messages, thinking,
                                                 DeepSeekFraming::Auto);
}

base::Result<RenderedPrompt> render_prompt_with_template_and_framing(std::string_view model_id,
                                                                     ChatPromptTemplate family,
                                                                     const std::vector<MlxLmChatMessage>& messages,
                                                                     bool thinking, DeepSeekFraming framing) {
  if (messages.empty()) return base::err("chat.completions requires at least one message");
  if (family == ChatPromptTemplate::Gemma3 || family == ChatPromptTemplate::Mixtral) {
    return base::err("OpenAI chat fallback for " + std::string(chat_template_label(family)) +
                     " is not supported yet; use a backend-native chat path or add a verified Zo chat-template "
                     "fixture before serving this family through raw completion fallback");
  }
  // An explicit framing wins over the model id: V3 keeps the V3 layout even for an id recognised
  // as V4. The id counts only under Auto.
  const bool v4 =
      framing == DeepSeekFraming::V4 || (framing == DeepSeekFraming::Auto && is_deepseek_v4_model(model_id));
  return render_prompt_internal(model_id, family, messages, qwen_generation_prefix(model_id, thinking), thinking, v4);
}

}  // namespace zo::server
