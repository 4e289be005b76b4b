// The Gemma 4 decoder layer: the standard layer's two halves with the family's departures from
// them (forward::StandardLayerVariant): the last-query and skipped-row shortcuts of long
// last-row prefills, the early evaluation of the first keys and values, the fused prefill
// attention of 128-row chunks, the layer timer of one-token steps and the dual-path
// feed-forward of its expert layers. The Gemma 4 module's row gives the layer for every
// configuration on the Gemma 4 backbone (gemma4_takes_layers), whose registry route is the
// standard one.
#pragma once

#include <cstdint>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/layer_graph.h"
#include "model/weights/model_weights.h"

namespace zo::model::families {

// The Gemma 4 layer (LayerForwardFn).
MlxArray gemma4_layer(const LayerCall& call);

// True for the configurations whose layers run the Gemma 4 layer: the Gemma 4 backbone (unit
// attention scale) and the families tuned as the Gemma 4 pair, their names compared ignoring case.
bool gemma4_takes_layers(const ModelConfig& config);

// The Gemma 4 layer's departures from the standard layer.
const forward::StandardLayerVariant& gemma4_layer_variant();

// The Gemma 4 dual-path feed-forward of an expert layer: the dense GeGLU feed-forward of n
// (normed by ffn_post_norm_1) beside the routed experts of RMS-norm(h, ffn_norm_2), routed over
// h, normed by ffn_post_norm_2, summed and normed by ffn_post_norm. h is the residual stream
// after attention, n its feed-forward norm. Steps of 2 to 8 rows (seq) run the dense branch and
// the routing row by row. A layer without ffn_norm_2 is fatal
// ("validated Gemma4 MoE layer must include ffn_norm_2"). With `gemma4_timer` (the Gemma 4 layer
// timer of a one-token step) the uncompiled form times its dense, router, expert and combining
// stages into the Gemma 4 MoE profile and counts the routed slots. `rows`: how the rows relate,
// for the uncompiled form's dense branch and router.
MlxArray gemma4_dual_path_feed_forward(const ModelConfig& config, const LayerWeights& layer, const MlxArray& n,
                                       const MlxArray& h, int32_t seq, uint64_t layer_index, bool gemma4_timer,
                                       mlx_sys::ops::QmmRows rows);

}  // namespace zo::model::families
