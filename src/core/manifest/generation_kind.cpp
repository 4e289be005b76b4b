#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"

namespace zo::core {

GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest) {
  const std::string& family = manifest.model_family;
  const FamilyTraits& traits = family_traits(family);
  // "gemma3_text" is the checkpoint spelling of an EmbeddingGemma pack without its own family.
  if (family == "gemma3_text" || traits.embedding_model) {
    return GenerationKind::Embedding;
  }
  if (!manifest.diffusion.is_disabled() || traits.block_diffusion) {
    return GenerationKind::BlockDiffusion;
  }
  return GenerationKind::Autoregressive;
}

}  // namespace zo::core
