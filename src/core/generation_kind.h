// GenerationKind: how a model generates. The one-byte codes are reported and stored as numbers.
// The manifest decides it (see generation_kind_from_manifest in core/manifest/manifest.h).
#pragma once

#include <cstdint>

namespace zo::core {

enum class GenerationKind : std::uint8_t {
  Autoregressive = 0,
  BlockDiffusion = 1,
  Embedding = 2,
};

}  // namespace zo::core
