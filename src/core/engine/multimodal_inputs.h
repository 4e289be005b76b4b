// RequestMultimodalInputs: the envelope of already-processed media that a request carries
// beside its prompt. It holds at most one provider's payload; the engine core stores it and
// passes it to the runner without interpreting it.
//
// The per-family payload records (Gemma 4 unified, Unlimited-OCR, Qwen3-VL, MiniCPM-V 4.6,
// Nemotron Omni) come with their own readers and checks; until then a payload cannot be
// built, and a reader that meets one refuses it as "not supported yet".
#pragma once

#include <optional>
#include <string>

namespace zo::core {

// Placeholder payload records: each reports whether it holds at least one media item.
struct Gemma4UnifiedRuntimeInputs {
  bool has_media() const { return false; }
};
struct UnlimitedOcrRuntimeInputs {
  bool has_media() const { return false; }
};
struct Qwen3VlRuntimeInputs {
  bool has_media() const { return false; }
};
struct MiniCpmV46RuntimeInputs {
  bool has_media() const { return false; }
};
struct NemotronOmniRuntimeInputs {
  bool has_media() const { return false; }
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
};

}  // namespace zo::core
