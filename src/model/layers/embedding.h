// Token embedding lookups of the forward passes and the per-layer input embeddings of the
// Gemma families.
//
//   MlxArray h = embed_tokens(ids, weights.embedding, int32_t(config.hidden_size));  // [1, n, H]
//
// Ids beyond the table read its last row (they are clipped), unless the thread's prefill hint
// says the caller already knows every id is in range. A quantised table is gathered packed
// (weights, scales and offsets by id) and only the gathered rows are dequantised.
//
// Threads: the two embedding hints are per thread; everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::forward {

using mlx_sys::MlxArray;

// Thread-local hints read by embed_tokens_arr; the chunk forward sets them around its
// embedding (EmbedHintScope restores the previous values on exit).
struct EmbedHints {
  bool skip_clip = false;     // ids are known to be in range: no clip
  bool bf16_dequant = false;  // dequantise into the activation element type
};
EmbedHints embed_hints();
class EmbedHintScope {
 public:
  explicit EmbedHintScope(EmbedHints hints);
  ~EmbedHintScope();
  EmbedHintScope(const EmbedHintScope&) = delete;
  EmbedHintScope& operator=(const EmbedHintScope&) = delete;

 private:
  EmbedHints previous_;
};

// ids: uint32 [n] (a 0-d array counts as [1]). Result [1, n, row_width].
MlxArray embed_tokens_arr(const MlxArray& ids, const QuantizedWeight& table, int32_t row_width);
MlxArray embed_tokens(std::span<const uint32_t> ids, const QuantizedWeight& table, int32_t row_width);

// uint32 [n] array of the ids.
MlxArray token_ids_array(std::span<const uint32_t> ids);

// The family's adjustments of freshly embedded hidden states, before the first layer: the
// bf16 cast the Qwen prefill may skip, the Raro Viderev input norm and the configured scale.
// `tokens` is the longest row's token count. `keep_matching_dtype`: the family's chunk tuning
// skips the cast when the states already have the activation type.
MlxArray prepare_embedded(const ModelConfig& config, MlxArray hidden, uint64_t tokens,
                          bool keep_matching_dtype = false);

// One [1, n, hidden_size_per_layer_input] input per configured layer, for models with
// per-layer input embeddings; nothing for every other model. `hidden` is the embedded
// [1, n, hidden] state; `rows` how its n rows relate, for the projection (layers/projection.h).
std::optional<std::vector<MlxArray>> compute_per_layer_inputs_arr(const ModelConfig& config,
                                                                  const ModelWeights& weights, const MlxArray& ids,
                                                                  const MlxArray& hidden, mlx_sys::ops::QmmRows rows);

}  // namespace zo::model::forward
