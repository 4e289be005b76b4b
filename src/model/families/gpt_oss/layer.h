// The GPT-OSS decoder layer (layer.cpp).
#pragma once

#include "model/hooks/layer_graph.h"

namespace zo::model::families {

// Sink attention over per-layer windows and top-k experts weighted by a softmax over the chosen
// logits, with the clamped GPT-OSS activation. Every product takes LayerCall::rows.
MlxArray gpt_oss_layer(const LayerCall& call);

}  // namespace zo::model::families
