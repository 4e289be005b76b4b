/*
 * Turns a chat request into the options its reply must honour, and repairs tool names and
 * arguments that a model spelled differently from the declaration. from_chat_request runs first,
 * refusing what cannot be served and filling the flags; reject_unsupported_streaming_contract then
 * reads those flags. The tool contract is a map from declared name to parameter names, and its
 * lookups leave it unchanged. Arguments are looked up by exact tool name, so a name has to be made
 * canonical before its arguments.
 */
#include "server/openai/response_options.h"

#include "server/openai/request_checks.h"
#include "server/openai/sampling.h"
#include "tokenizer/unicode.h"

namespace zo::server::openai {

using base::json::Value;

// Works by decoded character, not by byte, so non-ASCII names lower-case properly. "Read-File" and
// "read_file" both give "readfile".
std::string normalize_tool_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    char32_t c = tokenizer::decode_utf8(name, i, &len);
    i += len;
    if (c == '-' || c == '_') continue;
    tokenizer::append_lowercase(out, c);
  }
  return out;
}

std::shared_ptr<const OpenAiToolContract> OpenAiToolContract::from_tools(const Value& tools) {
  if (!tools.is_array()) return nullptr;
  auto contract = std::make_shared<OpenAiToolContract>();
  for (const Value& tool : tools.items()) {
    const Value* fn = tool.is_object() ? tool.find("function") : nullptr;
    // Entries that are not function tools with a string name are skipped without an error. A tool
    // without parameters is still recorded, with an empty shape.
    if (!fn || !fn->is_object()) continue;
    const Value* name = fn->find("name");
    if (!name || !name->is_string()) continue;
    OpenAiToolShape shape;
    if (const Value* params = fn->find("parameters")) {
      if (const Value* props = params->find("properties"); props && props->is_object()) {
        for (const auto& m : props->members()) shape.insert(m.first);
      }
    }
    contract->tools_[name->as_string()] = std::move(shape);  // a later declaration wins
  }
  // Null stands for "no usable tools", so callers must test the pointer before using it.
  if (contract->tools_.empty()) return nullptr;
  return contract;
}

std::string OpenAiToolContract::canonical_tool_name(std::string_view name) const {
  if (tools_.count(std::string(name))) return std::string(name);
  std::string form = normalize_tool_name(name);
  // Points at a key inside tools_, which stays valid because this method does not change the map.
  const std::string* only = nullptr;
  size_t matches = 0;
  for (const auto& [declared, shape] : tools_) {
    if (normalize_tool_name(declared) == form) {
      ++matches;
      only = &declared;
    }
  }
  // With read_file as the one match, "ReadFile" becomes "read_file". If readFile is declared too,
  // both match, and the name is left to the alias step rather than guessed.
  if (matches == 1) return *only;
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"read_file", "read"}, {"write_file", "write"}, {"edit_file", "edit"}, {"list_files", "glob"}};
  for (const auto& [alias, target] : kAliases) {
    // Aliases compare the raw name, so "read_file" maps to a declared "read" but "Read_File" does
    // not.
    if (name == alias && tools_.count(std::string(target))) return std::string(target);
  }
  return std::string(name);
}

std::string OpenAiToolContract::canonical_arguments(std::string_view tool_name, std::string_view arguments) const {
  auto tool = tools_.find(std::string(tool_name));
  if (tool == tools_.end()) return std::string(arguments);
  auto parsed = base::json::parse(arguments);
  if (!parsed.ok() || !parsed->is_object()) return std::string(arguments);
  Value args = std::move(*parsed);
  static const std::map<std::string_view, std::vector<std::string_view>> kParamAliases = {
      {"filePath", {"file_path", "filepath", "path", "filename"}},
      {"oldString", {"old_string", "old"}},
      {"newString", {"new_string", "new"}},
      {"replaceAll", {"replace_all"}},
  };
  bool moved = false;
  for (const std::string& declared : tool->second) {
    if (args.find(declared)) continue;
    auto aliases = kParamAliases.find(declared);
    if (aliases == kParamAliases.end()) continue;
    for (std::string_view alias : aliases->second) {
      // An alias that the tool declares as a parameter of its own is left alone, since moving it
      // would empty a real argument. With only filePath declared, {"path":"a"} becomes
      // {"filePath":"a"}.
      if (tool->second.count(std::string(alias))) continue;
      const Value* v = args.find(alias);
      if (!v) continue;
      // Copied before the erase, because v points at the member being removed.
      Value value = *v;
      args.erase(alias);
      args.set(declared, std::move(value));
      moved = true;
      break;
    }
  }
  if (!moved) return std::string(arguments);
  // Reached only after a rename; the rewritten text has sorted keys, so the model's key order and
  // spacing are lost.
  return base::json::write(args, {.sort_keys = true});
}

base::Result<OpenAiResponseOptions, ApiError> OpenAiResponseOptions::from_chat_request(
    const OpenAiChatCompletionHttpRequest& r) {
  ZO_RETURN_IF_ERROR(
      reject_unsupported_sampling_params(r.n, std::nullopt, r.frequency_penalty, r.presence_penalty, r.logit_bias));
  // An explicit 0 asks for no alternatives and passes.
  if (r.top_logprobs && *r.top_logprobs != 0) {
    return base::err(
        unsupported_parameter("top_logprobs is not supported yet; Zo currently exposes sampled-token logprobs only"));
  }
  OpenAiResponseOptions o;
  o.tools_enabled = openai_tools_are_enabled(r.tools, r.tool_choice);
  // Needs tools_enabled set just above: with tools off, parallel_tool_calls=false passes.
  if (r.parallel_tool_calls && !*r.parallel_tool_calls && o.tools_enabled) {
    return base::err(unsupported_parameter(
        "parallel_tool_calls=false is not supported by De Durevo chat completions; the tool-call parser may emit "
        "several calls"));
  }
  o.reasoning_enabled = openai_chat_prompt_render_options_for_model(r, r.model.value_or("")).enable_thinking;
  o.json_object = r.response_format && openai_response_format_is_json_object(*r.response_format);
  ZO_TRY(o.json_schema, parse_json_schema_response_format(r.response_format));
  // Built from tools alone, so the contract can exist while tool_choice has turned tools off, and
  // can be null while tool_choice demands a call.
  if (r.tools) o.tool_contract = OpenAiToolContract::from_tools(*r.tools);
  o.logprobs = r.logprobs;
  o.include_usage = r.stream_options.include_usage;
  o.clamp_output_to_context = r.clamp_output_to_context;
  return o;
}

base::Result<void, ApiError> OpenAiResponseOptions::reject_unsupported_streaming_contract(
    bool stream, bool reasoning_streaming_supported) const {
  // The first matching refusal is returned, so a streamed request with both json_object and
  // logprobs hears only about json_object.
  if (!stream) return {};
  if (json_object) {
    return base::err(
        unsupported_parameter("response_format json_object validation is not supported for streaming requests yet"));
  }
  if (json_schema) {
    return base::err(
        unsupported_parameter("response_format json_schema validation is not supported for streaming requests yet"));
  }
  if (logprobs) return base::err(unsupported_parameter("logprobs are not supported for streaming requests yet"));
  if (reasoning_enabled && !reasoning_streaming_supported) {
    return base::err(unsupported_parameter(
        "streaming reasoning output is only supported on native Qwen ChatML and Gemma 4 chat sessions"));
  }
  return {};
}

}  // namespace zo::server::openai
