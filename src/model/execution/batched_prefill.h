// Batched prefill staging: the whole prompts of several new requests of one step run as one
// padded forward instead of one forward each. The prompts become the rows of a [rows, longest]
// token matrix padded on the right, with a mask that keeps every row causal and blind to its
// padding; the result is cut back per request into its keys and values at its own length and
// the logits of its last prompt position. The text prefill later adopts a staged result
// instead of computing the prompt (or drops it when it does not fit).
//
//   StagedPrefills staged = stage_batched_prefill(model, settings, input, route.crossover_decisions);
//   ... run_item(..., staged.extract(id) ...) ...
//
// Off unless ZO_MLX_BATCHED_PREFILL is on, and only for dense full-attention models whose
// every layer the padded forward can run (standard_padded_prefill decides and is empty
// otherwise). Engine thread only; no request state is touched here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/runner.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/weights/model_weights.h"

namespace zo::model {

struct ExecutionModel;

// One request's share of a padded forward.
struct StagedBatchedPrefill {
  std::vector<std::uint32_t> prompt_tokens;
  // Per layer, keys and values [1, kv heads, L, head dim], contiguous and evaluated.
  std::vector<std::pair<mlx_sys::MlxArray, mlx_sys::MlxArray>> layer_kv;
  mlx_sys::MlxArray last_logits;  // float32 [vocab] of position L - 1, soft cap applied
  std::uint64_t prompt_len = 0;
};

using StagedPrefills = std::unordered_map<core::RequestId, StagedBatchedPrefill>;

// Runs the padded forward over the prompts (each non-empty, at least two) and returns one
// staged result per prompt, in order, everything evaluated in one call.
using PaddedPrefillFn =
    std::function<std::vector<StagedBatchedPrefill>(const std::vector<std::span<const std::uint32_t>>& prompts)>;

// The padded forward of the standard layers for `config` and `weights`, or nothing when the
// model has a layer kind it cannot pad (sliding windows, shared KV, linear attention, MLA,
// per-layer inputs, experts, draft heads, block diffusion, no output projection).
PaddedPrefillFn standard_padded_prefill(std::shared_ptr<const ModelConfig> config,
                                        std::shared_ptr<const ModelWeights> weights);

struct BatchedPrefillSettings {
  bool enabled = false;                       // ZO_MLX_BATCHED_PREFILL
  std::uint32_t max_rows = 8;                 // ZO_MLX_BATCHED_PREFILL_ROWS
  std::optional<std::uint32_t> token_budget;  // ZO_MLX_BATCHED_PREFILL_TOKENS
};

// The padded token budget of a cohort: the override, else 2 x max(rows, 1) x chunk (chunk
// 512 when 0), saturating at the u32 maximum.
std::uint32_t batched_prefill_token_budget(const BatchedPrefillSettings& settings, std::uint64_t prefill_chunk);

// Stages the step's batchable prompts (whole prompts from position 0, no reused prefix, no
// media) cohort by cohort and writes the stage's decisions. Never fails: a cohort whose
// forward fails is logged, counted and left to prefill alone.
StagedPrefills stage_batched_prefill(
    const ExecutionModel& model, const BatchedPrefillSettings& settings, const core::RunnerInput& input,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts,
    std::vector<core::RouteDecision>& decisions);

}  // namespace zo::model
