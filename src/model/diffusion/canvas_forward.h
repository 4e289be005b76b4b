// The bidirectional canvas forward of block-diffusion models: the logits of every position of a
// canvas of C tokens sitting right after a prefix held in the request's KV cache. Each canvas
// position attends to the cached prefix and to every canvas position (on sliding layers: the
// last `window` prefix keys and the canvas band |i - j| < window). Nothing is appended to the
// cache.
//
//   std::vector<KVConcatBuffer> buffers;  // one advance call's buffers
//   CanvasForwardArgs a{config, weights, canvas, cache, prefix_len};
//   a.self_conditioning = &sc_input;      // [1, C, hidden], models with the block only
//   a.kv_buffers = &buffers;
//   EmbeddingCache embeddings;            // one advance call's per-layer inputs
//   a.embedding_cache = &embeddings;
//   MlxArray logits = forward_bidirectional(a);  // f32 [1, C, vocab]
//
// With K/V buffers the prefix half of every layer's context is assembled once per advance call;
// later steps overwrite only the canvas rows. The prefix must not change while buffers live.
// Models with per-layer inputs compute them from the canvas ids and the embedded canvas; with an
// embedding cache a step whose canvas ids equal the previous computation's reuses them.
// Failures are internal faults (a layer without the prompt's K/V, no output projection):
// base::CheckFailure. Threads: the engine step's thread; the cache is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model {

// One layer's assembled context of one advance call: K and V ([1, kv heads, prefix keys + C,
// head dim]), how many prefix keys they start with, and the sliding-window mask with the
// visible prefix it was built for.
struct KVConcatBuffer {
  std::optional<mlx_sys::MlxArray> k, v;
  std::size_t prefix_keys = 0;
  std::optional<mlx_sys::MlxArray> mask;
  std::optional<std::size_t> mask_visible_prefix;
};

// The per-layer inputs of one advance call: the canvas ids of their last computation and the
// inputs (one array per layer). Starts empty.
struct EmbeddingCache {
  std::vector<std::uint32_t> ids;
  std::optional<std::vector<mlx_sys::MlxArray>> per_layer;
};

struct CanvasForwardArgs {
  const ModelConfig& config;
  const ModelWeights& weights;
  const mlx_sys::MlxArray& canvas;  // uint32 [C]
  const MlxKVCache& cache;
  std::uint64_t prefix_len = 0;
  // The expected embedding of the previous step ([1, C, hidden]); read only when the weights
  // carry the self-conditioning block.
  const mlx_sys::MlxArray* self_conditioning = nullptr;
  std::vector<KVConcatBuffer>* kv_buffers = nullptr;  // grown to the layer count on demand
  EmbeddingCache* embedding_cache = nullptr;          // models with per-layer inputs only
  // ZO_DIFFUSION_PROFILE's per-layer timing lines (they evaluate every layer); off inside
  // compiled graphs.
  bool profile = false;
};

mlx_sys::MlxArray forward_bidirectional(const CanvasForwardArgs& a);

// forward_bidirectional without self-conditioning input or buffers, profiled when the switch is on.
mlx_sys::MlxArray forward_bidirectional(const ModelConfig& config, const ModelWeights& weights,
                                        const mlx_sys::MlxArray& canvas, const MlxKVCache& cache, uint64_t prefix_len);

// The additive [1, 1, C, visible_prefix + C] mask of a sliding layer: prefix columns open, canvas
// column j open from row i when |i - j| < window, -inf elsewhere.
mlx_sys::MlxArray build_bidirectional_canvas_mask(int32_t canvas, int32_t visible_prefix, uint64_t window,
                                                  mlx_sys::MlxDtype dtype);

// The self-conditioning front: with an input s, h + down(gelu_tanh(gate(n)) * up(n)) where
// n = RMSNorm(s) with the block's pre-norm; then a weightless RMSNorm of h. `h` unchanged when
// the weights have no self-conditioning block.
mlx_sys::MlxArray self_conditioning_front(const ModelConfig& config, const ModelWeights& weights, mlx_sys::MlxArray h,
                                          const mlx_sys::MlxArray* self_conditioning);

}  // namespace zo::model
