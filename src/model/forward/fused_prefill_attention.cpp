// Fused prefill attention of the standard layer: one or two native kernels in place of the
// whole attention block for prompt chunks.
#include "model/forward/standard_layer_internal.h"

namespace zo::model::forward {

std::optional<MlxArray> try_fused_prefill_attention(const AttentionContext&, const MlxArray*) { return std::nullopt; }

}  // namespace zo::model::forward
