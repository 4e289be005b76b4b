#include "core/manifest/manifest.h"

namespace zo::core {

GenerationKind generation_kind_from_manifest(const NativeModelManifest& manifest) {
  const std::string& family = manifest.model_family;
  if (family == "gemma3_text" || family == "embeddinggemma" || family == "nemotron_embed") {
    return GenerationKind::Embedding;
  }
  if (!manifest.diffusion.is_disabled() || family == "diffusion_gemma") {
    return GenerationKind::BlockDiffusion;
  }
  return GenerationKind::Autoregressive;
}

}  // namespace zo::core
