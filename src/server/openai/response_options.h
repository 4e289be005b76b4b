// The reply contract of one request (`OpenAiResponseOptions`): client stops, logprobs, usage,
// reasoning, JSON-object / JSON-schema output, tools; the refusals streaming cannot honour; and
// the tool contract that maps tool and argument names a model produced onto the declared ones.
//
// The schema and tool contracts are immutable once built and shared by reference count between
// the stream pipeline and the reply builders of one request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"
#include "server/openai/json_schema.h"

namespace zo::server::openai {

// The declared parameter names of one tool (ordered, unique; empty when none are declared).
using OpenAiToolShape = std::set<std::string>;

class OpenAiToolContract {
 public:
  // Built from `tools` when it is an array declaring at least one named function tool; else null.
  static std::shared_ptr<const OpenAiToolContract> from_tools(const base::json::Value& tools);

  // The declared name for a name the model produced: exact, then the one declared name with the
  // same comparison form, then the file-tool aliases; else unchanged.
  std::string canonical_tool_name(std::string_view name) const;
  // Fills missing declared parameters from their known aliases ("file_path" -> "filePath", ...);
  // the text is returned unchanged when nothing moved or it is not a JSON object.
  std::string canonical_arguments(std::string_view tool_name, std::string_view arguments) const;

  const std::map<std::string, OpenAiToolShape>& tools() const { return tools_; }

 private:
  std::map<std::string, OpenAiToolShape> tools_;
};

// Comparison form of a tool name: "-" and "_" removed, the rest lower-cased (full Unicode mapping).
std::string normalize_tool_name(std::string_view name);

struct OpenAiResponseOptions {
  std::vector<std::string> stop_sequences;  // client stops; filled by the builders for native models
  std::shared_ptr<const JsonSchemaContract> json_schema;
  std::shared_ptr<const OpenAiToolContract> tool_contract;
  bool logprobs = false;
  bool reasoning_enabled = false;
  bool include_usage = false;
  bool json_object = false;
  bool tools_enabled = false;
  bool clamp_output_to_context = false;

  // Refusals (400 "unsupported_parameter"): sampling parameters, top_logprobs, parallel tool
  // calls off with tools on, then the json_schema refusals.
  static base::Result<OpenAiResponseOptions, ApiError> from_chat_request(
      const OpenAiChatCompletionHttpRequest& request);

  // For streaming requests: JSON-object and JSON-schema validation, logprobs, and reasoning where
  // the model cannot stream it are refused.
  base::Result<void, ApiError> reject_unsupported_streaming_contract(bool stream,
                                                                     bool reasoning_streaming_supported) const;
};

}  // namespace zo::server::openai
