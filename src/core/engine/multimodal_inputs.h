// RequestMultimodalInputs: the envelope of already-processed media that a request carries
// beside its prompt. It holds at most one provider payload (Gemma 4 unified, Unlimited-OCR,
// Qwen3-VL, MiniCPM-V 4.6, Nemotron Omni); the engine session checks it against the prompt
// before submission and the runner again at prefill, where it also derives the media key of
// its prefix-cache identity. JSON form: multimodal_inputs_json.h. Files that set or read a
// payload include its family's header (core/multimodal/*_inputs.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/indirect_optional.h"
#include "base/result.h"

namespace zo::core {

// The providers' payloads are only declared here: this header is part of every request record,
// and only the files that build or read a payload include its family's header.
struct Gemma4UnifiedRuntimeInputs;
struct UnlimitedOcrRuntimeInputs;
struct Qwen3VlRuntimeInputs;
struct MiniCpmV46RuntimeInputs;
struct NemotronOmniRuntimeInputs;

// The error of RequestMultimodalInputs::validate_for_prompt_tokens: more than one provider, or
// the present provider's own error. The message is the family's message unchanged.
// The refusal itself (a variant of MultipleProviders and the providers' errors) is defined in
// multimodal_inputs.cpp and shared between copies: an error does not change once made.
struct RequestMultimodalInputError {
  struct MultipleProviders {
    friend bool operator==(const MultipleProviders&, const MultipleProviders&) = default;
  };
  struct Cause;
  std::shared_ptr<const Cause> cause;  // never null

  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name, then the payload's own diagnostic form in parentheses.
  std::string debug_string() const;
  // Equal refusals: the same alternative with equal errors.
  friend bool operator==(const RequestMultimodalInputError& a, const RequestMultimodalInputError& b);
};

struct RequestMultimodalInputs {
  // Declared order matters: it is the JSON array order and the error numbering.
  base::IndirectOptional<Gemma4UnifiedRuntimeInputs> gemma4_unified;
  base::IndirectOptional<UnlimitedOcrRuntimeInputs> unlimited_ocr;
  base::IndirectOptional<Qwen3VlRuntimeInputs> qwen3_vl;
  base::IndirectOptional<MiniCpmV46RuntimeInputs> minicpm_v46;
  base::IndirectOptional<NemotronOmniRuntimeInputs> nemotron_omni;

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
