// Small blocks the family layers written here share: head layouts, the cache append of a
// family layer, and the dense SwiGLU with the family's own failure texts. Internal to
// families/.
#pragma once

#include <cstdint>
#include <optional>

#include "base/check.h"
#include "mlx_sys/array.h"
#include "model/forward/layer_geometry.h"
#include "model/hooks/layer_graph.h"
#include "model/kv/paged_fa_layer.h"

namespace zo::model::families {

// [1, S, heads * head_dim] -> [1, heads, S, head_dim].
MlxArray heads_first(const MlxArray& proj, int32_t head_dim);
// [1, heads, S, head_dim] -> [1, S, heads * head_dim].
MlxArray heads_flat(const MlxArray& bhsd);

// The key and value head count of a projection [1, S, n * head_dim] (a head_dim of 0 stops the
// layer with "k projection output must divide by head_dim").
int32_t projection_heads(const MlxArray& proj, int32_t head_dim);

// Appends the chunk's keys and values [1, Hkv, S, D] and returns those to attend over; the
// layer's sliding window is kept only for one-token steps, a longer chunk is appended whole.
// `view_mask` is the chunk mask the layer will attend with, when it takes the chunk forward's
// mask: the mask builder cuts a sliding layer's mask to the last W + S - 1 keys, so a sliding
// layer's multi-token chunk then sees exactly the last keys that mask covers.
KvPair append_family_kv(const LayerCall& call, const forward::LayerGeometry& g, const MlxArray& k, const MlxArray& v,
                        const MlxArray* view_mask = nullptr);

// The layer's weight, or the layer stops with `text` (located at the caller).
const QuantizedWeight& required_weight(const std::optional<QuantizedWeight>& w, const char* text,
                                       base::CallerSite where = {});
const MlxArray& required_array(const std::optional<MlxArray>& w, const char* text, base::CallerSite where = {});

// down(silu(gate h) * up h), each missing weight stopping the layer with its text.
MlxArray checked_dense_swiglu(const LayerCall& call, const MlxArray& h, const char* gate_text, const char* up_text,
                              const char* down_text, base::CallerSite where = {});

}  // namespace zo::model::families
