// The decisions the runner fixes at construction (runner/runner_sizes.h decides them) that
// request execution reads: the prefill chunks, with the generation warm-up's prompt lengths over
// them, and the KV block pool's eligibility.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/config/model_config.h"

namespace zo::model {

struct PrefillChunks {
  std::uint64_t cold = 1;
  std::uint64_t warm_extend = 1;
  std::optional<std::uint64_t> linear_attention_capacity;  // linear-attention models only
  bool operator==(const PrefillChunks&) const = default;
};

struct PoolEligibility {
  bool sharing = false;
  bool native = false;
};

// The prompt lengths of the load-time generation warm-up, ascending and without repeats: 8 (the
// warm-extend chunk for latent-attention models), 32, 34 and 64. The direct decode pipeline is
// warmed after the 34-token prompt and after the last one.
std::vector<std::uint64_t> generation_warmup_prompt_lengths(const ModelConfig& config, const PrefillChunks& chunks);

}  // namespace zo::model
