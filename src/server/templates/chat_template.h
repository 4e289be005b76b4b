// Chat template families: which prompt format a model is served with, chosen from its id or
// from the model family of its manifest, plus the model-id predicates that switch
// family-specific behaviour. Pure string work; nothing here fails or caches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zo::server {

// One byte; the values are stable (there is no 14).
enum class ChatPromptTemplate : uint8_t {
  Gemma3 = 0,   // recognised, never rendered
  Mixtral = 1,  // recognised, never rendered
  QwenChatMl = 2,
  Llama3 = 3,
  Llama4 = 4,
  Gemma4 = 5,
  Glm = 6,
  Mistral = 7,
  Ministral = 8,
  GptOssHarmony = 9,
  MuseGlimmer = 10,
  DeepSeek = 11,
  MiniMaxM3 = 12,
  HyV3 = 13,
  Plain = 15,
};

// The family's label, e.g. "qwen-chatml", "gpt-oss-harmony".
std::string_view chat_template_label(ChatPromptTemplate t);

// The family chosen from the model id alone (substring tests on the ASCII-lowered id, in a fixed
// order; `Plain` when nothing matches). It is the chooser that belongs to `ChatPromptTemplate`;
// an enum class holds no functions, so it sits beside the enum in this namespace.
ChatPromptTemplate for_model_id(std::string_view model_id);

// The family of a served model: from the manifest's model family when it names a known family
// with a chat format, else from the model id.
ChatPromptTemplate resolve_chat_template(std::string_view model_id, std::optional<std::string_view> model_family);

// The lowered id with every character that is not an ASCII letter or digit replaced by one "-"
// (a multi-byte character gives one "-"); "Qwen3.8-27B" -> "qwen3-8-27b".
std::string normalize_model_id_token(std::string_view model_id);

bool is_ornith_model(std::string_view model_id);
bool is_deepseek_model(std::string_view model_id);
bool is_diffusion_gemma(std::string_view model_id);
bool is_deepseek_v4_model(std::string_view model_id);
bool is_raro_viderev_model(std::string_view model_id);
bool is_qwen38_model_id(std::string_view model_id);
bool is_qwen35_class_named_finetune(std::string_view model_id);
// Whether a Qwen-family id supports the thinking block.
bool is_qwen_thinking_model(std::string_view model_id);

enum class QwenToolStyle : uint8_t {
  kJson = 0,   // JSON calls, JSON declarations
  kXml = 1,    // XML calls, JSON declarations
  kCoder = 2,  // XML calls, XML declarations
};

// The style from the model id; an id that names no Qwen generation with its own style (a custom
// --model-id) takes it from the manifest's model family, when given.
QwenToolStyle qwen_tool_contract_style(std::string_view model_id,
                                       std::optional<std::string_view> model_family = std::nullopt);

}  // namespace zo::server
