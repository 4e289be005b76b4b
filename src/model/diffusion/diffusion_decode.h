// Block-diffusion decoding: after the prompt is prefilled causally, a model of the block
// diffusion kind generates a block ("canvas") of C tokens at once. The canvas starts as random
// token ids; each denoise step runs the bidirectional canvas forward over [cached prefix |
// canvas], predicts every position, keeps the accepted predictions and re-draws the rest; a
// block that converges (or spends its step budget) is committed: its tokens go through the
// ordinary causal forward so that their keys and values land in the request's cache.
//
//   std::optional<MlxArray> table;  // the request's vocabulary embedding table
//   DiffusionBlockWorkspace w = open_diffusion_block(config, settings, weights, rng, cache.seq_len(), table);
//   advance_diffusion_workspace(w, config, weights, cache, rng, table, std::nullopt);
//   DiffusionBlockReport r = commit_diffusion_workspace(std::move(w), config, weights, cache, stop);
//
// Noise is uniform over the whole vocabulary and drawn from the request's generator (C draws at
// open and C per step), so a seeded request denoises reproducibly. By default each step runs as
// one compiled graph (canvas forward, softmax, arg-max, entropy, acceptance and re-noising);
// the staged form computes the same values op by op. Only scalars are read back on check
// steps, the tokens once at commit.
//
// Self-conditioning (models with the block, settings asking for it): each step's expected
// embedding P x table feeds the next step's canvas embedding until the acceptance rate reaches
// sc_skip_acceptance_rate. The table (every token's scaled embedding, bf16 [V, hidden]) is built
// by the first block of a request and kept by the caller for the request's lifetime.
//
// Failures: internal faults (a cache without the prompt's keys, a zero vocabulary) are fatal
// (base::CheckFailure); the runner fails the request. A compiled graph that cannot be built is
// not used, one whose application fails gives way to the staged step. Threads: the engine
// step's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/diffusion/canvas_forward.h"
#include "model/diffusion/diffusion_workspace.h"
#include "model/kv/kv_cache.h"
#include "model/sampling/sampling_params.h"
#include "model/weights/model_weights.h"

namespace zo::model {

// n token ids, each the generator's next state modulo max(vocab, 1), written through `scratch`
// and uploaded as one device array.
mlx_sys::MlxArray random_tokens_gpu_from_scratch(std::vector<uint32_t>& scratch, size_t n, uint64_t vocab,
                                                 SamplingRng& rng);

// The boolean marks [1, n] of positions in ascending-entropy order with column 0 (the
// lowest-entropy position) set, so that a step always accepts at least one position.
mlx_sys::MlxArray include_lowest_entropy_position(const mlx_sys::MlxArray& marks, int32_t n);

// The step's temperature after `steps_done` steps of the block (at least 0.0001).
float diffusion_temperature(const DiffusionSettings& s, uint32_t steps_done);

// How the denoise steps of an advance call run. Every form computes the same values.
struct DiffusionPaths {
  bool full_pipeline = true;     // one compiled graph per step
  bool compiled_forward = true;  // else a compiled canvas forward with staged sampling
  bool kv_buffers = true;        // the direct forward keeps each layer's context per call
  bool profile = false;          // per-layer timing lines; the graphs stay off (they hide layers)
  bool embedding_cache = true;   // the direct forward reuses per-layer inputs of unchanged canvases
  // ZO_DIFFUSION_NO_FULL_PIPELINE, ZO_DIFFUSION_NO_COMPILED_FORWARD,
  // ZO_DIFFUSION_NO_KV_CONCAT_BUFFER, ZO_DIFFUSION_PROFILE and ZO_DIFFUSION_NO_EMBEDDING_CACHE.
  static DiffusionPaths from_switches();
};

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
  size_t prefix_len = 0;         // the cache position of the block's first token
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

// Every token's embedding (times the embedding scale of models that scale embeddings), bf16
// [vocab, hidden].
mlx_sys::MlxArray diffusion_vocabulary_table(const ModelConfig& config, const ModelWeights& weights);

// A new block after the `prefix_len` tokens of the request's cache: its canvas is C draws of the
// generator. Self-conditioning is active when the settings ask for it and the weights carry the
// block; then `vocab_table` is built when empty.
DiffusionBlockWorkspace open_diffusion_block(const ModelConfig& config, const DiffusionSettings& settings,
                                             const ModelWeights& weights, SamplingRng& rng, size_t prefix_len,
                                             std::optional<mlx_sys::MlxArray>& vocab_table);

// Runs denoise steps until the block converges, its budget is spent or `step_limit` steps ran.
DiffusionAdvanceReport advance_diffusion_workspace(DiffusionBlockWorkspace& w, const ModelConfig& config,
                                                   const ModelWeights& weights, const MlxKVCache& cache,
                                                   SamplingRng& rng,
                                                   const std::optional<mlx_sys::MlxArray>& vocab_table,
                                                   std::optional<uint32_t> step_limit,
                                                   const DiffusionPaths& paths = DiffusionPaths::from_switches());

// The block's tokens after writing their keys and values into the cache at `prefix_len`.
std::vector<uint32_t> commit_block(const DiffusionBlockWorkspace& w, const ModelConfig& config,
                                   const ModelWeights& weights, MlxKVCache& cache, size_t prefix_len);

// Ends the block: its tokens (the last prediction, else the canvas), committed unless it ends
// the request (see the skip rule in the source).
DiffusionBlockReport commit_diffusion_workspace(DiffusionBlockWorkspace w, const ModelConfig& config,
                                                const ModelWeights& weights, MlxKVCache& cache,
                                                const DiffusionStopInputs& stop);

}  // namespace zo::model
