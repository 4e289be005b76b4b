// GPU-assisted samplers and the sampler cascade every prefill and decode path uses.
//
// Reading a whole vocabulary row back from the device is what these avoid: the GPU top-k and
// top-p samplers read back only k' (or 512) candidates and draw on the host with the request's
// generator, so a seeded request gives the same token whichever sampler serves it; the greedy
// and unseeded plain paths read back one token. A GPU-assisted sampler that cannot serve the
// request declines (nullopt) and the caller moves on.
//
// All of these run on the engine thread and evaluate on its default stream.
//
//   std::uint32_t t = sample_token(logits, params, history, rng, buffers);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "mlx_sys/array.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

struct GpuCandidates {
  mlx_sys::MlxArray tokens;         // [k'] u32, unordered, evaluated
  mlx_sys::MlxArray probabilities;  // [k'] f32: full-vocabulary softmax at the temperature
};

// The k' = min(k, V) largest logits of one row ([V] or [1, V]) with their probabilities.
// Nothing for a 0-d array, V < 1, k < 1, or an array of more than two dimensions.
std::optional<GpuCandidates> gpu_top_candidates(const mlx_sys::MlxArray& logits, std::uint32_t k, float temperature);

// Top-k on the device, draw on the host. Declines when ZO_MLX_DECODE_SAMPLING_GPU_TOPK is off,
// temperature <= 0, top_k is 0, min-p is active, or penalties apply to a non-empty history.
std::optional<std::uint32_t> sample_categorical_with_topk_gpu(const mlx_sys::MlxArray& logits,
                                                              const SamplingParams& params, std::size_t history_len,
                                                              SamplingRng& rng);

// Top-p over the 512 most probable tokens; declines (besides the top-k rules with top_k 0
// required) when those 512 do not cover the nucleus.
std::optional<std::uint32_t> sample_categorical_with_topp_gpu(const mlx_sys::MlxArray& logits,
                                                              const SamplingParams& params, std::size_t history_len,
                                                              SamplingRng& rng);

// Draws on the device with the array library's global random state; `rng` is not involved,
// so seeded requests never come here.
std::uint32_t sample_categorical_gpu(const mlx_sys::MlxArray& logits, float temperature);

// Argmax over the last axis of one row, read back as one token.
std::uint32_t greedy_argmax_gpu(const mlx_sys::MlxArray& logits);

// Evaluates one row and copies it to the host as f32 (the first row of a [B, V] array).
void read_logits_row(const mlx_sys::MlxArray& logits, std::vector<float>& out);

// The sampler cascade: greedy argmax for unpenalised greedy requests; for unpenalised
// unfiltered requests a host draw when seeded, else a device draw; otherwise GPU top-k, then
// GPU top-p, then the CPU sampler over the read-back row with the request's history.
std::uint32_t sample_token(const mlx_sys::MlxArray& logits, const SamplingParams& params,
                           std::span<const std::uint32_t> history, SamplingRng& rng, SamplingBuffers& buffers);

}  // namespace zo::model
