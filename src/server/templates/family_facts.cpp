/*
 * Copies what the family tables of core say about a model into plain values. The manifest's name
 * fills all facts but the layer route, for which the running session's name comes first.
 */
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
    out.vision_tower = traits.vision_tower;
    out.gemma4_media_prompt = traits.gemma4_media_prompt;
    out.qwen_visual_prompt = core::family_traits_or_checkpoint_spelling(*manifest_family).qwen_visual_prompt;
  }
  // Manifest "qwen4_exp" with runtime "qwen3" gives false, since the session's name wins. With
  // neither name `running` is empty, and the `&&` below stops before dereferencing it.
  const std::optional<std::string_view> running = runtime_family ? runtime_family : manifest_family;
  out.text_only_route =
      running && core::family_traits(*running).layer_forward_route == core::LayerForwardRoute::Qwen4Exp;
  return out;
}

ChatRenderFacts resolve_chat_render_facts(std::string_view model_id, std::optional<std::string_view> manifest_family) {
  return {resolve_chat_template(model_id, manifest_family), qwen_tool_contract_style(model_id, manifest_family)};
}

}  // namespace zo::server
