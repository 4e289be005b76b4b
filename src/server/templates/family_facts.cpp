#include "server/templates/family_facts.h"

#include "core/convert/conversion_traits.h"

namespace zo::server {

FamilyFacts resolve_family_facts(std::optional<std::string_view> manifest_family,
                                 std::optional<std::string_view> runtime_family) {
  FamilyFacts out;
  if (manifest_family) {
    const core::FamilyTraits& traits = core::family_traits(*manifest_family);
    out.speech_model = traits.speech_model;
    out.embedding_model = core::embedding_family(*manifest_family, traits);
    out.minicpm_vision = traits.vision_tower == core::VisionTower::MiniCpmV;
    out.client_prepared_media = traits.client_prepared_media;
    out.chat_family = traits.chat_family;
    out.qwen_visual_prompt = core::family_traits_or_checkpoint_spelling(*manifest_family).qwen_visual_prompt;
  }
  const std::optional<std::string_view> running = runtime_family ? runtime_family : manifest_family;
  out.text_only_route =
      running && core::family_traits(*running).layer_forward_route == core::LayerForwardRoute::Qwen4Exp;
  return out;
}

}  // namespace zo::server
