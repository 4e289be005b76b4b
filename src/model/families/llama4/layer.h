// The Llama 4 decoder layer (layer.cpp) and the manifest structure it needs (module.cpp).
#pragma once

#include <string>

#include "base/result.h"
#include "core/manifest/manifest.h"
#include "model/hooks/layer_graph.h"

namespace zo::model::families {

// Interleaved rotary and rotary-free (temperature-scaled) attention; every `layer_freq`-th layer
// one sigmoid-scored expert per token plus the shared expert.
MlxArray llama4_layer(const LayerCall& call);

// A positive `moe.layer_freq` when the block is written; with rotary-free layers a positive
// temperature floor and a finite non-negative scale; then each layer's feed-forward roles: the
// router and the shared expert on expert layers, the dense gate, up and down projections on the
// others. The error is the refusal message.
base::Result<void, std::string> check_llama4_manifest(const core::NativeModelManifest& m);

}  // namespace zo::model::families
