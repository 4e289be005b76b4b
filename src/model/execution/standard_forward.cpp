#include "model/execution/mlx_execution_runner.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/embedding.h"

namespace zo::model {

ChunkForwardFn standard_chunk_forward(const MlxRunner& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  return [config, weights](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                           ForwardLogitsMode mode) {
    return forward::forward_and_logits_mode(*config, *weights, tokens, cache, offset, static_cast<std::uint8_t>(mode));
  };
}

MediaPrefillForwardFn standard_media_prefill_forward(const MlxRunner& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  return [config, weights](std::span<const std::uint32_t> tokens, const MediaSplice& splice,
                           MlxKVCache& cache) -> base::Result<mlx_sys::MlxArray, std::string> {
    const mlx_sys::MlxArray ids = forward::token_ids_array(tokens);
    mlx_sys::MlxArray embeddings =
        forward::embed_tokens_arr(ids, weights->embedding, static_cast<std::int32_t>(config->hidden_size));
    ZO_TRY(mlx_sys::MlxArray spliced, splice(std::move(embeddings)));
    return forward::forward_with_initial_hidden_and_media_ranges(*config, *weights, tokens, std::move(spliced), {},
                                                                 cache);
  };
}

}  // namespace zo::model
