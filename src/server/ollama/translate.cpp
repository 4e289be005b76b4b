/*
 * Turns an Ollama chat request into the OpenAI-style chat request and resolves the Ollama options
 * that need the session's configuration or a special reading. The helpers for context size, output
 * budget and thinking stand apart from the main translation, which takes the resolved thinking
 * choice and budget as arguments, so those two must be worked out first. Messages pass one by one
 * through a translation that also checks and rewrites inline images. Each failure comes back as an
 * error reply in the result, and the first one ends the work.
 */
#include "server/ollama/translate.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/hash.h"
#include "base/text.h"

namespace zo::server::ollama {
namespace {

// Counted over all messages of a request together, not per message: 40 images pass, 41 are
// refused.
constexpr size_t kMaxInlineImages = 40;
// Kept as 64 bits so that comparisons and minimums against it happen before a value is narrowed to
// uint32_t.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

state::ErrorReply invalid(std::string message) {
  return state::error_response(400, "invalid_request", std::move(message));
}

state::ErrorReply u32_range(std::string_view name, int64_t value) {
  return invalid("Ollama options." + std::string(name) + " value " + std::to_string(value) + " exceeds the u32 range");
}

// The media type of decoded image bytes, from their signature.
std::optional<std::string_view> image_media_type(std::string_view bytes) {
  // Eight bytes with no NUL among them, so the view built from the literal has the full length
  // that the comparison below needs.
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.size() >= 8 && bytes.substr(0, 8) == kPng) return "image/png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 lie between the two tags and are not compared, which is why 12 bytes are needed.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "BM") return "image/bmp";
  return std::nullopt;
}

// One Ollama image (base64 or a base64 data URI) as the data URI of an "image_url" part, the
// media type taken from the bytes themselves.
OllamaResult<std::string> image_data_uri(std::string_view image) {
  std::string_view text = base::trim_unicode_white_space(image);
  std::string_view payload = text;
  if (text.size() > 4 && text.substr(0, 5) == "data:") {
    std::string_view rest = text.substr(5);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos)
      return base::err(invalid("messages[].images data: URI is malformed (missing comma)"));
    // The header is searched only for the word base64; a media type declared there is ignored. A
    // URI that says image/png but whose payload starts with /9j/ (bytes FF D8 FF) leaves here as
    // image/jpeg.
    if (rest.substr(0, comma).find("base64") == std::string_view::npos) {
      return base::err(invalid("messages[].images data: URI must be base64-encoded"));
    }
    payload = rest.substr(comma + 1);
  }
  payload = base::trim_unicode_white_space(payload);
  if (payload.empty()) return base::err(invalid("messages[].images contains an empty image payload"));
  // Decoding serves to validate the payload and to find its signature; the result reuses the
  // base64 text as it came, without encoding it again.
  auto bytes = base::base64_decode(payload);
  if (!bytes.ok()) return base::err(invalid("messages[].images contains invalid base64: " + bytes.error()));
  std::optional<std::string_view> media = image_media_type(*bytes);
  if (!media) {
    return base::err(state::error_response(
        400, "unsupported_modality", "messages[].images must contain base64 PNG, JPEG, GIF, WebP, or BMP image data"));
  }
  return "data:" + std::string(*media) + ";base64," + std::string(payload);
}

// Takes the message by value, so its strings can be moved out. Any image that fails, or an error
// from a field check, fails the whole message.
OllamaResult<openai::OpenAiChatMessage> translate_message(OllamaMessage message) {
  ZO_RETURN_IF_ERROR(reject_unsupported_fields(message.extra, "messages[]"));
  openai::OpenAiChatMessage out;
  // An images list that is present but empty counts as no images, and the content stays a plain
  // string instead of a list of parts.
  if (message.images && !message.images->empty()) {
    std::vector<openai::OpenAiChatContentPart> parts;
    // Text goes ahead of the images, which keep their order. Empty text adds no part, so a message
    // of images alone has only image parts.
    if (!message.content.empty()) {
      openai::OpenAiChatContentPart text;
      text.type = "text";
      text.text = message.content;
      parts.push_back(std::move(text));
    }
    for (const std::string& image : *message.images) {
      ZO_TRY(std::string uri, image_data_uri(image));
      openai::OpenAiChatContentPart part;
      part.type = "image_url";
      Value url = Value::object();
      url.set("url", Value(std::move(uri)));
      part.image_url = std::move(url);
      parts.push_back(std::move(part));
    }
    out.content = openai::OpenAiChatContent{std::move(parts)};
  } else {
    out.content = openai::OpenAiChatContent{std::move(message.content)};
  }
  // Both levels of every call are checked before the list is converted, so an error there leaves
  // no partly converted calls behind.
  if (message.tool_calls) {
    for (const OllamaToolCall& call : *message.tool_calls) {
      ZO_RETURN_IF_ERROR(reject_unsupported_fields(call.extra, "messages[].tool_calls[]"));
      ZO_RETURN_IF_ERROR(reject_unsupported_fields(call.function.extra, "messages[].tool_calls[].function"));
    }
    out.tool_calls = tool_calls_to_json(*message.tool_calls);
  }
  out.role = std::move(message.role);
  out.reasoning_content = std::move(message.thinking);
  out.name = std::move(message.tool_name);
  return out;
}

}  // namespace

