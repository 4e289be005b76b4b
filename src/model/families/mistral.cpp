// Mistral 3 and Mixtral: the standard decoder layer, which these checkpoints feed no
// per-layer inputs.
#include "model/forward/standard_layer.h"
#include "model/hooks/layer_graph.h"

namespace zo::model::families {

MlxArray mistral_layer(const LayerCall& c) {
  return forward::layer_forward_internal(c.config, c.layer, c.hidden, c.cache, c.layer_index, c.position_offset,
                                         nullptr, c.mask, 0, nullptr, c.rows);
}

}  // namespace zo::model::families
