#include "model/execution/mlx_execution_runner.h"
#include "model/forward/chunk_forward.h"

namespace zo::model {

ChunkForwardFn standard_chunk_forward(const MlxRunner& runner) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  return [config, weights](std::span<const std::uint32_t> tokens, MlxKVCache& cache, std::uint64_t offset,
                           ForwardLogitsMode mode) {
    return forward::forward_and_logits_mode(*config, *weights, tokens, cache, offset, static_cast<std::uint8_t>(mode));
  };
}

}  // namespace zo::model
