// Size decisions fixed once at runner construction: the cold and warm-extend prefill chunks,
// the FA block-pool configuration with page-sharing eligibility, and the batched-decode row
// limit. The chunks' and the eligibility's records, and the warm-up prompt lengths over the
// chunks, are request execution's (execution/runner_decisions.h); the pool configuration is the
// block pool's (kv/kv_block_pool.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/config/model_config.h"
#include "model/execution/runner_decisions.h"  // PrefillChunks, PoolEligibility
#include "model/kv/kv_block_pool.h"            // FaPoolConfig, fa_block_pool_max_blocks_from_text

namespace zo::model {

// True when the configuration has gated-delta linear-attention layers (an interval of 1 makes
// every layer full attention).
bool has_gated_delta_layers(const ModelConfig& config);
// 2048, 1536, 1280 or 1024 by the prefill switches; `moe` selects the MoE default.
std::uint64_t linear_attention_prefill_capacity(bool moe);
// `session_chunk` is the session's chunk (already at least 1).
PrefillChunks decide_prefill_chunks(const ModelConfig& config, std::uint64_t session_chunk);

// Weight facts the pool eligibility needs.
struct PoolWeightFacts {
  bool has_vision_encoder = false;  // Gemma 4 unified / Unlimited-OCR encoders or their projection
  bool any_attention_sink = false;
  bool any_linear_attention_weights = false;
  bool any_mla_weights = false;
};

PoolEligibility decide_pool_eligibility(const ModelConfig& config, std::uint8_t mtp_policy_code,
                                        const PoolWeightFacts& weights);

// ZO_MLX_BATCHED_DECODE_MAX: "+"/digits, 0 and anything invalid give 8.
std::uint32_t batched_decode_row_limit(const std::optional<std::string>& text);

}  // namespace zo::model
