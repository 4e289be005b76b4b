// The Gemma 4 per-layer input gate's compiled graph: gelu_approx(gate) x per-layer input of a
// one-position step, one compiled closure per model and thread for all layers (the cache
// "gemma4_per_layer_input_gate_decode", ZO_MLX_GEMMA4_PER_LAYER_INPUT_GATE_COMPILE, on by
// default; per shape, keyed without a layer, built under the held lock). The Gemma 4 layer's
// variant hands it to the shared post-attention half (forward::StandardLayerVariant), which
// otherwise computes the product eagerly or fused with the gate's projection.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/layers/compile_cache.h"

namespace zo::model::families {

using mlx_sys::MlxArray;

const layers::CompileCacheKind& gemma4_per_layer_input_gate_cache();

// Input 0 is the gate projection; tried only when it has >= 2 dimensions, the second being 1.
std::optional<layers::Outputs> apply_per_layer_input_gate_decode(uint64_t salt, const layers::Inputs& inputs,
                                                                 layers::GraphBody body);

// gelu_approx_mul(gate, per_layer_input) for one position through that cache (`serial`: the
// model configuration's serial).
std::optional<MlxArray> apply_per_layer_input_gate(uint64_t serial, const MlxArray& gate,
                                                   const MlxArray& per_layer_input);

// The variant's hook (forward::StandardLayerVariant::per_layer_input_gate_product).
std::optional<MlxArray> gemma4_per_layer_input_gate_product(const ModelConfig& config, const MlxArray& gate,
                                                            const MlxArray& per_layer_input);

}  // namespace zo::model::families
