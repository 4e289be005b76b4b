// The chat template a checkpoint ships, used in place of the family's built-in format when that
// format is not the one the checkpoint was trained on.
//
// A model family fixes the prompt format of the checkpoints it was made for (Llama 3 header
// tokens for "llama3", ChatML for Qwen, ...), but other checkpoints share an architecture without
// sharing its chat format: SmolLM2 is a Llama-architecture model trained on ChatML with a default
// system turn. Such a checkpoint's own template ("chat_template.jinja", else tokenizer_config.json's
// "chat_template") does not contain the family format's opening marker; then the checkpoint's
// template is rendered instead, as the hub's reference tooling renders it.
//
//   if (auto t = load_checkpoint_chat_template(dir, family); t.ok() && *t) served.checkpoint_template = *t;
//   ZO_TRY(jinja::Rendered r, render_checkpoint_chat(**t, messages, tools, true, std::nullopt));
//
// A template that would replace the family's format but does not parse is an error, never a
// silent return to the family's format (which the checkpoint was not trained on): the server
// refuses to load such a model. Errors name the template's file.
//
// Values are immutable and shared between threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/templates/chat_template.h"
#include "server/templates/jinja.h"

namespace zo::server {

struct CheckpointChatTemplate {
  jinja::Template program;
  // Where the source was read: "<dir>/chat_template.jinja" or "<dir>/tokenizer_config.json"; the
  // name errors give the template by.
  std::string origin;
  // The tokenizer's special-token texts the template may name ("bos_token", "eos_token", ...).
  std::vector<jinja::Variable> special_tokens{};
  bool reads_thinking_switch = false;  // the source names `enable_thinking`
};

struct CheckpointChatTemplateSource {
  std::string text;
  std::string origin;  // the file it was read from, as CheckpointChatTemplate::origin
};

// The template source of a model directory: chat_template.jinja when it is a regular file, else
// tokenizer_config.json's "chat_template" (a text, or the entry named "default" of a list of
// {name, template}); nullopt when the directory has neither.
std::optional<CheckpointChatTemplateSource> checkpoint_chat_template_source(const std::filesystem::path& dir);

// The opening marker of a family's built-in format when checkpoints of other chat formats
// convert to that family: "<|start_header_id|>" for Llama 3, the family of every plain
// Llama-architecture checkpoint; empty for the other families, whose checkpoints share their
// format (their prompts always use it).
std::string_view family_format_marker(ChatPromptTemplate family);

// The directory's own template when it replaces `family`'s format: the family has a marker, the
// directory has a template and the template does not contain that marker. nullopt when the
// family's format stays; an error when the template that would replace it does not parse:
// "the chat template <origin> cannot be used: the server's template interpreter does not
// accept it (<reason>)", e.g. the reason "unsupported tag `macro`".
base::Result<std::optional<std::shared_ptr<const CheckpointChatTemplate>>> load_checkpoint_chat_template(
    const std::filesystem::path& dir, ChatPromptTemplate family);

// Parses a template source with the special tokens of a tokenizer_config.json document (null
// when there is none); `origin` names it. Errors are the interpreter's own reason.
base::Result<std::shared_ptr<const CheckpointChatTemplate>> make_checkpoint_chat_template(
    std::string_view source, const base::json::Value& tokenizer_config, std::string origin);

// Renders `messages` (a JSON list of message objects, their strings literal) with `tools` (a JSON
// list, or none) and the generation-prompt switch; `enable_thinking` is passed only when given.
// A failure (a raise_exception text, an operation on values of the wrong kind, a bound the render
// passed) reads "the chat template <origin> failed to render the conversation: <reason>".
// `options` carries the render's cancellation (a client that went away).
base::Result<jinja::Rendered> render_checkpoint_chat(const CheckpointChatTemplate& t, const base::json::Value& messages,
                                                     const std::optional<base::json::Value>& tools,
                                                     bool add_generation_prompt, std::optional<bool> enable_thinking,
                                                     const jinja::RenderOptions& options = {});

}  // namespace zo::server
