/*
 * Maps a model id, and the manifest's family when there is one, to a prompt format and a tool-call
 * style. `resolve_chat_template` asks the architecture registry first and falls back to
 * `for_model_id`, a chain of substring tests where the first match wins. The tests run on a
 * lowered copy of the id or on the token from `normalize_model_id_token`, in which "3.8", "3_8"
 * and "3-8" look alike; the full names in `is_qwen35_class_named_finetune` are compared exactly.
 * No state is shared, so calls may come in any order.
 */
#include "server/templates/chat_template.h"

#include <initializer_list>
#include <optional>

#include "core/manifest/architecture_registry.h"

#include "base/text.h"

namespace zo::server {
namespace {

// The search is case-sensitive, so callers pass a lowered id and lower-case needles.
bool has_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (base::contains(s, n)) return true;
  }
  return false;
}

// Written out as ranges so that the locale plays no part; bytes from 0x80 up are not alphanumeric.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view chat_template_label(ChatPromptTemplate t) {
  switch (t) {
    case ChatPromptTemplate::Gemma3: return "gemma3";
    case ChatPromptTemplate::Mixtral: return "mixtral";
    case ChatPromptTemplate::QwenChatMl: return "qwen-chatml";
    case ChatPromptTemplate::Llama3: return "llama3";
    case ChatPromptTemplate::Llama4: return "llama4";
    case ChatPromptTemplate::Gemma4: return "gemma4";
    case ChatPromptTemplate::Glm: return "glm";
    case ChatPromptTemplate::Mistral: return "mistral";
    case ChatPromptTemplate::Ministral: return "ministral";
    case ChatPromptTemplate::GptOssHarmony: return "gpt-oss-harmony";
    case ChatPromptTemplate::MuseGlimmer: return "muse-glimmer-atem";
    case ChatPromptTemplate::DeepSeek: return "deepseek";
    case ChatPromptTemplate::MiniMaxM3: return "minimax-m3";
    case ChatPromptTemplate::HyV3: return "hy-v3";
    case ChatPromptTemplate::Plain: return "plain";
  }
  // Reached only by a value outside the enumerators, such as 14 cast to the enum.
  return "plain";
}

