// A runner's Gemma 4 assistant drafter: which pairing a loaded target attaches, the attach
// itself with the status it leaves, and the status fields every step reports. The runner keeps
// the attachment for its lifetime (MlxRunner::gemma4_assistant, gemma4_assistant_status) and
// passes in the whole-model loader it owns.
//
//   if (auto pairing = gemma4_assistant_pairing(weights, artifacts, loaded_as, loaded_whole)) {
//     Gemma4AssistantAttachment a = gemma4_assistant_attachment(*pairing, config, load);
//   }
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/artifacts.h"
#include "model/config/model_config.h"
#include "model/families/gemma4/gemma4_assistant_draft.h"
#include "model/families/gemma4/gemma4_assistant_status.h"
#include "model/weights/model_weights.h"

namespace zo::model {

struct Gemma4AssistantAttachment {
  // None without a validated pairing or after a failed attach.
  std::shared_ptr<const Gemma4AssistantMtpRuntime> runtime;
  // The attached runtime's status, the failed-attach status, or the pairing's own.
  Gemma4AssistantMtpStatus status;
  // The failed attach's message.
  std::optional<std::string> failure;
};

// The pairing a loaded target attaches: the status its weights carry; else, for a model the
// common loader read (`loaded_whole` false), the status read from its artifacts (a model of
// another family answers that it is no Gemma 4 target, from `loaded_as` alone, also when its
// family loaded it whole); none for a Gemma 4 target its family loaded whole without a pairing.
std::optional<Gemma4AssistantMtpStatus> gemma4_assistant_pairing(const ModelWeights& weights,
                                                                 const core::NativeModelArtifacts& artifacts,
                                                                 const core::FamilyTraits& loaded_as,
                                                                 bool loaded_whole);

// Loads the assistant of `status` through `load` when the pairing is validated; a pairing that
// is not leaves its status and no runtime. A failed attach gives the failed-attach status
// (gemma4_assistant_attach_failed_status) and the failure's message.
Gemma4AssistantAttachment gemma4_assistant_attachment(
    const Gemma4AssistantMtpStatus& status, const ModelConfig& target, Gemma4AssistantPackLoader load,
    const Gemma4AssistantSwitches& switches = Gemma4AssistantSwitches::from_env());

// The seven pairing status fields of every step's telemetry: configured, validated, enabled,
// attach failed, the disable reason, the depth and the confidence mode.
std::array<std::uint32_t, 7> gemma4_assistant_status_fields(const Gemma4AssistantMtpStatus& status);

}  // namespace zo::model
