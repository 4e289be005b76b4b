// The JSON records of the Ollama-style routes (/api/chat, /api/generate, /api/show, /api/tags,
// /api/ps, /api/version) and the small operations those routes share: reading a body into a
// request record, refusing keys the server does not serve, the unsigned 32-bit range check of
// integer options and the Ollama error reply {"error": message}.
//
// Every request record keeps the keys it does not name in its `extra` map (never an error at
// reading time), so a route can refuse them by name instead of ignoring them:
//
//   auto req = read_ollama_body<OllamaChatRequest>(http_req);
//   if (!req.ok()) return ollama_error_http_response(invalid_body(req.error()));
//   ZO_TRY(reject_unsupported_fields(req->extra, "request"));
//
// Written records are compact JSON in their declared field order; optional fields are left out
// when absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_bind.h"
#include "base/result.h"
#include "http/message.h"
#include "server/state/errors.h"

namespace zo::server::ollama {

using base::json::Value;
// Keys a record does not name, with their values, in ascending byte order of the key.
using ExtraFields = std::map<std::string, Value>;

struct OllamaFunctionCall {
  std::string name;
  Value arguments;  // JSON null when absent
  ExtraFields extra;
};

struct OllamaToolCall {
  std::optional<std::string> id;
  OllamaFunctionCall function;
  ExtraFields extra;
};

struct OllamaMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<std::string>> images;
  std::optional<std::string> thinking;
  std::optional<std::vector<OllamaToolCall>> tool_calls;
  std::optional<std::string> tool_name;
  ExtraFields extra;
};

// One stop text or a list of them.
struct OllamaStopInput {
  std::variant<std::string, std::vector<std::string>> value;
};

struct OllamaOptions {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<int64_t> top_k;
  std::optional<float> min_p;
  std::optional<int64_t> num_predict;
  std::optional<int64_t> num_ctx;
  std::optional<float> repeat_penalty;
  std::optional<int64_t> repeat_last_n;
  std::optional<int64_t> seed;
  std::optional<OllamaStopInput> stop;
  ExtraFields extra;
};

struct OllamaChatRequest {
  std::optional<std::string> model;
  std::vector<OllamaMessage> messages;
  std::optional<Value> tools;
  std::optional<Value> format;
  OllamaOptions options;
  bool stream = true;
  std::optional<Value> keep_alive;
  std::optional<Value> think;  // also read from the key "thinking"
  ExtraFields extra;
};

struct OllamaGenerateRequest {
  std::optional<std::string> model;
  std::string prompt;
  std::optional<std::string> system;
  std::optional<std::string> template_;  // the key "template"
  std::optional<std::vector<uint32_t>> context;
  bool stream = true;
  std::optional<bool> raw;
  std::optional<Value> format;
  std::optional<std::vector<std::string>> images;
  OllamaOptions options;
  std::optional<Value> keep_alive;
  ExtraFields extra;
};

struct OllamaShowRequest {
  std::optional<std::string> model;  // also read from the key "name"
  std::optional<bool> verbose;
  ExtraFields extra;
};

struct OllamaChatResponse {
  std::string model;
  std::string created_at;
  OllamaMessage message;
  bool done = true;
  std::optional<std::string> done_reason;
  uint64_t total_duration = 0;
  uint64_t load_duration = 0;
  uint32_t prompt_eval_count = 0;
  uint64_t prompt_eval_duration = 0;
  uint32_t eval_count = 0;
  uint64_t eval_duration = 0;
};

struct OllamaGenerateResponse {
  std::string model;
  std::string created_at;
  std::string response;
  bool done = true;
  std::optional<std::string> done_reason;
  std::optional<std::string> warning;
  std::vector<uint32_t> context;
  uint64_t total_duration = 0;
  uint64_t load_duration = 0;
  uint32_t prompt_eval_count = 0;
  uint64_t prompt_eval_duration = 0;
  uint32_t eval_count = 0;
  uint64_t eval_duration = 0;
};

struct OllamaModelDetails {
  std::string parent_model;
  std::string format;
  std::string family;
  std::vector<std::string> families;
  std::string parameter_size;
  std::string quantization_level;
};

struct OllamaModelTag {
  std::string name;
  std::string model;
  std::string modified_at;
  uint64_t size = 0;
  std::string digest;
  OllamaModelDetails details;
};

struct OllamaRunningModel {
  std::string name;
  std::string model;
  uint64_t size = 0;
  std::string digest;
  OllamaModelDetails details;
  std::string expires_at;
  uint64_t size_vram = 0;
  uint32_t context_length = 0;
};

struct OllamaShowResponse {
  std::string license;
  std::string modelfile;
  std::string parameters;
  std::string template_;
  std::string modified_at;
  OllamaModelDetails details;
  Value model_info;  // an object, keys in ascending byte order
  std::vector<std::string> capabilities;
};

// Writers: the records as JSON values in their declared field order.
Value to_json(const OllamaMessage& message);
Value to_json(const OllamaChatResponse& response);
Value to_json(const OllamaGenerateResponse& response);
Value to_json(const OllamaModelDetails& details);
Value to_json(const OllamaModelTag& tag);
Value to_json(const OllamaRunningModel& model);
Value to_json(const OllamaShowResponse& show);
// The tool-call list as a JSON array: `id` when present, `function` {name, arguments, extra...},
// then the call's own extra keys.
Value tool_calls_to_json(const std::vector<OllamaToolCall>& calls);

// Reads a request body: the JSON content type, the whole body under the router's limit, then
// one JSON object bound to the record. The error is the rejection text ("Expected request with
// `Content-Type: application/json`", "Failed to parse the request body as JSON: ...", "Failed
// to deserialize the JSON body into the target type: PATH: ... at line L column C"). Whatever
// follows the top-level value is not examined.
base::Result<OllamaChatRequest, std::string> read_ollama_chat_body(http::Request& req);
base::Result<OllamaGenerateRequest, std::string> read_ollama_generate_body(http::Request& req);
base::Result<OllamaShowRequest, std::string> read_ollama_show_body(http::Request& req);
// The same reading rules over a body text (the content type already checked).
base::Result<OllamaChatRequest, std::string> parse_ollama_chat_body(std::string_view body);
base::Result<OllamaGenerateRequest, std::string> parse_ollama_generate_body(std::string_view body);
base::Result<OllamaShowRequest, std::string> parse_ollama_show_body(std::string_view body);

// 400 "invalid_request" "invalid request body: " + rejection.
state::ErrorReply invalid_ollama_body(const std::string& rejection);

// Nothing for an empty map; else 400 "unsupported_parameter" naming the first key in byte order
// ("request" prefix: the key alone; any other prefix: prefix + "." + key).
base::Result<void, state::ErrorReply> reject_unsupported_fields(const ExtraFields& extra, std::string_view prefix);
// The 400 "unsupported_parameter" refusal of one named field.
state::ErrorReply unsupported_field(std::string_view field_path);

// Absent or negative: absent; above 4294967295: 400 "invalid_request"
// "Ollama options.NAME value V exceeds the u32 range".
base::Result<std::optional<uint32_t>, state::ErrorReply> ollama_u32_option(std::optional<int64_t> value,
                                                                           std::string_view name);

// {"error": message} with the failure's status; type, code and param are not sent.
http::Response ollama_error_http_response(const state::ErrorReply& failure);
// A record reply: 200 "application/json", compact.
http::Response ollama_json_response(const Value& body);

}  // namespace zo::server::ollama
