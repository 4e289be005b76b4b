#include "model/families/gemma4/gemma4_assistant_attach.h"

#include "model/families/gemma4/gemma4_vl_weights.h"

namespace zo::model {

std::optional<Gemma4AssistantMtpStatus> gemma4_assistant_pairing(const ModelWeights& weights,
                                                                 const core::NativeModelArtifacts& artifacts,
                                                                 const core::FamilyTraits& loaded_as,
                                                                 bool loaded_whole) {
  if (const Gemma4AssistantMtpStatus* paired = gemma4_media(weights).assistant_mtp.get()) return *paired;
  // A model its family loads whole skips the common loader's pairing read. One that is no Gemma
  // 4 target still answers code 1 from its traits alone (no file is read), so every step reports
  // why it has no assistant rather than a bare "no reason".
  if (loaded_whole && loaded_as.assistant_draft_target) return std::nullopt;
  return load_gemma4_assistant_mtp_status(artifacts.root_dir, artifacts.manifest, loaded_as);
}

Gemma4AssistantAttachment gemma4_assistant_attachment(const Gemma4AssistantMtpStatus& status, const ModelConfig& target,
                                                      Gemma4AssistantPackLoader load,
                                                      const Gemma4AssistantSwitches& switches) {
  Gemma4AssistantAttachment out;
  out.status = status;
  if (!status.validated) return out;
  auto attached = attach_gemma4_assistant(status, target, load, switches);
  if (attached.ok()) {
    out.runtime = std::move(*attached);
    out.status = out.runtime->status;
    return out;
  }
  out.failure = attached.error();
  out.status = gemma4_assistant_attach_failed_status(status);
  return out;
}

std::array<std::uint32_t, 7> gemma4_assistant_status_fields(const Gemma4AssistantMtpStatus& g) {
  return {g.configured,
          g.validated,
          g.enabled,
          g.attach_failed,
          static_cast<std::uint32_t>(g.disable_reason),
          g.depth,
          static_cast<std::uint32_t>(gemma4_assistant_confidence_mode())};
}

}  // namespace zo::model
