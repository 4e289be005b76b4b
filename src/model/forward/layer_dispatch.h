// layer_forward: one decoder layer of any family that runs layer by layer, chosen by the
// family's route in the architecture registry.
//
//   hidden = layer_forward(families::family_modules_of(weights), config, weights.layers[il], hidden,
//                          cache, il, offset, pli, mask, rows);
//
// The standard route (and mistral3 / mixtral, which take no per-layer input) runs the standard
// decoder layer; the gated-delta layers of hybrid models (a linear-attention block in the
// configuration, layer not on the full-attention interval) run the hybrid linear layer. The
// latent-attention families (GLM and DeepSeek MLA), Muse-Glimmer and Nemotron-H run their own
// layer graphs, and a route whose family module has a layer (families::LayerHooks) runs that
// layer: every route's layer comes from the family-module table the weights carry. DeepSeek V4
// and Deraz Ariz layers run only inside their trunks (fatal here).
#pragma once

#include <cstdint>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::families {
struct FamilyModuleTable;  // hooks/family_hooks.h
}  // namespace zo::model::families

namespace zo::model::forward {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

// hidden [1, S, hidden] -> [1, S, hidden]; appends the layer's keys and values at the cache's
// length without advancing it. `rows`: how the S rows relate for the layer's products
// (families::LayerCall::rows). The route's layer comes from `families`, the model's family-module
// table (families::family_modules_of(weights)).
MlxArray layer_forward(const families::FamilyModuleTable& families, const ModelConfig& config,
                       const LayerWeights& layer, const MlxArray& hidden, MlxKVCache& cache, size_t layer_index,
                       uint64_t position_offset, const MlxArray* per_layer_input, const MlxArray* mask, QmmRows rows);

// Whether layer `layer_index` of a model with a linear-attention block is a full-attention
// layer ((index + 1) a multiple of the interval; none with interval 0).
bool is_full_attention_layer(const ModelConfig& config, size_t layer_index);

// Shared fatal texts of the trunk-only families.
inline constexpr const char* kQwen4ExpLayerMessage =
    "qwen4_exp layers must run through the dedicated Deraz Ariz trunk (n-gram table must not eval at load_weights)";
inline constexpr const char* kDeepseekV4LayerMessage =
    "deepseek_v4 layers must run through the dedicated deepseek_v4 forward path (packed hyper-connection residual)";

}  // namespace zo::model::forward
