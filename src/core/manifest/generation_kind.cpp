/*
 * Classifies a manifest by its family traits and diffusion block; the one-argument overload looks
 * up the traits and passes them on.
 */
#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"

namespace zo::core {

GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest) {
  return generation_kind_from_manifest(manifest, family_traits(manifest.model_family));
}

GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest, const FamilyTraits& traits) {
  // Tested first, so an embedding family stays Embedding even with a diffusion block.
  if (embedding_family(manifest.model_family, traits)) return GenerationKind::Embedding;
  if (!manifest.diffusion.is_disabled() || traits.block_diffusion) {
    return GenerationKind::BlockDiffusion;
  }
  return GenerationKind::Autoregressive;
}

}  // namespace zo::core
