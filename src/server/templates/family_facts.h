// FamilyFacts: what request routes decide from a model's family, read from the family's traits
// once, when the served model is resolved, so no route looks a family up by name per request;
// ChatRenderFacts: how its chat prompts are rendered, resolved from its id and manifest family
// at the same time. Served models resolve both once, when they are loaded.
//
//   FamilyFacts facts = resolve_family_facts(manifest_family, runtime_family);
//   if (facts.speech_model) ...   // refuse text endpoints
//   ChatRenderFacts render = resolve_chat_render_facts(model_id, manifest_family);
#pragma once

#include <optional>
#include <string_view>

#include "core/manifest/architecture_registry.h"
#include "server/templates/chat_template.h"

namespace zo::server {

struct FamilyFacts {
  // From the manifest's family; all false (and no chat family) without one.
  bool speech_model = false;           // a speech-to-text model (not chat-capable)
  bool embedding_model = false;        // an embedding encoder (no decode path)
  bool minicpm_vision = false;         // its vision tower is MiniCPM-V's
  bool qwen_visual_prompt = false;     // media rendered with the Qwen visual prompt (checkpoint spellings too)
  bool client_prepared_media = false;  // media prepared by the client library, never from chat parts
  std::optional<core::ChatFamily> chat_family;
  core::VisionTower vision_tower = core::VisionTower::None;  // the family's own vision tower
  bool gemma4_media_prompt = false;                          // media rendered with the Gemma 4 prompt
  // From the family the session reported, else the manifest's: a text-only layer route that
  // refuses inline media.
  bool text_only_route = false;

  bool operator==(const FamilyFacts&) const = default;
};

// The facts of `manifest_family` (the manifest's "model_family") and `runtime_family` (the
// family the running session reported, if any); two table look-ups at most.
FamilyFacts resolve_family_facts(std::optional<std::string_view> manifest_family,
                                 std::optional<std::string_view> runtime_family);

// What the chat prompt renderers read of a model beside its id.
struct ChatRenderFacts {
  ChatPromptTemplate chat_template = ChatPromptTemplate::Plain;  // the prompt format
  QwenToolStyle tool_style = QwenToolStyle::kJson;               // the Qwen tool contract's style

  bool operator==(const ChatRenderFacts&) const = default;
};

// The render facts of the model `model_id` whose manifest names `manifest_family` (absent for a
// delegated model or a pack without a readable manifest).
ChatRenderFacts resolve_chat_render_facts(std::string_view model_id, std::optional<std::string_view> manifest_family);

}  // namespace zo::server
