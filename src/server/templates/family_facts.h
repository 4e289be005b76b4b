// FamilyFacts: what request routes decide from a model's family, read from the family's traits
// once, when the served model is resolved, so no route looks a family up by name per request.
//
//   FamilyFacts facts = resolve_family_facts(manifest_family, runtime_family);
//   if (facts.speech_model) ...   // refuse text endpoints
#pragma once

#include <optional>
#include <string_view>

#include "core/manifest/architecture_registry.h"

namespace zo::server {

struct FamilyFacts {
  // From the manifest's family; all false (and no chat family) without one.
  bool speech_model = false;           // a speech-to-text model (not chat-capable)
  bool embedding_model = false;        // an embedding encoder (no decode path)
  bool minicpm_vision = false;         // its vision tower is MiniCPM-V's
  bool qwen_visual_prompt = false;     // media rendered with the Qwen visual prompt (checkpoint spellings too)
  bool client_prepared_media = false;  // media prepared by the client library, never from chat parts
  std::optional<core::ChatFamily> chat_family;
  // From the family the session reported, else the manifest's: a text-only layer route that
  // refuses inline media.
  bool text_only_route = false;

  bool operator==(const FamilyFacts&) const = default;
};

// The facts of `manifest_family` (the manifest's "model_family") and `runtime_family` (the
// family the running session reported, if any); two table look-ups at most.
FamilyFacts resolve_family_facts(std::optional<std::string_view> manifest_family,
                                 std::optional<std::string_view> runtime_family);

}  // namespace zo::server
