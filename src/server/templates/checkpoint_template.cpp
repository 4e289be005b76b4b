/*
 * Finds a checkpoint's own chat template, decides whether it replaces the family's built-in
 * format, compiles it and renders conversations with it. `load_checkpoint_chat_template` drives
 * the load: it takes the family's marker, reads the source, compares the two and only then parses.
 * The result is handed out as a pointer to const, and `render_checkpoint_chat` builds its
 * variables afresh on each call, so renders do not alter it. Absent or unreadable files mean "no
 * template", whereas a template that is needed but does not parse is an error.
 */
#include "server/templates/checkpoint_template.h"

#include <system_error>

#include "base/file.h"

namespace zo::server {
namespace {

using base::json::Value;

// The error_code overload keeps a missing path or a denied lookup from throwing; both read as
// false. Symlinks are followed, so a link to a regular file counts.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Missing, unreadable and malformed files all give nullopt; callers cannot tell them apart and
// treat each as no document.
std::optional<Value> read_json_file_at(const std::filesystem::path& path) {
  if (!regular_file_at(path)) return std::nullopt;
  auto text = base::read_file(path.string());
  if (!text.ok()) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

// A special token of tokenizer_config.json: a text, or an added-token record with "content".
std::optional<std::string> special_token_text(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (const Value* c = v.find("content"); c && c->is_string()) return c->as_string();
  return std::nullopt;
}

}  // namespace

std::optional<CheckpointChatTemplateSource> checkpoint_chat_template_source(const std::filesystem::path& dir) {
  if (const std::filesystem::path jinja_file = dir / "chat_template.jinja"; regular_file_at(jinja_file)) {
    // A failed read is not reported: the search goes on to tokenizer_config.json.
    if (auto text = base::read_file(jinja_file.string()); text.ok()) {
      return CheckpointChatTemplateSource{std::move(text).value(), jinja_file.string()};
    }
  }
  const std::filesystem::path config_file = dir / "tokenizer_config.json";
  const std::optional<Value> config = read_json_file_at(config_file);
  // `t` points into `config`, which therefore has to stay alive until the text has been taken out.
  const Value* t = config ? config->find("chat_template") : nullptr;
  if (!t) return std::nullopt;
  if (t->is_string()) return CheckpointChatTemplateSource{t->as_string(), config_file.string()};
  if (t->is_array()) {
    // Entries with another name, such as "tool_use", are passed over; a list without a usable
    // "default" entry counts as no template.
    for (const Value& entry : t->items()) {
      const Value* name = entry.find("name");
      const Value* source = entry.find("template");
      if (name && name->is_string() && name->as_string() == "default" && source && source->is_string()) {
        return CheckpointChatTemplateSource{source->as_string(), config_file.string()};
      }
    }
  }
  return std::nullopt;
}

std::string_view family_format_marker(ChatPromptTemplate family) {
  // Plain Llama-architecture checkpoints all convert to the llama3 family, whatever format their
  // chat was trained on; the other families are converted only from their own model types,
  // whose checkpoints share the family's format.
  return family == ChatPromptTemplate::Llama3 ? "<|start_header_id|>" : std::string_view();
}

base::Result<std::shared_ptr<const CheckpointChatTemplate>> make_checkpoint_chat_template(std::string_view source,
                                                                                          const Value& tokenizer_config,
                                                                                          std::string origin) {
  // Parsing comes first, so a bad source returns before anything is allocated for the result.
  ZO_TRY(jinja::Template program, jinja::Template::parse(source));
  auto out = std::make_shared<CheckpointChatTemplate>(
      CheckpointChatTemplate{.program = std::move(program), .origin = std::move(origin)});
  static constexpr std::string_view kTokens[] = {"bos_token", "eos_token", "unk_token", "pad_token",
                                                 "sep_token", "cls_token", "mask_token"};
  for (std::string_view name : kTokens) {
    const Value* v = tokenizer_config.find(name);
    // An absent token, or one that is neither a text nor a record with a text "content", gets no
    // variable at all instead of an empty one.
    if (!v) continue;
    if (std::optional<std::string> text = special_token_text(*v)) {
      // The false flag keeps the token's text out of the rendered literal ranges, unlike the
      // message text, which is passed with true.
      out->special_tokens.push_back({std::string(name), Value(*text), false});
    }
  }
  // A plain text search: any mention of the name sets the flag, even one inside a template
  // comment.
  out->reads_thinking_switch = source.find("enable_thinking") != std::string_view::npos;
  return std::shared_ptr<const CheckpointChatTemplate>(std::move(out));
}

base::Result<std::optional<std::shared_ptr<const CheckpointChatTemplate>>> load_checkpoint_chat_template(
    const std::filesystem::path& dir, ChatPromptTemplate family) {
  using Out = std::optional<std::shared_ptr<const CheckpointChatTemplate>>;
  const std::string_view marker = family_format_marker(family);
  // Families without a marker return before any file is touched, so whatever template their
  // directory holds cannot cause an error.
  if (marker.empty()) return Out();
  std::optional<CheckpointChatTemplateSource> source = checkpoint_chat_template_source(dir);
  // The source is compared before it is parsed. A Llama 3 template containing
  // "<|start_header_id|>" keeps the built-in format even if the interpreter could not accept it.
  if (!source || source->text.find(marker) != std::string::npos) return Out();
  // Read separately from the source, because a template from chat_template.jinja still takes its
  // special tokens from this file. Without a readable document a null value stands in and no
  // tokens are defined.
  const Value config = read_json_file_at(dir / "tokenizer_config.json").value_or(Value());
  // Copied because the call below moves `source->origin` away while the error text still needs the
  // name.
  const std::string origin = source->origin;
  ZO_TRY_WITH(auto t, make_checkpoint_chat_template(source->text, config, std::move(source->origin)),
              [&](const std::string& e) {
                return "the chat template " + origin +
                       " cannot be used: the server's template interpreter does not accept it (" + e + ")";
              });
  return Out(std::move(t));
}

base::Result<jinja::Rendered> render_checkpoint_chat(const CheckpointChatTemplate& t, const Value& messages,
                                                     const std::optional<Value>& tools, bool add_generation_prompt,
                                                     std::optional<bool> enable_thinking,
                                                     const jinja::RenderOptions& options) {
  // Works on a copy, since the template may be in use by other threads at the same time.
  std::vector<jinja::Variable> vars = t.special_tokens;
  vars.push_back({"messages", messages, true});
  // With no tools the variable is still passed, holding null, so a template can test it.
  vars.push_back({"tools", tools ? *tools : Value(), true});
  vars.push_back({"add_generation_prompt", Value(add_generation_prompt), false});
  // Left out entirely when not given, so that a template's `enable_thinking is defined` is false
  // and its own default applies.
  if (enable_thinking) vars.push_back({"enable_thinking", Value(*enable_thinking), false});
  ZO_TRY_WITH(jinja::Rendered out, t.program.render(vars, options), [&](const std::string& e) {
    return "the chat template " + t.origin + " failed to render the conversation: " + e;
  });
  return out;
}

}  // namespace zo::server
