// How a model generates tokens; decided from the model manifest and copied into every request.
#pragma once

#include <cstdint>

namespace zo::core {

// One byte; the codes appear in route decisions ("zo_mlx_generation_kind") and reports.
enum class GenerationKind : std::uint8_t {
  Autoregressive = 0,  // one token per forward pass
  BlockDiffusion = 1,  // blocks of tokens denoised together after a causal prefill
  Embedding = 2,       // pooled hidden states, no generated tokens
};

}  // namespace zo::core
