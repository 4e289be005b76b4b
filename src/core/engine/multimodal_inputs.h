// RequestMultimodalInputs: the envelope of already-processed media that a request carries
// beside its prompt. It holds at most one provider payload (Gemma 4 unified, Unlimited-OCR,
// Qwen3-VL, MiniCPM-V 4.6, Nemotron Omni); the engine session checks it against the prompt
// before submission and the runner again at prefill, where it also derives the media key of
// its prefix-cache identity. JSON form: multimodal_inputs_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/multimodal/gemma4_unified_inputs.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "core/multimodal/nemotron_omni_inputs.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "core/multimodal/unlimited_ocr_inputs.h"

namespace zo::core {

// The error of RequestMultimodalInputs::validate_for_prompt_tokens: more than one provider, or
// the present provider's own error. The message is the family's message unchanged.
struct RequestMultimodalInputError {
  struct MultipleProviders {
    friend bool operator==(const MultipleProviders&, const MultipleProviders&) = default;
  };
  std::variant<MultipleProviders, Gemma4UnifiedRuntimeInputError, UnlimitedOcrRuntimeInputError,
               Qwen3VlRuntimeInputError, MiniCpmV46RuntimeInputError, NemotronOmniRuntimeInputError>
      error;

  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name, then the payload's own diagnostic form in parentheses.
  std::string debug_string() const;
  friend bool operator==(const RequestMultimodalInputError&, const RequestMultimodalInputError&) = default;
};

struct RequestMultimodalInputs {
  // Declared order matters: it is the JSON array order and the error numbering.
  std::optional<Gemma4UnifiedRuntimeInputs> gemma4_unified;
  std::optional<UnlimitedOcrRuntimeInputs> unlimited_ocr;
  std::optional<Qwen3VlRuntimeInputs> qwen3_vl;
  std::optional<MiniCpmV46RuntimeInputs> minicpm_v46;
  std::optional<NemotronOmniRuntimeInputs> nemotron_omni;

  // Number of present providers: given members that hold at least one media item.
  int present_provider_count() const;
  // True when no provider is present; a member given with empty lists counts as absent.
  bool is_empty() const { return present_provider_count() == 0; }

  // The present provider checked against the complete, expanded prompt.
  base::Result<void, RequestMultimodalInputError> validate_for_prompt_tokens(
      std::span<const std::uint32_t> prompt) const;

  // Accessors for the present provider (nullptr when that provider is not present).
  const Gemma4UnifiedRuntimeInputs* gemma4_unified_present() const;
  const UnlimitedOcrRuntimeInputs* unlimited_ocr_present() const;
  const Qwen3VlRuntimeInputs* qwen3_vl_present() const;
  const MiniCpmV46RuntimeInputs* minicpm_v46_present() const;
  const NemotronOmniRuntimeInputs* nemotron_omni_present() const;
};

// The media key of a request for its prefix-cache identity under `model_identity` (the model's
// artifact fingerprint, else its root): the empty text without media, nullopt for media that
// must never reuse a cached prefix (Unlimited-OCR).
std::optional<std::string> request_media_key(const RequestMultimodalInputs* inputs, std::string_view model_identity);

}  // namespace zo::core