std::string normalize_model_id_token(std::string_view model_id) {
  std::string lower = base::ascii_lowercase(model_id);
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    if (is_ascii_alnum(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    // One "-" per character: skip the continuation bytes of a multi-byte sequence.
    ++i;
    // A lead byte is 0xC0 or above and the bytes after it have the form 10xxxxxx. For "é" (C3 A9)
    // the dash is pushed for C3 and A9 is skipped; a stray continuation byte with no lead before
    // it gets a dash of its own.
    if (c >= 0xC0) {
      while (i < lower.size() && (static_cast<unsigned char>(lower[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

bool is_ornith_model(std::string_view id) { return base::contains(base::ascii_lowercase(id), "ornith"); }
bool is_deepseek_model(std::string_view id) { return base::contains(base::ascii_lowercase(id), "deepseek"); }
bool is_diffusion_gemma(std::string_view id) {
  return has_any(base::ascii_lowercase(id), {"diffusiongemma", "diffusion-gemma", "diffusion_gemma"});
}
// "v4" and "flash" are too general to decide alone, so the id must also name DeepSeek:
// "v4-flash-model" is rejected.
bool is_deepseek_v4_model(std::string_view id) {
  return is_deepseek_model(id) && has_any(base::ascii_lowercase(id), {"v4", "flash"});
}
bool is_raro_viderev_model(std::string_view id) {
  return has_any(base::ascii_lowercase(id), {"muse-glimmer", "raro_viderev", "museglimmer"});
}

// Separates version 3.8 from a Qwen3 model of 8B size, which look alike once punctuation is a
// dash. "qwen3.8-27b" becomes "qwen3-8-27b", where a dash follows the needle, so it matches; in
// "qwen3-8b" a "b" follows, so it does not.
bool is_qwen38_model_id(std::string_view id) {
  std::string token = normalize_model_id_token(id);
  if (base::contains(token, "qwen38")) return true;
  constexpr std::string_view kNeedle = "qwen3-8";
  // The search resumes one past a rejected hit, because a later occurrence may still end at a
  // boundary.
  for (size_t at = token.find(kNeedle); at != std::string::npos; at = token.find(kNeedle, at + 1)) {
    size_t end = at + kNeedle.size();
    if (end == token.size() || token[end] == '-') return true;
  }
  return false;
}

bool is_qwen35_class_named_finetune(std::string_view id) {
  if (has_any(base::ascii_lowercase(id), {"holo3", "holo-3", "ornith"})) return true;
  // These names are compared whole and with their case, and they contain no "qwen" for the other
  // tests to find. Callers must therefore pass the id as given, not a lowered copy.
  for (std::string_view known :
       {"pryn-coder-35b-zoq-mxfp4", "cyber-pryn-coder-35b-zoq-mxfp4",
        "Quorvane/Zo-Pryn-Coder-35B-A3B-MLX-ZOQ-MXFP4-MTP", "Quorvane/Zo-Cyber-Pryn-Coder-35B-A3B-MLX-ZOQ-MXFP4-MTP"}) {
    if (id == known) return true;
  }
  return false;
}

bool is_qwen_thinking_model(std::string_view id) {
  if (is_qwen35_class_named_finetune(id)) return true;
  std::string lower = base::ascii_lowercase(id);
  if (!base::contains(lower, "qwen")) return false;
  // The dashed forms "3-5", "3-6" and "3-8" are left out on purpose of meaning: "3-8" would also
  // match the size in "Qwen3-8B", which must end up false.
  if (has_any(lower, {"3.5", "3_5", "qwen35", "3.6", "3_6", "qwen36", "3.8", "3_8", "qwen38"})) return true;
  if (has_any(lower, {"qwen3-coder-next", "qwen3-coder"})) return false;
  std::string token = normalize_model_id_token(id);
  if (base::contains(token, "qwen3-next")) return true;
  // For the VL models the name itself decides: "Qwen3-VL-8B-Thinking" is true and
  // "Qwen3-VL-8B-Instruct" false.
  if (base::contains(token, "qwen3-vl")) return base::contains(token, "thinking");
  return false;
}

// The order of the tests is part of the result, since an id can name several families.
// "gemma-4-qwen-distill" is ChatML because Qwen is tested first, and "nemotron-llama-3-70b" is
// Llama 3 because Nemotron is tested last.
ChatPromptTemplate for_model_id(std::string_view model_id) {
  using T = ChatPromptTemplate;
  std::string l = base::ascii_lowercase(model_id);
  if (has_any(l, {"qwen", "minicpm"}) || is_qwen35_class_named_finetune(model_id)) return T::QwenChatMl;
  if (has_any(l, {"gemma-4", "gemma4", "diffusiongemma", "diffusion-gemma", "diffusion_gemma"})) return T::Gemma4;
  if (has_any(l, {"gemma-3", "gemma3"})) return T::Gemma3;
  if (base::contains(l, "glm")) return T::Glm;
  if (has_any(l, {"llama-4", "llama4", "llama_4"})) return T::Llama4;
  if (has_any(l, {"llama-3", "llama3", "llama_3"})) return T::Llama3;
  if (base::contains(l, "mixtral")) return T::Mixtral;
  if (base::contains(l, "ministral")) return T::Ministral;
  if (has_any(l, {"mistral", "devstral", "codestral"})) return T::Mistral;
  if (base::contains(l, "deepseek")) return T::DeepSeek;
  if (has_any(l, {"gpt-oss", "gpt_oss", "gptoss"})) return T::GptOssHarmony;
  if (is_raro_viderev_model(model_id)) return T::MuseGlimmer;
  if (base::contains(l, "minimax")) return T::MiniMaxM3;
  // Matched on the normalized token so that "Hy-MT2-30B", "Hy MT2 30B" and "hy_mt2_30b" all count.
  if (base::contains(normalize_model_id_token(model_id), "hy-mt2-30b")) return T::HyV3;
  if (base::contains(l, "nemotron")) return T::QwenChatMl;
  return T::Plain;
}

ChatPromptTemplate resolve_chat_template(std::string_view model_id, std::optional<std::string_view> model_family) {
  using T = ChatPromptTemplate;
  if (!model_family) return for_model_id(model_id);
  const std::optional<core::ArchitectureEntry> row = core::architecture_entry_for_family(*model_family);
  // An unknown family is no error; the id decides, as it does when no family is given.
  if (!row) return for_model_id(model_id);
  switch (row->traits.chat_family) {
    case core::ChatFamily::QwenChatMl: return T::QwenChatMl;
    case core::ChatFamily::Llama3: return T::Llama3;
    case core::ChatFamily::Llama4: return T::Llama4;
    case core::ChatFamily::Gemma4: return T::Gemma4;
    case core::ChatFamily::Glm: return T::Glm;
    case core::ChatFamily::Mistral: return T::Mistral;
    case core::ChatFamily::Ministral: return T::Ministral;
    case core::ChatFamily::GptOssHarmony: return T::GptOssHarmony;
    case core::ChatFamily::MuseGlimmer: return T::MuseGlimmer;
    case core::ChatFamily::DeepSeekV3:
    case core::ChatFamily::DeepSeekV4: return T::DeepSeek;
    case core::ChatFamily::MiniMaxM3: return T::MiniMaxM3;
    case core::ChatFamily::HyV3: return T::HyV3;
    case core::ChatFamily::Plain: return T::Plain;
    case core::ChatFamily::ByFamilyName:
      switch (row->traits.chat_template_by_name) {
        case core::NamedChatTemplate::Mixtral: return T::Mixtral;
        case core::NamedChatTemplate::Gemma3: return T::Gemma3;
        // This break leaves only the inner switch; the one after it leaves the outer switch, and
        // control reaches the fallback on the id.
        case core::NamedChatTemplate::None: break;
      }
      break;
    case core::ChatFamily::FromModelId: break;
  }
  return for_model_id(model_id);
}

QwenToolStyle qwen_tool_contract_style(std::string_view model_id, std::optional<std::string_view> model_family) {
  std::string token = normalize_model_id_token(model_id);
  if (base::contains(token, "qwen3-coder-next") || base::contains(token, "qwen3-coder")) return QwenToolStyle::kCoder;
  // Version 3.8 is not in this list: a bare "qwen3-8" would also catch "Qwen3-8B", so it goes
  // through `is_qwen38_model_id`, which checks the boundary.
  for (std::string_view p : {"qwen3-next", "qwen3-5", "qwen35", "qwen3-6", "qwen36"}) {
    if (base::contains(token, p)) return QwenToolStyle::kXml;
  }
  if (is_qwen38_model_id(model_id) || is_qwen35_class_named_finetune(model_id)) return QwenToolStyle::kXml;
  // An id that names no later generation (a custom --model-id) keeps the style of the family
  // the pack's manifest declares: decided by the id alone, a Qwen 3.5 pack served under such an
  // id would get its tools in the JSON call style it was not trained on, and its calls would
  // not parse.
  if (model_family && !model_family->empty()) return qwen_tool_contract_style(*model_family, std::nullopt);
  return QwenToolStyle::kJson;
}

}  // namespace zo::server
