// Size decisions fixed once at runner construction: the cold and warm-extend prefill chunks,
// the FA block-pool configuration with page-sharing eligibility, and the batched-decode row
// limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/config/model_config.h"
#include "model/kv/kv_block_pool.h"  // fa_block_pool_max_blocks_from_text

namespace zo::model {

struct PrefillChunks {
  std::uint64_t cold = 1;
  std::uint64_t warm_extend = 1;
  std::optional<std::uint64_t> linear_attention_capacity;  // linear-attention models only
  bool operator==(const PrefillChunks&) const = default;
};

// True when the configuration has gated-delta linear-attention layers (an interval of 1 makes
// every layer full attention).
bool has_gated_delta_layers(const ModelConfig& config);
// 2048, 1536, 1280 or 1024 by the prefill switches; `moe` selects the MoE default.
std::uint64_t linear_attention_prefill_capacity(bool moe);
// `session_chunk` is the session's chunk (already at least 1).
PrefillChunks decide_prefill_chunks(const ModelConfig& config, std::uint64_t session_chunk);

// The FA block-pool configuration: present when ZO_MLX_FA_KV_BLOCK_POOL is on.
struct FaPoolConfig {
  std::uint32_t block_size = 16;
  std::uint32_t max_blocks = 8192;

  // The runner's pools are sized by configuration: an exhausted one fails the request.
  FaBlockPoolConfig pool_config() const { return {block_size, max_blocks, true}; }
  bool operator==(const FaPoolConfig&) const = default;
};
std::optional<FaPoolConfig> fa_pool_config_from_env();

// Weight facts the pool eligibility needs.
struct PoolWeightFacts {
  bool has_vision_encoder = false;  // Gemma 4 unified / Unlimited-OCR encoders or their projection
  bool any_attention_sink = false;
  bool any_linear_attention_weights = false;
  bool any_mla_weights = false;
};

struct PoolEligibility {
  bool sharing = false;
  bool native = false;
};
PoolEligibility decide_pool_eligibility(const ModelConfig& config, std::uint8_t mtp_policy_code,
                                        const PoolWeightFacts& weights);

// The prompt lengths of the load-time generation warm-up, ascending and without repeats: 8 (the
// warm-extend chunk for latent-attention models), 32, 34 and 64. The direct decode pipeline is
// warmed after the 34-token prompt and after the last one.
std::vector<std::uint64_t> generation_warmup_prompt_lengths(const ModelConfig& config, const PrefillChunks& chunks);

// ZO_MLX_BATCHED_DECODE_MAX: "+"/digits, 0 and anything invalid give 8.
std::uint32_t batched_decode_row_limit(const std::optional<std::string>& text);

}  // namespace zo::model
