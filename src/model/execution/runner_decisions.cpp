/*
 * Computes the warm-up prompt lengths from the model configuration and the prefill chunks.
 */
#include "model/execution/runner_decisions.h"

#include <algorithm>

namespace zo::model {

std::vector<std::uint64_t> generation_warmup_prompt_lengths(const ModelConfig& c, const PrefillChunks& chunks) {
  const std::uint64_t first = c.mla ? std::max<std::uint64_t>(chunks.warm_extend, 1) : 8;
  std::vector<std::uint64_t> lengths{first, 32, 34, 64};
  std::sort(lengths.begin(), lengths.end());
  // std::unique drops only neighbouring repeats, hence the sort above; a first of 32 leaves {32,
  // 34, 64}.
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  return lengths;
}

}  // namespace zo::model