// Tokens per block times blocks, widened before the multiplication so that it cannot wrap at 32
// bits, then capped. Blocks of 16 tokens and 1024 blocks give 16384.
uint32_t context_capacity(const sdk::EngineSessionConfig& config) {
  const uint64_t product = static_cast<uint64_t>(config.kv_config.block_size_tokens) * config.kv_config.total_blocks;
  return static_cast<uint32_t>(std::min(product, kU32Max));
}

// An absent or negative num_ctx means no limit and gives an empty optional. Otherwise the value
// must lie between 1 and the session's capacity; it can lower the limit but not raise it.
OllamaResult<std::optional<uint32_t>> validate_ollama_num_ctx(const sdk::EngineSessionConfig& config,
                                                              std::optional<int64_t> num_ctx) {
  if (!num_ctx || *num_ctx < 0) return std::optional<uint32_t>();
  // Must come before the cast: 4294967297 would narrow to 1 and pass as a valid size.
  if (static_cast<uint64_t>(*num_ctx) > kU32Max) return base::err(u32_range("num_ctx", *num_ctx));
  const uint32_t n = static_cast<uint32_t>(*num_ctx);
  const uint32_t capacity = context_capacity(config);
  if (n == 0 || n > capacity) {
    return base::err(state::error_response(
        400, "context_length_exceeded",
        "Ollama options.num_ctx requested " + std::to_string(n) +
            " tokens, but this DE Durevo session is configured for " + std::to_string(capacity) +
            "; restart ZO with a matching --total-blocks value or lower OpenClaw's contextTokens/contextWindow"));
  }
  return std::optional<uint32_t>(n);
}

// An absent value gives the default budget. Zero and anything below -2 are refused.
OllamaResult<OllamaOutputBudget> resolve_ollama_num_predict(const sdk::EngineSessionConfig& config,
                                                            std::optional<int64_t> num_predict) {
  if (!num_predict) return OllamaOutputBudget{};
  if (*num_predict > 0) {
    // A budget too large for 32 bits is lowered to the maximum, whereas num_ctx and top_k are
    // refused in that case.
    return OllamaOutputBudget{static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(*num_predict), kU32Max)),
                              false};
  }
  // Both sentinels are treated alike: the smaller of the context capacity and the configured
  // output limit, but at least 1. With a capacity of 16384, no max_output_tokens and a
  // max_batch_tokens of 2048, the budget is 2048.
  if (*num_predict == -1 || *num_predict == -2) {
    const uint32_t limit = config.max_output_tokens.value_or(config.max_batch_tokens);
    return OllamaOutputBudget{std::max<uint32_t>(1, std::min(context_capacity(config), limit)), true};
  }
  return base::err(
      invalid("Ollama options.num_predict must be a positive token budget or the sentinels -1/-2 (received " +
              std::to_string(*num_predict) + ")"));
}

// Absent and null give an empty optional, which is distinct from false: the translated request
// then carries no thinking setting at all.
OllamaResult<std::optional<bool>> resolve_ollama_thinking(const std::optional<Value>& think) {
  if (!think || think->is_null()) return std::optional<bool>();
  if (think->is_bool()) return std::optional<bool>(think->as_bool());
  if (!think->is_string()) {
    return base::err(invalid("Ollama-compatible field `think` must be a boolean or thinking level string"));
  }
  // Entries must be lowercase, since the word is lowercased before the search. The array sizes
  // must match the lists: a larger size would add empty entries, and a blank string would match
  // them.
  static constexpr std::array<std::string_view, 4> kOff = {"off", "none", "false", "disabled"};
  static constexpr std::array<std::string_view, 7> kOn = {"low", "medium",  "high",    "xhigh",
                                                          "max", "minimal", "adaptive"};
  const std::string word = base::ascii_lowercase(base::trim_unicode_white_space(think->as_string()));
  if (std::find(kOff.begin(), kOff.end(), word) != kOff.end()) return std::optional<bool>(false);
  // Levels are not kept apart; " High " and "minimal" both become plain true.
  if (std::find(kOn.begin(), kOn.end(), word) != kOn.end()) return std::optional<bool>(true);
  return base::err(invalid("Ollama-compatible field `think` must be false, true, off, low, medium, or high"));
}

