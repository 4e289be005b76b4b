#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"

namespace zo::core {

GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest) {
  const std::string& family = manifest.model_family;
  if (embedding_family(family)) return GenerationKind::Embedding;
  if (!manifest.diffusion.is_disabled() || family_traits(family).block_diffusion) {
    return GenerationKind::BlockDiffusion;
  }
  return GenerationKind::Autoregressive;
}

}  // namespace zo::core
