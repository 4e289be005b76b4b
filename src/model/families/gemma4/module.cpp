// Gemma 4: manifest family `gemma4` (and `gemma4_vl`, `gemma4_unified`, `gemma4_assistant`); switches ZO_MLX_GEMMA4_*.
// The Gemma 4 module: the family's layer (the standard layer's halves with its own departures,
// gemma4_layer.h) for every configuration on its backbone, the media towers its packs carry, the
// splice of its media into a prompt, the status of an assistant drafter paired with the target,
// the attached assistant's drafting, and its groups in every step's telemetry.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/saturating.h"
#include "core/engine/multimodal_inputs.h"
#include "core/multimodal/gemma4_unified_inputs.h"
#include "model/execution/execution_model.h"
#include "model/families/gemma4/assistant_group.h"
#include "model/families/gemma4/gemma4_assistant_cycle.h"
#include "model/families/gemma4/gemma4_assistant_draft.h"
#include "model/families/gemma4/gemma4_assistant_status.h"
#include "model/families/gemma4/gemma4_layer.h"
#include "model/families/gemma4/gemma4_step_telemetry.h"
#include "model/families/gemma4/gemma4_tuning.h"
#include "model/families/gemma4/gemma4_unified.h"
#include "model/families/gemma4/gemma4_vl_weights.h"
#include "model/hooks/family_hooks.h"

namespace zo::model::families {

namespace {

// The unified vision tower and audio projection, then the standard vision tower; each only
// when the pack carries its roles. A pack with none of them keeps no family weights.
LoadResult<void> load_media_towers(TensorSpecs specs, LoadedTensors& tensors,
                                   const std::optional<base::json::Value>& config, ModelWeights& w) {
  Gemma4MediaWeights media;
  ZO_TRY(std::optional<Gemma4UnifiedVisionWeights> unified_vision, load_gemma4_unified_vision_weights(specs, tensors));
  if (unified_vision)
    media.unified_vision = std::make_shared<const Gemma4UnifiedVisionWeights>(std::move(*unified_vision));
  ZO_TRY(media.unified_audio, load_gemma4_unified_audio_weights(specs, tensors));
  ZO_TRY(std::optional<Gemma4VlVisionWeights> tower, load_gemma4_vl_vision_weights(specs, tensors, config));
  if (tower) media.vl_vision = std::make_shared<const Gemma4VlVisionWeights>(std::move(*tower));
  if (media.unified_vision || media.unified_audio || media.vl_vision) {
    w.family = std::make_shared<const Gemma4MediaWeights>(std::move(media));
  }
  return {};
}

// The unified embedders count as the pool's vision encoder (the standard tower does not).
bool holds_pool_encoder(const ModelWeights& w) {
  const Gemma4MediaWeights& media = gemma4_media(w);
  return media.unified_vision != nullptr || media.unified_audio.has_value();
}

// A Gemma 4 target records its pairing status (unconfigured for a pack with no assistant)
// beside the media towers already loaded; the family weights are published read only, so they
// are rebuilt with the status. A model of any other family records none.
void load_draft_pairing(const core::NativeModelArtifacts& art, const core::FamilyTraits& traits, ModelWeights& w) {
  if (!traits.assistant_draft_target) return;
  ZO_CHECK_MSG(w.family == nullptr || dynamic_cast<const Gemma4MediaWeights*>(w.family.get()) != nullptr,
               "a Gemma 4 target's family weights hold another family's record");
  Gemma4MediaWeights own = gemma4_media(w);
  own.assistant_mtp = std::make_shared<const Gemma4AssistantMtpStatus>(
      load_gemma4_assistant_mtp_status(art.root_dir, art.manifest, traits));
  w.family = std::make_shared<const Gemma4MediaWeights>(std::move(own));
}

bool takes_media(const core::RequestMultimodalInputs& media) { return media.gemma4_unified_present() != nullptr; }

// The Gemma 4 splice embeds the prompt itself (bfloat16, with the embedding multiplier).
base::Result<SplicedPrompt, std::string> splice(const ModelConfig& config, const ModelWeights& weights,
                                                mlx_sys::MlxArray /*text*/, std::span<const uint32_t> tokens,
                                                const core::RequestMultimodalInputs& media) {
  ZO_TRY(Gemma4PromptEmbeddings built,
         gemma4_prompt_embeddings(config, weights, tokens, *media.gemma4_unified_present()));
  SplicedPrompt out(std::move(built.embeddings));
  out.media_ranges = std::move(built.media_ranges);
  return out;
}

std::uint32_t assistant_depth(const AttachedDrafter& drafter) {
  return static_cast<const Gemma4AssistantMtpRuntime&>(drafter).status.depth;
}

}  // namespace

const FamilyModule& gemma4_module() {
  static const FamilyModule kModule{
      .family = "gemma4",
      .route = std::nullopt,
      .layer = {.forward = gemma4_layer,
                .takes = gemma4_takes_layers,
                .standard_variant = &gemma4_layer_variant(),
                .chunk_tuning = &gemma4_chunk_tuning()},
      .weights = {.load_media_towers = load_media_towers, .load_draft_pairing = load_draft_pairing},
      .encoder = {.takes_media = takes_media,
                  .splice = splice,
                  .holds_pool_encoder = holds_pool_encoder,
                  .media_name = "Gemma4 unified",
                  .prefill_time_name = "gemma4_unified"},
      .drafter = {.depth = assistant_depth,
                  .greedy_cycle = run_gemma4_assistant_greedy_cycle,
                  .propose = propose_gemma4_assistant_draft,
                  .group_item_eligible = assistant_group_item_eligible,
                  .group_row_ready = assistant_row_ready,
                  .run_group = run_gemma4_assistant_mtp_coalesced_group},
      .step_telemetry = {.take_profile = take_gemma4_moe_profile_decisions,
                         .drafter_group = gemma4_assistant_decisions},
  };
  return kModule;
}

}  // namespace zo::model::families