OllamaResult<std::optional<Value>> ollama_format_to_openai(std::optional<Value> format) {
  if (!format || format->is_null()) return std::optional<Value>();
  if (format->is_string() && (base::equals_ignore_ascii_case(format->as_string(), "json") ||
                              base::equals_ignore_ascii_case(format->as_string(), "json_object"))) {
    Value out = Value::object();
    out.set("type", Value("json_object"));
    return std::optional<Value>(std::move(out));
  }
  if (format->is_object()) {
    const Value* type = format->find("type");
    // Only these three type values mark an object that is already in the OpenAI form and passes
    // unchanged. A bare schema such as {"type":"object"} falls through and is wrapped below as the
    // schema of a json_schema format.
    if (type && type->is_string() &&
        (type->as_string() == "text" || type->as_string() == "json_object" || type->as_string() == "json_schema")) {
      return std::optional<Value>(std::move(format));
    }
    Value schema = Value::object();
    schema.set("name", Value("ollama_format"));
    schema.set("schema", std::move(*format));
    Value out = Value::object();
    out.set("type", Value("json_schema"));
    out.set("json_schema", std::move(schema));
    return std::optional<Value>(std::move(out));
  }
  // The format is still whole here, because it is moved from only in branches that return.
  return base::err(invalid("Ollama-compatible field `format` must be \"json\" or a JSON Schema object (received " +
                           base::json::write(*format) + ")"));
}

// A negative seed means none was chosen; zero is kept as a real seed.
std::optional<uint64_t> ollama_seed(std::optional<int64_t> seed) {
  if (!seed || *seed < 0) return std::nullopt;
  return static_cast<uint64_t>(*seed);
}

OllamaResult<openai::OpenAiChatCompletionHttpRequest> ollama_chat_to_openai_request(OllamaChatRequest request,
                                                                                    std::optional<bool> thinking,
                                                                                    OllamaOutputBudget budget) {
  ZO_RETURN_IF_ERROR(reject_unsupported_fields(request.extra, "request"));
  ZO_RETURN_IF_ERROR(reject_unsupported_fields(request.options.extra, "options"));
  // Counting ahead of the translation refuses an oversized request before any base64 is decoded.
  size_t images = 0;
  for (const OllamaMessage& m : request.messages) images += m.images ? m.images->size() : 0;
  if (images > kMaxInlineImages) {
    return base::err(invalid("request carries more than " + std::to_string(kMaxInlineImages) +
                             " inline images; split the conversation or drop older images"));
  }
  openai::OpenAiChatCompletionHttpRequest out;
  for (OllamaMessage& m : request.messages) {
    ZO_TRY(openai::OpenAiChatMessage message, translate_message(std::move(m)));
    out.messages.push_back(std::move(message));
  }
  OllamaOptions& options = request.options;
  // A negative top_k is treated as unset, while zero is passed on.
  if (options.top_k && *options.top_k >= 0) {
    if (static_cast<uint64_t>(*options.top_k) > kU32Max) return base::err(u32_range("top_k", *options.top_k));
    out.sampling.top_k = static_cast<uint32_t>(*options.top_k);
  }
  ZO_TRY(out.sampling.repetition_context_size, ollama_u32_option(options.repeat_last_n, "repeat_last_n"));
  if (options.stop) out.stop = openai::OpenAiStopInput{std::move(options.stop->value)};
  out.sampling.seed = ollama_seed(options.seed);
  // An explicit false is written out just like true, in the reasoning field and in both template
  // arguments, so that they agree.
  if (thinking) {
    out.reasoning = Value(*thinking);
    out.chat_template_kwargs = openai::OpenAiChatTemplateKwargs{*thinking, *thinking};
  }
  out.metadata = "ollama:/api/chat";
  out.clamp_output_to_context = budget.fills_context;
  ZO_TRY(out.response_format, ollama_format_to_openai(std::move(request.format)));
  out.model = std::move(request.model);
  out.max_tokens = budget.max_tokens;
  out.sampling.temperature = options.temperature;
  out.sampling.top_p = options.top_p;
  out.sampling.min_p = options.min_p;
  out.sampling.repetition_penalty = options.repeat_penalty;
  out.tools = std::move(request.tools);
  // Fixed: no streaming choice is read or carried over by this translation.
  out.stream = false;
  return out;
}

// Compares the prompt alone, without the output budget, and the limit itself is allowed: with
// 4096, a prompt of 4096 tokens passes and one of 4097 is refused. An empty limit accepts any
// length.
OllamaResult<void> enforce_ollama_num_ctx_prompt_budget(std::optional<uint32_t> limit, uint64_t prompt_tokens) {
  if (!limit || prompt_tokens <= *limit) return {};
  return base::err(state::error_response(400, "context_length_exceeded",
                                         "prompt has " + std::to_string(prompt_tokens) +
                                             " tokens but options.num_ctx is " + std::to_string(*limit) +
                                             "; ZO does not truncate prompts, raise num_ctx or shorten the prompt"));
}

}  // namespace zo::server::ollama
