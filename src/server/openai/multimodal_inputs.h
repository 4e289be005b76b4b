// The per-family media payload of a request (`multimodal_inputs`). The family runtime-input
// records are not built yet, so each slot is kept as the JSON the client sent; request building
// refuses any payload that carries items with a "not supported yet" error.
#pragma once

#include <optional>

#include "base/json.h"
#include "base/json_bind.h"

namespace zo::server::openai {

struct RequestMultimodalInputs {
  std::optional<base::json::Value> gemma4_unified;
  std::optional<base::json::Value> unlimited_ocr;
  std::optional<base::json::Value> qwen3_vl;
  std::optional<base::json::Value> minicpm_v46;
  std::optional<base::json::Value> nemotron_omni;

  // No slot set: the request carries no media.
  bool is_empty() const { return !gemma4_unified && !unlimited_ocr && !qwen3_vl && !minicpm_v46 && !nemotron_omni; }
};

}  // namespace zo::server::openai

template <>
struct zo::base::json::RecordSpec<zo::server::openai::RequestMultimodalInputs> {
  using R = zo::server::openai::RequestMultimodalInputs;
  static constexpr std::string_view kName = "RequestMultimodalInputs";
  static constexpr auto kFields = std::tuple{
      field("gemma4_unified", &R::gemma4_unified, kDefault),
      field("unlimited_ocr", &R::unlimited_ocr, kDefault),
      field("qwen3_vl", &R::qwen3_vl, kDefault),
      field("minicpm_v46", &R::minicpm_v46, kDefault),
      field("nemotron_omni", &R::nemotron_omni, kDefault),
  };
};
