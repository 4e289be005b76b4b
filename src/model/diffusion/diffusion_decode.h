// Block-diffusion decoding: after the prompt is prefilled causally, a model of the block
// diffusion kind generates a block ("canvas") of C tokens at once. The canvas starts as random
// token ids; each denoise step runs the bidirectional canvas forward over [cached prefix |
// canvas], predicts every position, keeps the accepted predictions and re-draws the rest; a
// block that converges (or spends its step budget) is committed: its tokens go through the
// ordinary causal forward so that their keys and values land in the request's cache.
//
//   DiffusionBlockWorkspace w = open_diffusion_block(config, settings, weights, rng, cache.seq_len());
//   advance_diffusion_workspace(w, config, weights, cache, rng, std::nullopt);
//   DiffusionBlockReport r = commit_diffusion_workspace(std::move(w), config, weights, cache, stop);
//
// Noise is uniform over the whole vocabulary and drawn from the request's generator (C draws at
// open and C per step), so a seeded request denoises reproducibly. Every step here is the staged
// form (no compiled step graph, no per-call K/V buffers); only scalars are read back on check
// steps, the tokens once at commit.
//
// Failures: internal faults (a cache without the prompt's keys, a zero vocabulary) are fatal
// (base::CheckFailure); the runner fails the request. Threads: the engine step's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/diffusion/diffusion_workspace.h"
#include "model/kv/kv_cache.h"
#include "model/sampling/sampling_params.h"
#include "model/weights/model_weights.h"

namespace zo::model {

// Logits (float32 [1, C, vocab]) of a canvas (uint32 [C]) sitting right after the `prefix_len`
// tokens held by `cache`: every canvas position attends to the cached prefix and to every
// canvas position (on sliding layers: the last `window` prefix keys and the canvas band
// |i - j| < window). Nothing is appended to the cache.
mlx_sys::MlxArray forward_bidirectional(const ModelConfig& config, const ModelWeights& weights,
                                        const mlx_sys::MlxArray& canvas, const MlxKVCache& cache, uint64_t prefix_len);

// The additive [1, 1, C, visible_prefix + C] mask of a sliding layer: prefix columns open, canvas
// column j open from row i when |i - j| < window, -inf elsewhere.
mlx_sys::MlxArray build_bidirectional_canvas_mask(int32_t canvas, int32_t visible_prefix, uint64_t window,
                                                  mlx_sys::MlxDtype dtype);

// n token ids, each the generator's next state modulo max(vocab, 1), written through `scratch`.
mlx_sys::MlxArray random_tokens_from_scratch(std::vector<uint32_t>& scratch, size_t n, uint64_t vocab,
                                             SamplingRng& rng);

// The step's temperature after `steps_done` steps of the block (at least 0.0001).
float diffusion_temperature(const DiffusionSettings& s, uint32_t steps_done);

struct DiffusionAdvanceReport {
  uint32_t steps_run = 0;
  uint32_t denoise_steps = 0;
  float acceptance_rate = 1.0f;
  float min_mean_entropy = 0;
  float min_acceptance_rate = 1.0f;
  bool strict = false, acceptance = false, plateau = false, converged = false;
  bool finished = false;  // converged, or the step budget spent
};

struct DiffusionBlockReport {
  std::vector<uint32_t> tokens;  // all C, committed or not
  uint32_t denoise_steps = 0;
  float min_mean_entropy = 0;
  float min_acceptance_rate = 1.0f;
  uint32_t denoise_wall_us = 0, commit_wall_us = 0, block_wall_us = 0;
  bool converged = false, strict = false, acceptance = false, plateau = false;
  bool commit_skipped = false, full_pipeline_used = false, kv_buffer_used = false;
};

// What decides whether a converged block's commit can be skipped: the request's remaining
// output budget, the model's end-of-sequence ids and the request's effective ones.
struct DiffusionStopInputs {
  std::optional<uint64_t> remaining_budget;
  std::span<const uint32_t> model_eos;
  std::span<const uint32_t> request_eos;
};

// A new block after the `prefix_len` tokens of the request's cache: its canvas is C draws of
// the generator. Self-conditioning stays off (the model's self-conditioning block is not loaded).
DiffusionBlockWorkspace open_diffusion_block(const ModelConfig& config, const DiffusionSettings& settings,
                                             SamplingRng& rng, size_t prefix_len);

// Runs denoise steps until the block converges, its budget is spent or `step_limit` steps ran.
DiffusionAdvanceReport advance_diffusion_workspace(DiffusionBlockWorkspace& w, const ModelConfig& config,
                                                   const ModelWeights& weights, const MlxKVCache& cache,
                                                   SamplingRng& rng, std::optional<uint32_t> step_limit);

// The block's tokens after writing their keys and values into the cache at `prefix_len`.
std::vector<uint32_t> commit_block(const DiffusionBlockWorkspace& w, const ModelConfig& config,
                                   const ModelWeights& weights, MlxKVCache& cache, size_t prefix_len);

// Ends the block: its tokens (the last prediction, else the canvas), committed unless it ends
// the request (see the skip rule in the source).
DiffusionBlockReport commit_diffusion_workspace(DiffusionBlockWorkspace w, const ModelConfig& config,
                                                const ModelWeights& weights, MlxKVCache& cache,
                                                const DiffusionStopInputs& stop);

}  // namespace zo::model
