// The decoder layers of the model families, one file in families/ per family whose layer graph
// differs from the standard one. Each file builds its layer from the shared blocks (forward/ and
// layers/) and never names another family; forward::layer_forward picks the layer of the
// family's route in the architecture registry (core::FamilyTraits::layer_forward_route) from the
// family-module table (family_hooks.h, FamilyModuleTable::layers).
//
// A new family with its own graph: a row in core/manifest/architecture_registry.cpp with a new
// route and its traits, a file in families/ defining its LayerForwardFn, and the route's row in
// families/layer_routes.cpp. A family that needs more than a layer (its own trunk, weight
// records, draft head, manifest checks) has a folder families/<family>/ registered as a module
// (family_hooks.h) whose row owns the route; its layer, if it has one, is the module's
// LayerHooks::forward, which the runner's table lists for the route.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::families {

using mlx_sys::MlxArray;

// One layer's inputs. hidden: [1, S, hidden]; per_layer_input and mask may be null. `rows`:
// how the S rows relate, passed to the layer's products (layers/projection.h): kShared for the
// positions of a verify window, kAlone for rows that keep their one-row results.
struct LayerCall {
  const ModelConfig& config;
  const LayerWeights& layer;
  const MlxArray& hidden;
  MlxKVCache& cache;
  std::size_t layer_index;
  std::uint64_t position_offset;
  const MlxArray* per_layer_input;
  const MlxArray* mask;
  mlx_sys::ops::QmmRows rows;
};

// hidden [1, S, hidden] -> [1, S, hidden]; appends the layer's keys and values at the cache's
// length without advancing it.
using LayerForwardFn = MlxArray (*)(const LayerCall& call);

// standard.cpp: the dense decoder layer of the llama, qwen and gemma families.
MlxArray standard_layer(const LayerCall& call);
// mistral.cpp: Mistral 3 and Mixtral, the standard layer without per-layer inputs.
MlxArray mistral_layer(const LayerCall& call);
// latent.cpp: multi-head latent attention with the GLM router (glm4_moe_lite) or the
// DeepSeek V3 router (deepseek_v3, deepseek_v32).
MlxArray glm_mla_layer(const LayerCall& call);
MlxArray deepseek_mla_layer(const LayerCall& call);
// raro_viderev.cpp: the Muse-Glimmer layer (weightless q/k norms, rotation on rotary rows only,
// gated attention output, sandwich norms around attention and the dense SwiGLU).
MlxArray raro_viderev_layer(const LayerCall& call);
// nemotron_h.cpp: one mixer per layer (state-space, attention without positions, squared-ReLU
// MLP or squared-ReLU experts), chosen by the layer's weights.
namespace nemotron_h {
MlxArray layer_forward(const LayerCall& call);
// t [batch, groups * state_size] (any layout of that many values per batch row) ->
// [batch, groups * heads_per_group, state_size], group g serving heads g * hpg .. (g + 1) * hpg - 1.
MlxArray expand_b_c_to_heads(const MlxArray& t, int32_t batch, int32_t groups, int32_t heads_per_group,
                             int32_t state_size);
// max(x, 0)².
MlxArray relu2(const MlxArray& x);
// The state-space step size softplus(v) = max(v, 0) + log1p(exp(-|v|)), element-wise.
MlxArray step_softplus(const MlxArray& v);
}  // namespace nemotron_h
// qwen3_linear.cpp: the gated-delta (linear-attention) layers of hybrid models; the
// full-attention layers of those models run the standard layer. flags: forward::kLayerLastRowOnly
// (one row out) or forward::kLayerCacheOnly (only the state update is wanted).
MlxArray hybrid_linear_layer(const LayerCall& call, uint32_t flags);

}  // namespace zo::model::families
