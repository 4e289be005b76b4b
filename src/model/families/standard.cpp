// The standard decoder layer: input norm, attention with rotary positions (sliding windows,
// KV sharing and per-layer inputs as the configuration says), residual, feed-forward norm,
// dense feed-forward, residual.
#include "model/forward/standard_layer.h"
#include "model/hooks/layer_graph.h"

namespace zo::model::families {

MlxArray standard_layer(const LayerCall& c) {
  return forward::layer_forward_internal(c.config, c.layer, c.hidden, c.cache, c.layer_index, c.position_offset,
                                         c.per_layer_input, c.mask, 0, nullptr, c.rows);
}

}  // namespace zo::model::families
